#pragma once
// The running watcher of the open project's folder, or none (before the first project opens).
// Storing a new watcher drops the one held before, which stops it without waiting. Also counts
// the tasks that handle the watchers' events, so shutdown (and tests) can wait for them to end.
#include <condition_variable>
#include <mutex>
#include <optional>

#include "vantrel/command_api/state_lock.hpp"
#include "vantrel/fs_watcher/project_watcher.hpp"

namespace vantrel::command_api {

struct WatcherState {
    StateMutex<std::optional<fs_watcher::ProjectWatcher>> watcher;

    /// The running event tasks (a plain mutex: counting never throws, so it cannot be poisoned).
    std::mutex tasks_mu;
    std::condition_variable tasks_done;
    int running_tasks = 0;
};

}  // namespace vantrel::command_api
