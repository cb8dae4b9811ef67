#pragma once
// The one-way transfers of cloud sync: a project's folder on the remote, the upload of a project
// and of a backup archive, the pull of a project (download and restore), and the listing of the
// projects on the remote. Tasks report through the host's events and never throw.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/cloud_sync/host.hpp"
#include "vantrel/cloud_sync/state.hpp"
#include "vantrel/rclone/calls.hpp"

namespace vantrel::cloud_sync {

/// The rclone path of the project's folder on the remote: the cached choice, else the first of
/// the project's name, name_2 ... name_50 that is free, holds no identity marker, or holds this
/// project's marker (the project's own marker is created when missing). Throws RcloneError when a
/// listing fails for any reason but a missing folder.
std::string resolve_remote_project_dir(const CloudSyncState& state, const rclone::RcloneEngine& engine,
                                       const std::string& remote_name, const std::string& remote_base,
                                       const std::string& project_name, const std::filesystem::path& project_root);

struct PullResult {
    enum class Kind { Done, Transfer, SettingsMissing };
    Kind kind = Kind::Done;
    std::string message;
};
/// Copies the remote folder into `local_dir` with "cloud_download_progress" events, then makes
/// sure settings.json is there (recovering it from a conflict copy on the remote).
PullResult pull_project(rclone::RcClient& client, SyncHost& host, const std::string& remote_path,
                        const std::filesystem::path& local_dir, std::chrono::milliseconds timeout);

struct RemoteProject {
    std::string name;
    std::string remote_path;
};
/// The folders directly under the base that hold a settings.json. Throws RcloneError when the
/// base cannot be listed (a missing base lists as empty).
std::vector<RemoteProject> list_remote_projects(const rclone::RcloneEngine& engine, const std::string& remote_name,
                                                const std::string& remote_base);

/// Copies the project to its remote folder (never project.json, never per-machine files), then
/// reconciles project.json with the remote. Events: "uploading", then "idle" and
/// "cloud_sync_upload_done", or "offline"/"error" and "cloud_sync_upload_error".
void upload_project_task(std::shared_ptr<SyncHost> host, std::string remote_name, std::string remote_base,
                         std::filesystem::path project_root, std::string project_name, rclone::RcloneEngine engine,
                         CloudSyncState state, std::chrono::milliseconds timeout = std::chrono::seconds(300));

/// Copies one backup archive into backups/ of the project's remote folder, then sends
/// "cloud_sync_backup_uploaded" whatever the outcome. Nothing at all when the engine is not ready.
void upload_backup_task(std::shared_ptr<SyncHost> host, std::string remote_name, std::string remote_base,
                        std::string display_name, std::filesystem::path project_root, std::filesystem::path archive,
                        rclone::RcloneEngine engine, CloudSyncState state,
                        std::chrono::milliseconds timeout = std::chrono::seconds(120));

/// Pulls `remote_path` into `local_dest`: "syncing", then "idle" and "cloud_sync_restore_done",
/// or "offline"/"error" and "cloud_sync_restore_error".
void restore_task(std::shared_ptr<SyncHost> host, std::string remote_path, std::filesystem::path local_dest,
                  rclone::RcloneEngine engine, std::chrono::milliseconds timeout = std::chrono::seconds(600));

/// Creates a new project folder <name>.vantrel (or <name>_N.vantrel) under `dest_parent`, pulls
/// into it and answers its path. A failed pull removes the folder again. Throws std::runtime_error
/// with the message the command answers.
std::filesystem::path download_project(SyncHost& host, const rclone::RcloneEngine& engine,
                                       const std::string& remote_path, const std::string& project_name,
                                       const std::filesystem::path& dest_parent,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(600));

}  // namespace vantrel::cloud_sync
