// The front-end's commands on outside agents: the agent summary, the writer's pause, the open
// documents and project the window reports, the open project's agent level, and the reply
// channels of requests a running tool call puts to the window.
#include "commands/commands.hpp"
#include "commands/snapshot_ops.hpp"
#include "vantrel/command_api/binder_ops.hpp"
#include "vantrel/command_api/binder_state.hpp"
#include "vantrel/agent_host/agent_state.hpp"
#include "vantrel/agent_host/round_trips.hpp"
#include "vantrel/command_api/error.hpp"
#include "vantrel/command_api/events.hpp"
#include "vantrel/command_api/mcp_state.hpp"
#include "vantrel/mcp_server/agent_error.hpp"
#include "vantrel/platform/json_read.hpp"
#include "vantrel/project_lifecycle/agent_activity.hpp"

namespace vantrel::app::commands {
using command_api::Invocation;
using nlohmann::ordered_json;

namespace {

// The test driver's calls come from the main window unless they name another.
std::string window_of(const Invocation& inv) { return inv.window_label.empty() ? "main" : inv.window_label; }

ordered_json agent_get_state(Invocation& inv) { return agent_host::agent_state_json(inv.ctx().states.mcp); }

// The old value that exchange returns is dropped, so the state is emitted even when the flag
// already had the requested value.
ordered_json agent_set_paused(Invocation& inv) {
    bool paused = inv.arg<bool>("paused");
    inv.ctx().states.mcp.paused.exchange(paused);
    agent_host::emit_agent_state(inv.ctx());
    return agent_host::agent_state_json(inv.ctx().states.mcp);
}

// Each report replaces the window's whole list. An empty one removes the window's entry, so the
// map keeps no window with an empty list. The paths are read before the lock is taken, so a bad
// argument leaves the map untouched.
ordered_json agent_report_open_documents(Invocation& inv) {
    auto paths = inv.arg<std::vector<std::string>>("paths");
    auto& st = inv.ctx().states.mcp;
    std::lock_guard lk(st.mu);
    if (paths.empty())
        st.open_documents.erase(window_of(inv));
    else
        st.open_documents[window_of(inv)] = std::move(paths);
    return nullptr;
}

ordered_json agent_report_project(Invocation& inv) {
    bool open = inv.arg<bool>("open");
    auto& st = inv.ctx().states.mcp;
    // exchange sets the new value and returns the old one in a single step, so a notice is queued
    // only on a real change: false then true queues one, while true reported twice queues nothing
    // the second time.
    if (st.project_open.exchange(open) != open) agent_host::queue_project_changed(st);
    return nullptr;
}

ordered_json agent_get_permission(Invocation& inv) {
    auto dir = agent_host::project_cache_dir_of_open(inv.ctx());
    return project_lifecycle::agent_permission_text(project_lifecycle::read_agent_permission(dir));
}

// The order matters: the level is checked before anything is written, and the write comes before
// both notices. A failed write throws, so neither the agent side nor the windows hear of a level
// that was not stored.
ordered_json agent_set_permission(Invocation& inv) {
    auto permission = agent_host::permission_from_json(inv.arg_json("level"));
    if (!permission)
        inv.fail("level", "unknown variant, expected one of `off`, `read_only`, `ask`, `allow_edits`");
    auto dir = agent_host::project_cache_dir_of_open(inv.ctx());
    if (auto why = project_lifecycle::write_agent_permission(dir, *permission)) throw command_api::command_error_io(*why);
    const char* word = project_lifecycle::agent_permission_text(*permission);
    // The change is told twice: queued in the agent server's state here, and sent to the windows
    // as an event on the next line.
    agent_host::queue_project_changed(inv.ctx().states.mcp);
    command_api::emit_event(inv.ctx(), "agent-permission", word);
    return word;
}

// The error a window answers an agent's request with: {"kind", "message", "data"} (or the three
// in that order); "data" may be left out, and a null one is kept.
struct UiError {
    // The wrapper is a type of this namespace, so that the from_json below is found for it by
    // argument-dependent lookup.
    mcp_server::AgentError error;
};

void from_json(const nlohmann::json& j, UiError& out) {
    static constexpr std::string_view kFields[] = {"kind", "message", "data"};
    // The callback gets a field's position in kFields, so the tests for 0 and 1 below depend on
    // the order of that array; swapping two names there would put the message into the kind.
    platform::read_json_record(j, {"AgentError", kFields, 2}, [&](std::size_t i, const nlohmann::json& v) {
        if (i == 0) {
            const auto word = platform::read_json_as<std::string>(v);
            const auto kind = mcp_server::kind_from_word(word);
            // This call must not return, because the next line reads *kind without another test.
            if (!kind) platform::refuse_unknown_variant(word, mcp_server::kind_words());
            out.error.kind = *kind;
        } else if (i == 1) {
            out.error.message = platform::read_json_as<std::string>(v);
        } else {
            out.error.data = v;
        }
    });
}

ordered_json agent_confirm_reply(Invocation& inv) {
    auto id = inv.arg<std::string>("id");
    bool approved = inv.arg<bool>("approved");
    return agent_host::agent_confirm_reply(inv.ctx(), window_of(inv), id, approved);
}

// Turns the window's answer into the outcome of the waiting request. An error takes precedence
// when a result is given as well, and with neither the outcome stays a success holding JSON null,
// which is what it starts as.
ordered_json agent_ui_reply(Invocation& inv) {
    auto id = inv.arg<std::string>("id");
    mcp_server::ToolOutcome outcome = nlohmann::json();
    if (auto error = inv.opt<UiError>("error")) {
        outcome = std::unexpected(std::move(error->error));
    } else if (auto result = inv.opt<nlohmann::json>("result")) {
        outcome = std::move(*result);
    }
    return agent_host::agent_ui_reply(inv.ctx(), window_of(inv), id, std::move(outcome));
}

ordered_json agent_list_activity(Invocation& inv) {
    auto limit = inv.opt<std::uint64_t>("limit").value_or(project_lifecycle::kActivityDefaultLimit);
    auto dir = agent_host::project_cache_dir_of_open(inv.ctx());
    ordered_json out = ordered_json::array();
    // Each entry is serialized to text and parsed back, so the window gets the fields that
    // serialize_activity_entry writes, and ordered_json keeps them in the same order.
    for (const auto& e : project_lifecycle::read_agent_activity(dir, static_cast<std::size_t>(limit)))
        out.push_back(ordered_json::parse(project_lifecycle::serialize_activity_entry(e)));
    return out;
}

// Undoes one change an agent made: a trashed item comes back, an edited document returns to the
// snapshot taken before the edit (the restore tells the windows).
ordered_json agent_revert_activity(Invocation& inv) {
    auto tool = inv.arg<std::string>("tool");
    // Read before the branch, so the node is required for a snapshot restore as well as for a
    // trashed item; the snapshot is optional here because only the second path needs it.
    auto node = inv.arg<std::string>("nodeUlid");
    auto snapshot = inv.opt<std::string>("snapshotId");
    auto& app = inv.ctx();
    // This is the only tool word told apart. Any other word is taken as an edit and needs a
    // snapshot id, and a snapshot id sent along with this one is ignored.
    if (tool == "trash_item") {
        command_api::restore_node_inner(node, app.states.binder, app.states.search);
        return nullptr;
    }
    if (!snapshot) throw command_api::CommandError(command_api::ErrorKind::InvalidInput, "this action has no snapshot to restore");
    {
        auto tree = app.states.binder.tree.lock();
        if (!tree->has_value()) throw command_api::no_project_open();
    }
    restore_snapshot(app, *snapshot, node);
    return nullptr;
}

// The arguments are checked before the refusal, so a malformed call gets its argument error and a
// well-formed one the internal error. For "args" it is enough that the key is there, even with a
// null value.
ordered_json agent_test_call(Invocation& inv) {
    (void)inv.arg<std::string>("tool");
    if (!inv.args.is_object() || !inv.args.contains("args"))
        inv.fail("args", "command agent_test_call missing required key args");
    throw command_api::CommandFailure(
        ordered_json{{"kind", "internal"}, {"message", "agent_test_call is only available in test builds"}});
}

}  // namespace

// The revert and the test call run as tasks. The others run in place on the calling thread, so
// slow work added to one of them would hold that thread up.
void register_agent_commands(CommandTable& t) {
    t.add("agent_get_state", Arm::InPlace, agent_get_state);
    t.add("agent_set_paused", Arm::InPlace, agent_set_paused);
    t.add("agent_report_open_documents", Arm::InPlace, agent_report_open_documents);
    t.add("agent_report_project", Arm::InPlace, agent_report_project);
    t.add("agent_get_permission", Arm::InPlace, agent_get_permission);
    t.add("agent_set_permission", Arm::InPlace, agent_set_permission);
    t.add("agent_confirm_reply", Arm::InPlace, agent_confirm_reply);
    t.add("agent_ui_reply", Arm::InPlace, agent_ui_reply);
    t.add("agent_list_activity", Arm::InPlace, agent_list_activity);
    t.add("agent_revert_activity", Arm::Spawned, agent_revert_activity);
    t.add("agent_test_call", Arm::Spawned, agent_test_call);
}

}  // namespace vantrel::app::commands
