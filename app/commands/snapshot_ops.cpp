#include "commands/snapshot_ops.hpp"

#include "vantrel/command_api/binder_ops.hpp"
#include "vantrel/command_api/events.hpp"
#include "vantrel/command_api/hash_registry_state.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/fs_watcher/own_write_registry.hpp"
#include "vantrel/index_facts/document_facts.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/snapshot_service/mirror.hpp"
#include "vantrel/snapshot_service/project_nodes.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::app::commands {

namespace fs = std::filesystem;
using command_api::AppContext;
using command_api::CommandError;
using nlohmann::ordered_json;
namespace ss = snapshot_service;

CommandError snapshot_command_error(const ss::SnapshotError& e) { return command_api::command_error_io(e.what()); }

fs::path snapshot_node_path(AppContext& app, const fs::path& root, const std::string& ulid) {
    fs::path abs = command_api::node_path_or_error(app.states.binder, ulid);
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
        throw command_api::command_error_io(e.detail());
    }
    ss::SnapshotEntry entry;
    try {
        entry = ss::take_snapshot(root, ulid, text, ss::SnapshotKind::Manual, std::move(label));
    } catch (const ss::SnapshotError& e) {
        throw snapshot_command_error(e);
    }
    mirror_snapshot_entry(app, entry);
    command_api::emit_event(app, "mascot-trigger", ordered_json{{"kind", "snapshot_saved"}, {"payload", nullptr}});
    return ss::snapshot_meta_json(entry);
}

RestoredDocument restore_snapshot(AppContext& app, const std::string& snapshot_id, const std::string& ulid) {
    fs::path root = command_api::current_project_root(app.states.snapshot);
    fs::path doc = snapshot_node_path(app, root, ulid);
    ss::RestoreOutcome outcome;
    try {
        outcome = ss::restore_snapshot_files(root, snapshot_id, ulid, doc);
    } catch (const ss::SnapshotError& e) {
        throw snapshot_command_error(e);
    }
    note_restored_document(app, root, doc, ulid, outcome.hash);
    for (const auto& e : ss::list_node_snapshots(root, ulid))
        if (e.kind == ss::SnapshotKind::PreRollback) mirror_snapshot_entry(app, e);
    command_api::emit_json_event(app, "snapshot_restored", outcome.hash);
    // The file changed under any window that shows it, as after a save elsewhere: the editors of
    // this path take the restored text and its hash, so their next save does not meet a conflict.
    ordered_json changed = ordered_json::object();
    changed["path"] = fs::relative(doc, root).generic_string();
    changed["new_hash"] = outcome.hash;
    command_api::emit_event(app, "document-changed", std::move(changed));
    return {outcome.hash, root, doc};
}

namespace {

// Runs `step` on the open index connection; a poisoned lock, no open index or a failing step are
// skipped without a message (the snapshot files stay the record).
template <class Step>
void with_index(AppContext& app, Step&& step) {
    try {
        auto guard = command_api::lock_index(app.states.search);
        if (!*guard) return;
        try {
            step(**guard);
        } catch (const std::exception&) {
            // The snapshot files stay the record; the index is derived from them.
        }
    } catch (const CommandError&) {
        // A poisoned index lock: likewise skipped, the snapshot files stay the record.
    }
}

}  // namespace

void mirror_snapshot_entry(AppContext& app, const ss::SnapshotEntry& entry) {
    with_index(app, [&](db_index::Connection& conn) { ss::insert_snapshot_row(conn, entry); });
}

void remove_snapshot_mirror(AppContext& app, const std::string& id) {
    with_index(app, [&](db_index::Connection& conn) { ss::delete_snapshot_row(conn, id); });
}

void note_restored_document(AppContext& app, const fs::path& root, const fs::path& doc, const std::string& ulid,
                            const std::string& hash) {
    fs_watcher::record_own_write(*app.states.hash_registry.registry, doc, hash);
    // The document's rows follow the restored file by the same derivation as a save or a rebuild:
    // node row, searchable text, wiki links and, in the story bible, its own facts.
    const std::string rel = fs::relative(doc, root).generic_string();
    std::error_code ec;
    std::optional<std::string> bytes = util_io::read_whole_file(doc, ec);
    if (!bytes) {
        logging::warn("snapshot_service", "index not updated after restoring {}: {}", rel, ec.message());
        return;
    }
    const index_facts::DocumentFacts facts = index_facts::derive_document_facts(rel, *bytes);
    with_index(app, [&](db_index::Connection& conn) { index_facts::apply_document_facts(conn, ulid, facts); });
}

}  // namespace vantrel::app::commands
