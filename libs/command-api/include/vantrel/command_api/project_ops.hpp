#pragma once
// Opening, creating and activating a project, shared by the project commands, the project import
// and the agents' tools; the handling of the project watcher's events; and the binder reload after
// a sync. Open and create run on the caller's thread (never the window's) and answer only after
// the activation, so the binder, index connection and watcher of the new project are in place
// when the answer arrives.
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/backup_service/backup.hpp"
#include "vantrel/command_api/app_context.hpp"
#include "vantrel/command_api/conflict_state.hpp"
#include "vantrel/command_api/error.hpp"
#include "vantrel/fs_watcher/own_write_registry.hpp"
#include "vantrel/fs_watcher/watch_channel.hpp"
#include "vantrel/project_lifecycle/errors.hpp"
#include "vantrel/project_lifecycle/open.hpp"

namespace vantrel::command_api {

/// The answer of the open, create and import commands: the root exactly as the caller sent it,
/// the settings' name, and the damaged files the open kept aside.
struct OpenedProjectDto {
    std::string root;
    std::string name;
    std::vector<project_lifecycle::SetAsideFile> set_aside;
};
/// {"root", "name"} in that order, then, when the open kept damaged files aside, "set_aside": a
/// list of {"what": "binder" | "settings" | "snapshots", "kept": the kept copy's path}.
nlohmann::ordered_json to_json(const OpenedProjectDto& dto);

/// A lifecycle failure as the commands answer it: kind "io" with the error's text, or kind
/// "conflict" for a creation refused over an existing project. No details.
CommandError project_error_to_command_error(const project_lifecycle::ProjectError& e);

/// The project's per-machine cache folder under the application data folder (created, with the
/// project's id marker, when missing); none (logged) when it cannot be had.
std::optional<std::filesystem::path> project_cache_dir(AppContext& app, const std::filesystem::path& root);

/// The folder the project's binder, backups, snapshots and watcher are keyed by: the root made
/// absolute, without "." parts or a trailing separator.
std::filesystem::path state_root(const std::filesystem::path& root);

/// Makes an opened project the open project of every managed state: the binder tree (built from
/// the layout, with the trashed nodes), the backups target (settling the machine's backups-folder
/// override), a fresh index connection, the snapshot root, and a running watcher with its event
/// task. Each state is replaced under its own lock; failures are logged and never stop the
/// activation. Consumes `opened`.
void activate_project(AppContext& app, project_lifecycle::OpenedProject opened,
                      const std::optional<std::filesystem::path>& cache);

/// Where backups of the project at `root` go: the open project's target when it is the open
/// project, else the folder its opening would choose on this machine. Never fails.
backup_service::BackupTarget backup_target_for(AppContext& app, const std::filesystem::path& root);

/// The body of open_project_cmd: cache folder, legacy migration, open, file-access scope,
/// activation (and the on-open sync when cloud sync is connected). Throws CommandError (kind
/// "invalid_input" for a path that is not absolute) and the lifecycle's ProjectError for a failed
/// open (answered by project_error_to_command_error); the previously open project then stays open.
OpenedProjectDto open_project_op(AppContext& app, const std::string& path);
/// The same chain without the on-open sync, for the project import.
OpenedProjectDto open_imported_project_op(AppContext& app, const std::string& path);
/// The body of create_project_cmd. Refuses a path that is not absolute (CommandError, kind
/// "invalid_input") and a folder that already holds a project (ProjectError AlreadyExists, answered
/// "conflict"), nothing written; a failed creation throws the lifecycle's ProjectError.
OpenedProjectDto create_project_op(AppContext& app, const std::string& path, const std::string& name,
                                   const std::optional<std::string>& language);

/// Rebuilds the open binder from the disk after a sync rewrote project.json: merge, write back a
/// repair-only merge (unless project.json changed meanwhile), new tree with the trashed nodes,
/// index realignment, then "binder-reload" (payload null). Never throws; failures are logged.
void reload_binder_after_sync(AppContext& app, const std::filesystem::path& root);

/// How long the layout merge waits before testing missing files again (2 s unless a test sets it).
std::chrono::milliseconds merge_retest_wait(AppContext& app);
void set_merge_retest_wait(AppContext& app, std::chrono::milliseconds wait);

// ---- the project watcher's events ----

/// Handles one watcher event of the project at `root`: new documents, canvases and images become
/// binder nodes ("binder-node-added", project.json rewritten), a removed image leaves the binder
/// ("binder-node-removed"), other changes are announced as "document-changed" unless they are
/// echoes of the application's own writes. Events of a project that is no longer the open one
/// are dropped. Never throws.
void handle_watch_event(AppContext& app, const std::filesystem::path& root, fs_watcher::OwnWriteRegistry& registry,
                        const fs_watcher::WatchEvent& event);
/// Drains the channel with handle_watch_event until it closes. Runs as a background task.
void watcher_event_loop(AppContext& app, std::filesystem::path root, fs_watcher::WatchReceiver receiver,
                        std::shared_ptr<fs_watcher::OwnWriteRegistry> registry);
/// Stops the open project's watcher and waits until every event task of this application ended
/// (tests and shutdown: afterwards no task touches `app`).
void stop_project_watcher(AppContext& app);

/// {"path", "localVersion", "remoteVersion", "kind"}.
nlohmann::ordered_json to_json(const ConflictEntry& entry);

/// Files a sync service's conflict copy of a known document: settled (the copy carries nothing
/// the source lacks) -> moved under conflicts/ and "document-changed" for the source; otherwise
/// listed as a pending "copy" conflict. False when the file is no conflict copy of a document the
/// binder knows (it then becomes an ordinary new node).
bool auto_resolve_conflict_copy(AppContext& app, const std::filesystem::path& root,
                                fs_watcher::OwnWriteRegistry& registry, const std::filesystem::path& abs,
                                const std::filesystem::path& rel_native, const std::string& rel,
                                const std::optional<std::string>& id);
/// Adds a pending "copy" conflict (once per source and copy) and announces the project's
/// conflict status and list ("cloud_sync_status", "cloud_sync_conflicts_updated").
void surface_conflict_copy(AppContext& app, const std::string& root_text, const std::string& source_rel,
                           const std::string& copy_rel);
/// The pending conflict copies of a project (keyed by the root as text).
std::vector<ConflictEntry> pending_conflict_copies(AppContext& app, const std::string& root_text);

}  // namespace vantrel::command_api
