/*
 * Turns the application's shared state into snapshots for the front-end and into the project
 * details a tool call needs, keeping no state of its own. Both project lookups start from
 * open_root, which copies the root out under the binder tree's lock, so the cache folder and
 * permission are looked up after that lock is released.
 */
#include "vantrel/agent_host/agent_state.hpp"

#include "vantrel/command_api/binder_state.hpp"
#include "vantrel/command_api/error.hpp"
#include "vantrel/command_api/events.hpp"
#include "vantrel/command_api/project_ops.hpp"
#include "vantrel/mcp_server/sessions.hpp"
#include "vantrel/platform/utf8.hpp"

namespace vantrel::agent_host {

using nlohmann::ordered_json;

namespace {
bool only_white_space(const std::string& s) { return platform::utf8::trim(s).empty(); }
}  // namespace

std::string client_display_name(const std::string& id) {
    if (id == "claude-code") return "Claude Code";
    if (id == "claude-desktop" || id == "claude-ai" || id == "Claude") return "Claude Desktop";
    if (only_white_space(id)) return "MCP client";
    return id;
}

// The client list and pending count are read under one lock so that they agree; paused is loaded
// after it is released and may be slightly newer.
ordered_json agent_state_json(command_api::McpState& state) {
    ordered_json clients = ordered_json::array();
    std::uint32_t pending;
    {
        std::lock_guard lk(state.mu);
        for (const auto& c : state.clients)
            clients.push_back(ordered_json{{"session", c.session}, {"name", client_display_name(c.client)}});
        pending = state.pending_count;
    }
    return ordered_json{{"clients", std::move(clients)}, {"paused", state.paused.load()}, {"pendingConfirmations", pending}};
}

void emit_agent_state(command_api::AppContext& app) {
    command_api::emit_event(app, "agent-state", agent_state_json(app.states.mcp));
}

// Accepts "ask" or {"ask": null}. The size test comes before begin() is dereferenced, which would
// be invalid for {}.
std::optional<AgentPermission> permission_from_json(const nlohmann::json& value) {
    std::string word;
    if (value.is_string()) {
        word = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        word = value.begin().key();
    } else {
        return std::nullopt;
    }
    // A level left out of this list is never recognised, even if it has a text.
    for (auto p : {AgentPermission::Off, AgentPermission::ReadOnly, AgentPermission::Ask, AgentPermission::AllowEdits})
        if (word == project_lifecycle::agent_permission_text(p)) return p;
    return std::nullopt;
}

void queue_project_changed(command_api::McpState& state) { mcp_server::queue_notice(*state.sessions, "vantrel://project"); }

namespace {
std::optional<std::filesystem::path> open_root(command_api::AppContext& app) {
    auto guard = app.states.binder.tree.lock_ignoring_poison();
    if (!guard->has_value()) return std::nullopt;
    return (*guard)->root;
}
}  // namespace

std::optional<ProjectAccess> current_project_access(command_api::AppContext& app) {
    // The binder may still hold a tree while this flag is false; the flag wins.
    if (!app.states.mcp.project_open.load()) return std::nullopt;
    auto root = open_root(app);
    if (!root) return std::nullopt;
    ProjectAccess access;
    access.root = *root;
    access.cache_dir = command_api::project_cache_dir(app, *root);
    // Without a cache folder there is no stored permission to read, so access falls back to
    // reading only.
    access.permission =
        access.cache_dir ? project_lifecycle::read_agent_permission(*access.cache_dir) : AgentPermission::ReadOnly;
    return access;
}

// Unlike current_project_access, this ignores the project_open flag and treats a missing cache
// folder as an error.
std::filesystem::path project_cache_dir_of_open(command_api::AppContext& app) {
    auto root = open_root(app);
    if (!root) throw command_api::no_project_open();
    auto dir = command_api::project_cache_dir(app, *root);
    if (!dir) throw command_api::command_error_io("this project has no per-machine storage");
    return *dir;
}

}  // namespace vantrel::agent_host
