#pragma once
// The own-write registry shared by every writer of project files and by the project watcher.
// Created empty at start-up and kept for the whole process, whichever project is open. The
// registry locks itself inside each operation, so no state lock is needed around it.
#include <memory>

#include "vantrel/fs_watcher/own_write_registry.hpp"

namespace vantrel::command_api {

struct HashRegistryState {
    /// Writers call fs_watcher::record_own_write(*registry, path, hash); each running project
    /// watcher holds a handle of its own.
    std::shared_ptr<fs_watcher::OwnWriteRegistry> registry = std::make_shared<fs_watcher::OwnWriteRegistry>();
};

}  // namespace vantrel::command_api
