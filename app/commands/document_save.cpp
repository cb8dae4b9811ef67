/*
 * Does the work of a save that goes beyond writing the file: merging a conflicting save, copying
 * story-bible front matter into the index and taking automatic snapshots. A conflict is merged
 * from three texts, the stored sync base, the caller's edit and the file on disk, and even a
 * successful merge is still answered as a conflict. Automatic snapshots are decided under the
 * snapshot state's lock, but the file work runs later in a spawned task. Errors from snapshots and
 * index writes are logged or dropped, because the document itself is already dealt with
 * separately.
 */
#include "commands/document_save.hpp"

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include "commands/document_ops.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/db_index/derived_facts.hpp"
#include "vantrel/document_io/extras.hpp"
#include "vantrel/document_io/merge.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/document_revision/identity.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/project_lifecycle/cache.hpp"
#include "vantrel/project_lifecycle/sync_base.hpp"
#include "vantrel/snapshot_service/store.hpp"

namespace vantrel::app::commands {

namespace fs = std::filesystem;
namespace dio = document_io;
using command_api::CommandError;
using dio::YamlValue;

namespace {

constexpr const char* kLogTarget = "document_ops";

// Binary mode keeps line endings as they are on disk. An empty file gives an empty string, not
// nullopt: copying nothing marks only ss as failed, and the check looks at in.
std::optional<std::string> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

void take_safety_snapshot(const fs::path& root, const std::string& ulid, const dio::Document& doc,
                          const char* label) {
    // A failed safety snapshot is logged and the merge goes on without it.
    try {
        snapshot_service::take_snapshot(root, ulid, dio::render_front_matter(doc.meta, doc.body),
                                        snapshot_service::SnapshotKind::PreRollback, std::string(label));
    } catch (const std::exception& e) {
        logging::warn(kLogTarget, "write_document: safety snapshot failed for {}: {}", ulid, e.what());
    }
}

// The last automatic snapshot's instant, kept in SnapshotState as the steady clock's tick count.
std::optional<std::chrono::steady_clock::time_point> decode_instant(const std::string& text) {
    // Tick counts of the steady clock mean nothing after a restart of the machine, so this text
    // suits memory only. The whole string must be a number: "12x" or an empty text gives nullopt,
    // which the caller treats as no earlier snapshot.
    std::chrono::steady_clock::rep ticks{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ticks);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}
std::string encode_instant(std::chrono::steady_clock::time_point t) { return std::to_string(t.time_since_epoch().count()); }

// ---- story-bible craft facts ----

const YamlValue* untagged(const YamlValue* v) { return v ? &v->untagged() : nullptr; }

std::optional<std::string> string_value(const YamlValue* v) {
    // A YAML tag is looked through first; after that only a real string counts, so a number or
    // boolean gives nullopt.
    v = untagged(v);
    if (!v || v->kind() != YamlValue::Kind::String) return std::nullopt;
    return v->str();
}

// The caller must have checked that the value is a mapping. The first matching key wins, and keys
// that are not strings are passed over.
const YamlValue* mapping_value(const YamlValue& mapping, std::string_view key) {
    for (const auto& e : mapping.entries()) {
        const YamlValue& k = e.key.untagged();
        if (k.kind() == YamlValue::Kind::String && k.str() == key) return &e.value;
    }
    return nullptr;
}

// "scene" or "theme" in any letter case, exactly five bytes, untrimmed.
bool type_is(const dio::ExtraMap& extra, std::string_view wanted) {
    auto type = string_value(dio::extra_value(extra, "type"));
    if (!type || type->size() != wanted.size()) return false;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        char c = (*type)[i];
        // Folds ASCII letters only, 'S' (83) to 's' (115). Just the stored text is folded, so
        // wanted must be given in lower case.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != wanted[i]) return false;
    }
    return true;
}

template <class F>
void dropping_index_errors(F f) {
    // Wraps a single index step, so the steps after a failed one still run.
    try {
        f();
    } catch (const std::exception&) {
    }
}

}  // namespace

// Returns only when the merge finds both versions the same; the other outcomes throw the conflict.
// Merging needs an open project, a valid ULID, a cache folder and a stored base that parses, and
// lacking any of these the caller gets the plain conflict.
std::string resolve_save_conflict(command_api::AppContext& app, const dio::ProjectPath& path,
                                  const dio::DocumentMeta& meta, const std::string& body,
                                  const dio::DocumentError& conflict) {
    // Built up front so that every early exit gives the same answer; the one later change to it is
    // the added merged body.
    CommandError answer = document_error_to_command_error(conflict);

    std::optional<fs::path> root;
    try {
        root = command_api::current_project_root(app.states.snapshot);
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
    // The edit takes the base's vector in place of the one sent, so the merge treats it as a
    // change starting from the base.
    ours.meta.rev = base.meta.rev;

    dio::DocumentMergeOutcome outcome =
        dio::merge_documents(&base, ours, theirs, document_revision::installer_id());
    using Kind = dio::DocumentMergeOutcome::Kind;
    switch (outcome.kind) {
        // Nothing is written: the hash on disk goes back as the result, and the save carries on as
        // if it had succeeded.
        case Kind::Unchanged: return theirs.hash;
        case Kind::Winner: throw answer;
        case Kind::Conflict:
            // The file stays untouched here; the merged body only travels in the error details,
            // for the caller to settle.
            if (outcome.conflict_body && answer.details && answer.details->is_object())
                (*answer.details)["mergedBody"] = *outcome.conflict_body;
            throw answer;
        case Kind::Merged: break;
    }

    // Both sides are kept before the file is replaced. The caller's edit has not been written to
    // the document, so without this its unmerged text would exist only in the request.
    take_safety_snapshot(*root, meta.id, ours, "Before automatic merge (your edit)");
    take_safety_snapshot(*root, meta.id, theirs, "Before automatic merge (incoming)");
    try {
        // Passing the hash of the version just merged guards against another change in between: if
        // the write is refused, the original conflict is answered.
        dio::write_document_with_vector(path.absolute, outcome.meta, outcome.body, outcome.merged_rev, theirs.hash);
    } catch (const dio::DocumentError& e) {
        logging::warn(kLogTarget, "write_document: merged write of {} not done: {}", path.relative, e.what());
        throw answer;
    }
    // The stored base keeps the base's vector (ours' metadata still carries it), not the merged one.
    try {
        project_lifecycle::write_sync_base_document(*cache, meta.id, dio::render_front_matter(outcome.meta, outcome.body));
    } catch (const std::exception& e) {
        // The merged file is already in place, so a base that cannot be stored is only logged.
        logging::warn(kLogTarget, "write_document: sync base of {} not stored: {}", meta.id, e.what());
    }
    // The caller's text is no longer what the file holds, so the merge still ends in the conflict
    // error. That throw also skips the index step, the snapshot and both events in
    // write_document_op.
    logging::info(kLogTarget, "write_document: merged {} with the version on disk", path.relative);
    // Not recorded as our own write: the watcher reports the merged file to the editor.
    throw answer;
}

void sync_craft_links(db_index::Connection& conn, const std::string& ulid, const dio::ExtraMap& extra) {
    if (type_is(extra, "scene"))
        dropping_index_errors(
            [&] { db_index::replace_fulfills(conn, ulid, dio::ref_list_from_meta(extra, "beats_fulfilled")); });

    // Runs for entries of every type, and with an empty list when the front matter names no
    // relationships.
    dropping_index_errors([&] {
        std::vector<db_index::RelationshipEdge> edges;
        for (auto& r : dio::relationships_from_meta(extra))
            edges.push_back({r.target, r.rel_type, r.forward_label, r.reverse_label});
        db_index::replace_relationships(conn, ulid, edges);
    });

    const YamlValue* appears = dio::extra_value(extra, "appears_in");
    if (type_is(extra, "theme") && appears && appears->kind() == YamlValue::Kind::Sequence) {
        // This theme's meaning per named scene (the first element naming a scene wins).
        std::map<std::string, std::optional<std::string>> scenes;
        for (const YamlValue& item : appears->items()) {
            if (item.kind() != YamlValue::Kind::Mapping) continue;
            const YamlValue* scene = mapping_value(item, "scene");
            auto scene_id = scene ? dio::strip_wl_marker(*scene) : std::nullopt;
            if (!scene_id) continue;
            auto meaning = string_value(mapping_value(item, "meaning"));
            if (meaning && meaning->empty()) meaning.reset();
            // try_emplace leaves an existing key alone: two items for the same scene with the
            // meanings "loss" and then "hope" keep "loss".
            scenes.try_emplace(*scene_id, meaning);
        }
        for (const auto& [scene, meaning] : scenes) {
            dropping_index_errors([&] {
                // The scene's links are replaced as a whole, so those of other themes are read
                // first and put back. If a scene has themes A and B and B is saved, A is copied,
                // B's old link is skipped and its new one added; without the skip B would be
                // listed twice.
                std::vector<db_index::CraftLinkInput> links;
                for (auto& [target, other_meaning] : db_index::theme_links_for_scene(conn, scene))
                    if (target != ulid) links.push_back({"theme", target, other_meaning});
                links.push_back({"theme", ulid, meaning});
                db_index::replace_craft_links(conn, scene, links);
            });
        }
    }

    dropping_index_errors([&] {
        auto marker = string_value(dio::extra_value(extra, "scaffolded_by"));
        if (!marker || marker->empty()) {
            db_index::replace_craft_scaffold(conn, ulid, std::nullopt);
        } else if (std::size_t colon = marker->find(':');
                   colon != std::string::npos && colon > 0 && colon + 1 < marker->size()) {
            db_index::replace_craft_scaffold(conn, ulid, std::make_pair(marker->substr(0, colon), marker->substr(colon + 1)));
        }
        // A bare methodology id needs the methodology catalogue; until it exists the stored row stays.
    });
}

void maybe_start_autosave_snapshot(command_api::AppContext& app, const fs::path& absolute, const std::string& ulid,
                                   const std::string& new_hash, const std::string& expected_hash,
                                   std::chrono::steady_clock::time_point now) {
    std::optional<fs::path> root;
    {
        // Checking and recording happen under one lock, so two saves of the same document at the
        // same moment cannot both start a snapshot. The lock is released before the task is
        // spawned.
        auto guard = command_api::lock_state(app.states.snapshot.inner);
        if (new_hash == expected_hash) return;
        auto& last = guard->entries;
        if (auto it = last.find(ulid); it != last.end()) {
            auto at = decode_instant(it->second);
            // The comparison is strict: a save exactly one interval after the last recorded start
            // begins a new snapshot, and anything earlier is held off.
            if (at && now - *at < kAutoSnapshotInterval) return;
        }
        // Recorded when started, not when done: a failed snapshot still holds off the next one.
        last[ulid] = encode_instant(now);
        root = guard->project_root;
    }
    // The task can outlive this call, so it captures copies of the paths and the id, never
    // references.
    if (root) command_api::host_spawn([absolute, root = *root, ulid] { autosave_snapshot(absolute, root, ulid); });
}

void autosave_snapshot(const fs::path& absolute, const fs::path& root, const std::string& ulid) {
    // Reads the file when the task runs, so the snapshot may hold a later save than the one that
    // started it.
    auto text = read_whole_file(absolute);
    if (!text || !platform::is_valid_utf8(*text)) {
        logging::warn(kLogTarget, "auto-snapshot failed to re-read written document: {}",
                      text ? "stream did not contain valid UTF-8" : "cannot read " + platform::path_to_text(absolute));
        return;
    }
    try {
        snapshot_service::take_snapshot(root, ulid, *text, snapshot_service::SnapshotKind::Auto, std::nullopt);
    } catch (const std::exception& e) {
        logging::warn(kLogTarget, "auto-snapshot failed: {}", e.what());
        return;
    }
    // Reached only after a snapshot was stored, so a failed one never costs the document its older
    // snapshots.
    snapshot_service::prune_snapshots(root, ulid);
}

}  // namespace vantrel::app::commands
