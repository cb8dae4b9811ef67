#pragma once
// The open project's backup target: its root, its resolved backups folder on this machine and
// the retention policy. Empty until a project is activated; activation replaces the whole target.
#include <optional>

#include "vantrel/backup_service/backup.hpp"
#include "vantrel/command_api/state_lock.hpp"

namespace vantrel::command_api {

struct BackupState {
    StateMutex<std::optional<backup_service::BackupTarget>> target;
};

}  // namespace vantrel::command_api
