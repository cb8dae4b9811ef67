// The front-end's commands on outside agents: the agent summary, the writer's pause, the open
// documents and project the window reports, the open project's agent level, and the reply
// channels of requests a running tool call puts to the window.
#include "commands/commands.hpp"
#include "vantrel/agent_host/agent_state.hpp"
#include "vantrel/command_api/error.hpp"
#include "vantrel/command_api/events.hpp"
#include "vantrel/command_api/mcp_state.hpp"
#include "vantrel/project_lifecycle/agent_activity.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::app::commands {
using command_api::Invocation;
using nlohmann::ordered_json;

namespace {

// The test driver's calls come from the main window unless they name another.
std::string window_of(const Invocation& inv) { return inv.window_label.empty() ? "main" : inv.window_label; }

ordered_json agent_get_state(Invocation& inv) { return agent_host::agent_state_json(inv.ctx().states.mcp); }

ordered_json agent_set_paused(Invocation& inv) {
    bool paused = inv.arg<bool>("paused");
    inv.ctx().states.mcp.paused.exchange(paused);
    agent_host::emit_agent_state(inv.ctx());
    return agent_host::agent_state_json(inv.ctx().states.mcp);
}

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
    if (st.project_open.exchange(open) != open) agent_host::queue_project_changed(st);
    return nullptr;
}

ordered_json agent_get_permission(Invocation& inv) {
    auto dir = agent_host::project_cache_dir_of_open(inv.ctx());
    return project_lifecycle::agent_permission_text(project_lifecycle::read_agent_permission(dir));
}

ordered_json agent_set_permission(Invocation& inv) {
    const nlohmann::json* level = nullptr;
    if (inv.args.is_object() && inv.args.contains("level")) level = &inv.args["level"];
    if (!level || level->is_null()) inv.fail("level", "command agent_set_permission missing required key level");
    auto permission = agent_host::permission_from_json(*level);
    if (!permission)
        inv.fail("level", "unknown variant, expected one of `off`, `read_only`, `ask`, `allow_edits`");
    auto dir = agent_host::project_cache_dir_of_open(inv.ctx());
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw command_api::command_error_io(ec.message());
    const char* word = project_lifecycle::agent_permission_text(*permission);
    try {
        util_io::atomic_write(dir / "agent-permission", word);
    } catch (const std::exception& e) {
        throw command_api::command_error_io(e.what());
    }
    agent_host::queue_project_changed(inv.ctx().states.mcp);
    command_api::emit_event(inv.ctx(), "agent-permission", word);
    return word;
}

ordered_json agent_test_call(Invocation& inv) {
    (void)inv.arg<std::string>("tool");
    if (!inv.args.is_object() || !inv.args.contains("args"))
        inv.fail("args", "command agent_test_call missing required key args");
    throw command_api::CommandFailure(
        ordered_json{{"kind", "internal"}, {"message", "agent_test_call is only available in test builds"}});
}

}  // namespace

void register_agent_commands(CommandTable& t) {
    t.add("agent_get_state", Arm::InPlace, agent_get_state);
    t.add("agent_set_paused", Arm::InPlace, agent_set_paused);
    t.add("agent_report_open_documents", Arm::InPlace, agent_report_open_documents);
    t.add("agent_report_project", Arm::InPlace, agent_report_project);
    t.add("agent_get_permission", Arm::InPlace, agent_get_permission);
    t.add("agent_set_permission", Arm::InPlace, agent_set_permission);
    t.add("agent_test_call", Arm::Spawned, agent_test_call);
}

}  // namespace vantrel::app::commands
