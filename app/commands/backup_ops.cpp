/*
 * Writes backups on request and on a timer. run_backup is the common path: it announces the start,
 * writes the archive, thins old ones if asked and announces the end. The timer waits one period,
 * runs backup_scheduler_check on the blocking pool and then sets itself again; the check goes on
 * to run_backup only when the interval has passed and a target is set.
 */
#include "commands/backup_ops.hpp"

#include <memory>

#include "vantrel/command_api/backup_state.hpp"
#include "vantrel/command_api/events.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/runtime.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::app::commands {

namespace fs = std::filesystem;
using command_api::AppContext;
namespace bs = backup_service;

namespace {

constexpr const char* kTarget = "backup_service";

// app is captured by reference and must outlive the timer; the state is shared, so successive
// checks see the same last_run.
void schedule_check(AppContext& app, std::shared_ptr<BackupSchedulerState> state, std::chrono::milliseconds period) {
    platform::Runtime::instance().run_after(period, [&app, state, period] {
        // The check may write a whole archive: it runs on the blocking pool, and the next period
        // starts once it is done.
        platform::Runtime::instance().spawn_blocking([&app, state, period] {
            backup_scheduler_check(app, *state, std::chrono::steady_clock::now());
            schedule_check(app, state, period);
        });
    });
}

}  // namespace

bs::BackupTarget current_backup_target(AppContext& app) {
    // The guard is a temporary that ends with this statement, so only the copy is used afterwards.
    std::optional<bs::BackupTarget> target = *command_api::lock_state(app.states.backup.target);
    // Thrown after the lock is released, so that no open project does not poison it.
    if (!target) throw command_api::no_project_open();
    return *target;
}

bs::BackupEntry run_backup(AppContext& app, const bs::BackupTarget& target, const std::string& label,
                           const std::string& created_at, bool thin) {
    command_api::emit_event(app, "backup_started", nullptr);
    auto written = bs::write_backup(target.root, target.backups_dir, label, created_at);
    if (thin) {
        try {
            bs::apply_backup_retention(target.backups_dir, target.retention);
        } catch (const bs::BackupError& e) {
            // The new archive is already written, so a failed thinning is only logged and
            // backup_done still follows.
            logging::warn(kTarget, "retention: {}", e.what());
        }
    }
    command_api::emit_json_event(app, "backup_done", written.filename);
    return {written.filename, created_at, label, written.size_bytes};
}

std::optional<std::string> backup_scheduler_check(AppContext& app, BackupSchedulerState& state,
                                                  std::chrono::steady_clock::time_point now) {
    const std::uint64_t minutes = app.states.backup_interval.minutes.load();
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - state.last_run).count();
    // With 15 minutes the limit is 900 seconds: 899 returns, 900 goes on. The negative test comes
    // first because the cast would turn -1 into a huge number.
    if (elapsed < 0 || static_cast<std::uint64_t>(elapsed) < minutes * 60) return std::nullopt;
    // Set before the outcome is known, so a failed backup or a missing target waits a full
    // interval and is not retried at the next check.
    state.last_run = now;
    std::optional<bs::BackupTarget> target;
    {
        auto guard = app.states.backup.target.lock_ignoring_poison();
        target = *guard;
    }
    if (!target) return std::nullopt;
    try {
        auto entry = run_backup(app, *target, "Auto", util_io::now_timestamp());
        logging::info(kTarget, "scheduled backup: {}", entry.filename);
        return entry.filename;
    } catch (const bs::BackupError& e) {
        logging::warn(kTarget, "scheduled backup failed: {}", e.what());
    } catch (const std::exception& e) {
        logging::warn(kTarget, "scheduled backup failed: {}", e.what());
    }
    return std::nullopt;
}

void spawn_backup_scheduler(AppContext& app, std::chrono::milliseconds period) {
    auto state = std::make_shared<BackupSchedulerState>();
    // Counting starts now, so the first automatic backup comes after a full interval.
    state->last_run = std::chrono::steady_clock::now();
    schedule_check(app, std::move(state), period);
}

}  // namespace vantrel::app::commands
