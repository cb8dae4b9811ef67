/*
 * Carries out the taking and restoring of snapshots for callers that hold an AppContext. Both
 * operations resolve the open project's root, then the node's file through the binder, and only
 * then touch the snapshot store. The index mirror and the events follow last, so a store call that
 * throws leaves neither a row nor an event behind.
 */
#include "commands/snapshot_ops.hpp"

#include "vantrel/command_api/binder_ops.hpp"
#include "vantrel/command_api/events.hpp"
#include "vantrel/command_api/snapshot_index.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/snapshot_service/project_nodes.hpp"

namespace vantrel::app::commands {

namespace fs = std::filesystem;
using command_api::AppContext;
using command_api::mirror_snapshot_entry;
using command_api::note_restored_document;
using command_api::CommandError;
using nlohmann::ordered_json;
namespace ss = snapshot_service;

CommandError snapshot_command_error(const ss::SnapshotError& e) { return command_api::command_error_io(e.what()); }

fs::path snapshot_node_path(AppContext& app, const fs::path& root, const std::string& ulid) {
    fs::path abs = command_api::node_path_or_error(app.states.binder, ulid);
    // The comparison is purely textual: with root /p, the file /p/text/a.md gives "text/a.md" and
    // /q/a.md gives "../q/a.md". An empty result means no relative form exists, for instance when
    // only one of the two paths is absolute, and counts as not found.
    std::string rel = abs.lexically_relative(root).generic_string();
    std::optional<fs::path> path = rel.empty() ? std::nullopt : ss::confine_node_path(root, rel);
    if (!path) throw command_api::not_found_error("Node not found: " + ulid);
    return *path;
}

ordered_json create_snapshot_inner(AppContext& app, const std::string& ulid, std::optional<std::string> label) {
    fs::path root = command_api::current_project_root(app.states.snapshot);
    fs::path file = snapshot_node_path(app, root, ulid);
    std::string text;
    try {
        text = ss::read_body_file(file);
    } catch (const ss::SnapshotError& e) {
        // The message is the error's detail() here, not the what() text that
        // snapshot_command_error passes on.
        throw command_api::command_error_io(e.detail());
    }
    // The text is read in full before this call, so an unreadable document ends the command before
    // a snapshot is begun.
    ss::SnapshotEntry entry = ss::take_snapshot(root, ulid, text, ss::SnapshotKind::Manual, std::move(label));
    mirror_snapshot_entry(app, entry);
    command_api::emit_event(app, "mascot-trigger", ordered_json{{"kind", "snapshot_saved"}, {"payload", nullptr}});
    return ss::snapshot_meta_json(entry);
}

RestoredDocument restore_snapshot(AppContext& app, const std::string& snapshot_id, const std::string& ulid) {
    fs::path root = command_api::current_project_root(app.states.snapshot);
    fs::path doc = snapshot_node_path(app, root, ulid);
    ss::RestoreOutcome outcome = ss::restore_snapshot_files(root, snapshot_id, ulid, doc);
    note_restored_document(app, root, doc, ulid, outcome.hash);
    // The outcome is not used to find the new pre-rollback entry, so the node's list is read again
    // and each entry of that kind is mirrored, including those from earlier restores.
    for (const auto& e : ss::list_node_snapshots(root, ulid))
        if (e.kind == ss::SnapshotKind::PreRollback) mirror_snapshot_entry(app, e);
    command_api::emit_json_event(app, "snapshot_restored", outcome.hash);
    // The file changed under any window that shows it, as after a save elsewhere: the editors of
    // this path take the restored text and its hash, so their next save does not meet a conflict.
    ordered_json changed = ordered_json::object();
    // fs::relative resolves symbolic links on both sides before comparing, unlike the textual step
    // in snapshot_node_path, and generic_string writes the result with forward slashes.
    changed["path"] = fs::relative(doc, root).generic_string();
    changed["new_hash"] = outcome.hash;
    command_api::emit_event(app, "document-changed", std::move(changed));
    return {outcome.hash, root, doc};
}

}  // namespace vantrel::app::commands
