#pragma once
// The agent state the front-end sees, client names, permission words, and which project agents
// are working on.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vantrel/command_api/app_context.hpp"
#include "vantrel/command_api/mcp_state.hpp"
#include "vantrel/project_lifecycle/agent_activity.hpp"

namespace vantrel::agent_host {

using project_lifecycle::AgentPermission;

/// "claude-code" -> "Claude Code"; "claude-desktop", "claude-ai", "Claude" -> "Claude Desktop";
/// empty or only white space -> "MCP client"; any other id unchanged. The name is the one the
/// client reported at hello, never checked.
std::string client_display_name(const std::string& client_id);

/// {"clients":[{"session","name"}],"paused","pendingConfirmations"}.
nlohmann::ordered_json agent_state_json(command_api::McpState& state);
/// Emits "agent-state" with the snapshot to every window.
void emit_agent_state(command_api::AppContext& app);

/// The level a word names ("off", "read_only", "ask", "allow_edits"; also a one-key object with
/// a null value), or nothing.
std::optional<AgentPermission> permission_from_json(const nlohmann::json& value);

/// Queues "vantrel://project" for every agent session.
void queue_project_changed(command_api::McpState& state);

struct ProjectAccess {
    std::filesystem::path root;
    std::optional<std::filesystem::path> cache_dir;
    AgentPermission permission = AgentPermission::ReadOnly;
};

/// The project agents work on: none while the front-end reports no open project or none is open.
std::optional<ProjectAccess> current_project_access(command_api::AppContext& app);

/// The open project's per-machine cache folder. Throws CommandError "No project open" (internal)
/// or "this project has no per-machine storage" (io).
std::filesystem::path project_cache_dir_of_open(command_api::AppContext& app);

}  // namespace vantrel::agent_host
