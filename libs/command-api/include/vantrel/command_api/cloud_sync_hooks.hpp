#pragma once
// Cloud sync as the rest of the application meets it: the host that lets the sync library reach
// the running application, the engine's start-up and shutdown, and the points where project
// open, document saves, backups and the main window's focus start syncs and uploads. Every
// function here is safe from any thread and never throws.
#include <filesystem>
#include <memory>
#include <string>

#include "vantrel/app_context/scope.hpp"
#include "vantrel/cloud_sync/host.hpp"

namespace vantrel::command_api {

struct AppContext;

/// The host over the application context (events, cache folders, own writes, binder reload,
/// installation id, background tasks).
std::shared_ptr<cloud_sync::SyncHost> make_sync_host(AppContext& app);

/// Start-up: points the rclone engine at <app data>/rclone, stores whether it is installed, puts
/// back the saved connection and, when rclone is installed and not running, starts the daemon in
/// the background (reported as "rclone_status"). A daemon that later exits on its own is reported
/// as an "rclone_status" error.
void init_cloud_sync(AppContext& app);
/// Before any cloud action: when the installed rclone daemon is not ready (it exited without being
/// asked to, the start of the application is still starting it, a start failed), starts it and
/// waits for it, reporting "starting" and then "ready" or the error as "rclone_status".
void revive_rclone_if_exited(AppContext& app);
/// Exit: stops the rclone daemon (waits for it).
void shutdown_cloud_sync(AppContext& app);

/// After a document of the open project was saved: arms the debounced sync.
void cloud_sync_after_save(AppContext& app);
/// After a project was opened: the "open" sync, when connected and no sync runs.
void cloud_sync_after_open(AppContext& app, const std::filesystem::path& root, const std::string& project_name);
/// The main window gained focus: the "focus" sync of the open project.
void cloud_sync_on_focus(AppContext& app);
/// A backup archive of the project at `root` was written by the backup command: uploads it.
void cloud_sync_after_backup(AppContext& app, const std::filesystem::path& root, const std::filesystem::path& archive);

/// Whether a local folder named by the page may receive a project from the cloud (a restore, a
/// download): a plain absolute path (app_context::is_plain_absolute_path) that the writer chose,
/// which `scope` admits (a dialog pick, an opened project), or one within the application's own
/// projects folder <app_data_dir>/Projects (that folder itself included).
bool is_chosen_local_folder(const std::string& dest, const app_context::AssetScope& scope,
                            const std::filesystem::path& app_data_dir);

}  // namespace vantrel::command_api
