/*
 * Ties the application's state to the cloud sync engine. init_cloud_sync restores a saved
 * connection and starts the rclone engine in the background, and shutdown_cloud_sync stops it.
 * Between the two, the hooks for save, open, focus and backup hand work to the sync code, after
 * reviving an engine that died. The sync code reaches back into the application through the host
 * that make_sync_host builds. The hooks log the standard exceptions they catch, so trouble with
 * sync does not fail the save or open that led to it.
 */
#include "vantrel/command_api/binder_state.hpp"
#include "vantrel/command_api/cloud_sync_hooks.hpp"

#include "vantrel/backup_service/backup.hpp"
#include "vantrel/cloud_sync/remote.hpp"
#include "vantrel/cloud_sync/sync.hpp"
#include "vantrel/command_api/app_context.hpp"
#include "vantrel/command_api/events.hpp"
#include "vantrel/command_api/hash_registry_state.hpp"
#include "vantrel/command_api/project_ops.hpp"
#include "vantrel/command_api/settings.hpp"
#include "vantrel/document_revision/identity.hpp"
#include "vantrel/fs_watcher/own_write_registry.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/project_manager/settings.hpp"
#include "vantrel/rclone/status.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace fs = std::filesystem;

namespace vantrel::command_api {

namespace {

constexpr const char* kTarget = "cloud_sync::connection";

// Lets the sync code act on the application without knowing AppContext. It holds nothing but a
// reference, so several hosts can exist at once, but the AppContext must outlive each of them,
// including those held by background tasks.
class AppSyncHost : public cloud_sync::SyncHost {
public:
    explicit AppSyncHost(AppContext& app) : app_(app) {}
    void emit_event(const std::string& name, nlohmann::ordered_json payload) override {
        // The qualified name is needed: inside the class a plain emit_event finds this member and
        // hides the free function. The same goes for project_cache_dir below.
        command_api::emit_event(app_, name, std::move(payload));
    }
    std::optional<fs::path> project_cache_dir(const fs::path& root) override {
        return command_api::project_cache_dir(app_, root);
    }
    void record_own_write(const fs::path& path, const std::string& hash) override {
        // Goes into the same registry that record_own_save fills for saved documents, so a file
        // written by the sync counts as the application's own change.
        fs_watcher::record_own_write(*app_.states.hash_registry.registry, path, hash);
    }
    void reload_binder(const fs::path& root) override {
        // Only the open project has a binder to rebuild.
        bool open = false;
        {
            // The guard lives only in this block, so the binder lock is no longer held when the
            // reload starts. A root that is not the open project ends here without any effect.
            auto g = app_.states.binder.tree.lock_ignoring_poison();
            open = g->has_value() && (*g)->root == state_root(root);
        }
        if (open) reload_binder_after_sync(app_, root);
    }
    std::string installation_id() override { return document_revision::installer_id(); }
    void spawn(std::function<void()> task) override { host_spawn(std::move(task)); }
    void back_up_before_restore(const fs::path& root) override {
        const backup_service::BackupTarget target = backup_target_for(app_, root);
        // With ec passed in, a folder that cannot be created does not throw here; write_backup
        // comes next and reports its own failure as a BackupError.
        std::error_code ec;
        fs::create_directories(target.backups_dir, ec);
        command_api::emit_event(app_, "backup_started", nullptr);
        try {
            // No thinning now: it could delete the backup the writer restores from next.
            auto written = backup_service::write_backup(target.root, target.backups_dir, "Before restore",
                                                        util_io::now_timestamp());
            command_api::emit_json_event(app_, "backup_done", written.filename);
        } catch (const backup_service::BackupError& e) {
            // Passed on instead of logged, unlike in the hooks below, so the caller learns that
            // there is no backup. In that case backup_started has gone out without a backup_done.
            throw std::runtime_error(std::string("could not back up the project before restoring: ") + e.what());
        }
    }

private:
    AppContext& app_;
};

}  // namespace

// Declared ahead because cloud_sync_on_focus names it before its definition.
void cloud_sync_focus_task(AppContext& app);

std::shared_ptr<cloud_sync::SyncHost> make_sync_host(AppContext& app) { return std::make_shared<AppSyncHost>(app); }

void init_cloud_sync(AppContext& app) {
    try {
        auto& engine = app.states.rclone.engine;
        engine.set_data_dir(app.app_data_dir / "rclone");
        // The listener and the start task keep this pointer after the function has returned, so
        // the AppContext must live as long as they can run.
        AppContext* ctx = &app;
        engine.set_exit_listener(
            [ctx](const rclone::RcloneStatus& s) { emit_event(*ctx, "rclone_status", rclone::to_json(s)); });
        // Only a NotInstalled status is corrected to stopped when the program is present; another
        // status is left as it is.
        const bool installed = engine.is_installed();
        if (!installed)
            engine.set_status(rclone::RcloneStatus::not_installed());
        else if (engine.status().kind == rclone::RcloneStatus::Kind::NotInstalled)
            engine.set_status(rclone::RcloneStatus::stopped());
        auto name = settings_get_string(app, "cloudSync.remoteName");
        auto base = settings_get_string(app, "cloudSync.remoteBase");
        // A missing name or base, or an empty name, means no connection was saved. An empty base
        // is accepted.
        if (!name || !base || name->empty()) return;
        app.states.cloud_sync.set_connection(*name, *base);
        logging::info(kTarget, "cloud-sync: restored connection to remote '{}' (base '{}')", *name, *base);
        // Without an installed rclone the connection stays restored, but nothing is started.
        if (!installed || cloud_sync::rclone_is_ready(engine)) return;
        rclone::RcloneEngine copy = engine;
        host_spawn([copy, ctx]() mutable {
            // The task needs its own handler: the outer try no longer covers it once it runs in
            // the background.
            try {
                copy.start();
                emit_event(*ctx, "rclone_status", rclone::to_json(rclone::RcloneStatus::ready()));
            } catch (const rclone::RcloneError& e) {
                logging::warn(kTarget, "cloud-sync: auto-start failed: {}", e.what());
                emit_event(*ctx, "rclone_status", rclone::to_json(rclone::RcloneStatus::error(e.what())));
            }
        });
    } catch (const std::exception& e) {
        logging::warn(kTarget, "cloud-sync: start-up failed: {}", e.what());
    }
}

void revive_rclone_if_exited(AppContext& app) {
    auto& engine = app.states.rclone.engine;
    // Read once, because the same answer picks both whether to go on and which way to start:
    // restart_if_exited for a daemon that died, start for one that is not ready.
    const bool exited = engine.exited_unexpectedly();
    // Not ready without having died: the start of the application may still be starting it, or a
    // start failed. The writer's action needs it, so it is started (a start under way is waited
    // for); a daemon not installed is left to the install.
    if (!exited && (cloud_sync::rclone_is_ready(engine) || !engine.is_installed())) return;
    emit_event(app, "rclone_status", rclone::to_json(rclone::RcloneStatus::starting()));
    try {
        if (exited) {
            if (engine.restart_if_exited()) emit_event(app, "rclone_status", rclone::to_json(rclone::RcloneStatus::ready()));
        } else {
            engine.start();
            emit_event(app, "rclone_status", rclone::to_json(rclone::RcloneStatus::ready()));
        }
    } catch (const rclone::RcloneError& e) {
        // The failure is reported and not thrown, so callers go on to their next step even when
        // the engine did not come up.
        logging::warn(kTarget, "cloud-sync: rclone could not be started again: {}", e.what());
        emit_event(app, "rclone_status", rclone::to_json(rclone::RcloneStatus::error(e.what())));
    } catch (const std::exception& e) {
        logging::warn(kTarget, "cloud-sync: rclone could not be started again: {}", e.what());
    }
}

void shutdown_cloud_sync(AppContext& app) {
    try {
        app.states.rclone.engine.stop();
    } catch (const std::exception& e) {
        logging::warn(kTarget, "exit: the sync engine did not stop cleanly: {}", e.what());
    } catch (...) {
        // Leaving anyway: the daemon ends with its parent, and its leftover is reclaimed at the next start.
    }
}

void cloud_sync_after_save(AppContext& app) {
    try {
        if (!app.states.cloud_sync.connected()) return;
        // The save answers at once; a daemon that died is started again before the debounced sync.
        if (app.states.rclone.engine.exited_unexpectedly()) {
            AppContext* ctx = &app;
            host_spawn([ctx] { revive_rclone_if_exited(*ctx); });
        }
        std::optional<fs::path> open_root;
        {
            // The root is copied under the lock, and the lock is released before the display name
            // is looked up and the sync scheduled.
            auto g = app.states.snapshot.inner.lock_ignoring_poison();
            open_root = g->project_root;
        }
        if (!open_root) return;
        const fs::path root = *open_root;
        cloud_sync::schedule_sync_after_save(root, project_manager::project_display_name(root), make_sync_host(app),
                                             app.states.rclone.engine, app.states.cloud_sync);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "cloud-sync: could not schedule the sync after a save: {}", e.what());
    }
}

void cloud_sync_after_open(AppContext& app, const fs::path& root, const std::string& project_name) {
    try {
        if (app.states.cloud_sync.connected() && app.states.rclone.engine.exited_unexpectedly()) {
            // The open answers at once: the daemon is started again, then the open sync runs.
            AppContext* ctx = &app;
            // root and project_name are captured as copies, since the caller's references may be
            // gone when the task runs.
            host_spawn([ctx, root, project_name] {
                revive_rclone_if_exited(*ctx);
                try {
                    cloud_sync::start_triggered_sync(root, project_name, "open", make_sync_host(*ctx),
                                                     ctx->states.rclone.engine, ctx->states.cloud_sync);
                } catch (const std::exception& e) {
                    logging::warn(kTarget, "cloud-sync: could not start the sync on open: {}", e.what());
                }
            });
            // The task starts the sync itself; falling through would start it a second time.
            return;
        }
        cloud_sync::start_triggered_sync(root, project_name, "open", make_sync_host(app), app.states.rclone.engine,
                                         app.states.cloud_sync);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "cloud-sync: could not start the sync on open: {}", e.what());
    }
}

void cloud_sync_on_focus(AppContext& app) {
    // Called on the window's thread: the checks run in the background so the window never waits
    // for the binder's lock.
    if (!app.states.cloud_sync.connected()) return;
    host_spawn([&app] { cloud_sync_focus_task(app); });
}

void cloud_sync_focus_task(AppContext& app) {
    try {
        auto& state = app.states.cloud_sync;
        // Asked again because the connection may have ended between the focus and this task.
        if (!state.connected()) return;
        revive_rclone_if_exited(app);
        // A refused claim drops this focus sync instead of waiting. The claim covers only the
        // reading of the root.
        if (!state.try_claim_sync()) return;
        std::optional<fs::path> root;
        {
            auto g = app.states.binder.tree.lock_ignoring_poison();
            if (g->has_value()) root = (*g)->root;
        }
        // Given back before the root is checked, so the return without an open project does not
        // keep the claim.
        state.release_sync();
        if (!root) return;
        cloud_sync::start_triggered_sync(*root, project_manager::project_display_name(*root), "focus", make_sync_host(app),
                                         app.states.rclone.engine, state);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "cloud-sync: could not start the sync on focus: {}", e.what());
    }
}

void cloud_sync_after_backup(AppContext& app, const fs::path& root, const fs::path& archive) {
    try {
        auto& state = app.states.cloud_sync;
        if (!state.connected()) return;
        auto host = make_sync_host(app);
        rclone::RcloneEngine engine = app.states.rclone.engine;
        // Name and base are read now and copied into the task, so a later change of connection
        // does not redirect this upload.
        const std::string name = state.remote_name(), base = state.remote_base();
        const std::string display = project_manager::project_display_name(root);
        AppContext* ctx = &app;
        host_spawn([ctx, host, name, base, display, root, archive, engine, state] {
            revive_rclone_if_exited(*ctx);
            cloud_sync::upload_backup_task(host, name, base, display, root, archive, engine, state);
        });
    } catch (const std::exception& e) {
        logging::warn(kTarget, "cloud-sync: could not start the backup upload: {}", e.what());
    }
}

// Accepts a folder that the scope allows or that lies in the application's Projects folder. With
// app data in /data/app, both /data/app/Projects and /data/app/Projects/Novel pass by the second
// test, while /data/app/rclone needs the scope. The text is checked before a path is made from it.
bool is_chosen_local_folder(const std::string& dest, const app_context::AssetScope& scope, const fs::path& app_data_dir) {
    if (!app_context::is_plain_absolute_path(dest)) return false;
    const fs::path p(dest);
    return scope.is_allowed(p) || platform::is_within(p, app_data_dir / "Projects", platform::RootItself::Within);
}

}  // namespace vantrel::command_api
