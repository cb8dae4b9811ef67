#pragma once
// Backup runs shared by the backup command and the scheduler, and the scheduler itself.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "vantrel/backup_service/backup.hpp"
#include "vantrel/command_api/app_context.hpp"

namespace vantrel::app::commands {

/// A copy of the open project's backup target. Throws CommandError "internal state lock
/// poisoned" or {internal, "No project open"}.
backup_service::BackupTarget current_backup_target(command_api::AppContext& app);

/// One backup of `target`: emits "backup_started" (null), writes the archive and its entry, thins
/// the folder (unless `thin` is false; a retention failure is ignored) and emits "backup_done"
/// (the file name). Answers the new entry stamped `created_at`. Throws backup_service::BackupError
/// after "backup_started"; "backup_done" is then not sent.
backup_service::BackupEntry run_backup(command_api::AppContext& app, const backup_service::BackupTarget& target,
                                       const std::string& label, const std::string& created_at, bool thin = true);

/// The scheduler's clock: the last due check.
struct BackupSchedulerState {
    std::chrono::steady_clock::time_point last_run;
};

/// One check of the scheduler at `now`: when a whole interval (BackupIntervalState minutes) has
/// passed since the last due check, restarts the clock and, when a project is open, writes an
/// "Auto" backup. Answers the archive's file name when one was written. Never throws.
std::optional<std::string> backup_scheduler_check(command_api::AppContext& app, BackupSchedulerState& state,
                                                  std::chrono::steady_clock::time_point now);

/// Starts the backup scheduler on the shared runtime: a check every `period`, each period
/// starting when the previous check has finished, for the life of the process. Call once, with
/// an application context that lives as long as the process.
void spawn_backup_scheduler(command_api::AppContext& app,
                            std::chrono::milliseconds period = std::chrono::seconds(60));

}  // namespace vantrel::app::commands
