/*
 * Keeps the session table's entries current and carries notices to waiting polls. queue_notice
 * adds a uri to each session and wakes its notifier; the poll then collects the list with
 * take_pending. Lookups renew last_seen, and sweep_sessions removes entries by that time. The
 * table lock is taken before a notifier's lock, and code that holds a notifier's lock must not ask
 * for the table.
 */
#include "vantrel/mcp_server/sessions.hpp"

#include <algorithm>

namespace vantrel::mcp_server {

// Wakes one waiter, the longest waiting. With none, a single wake-up is stored, however many calls
// come. The callback runs under mu_, so it must be short and must not call back into this
// notifier.
void Notifier::wake() {
    std::lock_guard lk(mu_);
    if (!waiters_.empty()) {
        auto fn = std::move(waiters_.front().second);
        waiters_.pop_front();
        fn();
        return;
    }
    stored_ = true;
}

// Returns 0 when a stored wake-up was used up; on_wake is then dropped and the caller must go on
// at once.
std::uint64_t Notifier::add_waiter(std::function<void()> on_wake) {
    std::lock_guard lk(mu_);
    if (stored_) {
        stored_ = false;
        return 0;
    }
    std::uint64_t id = next_id_++;
    waiters_.emplace_back(id, std::move(on_wake));
    return id;
}

// Does nothing if wake() has already taken the waiter out.
void Notifier::remove_waiter(std::uint64_t id) {
    std::lock_guard lk(mu_);
    waiters_.remove_if([id](const auto& w) { return w.first == id; });
}

bool Notifier::has_stored_wakeup() {
    std::lock_guard lk(mu_);
    return stored_;
}

bool Notifier::has_waiters() {
    std::lock_guard lk(mu_);
    return !waiters_.empty();
}

std::vector<SessionInfo> session_list(SessionTable& table) {
    std::vector<SessionInfo> out;
    {
        auto t = table.lock();
        out.reserve(t.sessions.size());
        for (const auto& [id, s] : t.sessions) out.push_back(SessionInfo{id, s.client});
    }
    std::sort(out.begin(), out.end(), [](const SessionInfo& a, const SessionInfo& b) { return a.session < b.session; });
    return out;
}

std::optional<SessionInfo> session_lookup(SessionTable& table, const std::string& id) {
    auto t = table.lock();
    auto it = t.sessions.find(id);
    if (it == t.sessions.end()) return std::nullopt;
    it->second.last_seen = SteadyClock::now();
    return SessionInfo{id, it->second.client};
}

void queue_notice(SessionTable& table, const std::string& uri) {
    auto t = table.lock();
    for (auto& [id, s] : t.sessions) {
        // A uri already pending is not listed twice, though the notifier is woken each time.
        if (s.pending_set.insert(uri).second) s.pending.push_back(uri);
        s.notify->wake();
    }
}

// The caller must hold the table lock. List and set are emptied together, so the same uri can be
// queued again.
std::vector<std::string> take_pending(McpSession& session) {
    std::vector<std::string> out = std::move(session.pending);
    session.pending.clear();
    session.pending_set.clear();
    return out;
}

std::chrono::nanoseconds sweep_period(std::chrono::nanoseconds ttl) {
    auto quarter = ttl / 4;
    // A ttl of 20 s gives 5 s; one of 100 ms would give 25 ms and is raised to 50 ms.
    return std::max<std::chrono::nanoseconds>(quarter, std::chrono::milliseconds(50));
}

std::size_t sweep_sessions(SessionTable& table, std::chrono::nanoseconds ttl, SteadyClock::time_point now) {
    auto t = table.lock();
    std::size_t before = t.sessions.size();
    // A session idle for exactly ttl is removed too.
    std::erase_if(t.sessions, [&](const auto& kv) { return now - kv.second.last_seen >= ttl; });
    return before - t.sessions.size();
}

}  // namespace vantrel::mcp_server
