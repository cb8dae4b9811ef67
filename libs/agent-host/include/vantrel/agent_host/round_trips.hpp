#pragma once
// The two round trips a tool call makes to the front-end: the writer's confirmation of a change
// (one shown at a time, in the main window) and a request to one window to act or answer. Both
// block the calling thread (tool calls run on the blocking pool) and end early, releasing what
// they hold, when the agent's call is abandoned.
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vantrel/command_api/app_context.hpp"
#include "vantrel/mcp_server/server.hpp"

namespace vantrel::agent_host {

using Abandon = std::shared_ptr<mcp_server::AbandonSignal>;

/// What the writer is shown. Its JSON form has every key, in this order, with null for an absent
/// value: id, client, tool, description, target, before, after, diff.
struct ConfirmRequest {
    std::string id;
    std::string client;
    std::string tool;
    std::string description;
    std::optional<std::string> target;
    std::optional<std::string> before;
    std::optional<std::string> after;
    std::optional<nlohmann::ordered_json> diff;
};
nlohmann::ordered_json confirm_request_json(const ConfirmRequest& request);

/// 16 lowercase hexadecimal characters from the system's random source.
std::string new_request_id();

/// Shows the request to the writer in the main window ("agent-confirm-request") once every
/// earlier confirmation is done, and waits for the answer up to the state's confirm_timeout from
/// the moment it was shown. True only for an approval in time. The waiting count goes up at once
/// and down at the end, each time followed by "agent-state"; an unanswered request that was shown
/// ends with "agent-confirm-closed" {"id"}. An abandoned call (`abandoned` fired) ends within
/// moments with false, releasing its place, turn and entry on every path. Thread-safe.
bool confirm_with_writer(command_api::AppContext& app, ConfirmRequest request, const Abandon& abandoned);
/// The same, with the request built by `build` when its turn has come, right before it is shown,
/// and the turn kept in `turn` until the caller drops it (once its change is written), so that a
/// confirmation queued behind others shows the project as it is after theirs. An error of `build`
/// ends the wait with that error; the writer is not asked.
std::expected<bool, mcp_server::AgentError> confirm_with_writer(
    command_api::AppContext& app, const std::function<std::expected<ConfirmRequest, mcp_server::AgentError>()>& build,
    const Abandon& abandoned, std::shared_ptr<void>& turn);

/// Sends "agent-ui-request" {"args","id","op"} to the windows labelled `label` and waits up to the
/// state's ui_timeout for the answer: the window's value or error. No answer (no such window, or
/// the call abandoned): timeout "Vantrel's window did not answer in time"; the event could not be
/// sent: internal "window <label> is not available". Thread-safe.
mcp_server::ToolOutcome ui_request(command_api::AppContext& app, const std::string& label, const std::string& op,
                                   nlohmann::json args, const Abandon& abandoned);

/// The writer's answer from window `window`: true when the waiting confirmation took it; false
/// from any window but "main", for an unknown, answered or expired id, or when nobody waits.
bool agent_confirm_reply(command_api::AppContext& app, const std::string& window, const std::string& id,
                         bool approved);
/// A window's answer to an interface request: true when the waiting request took it; false (the
/// entry stays) when `window` is not the window asked, false for an unknown id or nobody waiting.
bool agent_ui_reply(command_api::AppContext& app, const std::string& window, const std::string& id,
                    mcp_server::ToolOutcome outcome);

/// Forgets window `label` once it is gone: the documents it reported held are held no more, and
/// each interface request still waiting for it ends at once with not_found "the window closed",
/// so a tool call goes on with the file instead of waiting out the time-out. Thread-safe.
void window_closed(command_api::AppContext& app, const std::string& label);

}  // namespace vantrel::agent_host
