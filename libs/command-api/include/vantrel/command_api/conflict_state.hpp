#pragma once
// The sync conflicts waiting for the writer's decision, per project (keyed by the project's root
// as text). Filled by the watcher when a sync service leaves a conflict copy it cannot settle;
// kept for the life of the process.
#include <map>
#include <string>
#include <vector>

#include "vantrel/command_api/state_lock.hpp"

namespace vantrel::command_api {

/// A sync conflict waiting for the writer, as the conflict list shows it.
struct ConflictEntry {
    std::string path;
    std::string local_version;
    std::string remote_version;
    /// "document", "structural", "settings" or "copy".
    std::string kind;
    bool operator==(const ConflictEntry&) const = default;
};

struct ConflictState {
    StateMutex<std::map<std::string, std::vector<ConflictEntry>>> pending;
};

}  // namespace vantrel::command_api
