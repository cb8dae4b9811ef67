#pragma once
// The cloud-sync state: the connection (remote name and base folder), the per-project bookkeeping
// that sync runs and conflict commands share, and the one flag that keeps two two-way syncs from
// overlapping. Nothing of it is written to disk. A CloudSyncState is a handle: copies share the
// same record and flag, so background tasks keep theirs alive. Every member is thread-safe.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vantrel/rclone/engine.hpp"

namespace vantrel::cloud_sync {

/// A conflict that sync could not settle by itself, waiting for the writer.
struct ConflictEntry {
    std::string path;
    std::string local_version;
    std::string remote_version;
    /// "document", "structural", "settings" or "copy".
    std::string kind;
    std::vector<std::string> conflicting_keys;
    std::optional<std::string> merged_body;
    std::vector<std::string> structural_flags;
    bool operator==(const ConflictEntry&) const = default;
};
/// {"path","localVersion","remoteVersion","kind"} then "conflictingKeys" (when not empty),
/// "mergedBody" (when present), "structuralFlags" (when not empty).
nlohmann::ordered_json to_json(const ConflictEntry& entry);
nlohmann::ordered_json to_json(const std::vector<ConflictEntry>& entries);

/// The project waiting for the sync that follows a burst of saves.
struct PendingSave {
    std::filesystem::path root;
    std::string display_name;
};

struct CloudSyncInner {
    std::string remote_name;
    std::string remote_base;
    std::optional<PendingSave> pending_save_sync;
    /// Project root text -> folder name on the remote.
    std::map<std::string, std::string> remote_dir_cache;
    /// Project root text -> id of a sync job that outlived its stop request.
    std::map<std::string, std::uint64_t> quarantined_jobs;
    /// Project root text -> failed runs since the last successful one.
    std::map<std::string, std::uint32_t> failure_counts;
    /// Baseline keys (root text, NUL, remote path) of pairs known to have a two-way baseline.
    std::set<std::string> baseline_keys;
    std::map<std::string, std::vector<ConflictEntry>> pending_conflicts;
    std::map<std::string, std::vector<std::string>> acknowledged_structural;
};

class CloudSyncState {
public:
    CloudSyncState();

    /// The record, locked for as long as the guard lives. Hold it only for short sections and
    /// never across a call to the daemon.
    class Guard {
    public:
        CloudSyncInner* operator->() { return inner_; }
        CloudSyncInner& operator*() { return *inner_; }

    private:
        friend class CloudSyncState;
        Guard(std::mutex& mu, CloudSyncInner& inner) : lock_(mu), inner_(&inner) {}
        std::unique_lock<std::mutex> lock_;
        CloudSyncInner* inner_;
    };
    Guard lock() const;

    /// The flag every start of a two-way sync claims with try_claim() and its task releases.
    bool try_claim_sync() const;
    void release_sync() const;
    bool sync_in_flight() const;

    std::string remote_name() const;
    std::string remote_base() const;
    bool connected() const { return !remote_name().empty(); }
    /// Replaces the connection and forgets the baselines and remote folders of the previous one.
    void set_connection(const std::string& name, const std::string& base) const;
    /// Forgets the connection and everything that belongs to it; failure counts and quarantined
    /// jobs stay.
    void disconnect() const;

    std::vector<ConflictEntry> conflicts_for_project(const std::string& root) const;
    /// Removes every entry of the project with that path; answers how many entries are left.
    std::size_t remove_conflicts_for_path(const std::string& root, const std::string& path) const;
    /// One more failed run of the project; answers the new count.
    std::uint32_t bump_failure_count(const std::string& root) const;

private:
    struct Shared {
        std::mutex mu;
        CloudSyncInner inner;
        std::atomic<bool> in_flight{false};
    };
    std::shared_ptr<Shared> s_;
};

/// The managed state of the rclone engine.
struct RcloneState {
    rclone::RcloneEngine engine{rclone::pinned_config()};
};

/// True exactly when the engine's stored status is ready; contacts nothing.
bool rclone_is_ready(const rclone::RcloneEngine& engine);

}  // namespace vantrel::cloud_sync
