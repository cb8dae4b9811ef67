#pragma once
// The host the endpoint hands every tool call to: the pipeline that checks the tool, the pause,
// the open project and its level, answers the tools that need no project, and records each call
// that reached the project in its activity log.
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "vantrel/command_api/app_context.hpp"
#include "vantrel/mcp_server/server.hpp"

namespace vantrel::agent_host {

/// Runs one tool call for `client` (the id given at hello).
std::expected<nlohmann::json, mcp_server::AgentError> dispatch_tool_call(command_api::AppContext& app,
                                                                        const std::string& client,
                                                                        const std::string& tool,
                                                                        const nlohmann::json& args);

/// {"paused","project":null|{"name","permission","root"},"running":true}
nlohmann::json status_tool(command_api::AppContext& app);
/// [{"name","path"}…] from the recent-projects store.
nlohmann::json read_recent_projects(command_api::AppContext& app);

/// The McpHost of a running endpoint: each call runs on the blocking pool.
std::shared_ptr<mcp_server::McpHost> make_host(command_api::AppContext& app);

}  // namespace vantrel::agent_host
