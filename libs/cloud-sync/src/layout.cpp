/*
 * Settles differences between the project.json on this machine and the one on the remote.
 * reconcile_layout fetches the remote copy into a staging folder under the cache, merge_layouts
 * compares both sides with the last agreed layout kept in that cache and rewrites the local file
 * where needed, and push_layout uploads the result and records it as agreed. Disagreements travel
 * back as StructuralFlag values, which structural_conflict_messages turns into texts in the shared
 * pending conflict list. A nullopt result means nothing was settled and leaves that list alone,
 * while an empty vector clears its structural entry.
 */
#include "vantrel/cloud_sync/layout.hpp"

#include <fmt/format.h>

#include <fstream>

#include "vantrel/cloud_sync/rules.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/document_revision/revision.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/project_lifecycle/sync_base.hpp"
#include "vantrel/rclone/calls.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace fs = std::filesystem;
namespace pm = vantrel::project_manager;
namespace dr = vantrel::document_revision;

namespace vantrel::cloud_sync {

namespace {

using K = StructuralFlag::Kind;

std::string path_text(const fs::path& p) { return platform::path_to_text(p); }

// Failure is reported through the empty optional; `why` is written only then, so a caller may
// reuse one string across several reads without clearing it.
std::optional<std::string> read_bytes(const fs::path& p, std::string* why = nullptr) {
    std::error_code ec;
    auto r = util_io::read_whole_file(p, ec);
    if (!r && why) *why = ec.message();
    return r;
}

// Turns a parse exception into an empty optional, so that a damaged layout is an ordinary case for
// the callers: a damaged local or remote file stops the reconcile, a damaged base counts as no
// base.
std::optional<pm::ProjectLayout> parse_layout(const std::string& bytes, std::string* why = nullptr) {
    try {
        return pm::deserialize_project_layout(bytes);
    } catch (const std::exception& e) {
        if (why) *why = e.what();
        return std::nullopt;
    }
}

// Keeps a copy under conflicts/ before a decision discards or overrides one side. It is best
// effort: a failure is logged and the caller carries on with its decision. Each kind of copy has
// one fixed name, so the folder holds the latest copy of that kind and not a history.
void retain_layout_copy(const fs::path& root, const std::string& name, const std::string& bytes) {
    std::error_code ec;
    fs::create_directories(root / "conflicts", ec);
    if (ec) {
        logging::warn(kLogTarget, "layout reconcile: could not create conflicts dir: {}", ec.message());
        return;
    }
    try {
        util_io::atomic_write(root / "conflicts" / name, bytes);
    } catch (const std::exception& e) {
        logging::warn(kLogTarget, "layout reconcile: could not retain {}: {}", name, e.what());
    }
}

// Reads the file again instead of taking the bytes the decision was made on, so the copy holds
// what is on disk just before a possible overwrite.
void retain_local_layout(const fs::path& root) {
    std::string why;
    auto bytes = read_bytes(root / "project.json", &why);
    if (!bytes) {
        logging::warn(kLogTarget, "layout reconcile: could not read project.json to retain a copy of it: {}", why);
        return;
    }
    retain_layout_copy(root, "project.json.local", *bytes);
}

// Compares before writing: `expected` holds the bytes the decision was based on, and if the file
// no longer matches them the write is dropped, so a save made while the remote was being fetched
// is not lost. False means this function did not complete a write, and the caller must then
// neither record nor push the new layout.
bool write_layout_if_unchanged(SyncHost* host, const fs::path& root, const std::string& bytes,
                               const std::string& expected) {
    const fs::path file = root / "project.json";
    std::string why;
    auto now = read_bytes(file, &why);
    if (!now) {
        logging::warn(kLogTarget, "layout reconcile: could not re-read project.json before writing ({}) \u2014 not writing", why);
        return false;
    }
    if (*now != expected) {
        logging::info(kLogTarget,
                      "layout reconcile: project.json changed underneath this decision \u2014 deferring to the next sync "
                      "rather than overwriting it");
        return false;
    }
    // The host is told the hash of the coming content before the file changes, so it already knows
    // of this write by the time the change can be noticed on disk.
    if (host) host->record_own_write(file, util_io::content_hash(bytes));
    try {
        util_io::atomic_write(file, bytes);
    } catch (const std::exception& e) {
        logging::warn(kLogTarget, "layout reconcile: could not write project.json: {}", e.what());
        return false;
    }
    return true;
}

// Stores the bytes that later reconciles use as the common ancestor. Call it only once both sides
// hold this layout, because a base that one side never had would make that side look changed.
// Identical bytes are not written again, and a failed write leaves the earlier base in use.
void record_agreed_layout(const fs::path& cache, const std::string& bytes) {
    auto current = project_lifecycle::read_sync_base_layout(cache);
    if (current && *current == bytes) return;
    try {
        project_lifecycle::write_sync_base_layout(cache, bytes);
    } catch (const std::exception& e) {
        logging::warn(kLogTarget, "layout reconcile: could not record the agreed layout: {}", e.what());
    }
}

// The host may be null. The file is already written at this point, so the absence of a binder to
// reload is only logged.
void reload_binder_after_layout(SyncHost* host, const fs::path& root) {
    if (host)
        host->reload_binder(root);
    else
        logging::info(kLogTarget,
                      "layout reconcile: wrote a new layout with no app handle to reload the binder \u2014 deferred to "
                      "the next sync");
}

// Uploads the file as it is on disk and records it as agreed only after the copy succeeded. When
// the upload fails the function returns early, so the old base stays and the next reconcile still
// sees this machine as the one that changed.
void push_layout(const rclone::RcloneEngine& engine, const fs::path& root, const fs::path& cache,
                 const std::string& remote_fs) {
    try {
        rclone::RcClient client = rclone::RcClient::from_engine(engine);
        rclone::rc_copyfile(client, path_text(root), "project.json", remote_fs, "project.json");
    } catch (const rclone::RcloneError& e) {
        logging::warn(kLogTarget, "layout reconcile: push of project.json failed: {}", e.what());
        return;
    }
    logging::info(kLogTarget, "layout reconcile: pushed project.json");
    std::string why;
    auto bytes = read_bytes(root / "project.json", &why);
    if (!bytes) {
        logging::warn(kLogTarget, "layout reconcile: pushed but could not re-read project.json to record it: {}", why);
        return;
    }
    record_agreed_layout(cache, *bytes);
}

// Builds the text for the merge warning in the log, for example [NoAncestor, ReorderConflict {
// parent: None }]. The texts shown to the writer come from structural_flag_text instead.
std::string flags_debug(const std::vector<StructuralFlag>& flags) {
    std::string out = "[";
    for (std::size_t i = 0; i < flags.size(); ++i) {
        const auto& f = flags[i];
        if (i) out += ", ";
        switch (f.kind) {
            case K::DeleteVsEdit: out += fmt::format("DeleteVsEdit {{ ulid: \"{}\" }}", f.ulid.value_or("")); break;
            case K::FieldConflict: out += fmt::format("FieldConflict {{ ulid: \"{}\" }}", f.ulid.value_or("")); break;
            case K::ReorderConflict:
                out += f.parent ? fmt::format("ReorderConflict {{ parent: Some(\"{}\") }}", *f.parent)
                                : "ReorderConflict { parent: None }";
                break;
            case K::Orphaned: out += fmt::format("Orphaned {{ ulid: \"{}\" }}", f.ulid.value_or("")); break;
            case K::ParentCycle: out += fmt::format("ParentCycle {{ ulid: \"{}\" }}", f.ulid.value_or("")); break;
            case K::NoAncestor: out += "NoAncestor"; break;
            case K::UnknownProvenance: out += "UnknownProvenance"; break;
        }
    }
    return out + "]";
}

// Walks the tree and adds the revision of each readable document to `out`, without clearing it
// first. Paths are taken from the given nodes but resolved against the local root, so a remote
// layout passed here is matched with the files present on this machine.
void collect_document_revs(const fs::path& root, const std::vector<pm::ProjectNode>& nodes,
                           const binder_layout_merge::DocRevs& base, binder_layout_merge::DocRevs& out) {
    for (const auto& n : nodes) {
        // Documents without a base revision are skipped, which saves opening their files. The
        // recursion below runs for every node, so a document nested under a skipped one is still
        // found.
        if (n.kind == pm::NodeKind::Document && base.contains(n.ulid)) {
            try {
                out[n.ulid] = document_io::read_document(root / n.path).meta.rev;
            } catch (const std::exception&) {
                // A document that cannot be read has no revision to compare: it counts as unknown.
            }
        }
        collect_document_revs(root, n.children, base, out);
    }
}

}  // namespace

const char* layout_decision_name(LayoutDecision d) {
    switch (d) {
        case LayoutDecision::AlreadyAgreed: return "AlreadyAgreed";
        case LayoutDecision::PushLocal: return "PushLocal";
        case LayoutDecision::AdoptRemote: return "AdoptRemote";
        case LayoutDecision::Merge: return "Merge";
        case LayoutDecision::KeepLocalNoAncestor: return "KeepLocalNoAncestor";
        case LayoutDecision::KeepLocalUnknownProvenance: return "KeepLocalUnknownProvenance";
    }
    return "?";
}

// Picks one decision from the two layouts and the agreed base, then carries out its local part.
// Uploading is left to the caller through `push`, and `defer` tells it that nothing was settled.
// `local_bytes` must be the exact file content that `local` was parsed from, since it guards the
// later write against changes on disk.
LayoutVerdict merge_layouts(SyncHost* host, const fs::path& root, const fs::path& cache, const pm::ProjectLayout& local,
                            const std::string& local_bytes, const pm::ProjectLayout& remote,
                            const std::string& remote_bytes, ReconcileMode mode, bool manual) {
    std::optional<pm::ProjectLayout> base;
    // A base that is missing and one that does not parse are treated alike: there is no ancestor,
    // and a three-way merge is ruled out.
    if (auto b = project_lifecycle::read_sync_base_layout(cache)) base = parse_layout(*b);
    // Sides are compared through layout_content_bytes, not through the raw file bytes. base_c
    // stays empty without a base, so it is compared only where `base` has been checked.
    const std::string local_c = pm::layout_content_bytes(local);
    const std::string remote_c = pm::layout_content_bytes(remote);
    const std::string base_c = base ? pm::layout_content_bytes(*base) : std::string();
    const bool identical = local_c == remote_c;

    LayoutDecision d = LayoutDecision::AlreadyAgreed;
    // With a revision missing on either side, history cannot order the two, so content decides. If
    // the side lacking a revision still equals the base, it has not changed and the other side
    // wins: an unrevised local file equal to the base adopts the remote. If neither test holds,
    // the local file is kept and flagged.
    if (local.rev.empty() || remote.rev.empty()) {
        if (identical) d = LayoutDecision::AlreadyAgreed;
        else if (!base) d = LayoutDecision::KeepLocalUnknownProvenance;
        else if (local.rev.empty() && local_c == base_c) d = LayoutDecision::AdoptRemote;
        else if (remote.rev.empty() && remote_c == base_c) d = LayoutDecision::PushLocal;
        else d = LayoutDecision::KeepLocalUnknownProvenance;
    } else {
        dr::BaseCheck check = dr::BaseCheck::NoBase;
        if (base) {
            // When one revision dominates the other, the check asks whether the side that is
            // behind still has the base content. BaseChanged means the behind side was altered
            // after the last agreement although its revision does not show it. If neither
            // dominates, the check stays NoBase even when a base exists.
            if (dr::rev_dominates(local.rev, remote.rev))
                check = remote_c == base_c ? dr::BaseCheck::BaseKept : dr::BaseCheck::BaseChanged;
            else if (dr::rev_dominates(remote.rev, local.rev))
                check = local_c == base_c ? dr::BaseCheck::BaseKept : dr::BaseCheck::BaseChanged;
        }
        switch (dr::compare_revs(local.rev, remote.rev, identical, base ? &base->rev : nullptr, check)) {
            case dr::RevRelation::Equal: d = LayoutDecision::AlreadyAgreed; break;
            case dr::RevRelation::SecondAhead: d = LayoutDecision::AdoptRemote; break;
            case dr::RevRelation::FirstAhead: d = LayoutDecision::PushLocal; break;
            // Concurrent edits can be merged only against an ancestor; the Merge case below
            // dereferences `base` and relies on this choice.
            case dr::RevRelation::Concurrent:
                d = base ? LayoutDecision::Merge : LayoutDecision::KeepLocalNoAncestor;
                break;
            case dr::RevRelation::SameRevDiverged: d = LayoutDecision::KeepLocalUnknownProvenance; break;
        }
    }
    logging::info(kLogTarget, "layout reconcile: {} (ancestor={}, mode={})", layout_decision_name(d), base.has_value(),
                  mode == ReconcileMode::Full ? "Full" : "PushOnly");
    LayoutVerdict v;
    v.decision = d;
    // Adopting or merging may refer to documents that have not been pulled in this mode. The
    // return comes before any file is written, so both sides and the recorded base stay as they
    // were.
    if (mode == ReconcileMode::PushOnly && (d == LayoutDecision::AdoptRemote || d == LayoutDecision::Merge)) {
        logging::info(kLogTarget,
                      "layout reconcile: {} needs document content this path does not pull \u2014 deferred to the next "
                      "full sync",
                      layout_decision_name(d));
        v.defer = true;
        return v;
    }
    switch (d) {
        // Nothing is transferred, but recording the layout gives later runs an ancestor even if
        // this machine had none.
        case LayoutDecision::AlreadyAgreed: record_agreed_layout(cache, local_bytes); break;
        case LayoutDecision::PushLocal:
            // The remote file is about to be overwritten by the caller's push, so its content is
            // saved locally first.
            retain_layout_copy(root, "project.json.remote-superseded", remote_bytes);
            v.push = true;
            break;
        case LayoutDecision::AdoptRemote:
            retain_local_layout(root);
            // The order matters: the local file is retained, then replaced, and only a successful
            // write updates the base and reloads the binder. Recording the base first would claim
            // an agreement that a refused write never reached.
            if (write_layout_if_unchanged(host, root, remote_bytes, local_bytes)) {
                record_agreed_layout(cache, remote_bytes);
                reload_binder_after_layout(host, root);
            }
            break;
        case LayoutDecision::KeepLocalNoAncestor:
        case LayoutDecision::KeepLocalUnknownProvenance: {
            retain_layout_copy(root, "project.json.remote", remote_bytes);
            // Without an order between the sides, an automatic sync publishes nothing, because two
            // machines doing so could overwrite each other in turn. A manual full sync counts as
            // the writer's choice of this machine. The flag is added in both cases, so the writer
            // is told either way.
            v.push = manual && mode == ReconcileMode::Full;
            if (v.push)
                logging::warn(kLogTarget,
                              "layout reconcile: {} \u2014 a manual sync was requested, so this machine's structure is "
                              "published, breaking the stalemate. The remote version is retained under "
                              "conflicts/project.json.remote.",
                              layout_decision_name(d));
            else
                logging::warn(kLogTarget,
                              "layout reconcile: {} \u2014 kept local, retained the remote layout under "
                              "conflicts/project.json.remote; the two machines will NOT converge until a writer "
                              "resolves this",
                              layout_decision_name(d));
            v.flags.push_back(d == LayoutDecision::KeepLocalNoAncestor
                                  ? StructuralFlag::no_ancestor()
                                  : StructuralFlag{K::UnknownProvenance, std::nullopt, std::nullopt});
            break;
        }
        case LayoutDecision::Merge: {
            // Both inputs are saved before the merge, since the merged layout replaces the local
            // file and, after the push, the remote one as well.
            retain_local_layout(root);
            retain_layout_copy(root, "project.json.remote", remote_bytes);
            binder_layout_merge::DocRevs base_map, local_map, remote_map;
            std::vector<std::string> ids;
            // Base revisions come from the document copies kept in the cache, looked up by the
            // node ids of the base layout. An id without a copy gets no entry, and
            // collect_document_revs then leaves that document out of the other two maps too.
            for (const auto& n : base->nodes) collect_node_ids(n, ids);
            for (const auto& id : ids) {
                auto copy = project_lifecycle::read_sync_base_document(cache, id);
                if (!copy) continue;
                try {
                    base_map[id] = document_io::parse_document_bytes(*copy).meta.rev;
                } catch (const std::exception&) {
                    // A damaged sync-base copy gives no base revision: the merge treats it as unknown.
                }
            }
            // Both maps are read from files under the local root; they differ only in which layout
            // supplies the nodes and paths.
            collect_document_revs(root, local.nodes, base_map, local_map);
            collect_document_revs(root, remote.nodes, base_map, remote_map);
            // A document that could be read through neither layout has nothing to be compared
            // with, so its base revision is dropped before the merge.
            std::erase_if(base_map, [&](const auto& kv) { return !local_map.contains(kv.first) && !remote_map.contains(kv.first); });
            const std::string installation = host ? host->installation_id() : std::string("local");
            auto outcome = binder_layout_merge::merge_layout_trees(&*base, local, remote, local_map, remote_map,
                                                                   base_map, installation);
            bool wrote = false;
            try {
                const std::string merged = pm::write_project_layout_json(outcome.layout);
                // The merged layout is not recorded as agreed here, because the remote does not
                // have it yet; push_layout does that after the upload. If the write was refused,
                // `push` stays false and `defer` is set, so the caller reports nothing and the
                // next sync decides afresh.
                wrote = write_layout_if_unchanged(host, root, merged, local_bytes);
                if (wrote) reload_binder_after_layout(host, root);
            } catch (const std::exception& e) {
                logging::warn(kLogTarget, "layout reconcile: could not serialize the layout to write: {}", e.what());
            }
            if (!outcome.conflicts.empty())
                logging::warn(kLogTarget, "layout reconcile: merged with {} structural flag(s): {}", outcome.conflicts.size(),
                              flags_debug(outcome.conflicts));
            v.flags = outcome.conflicts;
            v.push = wrote;
            v.defer = !wrote;
            break;
        }
    }
    return v;
}

// Runs one complete reconcile. A nullopt result covers failures and deferrals alike, and the
// caller should leave the conflicts already shown as they are. A vector, even an empty one, is a
// settled outcome that replaces them.
std::optional<std::vector<StructuralFlag>> reconcile_layout(SyncHost* host, const fs::path& root, const fs::path& cache,
                                                            const std::string& remote_fs,
                                                            const rclone::RcloneEngine& engine, ReconcileMode mode,
                                                            bool manual) {
    std::string why;
    auto local_bytes = read_bytes(root / "project.json", &why);
    if (!local_bytes) {
        logging::warn(kLogTarget, "layout reconcile skipped: cannot read local project.json ({})", why);
        return std::nullopt;
    }
    // A local file that does not parse ends the run before the remote is contacted, so a damaged
    // layout is never pushed from here.
    auto local = parse_layout(*local_bytes, &why);
    if (!local) {
        logging::warn(kLogTarget, "layout reconcile: local project.json unparseable ({}) \u2014 leaving both sides alone", why);
        return std::nullopt;
    }
    const fs::path staging = cache / "sync-staging";
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) {
        logging::warn(kLogTarget, "layout reconcile: could not create staging dir: {}", ec.message());
        return std::nullopt;
    }
    const fs::path staged = staging / "project.json";
    // The staged file is removed before the fetch, because its presence afterwards is the proof
    // that the fetch worked. A leftover from an earlier run would otherwise pass for the current
    // remote layout.
    fs::remove(staged, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        logging::warn(kLogTarget,
                      "layout reconcile: could not clear the stale staged layout ({}) \u2014 refusing to reconcile against "
                      "content that may not be current",
                      ec.message());
        return std::nullopt;
    }
    std::optional<std::string> fetch_error;
    bool fetched = false;
    try {
        rclone::RcClient client = rclone::RcClient::from_engine(engine);
        rclone::rc_copyfile(client, remote_fs, "project.json", path_text(staging), "project.json");
        // A copy that raises no error is not enough; the file must be there. If it is not, control
        // goes on to the stat below with no fetch error to show.
        fetched = fs::exists(staged, ec);
    } catch (const rclone::RcloneError& e) {
        fetch_error = e.what();
    }
    if (fetched) {
        auto remote_bytes = read_bytes(staged, &why);
        if (!remote_bytes) {
            logging::warn(kLogTarget, "layout reconcile: could not read the pulled layout: {}", why);
            return std::nullopt;
        }
        auto remote = parse_layout(*remote_bytes, &why);
        if (!remote) {
            logging::warn(kLogTarget, "layout reconcile: remote project.json is unparseable ({}) \u2014 keeping local, pushing nothing", why);
            // The unreadable remote content is kept for inspection, and nothing is pushed over it.
            retain_layout_copy(root, "project.json.remote", *remote_bytes);
            return std::nullopt;
        }
        auto verdict = merge_layouts(host, root, cache, *local, *local_bytes, *remote, *remote_bytes, mode, manual);
        // `push` and `defer` are never both set by merge_layouts, so a deferred verdict changes
        // nothing on the remote.
        if (verdict.push) push_layout(engine, root, cache, remote_fs);
        if (verdict.defer) return std::nullopt;
        return verdict.flags;
    }
    // A failed fetch alone does not show whether the remote file is absent or merely unreachable.
    // Only a stat that succeeds and finds no file permits the first push; treating a network
    // failure as absence could overwrite another machine's layout.
    auto stat = rclone::rc_stat(engine, remote_fs, "project.json");
    if (stat.failure) {
        logging::warn(kLogTarget, "layout reconcile: could not stat project.json on {}: {}", remote_fs, *stat.failure);
        logging::warn(kLogTarget,
                      "layout reconcile: could not fetch the remote layout and could not list the remote to tell whether "
                      "one exists \u2014 pushing nothing, will retry next sync");
        return std::nullopt;
    }
    if (!stat.exists) {
        logging::info(kLogTarget, "layout reconcile: remote has no project.json yet \u2014 pushing local");
        push_layout(engine, root, cache, remote_fs);
        return std::vector<StructuralFlag>{};
    }
    logging::warn(kLogTarget,
                  "layout reconcile: the remote HAS a project.json but it could not be fetched ({}) \u2014 pushing "
                  "nothing, will retry next sync",
                  fetch_error ? "Some(\"" + *fetch_error + "\")" : std::string("None"));
    return std::nullopt;
}

// The wording also serves as identity: structural_conflict_messages compares these texts with the
// acknowledged ones, so a changed sentence no longer matches an acknowledgement stored with the
// old one.
std::string structural_flag_text(const StructuralFlag& f) {
    const std::string id = f.ulid.value_or("");
    switch (f.kind) {
        case K::DeleteVsEdit: return id + ": deleted on one machine while it was edited on the other \u2014 kept";
        case K::FieldConflict: return id + ": moved or retyped differently on both machines \u2014 this machine's version kept";
        case K::ReorderConflict:
            if (f.parent) return *f.parent + ": its children were reordered on both machines \u2014 this machine's order kept";
            return "The top level was reordered on both machines \u2014 this machine's order kept";
        case K::Orphaned: return id + ": the folder it was in no longer exists \u2014 moved to the top level";
        case K::ParentCycle: return id + ": both machines moved folders into each other \u2014 moved to the top level to break the loop";
        case K::NoAncestor:
            return "The binder structure diverged with no common point to merge from \u2014 this machine's structure kept, "
                   "the other machine's retained under conflicts/. The two will NOT converge until this is resolved.";
        case K::UnknownProvenance:
            return "The binder structure differs but neither machine's history explains which came first \u2014 this "
                   "machine's structure kept, the other machine's retained under conflicts/. The two will NOT converge "
                   "until this is resolved.";
    }
    return id;
}

// Replaces the structural entry of one project in the shared state and leaves its other conflicts
// in place. All flags share a single entry for project.json, with one text per flag.
void structural_conflict_messages(const std::string& root, const std::optional<std::vector<StructuralFlag>>& flags,
                                  const CloudSyncState& state, SyncHost& host) {
    if (!flags) return;
    std::vector<std::string> texts;
    for (const auto& f : *flags) texts.push_back(structural_flag_text(f));
    std::vector<ConflictEntry> copy;
    {
        auto g = state.lock();
        if (!texts.empty()) {
            // The same texts in the same order as those acknowledged mean the writer has already
            // dismissed this state, so neither the list nor the status is touched. One more, one
            // fewer or a different flag makes the entry appear again.
            auto ack = g->acknowledged_structural.find(root);
            if (ack != g->acknowledged_structural.end() && ack->second == texts) return;
        }
        auto& list = g->pending_conflicts[root];
        std::erase_if(list, [](const ConflictEntry& e) { return e.kind == "structural"; });
        if (!texts.empty()) {
            ConflictEntry e;
            e.path = "project.json";
            e.kind = "structural";
            e.structural_flags = texts;
            list.push_back(std::move(e));
        }
        // The list is copied so that the events below go out after the lock is released; a handler
        // that takes the same lock would otherwise block. The indexing above creates an entry for
        // a project that had none, which is why an empty list is erased.
        copy = list;
        if (list.empty()) g->pending_conflicts.erase(root);
    }
    emit_settled_status(host, root, copy.size());
    emit_conflicts_updated(host, copy);
}

// Finds a free name but does not create the file. For a.md it tries a.md.before-keep-theirs, then
// a.md.before-keep-theirs.2, then .3 and so on. symlink_status makes a dangling link count as
// taken, where a plain exists test would follow it and call the name free.
fs::path keep_theirs_backup_path(const fs::path& folder, const fs::path& file) {
    const std::string name = file.has_filename() ? path_text(file.filename()) : std::string();
    std::error_code ec;
    fs::path candidate = folder / (name + ".before-keep-theirs");
    for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n)
        candidate = folder / (name + ".before-keep-theirs." + std::to_string(n));
    return candidate;
}

}  // namespace vantrel::cloud_sync
