// The change gate: what a call that changes the project needs before it runs.
#include "agent/tools.hpp"

#include "commands/snapshot_ops.hpp"
#include "error_map.hpp"
#include "vantrel/agent_host/round_trips.hpp"
#include "vantrel/mcp_server/catalog.hpp"
#include "vantrel/command_api/document_ops.hpp"
#include "vantrel/command_api/mcp_state.hpp"
#include "vantrel/command_api/snapshot_index.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/document_io/error.hpp"
#include "vantrel/document_io/format.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/snapshot_service/diff.hpp"
#include "vantrel/snapshot_service/store.hpp"

using nlohmann::json;
using vantrel::mcp_server::AgentErrorKind;
using vantrel::project_lifecycle::AgentPermission;

namespace vantrel::app::agent {

namespace {

constexpr std::uint32_t kMostWaiting = 10;
const char* kDeclined = "The writer declined this change.";
const char* kStale = "The document changed since you read it; read it again.";

bool is_text_tool(const std::string& tool) {
    return tool == "write_document" || tool == "replace_text" || tool == "insert_text";
}

bool is_snapshot_tool(const std::string& tool) {
    return is_text_tool(tool) || tool == "set_document_metadata" || tool == "update_bible_entry" ||
           tool == "set_relationships";
}

int rank(AgentPermission p) {
    switch (p) {
        case AgentPermission::Off: return 0;
        case AgentPermission::ReadOnly: return 1;
        case AgentPermission::Ask: return 2;
        case AgentPermission::AllowEdits: return 3;
    }
    return 0;
}

std::string arg_text(const json& args, const char* key) {
    if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
    return "";
}

std::optional<std::string> item_arg(const json& args) {
    if (args.is_object() && args.contains("item") && args["item"].is_string()) return args["item"].get<std::string>();
    return std::nullopt;
}

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

// The destination of a create or move: the parent's title in quotes, else the top level.
std::expected<std::string, AgentError> destination(command_api::AppContext& app, const json& args) {
    std::optional<std::string> parent;
    if (args.is_object() && args.contains("parent") && args["parent"].is_string()) parent = args["parent"];
    if (!parent) return "the top level";
    auto item = resolve_item(app, *parent);
    if (!item) return std::unexpected(item.error());
    return in_quotes(item->title);
}

std::vector<std::string> relationship_summaries(command_api::AppContext& app, const json& args) {
    std::vector<std::string> out;
    if (!args.is_object() || !args.contains("relationships") || !args["relationships"].is_array()) return out;
    for (const auto& r : args["relationships"]) {
        std::string title = "?";
        std::string rel = "?";
        if (r.is_object()) {
            if (r.contains("target") && r["target"].is_string())
                if (auto item = resolve_item(app, r["target"].get<std::string>())) title = item->title;
            if (r.contains("rel_type") && r["rel_type"].is_string()) rel = r["rel_type"];
        }
        out.push_back(rel + " \u2192 " + title);
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

// The text an edit would now apply to (the editor's, else the file's), for showing the writer
// what changes and for the check that the writer approved the text that is still there.
std::expected<std::string, AgentError> text_now(agent_host::GatedCall& call, const ResolvedItem& item) {
    if (auto window = is_open_in_editor(*call.app, item.disk_path)) {
        auto answer = agent_host::ui_request(*call.app, *window, "read_document", json{{"path", item.disk_path}},
                                             call.abandoned);
        if (answer && answer->is_object() && answer->contains("body") && (*answer)["body"].is_string())
            return (*answer)["body"].get<std::string>();
        if (!answer && answer.error().kind != AgentErrorKind::not_found) return std::unexpected(answer.error());
    }
    try {
        auto path = command_api::resolve_document_path(*call.app, item.disk_path);
        return document_io::read_document(path.absolute).body;
    } catch (const command_api::CommandError& e) {
        return std::unexpected(agent_host::agent_error_from_command(e));
    } catch (const document_io::DocumentError& e) {
        return std::unexpected(agent_host::agent_error_from_command(command_api::document_error_to_command_error(e)));
    }
}

// The arguments' own faults, found before the writer is asked or anything is prepared: the same
// error the tool's arm gives for them.
std::expected<void, AgentError> check_arguments(const std::string& tool, const json& args) {
    if (is_text_tool(tool) || tool == "trash_item" || tool == "restore_item")
        if (auto item = require_item_arg(args); !item) return std::unexpected(item.error());
    const auto* row = mcp_server::find_tool(tool);
    if (row && row->record)
        if (auto read = mcp_server::read_args(*row->record, args); !read) return std::unexpected(read.error());
    return {};
}

struct Preview {
    std::string description;
    std::optional<std::string> before;
    std::optional<std::string> after;
};

// What the writer is shown for the call.
std::expected<Preview, AgentError> describe(agent_host::GatedCall& call, const std::optional<ResolvedItem>& item) {
    auto& app = *call.app;
    const std::string& tool = call.tool;
    const json& args = call.args;
    std::string title = item ? item->title : "";
    Preview p;
    if (tool == "move_item") {
        auto to = destination(app, args);
        if (!to) return std::unexpected(to.error());
        p.description = "Move " + in_quotes(title) + " to " + *to;
    } else if (tool == "trash_item") {
        p.description = "Move " + in_quotes(title) + " to the Trash";
    } else if (tool == "restore_item") {
        p.description = "Restore " + in_quotes(title) + " from the Trash";
    } else if (tool == "create_snapshot") {
        p.description = "Take a snapshot of " + in_quotes(title);
    } else if (tool == "set_document_metadata") {
        p.description = "Change the synopsis, label, status or target of " + in_quotes(title);
    } else if (tool == "add_comment") {
        p.description = "Comment on " + in_quotes(title) + ": " + arg_text(args, "text");
    } else if (tool == "reply_comment") {
        p.description = "Reply to a comment on " + in_quotes(title) + ": " + arg_text(args, "text");
    } else if (tool == "rename_item") {
        p.description = "Rename " + in_quotes(title) + " to " + in_quotes(arg_text(args, "title"));
    } else if (tool == "run_command") {
        p.description = "Run the command " + arg_text(args, "command");
    } else if (tool == "create_item") {
        auto to = destination(app, args);
        if (!to) return std::unexpected(to.error());
        bool folder = args.is_object() && args.contains("folder") && args["folder"] == json(true);
        p.description = "Create " + std::string(folder ? "folder" : "document") + " " + in_quotes(arg_text(args, "title")) +
                        " in " + *to;
        std::string text = arg_text(args, "text");
        if (!text.empty()) {
            p.before = "";
            p.after = text;
        }
    } else if (tool == "create_bible_entry") {
        std::string parent = arg_text(args, "parent");
        bool has_parent = args.is_object() && args.contains("parent") && args["parent"].is_string();
        p.description = "Create the " + arg_text(args, "entry_type") + " entry " + in_quotes(arg_text(args, "title")) +
                        " in " + (has_parent ? parent : std::string("its type's folder"));
    } else if (tool == "update_bible_entry") {
        std::vector<std::string> changes;
        for (const char* key : {"title", "synopsis", "tags"})
            if (args.is_object() && args.contains(key) && !args[key].is_null())
                changes.push_back(std::string(key) + ": " + mcp_server::to_wire_json(args[key]));
        if (args.is_object() && args.contains("fields") && args["fields"].is_object())
            for (const auto& [k, v] : args["fields"].items()) changes.push_back(k + ": " + mcp_server::to_wire_json(v));
        p.description = "Update the Story Bible entry " + in_quotes(title) + (changes.empty() ? "" : ": " + joined(changes, "; "));
        if (item && args.is_object() && args.contains("body") && args["body"].is_string()) {
            // An entry held by an editor is shown with the text the writer sees there.
            p.before = text_now(call, *item).value_or("");
            p.after = args["body"].get<std::string>();
        }
    } else if (tool == "set_relationships") {
        auto lines = relationship_summaries(app, args);
        p.description = "Replace the relationships of " + in_quotes(title) + " with: " + (lines.empty() ? "none" : joined(lines, ", "));
    } else if (is_text_tool(tool)) {
        if (!item) return std::unexpected(AgentError(AgentErrorKind::invalid_input, "item is required"));
        p.description = (tool == "write_document"  ? "Replace the whole text of "
                         : tool == "insert_text"   ? "Insert text into "
                                                   : "Replace a passage in ") +
                        in_quotes(title);
    } else {
        p.description = tool;
    }
    return p;
}

// The document as it would be saved now (the editor's text under the file's front matter),
// kept as a snapshot labelled with the client's name.
std::expected<void, AgentError> snapshot_before_change(agent_host::GatedCall& call, const ResolvedItem& item) {
    auto& app = *call.app;
    document_io::Document doc;
    std::filesystem::path root;
    try {
        root = command_api::current_project_root(app.states.snapshot);
        doc = document_io::read_document(command_api::resolve_document_path(app, item.disk_path).absolute);
    } catch (const command_api::CommandError& e) {
        return std::unexpected(AgentError(AgentErrorKind::internal, e.message));
    } catch (const document_io::DocumentError& e) {
        return std::unexpected(AgentError(AgentErrorKind::internal, e.what()));
    }
    std::string text = doc.body;
    if (auto window = is_open_in_editor(app, item.disk_path)) {
        auto answer = agent_host::ui_request(app, *window, "read_document", json{{"path", item.disk_path}}, call.abandoned);
        if (!answer && answer.error().kind != AgentErrorKind::not_found) return std::unexpected(answer.error());
        if (answer && answer->is_object() && answer->contains("body") && (*answer)["body"].is_string())
            text = (*answer)["body"].get<std::string>();
    }
    snapshot_service::SnapshotEntry entry;
    try {
        entry = snapshot_service::take_snapshot(root, item.ulid, document_io::render_front_matter(doc.meta, text),
                                                snapshot_service::SnapshotKind::PreRollback,
                                                "Before " + call.client + " edit");
    } catch (const std::exception& e) {
        return std::unexpected(
            AgentError(AgentErrorKind::internal, std::string("could not take the snapshot before the change: ") + e.what()));
    }
    try {
        command_api::mirror_snapshot_entry(app, entry);
    } catch (const std::exception&) {
        // The index catches up on its next rebuild; the snapshot itself is kept.
    }
    call.node_ulid = item.ulid;
    call.snapshot_id = entry.id;
    return {};
}

}  // namespace

std::expected<void, AgentError> before_writing(agent_host::GatedCall& call, const ResolvedItem& item) {
    // Only a document has a text to keep; the tools refuse any other item themselves.
    if (!call.snapshot_before_write || call.snapshot_id || item.kind != "document") return {};
    return snapshot_before_change(call, item);
}

namespace {

ToolOutcome run_gated_arm(agent_host::GatedCall& call) {
    if (call.access_class != 2) return execute_tool(call);
    auto& app = *call.app;
    AgentPermission level = call.access.permission;
    if (level == AgentPermission::Off || level == AgentPermission::ReadOnly)
        return std::unexpected(agent_host::permission_required_error(level));
    if (auto checked = check_arguments(call.tool, call.args); !checked) return std::unexpected(checked.error());

    std::optional<ResolvedItem> item;
    // The writer's turn, held until this change is written: the next confirmation is shown after it.
    std::shared_ptr<void> turn;
    if (level == AgentPermission::Ask) {
        {
            std::lock_guard lk(app.states.mcp.mu);
            if (app.states.mcp.pending_count >= kMostWaiting)
                return std::unexpected(AgentError(
                    AgentErrorKind::declined, "Too many changes are already waiting for the writer; try again after they answer."));
        }
        // What the writer is shown, computed when the call arrives (so a call that cannot run is
        // answered at once) and again when its dialog comes up after those queued before it, so
        // the preview shows the project as it is then.
        Preview preview;
        auto build = [&]() -> std::expected<agent_host::ConfirmRequest, AgentError> {
            item.reset();
            if (auto text = item_arg(call.args)) {
                auto found = resolve_item(app, *text);
                if (!found) return std::unexpected(found.error());
                item = *found;
            }
            auto described = describe(call, item);
            if (!described) return std::unexpected(described.error());
            if (is_text_tool(call.tool)) {
                auto current = text_now(call, *item);
                if (!current) return std::unexpected(current.error());
                auto next = apply_text_edit(call.tool, *current, call.args);
                if (!next) return std::unexpected(next.error());
                described->before = *current;
                described->after = *next;
            }
            preview = std::move(*described);
            agent_host::ConfirmRequest request;
            request.client = call.client;
            request.tool = call.tool;
            request.description = preview.description;
            if (item) request.target = item->disk_path;
            request.before = preview.before;
            request.after = preview.after;
            if (preview.before && preview.after)
                request.diff = snapshot_service::snapshot_diff_json(snapshot_service::diff_words(*preview.before, *preview.after));
            return request;
        };
        if (auto arrived = build(); !arrived) return std::unexpected(arrived.error());
        auto approved = agent_host::confirm_with_writer(app, build, call.abandoned, turn);
        if (!approved) return std::unexpected(approved.error());
        if (!*approved) return std::unexpected(AgentError(AgentErrorKind::declined, kDeclined));
        call.confirmed = true;
        auto now = agent_host::current_project_access(app);
        if (!now || now->root != call.access.root || rank(now->permission) < rank(AgentPermission::Ask))
            return std::unexpected(AgentError(AgentErrorKind::declined,
                                              "The project or its permission changed while waiting; nothing was changed."));
        // The approval covers the text the writer saw: a document that changed meanwhile is not
        // edited on the strength of it.
        if (is_text_tool(call.tool) || (call.tool == "update_bible_entry" && preview.before)) {
            auto current = text_now(call, *item);
            if (!current) return std::unexpected(current.error());
            if (*current != *preview.before) return std::unexpected(AgentError(AgentErrorKind::stale, kStale));
        }
    }

    // The snapshot of the document is taken by the tool's arm once its own checks have passed,
    // right before it writes (before_writing), so a refused change leaves none behind.
    call.snapshot_before_write = is_snapshot_tool(call.tool);
    // A trashed item can be put back from the activity log: its entry names the item's id.
    std::optional<std::string> trashed;
    if (call.tool == "trash_item")
        if (auto text = item_arg(call.args))
            if (auto found = resolve_item(app, *text)) trashed = found->ulid;
    auto result = execute_tool(call);
    if (result && trashed) call.node_ulid = trashed;
    return result;
}

}  // namespace

ToolOutcome run_gated_tool(agent_host::GatedCall& call) {
    // A library's failure that a tool lets through is answered as the command error it maps to.
    try {
        return run_gated_arm(call);
    } catch (...) {
        if (auto e = command_error_of(std::current_exception()))
            return std::unexpected(agent_host::agent_error_from_command(*e));
        throw;
    }
}

void install_agent_tools() { agent_host::set_gated_runner(run_gated_tool); }

}  // namespace vantrel::app::agent
