#pragma once
// The remote-control client: one HTTP client bound to the running daemon's loopback port and
// credentials, built once per operation and used for that operation's calls one after another.
// An RcClient is not shared between threads; different operations use different clients.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/rclone/engine.hpp"
#include "vantrel/rclone/error.hpp"

namespace vantrel::rclone {

/// The `_filter` parameter of copies and syncs.
struct FilterRules {
    std::vector<std::string> include_rule;
    std::vector<std::string> exclude_rule;
    bool empty() const { return include_rule.empty() && exclude_rule.empty(); }
    bool operator==(const FilterRules&) const = default;
};

/// Splits rules written as "+ pattern" / "- pattern" (white space trimmed; blank rules skipped; a
/// rule with neither prefix is an exclude rule as written).
FilterRules filter_rules_split(const std::vector<std::string>& rules);
/// {"IncludeRule": [...], "ExcludeRule": [...]}, each key only when its list is not empty.
nlohmann::ordered_json to_json(const FilterRules& rules);

/// Removes terminal escape sequences (ESC [ ... final byte, and lone ESC characters).
std::string strip_ansi(std::string_view text);

/// Escapes the characters that rclone's filter patterns treat specially (`*`, `?`, `[`, `]`, `{`,
/// `}`, `\`), so that a file name matches only itself.
std::string escape_filter_name(std::string_view name);

class RcClient {
public:
    /// A client for the daemon that runs now. Throws RcloneError::not_started() when the engine
    /// records no daemon; never waits for a start or stop in progress.
    static RcClient from_engine(const RcloneEngine& engine);
    /// A client for an explicit endpoint (tests).
    explicit RcClient(DaemonEndpoint endpoint, long timeout_ms = 30000);
    ~RcClient();
    RcClient(RcClient&&) noexcept;
    RcClient& operator=(RcClient&&) noexcept;
    RcClient(const RcClient&) = delete;
    RcClient& operator=(const RcClient&) = delete;

    std::uint16_t port() const { return endpoint_.port; }

    /// POSTs `body` (compact JSON) to /<path> and answers the reply parsed as JSON. Throws
    /// RcloneError: Http for a transport failure, a time-out or a 2xx reply that is not JSON; Rc
    /// "rc/<path> HTTP error: <text>" for any other status, where <text> is only the reply's
    /// `error` member when the reply is a JSON object (rclone echoes the request, which may hold a
    /// password, under `input`; that part is never kept), else the body as received.
    nlohmann::json post(std::string_view path, const nlohmann::ordered_json& body);

    /// The raw exchange behind post(): status code and body. Throws RcloneError::http on a
    /// transport failure.
    std::pair<long, std::string> post_raw(std::string_view path, const std::string& body);

private:
    DaemonEndpoint endpoint_;
    long timeout_ms_;
};

/// The `error` member of an rclone error reply, or the body itself when it is not a JSON object
/// with such a member. Never includes the echoed request.
std::string rc_error_text(const std::string& body);

}  // namespace vantrel::rclone
