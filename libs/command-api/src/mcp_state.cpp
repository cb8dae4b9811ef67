/*
 * Passes a single tool outcome between threads, with one mutex guarding both the value and the
 * closed flag.
 */
#include "vantrel/command_api/mcp_state.hpp"

namespace vantrel::command_api {

bool ReplySlot::deliver(mcp_server::ToolOutcome outcome) {
    {
        std::lock_guard lk(mu_);
        if (closed_ || value_) return false;
        value_ = std::move(outcome);
    }
    cv_.notify_all();
    return true;
}

void ReplySlot::close() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::optional<mcp_server::ToolOutcome> ReplySlot::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, deadline, [&] { return value_.has_value() || closed_; });
    // Closed under the same lock, so a deliver after the timeout returns false instead of storing
    // an unread outcome.
    closed_ = true;
    return std::exchange(value_, std::nullopt);
}

}  // namespace vantrel::command_api
