/*
 * Moves whole projects between this machine and a remote through rclone jobs: uploads of a project
 * or a single backup archive, restores over an existing folder and downloads into a new one.
 * Uploads first ask resolve_remote_project_dir for the project's remote folder, which it remembers
 * in the shared state, and a project upload then reconciles the layout. Restores and downloads
 * both let pull_project fill a hidden staging folder beside the destination and put it in place
 * only when the pull is complete. Outcomes reach the app as status changes and events, and
 * download_project also throws on failure.
 */
#include "vantrel/cloud_sync/remote.hpp"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "vantrel/cloud_sync/faults.hpp"
#include "vantrel/cloud_sync/layout.hpp"
#include "vantrel/cloud_sync/rules.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/project_lifecycle/cache.hpp"

namespace fs = std::filesystem;

namespace vantrel::cloud_sync {

using rclone::RcClient;
using rclone::RcloneError;

namespace {

// Handed to wait_job for uploads and to job_poll_pause for pulls, so changing it affects both.
constexpr auto kPoll = std::chrono::milliseconds(500);

// The first candidate has no suffix and numbering starts at two: Novel, Novel_2, Novel_3.
std::string candidate_name(const std::string& base, int n) {
    return n == 1 ? base : base + "_" + std::to_string(n);
}

bool is_marker_entry(const std::string& name) {
    return name.size() >= 12 && name.starts_with(project_lifecycle::kProjectIdMarkerPrefix);
}

std::string remote_path_text(const fs::path& p) { return platform::path_to_text(p); }

}  // namespace

// Finds the remote folder that belongs to this project by trying numbered names until one is
// empty, carries this project's id marker, or carries no marker at all. RcloneError from a listing
// passes through to the caller, and nothing is cached in that case.
std::string resolve_remote_project_dir(const CloudSyncState& state, const rclone::RcloneEngine& engine,
                                       const std::string& remote_name, const std::string& remote_base,
                                       const std::string& project_name, const fs::path& project_root) {
    const std::string key = remote_path_text(project_root);
    {
        // The lock covers only the lookup and, further down, the store. The listings in between
        // are network calls, and holding the lock over them would stall everyone else who needs
        // the state.
        auto g = state.lock();
        auto it = g->remote_dir_cache.find(key);
        if (it != g->remote_dir_cache.end()) return remote_folder_path(remote_name, remote_base, it->second);
    }
    const std::string base_name = sanitize_project_name(project_name);
    // Without a project id `ours` stays empty and no marker can match, so only an empty or
    // unmarked folder can be chosen.
    std::optional<std::string> ours;
    if (auto id = project_lifecycle::ensure_project_id(project_root))
        ours = std::string(project_lifecycle::kProjectIdMarkerPrefix) + *id;
    std::optional<std::string> chosen;
    for (int n = 1; n <= 50 && !chosen; ++n) {
        const std::string candidate = candidate_name(base_name, n);
        RcClient client = RcClient::from_engine(engine);
        // A listing that fails for any other reason than a missing folder stops the resolution:
        // taking it for a free folder could put this project into another project's folder.
        auto items = rclone::rc_list(client, remote_folder_path(remote_name, remote_base, candidate));
        if (items.empty()) {
            chosen = candidate;
            break;
        }
        // All entries are looked at, because a folder may hold several markers and ours need not
        // come first. A folder whose markers all belong to other projects is passed over, and the
        // next number is tried.
        bool any_marker = false, mine = false;
        for (const auto& item : items) {
            if (!is_marker_entry(item.name)) continue;
            any_marker = true;
            if (ours && item.name == *ours) mine = true;
        }
        if (!any_marker || mine) chosen = candidate;
    }
    if (!chosen) {
        logging::warn(kLogTarget, "cloud-sync: project dir disambiguation exhausted for {}", base_name);
        chosen = base_name;
    }
    {
        // Only the folder name is stored, under the local root path; the full remote path is
        // rebuilt on each call.
        auto g = state.lock();
        g->remote_dir_cache[key] = *chosen;
    }
    return remote_folder_path(remote_name, remote_base, *chosen);
}

// Copies a remote project into `local_dir` and waits for the end. Failures of the rclone calls
// come back in the result and are not thrown, which download_project relies on when it calls this
// outside a try block. The two failure kinds differ: Transfer means the copy did not complete,
// SettingsMissing means it did but left no usable settings.json.
PullResult pull_project(RcClient& client, SyncHost& host, const std::string& remote_path, const fs::path& local_dir,
                        std::chrono::milliseconds timeout) {
    std::uint64_t job = 0;
    try {
        // This only starts the job and returns its number; the loop below learns the outcome by
        // asking for the job's status.
        job = rclone::rc_sync_copy(client, remote_path, remote_path_text(local_dir), pull_filter_rules());
    } catch (const RcloneError& e) {
        return {PullResult::Kind::Transfer, e.what()};
    }
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + timeout;
    while (true) {
        // The deadline is tested before each status request, so a zero timeout fails at once. A
        // job that ends during the last pause but is not seen before the deadline is reported as
        // timed out.
        if (std::chrono::steady_clock::now() >= deadline) {
            auto e = RcloneError::job_failed("job " + std::to_string(job) + " timed out after " +
                                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                                             "s");
            return {PullResult::Kind::Transfer, e.what()};
        }
        rclone::JobStatus s;
        try {
            s = rclone::rc_job_status(client, job);
        } catch (const RcloneError& e) {
            return {PullResult::Kind::Transfer, e.what()};
        }
        if (s.finished) {
            // A job can finish without having worked, so both the success flag and an empty error
            // text are required.
            if (!s.success || !s.error.empty()) return {PullResult::Kind::Transfer, s.error};
            break;
        }
        try {
            auto stats = rclone::rc_core_stats(client, job);
            nlohmann::ordered_json p = nlohmann::ordered_json::object();
            p["remotePath"] = remote_path;
            p["bytes"] = stats.bytes;
            p["totalBytes"] = stats.total_bytes;
            // JSON has no infinity or NaN, so an estimate that is missing or not finite is sent as
            // null.
            p["eta"] = stats.eta && std::isfinite(*stats.eta) ? nlohmann::ordered_json(*stats.eta)
                                                               : nlohmann::ordered_json(nullptr);
            host.emit_event("cloud_download_progress", std::move(p));
        } catch (const RcloneError&) {
            // Progress is a courtesy: a missed reading leaves the bar where it was until the next poll.
        }
        // Polled like any job: a pull's end is seen within a twentieth of the time it has run.
        std::this_thread::sleep_for(rclone::job_poll_pause(std::chrono::steady_clock::now() - start, kPoll));
    }
    std::error_code ec;
    // A finished copy does not prove that the project is usable. If settings.json is absent, one
    // of the conflict copies that a sync left on the remote is fetched under the regular name.
    if (fs::exists(local_dir / "settings.json", ec)) return {};
    std::vector<rclone::RcItem> items;
    try {
        items = rclone::rc_list(client, remote_path);
    } catch (const RcloneError& e) {
        return {PullResult::Kind::SettingsMissing, e.what()};
    }
    // The first name found in the listing is used: if both copies exist, conflict1 becomes
    // settings.json and conflict2 is not fetched under that name. A name that is not listed just
    // moves on to the next.
    for (const char* name : {"settings.json.conflict1", "settings.json.conflict2"}) {
        bool listed = false;
        for (const auto& i : items) listed = listed || i.name == name;
        if (!listed) continue;
        try {
            rclone::rc_copyfile(client, remote_path, name, remote_path_text(local_dir), "settings.json");
            return {};
        } catch (const RcloneError& e) {
            return {PullResult::Kind::SettingsMissing, std::string("could not pull ") + name + " from remote: " + e.what()};
        }
    }
    return {PullResult::Kind::SettingsMissing, "no settings.json or settings.json.conflict* found on the remote"};
}

// A folder counts as a project only if it holds settings.json directly. This costs one extra
// request per folder. An error while listing the base itself goes to the caller.
std::vector<RemoteProject> list_remote_projects(const rclone::RcloneEngine& engine, const std::string& remote_name,
                                                const std::string& remote_base) {
    const std::string base = remote_name + ":" + remote_base;
    RcClient client = RcClient::from_engine(engine);
    auto items = rclone::rc_list(client, base);
    std::vector<RemoteProject> out;
    for (const auto& item : items) {
        if (!item.is_dir) continue;
        std::string name = item.name;
        while (!name.empty() && name.back() == '/') name.pop_back();
        const std::string path = base + "/" + name;
        bool has_settings = false;
        try {
            has_settings = rclone::rc_stat(client, path, "settings.json");
        } catch (const RcloneError&) {
            // A folder that cannot be checked is left out, so that one failing request does not
            // lose the rest of the list.
            has_settings = false;
        }
        if (has_settings) out.push_back({name, path});
    }
    return out;
}

// Uploads the project and, only after that succeeded, reconciles the layout. The arguments are
// taken by value and the host is shared, so the task does not depend on the caller's variables
// while it runs. Rclone errors during the copy end as a status and an event, not as an exception.
void upload_project_task(std::shared_ptr<SyncHost> host, std::string remote_name, std::string remote_base,
                         fs::path project_root, std::string project_name, rclone::RcloneEngine engine,
                         CloudSyncState state, std::chrono::milliseconds timeout) {
    const std::string root = remote_path_text(project_root);
    emit_cloud_sync_status(*host, CloudSyncStatus::uploading(root));
    // Whether the optional is set marks the failure, not its text: a job that fails with an empty
    // error message still takes the failure path.
    std::optional<std::string> failure;
    std::string remote;
    try {
        RcClient client = RcClient::from_engine(engine);
        remote = resolve_remote_project_dir(state, engine, remote_name, remote_base, project_name, project_root);
        auto job = rclone::rc_sync_copy(client, root, remote + "/", upload_filter_rules());
        auto status = rclone::wait_job(client, job, kPoll, timeout);
        if (!(status.finished && status.success && status.error.empty())) failure = status.error;
    } catch (const RcloneError& e) {
        failure = e.what();
    }
    if (!failure) {
        // The layout base lives in the per-machine cache, so without that folder the reconcile is
        // skipped while the upload still counts as done.
        auto cache = host->project_cache_dir(project_root);
        if (!cache) {
            logging::warn(kLogTarget, "layout reconcile skipped: no per-machine cache directory for \"{}\"", root);
        } else {
            // PushOnly fits here because an upload brings no remote documents to this machine; a
            // layout that would need them waits for a full sync. With a nullopt result the
            // conflicts already shown are kept.
            auto flags = reconcile_layout(host.get(), project_root, *cache, remote, engine, ReconcileMode::PushOnly, false);
            if (flags) structural_conflict_messages(root, flags, state, *host);
        }
        emit_cloud_sync_status(*host, CloudSyncStatus::idle(root, now_timestamp()));
        host->emit_event("cloud_sync_upload_done", nullptr);
        return;
    }
    // rclone's text says what failed inside rclone; a project folder moved away on the remote
    // shows only as the copy's checks failing, so the folder is looked for first.
    const bool gone = !classify_network_error(*failure) && !remote.empty() && remote_folder_gone(engine, remote);
    const CloudFault fault = describe_cloud_failure(*failure, gone);
    // Being offline is a state of its own and not an error status, but the upload error event is
    // sent in both cases.
    if (fault.reason == "offline")
        emit_cloud_sync_status(*host, CloudSyncStatus::offline(root));
    else
        emit_cloud_failure(*host, root, fault);
    host->emit_event("cloud_sync_upload_error", fault.message);
}

// Copies one archive into the backups folder of the project's remote folder. If rclone is not
// ready it returns without any event.
void upload_backup_task(std::shared_ptr<SyncHost> host, std::string remote_name, std::string remote_base,
                        std::string display_name, fs::path project_root, fs::path archive, rclone::RcloneEngine engine,
                        CloudSyncState state, std::chrono::milliseconds timeout) {
    if (!rclone_is_ready(engine)) return;
    try {
        RcClient client = RcClient::from_engine(engine);
        const std::string remote =
            resolve_remote_project_dir(state, engine, remote_name, remote_base, display_name, project_root);
        // The job copies folders, not single files, so the archive's parent is the source and the
        // filter narrows it down. For /b/x.zip the source is /b with the rules "+ x.zip" and "-
        // *". Rclone uses the first rule that matches, so the include has to come before the
        // catch-all.
        const fs::path folder = archive.has_parent_path() ? archive.parent_path() : archive;
        std::vector<std::string> rules;
        // The name is escaped because rclone reads filter rules as patterns, and a bracket or star
        // in a file name would otherwise match something else.
        if (archive.has_filename()) rules.push_back("+ " + rclone::escape_filter_name(remote_path_text(archive.filename())));
        rules.push_back("- *");
        auto job = rclone::rc_sync_copy(client, remote_path_text(folder), remote + "/backups/", rules);
        (void)rclone::wait_job(client, job, kPoll, timeout);
    } catch (const RcloneError& e) {
        logging::warn(kLogTarget, "cloud-sync: backup upload of {} failed: {}", remote_path_text(archive), e.what());
    }
    host->emit_event("cloud_sync_backup_uploaded", remote_path_text(archive));
}

namespace {

// A hidden folder beside `dest` that the pull fills; named with the program's temporary prefix so
// that nothing takes it for a project while it is incomplete.
fs::path make_staging_dir(const fs::path& dest) {
    // Staging beside the destination keeps both normally on one file system, so the finished pull
    // can be renamed into place. A folder in the system's temporary directory might need a copy
    // instead.
    const fs::path parent = dest.parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw std::runtime_error("could not create destination folder: " + ec.message());
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The process id separates running programs and the counter separates calls within one of
        // them. For Novel.vantrel in process 4242 the first name is .~Novel.vantrel.pull.4242.0.
        const fs::path candidate = parent / (".~" + dest.filename().string() + ".pull." + std::to_string(::getpid()) +
                                             "." + std::to_string(counter.fetch_add(1)));
        // create_directory returns false without an error when the folder already exists, for
        // example one left behind by an earlier process with the same id; the next counter value
        // is tried then. A real error ends the search at once.
        if (fs::create_directory(candidate, ec)) return candidate;
        if (ec) throw std::runtime_error("could not create a folder beside " + remote_path_text(dest) + ": " + ec.message());
    }
    throw std::runtime_error("could not create a folder beside " + remote_path_text(dest));
}

// Used for clean-up, where an exception would hide the result being reported; a folder that stays
// behind is only logged.
void remove_folder_quietly(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) logging::warn(kLogTarget, "cloud-sync: could not remove {}: {}", remote_path_text(dir), ec.message());
}

// A link is not followed, so a link to an empty folder counts as occupied. A folder whose content
// cannot be read counts as occupied too, which sends a restore down the path that keeps existing
// files.
bool empty_or_missing(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) return true;
    return fs::is_directory(fs::symlink_status(dir, ec)) && fs::is_empty(dir, ec) && !ec;
}

// Moves every file of `from` to the same place under `into`, replacing what is there; files of
// `into` that `from` lacks stay. Each file arrives whole (a rename on one file system).
void move_into(const fs::path& from, const fs::path& into) {
    // Listed first: the folder is not read while files leave it.
    std::vector<std::pair<fs::path, bool>> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code st;
        // A link to a folder is entered as a file, so the link itself is moved and not what it
        // points to.
        entries.emplace_back(it->path().lexically_relative(from), it->is_directory(st) && !it->is_symlink(st));
    }
    if (ec) throw std::runtime_error("could not read " + remote_path_text(from) + ": " + ec.message());
    // The iterator yields a folder before its contents, and the list keeps that order, so each
    // parent exists in the target by the time its files are moved.
    for (const auto& [rel, is_dir] : entries) {
        const fs::path target = into / rel;
        std::error_code st;
        // The target's own status is read without following links. A link standing where a folder
        // belongs is therefore replaced, and pulled files do not end up wherever it pointed.
        const auto target_status = fs::symlink_status(target, st);
        if (is_dir) {
            if (fs::is_directory(target_status)) continue;
            if (fs::exists(target_status)) fs::remove(target, st);
            fs::create_directory(target, st);
            if (st) throw std::runtime_error("could not create " + remote_path_text(target) + ": " + st.message());
            continue;
        }
        // A file cannot be renamed over a folder, so a folder in its place is removed with
        // everything in it.
        if (fs::is_directory(target_status)) fs::remove_all(target, st);
        fs::rename(from / rel, target, st);
        if (st) throw std::runtime_error("could not put " + remote_path_text(target) + " in place: " + st.message());
    }
}

// Puts a complete pull in place at `dest`: the folder itself when `dest` is new or empty, else its
// files over the project there (kept first in a "Before restore" backup).
void place_pulled_project(SyncHost& host, const fs::path& staging, const fs::path& dest) {
    std::error_code ec;
    if (empty_or_missing(dest)) {
        // A POSIX rename may replace an empty directory, so an empty destination need not be
        // removed first, and the whole project appears in one step.
        fs::rename(staging, dest, ec);
        if (ec) throw std::runtime_error("could not put the restored project in place at " + remote_path_text(dest) + ": " + ec.message());
        return;
    }
    // The backup has to come before the first file is moved, since move_into overwrites files of
    // the same name. A folder with neither of these two files is not taken for a project and gets
    // no backup.
    if (fs::exists(dest / "settings.json", ec) || fs::exists(dest / "project.json", ec)) host.back_up_before_restore(dest);
    move_into(staging, dest);
    // move_into recreates folders in the destination and moves only files, so the emptied source
    // tree is still there to be removed.
    remove_folder_quietly(staging);
}

// Sends the failure twice: as a status for the project and as an event with the message. An
// offline fault sets the offline status in place of a failure.
void report_restore_failure(SyncHost& host, const std::string& root, const std::string& message,
                            bool remote_folder_missing) {
    const CloudFault fault = describe_cloud_failure(message, remote_folder_missing);
    if (fault.reason == "offline")
        emit_cloud_sync_status(host, CloudSyncStatus::offline(root));
    else
        emit_cloud_failure(host, root, fault);
    host.emit_event("cloud_sync_restore_error", fault.message);
}

}  // namespace

// Restores a remote project to `local_dest`, which may already hold one. Standard exceptions are
// caught and reported through the host, so the caller learns the outcome from events and not from
// a return value.
void restore_task(std::shared_ptr<SyncHost> host, std::string remote_path, fs::path local_dest,
                  rclone::RcloneEngine engine, std::chrono::milliseconds timeout) {
    const std::string root = remote_path_text(local_dest);
    emit_cloud_sync_status(*host, CloudSyncStatus::syncing(root));
    // The pull fills a folder beside the destination, which takes its files only once the pull
    // is complete: a failure leaves the destination as it was.
    std::optional<fs::path> staging;
    // Preparing the staging folder and placing the files are both inside the try, so a full disk
    // or a refused rename is reported the same way as a failed transfer.
    try {
        RcClient client = RcClient::from_engine(engine);
        staging = make_staging_dir(local_dest);
        PullResult r = pull_project(client, *host, remote_path, *staging, timeout);
        switch (r.kind) {
            case PullResult::Kind::Done:
                place_pulled_project(*host, *staging, local_dest);
                emit_cloud_sync_status(*host, CloudSyncStatus::idle(root, now_timestamp()));
                host->emit_event("cloud_sync_restore_done", root);
                return;
            case PullResult::Kind::SettingsMissing:
                remove_folder_quietly(*staging);
                report_restore_failure(*host, root,
                                       "restored project is missing settings.json and has no usable backup on the remote (" +
                                           r.message + ")",
                                       false);
                return;
            // The remote is asked whether the folder is gone only if the text does not already
            // point to the network; without a connection that question could not be answered.
            case PullResult::Kind::Transfer:
                remove_folder_quietly(*staging);
                report_restore_failure(*host, root, r.message,
                                       !classify_network_error(r.message) && remote_folder_gone(engine, remote_path));
                return;
        }
    } catch (const std::exception& e) {
        // The optional is empty if the failure came before the staging folder existed, and then
        // there is nothing to remove.
        if (staging) remove_folder_quietly(*staging);
        report_restore_failure(*host, root, e.what(), false);
    }
}

// Downloads into a new folder under `dest_parent` and returns its path. Unlike restore_task it
// throws when it fails, after removing the folders it created, so the same name can be used again
// on the next try.
fs::path download_project(SyncHost& host, const rclone::RcloneEngine& engine, const std::string& remote_path,
                          const std::string& project_name, const fs::path& dest_parent,
                          std::chrono::milliseconds timeout) {
    std::error_code ec;
    fs::create_directories(dest_parent, ec);
    if (ec) throw std::runtime_error("could not create destination folder: " + ec.message());
    const std::string name = sanitize_project_name(project_name);
    // The folder is created exclusively, so two downloads of one name never share a folder.
    fs::path dest;
    // Names run from Novel.vantrel through Novel_2.vantrel up to Novel_99.vantrel; if all are
    // taken the download fails before anything is transferred.
    for (int n = 1; n <= 99 && dest.empty(); ++n) {
        const fs::path candidate = dest_parent / (n == 1 ? name + ".vantrel" : name + "_" + std::to_string(n) + ".vantrel");
        if (fs::exists(fs::symlink_status(candidate, ec))) continue;
        // False without an error means that someone else created the folder after the check above,
        // so the loop goes on to the next number.
        if (fs::create_directory(candidate, ec)) {
            dest = candidate;
        } else if (ec) {
            throw std::runtime_error("could not create destination: " + ec.message());
        }
    }
    if (dest.empty()) throw std::runtime_error("too many same-named projects to disambiguate");
    const std::string local = remote_path_text(dest);
    // The reserved folder must be removed on each failure path from here on, or an empty project
    // folder would remain and use up the name.
    auto remove_dest = [&] {
        std::error_code rm;
        fs::remove_all(dest, rm);
    };
    // The optional lets the client be built inside the try, where a failure can undo the
    // reservation, and still be used after it.
    std::optional<RcClient> client;
    try {
        client.emplace(RcClient::from_engine(engine));
    } catch (const RcloneError& e) {
        remove_dest();
        throw std::runtime_error(e.what());
    }
    emit_cloud_sync_status(host, CloudSyncStatus::syncing(local));
    // The empty folder holds the name; the pull fills a hidden one beside it, which replaces it
    // only when complete.
    fs::path staging;
    try {
        staging = make_staging_dir(dest);
    } catch (const std::runtime_error&) {
        remove_dest();
        throw;
    }
    PullResult r = pull_project(*client, host, remote_path, staging, timeout);
    if (r.kind == PullResult::Kind::Done) {
        std::error_code mv;
        // The reserved folder is still empty, so the rename can replace it with the finished pull.
        fs::rename(staging, dest, mv);
        if (!mv) {
            emit_cloud_sync_status(host, CloudSyncStatus::idle(local, now_timestamp()));
            return dest;
        }
        // A failed rename is turned into a failed transfer, so it goes through the same clean-up
        // and reporting as the other failures.
        r = {PullResult::Kind::Transfer, "could not put the downloaded project in place at " + local + ": " + mv.message()};
    }
    remove_folder_quietly(staging);
    remove_dest();
    std::string message = r.message;
    // This case is handled before the network test, because its text may quote an rclone error,
    // and the advice about the sync conflict should be shown regardless.
    if (r.kind == PullResult::Kind::SettingsMissing) {
        message = "downloaded project is missing settings.json and has no usable backup on the remote (" + r.message +
                  ") \u2014 resolve the sync conflict on the machine that has a working copy, then try again";
        emit_cloud_sync_status(host, CloudSyncStatus::error(local, message));
    } else if (classify_network_error(message)) {
        emit_cloud_sync_status(host, CloudSyncStatus::offline(local));
    } else {
        emit_cloud_sync_status(host, CloudSyncStatus::error(local, message));
    }
    // The status has already been sent; the exception carries the same message to the direct
    // caller.
    throw std::runtime_error(message);
}

}  // namespace vantrel::cloud_sync
