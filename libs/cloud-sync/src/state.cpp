/*
 * Keeps the shared state of cloud sync and turns statuses and conflicts into JSON events for the
 * host. Most state sits behind one mutex reached through lock(), while the flag that admits a
 * single sync at a time is a separate atomic. Status events go through emit_cloud_sync_status(),
 * which sends errors down a path of their own. A finished run can report through
 * emit_settled_status(), which picks between pending conflicts and idle.
 */
#include "vantrel/cloud_sync/state.hpp"
#include "vantrel/cloud_sync/faults.hpp"

#include "vantrel/cloud_sync/host.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::cloud_sync {

// The first four keys are present in every entry; the rest appear only when they carry something.
// A merged body that is set but empty is still written, so a reader can tell it from no merge at
// all.
nlohmann::ordered_json to_json(const ConflictEntry& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["path"] = e.path;
    j["localVersion"] = e.local_version;
    j["remoteVersion"] = e.remote_version;
    j["kind"] = e.kind;
    if (!e.conflicting_keys.empty()) j["conflictingKeys"] = e.conflicting_keys;
    if (e.merged_body) j["mergedBody"] = *e.merged_body;
    if (!e.structural_flags.empty()) j["structuralFlags"] = e.structural_flags;
    return j;
}

nlohmann::ordered_json to_json(const std::vector<ConflictEntry>& entries) {
    // Created explicitly as an array so that no conflicts serialises as [] and not as null.
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& e : entries) arr.push_back(to_json(e));
    return arr;
}

CloudSyncState::CloudSyncState() : s_(std::make_shared<Shared>()) {}

// The Guard holds the mutex for as long as it lives. State is reached through a shared_ptr, which
// is why const methods can change it.
CloudSyncState::Guard CloudSyncState::lock() const { return Guard(s_->mu, s_->inner); }

// Succeeds for one caller only, until release_sync() runs. The swap is atomic, so two threads
// cannot both see the flag as free.
bool CloudSyncState::try_claim_sync() const {
    bool expected = false;
    return s_->in_flight.compare_exchange_strong(expected, true);
}

// Clears the flag without checking who set it, so call it only after a successful
// try_claim_sync(); otherwise it would end another run's claim.
void CloudSyncState::release_sync() const { s_->in_flight.store(false); }
bool CloudSyncState::sync_in_flight() const { return s_->in_flight.load(); }

// The temporary Guard lives until the string has been copied out. Name and base are read under
// separate locks, so a caller needing a matching pair should take lock() once and read both.
std::string CloudSyncState::remote_name() const { return lock()->remote_name; }
std::string CloudSyncState::remote_base() const { return lock()->remote_base; }

void CloudSyncState::set_connection(const std::string& name, const std::string& base) const {
    auto g = lock();
    g->remote_name = name;
    g->remote_base = base;
    // Both caches describe the previous connection. Pending conflicts are kept here, whereas
    // disconnect() drops them.
    g->baseline_keys.clear();
    g->remote_dir_cache.clear();
}

void CloudSyncState::disconnect() const {
    auto g = lock();
    g->remote_name.clear();
    g->remote_base.clear();
    g->pending_save_sync.reset();
    g->remote_dir_cache.clear();
    g->baseline_keys.clear();
    g->pending_conflicts.clear();
    g->acknowledged_structural.clear();
}

std::vector<ConflictEntry> CloudSyncState::conflicts_for_project(const std::string& root) const {
    auto g = lock();
    auto it = g->pending_conflicts.find(root);
    return it == g->pending_conflicts.end() ? std::vector<ConflictEntry>{} : it->second;
}

// Returns how many conflicts remain for the project, not how many were removed: with three
// entries, two of them for this path, the result is 1. An unknown project gives 0.
std::size_t CloudSyncState::remove_conflicts_for_path(const std::string& root, const std::string& path) const {
    auto g = lock();
    auto it = g->pending_conflicts.find(root);
    if (it == g->pending_conflicts.end()) return 0;
    std::erase_if(it->second, [&](const ConflictEntry& e) { return e.path == path; });
    return it->second.size();
}

std::uint32_t CloudSyncState::bump_failure_count(const std::string& root) const {
    auto g = lock();
    // A project not seen before starts at zero through operator[], so its first failure returns 1.
    return ++g->failure_counts[root];
}

bool rclone_is_ready(const rclone::RcloneEngine& engine) {
    return engine.status().kind == rclone::RcloneStatus::Kind::Ready;
}

namespace {
const char* status_kind_name(CloudSyncStatus::Kind k) {
    switch (k) {
        case CloudSyncStatus::Kind::Disconnected: return "disconnected";
        case CloudSyncStatus::Kind::Idle: return "idle";
        case CloudSyncStatus::Kind::Uploading: return "uploading";
        case CloudSyncStatus::Kind::Syncing: return "syncing";
        case CloudSyncStatus::Kind::Error: return "error";
        case CloudSyncStatus::Kind::Deferred: return "deferred";
        case CloudSyncStatus::Kind::Offline: return "offline";
        case CloudSyncStatus::Kind::NeedsAttention: return "needsAttention";
        case CloudSyncStatus::Kind::ConflictsPending: return "conflictsPending";
    }
    // Reached only by a value outside the enum. The switch has no default, which lets compilers
    // warn when a new kind is left out.
    return "error";
}
// Writes null for a missing value, so the key itself stays present in the event.
nlohmann::ordered_json opt_text(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::ordered_json to_json(const CloudSyncStatus& s) {
    using K = CloudSyncStatus::Kind;
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["kind"] = status_kind_name(s.kind);
    // Each kind carries only its own fields, and Disconnected has nothing beyond "kind". A new
    // kind needs a case both here and in status_kind_name().
    switch (s.kind) {
        case K::Disconnected: break;
        case K::Idle:
            j["projectRoot"] = opt_text(s.project_root);
            j["lastSynced"] = opt_text(s.last_synced);
            break;
        case K::Uploading:
        case K::Syncing:
        case K::Offline: j["projectRoot"] = opt_text(s.project_root); break;
        case K::Error:
        case K::Deferred:
        case K::NeedsAttention:
            j["projectRoot"] = opt_text(s.project_root);
            j["message"] = s.message;
            break;
        case K::ConflictsPending:
            j["projectRoot"] = opt_text(s.project_root);
            j["count"] = s.count;
            break;
    }
    return j;
}

void emit_cloud_sync_status(SyncHost& host, const CloudSyncStatus& status) {
    // A failure reaches the writer in the writer's words; rclone's text goes along as details.
    if (status.kind == CloudSyncStatus::Kind::Error) {
        emit_cloud_failure(host, status.project_root, describe_cloud_failure(status.message));
        // Returning here keeps the plain status event from being sent as well.
        return;
    }
    host.emit_event("cloud_sync_status", to_json(status));
}

// The count is the number of conflicts still open, as remove_conflicts_for_path() returns it. Zero
// reports idle, with the current time as the last sync.
void emit_settled_status(SyncHost& host, const std::string& root, std::size_t count) {
    if (count > 0)
        emit_cloud_sync_status(host, CloudSyncStatus::conflicts_pending(root, count));
    else
        emit_cloud_sync_status(host, CloudSyncStatus::idle(root, now_timestamp()));
}

void emit_conflicts_updated(SyncHost& host, const std::vector<ConflictEntry>& entries) {
    host.emit_event("cloud_sync_conflicts_updated", to_json(entries));
}

std::string now_timestamp() { return util_io::now_timestamp_z(); }

}  // namespace vantrel::cloud_sync
