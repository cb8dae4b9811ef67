#pragma once
// The host the endpoint hands every tool call to: the pipeline that checks the tool, the pause,
// the open project and its level, answers the tools that need no project, and records each call
// that reached the project in its activity log.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "vantrel/agent_host/agent_state.hpp"
#include "vantrel/agent_host/round_trips.hpp"
#include "vantrel/command_api/app_context.hpp"
#include "vantrel/command_api/error.hpp"
#include "vantrel/mcp_server/server.hpp"

namespace vantrel::agent_host {

/// Runs one tool call for `client` (the id given at hello). `abandoned`, when given, fires if the
/// agent goes away while the call waits.
std::expected<nlohmann::json, mcp_server::AgentError> dispatch_tool_call(command_api::AppContext& app,
                                                                        const std::string& client,
                                                                        const std::string& tool,
                                                                        const nlohmann::json& args,
                                                                        const Abandon& abandoned = nullptr);

/// A call on the open project that passed the pipeline's checks, as the change gate receives it.
/// The gate fills the last three fields, which go into the activity log.
struct GatedCall {
    command_api::AppContext* app = nullptr;
    /// The client's display name.
    std::string client;
    std::string tool;
    nlohmann::json args;
    /// 0 reads, 1 acts on the interface, 2 changes the project.
    int access_class = 0;
    ProjectAccess access;
    Abandon abandoned;
    bool confirmed = false;
    /// Set by the gate for a change that keeps a snapshot of its document before it writes.
    bool snapshot_before_write = false;
    std::optional<std::string> snapshot_id;
    std::optional<std::string> node_ulid;
};
using GatedRunner = std::function<mcp_server::ToolOutcome(GatedCall&)>;
/// Installs the change gate with the tools' arms (the application does so at start-up). Without
/// one, only the tools of execute_basic_tool answer.
void set_gated_runner(GatedRunner runner);

/// The arms this library answers itself: get_project_metadata and list_binder. Any other tool:
/// invalid_input "tool <name> is not available".
mcp_server::ToolOutcome execute_basic_tool(command_api::AppContext& app, const ProjectAccess& access,
                                           const std::string& tool, const nlohmann::json& args);

/// A command operation's error as the agent sees it: not_found, conflict -> stale, invalid_input;
/// every other kind internal. The message is kept; details are dropped.
mcp_server::AgentError agent_error_from_command(const command_api::CommandError& error);

/// The current UTC time to the second, "YYYY-MM-DDTHH:MM:SSZ".
std::string now_timestamp();

/// The change gate's refusal of a change at `level`: permission_required with data
/// {"level", "required": ["ask", "allow_edits"]}.
mcp_server::AgentError permission_required_error(AgentPermission level);

/// The class (1 view only, 2 changes content) of a front-end command agents may run, or nothing.
std::optional<int> lookup_ui_command(std::string_view id);
/// [{"changesContent","description","id"}…] of every command agents may run, in table order.
nlohmann::json list_ui_commands();

/// {"paused","project":null|{"name","permission","root"},"running":true}
nlohmann::json status_tool(command_api::AppContext& app);
/// [{"name","path"}…] from the recent-projects store.
nlohmann::json read_recent_projects(command_api::AppContext& app);

/// The McpHost of a running endpoint: each call runs on the blocking pool.
std::shared_ptr<mcp_server::McpHost> make_host(command_api::AppContext& app);

}  // namespace vantrel::agent_host
