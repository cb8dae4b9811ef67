// The agent module's commands: its status, the bridge's install, the on/off switch and a new
// endpoint token.
#include "commands/commands.hpp"
#include "vantrel/agent_host/agent_state.hpp"
#include "vantrel/agent_host/endpoint.hpp"
#include "vantrel/agent_host/install.hpp"
#include "vantrel/command_api/error.hpp"
#include "vantrel/command_api/settings.hpp"
#include "vantrel/mcp_server/endpoint_file.hpp"

namespace vantrel::app::commands {
using command_api::Invocation;
using nlohmann::ordered_json;

namespace {

ordered_json mcp_get_status(Invocation& inv) { return agent_host::compute_mcp_status(inv.ctx()); }

ordered_json mcp_install(Invocation& inv) {
    agent_host::install_bridge(inv.ctx());
    return nullptr;
}

ordered_json mcp_set_enabled(Invocation& inv) {
    bool enabled = inv.arg<bool>("enabled");
    auto& app = inv.ctx();
    command_api::settings_set(app, "mcp.enabled", enabled);
    if (enabled) {
        agent_host::store_mcp_status(app, std::nullopt);
        agent_host::start_mcp_endpoint(app);
    } else {
        agent_host::stop_mcp_endpoint(app);
        agent_host::emit_agent_state(app);
    }
    return agent_host::mcp_status_event(app);
}

ordered_json mcp_regenerate_token(Invocation& inv) {
    auto& app = inv.ctx();
    bool was_running = agent_host::endpoint_running(app);
    agent_host::stop_mcp_endpoint(app);
    try {
        mcp_server::write_fresh_token(app.app_data_dir);
    } catch (const std::exception& e) {
        throw command_api::command_error_io(e.what());
    }
    if (was_running) agent_host::start_mcp_endpoint(app);
    agent_host::mcp_status_event(app);
    return nullptr;
}

}  // namespace

void register_mcp_commands(CommandTable& t) {
    t.add("mcp_get_status", Arm::InPlace, mcp_get_status);
    t.add("mcp_install", Arm::Spawned, mcp_install);
    t.add("mcp_set_enabled", Arm::Spawned, mcp_set_enabled);
    t.add("mcp_regenerate_token", Arm::Spawned, mcp_regenerate_token);
}

}  // namespace vantrel::app::commands
