/*
 * Settles which folder a project's backups go to, from the caller's choice, the application's
 * default parent and the project's name, then points the shared backup target at it. Failures to
 * find the cache folder or to choose a folder are thrown as "io" errors before the target is
 * touched.
 */
#include "vantrel/command_api/backup_ops.hpp"

#include "vantrel/backup_service/backup.hpp"
#include "vantrel/command_api/backup_state.hpp"
#include "vantrel/command_api/error.hpp"
#include "vantrel/command_api/project_ops.hpp"
#include "vantrel/command_api/settings.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/project_manager/settings.hpp"

namespace vantrel::command_api {

namespace fs = std::filesystem;

fs::path set_project_backup_dir_op(AppContext& app, const fs::path& root, const std::optional<std::string>& dir) {
    auto cache = project_cache_dir(app, root);
    if (!cache) throw command_error_io("Cannot resolve this machine's storage for the project");
    const std::string default_parent = settings_get_string(app, "backups.defaultParentDir").value_or("");
    std::string name;
    try {
        name = project_manager::load_settings(root).name;
    } catch (const std::exception&) {
        // No readable name: the backups folder falls back to "Project".
    }
    auto folder = backup_service::choose_backups_dir(root, *cache, name, dir, default_parent);
    if (!folder) throw command_error_io(folder.error());
    // Locked only now, so the settings reads and the folder choice above do not hold up other
    // users of the target.
    auto guard = lock_state(app.states.backup.target);
    // A target that is unset or belongs to another root stays as it is; the chosen folder is still
    // returned.
    if (*guard && (*guard)->root == root) (*guard)->backups_dir = *folder;
    return *folder;
}

}  // namespace vantrel::command_api
