#pragma once
// The one error record that travels from the agent code to the bridge: a kind out of a fixed set,
// a message for the agent to read, and optional structured data.
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::mcp_server {

enum class AgentErrorKind {
    not_running,
    protocol_mismatch,
    paused,
    no_project,
    access_off,
    permission_required,
    declined,
    stale,
    not_found,
    ambiguous,
    invalid_input,
    timeout,
    internal,
};

/// The wire word of a kind ("not_running", ...).
std::string_view kind_word(AgentErrorKind kind);
/// The kind a wire word names; nothing for any other text (the words are case-sensitive).
std::optional<AgentErrorKind> kind_from_word(std::string_view word);
/// Every kind's wire word, in the order of the kinds.
std::span<const std::string_view> kind_words();

struct AgentError {
    AgentErrorKind kind = AgentErrorKind::internal;
    std::string message;
    /// Absent unless the raiser attaches data; a present JSON null is written as "data":null.
    std::optional<nlohmann::json> data;

    AgentError() = default;
    AgentError(AgentErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}
    AgentError(AgentErrorKind k, std::string msg, nlohmann::json d)
        : kind(k), message(std::move(msg)), data(std::move(d)) {}
};

/// Compact JSON with members of objects in ascending byte order and raw UTF-8 (invalid bytes
/// become U+FFFD): the form of every value on the endpoint's wire.
std::string to_wire_json(const nlohmann::json& value);

/// {"kind":…,"message":…[,"data":…]}, members in that order.
std::string serialize_agent_error(const AgentError& error);
/// {"error":<the error>}.
std::string error_body(const AgentError& error);

}  // namespace vantrel::mcp_server
