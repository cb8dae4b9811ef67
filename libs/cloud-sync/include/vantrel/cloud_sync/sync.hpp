#pragma once
// The two-way sync: one rclone bisync job per run, supervised, judged and settled; the manual,
// open, focus and after-save starters; and the status answered on request. Two-way sync needs
// rclone 1.74 or newer: an older daemon lacks the options and conflict handling it relies on, so
// against one the run only reports why it does not sync.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vantrel/cloud_sync/conflicts.hpp"
#include "vantrel/cloud_sync/host.hpp"
#include "vantrel/cloud_sync/state.hpp"
#include "vantrel/rclone/calls.hpp"

namespace vantrel::cloud_sync {

/// The oldest rclone whose two-way sync these runs rely on.
inline constexpr int kBisyncMajor = 1, kBisyncMinor = 74;
/// The message shown when the daemon is older.
std::string bisync_unsupported_message(const std::string& version);
/// The daemon's version when it is too old for two-way sync; none when it is new enough. Throws
/// RcloneError when the daemon cannot be asked.
std::optional<std::string> bisync_unsupported_version(rclone::RcClient& client);

BisyncOutcome bisync_outcome_from_status(const rclone::JobStatus& status, const std::string& local);

struct BisyncWaitFailure {
    bool stuck = false;
    std::uint64_t job_id = 0;
    std::string message;
};
/// Waits for the job; after a failed wait stops it and tells whether it really ended.
std::variant<rclone::JobStatus, BisyncWaitFailure> wait_bisync_job(std::chrono::milliseconds timeout,
                                                                    rclone::RcClient& client, std::uint64_t job_id,
                                                                    std::chrono::milliseconds stop_wait = std::chrono::seconds(10));

/// Timing of a run; tests shorten it.
struct RunTiming {
    std::chrono::milliseconds job_timeout{600000};
    std::chrono::milliseconds stop_wait{10000};
};

/// One two-way sync of the project with its remote folder. Never throws; reports through status
/// events. `trigger` is "manual", "open", "focus" or "debounced-save".
void run_bisync(const std::filesystem::path& project_root, const std::string& display_name,
                const std::string& remote_name, const std::string& remote_base, const std::string& trigger,
                const rclone::RcloneEngine& engine, const CloudSyncState& state, SyncHost& host,
                const RunTiming& timing = {});

enum class ManualSyncResult { Started, Busy, NotConnected, NotReady, NoProject };
const char* manual_sync_result_name(ManualSyncResult r);

/// The guards of a manual sync; starts the run in the background when they pass.
ManualSyncResult request_manual_bisync(const std::string& project_root, const std::string& project_name,
                                       std::shared_ptr<SyncHost> host, const rclone::RcloneEngine& engine,
                                       const CloudSyncState& state);
/// The retry of a stuck sync: forgets the project's quarantine and failure count, then requests.
ManualSyncResult retry_stuck_bisync(const std::string& project_root, const std::string& project_name,
                                    std::shared_ptr<SyncHost> host, const rclone::RcloneEngine& engine,
                                    const CloudSyncState& state);

/// Arms the sync that follows a burst of saves (when connected); the first save of a burst starts
/// a task that waits `delay`, then syncs the project saved last.
void schedule_sync_after_save(const std::filesystem::path& root, const std::string& display_name,
                              std::shared_ptr<SyncHost> host, const rclone::RcloneEngine& engine,
                              const CloudSyncState& state, std::chrono::milliseconds delay = std::chrono::seconds(5));

/// The open and focus triggers: when connected and no sync is in flight, start a run with the
/// trigger in the background. Answers whether a task was started.
bool start_triggered_sync(const std::filesystem::path& root, const std::string& display_name, const std::string& trigger,
                          std::shared_ptr<SyncHost> host, const rclone::RcloneEngine& engine,
                          const CloudSyncState& state);

/// The status answered by cloud_sync_get_status.
CloudSyncStatus status_for_command(const rclone::RcloneEngine& engine, const CloudSyncState& state);

}  // namespace vantrel::cloud_sync
