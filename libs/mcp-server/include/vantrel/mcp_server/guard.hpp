#pragma once
// The check every request passes before any route: no web page, the endpoint's own Host, the
// bearer token, the protocol version.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/mcp_server/agent_error.hpp"

namespace vantrel::mcp_server {

/// The first value of each header the guard reads; nothing for a header the request lacks.
struct GuardHeaders {
    std::optional<std::string_view> origin;
    std::optional<std::string_view> host;
    std::optional<std::string_view> authorization;
    std::optional<std::string_view> protocol;
};

struct GuardRefusal {
    unsigned status;
    AgentError error;
};

/// "127.0.0.1:<port>" and "localhost:<port>".
std::vector<std::string> allowed_hosts(std::uint16_t port);

/// Nothing when the request is admitted; else the status and error of the first failed check.
std::optional<GuardRefusal> check_request(const GuardHeaders& headers, std::string_view token,
                                          const std::vector<std::string>& allowed);

/// A header value is usable as text only when every byte is a tab or 32..126.
bool usable_header_text(std::string_view value);
/// At most one leading "+", then digits only, no more than 4294967295.
std::optional<std::uint32_t> parse_protocol_number(std::string_view text);

}  // namespace vantrel::mcp_server
