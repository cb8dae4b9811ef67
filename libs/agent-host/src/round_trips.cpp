/*
 * Puts questions from agent calls to a window and blocks the calling thread until an answer, a
 * time-out or an abandoned call ends the wait. A request stores a ReplySlot under its id before
 * the event goes out; the reply functions take that slot out under mcp.mu and deliver into it once
 * the lock is released. Removing the map entry decides who finishes a request, so a second reply
 * with the same id finds nothing. Confirmations also queue under turn_mu, so one is asked at a
 * time, while UI requests do not wait for each other.
 */
#include "vantrel/agent_host/round_trips.hpp"

#include <algorithm>

#include "vantrel/agent_host/agent_state.hpp"
#include "vantrel/command_api/events.hpp"
#include "vantrel/command_api/mcp_state.hpp"
#include "vantrel/mcp_server/endpoint_file.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using vantrel::mcp_server::AgentError;
using vantrel::mcp_server::AgentErrorKind;

namespace vantrel::agent_host {

namespace {

ordered_json nullable_text(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(); }

using Clock = std::chrono::steady_clock;

// Waits on the slot, closing it when the call is abandoned meanwhile.
std::optional<mcp_server::ToolOutcome> wait_for_reply(const std::shared_ptr<command_api::ReplySlot>& slot,
                                                      std::chrono::milliseconds limit, const Abandon& abandoned) {
    // The callback may run after the wait is over, so it holds a weak pointer: it neither keeps a
    // finished slot alive nor touches a destroyed one. With no abandon signal, the wait ends by
    // reply or time limit.
    if (abandoned) abandoned->on_fire([weak = std::weak_ptr(slot)] {
        if (auto s = weak.lock()) s->close();
    });
    return slot->wait_until(Clock::now() + limit);
}

// Holds the confirmation turn: first come, first served. Leaving the queue (by release or by the
// call being abandoned while it waits) lets the next one in.
class Turn {
public:
    Turn(command_api::McpState& st, const Abandon& abandoned) : st_(st) {
        // The lock covers taking the ticket and queueing it, so the queue order is the ticket
        // order.
        std::unique_lock lk(st_.turn_mu);
        ticket_ = st_.next_turn_ticket++;
        st_.turn_queue.push_back(ticket_);
        if (abandoned) abandoned->on_fire([&st = st_] {
            { std::lock_guard l(st.turn_mu); }
            // Taking and dropping turn_mu first keeps this wake-up from falling between the
            // waiter's check of its condition and its going to sleep, where it would be lost.
            st.turn_cv.notify_all();
        });
        // front() has an element to read because this ticket stays queued until the destructor
        // removes it.
        st_.turn_cv.wait(lk, [&] { return st_.turn_queue.front() == ticket_ || (abandoned && abandoned->fired()); });
        held_ = st_.turn_queue.front() == ticket_;
    }
    // Removes the ticket by value, because an abandoned waiter can leave from the middle: with 4,
    // 5, 6 queued, dropping 5 leaves 4, 6 and ticket 4 keeps its turn. All waiters are woken,
    // since just the one whose ticket is now in front may go on.
    ~Turn() {
        {
            std::lock_guard lk(st_.turn_mu);
            auto it = std::find(st_.turn_queue.begin(), st_.turn_queue.end(), ticket_);
            if (it != st_.turn_queue.end()) st_.turn_queue.erase(it);
        }
        st_.turn_cv.notify_all();
    }
    bool held() const { return held_; }

private:
    command_api::McpState& st_;
    std::uint64_t ticket_ = 0;
    bool held_ = false;
};

// Counts the confirmation as waiting for as long as it lives, telling the windows each time.
class Pending {
public:
    // The count goes up before the turn is awaited, so it includes calls still in the queue. The
    // windows are told after mcp.mu is released.
    explicit Pending(command_api::AppContext& app) : app_(app) {
        {
            std::lock_guard lk(app_.states.mcp.mu);
            ++app_.states.mcp.pending_count;
        }
        emit_agent_state(app_);
    }
    ~Pending() {
        {
            std::lock_guard lk(app_.states.mcp.mu);
            if (app_.states.mcp.pending_count > 0) --app_.states.mcp.pending_count;
        }
        emit_agent_state(app_);
    }

private:
    command_api::AppContext& app_;
};

}  // namespace

// A missing optional becomes null, so the window finds every key present.
ordered_json confirm_request_json(const ConfirmRequest& r) {
    return ordered_json{{"id", r.id},
                        {"client", r.client},
                        {"tool", r.tool},
                        {"description", r.description},
                        {"target", nullable_text(r.target)},
                        {"before", nullable_text(r.before)},
                        {"after", nullable_text(r.after)},
                        {"diff", r.diff ? *r.diff : ordered_json()}};
}

std::string new_request_id() { return mcp_server::new_token().substr(0, 16); }

// The turn lives in a local pointer, so it is released on return. A refusal and an error both come
// back as false.
bool confirm_with_writer(command_api::AppContext& app, ConfirmRequest request, const Abandon& abandoned) {
    std::shared_ptr<void> turn;
    auto answer = confirm_with_writer(
        app, [&]() -> std::expected<ConfirmRequest, AgentError> { return std::move(request); }, abandoned, turn);
    return answer && *answer;
}

// Builds the request after the turn is won, so it can reflect what earlier confirmations changed.
// The turn is handed to kept_turn before build runs, so even after an error the next call waits
// until the caller drops that pointer. A call abandoned in the queue returns false and leaves
// kept_turn alone.
std::expected<bool, AgentError> confirm_with_writer(
    command_api::AppContext& app, const std::function<std::expected<ConfirmRequest, AgentError>()>& build,
    const Abandon& abandoned, std::shared_ptr<void>& kept_turn) {
    auto& st = app.states.mcp;
    Pending pending(app);
    auto turn = std::make_shared<Turn>(st, abandoned);
    if (!turn->held()) return false;
    kept_turn = turn;
    auto built = build();
    if (!built) return std::unexpected(built.error());
    ConfirmRequest request = std::move(*built);

    request.id = new_request_id();
    auto slot = std::make_shared<command_api::ReplySlot>();
    {
        // Registered before the event is sent, as an answer may arrive on another thread at once.
        std::lock_guard lk(st.mu);
        st.confirm_replies[request.id] = slot;
    }
    bool approved = false;
    if (command_api::emit_to_window(app, "main", "agent-confirm-request", confirm_request_json(request))) {
        auto reply = wait_for_reply(slot, st.confirm_timeout, abandoned);
        // Approval takes a delivered boolean true; no reply, an error or a value of another type
        // counts as a refusal.
        approved = reply && *reply && (*reply)->is_boolean() && (*reply)->get<bool>();
    }
    bool still_there;
    {
        std::lock_guard lk(st.mu);
        // Zero erased means agent_confirm_reply has already taken the entry, so no closing event
        // is needed.
        still_there = st.confirm_replies.erase(request.id) > 0;
    }
    // The writer did not answer (time-out, abandoned call, or nothing sent): the dialog closes.
    if (still_there) command_api::emit_to_window(app, "main", "agent-confirm-closed", ordered_json{{"id", request.id}});
    return approved;
}

mcp_server::ToolOutcome ui_request(command_api::AppContext& app, const std::string& label, const std::string& op,
                                   json args, const Abandon& abandoned) {
    auto& st = app.states.mcp;
    std::string id = new_request_id();
    auto slot = std::make_shared<command_api::ReplySlot>();
    {
        std::lock_guard lk(st.mu);
        // The label lets agent_ui_reply refuse other windows and window_closed find the requests
        // it must end.
        st.ui_replies[id] = {label, slot};
    }
    auto take_entry = [&] {
        std::lock_guard lk(st.mu);
        st.ui_replies.erase(id);
    };
    // Built as a map, so its keys come out as args, id, op.
    json payload{{"id", id}, {"op", op}, {"args", std::move(args)}};
    // Going through text carries the sorted key order, nested args included, into the type that
    // keeps insertion order.
    if (!command_api::emit_to_window(app, label, "agent-ui-request", ordered_json::parse(payload.dump()))) {
        take_entry();
        return std::unexpected(AgentError(AgentErrorKind::internal, "window " + label + " is not available"));
    }
    auto reply = wait_for_reply(slot, st.ui_timeout, abandoned);
    take_entry();
    if (reply) return std::move(*reply);
    return std::unexpected(AgentError(AgentErrorKind::timeout, "Vantrel's window did not answer in time"));
}

bool agent_confirm_reply(command_api::AppContext& app, const std::string& window, const std::string& id,
                         bool approved) {
    if (window != "main") return false;
    std::shared_ptr<command_api::ReplySlot> slot;
    {
        std::lock_guard lk(app.states.mcp.mu);
        auto it = app.states.mcp.confirm_replies.find(id);
        if (it == app.states.mcp.confirm_replies.end()) return false;
        slot = std::move(it->second);
        app.states.mcp.confirm_replies.erase(it);
    }
    return slot->deliver(json(approved));
}

// A reply from the wrong window leaves the entry in place, so the right window can still answer.
bool agent_ui_reply(command_api::AppContext& app, const std::string& window, const std::string& id,
                    mcp_server::ToolOutcome outcome) {
    std::shared_ptr<command_api::ReplySlot> slot;
    {
        std::lock_guard lk(app.states.mcp.mu);
        auto it = app.states.mcp.ui_replies.find(id);
        if (it == app.states.mcp.ui_replies.end() || it->second.first != window) return false;
        slot = std::move(it->second.second);
        app.states.mcp.ui_replies.erase(it);
    }
    return slot->deliver(std::move(outcome));
}

void window_closed(command_api::AppContext& app, const std::string& label) {
    std::vector<std::shared_ptr<command_api::ReplySlot>> waiting;
    {
        std::lock_guard lk(app.states.mcp.mu);
        app.states.mcp.open_documents.erase(label);
        for (auto it = app.states.mcp.ui_replies.begin(); it != app.states.mcp.ui_replies.end();) {
            if (it->second.first == label) {
                waiting.push_back(std::move(it->second.second));
                it = app.states.mcp.ui_replies.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Delivered outside mcp.mu, so a woken ui_request can take that lock for its own clean-up.
    for (auto& slot : waiting) slot->deliver(std::unexpected(AgentError(AgentErrorKind::not_found, "the window closed")));
}

}  // namespace vantrel::agent_host
