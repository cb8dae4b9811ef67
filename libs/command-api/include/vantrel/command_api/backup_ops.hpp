#pragma once
// The backups folder a writer chooses for a project on this machine.
#include <filesystem>
#include <optional>
#include <string>

#include "vantrel/command_api/app_context.hpp"

namespace vantrel::command_api {

/// Makes `dir` (an absolute folder; none: no override) this machine's backups folder for the
/// project at `root` and answers the folder its backups go to from now on: the project's name
/// (when its settings cannot be read, none, which gives "Project") and the
/// "backups.defaultParentDir" setting form it as backup_service::choose_backups_dir does, and
/// when `root` is the open project its backup target takes the folder. Throws CommandError of
/// kind "io": "Cannot resolve this machine's storage for the project" when the project has no
/// cache folder here, or the text choose_backups_dir answers for a failed step; the target then
/// stays. Throws "internal state lock poisoned" when the backup state is.
std::filesystem::path set_project_backup_dir_op(AppContext& app, const std::filesystem::path& root,
                                                const std::optional<std::string>& dir);

}  // namespace vantrel::command_api
