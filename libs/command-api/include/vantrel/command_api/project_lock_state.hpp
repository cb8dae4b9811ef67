#pragma once
// The lock on the open project's folder, held from its open until another project opens or the
// process ends.
#include <filesystem>
#include <mutex>
#include <optional>

#include "vantrel/project_lifecycle/project_lock.hpp"

namespace vantrel::command_api {

struct ProjectLockState {
    /// Held across an open, so that two opens of one process take and replace the lock in turn.
    std::mutex mu;
    std::optional<std::filesystem::path> root;
    project_lifecycle::ProjectLock lock;
};

}  // namespace vantrel::command_api
