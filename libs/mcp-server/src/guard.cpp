/*
 * Decides from the headers alone whether a request may go on. check_request tests Origin, Host,
 * bearer token and protocol number in that order and returns the first refusal, or nullopt when
 * the request passes. A caller without the token therefore gets a 401 and never learns whether its
 * protocol number would do. Nothing is kept between calls.
 */
#include "vantrel/mcp_server/guard.hpp"

#include <cstdint>

namespace vantrel::mcp_server {

namespace {
constexpr std::string_view kProtocolMessage =
    "This version of the Vantrel MCP bridge is not supported by the running Vantrel. Update the MCP module in "
    "Vantrel (Settings \u2192 Modules).";

// A missing value and one with unusable characters both become empty text, which equals no entry
// made by allowed_hosts.
std::string_view text_or_empty(const std::optional<std::string_view>& v) {
    if (!v || !usable_header_text(*v)) return {};
    return *v;
}
}  // namespace

// Tab and printable ASCII (32 to 126) pass, and so does empty text.
bool usable_header_text(std::string_view value) {
    for (unsigned char c : value)
        if (c != 9 && (c < 32 || c > 126)) return false;
    return true;
}

std::optional<std::uint32_t> parse_protocol_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so n is at most 4294967295 before the next step and n * 10 + 9
        // cannot overflow 64 bits. "+1" gives 1; "+" alone gives nullopt.
        if (n > 4294967295ULL) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

std::vector<std::string> allowed_hosts(std::uint16_t port) {
    return {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)};
}

std::optional<GuardRefusal> check_request(const GuardHeaders& h, std::string_view token,
                                          const std::vector<std::string>& allowed) {
    // The header's presence is enough for a refusal; its value is not looked at.
    if (h.origin)
        return GuardRefusal{403, AgentError(AgentErrorKind::internal, "requests from web pages are not accepted")};

    std::string_view host = text_or_empty(h.host);
    bool host_ok = false;
    for (const auto& a : allowed)
        if (host == a) host_ok = true;
    if (!host_ok) return GuardRefusal{403, AgentError(AgentErrorKind::internal, "unexpected Host")};

    std::string_view auth = text_or_empty(h.authorization);
    std::string_view presented;
    if (auth.size() >= 7 && auth.substr(0, 7) == "Bearer ") presented = auth.substr(7);
    // Lengths are compared first, so the loop below cannot index past `presented`.
    bool token_ok = presented.size() == token.size();
    if (token_ok) {
        // Every byte is compared, so the time taken does not tell how much of the token matched.
        unsigned char acc = 0;
        for (std::size_t i = 0; i < token.size(); ++i)
            acc |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(token[i]);
        token_ok = acc == 0;
    }
    if (!token_ok) return GuardRefusal{401, AgentError(AgentErrorKind::internal, "authentication failed")};

    std::optional<std::uint32_t> proto;
    if (h.protocol && usable_header_text(*h.protocol)) proto = parse_protocol_number(*h.protocol);
    if (!proto || *proto != 1)
        return GuardRefusal{426, AgentError(AgentErrorKind::protocol_mismatch, std::string(kProtocolMessage))};
    return std::nullopt;
}

}  // namespace vantrel::mcp_server
