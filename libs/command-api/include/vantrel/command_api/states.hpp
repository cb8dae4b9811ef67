#pragma once
// The managed states: one value per concern, created once at start-up in a fixed order and shared
// by every command body and background task. Each guards its data with its own lock.
//
// The states that carry their own header are only declared here: a command body includes the
// header of each state it works with (binder_state.hpp, search_state.hpp, ...), so a change to
// one of them rebuilds only the code that uses it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/command_api/state_lock.hpp"

namespace vantrel::cloud_sync {
class CloudSyncState;
struct RcloneState;
}  // namespace vantrel::cloud_sync

namespace vantrel::assistant {
class AssistantEngineState;
class AssistantRouterState;
}  // namespace vantrel::assistant

namespace vantrel::supertonic {
struct SupertonicState;
}  // namespace vantrel::supertonic

namespace vantrel::command_api {

struct BinderState;
struct HashRegistryState;
struct WatcherState;
struct BackupState;
struct SearchState;
struct SpellcheckState;
struct ConflictState;
struct ProjectLockState;
struct LanguageToolState;
struct McpState;
struct LanguagePackState;
struct FocusNoiseState;
struct ReadAloudExportState;

/// The automatic backup interval in minutes.
struct BackupIntervalState {
    std::atomic<std::uint32_t> minutes{30};
};

struct SnapshotData {
    std::optional<std::filesystem::path> project_root;
    std::map<std::string, std::string> entries;
};

/// A changed document waiting for its automatic snapshot.
struct PendingAutoSnapshot {
    std::filesystem::path absolute;
    std::filesystem::path root;
    std::string ulid;
};

/// The open project's root folder (nothing while none is open), and the automatic snapshots not
/// yet recorded: saves queue them, and one background task at a time records whatever has
/// gathered as one batch (one manifest write per project), until nothing is left.
struct SnapshotState {
    StateMutex<SnapshotData> inner;
    std::mutex auto_mu;
    std::condition_variable auto_idle;
    std::vector<PendingAutoSnapshot> auto_pending;
    bool auto_task_running = false;

    SnapshotState() = default;
    SnapshotState(const SnapshotState&) = delete;
    SnapshotState& operator=(const SnapshotState&) = delete;
    /// Waits for a running recording task, which uses this state.
    ~SnapshotState() {
        std::unique_lock lk(auto_mu);
        auto_idle.wait(lk, [this] { return !auto_task_running; });
    }
};

struct PendingVanlFile {
    StateMutex<std::optional<std::filesystem::path>> path;
};

/// Every managed state, in registration order: they are created in the order of the members
/// below and live as long as this value.
struct ManagedStates {
    ManagedStates();
    ~ManagedStates();
    ManagedStates(const ManagedStates&) = delete;
    ManagedStates& operator=(const ManagedStates&) = delete;

private:
    struct Storage;
    std::unique_ptr<Storage> storage_;

public:
    LanguageToolState& languagetool;
    McpState& mcp;
    BinderState& binder;
    HashRegistryState& hash_registry;
    WatcherState& watcher;
    BackupState& backup;
    BackupIntervalState& backup_interval;
    SearchState& search;
    SnapshotState& snapshot;
    PendingVanlFile& pending_vanl_file;
    ProjectLockState& project_lock;
    SpellcheckState& spellcheck;
    ConflictState& conflicts;
    cloud_sync::CloudSyncState& cloud_sync;
    cloud_sync::RcloneState& rclone;
    LanguagePackState& language_packs;
    assistant::AssistantEngineState& assistant;
    assistant::AssistantRouterState& assistant_router;
    FocusNoiseState& focus_noise;
    ReadAloudExportState& read_aloud_export;
    supertonic::SupertonicState& supertonic;
};

/// The open project's root: a copy of SnapshotState's root, or no_project_open(), or the
/// poisoned-lock error. Holds the lock only for the copy.
std::filesystem::path current_project_root(SnapshotState& state);

}  // namespace vantrel::command_api
