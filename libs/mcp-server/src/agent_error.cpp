/*
 * Turns agent errors into JSON text and maps error kinds to and from their wire words through one
 * table, so both directions agree.
 */
#include "vantrel/mcp_server/agent_error.hpp"

#include <array>

namespace vantrel::mcp_server {

namespace {
// The position of a word is the numeric value of its AgentErrorKind, so the order here must follow
// the enum; kind_from_word casts the index straight back.
constexpr std::array<std::string_view, 13> kWords = {
    "not_running", "protocol_mismatch", "paused",    "no_project", "access_off", "permission_required", "declined",
    "stale",       "not_found",         "ambiguous", "invalid_input", "timeout",  "internal",
};
}  // namespace

std::string_view kind_word(AgentErrorKind kind) { return kWords[static_cast<std::size_t>(kind)]; }

std::span<const std::string_view> kind_words() { return kWords; }

std::optional<AgentErrorKind> kind_from_word(std::string_view word) {
    for (std::size_t i = 0; i < kWords.size(); ++i)
        if (kWords[i] == word) return static_cast<AgentErrorKind>(i);
    return std::nullopt;
}

std::string to_wire_json(const nlohmann::json& value) {
    // With the replace handler, a string holding invalid UTF-8 is written with U+FFFD in place of
    // the bad bytes, where the default handler would throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string serialize_agent_error(const AgentError& error) {
    std::string out;
    out.reserve(64 + error.message.size());
    out += "{\"kind\":\"";
    out += kind_word(error.kind);
    out += "\",\"message\":";
    out += to_wire_json(error.message);
    if (error.data) {
        out += ",\"data\":";
        out += to_wire_json(*error.data);
    }
    out += '}';
    return out;
}

std::string error_body(const AgentError& error) { return "{\"error\":" + serialize_agent_error(error) + "}"; }

}  // namespace vantrel::mcp_server
