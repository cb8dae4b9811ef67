#include "vantrel/command_api/states.hpp"

#include <chrono>

#include "vantrel/assistant/engine_state.hpp"
#include "vantrel/assistant/router.hpp"
#include "vantrel/cloud_sync/state.hpp"
#include "vantrel/command_api/app_context.hpp"
#include "vantrel/command_api/audio_state.hpp"
#include "vantrel/supertonic/install.hpp"
#include "vantrel/command_api/backup_state.hpp"
#include "vantrel/command_api/binder_state.hpp"
#include "vantrel/command_api/conflict_state.hpp"
#include "vantrel/command_api/hash_registry_state.hpp"
#include "vantrel/command_api/languagetool_state.hpp"
#include "vantrel/command_api/mcp_state.hpp"
#include "vantrel/command_api/language_pack_state.hpp"
#include "vantrel/command_api/project_lock_state.hpp"
#include "vantrel/command_api/search_state.hpp"
#include "vantrel/command_api/spellcheck_state.hpp"
#include "vantrel/command_api/watcher_state.hpp"

namespace vantrel::command_api {

// Every state held by value, in registration order.
struct ManagedStates::Storage {
    LanguageToolState languagetool;
    McpState mcp;
    BinderState binder;
    HashRegistryState hash_registry;
    WatcherState watcher;
    BackupState backup;
    BackupIntervalState backup_interval;
    SearchState search;
    SnapshotState snapshot;
    PendingVanlFile pending_vanl_file;
    ProjectLockState project_lock;
    SpellcheckState spellcheck;
    ConflictState conflicts;
    cloud_sync::CloudSyncState cloud_sync;
    cloud_sync::RcloneState rclone;
    LanguagePackState language_packs;
    assistant::AssistantEngineState assistant;
    assistant::AssistantRouterState assistant_router;
    FocusNoiseState focus_noise;
    ReadAloudExportState read_aloud_export;
    supertonic::SupertonicState supertonic;
};

ManagedStates::ManagedStates()
    : storage_(std::make_unique<Storage>()),
      languagetool(storage_->languagetool),
      mcp(storage_->mcp),
      binder(storage_->binder),
      hash_registry(storage_->hash_registry),
      watcher(storage_->watcher),
      backup(storage_->backup),
      backup_interval(storage_->backup_interval),
      search(storage_->search),
      snapshot(storage_->snapshot),
      pending_vanl_file(storage_->pending_vanl_file),
      project_lock(storage_->project_lock),
      spellcheck(storage_->spellcheck),
      conflicts(storage_->conflicts),
      cloud_sync(storage_->cloud_sync),
      rclone(storage_->rclone),
      language_packs(storage_->language_packs),
      assistant(storage_->assistant),
      assistant_router(storage_->assistant_router),
      focus_noise(storage_->focus_noise),
      read_aloud_export(storage_->read_aloud_export),
      supertonic(storage_->supertonic) {}

ManagedStates::~ManagedStates() {
    // The tasks handling the project watcher's events use these states until their watcher stops:
    // stop it and let them finish before anything they reach goes away.
    storage_->watcher.watcher.lock_ignoring_poison()->reset();
    std::unique_lock lk(storage_->watcher.tasks_mu);
    storage_->watcher.tasks_done.wait_for(lk, std::chrono::seconds(30),
                                          [this] { return storage_->watcher.running_tasks <= 0; });
}

std::filesystem::path current_project_root(SnapshotState& state) {
    std::optional<std::filesystem::path> root;
    {
        auto guard = lock_state(state.inner);
        root = guard->project_root;
    }
    // Thrown after the lock is released: a missing project is an answer, not a failed holder.
    if (!root) throw no_project_open();
    return *root;
}

AppContext::AppContext(std::filesystem::path dir) : app_data_dir(std::move(dir)), settings(app_data_dir) {}

}  // namespace vantrel::command_api

#include <thread>

#include "vantrel/platform/runtime.hpp"

namespace vantrel::command_api {
namespace {

// A background task's body: whatever it throws settles the state locks it leaves behind.
void run_background(const std::function<void()>& task) noexcept {
    try {
        task();
        settle_unwound_locks(nullptr);
    } catch (...) {
        settle_unwound_locks(std::current_exception());
    }
}

thread_local AfterAnswer* t_after_answer = nullptr;

}  // namespace

void host_spawn(std::function<void()> task) {
    platform::Runtime::instance().spawn_blocking([task = std::move(task)] { run_background(task); });
}

void spawn_after_answer(std::function<void()> task) {
    if (t_after_answer) {
        t_after_answer->tasks_.push_back(std::move(task));
        return;
    }
    host_spawn(std::move(task));
}

AfterAnswer::AfterAnswer() : outer_(t_after_answer) { t_after_answer = this; }

AfterAnswer::~AfterAnswer() {
    t_after_answer = outer_;
    for (auto& task : tasks_) host_spawn(std::move(task));
}

void AfterAnswer::run() noexcept {
    // Closed first: a task that asks for more work after the answer starts it in the background.
    t_after_answer = outer_;
    std::vector<std::function<void()>> tasks;
    tasks.swap(tasks_);
    // The thread woken by the answer may have been queued on this processor: it goes first.
    if (!tasks.empty()) std::this_thread::yield();
    for (const auto& task : tasks) run_background(task);
}
}  // namespace vantrel::command_api
