#pragma once
// The running watcher of the open project's folder, or none (before the first project opens).
// Storing a new watcher drops the one held before, which stops it without waiting.
#include <optional>

#include "vantrel/command_api/state_lock.hpp"
#include "vantrel/fs_watcher/project_watcher.hpp"

namespace vantrel::command_api {

struct WatcherState {
    StateMutex<std::optional<fs_watcher::ProjectWatcher>> watcher;
};

}  // namespace vantrel::command_api
