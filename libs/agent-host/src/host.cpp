/*
 * Carries a tool call from the MCP server into the application and returns its outcome. AgentHost
 * moves the call to a blocking worker, where dispatch_tool_call checks the tool name, the pause
 * flag, the open project and its permission in that order. The call then goes to the installed
 * gated runner or, without one, to the few basic tools here, and is logged if the project has a
 * cache folder. Refusals travel as AgentError values, and standard exceptions that escape a call
 * become internal errors.
 */
#include "vantrel/agent_host/host.hpp"

#include "vantrel/agent_host/agent_state.hpp"
#include "vantrel/command_api/project_ops.hpp"
#include "vantrel/binder_model/listing.hpp"
#include "vantrel/command_api/binder_ops.hpp"
#include "vantrel/command_api/binder_state.hpp"
#include "vantrel/command_api/error.hpp"
#include "vantrel/command_api/events.hpp"
#include "vantrel/command_api/mcp_state.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/mcp_server/catalog.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/runtime.hpp"
#include "vantrel/project_lifecycle/agent_activity.hpp"
#include "vantrel/project_manager/project_meta.hpp"
#include "vantrel/project_manager/settings.hpp"
#include "vantrel/util_io/util_io.hpp"

using nlohmann::json;
using vantrel::mcp_server::AgentError;
using vantrel::mcp_server::AgentErrorKind;

namespace vantrel::agent_host {

namespace {

// A failed write to the log is only warned about, so it does not change the outcome of the tool
// call. The event goes out in both cases and carries no data.
void log_activity(command_api::AppContext& app, const std::filesystem::path& cache, project_lifecycle::ActivityEntry entry) {
    try {
        project_lifecycle::append_agent_activity(cache, entry);
    } catch (const std::exception& e) {
        logging::warn("mcp", "mcp: could not log agent activity: {}", e.what());
    }
    command_api::emit_event(app, "agent-activity", nullptr);
}

std::expected<json, AgentError> get_project_metadata(const ProjectAccess& access) {
    try {
        // A CommandError keeps its kind through agent_error_from_command, while other standard
        // exceptions are reported as internal.
        return project_manager::project_meta_to_json(project_manager::read_project_meta(access.root));
    } catch (const command_api::CommandError& e) {
        return std::unexpected(agent_error_from_command(e));
    } catch (const std::exception& e) {
        return std::unexpected(AgentError(AgentErrorKind::internal, e.what()));
    }
}

// A missing value becomes a JSON null, so the key is still present in the row.
json nullable(const std::optional<std::string>& v) { return v ? json(*v) : json(); }

// Lists live nodes first and, on request, trashed ones after them. The arguments are checked
// against the ListBinderArgs record, which must exist in the catalog because the lookup result is
// dereferenced unchecked.
std::expected<json, AgentError> list_binder(command_api::AppContext& app, const json& args) {
    auto rec = mcp_server::read_args(*mcp_server::find_record("ListBinderArgs"), args);
    if (!rec) return std::unexpected(rec.error());
    json items = json::array();
    try {
        for (const auto& n : command_api::list_binder_meta_op(app.states.binder, app.states.search)) {
            // Trashed nodes are left to the second pass below, so none is listed twice.
            if (n.trashed) continue;
            items.push_back(json{{"id", n.ulid},
                                 {"kind", n.kind},
                                 {"label", nullable(n.label)},
                                 {"order", n.order},
                                 {"parent", nullable(n.parent_ulid)},
                                 {"path", n.disk_path},
                                 {"scope", n.scope},
                                 {"status", nullable(n.status)},
                                 {"synopsis", nullable(n.synopsis)},
                                 {"title", n.title},
                                 {"trashed", false},
                                 {"wordCount", n.word_count ? json(*n.word_count) : json()}});
        }
        // get<bool> throws on anything but a boolean, so the argument record has to supply this
        // field even when the client leaves it out.
        if ((*rec)["include_trashed"].get<bool>()) {
            // Trashed nodes hang under no parent: they are taken from the tree's records, in id order.
            std::vector<binder_model::BinderNodeDto> trashed;
            {
                // The tree lock is held just long enough to copy the trashed nodes; sorting and
                // building JSON happen after its release.
                auto guard = app.states.binder.tree.lock_ignoring_poison();
                // The project may have been closed since the first pass, so its presence is
                // checked again under the lock. The throw is turned into an AgentError by the
                // handler below.
                if (!guard->has_value()) throw command_api::no_project_open();
                const auto& tree = **guard;
                for (const auto& [ulid, node] : tree.nodes)
                    if (node.trashed) trashed.push_back(binder_model::node_to_dto(tree, node));
            }
            std::sort(trashed.begin(), trashed.end(), [](const auto& a, const auto& b) { return a.ulid < b.ulid; });
            for (const auto& n : trashed) {
                // Trashed rows are shorter: they have no parent, order, label, status, synopsis or
                // word count. Readers must not expect those keys when "trashed" is true.
                items.push_back(json{{"id", n.ulid},
                                     {"kind", n.kind},
                                     {"path", n.disk_path},
                                     {"scope", n.scope},
                                     {"title", n.title},
                                     {"trashed", true}});
            }
        }
    } catch (const command_api::CommandError& e) {
        return std::unexpected(agent_error_from_command(e));
    }
    return json{{"items", std::move(items)}};
}

GatedRunner& gated_runner() {
    // A local static is built on first use, so set_gated_runner works whatever the start-up order.
    // It is empty until set. No lock guards it, so the runner has to be installed before calls
    // arrive.
    static GatedRunner runner;
    return runner;
}

// Opens one of the recent projects in the main window, at that project's own agent level.
std::expected<json, AgentError> open_project_tool(command_api::AppContext& app, const std::string& display,
                                                  const json& args, const Abandon& abandoned) {
    // Permission is judged for the project to be opened, not for the one open now. The path must
    // first match a recent project, then the level decides between refusal, a question to the
    // writer and going ahead.
    auto rec = mcp_server::read_args(*mcp_server::find_record("OpenProjectArgs"), args);
    if (!rec) return std::unexpected(rec.error());
    std::string path = (*rec)["path"].get<std::string>();
    bool known = false;
    for (const auto& p : read_recent_projects(app))
        if (p["path"] == path) {
            known = true;
            break;
        }
    if (!known)
        return std::unexpected(
            AgentError(AgentErrorKind::invalid_input, "Only projects from list_recent_projects can be opened."));
    auto cache = command_api::project_cache_dir(app, std::filesystem::path(path));
    // Without a cache folder the level falls back to ReadOnly, which is refused below, so a
    // project whose setting cannot be found is not opened.
    AgentPermission level = cache ? project_lifecycle::read_agent_permission(*cache) : AgentPermission::ReadOnly;
    if (level == AgentPermission::Off)
        return std::unexpected(AgentError(AgentErrorKind::access_off, "Agent access is off for that project."));
    if (level == AgentPermission::ReadOnly) return std::unexpected(permission_required_error(level));
    // Ask needs the writer's consent before the window is told anything. AllowEdits, the level
    // left over, goes straight to the request.
    if (level == AgentPermission::Ask) {
        ConfirmRequest request;
        request.client = display;
        request.tool = "open_project";
        request.description = "Open the project at " + path;
        request.target = path;
        if (!confirm_with_writer(app, std::move(request), abandoned))
            return std::unexpected(AgentError(AgentErrorKind::declined, "The writer declined this change."));
    }
    // The main window does the opening; its answer becomes the tool's result.
    return ui_request(app, "main", "open_project", json{{"path", path}}, abandoned);
}

}  // namespace

std::string now_timestamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills a local struct, so calls on several worker threads do not share a buffer. The
    // text is in UTC and takes 20 characters plus the terminator, well within 32.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

AgentError agent_error_from_command(const command_api::CommandError& e) {
    using command_api::ErrorKind;
    // Kinds not named below stay internal. A conflict is reported as stale; the message passes
    // through unchanged.
    AgentErrorKind kind = AgentErrorKind::internal;
    if (e.kind == ErrorKind::NotFound) kind = AgentErrorKind::not_found;
    if (e.kind == ErrorKind::Conflict) kind = AgentErrorKind::stale;
    if (e.kind == ErrorKind::InvalidInput) kind = AgentErrorKind::invalid_input;
    return AgentError(kind, e.message);
}

void set_gated_runner(GatedRunner runner) { gated_runner() = std::move(runner); }

// The level goes into both the sentence and the attached data, so a client can read the current
// and required levels without parsing the text.
AgentError permission_required_error(AgentPermission level) {
    std::string word = project_lifecycle::agent_permission_text(level);
    return AgentError(AgentErrorKind::permission_required,
                      "This project is " + word +
                          " for agents. The writer can allow changes in Vantrel (the agent indicator, or Settings \u2192 "
                          "MCP): Ask, or Allow edits.",
                      json{{"level", word}, {"required", json::array({"ask", "allow_edits"})}});
}

// Knows two tools and refuses the rest. The access argument serves only the metadata tool, since
// the binder is read from the application state.
mcp_server::ToolOutcome execute_basic_tool(command_api::AppContext& app, const ProjectAccess& access,
                                           const std::string& tool, const json& args) {
    if (tool == "get_project_metadata") return get_project_metadata(access);
    if (tool == "list_binder") return list_binder(app, args);
    return std::unexpected(AgentError(AgentErrorKind::invalid_input, "tool " + tool + " is not available"));
}

namespace {
}  // namespace

// A missing store or list gives an empty array, so callers need no error path.
json read_recent_projects(command_api::AppContext& app) {
    json out = json::array();
    auto store = app.settings.open("recent-projects.json");
    if (!store) return out;
    auto projects = store->get("projects");
    if (!projects || !projects->is_array()) return out;
    for (const auto& p : *projects) {
        // Entries without a text path are dropped, and a missing name becomes empty text. For
        // example {"path": "/a"} is kept with the name "", while {"name": "x"} is skipped.
        if (!p.is_object() || !p.contains("path") || !p["path"].is_string()) continue;
        json name = p.contains("name") && p["name"].is_string() ? p["name"] : json("");
        out.push_back(json{{"name", name}, {"path", p["path"]}});
    }
    return out;
}

// Works without an open project, whose field is then null. If the project's settings cannot be
// loaded, the name stays empty and the rest is still reported. "running" is fixed, since a reply
// shows that the endpoint is up.
json status_tool(command_api::AppContext& app) {
    json project = nullptr;
    if (auto access = current_project_access(app)) {
        std::string name;
        try {
            name = project_manager::load_settings(access->root).name;
        } catch (const std::exception&) {
        }
        project = json{{"name", name},
                       {"permission", project_lifecycle::agent_permission_text(access->permission)},
                       {"root", platform::path_to_text(access->root)}};
    }
    return json{{"paused", app.states.mcp.paused.load()}, {"project", std::move(project)}, {"running", true}};
}

// The order of the checks matters: a paused host refuses even the status tool, and the four tools
// that need no project are answered before the project checks. Calls that return before the gated
// part leave no entry in the activity log.
std::expected<json, AgentError> dispatch_tool_call(command_api::AppContext& app, const std::string& client,
                                                  const std::string& tool, const json& args, const Abandon& abandoned) {
    std::string display = client_display_name(client);
    const mcp_server::McpTool* entry = mcp_server::find_tool(tool);
    if (!entry) return std::unexpected(AgentError(AgentErrorKind::invalid_input, "unknown tool " + tool));
    if (app.states.mcp.paused.load())
        return std::unexpected(
            AgentError(AgentErrorKind::paused, "The writer paused agent access in Vantrel. Ask them to resume it."));
    // Handled ahead of the project checks because it must work with no project open, and because
    // it reads the level of the project it names.
    if (tool == "open_project") return open_project_tool(app, display, args, abandoned);
    if (tool == "vantrel_status") return status_tool(app);
    if (tool == "list_commands") return json{{"commands", list_ui_commands()}};
    if (tool == "list_recent_projects") return json{{"projects", read_recent_projects(app)}};

    auto access = current_project_access(app);
    if (!access)
        return std::unexpected(AgentError(AgentErrorKind::no_project,
                                          "No project is open in Vantrel. Ask the writer to open one, or use "
                                          "list_recent_projects and open_project."));
    if (access->permission == AgentPermission::Off)
        return std::unexpected(AgentError(AgentErrorKind::access_off,
                                          "Agent access is off for this project. The writer can turn it on in Vantrel."));
    // The classes are 0 for read, 1 for ui and 2 for everything else, so a kind of access added
    // later falls into the strictest one.
    int access_class = entry->access == mcp_server::ToolAccess::read ? 0 : entry->access == mcp_server::ToolAccess::ui ? 1 : 2;
    // run_command takes its class from the command it names, not from its own catalog entry;
    // otherwise all commands would be gated alike. A missing or non-text command is looked up as
    // an empty name.
    if (tool == "run_command") {
        std::string command;
        if (args.is_object() && args.contains("command") && args["command"].is_string()) command = args["command"];
        auto cls = lookup_ui_command(command);
        if (!cls)
            return std::unexpected(
                AgentError(AgentErrorKind::invalid_input, "unknown command " + command + "; see list_commands"));
        access_class = *cls;
    }
    // Kept for the activity log; arguments without a text "item" are logged with no target.
    std::optional<std::string> target;
    if (args.is_object() && args.contains("item") && args["item"].is_string()) target = args["item"].get<std::string>();

    // The call object outlives the run on purpose: confirmed, snapshot_id and node_ulid are read
    // back from it for the log.
    GatedCall call;
    call.app = &app;
    call.client = display;
    call.tool = tool;
    call.args = args;
    call.access_class = access_class;
    call.access = *access;
    call.abandoned = abandoned;
    mcp_server::ToolOutcome result;
    // Without a runner there is nothing to ask the writer or apply the gate, so class 2 is refused
    // outright. Classes 0 and 1 go to the basic tools, which refuse names they do not know.
    if (gated_runner()) {
        result = gated_runner()(call);
    } else if (access_class == 2) {
        result = std::unexpected(AgentError(AgentErrorKind::invalid_input, "tool " + tool + " is not available"));
    } else {
        result = execute_basic_tool(app, *access, tool, args);
    }

    // Failed calls are logged too, with the word for their error kind as outcome. A project
    // without a cache folder has nowhere to keep the log, so its calls go unrecorded.
    if (access->cache_dir) {
        project_lifecycle::ActivityEntry e;
        e.at = now_timestamp();
        e.client = display;
        e.tool = tool;
        e.target = target;
        e.outcome = result ? "ok" : std::string(mcp_server::kind_word(result.error().kind));
        e.confirmed = call.confirmed;
        e.snapshot_id = call.snapshot_id;
        e.node_ulid = call.node_ulid;
        log_activity(app, *access->cache_dir, std::move(e));
    }
    return result;
}

namespace {

// Connects the MCP server to one application context. The context is held by reference, and queued
// calls capture this, so both must live until the last call has ended.
class AgentHost : public mcp_server::McpHost {
public:
    explicit AgentHost(command_api::AppContext& app) : app_(app) {}

    void call_tool(mcp_server::SessionInfo caller, std::string tool, json args,
                   std::shared_ptr<mcp_server::AbandonSignal> abandoned,
                   std::function<void(mcp_server::ToolOutcome)> done) override {
        // Returns at once, so a call that waits for the writer does not hold up the server's
        // thread. The arguments are moved into the task because they are gone once this method
        // returns.
        platform::Runtime::instance().spawn_blocking(
            [this, client = std::move(caller.client), tool = std::move(tool), args = std::move(args),
             abandoned = std::move(abandoned), done = std::move(done)] {
                mcp_server::ToolOutcome outcome;
                try {
                    outcome = dispatch_tool_call(app_, client, tool, args, abandoned);
                } catch (const std::exception& e) {
                    outcome = std::unexpected(AgentError(AgentErrorKind::internal, e.what()));
                }
                // Called after the try block, so an exception thrown by done does not lead to a
                // second answer for the same call.
                done(std::move(outcome));
            });
    }

    void sessions_changed(std::vector<mcp_server::SessionInfo> sessions) override {
        {
            // The list is replaced as a whole, and the lock ends before the event goes out, so
            // emit_agent_state runs without mu held.
            std::lock_guard lk(app_.states.mcp.mu);
            app_.states.mcp.clients = std::move(sessions);
        }
        emit_agent_state(app_);
    }

private:
    command_api::AppContext& app_;
};

}  // namespace

std::shared_ptr<mcp_server::McpHost> make_host(command_api::AppContext& app) { return std::make_shared<AgentHost>(app); }

}  // namespace vantrel::agent_host
