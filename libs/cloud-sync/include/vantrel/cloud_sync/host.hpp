#pragma once
// What cloud sync needs of the running application, and the sync status it reports. The
// application implements SyncHost over its context; tests implement it with a recorder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/cloud_sync/state.hpp"

namespace vantrel::cloud_sync {

inline constexpr const char* kLogTarget = "vantrel_app::commands::cloud_sync";

class SyncHost {
public:
    virtual ~SyncHost() = default;
    /// Sends an event to the front-end; never fails towards the caller.
    virtual void emit_event(const std::string& name, nlohmann::ordered_json payload) = 0;
    /// The project's per-machine cache folder (created, with the project's id marker, when
    /// missing); none when it cannot be had.
    virtual std::optional<std::filesystem::path> project_cache_dir(const std::filesystem::path& root) = 0;
    /// Tells the project watcher that the next change of `path` with `hash` is our own write.
    virtual void record_own_write(const std::filesystem::path& path, const std::string& hash) = 0;
    /// Rebuilds the open binder after project.json was rewritten (when `root` is the open project).
    virtual void reload_binder(const std::filesystem::path& root) = 0;
    /// This installation's id (revision vectors).
    virtual std::string installation_id() = 0;
    /// Runs a task in the background.
    virtual void spawn(std::function<void()> task) = 0;
    /// Keeps the project at `root` as it is now in a backup labelled "Before restore", before a
    /// restore replaces its files. Throws std::runtime_error when no backup could be written.
    virtual void back_up_before_restore(const std::filesystem::path& root) = 0;
};

struct CloudSyncStatus {
    enum class Kind { Disconnected, Idle, Uploading, Syncing, Error, Deferred, Offline, NeedsAttention, ConflictsPending };
    Kind kind = Kind::Disconnected;
    std::optional<std::string> project_root;
    std::optional<std::string> last_synced;
    std::string message;
    std::uint64_t count = 0;

    static CloudSyncStatus disconnected() { return {}; }
    static CloudSyncStatus idle(std::optional<std::string> root, std::optional<std::string> last) {
        return {Kind::Idle, std::move(root), std::move(last), {}, 0};
    }
    static CloudSyncStatus uploading(std::string root) { return {Kind::Uploading, std::move(root), {}, {}, 0}; }
    static CloudSyncStatus syncing(std::optional<std::string> root) { return {Kind::Syncing, std::move(root), {}, {}, 0}; }
    static CloudSyncStatus error(std::optional<std::string> root, std::string m) {
        return {Kind::Error, std::move(root), {}, std::move(m), 0};
    }
    static CloudSyncStatus deferred(std::string root, std::string m) { return {Kind::Deferred, std::move(root), {}, std::move(m), 0}; }
    static CloudSyncStatus offline(std::string root) { return {Kind::Offline, std::move(root), {}, {}, 0}; }
    static CloudSyncStatus needs_attention(std::string root, std::string m) {
        return {Kind::NeedsAttention, std::move(root), {}, std::move(m), 0};
    }
    static CloudSyncStatus conflicts_pending(std::string root, std::uint64_t n) {
        return {Kind::ConflictsPending, std::move(root), {}, {}, n};
    }
    bool operator==(const CloudSyncStatus&) const = default;
};
/// {"kind", ...the variant's keys}; absent optional values are written as null.
nlohmann::ordered_json to_json(const CloudSyncStatus& status);

void emit_cloud_sync_status(SyncHost& host, const CloudSyncStatus& status);
/// conflictsPending with the count, or idle stamped now when the count is 0.
void emit_settled_status(SyncHost& host, const std::string& root, std::size_t count);
void emit_conflicts_updated(SyncHost& host, const std::vector<ConflictEntry>& entries);

/// The current time as "YYYY-MM-DDTHH:MM:SSZ".
std::string now_timestamp();

}  // namespace vantrel::cloud_sync
