#pragma once
// The session table shared by the endpoint and the application: one entry per connected bridge
// session, with the changed-resource notices queued for it and the notifier that wakes its poll.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vantrel::mcp_server {

using SteadyClock = std::chrono::steady_clock;

/// Wakes one waiter, or stores one wake-up (at most one) when nobody waits, so that the next wait
/// ends at once.
class Notifier {
public:
    void wake();
    /// Registers a waiter. When a wake-up is stored it is consumed instead and 0 is returned (the
    /// caller goes on at once; `on_wake` is not kept). Otherwise returns the waiter's id; a later
    /// wake() calls `on_wake` once, under the notifier's lock, so it must only hand work on.
    std::uint64_t add_waiter(std::function<void()> on_wake);
    /// Forgets a waiter that ended by itself (time-out); a wake-up then goes to another waiter or
    /// is stored.
    void remove_waiter(std::uint64_t id);
    bool has_stored_wakeup();
    bool has_waiters();

private:
    std::mutex mu_;
    bool stored_ = false;
    std::uint64_t next_id_ = 1;
    std::list<std::pair<std::uint64_t, std::function<void()>>> waiters_;
};

struct McpSession {
    std::string client;
    /// Queued URIs, oldest first, each at most once (`pending_set` mirrors it).
    std::vector<std::string> pending;
    std::unordered_set<std::string> pending_set;
    SteadyClock::time_point last_seen;
    std::shared_ptr<Notifier> notify = std::make_shared<Notifier>();
};

struct SessionInfo {
    std::string session;
    std::string client;
    bool operator==(const SessionInfo&) const = default;
};

/// The table itself; every access goes through `lock()`. The lock is the innermost one: nothing
/// that waits or calls out is done while holding it.
class SessionTable {
public:
    struct Locked {
        std::unique_lock<std::mutex> lock;
        std::unordered_map<std::string, McpSession>& sessions;
    };
    Locked lock() { return Locked{std::unique_lock(mu_), sessions_}; }

private:
    std::mutex mu_;
    std::unordered_map<std::string, McpSession> sessions_;
};

using SessionTableHandle = std::shared_ptr<SessionTable>;

/// Every session's id and client, sorted by id bytes.
std::vector<SessionInfo> session_list(SessionTable& table);
/// Looks an id up; on a hit refreshes its last_seen and answers its id and client.
std::optional<SessionInfo> session_lookup(SessionTable& table, const std::string& id);
/// Queues `uri` for every session (unless already queued for it) and wakes every session's
/// notifier, also when nothing was appended.
void queue_notice(SessionTable& table, const std::string& uri);
/// Takes a session's queued URIs, leaving its list empty.
std::vector<std::string> take_pending(McpSession& session);

/// The sweeper's period: ttl / 4, at least 50 ms.
std::chrono::nanoseconds sweep_period(std::chrono::nanoseconds ttl);
/// Removes every session idle for `ttl` or longer at `now`; answers how many were removed.
std::size_t sweep_sessions(SessionTable& table, std::chrono::nanoseconds ttl, SteadyClock::time_point now);

}  // namespace vantrel::mcp_server
