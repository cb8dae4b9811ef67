// The agent module's commands: its status and information, the bridge's install and removal, the
// on/off switch, a new endpoint token, and the bridge's registration with MCP clients.
#include "commands/commands.hpp"
#include "vantrel/agent_host/agent_state.hpp"
#include "vantrel/agent_host/clients.hpp"
#include "vantrel/agent_host/endpoint.hpp"
#include "vantrel/agent_host/install.hpp"
#include "vantrel/command_api/error.hpp"
#include "vantrel/command_api/settings.hpp"
#include "vantrel/logging/log.hpp"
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

ordered_json mcp_get_info(Invocation& inv) {
    auto& app = inv.ctx();
    // Checked first because the bridge's path is derived from this directory.
    if (app.app_data_dir.empty()) throw command_api::command_error_io("cannot resolve Vantrel's data directory");
    return agent_host::bridge_info(app, agent_host::client_status_rows(agent_host::bridge_exe_path(app.app_data_dir)));
}

// Registration needs the installed bridge: clients start it by its path.
ordered_json change_registration(Invocation& inv, bool add) {
    auto client = inv.arg<std::string>("client");
    auto& app = inv.ctx();
    if (app.app_data_dir.empty()) throw command_api::command_error_io("cannot resolve Vantrel's data directory");
    auto bridge = agent_host::bridge_exe_path(app.app_data_dir);
    std::error_code ec;
    // With the error_code overload a path that cannot be examined counts as no file and gives the
    // same answer, not an exception. Both directions pass this test; mcp_uninstall calls
    // unregister_client directly and does not depend on it.
    if (!std::filesystem::is_regular_file(bridge, ec)) throw command_api::command_error_io("Install the MCP module first.");
    auto done = add ? agent_host::register_client(client, bridge) : agent_host::unregister_client(client);
    if (!done) throw command_api::command_error_io(done.error());
    // The rows are built after the change, so the caller gets the new state without asking again.
    return agent_host::client_status_rows(bridge);
}

ordered_json mcp_register_client(Invocation& inv) { return change_registration(inv, true); }
ordered_json mcp_unregister_client(Invocation& inv) { return change_registration(inv, false); }

// Stops the endpoint, takes the bridge out of the clients' configurations and removes it and the
// token; the switch stays as the writer left it.
ordered_json mcp_uninstall(Invocation& inv) {
    auto& app = inv.ctx();
    if (app.app_data_dir.empty()) throw command_api::command_error_io("cannot resolve Vantrel's data directory");
    // The endpoint goes down first, so it is not running while its bridge and token are removed.
    agent_host::stop_mcp_endpoint(app);
    // A client that cannot be changed is only logged, so one failure stops neither the other
    // client nor the rest of the uninstall.
    for (const char* id : {"claude_desktop", "claude_code"})
        if (auto done = agent_host::unregister_client(id); !done)
            logging::warn("mcp", "mcp: could not remove the {} registration: {}", id, done.error());
    std::error_code ec;
    // The whole folder holding the bridge is removed, so anything else placed in it goes too.
    auto bin = agent_host::bridge_exe_path(app.app_data_dir).parent_path();
    if (std::filesystem::exists(bin, ec)) {
        std::filesystem::remove_all(bin, ec);
        // A failed removal ends the command here, with the token file still in place and no status
        // change announced. A folder that does not exist skips this block, and the remaining steps
        // still run.
        if (ec) throw command_api::command_error_io(ec.message());
    }
    // A token file that is already gone is no error: remove() then just returns false.
    std::filesystem::remove(mcp_server::token_file_path(app.app_data_dir), ec);
    // The stored status is dropped ahead of both notifications, so neither can pick up a value
    // from before the uninstall.
    agent_host::store_mcp_status(app, std::nullopt);
    agent_host::emit_agent_state(app);
    agent_host::mcp_status_event(app);
    return nullptr;
}

ordered_json mcp_set_enabled(Invocation& inv) {
    bool enabled = inv.arg<bool>("enabled");
    auto& app = inv.ctx();
    // The setting is stored before the endpoint is touched, so if storing throws, the endpoint
    // stays as it was.
    command_api::settings_set(app, "mcp.enabled", enabled);
    if (enabled) {
        // Cleared before the start, so a status left from an earlier run does not outlast it and
        // whatever the start stores is kept.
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
    // Must be read before the stop, since afterwards the answer would no longer tell whether to
    // start again.
    bool was_running = agent_host::endpoint_running(app);
    agent_host::stop_mcp_endpoint(app);
    try {
        // The token is replaced while the endpoint is down, so the restart below comes after the
        // new one has been written.
        mcp_server::write_fresh_token(app.app_data_dir);
    } catch (const std::exception& e) {
        throw command_api::command_error_io(e.what());
    }
    // An endpoint that was off stays off: a new token does not switch it on.
    if (was_running) agent_host::start_mcp_endpoint(app);
    agent_host::mcp_status_event(app);
    return nullptr;
}

}  // namespace

// The status query is the one InPlace entry; the commands that write files or start and stop the
// endpoint are all Spawned.
void register_mcp_commands(CommandTable& t) {
    t.add("mcp_get_status", Arm::InPlace, mcp_get_status);
    t.add("mcp_install", Arm::Spawned, mcp_install);
    t.add("mcp_get_info", Arm::Spawned, mcp_get_info);
    t.add("mcp_uninstall", Arm::Spawned, mcp_uninstall);
    t.add("mcp_register_client", Arm::Spawned, mcp_register_client);
    t.add("mcp_unregister_client", Arm::Spawned, mcp_unregister_client);
    t.add("mcp_set_enabled", Arm::Spawned, mcp_set_enabled);
    t.add("mcp_regenerate_token", Arm::Spawned, mcp_regenerate_token);
}

}  // namespace vantrel::app::commands
