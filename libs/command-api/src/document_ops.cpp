// The document read and save operations: path confinement, the store, the index rows of a saved
// document, the automatic merge against the sync base and the throttled automatic snapshot.
#include "vantrel/command_api/binder_state.hpp"
#include "vantrel/command_api/document_ops.hpp"

#include <charconv>
#include <fmt/format.h>
#include <map>
#include <set>

#include "vantrel/command_api/app_context.hpp"
#include "vantrel/command_api/binder_ops.hpp"
#include "vantrel/command_api/cloud_sync_hooks.hpp"
#include "vantrel/command_api/events.hpp"
#include "vantrel/command_api/hash_registry_state.hpp"
#include "vantrel/command_api/search_state.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/binder_model/tree.hpp"
#include "vantrel/index_facts/document_facts.hpp"
#include "vantrel/document_io/extras.hpp"
#include "vantrel/document_io/merge.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/document_revision/identity.hpp"
#include "vantrel/fs_watcher/own_write_registry.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/platform/utf8.hpp"
#include "vantrel/project_lifecycle/cache.hpp"
#include "vantrel/project_lifecycle/sync_base.hpp"
#include "vantrel/snapshot_service/store.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::command_api {

namespace fs = std::filesystem;
namespace dio = document_io;

namespace {

constexpr const char* kLogTarget = "document_ops";

void take_safety_snapshot(const fs::path& root, const std::string& ulid, const dio::Document& doc,
                          const char* label) {
    try {
        snapshot_service::take_snapshot(root, ulid, dio::render_front_matter(doc.meta, doc.body),
                                        snapshot_service::SnapshotKind::PreRollback, std::string(label));
    } catch (const std::exception& e) {
        logging::warn(kLogTarget, "write_document: safety snapshot failed for {}: {}", ulid, e.what());
    }
}

// The last automatic snapshot's instant, kept in SnapshotState as the steady clock's tick count.
std::optional<std::chrono::steady_clock::time_point> decode_instant(const std::string& text) {
    std::chrono::steady_clock::rep ticks{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ticks);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}
std::string encode_instant(std::chrono::steady_clock::time_point t) { return std::to_string(t.time_since_epoch().count()); }

}  // namespace

std::string resolve_save_conflict(AppContext& app, const dio::ProjectPath& path,
                                  const dio::DocumentMeta& meta, const std::string& body,
                                  const dio::DocumentError& conflict) {
    CommandError answer = document_error_to_command_error(conflict);

    std::optional<fs::path> root;
    try {
        root = current_project_root(app.states.snapshot);
    } catch (const CommandError&) {
        throw answer;
    }
    // The id comes from the editor or an agent: only a real ULID may name a base copy.
    if (!platform::is_valid_ulid(meta.id)) throw answer;
    auto cache = project_lifecycle::project_cache_dir(app.app_data_dir, *root);
    if (!cache) throw answer;
    auto base_bytes = project_lifecycle::read_sync_base_document(*cache, meta.id);
    if (!base_bytes) throw answer;
    dio::Document base, theirs;
    try {
        base = dio::parse_document_bytes(*base_bytes);
        theirs = dio::read_document(path.absolute);
    } catch (const dio::DocumentError&) {
        throw answer;
    }
    dio::Document ours{dio::clone_document_meta(meta), body, ""};
    ours.meta.rev = base.meta.rev;

    dio::DocumentMergeOutcome outcome =
        dio::merge_documents(&base, ours, theirs, document_revision::installer_id());
    using Kind = dio::DocumentMergeOutcome::Kind;
    switch (outcome.kind) {
        case Kind::Unchanged: return theirs.hash;
        case Kind::Winner: throw answer;
        case Kind::Conflict:
            if (outcome.conflict_body && answer.details && answer.details->is_object())
                (*answer.details)["mergedBody"] = *outcome.conflict_body;
            throw answer;
        case Kind::Merged: break;
    }

    take_safety_snapshot(*root, meta.id, ours, "Before automatic merge (your edit)");
    take_safety_snapshot(*root, meta.id, theirs, "Before automatic merge (incoming)");
    try {
        dio::write_document_with_vector(path.absolute, outcome.meta, outcome.body, outcome.merged_rev, theirs.hash);
    } catch (const dio::DocumentError& e) {
        logging::warn(kLogTarget, "write_document: merged write of {} not done: {}", path.relative, e.what());
        throw answer;
    }
    // The stored base keeps the base's vector (ours' metadata still carries it), not the merged one.
    try {
        project_lifecycle::write_sync_base_document(*cache, meta.id, dio::render_front_matter(outcome.meta, outcome.body));
    } catch (const std::exception& e) {
        logging::warn(kLogTarget, "write_document: sync base of {} not stored: {}", meta.id, e.what());
    }
    logging::info(kLogTarget, "write_document: merged {} with the version on disk", path.relative);
    // Not recorded as our own write: the watcher reports the merged file to the editor.
    throw answer;
}

void maybe_start_autosave_snapshot(AppContext& app, const fs::path& absolute, const std::string& ulid,
                                   const std::string& new_hash, const std::string& expected_hash,
                                   std::chrono::steady_clock::time_point now) {
    std::optional<fs::path> root;
    {
        auto guard = lock_state(app.states.snapshot.inner);
        if (new_hash == expected_hash) return;
        auto& last = guard->entries;
        if (auto it = last.find(ulid); it != last.end()) {
            auto at = decode_instant(it->second);
            if (at && now - *at < kAutoSnapshotInterval) return;
        }
        // Recorded when started, not when done: a failed snapshot still holds off the next one.
        last[ulid] = encode_instant(now);
        root = guard->project_root;
    }
    if (root) queue_auto_snapshot(app.states.snapshot, {absolute, *root, ulid});
}

namespace {

// Records one batch of automatic snapshots: per project, every readable document as one
// take_snapshots call (one manifest write), then one pruning pass over the batch's documents.
void record_auto_snapshots(const std::vector<PendingAutoSnapshot>& batch) {
    std::map<fs::path, std::vector<snapshot_service::SnapshotRequest>> by_root;
    for (const PendingAutoSnapshot& p : batch) {
        std::error_code ec;
        auto text = util_io::read_whole_file(p.absolute, ec);
        if (!text || !platform::is_valid_utf8(*text)) {
            logging::warn(kLogTarget, "auto-snapshot failed to re-read written document: {}",
                          text ? "stream did not contain valid UTF-8" : "cannot read " + platform::path_to_text(p.absolute));
            continue;
        }
        by_root[p.root].push_back({p.ulid, std::move(*text)});
    }
    for (const auto& [root, requests] : by_root) {
        try {
            snapshot_service::take_snapshots(root, requests, snapshot_service::SnapshotKind::Auto, std::nullopt);
        } catch (const std::exception& e) {
            logging::warn(kLogTarget, "auto-snapshot failed for {} documents: {}", requests.size(), e.what());
            continue;
        }
        std::vector<std::string> ulids;
        for (const auto& r : requests) ulids.push_back(r.node_ulid);
        snapshot_service::prune_snapshots_of(root, ulids);
    }
}

// Records batches until the queue is empty, then marks the task finished. Runs on one thread at
// a time (auto_task_running is set by whoever starts it).
void drain_auto_snapshots(SnapshotState& state) {
    for (;;) {
        std::vector<PendingAutoSnapshot> batch;
        {
            std::lock_guard lk(state.auto_mu);
            if (state.auto_pending.empty()) {
                state.auto_task_running = false;
                state.auto_idle.notify_all();
                return;
            }
            batch.swap(state.auto_pending);
        }
        try {
            record_auto_snapshots(batch);
        } catch (const std::exception& e) {
            logging::warn(kLogTarget, "auto-snapshot failed: {}", e.what());
        }
    }
}

}  // namespace

void queue_auto_snapshot(SnapshotState& state, PendingAutoSnapshot pending) {
    {
        std::lock_guard lk(state.auto_mu);
        state.auto_pending.push_back(std::move(pending));
        if (state.auto_task_running) return;
        state.auto_task_running = true;
    }
    host_spawn([&state] { drain_auto_snapshots(state); });
}

void finish_auto_snapshots(SnapshotState& state) {
    {
        std::unique_lock lk(state.auto_mu);
        state.auto_idle.wait(lk, [&] { return !state.auto_task_running; });
        if (state.auto_pending.empty()) return;
        state.auto_task_running = true;
    }
    drain_auto_snapshots(state);
}


using document_io::DocumentError;

CommandError document_error_to_command_error(const DocumentError& e) {
    switch (e.kind()) {
        case DocumentError::Kind::Io:
        case DocumentError::Kind::Write: return command_error_io(e.detail());
        case DocumentError::Kind::Conflict: {
            nlohmann::ordered_json details = nlohmann::ordered_json::object();
            details["actual"] = e.actual();
            details["expected"] = e.expected();
            return CommandError(ErrorKind::Conflict, "Document was modified externally since last read",
                                std::move(details));
        }
        case DocumentError::Kind::Yaml: return CommandError(ErrorKind::ProjectFormat, e.detail());
        case DocumentError::Kind::InvalidPath:
        case DocumentError::Kind::Invalid: return invalid_input_error(e.what());
    }
    return internal_error(e.what());
}

bool is_project_control_file(std::string_view relative) {
    while (relative.starts_with("./")) relative.remove_prefix(2);
    const std::string_view first = relative.substr(0, relative.find('/'));
    if (first == ".vantrel") return true;
    if (first.size() != relative.size()) return false;
    return relative == "project.json" || relative == "settings.json" || relative.starts_with(".vantrel-id-");
}

document_io::ProjectPath resolve_document_path(AppContext& app, const std::string& path) {
    // The lock is held only to copy the root.
    std::filesystem::path root = current_project_root(app.states.snapshot);
    return document_io::resolve_project_path(root, path);
}

CommandError named_document_error(const DocumentError& e, const std::string& relative) {
    if (e.kind() != DocumentError::Kind::Io) return document_error_to_command_error(e);
    if (const auto& at = e.invalid_utf8_at()) {
        nlohmann::ordered_json details = nlohmann::ordered_json::object();
        details["reason"] = "not_utf8";
        details["path"] = relative;
        details["offset"] = *at;
        return CommandError(ErrorKind::Io,
                            fmt::format("Could not read {}: it is not UTF-8 text (byte 0x{:02X} at offset {})", relative,
                                        e.invalid_byte(), *at),
                            std::move(details));
    }
    return command_error_io(fmt::format("Could not read {}: {}", relative, e.detail()));
}

nlohmann::ordered_json read_document_op(AppContext& app, const std::string& path) {
    document_io::ProjectPath p = resolve_document_path(app, path);
    try {
        return document_io::to_json(document_io::document_dto_from(document_io::read_document(p.absolute)));
    } catch (const DocumentError& e) {
        throw named_document_error(e, p.relative);
    }
}

nlohmann::ordered_json read_document_reencoded_op(AppContext& app, const std::string& path, dio::Reencoding how) {
    dio::ProjectPath p = resolve_document_path(app, path);
    std::string bytes;
    try {
        bytes = util_io::read_whole_file(p.absolute);
    } catch (const util_io::ReadFileError& e) {
        throw command_error_io(fmt::format("Could not read {}: {}", p.relative, e.what()));
    }
    nlohmann::ordered_json copy = nullptr;
    if (!platform::utf8::valid(bytes)) {
        // The bytes stay on disk beside the document before a text made from them can replace it.
        std::string why;
        const std::optional<fs::path> copied = util_io::keep_unreadable_copy(p.absolute, &why);
        if (!copied) throw command_error_io(fmt::format("Could not keep a copy of {}: {}", p.relative, why));
        const std::string kept = platform::path_to_text(copied->filename());
        const std::size_t slash = p.relative.rfind('/');
        copy = slash == std::string::npos ? kept : p.relative.substr(0, slash + 1) + kept;
        logging::info(kLogTarget, "read_document_reencoded: {} read as {}, its bytes kept in {}", p.relative,
                      how == dio::Reencoding::Latin1 ? "Latin-1" : "UTF-8 with replacements", copy.get<std::string>());
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    try {
        out["document"] = dio::to_json(dio::document_dto_from(dio::parse_document_reencoded(bytes, how)));
    } catch (const DocumentError& e) {
        throw named_document_error(e, p.relative);
    }
    out["original_copy"] = std::move(copy);
    return out;
}

namespace {

// The binder's places (its folders and the node, parents first) of the given paths, for
// documents the index does not know by their path yet. Only nodes whose file name matches one of
// the paths are followed to their path. Takes the binder lock, so it is never called with the
// index lock held.
using BinderPlaces = std::map<std::string, std::vector<index_facts::BinderPlace>>;
BinderPlaces binder_places_for(BinderState& binder, const std::vector<const dio::ProjectPath*>& paths) {
    BinderPlaces out;
    if (paths.empty()) return out;
    std::set<std::string> names;
    for (const auto* p : paths) names.insert(platform::path_to_text(p->absolute.filename()));
    auto tree = binder.tree.lock_ignoring_poison();
    if (!*tree) return out;
    for (const auto& [ulid, node] : (*tree)->nodes) {
        if (!names.contains(binder_model::node_file_name(node))) continue;
        // A node with a missing ancestor names no path.
        auto places = binder_places(**tree, ulid);
        if (!places.empty()) out.emplace(places.back().disk_path, std::move(places));
    }
    return out;
}

// The index refresh of a saved document, with the binder's id and places of its path if known.
PendingIndexWrite pending_write(const fs::path& root, const dio::ProjectPath& p, const BinderPlaces& places) {
    PendingIndexWrite write{root, p.relative, p.absolute, std::nullopt, {}};
    if (auto it = places.find(p.relative); it != places.end()) {
        write.layout_ulid = it->second.back().ulid;
        write.binder_places = it->second;
    }
    return write;
}

// Whether the index holds a row for the path (then the binder need not be asked for its places).
// A busy index is not waited for: it counts as not holding the path. Takes no lock that waits.
bool index_holds_path(ManagedStates& states, const dio::ProjectPath& p) noexcept {
    try {
        if (auto guard = states.search.connection.try_lock(); guard && **guard)
            return db_index::get_node_by_path(***guard, p.relative).has_value();
    } catch (...) {
        // The path's row cannot be read: asked of the binder as for a new row. The index's state
        // is as it was (a read), so its lock is released cleanly.
        settle_unwound_locks(nullptr);
    }
    return false;
}

// Marks the save of `p` as this application's own, for the watcher.
void record_own_save(AppContext& app, const dio::ProjectPath& p, const std::string& hash) {
    auto& registry = *app.states.hash_registry.registry;
    if (p.canonical) fs_watcher::record_own_write_canonical(registry, p.absolute, hash);
    else fs_watcher::record_own_write(registry, p.absolute, hash);
}

}  // namespace

void index_saved_documents(ManagedStates& states, const std::vector<dio::ProjectPath>& paths) {
    if (paths.empty()) return;
    // The binder is asked only for paths the index does not know, with the index lock released
    // (the binder lock is never taken after it).
    std::vector<const dio::ProjectPath*> unknown;
    try {
        auto guard = lock_index(states.search);
        if (!*guard) return;  // no index open: nothing to keep in step
        for (const auto& p : paths) {
            bool known = false;
            try {
                known = db_index::get_node_by_path(**guard, p.relative).has_value();
            } catch (const std::exception&) {
                // The path's row cannot be read: the id is chosen as for a new row.
            }
            if (!known) unknown.push_back(&p);
        }
    } catch (const CommandError&) {
        return;  // poisoned: the index step is skipped; the next open rebuilds what is missing
    }
    const BinderPlaces places = binder_places_for(states.binder, unknown);
    try {
        const fs::path root = current_project_root(states.snapshot);
        auto guard = lock_index(states.search);
        if (!*guard) return;
        db_index::Connection& conn = **guard;
        // One transaction for the batch: each document's rows still change all or not at all.
        const bool own = !conn.in_transaction() && conn.try_exec("BEGIN IMMEDIATE");
        for (const auto& p : paths)
            apply_saved_document(conn, pending_write(root, p, places));
        if (own && !conn.try_exec("COMMIT")) {
            logging::warn(kLogTarget, "index write failed for {} documents: commit refused", paths.size());
            conn.try_exec("ROLLBACK");
        }
    } catch (const CommandError&) {
        // A poisoned index lock: the index step is skipped; the next open rebuilds what is missing.
    } catch (const std::exception& e) {
        logging::warn(kLogTarget, "index write failed: {}", e.what());
    }
}

std::string write_document_op(AppContext& app, const document_io::WriteDocumentArgs& args) {
    document_io::ProjectPath p = resolve_document_path(app, args.path);
    // Overwriting these would leave the binder, the settings or the project's id behind the
    // application's back (project.json is rewritten from memory, the rest is read once).
    if (is_project_control_file(p.relative))
        throw invalid_input_error(p.relative + " is a project file, not a document");
    document_io::DocumentMeta meta = document_io::document_meta_from_args(args.meta);
    // What this file's last save wrote, if it is still known; a save that fails leaves none.
    SavedText saved = app.states.hash_registry.saved_texts.take(p.absolute).value_or(SavedText{});
    // The index keeps a path's row while its file stays: when the disk still holds what the last
    // save wrote, the index holds the path if it did then.
    const bool indexed_then = saved.indexed;
    // What needs only the path and the new hash is done while the new file goes to the disk: the
    // watcher will see this change, so it is marked as our own, and the index is asked whether it
    // holds the path (else the binder's places of the path go with the index rows). The folder is
    // locked meanwhile, so nothing here waits for a lock (the binder, whose holders write files,
    // is asked afterwards).
    bool own_write_recorded = false;
    bool indexed = false;
    auto while_flushing = [&](const std::string& new_hash) {
        record_own_save(app, p, new_hash);
        own_write_recorded = true;
        if (!indexed_then) indexed = index_holds_path(app.states, p);
    };
    std::string hash;
    try {
        hash = document_io::write_document(p.absolute, meta, args.body, args.expected_hash, while_flushing,
                                           &saved.text);
        if (indexed_then && saved.text.followed_last) indexed = true;
        if (!indexed) indexed = index_holds_path(app.states, p);
        saved.indexed = indexed;
        app.states.hash_registry.saved_texts.put(p.absolute, std::move(saved));
    } catch (const DocumentError& e) {
        if (e.kind() != DocumentError::Kind::Conflict) throw named_document_error(e, p.relative);
        // Answers the hash on disk when both versions are the same; otherwise throws the conflict.
        hash = resolve_save_conflict(app, p, meta, args.body, e);
    }
    // Nothing was written (the same text, or the same as the conflicting version): still our own.
    if (!own_write_recorded) record_own_save(app, p, hash);
    if (!indexed) indexed = index_holds_path(app.states, p);
    const BinderPlaces places = indexed ? BinderPlaces{} : binder_places_for(app.states.binder, {&p});
    // The save answers now; the index rows follow right after the answer in the background, and
    // anything that reads the index before that applies them first.
    try {
        const fs::path root = current_project_root(app.states.snapshot);
        defer_index_write(app.states.search, pending_write(root, p, places));
    } catch (const CommandError&) {
        // No project open any more: there is no index to keep in step.
    }
    maybe_start_autosave_snapshot(app, p.absolute, meta.id, hash, args.expected_hash);
    cloud_sync_after_save(app);
    emit_json_event(app, "autosave_done", hash);
    nlohmann::ordered_json changed = nlohmann::ordered_json::object();
    changed["path"] = p.relative;
    changed["new_hash"] = hash;
    emit_event(app, "document-changed", std::move(changed));
    return hash;
}

}  // namespace vantrel::command_api
