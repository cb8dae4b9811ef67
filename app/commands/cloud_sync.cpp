// Commands of cloud sync and of the rclone engine: installing, starting and stopping rclone, the
// connection dialogue, uploads, the remote project list, download and restore, the two-way sync
// by hand, the status, and the conflicts the writer settles. Long work runs in the background and
// reports through "rclone_status", "cloud_sync_status" and the other cloud-sync events.
#include <algorithm>

#include "commands/commands.hpp"
#include "error_map.hpp"
#include "vantrel/cloud_sync/conflicts.hpp"
#include "vantrel/cloud_sync/faults.hpp"
#include "vantrel/cloud_sync/remote.hpp"
#include "vantrel/cloud_sync/rules.hpp"
#include "vantrel/cloud_sync/sync.hpp"
#include "vantrel/command_api/cloud_sync_hooks.hpp"
#include "vantrel/command_api/conflict_state.hpp"
#include "vantrel/command_api/settings.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/text.hpp"
#include "vantrel/rclone/calls.hpp"

namespace vantrel::app::commands {
using command_api::Invocation;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace cs = cloud_sync;

namespace {

rclone::RcloneEngine& rclone_engine_of(Invocation& inv) { return inv.ctx().states.rclone.engine; }
cs::CloudSyncState& state_of(Invocation& inv) { return inv.ctx().states.cloud_sync; }

// Takes the context rather than the Invocation because background tasks call it after their
// command has already answered.
void emit_status(command_api::AppContext* app, const rclone::RcloneStatus& s) {
    command_api::emit_event(*app, "rclone_status", rclone::to_json(s));
}

// ---- rclone ----

ordered_json rclone_install(Invocation& inv) {
    // The task gets its own copy of the engine and a plain pointer to the application context,
    // never the Invocation, which may be gone by the time the task runs. The context itself must
    // outlive the task.
    rclone::RcloneEngine engine = rclone_engine_of(inv);
    command_api::AppContext* app = &inv.ctx();
    command_api::host_spawn([engine, app]() mutable {
        try {
            // Asked before provisioning, so that the answer tells whether a daemon ran before the
            // install and hence whether one should run after it.
            const bool running = engine.endpoint().has_value();
            engine.provision([app](const rclone::RcloneStatus& s) { emit_status(app, s); });
            // A daemon of the rclone on PATH gives way to the build just installed.
            if (running) {
                engine.start();
                emit_status(app, rclone::RcloneStatus::ready());
            } else {
                // Nothing ran before, so the install does not start a daemon by itself: the engine
                // is reported as installed but stopped.
                emit_status(app, rclone::RcloneStatus::stopped());
            }
        } catch (const rclone::RcloneError& e) {
            // The command has already answered null, so this event is the only way the failure
            // reaches the page.
            emit_status(app, rclone::RcloneStatus::error(e.what()));
        }
    });
    return nullptr;
}

// The null answer says only that the start was requested. Whether the daemon came up is told later
// by an "rclone_status" event, ready or error.
ordered_json rclone_start(Invocation& inv) {
    rclone::RcloneEngine engine = rclone_engine_of(inv);
    command_api::AppContext* app = &inv.ctx();
    command_api::host_spawn([engine, app]() mutable {
        try {
            engine.start();
            emit_status(app, rclone::RcloneStatus::ready());
        } catch (const rclone::RcloneError& e) {
            emit_status(app, rclone::RcloneStatus::error(e.what()));
        }
    });
    return nullptr;
}

ordered_json rclone_stop(Invocation& inv) {
    rclone::RcloneEngine engine = rclone_engine_of(inv);
    command_api::AppContext* app = &inv.ctx();
    command_api::host_spawn([engine, app]() mutable {
        engine.stop();
        // Sent after stop() has returned, so listeners do not hear "stopped" while the engine is
        // still being shut down.
        emit_status(app, rclone::RcloneStatus::stopped());
    });
    return nullptr;
}

ordered_json rclone_get_status(Invocation& inv) {
    auto& engine = rclone_engine_of(inv);
    auto s = engine.status();
    // The engine can still report NotInstalled although an rclone is there to run; is_installed()
    // settles it, and the page sees "stopped", which offers a start instead of an install. Every
    // other status goes out unchanged.
    if (s.kind == rclone::RcloneStatus::Kind::NotInstalled && engine.is_installed()) return rclone::to_json(rclone::RcloneStatus::stopped());
    return rclone::to_json(s);
}

// ---- connection ----

ordered_json connect_step(const rclone::ConfigQuestion& q) {
    ordered_json j = ordered_json::object();
    j["state"] = q.state;
    // Going through text yields an ordered_json whatever JSON type `option` has. A step without a
    // question gives null here.
    j["question"] = q.option.is_null() ? ordered_json(nullptr) : ordered_json::parse(q.option.dump());
    // An empty state token marks the end of the dialogue: state "" gives done = true, any other
    // token gives done = false and has to be sent back with the next answer.
    j["done"] = q.state.empty();
    return j;
}

// Revives an rclone that has exited before testing readiness, since testing first would refuse a
// daemon that could have been brought back. The caller supplies the text of the refusal. `body`
// runs before this returns, so the lambdas may capture the caller's locals by reference.
template <class F>
ordered_json with_client(Invocation& inv, const char* not_ready, F body) {
    command_api::revive_rclone_if_exited(inv.ctx());
    if (!cs::rclone_is_ready(rclone_engine_of(inv))) throw command_api::internal_error(not_ready);
    rclone::RcClient client = rclone::RcClient::from_engine(rclone_engine_of(inv));
    return body(client);
}

// Opens the dialogue and answers its first step. The page then repeats connect_continue with the
// last state as stateToken until "done" is true, and connect_finish records the result.
ordered_json connect_start(Invocation& inv) {
    const auto name = inv.arg<std::string>("remoteName");
    const auto type = inv.arg<std::string>("remoteType");
    return with_client(inv, "rclone daemon not running; call rclone_start first",
                       [&](rclone::RcClient& c) { return connect_step(rclone::rc_config_create(c, name, type)); });
}

ordered_json connect_continue(Invocation& inv) {
    const auto name = inv.arg<std::string>("remoteName");
    const auto type = inv.arg<std::string>("remoteType");
    const auto token = inv.arg<std::string>("stateToken");
    const auto result = inv.arg<std::string>("result");
    return with_client(inv, "rclone daemon not running", [&](rclone::RcClient& c) {
        return connect_step(rclone::rc_config_continue(c, name, type, token, result));
    });
}

// Makes no rclone call: it puts the connection into the live state for this run and into the
// settings so that it can outlast it. disconnect removes the same two keys, so the key names must
// match in both places.
ordered_json connect_finish(Invocation& inv) {
    const auto name = inv.arg<std::string>("remoteName");
    const auto base = inv.arg<std::string>("remoteBase");
    state_of(inv).set_connection(name, base);
    command_api::settings_set(inv.ctx(), "cloudSync.remoteName", name);
    command_api::settings_set(inv.ctx(), "cloudSync.remoteBase", base);
    return nullptr;
}

ordered_json disconnect(Invocation& inv) {
    // Read before the state is cleared further down, because deleting the remote from rclone's
    // configuration needs the name. With no name, rclone is neither revived nor called.
    const std::string name = state_of(inv).remote_name();
    if (!name.empty()) command_api::revive_rclone_if_exited(inv.ctx());
    if (!name.empty() && cs::rclone_is_ready(rclone_engine_of(inv))) {
        try {
            rclone::RcClient client = rclone::RcClient::from_engine(rclone_engine_of(inv));
            rclone::rc_config_delete(client, name);
        } catch (const rclone::RcloneError& e) {
            // Only a warning: a remote that rclone cannot delete must not keep the writer
            // connected. The same holds when rclone is not ready, where the deletion is skipped
            // altogether.
            logging::warn("cloud_sync", "disconnect: the remote {} could not be removed from rclone's configuration: {}", name,
                          e.what());
        }
    }
    // Runs whatever happened to rclone's own configuration, so after this command the application
    // holds no connection in memory or in its settings.
    state_of(inv).disconnect();
    command_api::settings_remove(inv.ctx(), "cloudSync.remoteName");
    command_api::settings_remove(inv.ctx(), "cloudSync.remoteBase");
    return nullptr;
}

ordered_json get_connection(Invocation& inv) {
    ordered_json j = ordered_json::object();
    // Connected means here that a remote name is set; an empty remoteBase does not count against
    // it.
    j["connected"] = !state_of(inv).remote_name().empty();
    j["remoteName"] = state_of(inv).remote_name();
    j["remoteBase"] = state_of(inv).remote_base();
    return j;
}

// ---- transfers ----

ordered_json upload_now(Invocation& inv) {
    const auto root = inv.arg<std::string>("projectRoot");
    const auto name = inv.arg<std::string>("projectName");
    // A blank project root or a missing connection is answered with null and no error, so a null
    // answer does not prove that an upload was started.
    if (platform::trim_ascii_space(root).empty() || !state_of(inv).connected()) return nullptr;
    command_api::revive_rclone_if_exited(inv.ctx());
    if (!cs::rclone_is_ready(rclone_engine_of(inv))) throw command_api::internal_error("rclone not ready");
    auto host = command_api::make_sync_host(inv.ctx());
    // Copied now, so the upload keeps the remote it was started for even if the connection changes
    // while it runs.
    const std::string rn = state_of(inv).remote_name(), rb = state_of(inv).remote_base();
    rclone::RcloneEngine engine = rclone_engine_of(inv);
    cs::CloudSyncState state = state_of(inv);
    // Everything is captured by value because the command returns at once and its locals end with
    // it.
    command_api::host_spawn([host, rn, rb, root, name, engine, state] {
        cs::upload_project_task(host, rn, rb, fs::path(root), name, engine, state);
    });
    return nullptr;
}

ordered_json list_remote_projects(Invocation& inv) {
    const std::string rn = state_of(inv).remote_name();
    // No connection is an empty list, not an error, and returns before rclone is revived. Once
    // connected, an engine that is not ready throws instead, so the page can tell the two apart.
    if (rn.empty()) return ordered_json::array();
    command_api::revive_rclone_if_exited(inv.ctx());
    if (!cs::rclone_is_ready(rclone_engine_of(inv))) throw command_api::internal_error("the sync engine is not ready");
    // A remote that cannot be listed is an error (its rclone failure), never an empty remote.
    ordered_json out = ordered_json::array();
    for (const auto& p : cs::list_remote_projects(rclone_engine_of(inv), rn, state_of(inv).remote_base())) {
        ordered_json j = ordered_json::object();
        j["name"] = p.name;
        j["remotePath"] = p.remote_path;
        out.push_back(std::move(j));
    }
    return out;
}

// A remote path from the page must name a project folder directly under the connected base; any
// other is the page's input at fault, answered as such.
void check_remote_path(Invocation& inv, const std::string& remote_path) {
    // Compared with the connection as it is at the time of the call, so a path listed under an
    // earlier remote is refused after the writer connects to another.
    if (!cs::remote_path_within_base(remote_path, state_of(inv).remote_name(), state_of(inv).remote_base()))
        throw command_api::invalid_input_error("remote path is not a project folder of the connected remote: " + remote_path);
}

// A local folder from the page must be a plain absolute path the writer chose (a dialog pick or an
// opened project) or lie in the application's own projects folder.
void check_local_dest(Invocation& inv, const std::string& dest) {
    if (!command_api::is_chosen_local_folder(dest, inv.ctx().asset_scope, inv.ctx().app_data_dir))
        throw command_api::invalid_input_error("destination folder was not chosen by the writer: " + dest);
}

// Both paths are checked before the task is spawned, so a bad one is answered as this command's
// error; once spawned, the task has only the sync host to report through.
ordered_json restore(Invocation& inv) {
    const auto remote_path = inv.arg<std::string>("remotePath");
    const auto local_dest = inv.arg<std::string>("localDest");
    command_api::revive_rclone_if_exited(inv.ctx());
    if (!cs::rclone_is_ready(rclone_engine_of(inv))) throw command_api::internal_error("rclone not ready");
    check_remote_path(inv, remote_path);
    check_local_dest(inv, local_dest);
    auto host = command_api::make_sync_host(inv.ctx());
    rclone::RcloneEngine engine = rclone_engine_of(inv);
    command_api::host_spawn([host, remote_path, local_dest, engine] {
        cs::restore_task(host, remote_path, fs::path(local_dest), engine);
    });
    return nullptr;
}

// Unlike restore, the download runs inside the command: the answer comes only when it has finished
// and carries the resulting folder, and a failure is thrown to the caller.
ordered_json download_project(Invocation& inv) {
    const auto remote_path = inv.arg<std::string>("remotePath");
    const auto name = inv.arg<std::string>("projectName");
    const auto parent = inv.arg<std::string>("destParent");
    command_api::revive_rclone_if_exited(inv.ctx());
    if (!cs::rclone_is_ready(rclone_engine_of(inv))) throw command_api::internal_error("rclone not ready");
    // Checked before check_local_dest so that a blank folder gets its own message instead of "not
    // chosen by the writer".
    if (platform::trim_ascii_space(parent).empty()) throw command_api::invalid_input_error("destination folder must not be empty");
    check_remote_path(inv, remote_path);
    check_local_dest(inv, parent);
    auto host = command_api::make_sync_host(inv.ctx());
    try {
        fs::path dest = cs::download_project(*host, rclone_engine_of(inv), remote_path, name, fs::path(parent));
        return platform::path_to_text(dest);
    } catch (const std::runtime_error& e) {
        // Turns the failure text into the command error the page expects; the path checks above
        // lie outside the try block and keep their own error kind.
        throw cloud_error(e.what());
    }
}

// ---- two-way sync and status ----

ordered_json manual_result(cs::ManualSyncResult r) {
    ordered_json j = ordered_json::object();
    j["kind"] = cs::manual_sync_result_name(r);
    return j;
}

ordered_json bisync_now(Invocation& inv) {
    const auto root = inv.arg<std::string>("projectRoot");
    const auto name = inv.arg<std::string>("projectName");
    // Revives rclone only when there is a connection, so a request without one does not start a
    // daemon for nothing. The request is made either way, and its outcome comes back as "kind".
    if (state_of(inv).connected()) command_api::revive_rclone_if_exited(inv.ctx());
    return manual_result(
        cs::request_manual_bisync(root, name, command_api::make_sync_host(inv.ctx()), rclone_engine_of(inv), state_of(inv)));
}

// Takes the same path as bisync_now, with the same rule for reviving rclone, but hands over to the
// retry of a stuck sync.
ordered_json retry_stuck(Invocation& inv) {
    const auto root = inv.arg<std::string>("projectRoot");
    const auto name = inv.arg<std::string>("projectName");
    if (state_of(inv).connected()) command_api::revive_rclone_if_exited(inv.ctx());
    return manual_result(
        cs::retry_stuck_bisync(root, name, command_api::make_sync_host(inv.ctx()), rclone_engine_of(inv), state_of(inv)));
}

ordered_json cloud_sync_get_status(Invocation& inv) {
    const cs::CloudSyncStatus status = cs::status_for_command(rclone_engine_of(inv), state_of(inv));
    // An engine failure is told in the writer's words, as the status events tell it.
    if (status.kind == cs::CloudSyncStatus::Kind::Error)
        return cs::failure_status_json(status.project_root, cs::describe_cloud_failure(status.message));
    return cs::to_json(status);
}

// Conflict copies that another sync service left in the project are filed by the project
// watcher; they join the list while their copy is still on disk.
void adopt_copy_conflicts(Invocation& inv, const std::string& root) {
    // The watcher's entries are copied under their own lock, which is released before the sync
    // state is locked. The two locks are never held together here, so no lock order has to be kept
    // between them.
    std::vector<command_api::ConflictEntry> copies;
    {
        auto g = inv.ctx().states.conflicts.pending.lock_ignoring_poison();
        auto it = g->find(root);
        if (it != g->end()) copies = it->second;
    }
    if (copies.empty()) return;
    auto g = state_of(inv).lock();
    // operator[] creates an empty list for a project that has none yet; the erase at the end
    // removes it again if nothing was added.
    auto& list = g->pending_conflicts[root];
    for (const auto& c : copies) {
        if (c.kind != "copy") continue;
        std::error_code ec;
        // remote_version is used as a path below the project root. A copy that is gone, or cannot
        // be examined, is passed over, since exists() answers false on an error.
        if (!fs::exists(fs::path(root) / c.remote_version, ec)) continue;
        bool known = false;
        // Path and remote_version together identify a copy, so calling this again adds nothing.
        // Two copies of a.md named a-1.md and a-2.md are both kept, while a second entry for a.md
        // and a-1.md is dropped.
        for (const auto& e : list) known = known || (e.kind == "copy" && e.path == c.path && e.remote_version == c.remote_version);
        if (known) continue;
        // The watcher and the sync state use different ConflictEntry types, so the fields are
        // carried over one by one.
        cs::ConflictEntry e;
        e.path = c.path;
        e.local_version = c.local_version;
        e.remote_version = c.remote_version;
        e.kind = "copy";
        list.push_back(std::move(e));
    }
    // Leaves no empty list behind, so a project without conflicts has no entry in the map.
    if (list.empty()) g->pending_conflicts.erase(root);
}

// Drops the watcher's entries for a settled path; otherwise the next adopt_copy_conflicts would
// bring the conflict back while its copy is still on disk. It removes entries of any kind for that
// path, and a project without entries is left alone.
void forget_copy_conflicts(Invocation& inv, const std::string& root, const std::string& path) {
    auto g = inv.ctx().states.conflicts.pending.lock_ignoring_poison();
    auto it = g->find(root);
    if (it == g->end()) return;
    std::erase_if(it->second, [&](const command_api::ConflictEntry& e) { return e.path == path; });
}

ordered_json list_conflicts(Invocation& inv) {
    const auto root = inv.arg<std::string>("projectRoot");
    // Listing also writes: copies found by the watcher are merged into the sync state first, so
    // that the answer holds both sorts of conflict.
    adopt_copy_conflicts(inv, root);
    return cs::to_json(state_of(inv).conflicts_for_project(root));
}

ordered_json resolve_conflict(Invocation& inv) {
    const auto root = inv.arg<std::string>("projectRoot");
    const auto path = inv.arg<std::string>("conflictPath");
    const auto keep = inv.arg<std::string>("keep");
    // Adopted first, so that a copy filed since the last listing is already in the sync state when
    // the resolver looks for the path.
    adopt_copy_conflicts(inv, root);
    try {
        cs::resolve_conflict(*command_api::make_sync_host(inv.ctx()), state_of(inv), root, path, keep);
    } catch (const std::runtime_error& e) {
        // Throwing here skips the forgetting below, so after a failed resolution the watcher's
        // entry stays and the conflict can be tried again.
        throw command_api::internal_error(e.what());
    }
    forget_copy_conflicts(inv, root, path);
    return nullptr;
}

ordered_json acknowledge_conflict(Invocation& inv) {
    const auto root = inv.arg<std::string>("projectRoot");
    const auto path = inv.arg<std::string>("conflictPath");
    cs::acknowledge_conflict(*command_api::make_sync_host(inv.ctx()), state_of(inv), root, path);
    return nullptr;
}

}  // namespace

// The page knows these handlers by the quoted names, and most carry a "cloud_sync_" prefix that
// the functions lack, so a function can be renamed freely but a string cannot.
void register_cloud_sync_commands(CommandTable& t) {
    t.add("rclone_get_status", Arm::Spawned, rclone_get_status);
    t.add("rclone_install", Arm::Spawned, rclone_install);
    t.add("rclone_start", Arm::Spawned, rclone_start);
    t.add("rclone_stop", Arm::Spawned, rclone_stop);
    t.add("cloud_sync_connect_start", Arm::Spawned, connect_start);
    t.add("cloud_sync_connect_continue", Arm::Spawned, connect_continue);
    t.add("cloud_sync_connect_finish", Arm::Spawned, connect_finish);
    t.add("cloud_sync_disconnect", Arm::Spawned, disconnect);
    t.add("cloud_sync_get_connection", Arm::Spawned, get_connection);
    t.add("cloud_sync_upload_now", Arm::Spawned, upload_now);
    t.add("cloud_sync_list_remote_projects", Arm::Spawned, list_remote_projects);
    t.add("cloud_sync_restore", Arm::Spawned, restore);
    t.add("cloud_sync_download_project", Arm::Spawned, download_project);
    t.add("cloud_sync_bisync_now", Arm::Spawned, bisync_now);
    t.add("cloud_sync_retry_stuck", Arm::Spawned, retry_stuck);
    t.add("cloud_sync_resolve_conflict", Arm::Spawned, resolve_conflict);
    t.add("cloud_sync_acknowledge_conflict", Arm::Spawned, acknowledge_conflict);
    t.add("cloud_sync_get_status", Arm::Spawned, cloud_sync_get_status);
    t.add("cloud_sync_list_conflicts", Arm::Spawned, list_conflicts);
}

}  // namespace vantrel::app::commands
