/*
 * Carries out the tool calls of an agent. execute_tool picks an arm by the tool's name; an arm
 * checks its arguments, turns the item text into a binder item with resolve_item, and then works
 * on the project's files and index or sends a request to a window. Text and metadata changes go to
 * the editor when a window holds the document, else to the file, written with the hash that was
 * read so that a change in between is answered as stale. The arms that keep a snapshot call
 * before_writing after their checks and before their change. The functions outside the unnamed
 * namespace are shared with the gate, so its preview and the later change are worked out by the
 * same code.
 */
#include "agent/tools.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "commands/comment_ops.hpp"
#include "commands/snapshot_ops.hpp"
#include "commands/statistics_ops.hpp"
#include "vantrel/agent_host/round_trips.hpp"
#include "vantrel/binder_model/listing.hpp"
#include "vantrel/command_api/binder_ops.hpp"
#include "vantrel/command_api/binder_state.hpp"
#include "vantrel/command_api/document_ops.hpp"
#include "vantrel/command_api/error.hpp"
#include "vantrel/command_api/events.hpp"
#include "vantrel/command_api/hash_registry_state.hpp"
#include "vantrel/command_api/mcp_state.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/document_io/document_args.hpp"
#include "vantrel/document_io/error.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/comments/store.hpp"
#include "vantrel/compile_service/args.hpp"
#include "vantrel/compile_service/pipeline.hpp"
#include "vantrel/command_api/story_bible_ops.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/story_bible/entry_types.hpp"
#include "vantrel/story_bible/files.hpp"
#include "vantrel/story_bible/paths.hpp"
#include "vantrel/story_bible/relationships.hpp"
#include "vantrel/command_api/search_state.hpp"
#include "vantrel/project_manager/settings.hpp"
#include "vantrel/snapshot_service/diff.hpp"
#include "vantrel/snapshot_service/store.hpp"
#include "vantrel/statistics/statistics.hpp"
#include "vantrel/mcp_server/catalog.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/utf8.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using vantrel::mcp_server::AgentErrorKind;

namespace vantrel::app::agent {

namespace {

// Shared by list_binder_nodes and resolve_item, the two places here that look into the binder
// tree, so a missing project is answered in the same words by both.
const char* kNoProject =
    "No project is open in Vantrel. Ask the writer to open one, or use list_recent_projects and open_project.";

// Returns std::unexpected rather than a full result, so it converts to std::expected of whatever
// value type the calling function returns.
std::unexpected<AgentError> fail(AgentErrorKind kind, std::string message) {
    return std::unexpected(AgentError(kind, std::move(message)));
}

// The counterpart of fail for a failed command: the error's kind and message are worked out by the
// agent host's mapping, not here.
std::unexpected<AgentError> from_command(const command_api::CommandError& e) {
    return std::unexpected(agent_host::agent_error_from_command(e));
}

// The record found is dereferenced without a check, so `record` must be a name the catalog holds.
// After a successful read the arms take required members directly and test optional ones with
// contains.
std::expected<json, AgentError> read_record(const char* record, const json& args) {
    return mcp_server::read_args(*mcp_server::find_record(record), args);
}

// The binder as it stood while the lock was held: the project root and the nodes already turned
// into DTOs, so a caller can go through them after the tree is unlocked.
struct Listing {
    fs::path root;
    std::vector<binder_model::BinderNodeDto> nodes;
};

// Every node reachable from the top level, depth first, then the trashed ones.
std::expected<Listing, AgentError> list_binder_nodes(command_api::AppContext& app) {
    // The guard must outlive `tree`, which refers into the locked value. An empty value means that
    // no project is open.
    auto guard = app.states.binder.tree.lock_ignoring_poison();
    if (!guard->has_value()) return fail(AgentErrorKind::no_project, kNoProject);
    const auto& tree = **guard;
    Listing out;
    out.root = tree.root;
    // Holds the ids the walk has delivered, so a trashed node that the walk also reaches is not
    // listed a second time below.
    std::set<std::string> seen;
    for (const auto& node : binder_model::nodes_in_tree_order(tree)) {
        out.nodes.push_back(binder_model::node_to_dto(tree, node));
        seen.insert(out.nodes.back().ulid);
    }
    // A node that is neither reached by the walk nor trashed is left out. resolve_item applies the
    // same rule, and the two must stay in step.
    for (const auto& [ulid, node] : tree.nodes)
        if (node.trashed && !seen.contains(ulid)) out.nodes.push_back(binder_model::node_to_dto(tree, node));
    return out;
}

// Whether the walk from the top level (nodes_in_tree_order) reaches `node`. When each record on
// its parent chain is in its parent's child list, that chain is the walk's way down to it; links
// that disagree are settled by the walk itself.
bool reached_from_top(const binder_model::BinderTree& tree, const binder_model::BinderNode& node) {
    // Climbs from the node towards the top level, which costs one step for each ancestor instead
    // of a walk through the whole binder.
    const binder_model::BinderNode* at = &node;
    // The step limit ends the climb when parent links form a circle. With 3 nodes it allows 4
    // passes, and a proper chain of 3 needs just 3.
    for (std::size_t steps = 0; at && steps <= tree.nodes.size(); ++steps) {
        // An empty parent_ulid asks for the top level's children. When the parent has no child
        // list, or the list lacks this node, the links disagree and the full walk below decides.
        const auto siblings = binder_model::children_of(tree, at->parent_ulid);
        if (!siblings || std::find(siblings->begin(), siblings->end(), at->ulid) == siblings->end()) break;
        // A node without a parent that is in the top level's list completes the chain.
        if (!at->parent_ulid) return true;
        // Gives null when the parent's id has no record; that ends the loop and leaves the answer
        // to the walk.
        at = tree.find(*at->parent_ulid);
    }
    // Compares addresses, not ids, so `node` must be a reference into this very tree and not a
    // copy of one of its nodes.
    for (const auto* n : binder_model::node_refs_in_tree_order(tree))
        if (n == &node) return true;
    return false;
}

// True when `path` (inside `root` by its text) leads out of the project through a link on its way.
bool leaves_project(const fs::path& root, const std::string& relative) {
    // The overloads that take an error code do not throw for a file system failure; a failure is
    // read as leaving the project, so the item is refused.
    std::error_code ec;
    // The root is resolved as well, since the project folder may itself be reached through a link
    // and would then not be a prefix of the resolved target.
    fs::path base = fs::weakly_canonical(root, ec);
    if (ec) return true;
    // weakly_canonical follows links in the part of the path that exists and normalises the rest,
    // so the check also works for an item whose file is not there.
    fs::path target = fs::weakly_canonical(root / relative, ec);
    return ec || !platform::is_within(target, base, platform::RootItself::Within);
}

// Run by the tools that read or write a text, which a folder does not have. The message names the
// path and the actual kind, so the agent can see what its text resolved to.
std::expected<void, AgentError> ensure_document(const ResolvedItem& item) {
    if (item.kind == "document") return {};
    return fail(AgentErrorKind::invalid_input, "\"" + item.disk_path + "\" is a " + item.kind + ", not a document.");
}

// resolve_item for tools that accept documents alone. An error of the lookup is passed on
// unchanged, so "not found" and "not a document" stay distinct.
std::expected<ResolvedItem, AgentError> resolve_document(command_api::AppContext& app, const std::string& text) {
    auto item = resolve_item(app, text);
    if (!item) return item;
    if (auto ok = ensure_document(*item); !ok) return std::unexpected(ok.error());
    return item;
}

// ---- documents ----

std::expected<document_io::DocumentDto, AgentError> read_document_from_disk(command_api::AppContext& app,
                                                                            const std::string& path) {
    // Both failures end as the same kind of agent error: a DocumentError is first turned into the
    // command error it stands for. Other exceptions leave this function and are met by
    // run_gated_tool.
    try {
        auto p = command_api::resolve_document_path(app, path);
        return document_io::document_dto_from(document_io::read_document(p.absolute));
    } catch (const command_api::CommandError& e) {
        return from_command(e);
    } catch (const document_io::DocumentError& e) {
        return from_command(command_api::document_error_to_command_error(e));
    }
}

// A write takes the complete metadata, not a patch. Copying what was read lets a caller change one
// member and write the others back as they were.
document_io::MetaArgs meta_args_from_document(const document_io::DocumentDto& d) {
    document_io::MetaArgs m;
    m.id = d.ulid;
    m.title = d.title;
    m.synopsis = d.synopsis;
    m.language = d.language;
    m.label = d.label;
    m.status = d.status;
    m.notes = d.notes;
    m.keywords = d.keywords;
    m.target = d.target;
    m.deadline = d.deadline;
    // The way through text yields a plain nlohmann::json whichever JSON type the DTO holds.
    m.extra = json::parse(d.extra.dump());
    return m;
}

// Gives the file's new content hash. `expected_hash` must be the hash of the version that the new
// body and metadata were made from, since that is what exposes a change made in between.
std::expected<std::string, AgentError> write_document_on_disk(command_api::AppContext& app, document_io::MetaArgs meta,
                                                              std::string body, std::string expected_hash,
                                                              const std::string& path) {
    try {
        return command_api::write_document_op(app, {path, std::move(meta), std::move(body), std::move(expected_hash)});
    } catch (const command_api::CommandError& e) {
        // A conflict means that the file no longer matches expected_hash. It gets its own answer
        // because the agent can recover from it by reading again; other errors keep their usual
        // mapping.
        if (e.kind == command_api::ErrorKind::Conflict)
            return fail(AgentErrorKind::stale, "The document changed since you read it; read it again.");
        return from_command(e);
    }
}

// A text together with the label of the window it came from.
struct EditorText {
    std::string window;
    std::string text;
};

// The text an editor window holds for the document, or nothing when none holds it (or the window
// answers without a body or with not_found).
std::expected<std::optional<EditorText>, AgentError> read_document_text(agent_host::GatedCall& call,
                                                                        const std::string& path) {
    // The result has three cases to keep apart: an error, an empty optional that sends the caller
    // to the file, and the editor's text.
    auto window = is_open_in_editor(*call.app, path);
    if (!window) return std::nullopt;
    auto answer = agent_host::ui_request(*call.app, *window, "read_document", json{{"path", path}}, call.abandoned);
    if (!answer) {
        // The record of open documents can be behind the windows. A window that no longer knows
        // the document counts as no editor, while other failures, such as an abandoned request,
        // are passed on.
        if (answer.error().kind == AgentErrorKind::not_found) return std::nullopt;
        return std::unexpected(answer.error());
    }
    if (answer->is_object() && answer->contains("body") && (*answer)["body"].is_string())
        return EditorText{*window, (*answer)["body"].get<std::string>()};
    return std::nullopt;
}

// The byte offset where each character (code point) starts, for slicing by characters.
std::vector<std::size_t> char_starts(std::string_view text) {
    // "aéb" takes 4 bytes, because "é" is encoded in two, and gives the starts 0, 1 and 3. The
    // size of the result is therefore the number of characters.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!platform::utf8::is_continuation(text[i])) starts.push_back(i);
    return starts;
}

// A missing value is sent as JSON null, so the key is present in the answer either way.
json nullable(const std::optional<std::string>& v) { return v ? json(*v) : json(); }

// The metadata and hash come from the file, while the body comes from the editor when one holds
// the document. Both are needed, so the file is read even when a window answers.
ToolOutcome read_document_tool(agent_host::GatedCall& call) {
    auto rec = read_record("ReadDocumentArgs", call.args);
    if (!rec) return std::unexpected(rec.error());
    auto item = resolve_document(*call.app, (*rec)["item"].get<std::string>());
    if (!item) return std::unexpected(item.error());
    auto doc = read_document_from_disk(*call.app, item->disk_path);
    if (!doc) return std::unexpected(doc.error());
    auto editor = read_document_text(call, item->disk_path);
    if (!editor) return std::unexpected(editor.error());
    // Binds to a string inside `editor` or `doc`; both live until the end of the function, so the
    // text is not copied.
    const std::string& text = *editor ? (*editor)->text : doc->body;
    // Found by comparing the two texts, so a document that is open but unchanged is not reported
    // as having unsaved edits.
    bool unsaved = *editor && (*editor)->text != doc->body;
    // Offset and limit count code points, not bytes, so a slice never cuts through a character's
    // encoding.
    std::uint64_t offset = rec->contains("offset") ? (*rec)["offset"].get<std::uint64_t>() : 0;
    std::uint64_t limit = rec->contains("limit") ? (*rec)["limit"].get<std::uint64_t>() : 40000;
    auto starts = char_starts(text);
    std::uint64_t total = starts.size();
    // An offset past the end becomes the end, which gives an empty body and not an error.
    std::uint64_t start = std::min(offset, total);
    // Compared by subtraction because start + limit could overflow for a huge limit. With 100
    // characters, offset 90 and limit 40000, 10 remain, so the end is 100.
    std::uint64_t end = limit > total - start ? total : start + limit;
    // `starts` has no entry for the position after the last character; that position maps to the
    // text's size in bytes.
    auto byte_at = [&](std::uint64_t c) { return c >= total ? text.size() : starts[c]; };
    // Says whether text follows this slice. With 100 characters and limit 40, offset 0 gives true,
    // while offset 60 leaves exactly 40 and gives false.
    bool truncated = limit < total - start;
    // The hash is the file's even when the body is the editor's. It is the value write_document
    // asks for as expected_hash when no editor holds the document.
    return json{{"id", item->ulid},
                {"title", doc->title},
                {"path", item->disk_path},
                {"hash", doc->content_hash},
                {"synopsis", nullable(doc->synopsis)},
                {"label", nullable(doc->label)},
                {"status", nullable(doc->status)},
                {"target", doc->target ? json(*doc->target) : json()},
                {"keywords", doc->keywords},
                {"extra", json::parse(doc->extra.dump())},
                {"body", text.substr(byte_at(start), byte_at(end) - byte_at(start))},
                {"offset", start},
                {"totalChars", total},
                {"truncated", truncated},
                {"unsavedEdits", unsaved}};
}

// Makes the three text edits. They differ inside apply_text_edit, and in the hash that
// write_document must bring when the file is written directly.
ToolOutcome text_edit_tool(agent_host::GatedCall& call) {
    auto item_text = require_item_arg(call.args);
    if (!item_text) return std::unexpected(item_text.error());
    auto item = resolve_document(*call.app, *item_text);
    if (!item) return std::unexpected(item.error());
    const std::string& path = item->disk_path;
    // An editor's text may be ahead of the file, so the edit is made from that text and handed
    // back to the same window; this branch does not write the file.
    if (auto window = is_open_in_editor(*call.app, path)) {
        auto answer = agent_host::ui_request(*call.app, *window, "read_document", json{{"path", path}}, call.abandoned);
        // Unlike read_document_text, not_found is an error here too. Falling back to the file
        // would write it while a window is still recorded as holding the document.
        if (!answer) return std::unexpected(answer.error());
        if (!answer->is_object() || !answer->contains("body") || !(*answer)["body"].is_string())
            return fail(AgentErrorKind::internal, "window \"" + *window + "\" is recorded as holding \"" + path +
                                                      "\" but did not return its text");
        // Kept unchanged beside the edited text, because it is sent along as the base from which
        // the window works out what the agent changed.
        const std::string read = (*answer)["body"].get<std::string>();
        auto next = apply_text_edit(call.tool, read, call.args);
        if (!next) return std::unexpected(next.error());
        // Comes after the edit is computed, so a passage that is missing or occurs twice ends the
        // call without leaving a snapshot.
        if (auto kept = before_writing(call, *item); !kept) return std::unexpected(kept.error());
        // With the text the edit was made from, the window makes only this change to what the
        // writer has typed since, or answers stale where the writer changed that part.
        auto set = agent_host::ui_request(*call.app, *window, "set_document_text",
                                          json{{"path", path}, {"body", *next}, {"base", read}}, call.abandoned);
        if (!set) return std::unexpected(set.error());
        // There is no hash in this answer, since this arm wrote no file. appliedInEditor tells the
        // agent which of the two shapes it received.
        return json{{"id", item->ulid}, {"path", path}, {"appliedInEditor", true}};
    }
    auto doc = read_document_from_disk(*call.app, path);
    if (!doc) return std::unexpected(doc.error());
    // A whole replacement discards the present text, so the agent has to show which version it
    // read. The other two edits are built on the text just read from the file.
    if (call.tool == "write_document") {
        auto rec = read_record("WriteDocumentArgs", call.args);
        if (!rec) return std::unexpected(rec.error());
        if (!rec->contains("expected_hash"))
            return fail(AgentErrorKind::invalid_input,
                        "expected_hash (from read_document) is required for a document not open in an editor");
        // The current hash goes along in the error's data, so the agent can compare it with the
        // one it holds.
        if ((*rec)["expected_hash"].get<std::string>() != doc->content_hash)
            return std::unexpected(AgentError(AgentErrorKind::stale,
                                              "The document changed since you read it; read it again.",
                                              json{{"current_hash", doc->content_hash}}));
    }
    auto next = apply_text_edit(call.tool, doc->body, call.args);
    if (!next) return std::unexpected(next.error());
    if (auto kept = before_writing(call, *item); !kept) return std::unexpected(kept.error());
    // Uses the hash of the read above for all three tools, so a file saved between that read and
    // this write is answered as stale and not overwritten.
    auto hash = write_document_on_disk(*call.app, meta_args_from_document(*doc), *next, doc->content_hash, path);
    if (!hash) return std::unexpected(hash.error());
    return json{{"id", item->ulid}, {"path", path}, {"hash", *hash}, {"appliedInEditor", false}};
}

// Changes front matter and leaves the body alone. Like the text edits it goes through the window
// when one holds the document, else through the file.
ToolOutcome set_document_metadata_tool(agent_host::GatedCall& call) {
    auto rec = read_record("SetMetadataArgs", call.args);
    if (!rec) return std::unexpected(rec.error());
    auto item = resolve_document(*call.app, (*rec)["item"].get<std::string>());
    if (!item) return std::unexpected(item.error());
    // Has all four keys whatever the agent sent, with null for those not given. The file branch
    // reads null as "leave as it is", so an empty string is written as a value.
    json patch = json::object();
    for (const char* key : {"synopsis", "label", "status", "target"})
        patch[key] = rec->contains(key) ? (*rec)[key] : json();
    // Placed before the split, so the earlier state is kept whether the window or the file takes
    // the change.
    if (auto kept = before_writing(call, *item); !kept) return std::unexpected(kept.error());
    if (auto window = is_open_in_editor(*call.app, item->disk_path)) {
        auto set = agent_host::ui_request(*call.app, *window, "set_document_meta",
                                          json{{"path", item->disk_path}, {"patch", patch}}, call.abandoned);
        if (!set) return std::unexpected(set.error());
        return json{{"id", item->ulid}, {"path", item->disk_path}, {"appliedInEditor", true}};
    }
    auto doc = read_document_from_disk(*call.app, item->disk_path);
    if (!doc) return std::unexpected(doc.error());
    // Starts from the metadata in the file, so members outside the patch, such as title and
    // keywords, are written back unchanged.
    auto meta = meta_args_from_document(*doc);
    if (!patch["synopsis"].is_null()) meta.synopsis = patch["synopsis"].get<std::string>();
    if (!patch["label"].is_null()) meta.label = patch["label"].get<std::string>();
    if (!patch["status"].is_null()) meta.status = patch["status"].get<std::string>();
    if (!patch["target"].is_null()) meta.target = patch["target"].get<std::uint32_t>();
    // The body goes back as it was read, guarded by the hash from the same read.
    auto hash = write_document_on_disk(*call.app, std::move(meta), doc->body, doc->content_hash, item->disk_path);
    if (!hash) return std::unexpected(hash.error());
    return json{{"id", item->ulid}, {"path", item->disk_path}, {"hash", *hash}};
}

// ---- binder ----

// The windows' binders and subscribed agents follow an agent's change at once: a new node is
// added as the file watcher adds one, a change that moves paths has the binder read again.
void announce_node_added(command_api::AppContext& app, const binder_model::BinderNodeDto& node) {
    // The event has the new node in full, so a receiver can insert it without reading the binder
    // again.
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["node"] = binder_model::to_json(node);
    command_api::emit_event(app, "binder-node-added", std::move(payload));
}

void announce_binder_changed(command_api::AppContext& app) { command_api::emit_event(app, "binder-reload", nullptr); }

// Shared by move, trash and restore, so the three answer in one shape. The old path lets the agent
// correct paths it remembers.
json move_result(const binder_model::NodeMoveResult& r) {
    return json{{"new_disk_path", r.new_disk_path}, {"old_disk_path", r.old_disk_path}, {"ulid", r.ulid}};
}

// Creates the node first and fills in the text afterwards as an ordinary write, because the write
// needs a file with metadata and a hash to start from.
ToolOutcome create_item_tool(agent_host::GatedCall& call) {
    auto rec = read_record("CreateItemArgs", call.args);
    if (!rec) return std::unexpected(rec.error());
    command_api::CreateNodeArgs args;
    // Without a parent, parent_ulid stays unset, which stands for the top level, as the gate's
    // preview also says.
    if (rec->contains("parent")) {
        auto parent = resolve_item(*call.app, (*rec)["parent"].get<std::string>());
        if (!parent) return std::unexpected(parent.error());
        if (parent->kind != "folder") return fail(AgentErrorKind::invalid_input, "parent must be a folder");
        args.parent_ulid = parent->ulid;
    }
    bool folder = rec->contains("folder") && (*rec)["folder"].get<bool>();
    args.kind = folder ? "folder" : "document";
    args.title = (*rec)["title"].get<std::string>();
    binder_model::BinderNodeDto node = command_api::create_node_inner(args, call.app->states.binder, call.app->states.hash_registry.registry.get());
    // The index and the windows are told about the node before the text is written, so they
    // receive the new item even when no text follows.
    command_api::index_created_node(call.app->states.binder, call.app->states.search, node);
    announce_node_added(*call.app, node);
    std::string text = rec->contains("text") ? (*rec)["text"].get<std::string>() : "";
    // A folder has no body, so a text given along with folder is ignored.
    if (!folder && !text.empty()) {
        // Read back from the disk for the metadata and hash the file was created with; the write
        // below must carry both.
        auto doc = read_document_from_disk(*call.app, node.disk_path);
        if (!doc) return std::unexpected(doc.error());
        auto hash = write_document_on_disk(*call.app, meta_args_from_document(*doc), text, doc->content_hash,
                                           node.disk_path);
        if (!hash) return std::unexpected(hash.error());
    }
    return json{{"id", node.ulid}, {"kind", node.kind}, {"path", node.disk_path}, {"title", node.title}};
}

ToolOutcome rename_item_tool(agent_host::GatedCall& call) {
    auto rec = read_record("RenameItemArgs", call.args);
    if (!rec) return std::unexpected(rec.error());
    auto item = resolve_item(*call.app, (*rec)["item"].get<std::string>());
    if (!item) return std::unexpected(item.error());
    // The answer is built from the node this returns, since `item` still has the path and title
    // from before the rename.
    auto node = command_api::rename_node_op(item->ulid, (*rec)["title"].get<std::string>(), call.app->states.binder,
                                            call.app->states.search, call.app->states.hash_registry.registry.get());
    announce_binder_changed(*call.app);
    return json{{"id", node.ulid}, {"path", node.disk_path}, {"title", node.title}};
}

// Moves an item to a folder or the top level and to a place among the children there. The place is
// worked out here, so the operation always receives a position within range.
ToolOutcome move_item_tool(agent_host::GatedCall& call) {
    auto rec = read_record("MoveItemArgs", call.args);
    if (!rec) return std::unexpected(rec.error());
    auto item = resolve_item(*call.app, (*rec)["item"].get<std::string>());
    if (!item) return std::unexpected(item.error());
    // Stays empty when no parent is given, which means the top level and not the present folder: a
    // position alone does not keep an item where it is.
    std::optional<std::string> parent;
    if (rec->contains("parent")) {
        auto p = resolve_item(*call.app, (*rec)["parent"].get<std::string>());
        if (!p) return std::unexpected(p.error());
        parent = p->ulid;
    }
    auto listing = list_binder_nodes(*call.app);
    if (!listing) return std::unexpected(listing.error());
    // Counts the other items at the destination. Moving A within a folder of A, B and C counts 2,
    // so the positions 0 to 2 are valid and 2 is the end.
    std::uint64_t siblings = 0;
    for (const auto& n : listing->nodes)
        if (n.parent_ulid == parent && !n.trashed && n.ulid != item->ulid) ++siblings;
    // The end is the default and also the answer to a position that is too large: with 2 siblings,
    // 1 is used as given and 5 becomes 2.
    std::uint64_t position = siblings;
    if (rec->contains("position") && (*rec)["position"].get<std::uint64_t>() <= siblings)
        position = (*rec)["position"].get<std::uint64_t>();
    auto moved = command_api::move_node_inner(item->ulid, parent, position, call.app->states.binder, call.app->states.search);
    announce_binder_changed(*call.app);
    return move_result(moved);
}

// One arm serves both directions. resolve_item finds trashed items as well, so the item to restore
// can be named by its id or by its path.
ToolOutcome trash_or_restore_tool(agent_host::GatedCall& call) {
    auto text = require_item_arg(call.args);
    if (!text) return std::unexpected(text.error());
    auto item = resolve_item(*call.app, *text);
    if (!item) return std::unexpected(item.error());
    auto& st = call.app->states;
    auto moved = call.tool == "trash_item" ? command_api::trash_node_inner(item->ulid, st.binder, st.search)
                                           : command_api::restore_node_inner(item->ulid, st.binder, st.search);
    announce_binder_changed(*call.app);
    return move_result(moved);
}

// Works on a document whose file has been brought up to date by its editor. The answer to that
// save is not looked at, so the snapshot is taken from the file either way.
ToolOutcome create_snapshot_tool(agent_host::GatedCall& call) {
    auto rec = read_record("CreateSnapshotArgs", call.args);
    if (!rec) return std::unexpected(rec.error());
    auto item = resolve_document(*call.app, (*rec)["item"].get<std::string>());
    if (!item) return std::unexpected(item.error());
    // An editor holding the document saves it first, so the snapshot holds what the writer sees.
    if (auto window = is_open_in_editor(*call.app, item->disk_path))
        (void)agent_host::ui_request(*call.app, *window, "save_document", json{{"path", item->disk_path}},
                                     call.abandoned);
    std::optional<std::string> label;
    if (rec->contains("label")) label = (*rec)["label"].get<std::string>();
    // Parsed back from text to give the plain JSON type that a ToolOutcome holds.
    return json::parse(commands::create_snapshot_inner(*call.app, item->ulid, std::move(label)).dump());
}

// ---- reading the project ----

ToolOutcome search_tool(agent_host::GatedCall& call) {
    auto rec = read_record("SearchArgs", call.args);
    if (!rec) return std::unexpected(rec.error());
    db_index::SearchFilters filters;
    // The index filters by id, so the folder's text has to be resolved first. An unknown folder is
    // an error, not an empty result.
    if (rec->contains("folder")) {
        auto folder = resolve_item(*call.app, (*rec)["folder"].get<std::string>());
        if (!folder) return std::unexpected(folder.error());
        filters.folder = folder->ulid;
    }
    if (rec->contains("limit")) filters.limit = (*rec)["limit"].get<std::uint64_t>();
    if (rec->contains("label")) filters.label = (*rec)["label"].get<std::string>();
    if (rec->contains("status")) filters.status = (*rec)["status"].get<std::string>();
    json out = json::array();
    // JSON has no infinity or NaN, so a rank that is not finite is sent as null.
    for (auto& h : command_api::search_project(call.app->states.search, (*rec)["query"].get<std::string>(), filters))
        out.push_back(json{{"disk_path", h.disk_path},
                           {"rank", std::isfinite(h.rank) ? json(h.rank) : json()},
                           {"snippet", h.snippet},
                           {"title", h.title},
                           {"ulid", h.ulid}});
    return out;
}

ToolOutcome statistics_tool(agent_host::GatedCall& call) {
    // Used as it stands when the settings cannot be loaded.
    std::string lang = "en";
    try {
        lang = project_manager::load_settings(call.access.root).default_language;
    } catch (const std::exception&) {
        // An unreadable settings file only changes the language counted in.
    }
    return json::parse(statistics::statistics_to_json(commands::project_statistics(*call.app, lang, std::nullopt)).dump());
}

ToolOutcome snapshot_tool(agent_host::GatedCall& call) {
    namespace ss = snapshot_service;
    // Read once for the whole call, so both sides of a comparison come from the same project.
    std::filesystem::path root = command_api::current_project_root(call.app->states.snapshot);
    // The two listings share their argument handling and differ in what they collect. They take
    // any item of the binder, since the lookup does not ask for a document.
    if (call.tool == "list_snapshots" || call.tool == "list_comments") {
        auto text = require_item_arg(call.args);
        if (!text) return std::unexpected(text.error());
        auto item = resolve_item(*call.app, *text);
        if (!item) return std::unexpected(item.error());
        json out = json::array();
        if (call.tool == "list_snapshots") {
            for (const auto& e : ss::list_node_snapshots(root, item->ulid)) {
                // The metadata is turned into JSON first and its kind replaced after, so the other
                // members keep the form they have elsewhere.
                json row = json::parse(ss::snapshot_meta_json(e).dump());
                // Agents read the kind as one word: "manual", "auto" or "pre_rollback".
                row["kind"] = ss::kind_manifest_form(e.kind);
                out.push_back(std::move(row));
            }
        } else {
            for (const auto& c : commands::list_comments_op(*call.app, item->ulid))
                out.push_back(json::parse(comments::comment_to_json(c).dump()));
        }
        return out;
    }
    if (call.tool == "read_snapshot") {
        auto rec = read_record("SnapshotArgs", call.args);
        if (!rec) return std::unexpected(rec.error());
        return json{{"text", ss::read_snapshot_body(root, (*rec)["snapshot_id"].get<std::string>())}};
    }
    // Reached by elimination: a tool that is neither a listing nor read_snapshot is treated as
    // compare_snapshot. A name added for this arm in execute_tool needs its own branch above.
    auto rec = read_record("CompareSnapshotArgs", call.args);
    if (!rec) return std::unexpected(rec.error());
    // The snapshot is the earlier side of the comparison, matching the order of before and after
    // in the gate's preview.
    const std::string first = ss::read_snapshot_body(root, (*rec)["snapshot_id"].get<std::string>());
    std::string second;
    // other_snapshot_id wins when both are given, and `item` is then not looked at.
    if (rec->contains("other_snapshot_id")) {
        second = ss::read_snapshot_body(root, (*rec)["other_snapshot_id"].get<std::string>());
    } else if (rec->contains("item")) {
        auto item = resolve_item(*call.app, (*rec)["item"].get<std::string>());
        if (!item) return std::unexpected(item.error());
        try {
            // The current text is the file's, so what an editor has not saved yet is not part of
            // the comparison.
            second = ss::read_body_file(commands::snapshot_node_path(*call.app, root, item->ulid));
        } catch (const ss::SnapshotError& e) {
            return from_command(command_api::command_error_io(e.detail()));
        }
    } else {
        return fail(AgentErrorKind::invalid_input, "give other_snapshot_id, or item to compare with the current text");
    }
    return json::parse(ss::snapshot_diff_json(ss::diff_words(first, second)).dump());
}

ToolOutcome compile_preview_tool(agent_host::GatedCall& call) {
    auto rec = read_record("CompilePreviewArgs", call.args);
    if (!rec) return std::unexpected(rec.error());
    // The same default as in read_document. The limit shortens the answer; the manuscript is
    // compiled in full either way, which is how totalChars can be given.
    std::uint64_t limit = rec->contains("limit") ? (*rec)["limit"].get<std::uint64_t>() : 40000;
    std::string text;
    try {
        // The whole manuscript with every compile setting at its default.
        compile_service::CompileArgs args = compile_service::read_compile_args(json::object());
        text = compile_service::run_preview_task(args.request, command_api::current_project_root(call.app->states.snapshot));
    } catch (const command_api::CommandError& e) {
        // A command error keeps its own kind, while other standard exceptions are answered as
        // internal with their message.
        return from_command(e);
    } catch (const std::exception& e) {
        return fail(AgentErrorKind::internal, e.what());
    }
    auto starts = char_starts(text);
    std::uint64_t total = starts.size();
    // Turns a count of characters into a byte position. For "aéb" with limit 2 this is starts[2],
    // which is 3, so the cut keeps "aé". The comparison also keeps the index within `starts`.
    std::size_t cut = limit < total ? starts[limit] : text.size();
    return json{{"text", text.substr(0, cut)}, {"totalChars", total}, {"truncated", limit < total}};
}

// ---- the story bible ----

ToolOutcome bible_tool(agent_host::GatedCall& call) {
    namespace sb = story_bible;
    auto& states = call.app->states;
    // Everything runs inside the mapping, so failures of the file reads and of the index are
    // translated in one place. The return type is written out because the branches return JSON
    // values as well as errors.
    return command_api::map_story_bible_errors([&]() -> ToolOutcome {
        // Answered before any argument is read, since the types do not depend on an item.
        if (call.tool == "list_bible_entry_types") return json::parse(sb::entry_type_schemas_json().dump());
        if (call.tool == "list_bible_entries") {
            auto rec = read_record("ListBibleEntriesArgs", call.args);
            if (!rec) return std::unexpected(rec.error());
            std::optional<std::string> type;
            if (rec->contains("entry_type")) type = (*rec)["entry_type"].get<std::string>();
            json out = json::array();
            for (const auto& row : sb::list_story_entries(command_api::bible_project_root(states), type))
                out.push_back(json::parse(sb::to_json(row).dump()));
            return out;
        }
        // The two tools left, get_backlinks and read_bible_entry, both need an item.
        auto text = require_item_arg(call.args);
        if (!text) return std::unexpected(text.error());
        auto item = resolve_item(*call.app, *text);
        if (!item) return std::unexpected(item.error());
        if (call.tool == "get_backlinks") {
            return command_api::with_open_index(states, [&](db_index::Connection& conn) {
                json out = json::array();
                for (const auto& row : db_index::story_links_to(conn, item->ulid)) {
                    // Stays empty when the source document cannot be looked up.
                    std::string title;
                    try {
                        title = db_index::get_node(conn, row.src_ulid).title;
                    } catch (const std::exception&) {
                        // A link from a document no longer indexed is still listed, without a title.
                    }
                    out.push_back(json{{"location", row.location ? json(*row.location) : json()},
                                       {"srcTitle", title},
                                       {"srcUlid", row.src_ulid}});
                }
                return out;
            });
        }
        // This branch reads the file itself and not through resolve_document_path, so the path is
        // confined to the project here.
        sb::ConfinedPath p = sb::confine_path(command_api::bible_project_root(states), item->disk_path, true);
        // The entry comes from its file and the relationships below from the index, so text still
        // unsaved in an editor is in neither.
        json entry = json::parse(document_io::to_json(document_io::document_dto_from(document_io::read_document(p.absolute))).dump());
        json relationships = command_api::with_open_index(states, [&](db_index::Connection& conn) {
            json out = json::array();
            for (const auto& v : sb::relationship_views(conn, item->ulid)) out.push_back(json::parse(sb::to_json(v).dump()));
            return out;
        });
        return json{{"entry", std::move(entry)}, {"id", item->ulid}, {"path", item->disk_path}, {"relationships", std::move(relationships)}};
    });
}

ToolOutcome create_bible_entry_tool(agent_host::GatedCall& call) {
    auto rec = read_record("CreateBibleEntryArgs", call.args);
    if (!rec) return std::unexpected(rec.error());
    std::optional<std::string> parent;
    if (rec->contains("parent")) {
        auto folder = resolve_item(*call.app, (*rec)["parent"].get<std::string>());
        if (!folder) return std::unexpected(folder.error());
        // An ordinary binder folder is refused as well: the scope has to be the Story Bible's, not
        // just the kind a folder.
        if (folder->kind != "folder" || folder->scope != "bible")
            return fail(AgentErrorKind::invalid_input, "parent must be a Story Bible folder");
        // The operation takes the parent as a path, unlike create_item, which passes an id. Left
        // empty, the choice of folder is the operation's.
        parent = folder->disk_path;
    }
    // The mapping wraps the creation alone; the argument errors above are agent errors already and
    // need no translation.
    auto created = command_api::map_story_bible_errors([&] {
        return command_api::create_story_entry_op(call.app->states, (*rec)["entry_type"].get<std::string>(),
                                                  (*rec)["title"].get<std::string>(), parent, {}, "");
    });
    return json{{"relPath", created.rel_path}, {"ulid", created.ulid}};
}

// The field keys an entry of `entry_type` may hold (the type's fields and their members, at any
// depth), matched to the built-in types ignoring ASCII case.
std::expected<std::set<std::string>, AgentError> entry_type_field_keys(const std::string& entry_type) {
    // Changes the bytes A to Z and nothing else, so the result does not depend on the locale and
    // UTF-8 sequences pass through untouched.
    auto lower = [](std::string s) {
        for (auto& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    };
    for (const auto& t : story_bible::entry_type_schemas_value()) {
        // Accepts both spellings of the key, so the lookup works with either form of the schema.
        std::string name = t.contains("entryType") ? t.value("entryType", "") : t.value("entry_type", "");
        if (lower(name) != lower(entry_type)) continue;
        std::vector<std::string> keys;
        story_bible::collect_field_keys(t.value("fields", json::array()), keys);
        // The set drops keys that occur in more than one member and gives the caller a quick
        // lookup.
        return std::set<std::string>(keys.begin(), keys.end());
    }
    return fail(AgentErrorKind::invalid_input, "unknown entry type " + entry_type);
}

// Runs `change` on an entry's file. A window holding the entry in its editor saves it first, so
// the change starts from the writer's text (and the editor's next save does not overwrite it), and
// reads it again afterwards to show the change. Unsaved changes that cannot be saved stop the call
// before anything is written.
template <class Change>
ToolOutcome change_entry_file(agent_host::GatedCall& call, const ResolvedItem& item, Change&& change) {
    // The order is save, change, reload. Saving later would put the editor's older text over the
    // change, and reloading earlier would show the entry without it.
    const std::string& path = item.disk_path;
    if (auto window = is_open_in_editor(*call.app, path)) {
        auto saved = agent_host::ui_request(*call.app, *window, "save_document", json{{"path", path}}, call.abandoned);
        // not_found means that the window has let go of the entry, so there is nothing to save and
        // the file is the current text.
        if (!saved && saved.error().kind != AgentErrorKind::not_found) return std::unexpected(saved.error());
        // The request can succeed while the save did not, which the window reports with ok set to
        // false. An answer without ok counts as saved.
        if (saved && saved->is_object() && saved->contains("ok") && (*saved)["ok"] == false)
            return fail(AgentErrorKind::stale, "\"" + path + "\" has changes in its editor that could not be saved; nothing was changed.");
    }
    ToolOutcome result = change();
    // A failed change leaves the editor alone, so the writer's view is not reloaded for nothing.
    if (!result) return result;
    // Looked up again because the entry may have been closed or opened elsewhere during the
    // change. The answer is dropped: the file is already written, so a failed reload must not turn
    // the result into an error.
    if (auto window = is_open_in_editor(*call.app, path))
        (void)agent_host::ui_request(*call.app, *window, "reload_entry", json{{"path", path}}, call.abandoned);
    return result;
}

// The entry's file with the arguments' members applied: read, checked and written with the hash read.
ToolOutcome update_entry_on_disk(agent_host::GatedCall& call, const json& rec, const ResolvedItem& item) {
    // Read after change_entry_file has had the editor save, so this already includes what the
    // writer typed.
    auto doc = read_document_from_disk(*call.app, item.disk_path);
    if (!doc) return std::unexpected(doc.error());
    auto meta = meta_args_from_document(*doc);
    if (rec.contains("title")) meta.title = rec["title"].get<std::string>();
    // Not given and empty are different: without the key the synopsis stays, and an empty string
    // removes it.
    if (rec.contains("synopsis")) {
        std::string synopsis = rec["synopsis"];
        meta.synopsis = synopsis.empty() ? std::nullopt : std::optional<std::string>(synopsis);
    }
    // The list given replaces the old tags as a whole; nothing is merged.
    if (rec.contains("tags")) meta.extra["tags"] = rec["tags"];
    // Empty fields skip the type lookup, so a change of title or text does not depend on the entry
    // having a known type.
    if (rec.contains("fields") && !rec["fields"].empty()) {
        const json& extra = meta.extra;
        std::string type = extra.contains("type") && extra["type"].is_string() ? extra["type"].get<std::string>() : "";
        auto allowed = entry_type_field_keys(type);
        if (!allowed) return std::unexpected(allowed.error());
        // nlohmann's object keeps its keys sorted, so the first key refused is the smallest.
        for (const auto& [key, value] : rec["fields"].items())
            if (!allowed->contains(key))
                return fail(AgentErrorKind::invalid_input,
                            "\"" + key + "\" is not a field of " + type + " entries; see list_bible_entry_types");
        // Runs after the loop above has accepted the keys. A field given here replaces the old
        // value, and fields not named keep theirs.
        for (const auto& [key, value] : rec["fields"].items()) meta.extra[key] = value;
    }
    // A given body replaces the text even when it is empty; without one the text just read is
    // written back.
    std::string body = rec.contains("body") ? rec["body"].get<std::string>() : doc->body;
    // The last step before the write: an unknown field or type has ended the call by now, so it
    // leaves no snapshot.
    if (auto kept = before_writing(call, item); !kept) return std::unexpected(kept.error());
    auto hash = write_document_on_disk(*call.app, std::move(meta), std::move(body), doc->content_hash, item.disk_path);
    if (!hash) return std::unexpected(hash.error());
    return json{{"hash", *hash}, {"id", item.ulid}, {"path", item.disk_path}};
}

ToolOutcome update_bible_entry_tool(agent_host::GatedCall& call) {
    auto rec = read_record("UpdateBibleEntryArgs", call.args);
    if (!rec) return std::unexpected(rec.error());
    auto item = resolve_item(*call.app, (*rec)["item"].get<std::string>());
    if (!item) return std::unexpected(item.error());
    // The lambda refers to locals of this function, which is sound because change_entry_file runs
    // it before returning and does not keep it.
    return change_entry_file(call, *item, [&] { return update_entry_on_disk(call, *rec, *item); });
}

ToolOutcome set_relationships_tool(agent_host::GatedCall& call) {
    auto rec = read_record("SetRelationshipsArgs", call.args);
    if (!rec) return std::unexpected(rec.error());
    auto item = resolve_item(*call.app, (*rec)["item"].get<std::string>());
    if (!item) return std::unexpected(item.error());
    // The targets are resolved before the editor is asked to save, so one unknown target ends the
    // call with nothing saved or written.
    std::vector<story_bible::RelationshipInput> inputs;
    for (const auto& r : (*rec)["relationships"]) {
        auto target = resolve_item(*call.app, r["target"].get<std::string>());
        if (!target) return std::unexpected(target.error());
        story_bible::RelationshipInput in;
        in.to_ulid = target->ulid;
        in.rel_type = r["rel_type"].get<std::string>();
        // The labels are optional and stay unset in the input when the agent leaves them out.
        if (r.contains("forward_label")) in.forward_label = r["forward_label"].get<std::string>();
        if (r.contains("reverse_label")) in.reverse_label = r["reverse_label"].get<std::string>();
        inputs.push_back(std::move(in));
    }
    return change_entry_file(call, *item, [&]() -> ToolOutcome {
        // Runs after the editor's save, so the snapshot holds the writer's latest text and not an
        // older file.
        if (auto kept = before_writing(call, *item); !kept) return std::unexpected(kept.error());
        try {
            // The mapping reports a failure by throwing a CommandError, which is caught here so
            // that change_entry_file sees an ordinary error result and skips the reload.
            command_api::map_story_bible_errors([&] { command_api::set_relationships_op(call.app->states, item->ulid, inputs); });
            return json{{"id", item->ulid}, {"path", item->disk_path}};
        } catch (const command_api::CommandError& e) {
            return from_command(e);
        }
    });
}

// The window "main" anchors and stores the comment; its answer, or its error, is the result.
ToolOutcome add_comment_tool(agent_host::GatedCall& call) {
    auto rec = read_record("AddCommentArgs", call.args);
    if (!rec) return std::unexpected(rec.error());
    auto item = resolve_document(*call.app, (*rec)["item"].get<std::string>());
    if (!item) return std::unexpected(item.error());
    // Always sent to "main", whether or not that window holds the document. The client's name is
    // recorded as the author, so the comment is not taken for the writer's.
    return agent_host::ui_request(*call.app, "main", "add_comment",
                                  json{{"author", call.client},
                                       {"path", item->disk_path},
                                       {"quote", (*rec)["quote"]},
                                       {"text", (*rec)["text"]},
                                       {"ulid", item->ulid}},
                                  call.abandoned);
}

ToolOutcome reply_comment_tool(agent_host::GatedCall& call) {
    auto rec = read_record("ReplyCommentArgs", call.args);
    if (!rec) return std::unexpected(rec.error());
    auto item = resolve_item(*call.app, (*rec)["item"].get<std::string>());
    if (!item) return std::unexpected(item.error());
    // Unlike a new comment, a reply needs no place in the text, so it is stored directly and no
    // window has to answer.
    auto comment = commands::add_comment_reply(*call.app, item->ulid, (*rec)["comment_id"].get<std::string>(),
                                               (*rec)["text"].get<std::string>(), call.client, agent_host::now_timestamp());
    // No window took part in the reply, so this event is what tells them that the document's
    // comments have changed.
    command_api::emit_event(*call.app, "comments-changed", nlohmann::ordered_json{{"path", item->disk_path}});
    return json::parse(comments::comment_to_json(comment).dump());
}

// ---- the main window ----

ToolOutcome ui_tool(agent_host::GatedCall& call) {
    // Binds the target window and the call's abandoned state, so the branches below give just the
    // operation and its arguments.
    auto main_window = [&](const char* op, json args) {
        return agent_host::ui_request(*call.app, "main", op, std::move(args), call.abandoned);
    };
    if (call.tool == "get_ui_state") return main_window("get_ui_state", json::object());
    if (call.tool == "open_document") {
        auto text = require_item_arg(call.args);
        if (!text) return std::unexpected(text.error());
        auto item = resolve_item(*call.app, *text);
        if (!item) return std::unexpected(item.error());
        // Kind and scope go along with the id, because this tool takes any item and the window has
        // to tell a folder or a Story Bible entry from a document.
        return main_window("open_item", json{{"ulid", item->ulid}, {"scope", item->scope}, {"kind", item->kind}});
    }
    if (call.tool == "reveal_text") {
        auto rec = read_record("RevealTextArgs", call.args);
        if (!rec) return std::unexpected(rec.error());
        auto item = resolve_item(*call.app, (*rec)["item"].get<std::string>());
        if (!item) return std::unexpected(item.error());
        // The text is sent as null when the agent gave none, so the window always finds the key.
        return main_window("reveal_text", json{{"ulid", item->ulid},
                                               {"scope", item->scope},
                                               {"path", item->disk_path},
                                               {"text", rec->contains("text") ? (*rec)["text"] : json()}});
    }
    if (call.tool == "show_panel") {
        auto rec = read_record("ShowPanelArgs", call.args);
        if (!rec) return std::unexpected(rec.error());
        // Leaving out `visible` shows the panel; hiding it takes an explicit false.
        bool visible = !rec->contains("visible") || (*rec)["visible"].get<bool>();
        return main_window("show_panel", json{{"panel", (*rec)["panel"]}, {"visible", visible}});
    }
    // Reached by elimination, so a tool added for this arm in execute_tool has to be handled above
    // or it is read as run_command.
    auto rec = read_record("RunCommandArgs", call.args);
    if (!rec) return std::unexpected(rec.error());
    return main_window("run_command", json{{"id", (*rec)["command"]}});
}

}  // namespace

// Used by arms that need nothing but an item, and by the gate before it asks the writer, so both
// give the same error. An empty string passes here and is left to the lookup.
std::expected<std::string, AgentError> require_item_arg(const json& args) {
    if (args.is_object() && args.contains("item") && args["item"].is_string()) return args["item"].get<std::string>();
    return fail(AgentErrorKind::invalid_input, "item is required");
}

// Finds an item by its binder id or by its path relative to the project. The text is tidied,
// refused when it points outside, tried as an id, then as a path, then as a path with ".md" added.
// Trashed items are found too, which restoring relies on.
std::expected<ResolvedItem, AgentError> resolve_item(command_api::AppContext& app, const std::string& text) {
    // The trimmed text is kept beside the key, so messages quote what the agent wrote and not the
    // rewritten form.
    std::string trimmed(platform::utf8::trim(text));
    std::string key = trimmed;
    // Binder paths use forward slashes, so "part\one" is looked up as "part/one".
    std::replace(key.begin(), key.end(), '\\', '/');
    if (key.starts_with("./")) key.erase(0, 2);
    auto outside = [&] {
        return fail(AgentErrorKind::invalid_input,
                    "\"" + trimmed + "\" is not inside the project. Use a binder id or a project-relative path.");
    };
    // Refuses absolute paths and drive letters such as "C:/x". The colon test covers the whole
    // text, so a path with a colon anywhere is refused as well.
    if (!key.empty() && (key.front() == '/' || key.find(':') != std::string::npos)) return outside();
    // Goes through the text segment by segment. "a/../b" is refused at its second segment even
    // though it stays inside, while "a..b" is one ordinary segment and passes.
    for (std::size_t start = 0;;) {
        std::size_t slash = key.find('/', start);
        if (key.substr(start, slash == std::string::npos ? std::string::npos : slash - start) == "..") return outside();
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // The items are those list_binder_nodes lists. Only the one found is turned into a record,
    // and a path is worked out for every item only when the text is not an id.
    std::optional<ResolvedItem> found;
    // Copied out of the tree, so the link check at the end can touch the file system after the
    // lock is released.
    fs::path root;
    {
        // The lock covers the lookup and the making of the record, because `hit` points into the
        // tree.
        auto guard = app.states.binder.tree.lock_ignoring_poison();
        if (!guard->has_value()) return fail(AgentErrorKind::no_project, kNoProject);
        const auto& tree = **guard;
        root = tree.root;
        // An id is tried before paths, so a text that is both names the item with that id.
        const binder_model::BinderNode* hit = tree.find(key);
        // A node cut off from the top level is not listed by list_binder_nodes, so it must not be
        // found by its id either. The text then still gets its chance as a path.
        if (hit && !hit->trashed && !reached_from_top(tree, *hit)) hit = nullptr;
        if (!hit) {
            auto listed = binder_model::node_refs_in_tree_order(tree);
            std::unordered_set<const binder_model::BinderNode*> seen(listed.begin(), listed.end());
            for (const auto& [ulid, node] : tree.nodes)
                if (node.trashed && !seen.contains(&node)) listed.push_back(&node);
            // Worked out once, since the loop below may go through the list twice.
            std::vector<std::string> paths;
            paths.reserve(listed.size());
            for (const auto* n : listed) paths.push_back(binder_model::node_to_meta_dto(tree, *n).disk_path);
            // The exact path is tried on the whole list first. "draft/one" therefore finds an item
            // with that very path, and "draft/one.md" just when there is none.
            for (const std::string& wanted : {key, key + ".md"}) {
                // The first match in list order wins. Trashed nodes that the walk did not reach
                // were appended, so they come after the items it did reach.
                for (std::size_t i = 0; i < listed.size() && !hit; ++i)
                    if (paths[i] == wanted) hit = listed[i];
                if (hit) break;
            }
        }
        if (hit) {
            auto m = binder_model::node_to_meta_dto(tree, *hit);
            found = ResolvedItem{std::move(m.ulid), std::move(m.disk_path), std::move(m.kind), std::move(m.title),
                                 std::move(m.scope)};
        }
    }
    if (!found) return fail(AgentErrorKind::not_found, "No item \"" + trimmed + "\" in this project's binder.");
    // The checks on the text cannot see links, so the path found is resolved on the disk before
    // anyone uses it.
    if (leaves_project(root, found->disk_path)) return outside();
    return std::move(*found);
}

// Gives the byte offset of the one occurrence. Zero and several are different errors, both with
// the count in their data, because the agent corrects them differently.
std::expected<std::size_t, AgentError> find_unique_passage(std::string_view text, std::string_view passage) {
    // An empty passage would match at every position, and the loop below would not move forward.
    if (passage.empty()) return fail(AgentErrorKind::invalid_input, "the passage to find is empty");
    std::vector<std::size_t> hits;
    // Continues after the end of each match, so occurrences are counted without overlap: "aa" in
    // "aaaa" is found twice, at 0 and 2.
    for (std::size_t at = text.find(passage); at != std::string_view::npos; at = text.find(passage, at + passage.size()))
        hits.push_back(at);
    if (hits.empty())
        return std::unexpected(
            AgentError(AgentErrorKind::not_found, "The passage was not found in the document.", json{{"matches", 0}}));
    if (hits.size() > 1)
        return std::unexpected(AgentError(AgentErrorKind::ambiguous,
                                          "The passage occurs " + std::to_string(hits.size()) +
                                              " times; quote more of it so it occurs once.",
                                          json{{"matches", hits.size()}}));
    return hits.front();
}

// Computes the new text and changes nothing itself. The gate calls it for the preview and
// text_edit_tool for the edit, so what the writer approves is what gets written as long as
// `current` is the same.
std::expected<std::string, AgentError> apply_text_edit(const std::string& tool, const std::string& current,
                                                       const json& args) {
    // The present text plays no part here, since the given text replaces it whole.
    if (tool == "write_document") {
        auto rec = read_record("WriteDocumentArgs", args);
        if (!rec) return std::unexpected(rec.error());
        return (*rec)["text"].get<std::string>();
    }
    if (tool == "replace_text") {
        auto rec = read_record("ReplaceTextArgs", args);
        if (!rec) return std::unexpected(rec.error());
        std::string find = (*rec)["find"];
        auto at = find_unique_passage(current, find);
        if (!at) return std::unexpected(at.error());
        // Replacing "two" in "one two three": the passage is at 4 and is 3 bytes long, so the
        // result is "one ", the replacement, and the rest from byte 7.
        return current.substr(0, *at) + (*rec)["replace"].get<std::string>() + current.substr(*at + find.size());
    }
    if (tool == "insert_text") {
        auto rec = read_record("InsertTextArgs", args);
        if (!rec) return std::unexpected(rec.error());
        std::string text = (*rec)["text"];
        // `after` takes precedence over `at`, and it must occur exactly once, like a passage to
        // replace.
        if (rec->contains("after")) {
            std::string after = (*rec)["after"];
            auto at = find_unique_passage(current, after);
            if (!at) return std::unexpected(at.error());
            // The insertion goes behind the quoted passage. In "one two" with after "one" the
            // match is at 0, so the point is 3, before the space.
            std::size_t point = *at + after.size();
            return current.substr(0, point) + text + current.substr(point);
        }
        // Anything but "start" appends, and so does leaving `at` out. No line break is added on
        // either side; the agent has to include it in the text.
        if (rec->contains("at") && (*rec)["at"] == "start") return text + current;
        return current + text;
    }
    return fail(AgentErrorKind::internal, tool + " is not a text edit");
}

std::optional<std::string> is_open_in_editor(command_api::AppContext& app, const std::string& path) {
    auto& st = app.states.mcp;
    // Held for the lookup alone, and the label is returned as a copy. The answer can be out of
    // date by the time it is used, which is why callers deal with not_found.
    std::lock_guard lk(st.mu);
    // Compares whole strings, so `path` must have the form the windows record; callers pass a
    // resolved item's disk_path.
    auto holds = [&](const std::vector<std::string>& paths) {
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    };
    // When several windows hold the document, "main" is preferred, so the choice does not depend
    // on the order of the map.
    if (auto it = st.open_documents.find("main"); it != st.open_documents.end() && holds(it->second)) return "main";
    for (const auto& [label, paths] : st.open_documents)
        if (holds(paths)) return label;
    return std::nullopt;
}

// Runs the tool without asking anyone. For calls that change the project, run_gated_arm has
// settled the permission and the writer's answer before it comes here.
ToolOutcome execute_tool(agent_host::GatedCall& call) {
    const std::string& tool = call.tool;
    if (tool == "read_document") return read_document_tool(call);
    if (tool == "write_document" || tool == "replace_text" || tool == "insert_text") return text_edit_tool(call);
    if (tool == "set_document_metadata") return set_document_metadata_tool(call);
    if (tool == "create_item") return create_item_tool(call);
    if (tool == "rename_item") return rename_item_tool(call);
    if (tool == "move_item") return move_item_tool(call);
    if (tool == "trash_item" || tool == "restore_item") return trash_or_restore_tool(call);
    if (tool == "create_snapshot") return create_snapshot_tool(call);
    if (tool == "search") return search_tool(call);
    if (tool == "create_bible_entry") return create_bible_entry_tool(call);
    if (tool == "update_bible_entry") return update_bible_entry_tool(call);
    if (tool == "set_relationships") return set_relationships_tool(call);
    if (tool == "add_comment") return add_comment_tool(call);
    if (tool == "reply_comment") return reply_comment_tool(call);
    if (tool == "compile_preview") return compile_preview_tool(call);
    if (tool == "list_bible_entry_types" || tool == "list_bible_entries" || tool == "read_bible_entry" ||
        tool == "get_backlinks")
        return bible_tool(call);
    if (tool == "get_statistics") return statistics_tool(call);
    if (tool == "list_snapshots" || tool == "read_snapshot" || tool == "compare_snapshot" || tool == "list_comments")
        return snapshot_tool(call);
    if (tool == "get_ui_state" || tool == "open_document" || tool == "reveal_text" || tool == "show_panel" ||
        tool == "run_command")
        return ui_tool(call);
    // A name not listed above goes to the agent host, which also receives the call's access. A new
    // tool needs its line before this one.
    return agent_host::execute_basic_tool(*call.app, call.access, tool, call.args);
}

}  // namespace vantrel::app::agent
