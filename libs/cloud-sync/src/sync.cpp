/*
 * Runs two-way project syncs through rclone's remote control and turns each result into a status
 * for the host. The entry points for manual, after-save and triggered syncs check readiness, take
 * the single sync claim in CloudSyncState and spawn a task that calls run_bisync and then releases
 * the claim. run_bisync probes the daemon version, finds the remote folder, decides between an
 * ordinary run and a resync, and starts the job through attempt and wait_bisync_job. The shared
 * state, read and changed under its lock, carries failure counts, quarantined jobs and baseline
 * keys from one run to the next.
 */
#include "vantrel/cloud_sync/sync.hpp"

#include <fmt/format.h>

#include <thread>

#include "vantrel/cloud_sync/faults.hpp"
#include "vantrel/cloud_sync/layout.hpp"
#include "vantrel/cloud_sync/remote.hpp"
#include "vantrel/cloud_sync/rules.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/text.hpp"

namespace fs = std::filesystem;

namespace vantrel::cloud_sync {

using rclone::RcClient;
using rclone::RcloneError;

namespace {

// Both waits in wait_bisync_job use this interval: the one for the job itself and the one after a
// stop request.
constexpr auto kJobPoll = std::chrono::milliseconds(500);

bool contains(const std::string& s, std::string_view what) { return s.find(what) != std::string::npos; }

// Two wordings count as missing listings. The second test needs its three pieces somewhere in the
// text, in any order, and the match is case-sensitive.
bool listing_phrase(const std::string& s) {
    return contains(s, "cannot find prior Path1 or Path2 listings") ||
           (contains(s, "prior") && contains(s, "listing") && contains(s, "not found"));
}

}  // namespace

// run_bisync and status_for_command both take their text from here, so the writer reads the same
// explanation whether a run was skipped or the status was merely asked for.
std::string bisync_unsupported_message(const std::string& version) {
    return fmt::format(
        "Two-way sync needs rclone {}.{} or newer, and this rclone is {}. Uploading, downloading and restoring projects "
        "still work.",
        kBisyncMajor, kBisyncMinor, version);
}

// An empty result means the daemon is new enough; otherwise the version text comes back for the
// message. An RcloneError is left to the caller: run_bisync counts it as a failed run,
// status_for_command ignores it.
std::optional<std::string> bisync_unsupported_version(RcClient& client) {
    auto v = rclone::rc_core_version(client);
    if (v.at_least(kBisyncMajor, kBisyncMinor, 0)) return std::nullopt;
    return v.text;
}

// Condenses a finished job into the flags run_bisync branches on. Success needs all three signs:
// finished, success and an empty error. The abort and listing phrases are looked for in both the
// error and the log output, since either may carry them.
BisyncOutcome bisync_outcome_from_status(const rclone::JobStatus& status, const std::string& local) {
    BisyncOutcome o;
    const std::string output = status.output ? status.output->output : std::string();
    o.ok = status.finished && status.success && status.error.empty();
    o.safety_abort = contains(status.error, "all files were changed") || contains(status.error, "too many deletes") ||
                     contains(output, "Safety abort");
    o.no_prior_listings = listing_phrase(status.error) || listing_phrase(output);
    o.message = status.error;
    // The job's error can be general while the network cause stands only in the log. The first log
    // line recognised as a network error is appended to the message, because run_bisync later
    // classifies that message and would otherwise go looking for a missing remote folder.
    if (!o.ok) {
        std::size_t start = 0;
        while (start <= output.size()) {
            std::size_t end = output.find('\n', start);
            std::string line = rclone::strip_ansi(output.substr(start, end == std::string::npos ? std::string::npos : end - start));
            // Moving past size() ends the loop after the last line. For "a\nb" (size 3) start goes
            // 0, 2, 4; for empty output it goes 0, 1, so one empty line is examined and the loop
            // stops.
            start = end == std::string::npos ? output.size() + 1 : end + 1;
            if (classify_network_error(line)) {
                o.message = status.error + ": " + std::string(platform::trim_ascii_space(line));
                break;
            }
        }
    }
    // Conflicts are read even from a failed job, which may already have renamed files before it
    // stopped.
    o.conflicts = parse_bisync_conflicts(output, local);
    return o;
}

// Yields the job's status if the wait completes, which says nothing yet about success;
// bisync_outcome_from_status judges that. If the wait fails, the job is stopped, and the failure
// returned tells whether it is known to have ended (stuck false) or may still be running (stuck
// true).
std::variant<rclone::JobStatus, BisyncWaitFailure> wait_bisync_job(std::chrono::milliseconds timeout, RcClient& client,
                                                                    std::uint64_t job_id,
                                                                    std::chrono::milliseconds stop_wait) {
    std::string message;
    try {
        return rclone::wait_job(client, job_id, kJobPoll, timeout);
    } catch (const RcloneError& e) {
        message = e.what();
        try {
            // The wait error alone, such as a timeout, does not show that the network was at
            // fault. Adding the daemon's last error lets run_bisync recognise the cause from the
            // text and report the project as offline.
            auto stats = rclone::rc_core_stats(client, job_id);
            if (classify_network_error(stats.last_error))
                message = std::string(e.what()) + " (rclone last error: " + stats.last_error + ")";
        } catch (const RcloneError&) {
            // The stats only enrich the message; without them the job's own error stands.
        }
    }
    // Giving up on the wait does not end the job in the daemon, so it is stopped explicitly. If
    // even the stop request fails, nothing shows that the job ended, and it is reported as stuck.
    try {
        rclone::rc_job_stop(client, job_id);
    } catch (const RcloneError& s) {
        logging::warn(kLogTarget, "cloud-sync: bisync job {} failed ({}) and could not be stopped: {}", job_id, message,
                      s.what());
        return BisyncWaitFailure{true, job_id, message};
    }
    logging::warn(kLogTarget, "cloud-sync: stopping bisync job {} after: {}", job_id, message);
    // A stop request is only a request, so a second wait of up to stop_wait checks that the job
    // really ended. Its status is dropped: the run has failed either way, and the first message
    // tells why.
    try {
        (void)rclone::wait_job(client, job_id, kJobPoll, stop_wait);
        return BisyncWaitFailure{false, job_id, message};
    } catch (const RcloneError&) {
        logging::warn(kLogTarget,
                      "cloud-sync: bisync job {} had not finished 10s after being stopped; quarantining this project "
                      "until it does",
                      job_id);
        return BisyncWaitFailure{true, job_id, message};
    }
}

namespace {

// Outcome of one bisync start. The status has meaning only for Finished, the job id only for Stuck
// or a wait that failed. Failed is the default, so run_bisync can leave an Attempt unstarted and
// still reach its failure branch.
struct Attempt {
    enum class Kind { Failed, Stuck, Finished } kind = Kind::Failed;
    std::string message;
    std::uint64_t job_id = 0;
    rclone::JobStatus status;
};

// Turns an RcloneError from the mkdir, the start or the wait into a Failed attempt, so the caller
// has one value to branch on.
Attempt attempt(RcClient& client, const rclone::BisyncRequest& req, bool mkdir_first, const RunTiming& timing) {
    Attempt a;
    try {
        // The folder is created only ahead of a resync, when the remote side may not exist yet. On
        // an ordinary run a new empty folder would take the place of one that was moved away and
        // hide its absence from remote_folder_gone.
        if (mkdir_first) rclone::rc_mkdir(client, req.path2);
        auto job = rclone::rc_bisync(client, req);
        auto r = wait_bisync_job(timing.job_timeout, client, job, timing.stop_wait);
        if (auto* s = std::get_if<rclone::JobStatus>(&r)) {
            a.kind = Attempt::Kind::Finished;
            a.status = *s;
        } else {
            const auto& f = std::get<BisyncWaitFailure>(r);
            a.kind = f.stuck ? Attempt::Kind::Stuck : Attempt::Kind::Failed;
            a.message = f.message;
            a.job_id = f.job_id;
        }
    } catch (const RcloneError& e) {
        a.kind = Attempt::Kind::Failed;
        a.message = e.what();
    }
    return a;
}

}  // namespace

// Blocks until the run is over and reports through the host, not by a return value. The caller
// must hold the sync claim and release it afterwards. Probe errors, failed attempts and stuck jobs
// raise the failure count; deferrals leave it alone, and a completed run clears it.
void run_bisync(const fs::path& project_root, const std::string& display_name, const std::string& remote_name,
                const std::string& remote_base, const std::string& trigger, const rclone::RcloneEngine& engine,
                const CloudSyncState& state, SyncHost& host, const RunTiming& timing) {
    // This text is the project's key in the failure counts and the quarantined jobs, and forms
    // part of its baseline key.
    const std::string local = platform::path_to_text(project_root);
    // Two-way sync only on a daemon that supports it; everything else keeps working.
    try {
        RcClient probe = RcClient::from_engine(engine);
        if (auto old = bisync_unsupported_version(probe)) {
            logging::info(kLogTarget, "[sync trigger={}] skipped: rclone {} is too old for two-way sync", trigger, *old);
            emit_cloud_sync_status(host, CloudSyncStatus::deferred(local, bisync_unsupported_message(*old)));
            return;
        }
    } catch (const RcloneError& e) {
        const std::uint32_t n = state.bump_failure_count(local);
        logging::error(kLogTarget, "[sync trigger={}] bisync errored: {}", trigger, e.what());
        // The count outranks the cause. Three network failures in a row give offline, offline,
        // then needs_attention once the count reaches 3, because by then the writer should know
        // that recent work exists only here.
        if (n >= 3)
            emit_cloud_sync_status(host, CloudSyncStatus::needs_attention(
                                             local, fmt::format("This project has not synced for {} attempts in a row. Your "
                                                                "recent writing is only on this machine.",
                                                                n)));
        else if (classify_network_error(e.what()))
            emit_cloud_sync_status(host, CloudSyncStatus::offline(local));
        else
            emit_cloud_sync_status(host, CloudSyncStatus::error(local, e.what()));
        return;
    }
    // Sent after the version probe, so a daemon too old for two-way sync never makes the project
    // appear to be syncing.
    emit_cloud_sync_status(host, CloudSyncStatus::syncing(local));
    std::string remote;
    Attempt first;
    bool resync = false;
    // A manual run differs from the others in three places: it sets force, carries no delete
    // limit, and is passed on to reconcile_layout.
    const bool manual = trigger == "manual";
    std::optional<fs::path> cache;
    try {
        remote = resolve_remote_project_dir(state, engine, remote_name, remote_base, display_name, project_root);
    } catch (const RcloneError& e) {
        // The remote stays empty and the attempt stays Failed, so the block below is skipped and
        // the shared failure branch reports this message.
        first.message = e.what();
    }
    if (!remote.empty()) {
        logging::info(kLogTarget, "[sync trigger={}] start: local={} remote={}", trigger, local, remote);
        // The cache directory is where the baseline is looked up. Without it a missing baseline
        // could not be told from an unreadable one, so the run ends here, before any job starts
        // and without raising the failure count.
        cache = host.project_cache_dir(project_root);
        if (!cache) {
            logging::error(kLogTarget,
                           "[sync trigger={}] no per-machine cache directory for {} \u2014 refusing to sync rather than "
                           "risk a resync that would resurrect deleted files",
                           trigger, local);
            emit_cloud_sync_status(host, CloudSyncStatus::error(
                                             local, "Sync unavailable: this project's local cache directory could not be resolved"));
            return;
        }
        const bool present = baseline_present(state, *cache, project_root, local, remote);
        // A resync merges the two sides without consulting earlier listings, so a file deleted on
        // one side is copied back from the other. It is therefore used only when no baseline is
        // known for this pair.
        resync = !present;
        logging::info(kLogTarget, "[sync trigger={}] baseline_present={} -> resync={}", trigger, present, resync);
        rclone::BisyncRequest req;
        req.path1 = local;
        req.path2 = remote;
        req.resync = resync;
        // Force lets a person who asked for the sync push a large deletion through. Automatic runs
        // carry the limit of 50 instead and end in a safety abort when it is exceeded.
        req.force = manual;
        if (!manual) req.max_delete = 50;
        // rclone treats a lock file older than this as expired, so a run that died does not block
        // the pair for good.
        req.max_lock = "15m";
        req.rules = bisync_filter_rules();
        try {
            RcClient client = RcClient::from_engine(engine);
            first = attempt(client, req, resync, timing);
            if (first.kind == Attempt::Kind::Finished) {
                auto lock = lock_path_from_output(first.status);
                // The retry happens once, and only if the lock named in the output could be
                // reclaimed as abandoned. Its result replaces the first one whatever it is. No
                // mkdir is needed, as a resync has already made the folder in the first attempt.
                if (lock && reclaim_stale_lock(fs::path(*lock))) {
                    logging::info(kLogTarget, "retrying bisync after reclaiming an abandoned lock");
                    req.rules = bisync_filter_rules();
                    first = attempt(client, req, false, timing);
                }
            }
        } catch (const RcloneError& e) {
            // attempt deals with its own RcloneErrors; this handler covers the calls around it,
            // such as connecting the client.
            first.kind = Attempt::Kind::Failed;
            first.message = e.what();
        }
    }
    std::optional<BisyncOutcome> outcome;
    // An outcome exists exactly when the attempt finished. The Stuck and Failed branches below
    // both return, so the code after them may dereference outcome, and cache too, since a job is
    // started only once the cache directory is known.
    if (first.kind == Attempt::Kind::Finished) outcome = bisync_outcome_from_status(first.status, local);
    if (first.kind != Attempt::Kind::Failed)
        logging::info(kLogTarget, "[sync trigger={}] bisync(resync={}) -> ok={} safety_abort={} conflicts={}", trigger,
                      resync, outcome ? outcome->ok : false, outcome ? outcome->safety_abort : false,
                      outcome ? outcome->conflicts.size() : 0);
    if (first.kind == Attempt::Kind::Stuck) {
        {
            auto g = state.lock();
            // request_manual_bisync reads this id to ask the daemon whether the old job still runs
            // before it starts another on the same remote. The block ends the lock before the next
            // calls on state.
            g->quarantined_jobs[local] = first.job_id;
        }
        const auto n = state.bump_failure_count(local);
        logging::warn(kLogTarget,
                      "[sync trigger={}] job {} outlived the run and still holds the lock \u2014 quarantining this project "
                      "(failure {})",
                      trigger, first.job_id, n);
        emit_cloud_sync_status(host, CloudSyncStatus::needs_attention(
                                         local, "Sync is stuck on a transfer that did not stop. Retry it from here; your "
                                                "work is safe on this machine meanwhile."));
        return;
    }
    if (first.kind == Attempt::Kind::Failed) {
        const auto n = state.bump_failure_count(local);
        logging::error(kLogTarget, "[sync trigger={}] bisync errored: {}", trigger, first.message);
        if (n >= 3)
            emit_cloud_sync_status(host, CloudSyncStatus::needs_attention(
                                             local, fmt::format("This project has not synced for {} attempts in a row. Your "
                                                                "recent writing is only on this machine.",
                                                                n)));
        else if (classify_network_error(first.message))
            emit_cloud_sync_status(host, CloudSyncStatus::offline(local));
        else
            emit_cloud_failure(host, local,
                               describe_cloud_failure(first.message, !remote.empty() && remote_folder_gone(engine, remote)));
        return;
    }
    // The recorded baseline and rclone's own listings disagree. Both the key in memory and the
    // marker in the cache are dropped, so the next run finds no baseline and resyncs. During a
    // resync this branch does not apply, as there was no baseline to withdraw.
    if (outcome->no_prior_listings && !resync) {
        logging::warn(kLogTarget,
                      "[sync trigger={}] rclone reports no prior listings for this pair \u2014 clearing the recorded "
                      "baseline so the next sync resyncs: {}",
                      trigger, outcome->message);
        {
            auto g = state.lock();
            g->baseline_keys.erase(baseline_key(local, remote));
        }
        remove_baseline_marker(*cache);
        emit_cloud_sync_status(host, CloudSyncStatus::deferred(
                                         local, "Sync needs to re-establish its baseline; it will do so on the next sync"));
        return;
    }
    // Answering this abort with a resync would bring back the very files whose deletion caused it.
    // The baseline is kept, the failure count is untouched, and a manual run can get past the
    // delete limit with force.
    if (outcome->safety_abort && !resync) {
        logging::warn(kLogTarget,
                      "[sync trigger={}] safety abort on known baseline; NOT resyncing (would resurrect local deletes) "
                      "\u2014 will retry next run (resilient)",
                      trigger);
        emit_cloud_sync_status(host, CloudSyncStatus::deferred(local, "Sync deferred (safety check); will retry on the next sync"));
        return;
    }
    // A job that failed because the project's folder was moved away on the remote says only that
    // its checks failed: the folder is looked for before the failure is told.
    if (!outcome->ok && !outcome->safety_abort && !classify_network_error(outcome->message) &&
        remote_folder_gone(engine, remote)) {
        emit_cloud_failure(host, local, describe_cloud_failure(outcome->message, true));
        return;
    }
    // Comes before the success check so that conflict copies left by a run that failed later are
    // still handled.
    process_bisync_conflicts(*outcome, local, *cache, remote, state, host);
    if (!outcome->ok) {
        logging::warn(kLogTarget, "[sync trigger={}] finished without success (no baseline recorded, layout not pushed)",
                      trigger);
        return;
    }
    // Layout is reconciled only after a successful job. The failure count and quarantine entry are
    // cleared after it, so an early return above leaves them for the next run to see.
    auto flags = reconcile_layout(&host, project_root, *cache, remote, engine, ReconcileMode::Full, manual);
    logging::info(kLogTarget, "[sync trigger={}] done: layout reconciled, baseline recorded", trigger);
    {
        auto g = state.lock();
        g->failure_counts.erase(local);
        g->quarantined_jobs.erase(local);
    }
    structural_conflict_messages(local, flags, state, host);
}

const char* manual_sync_result_name(ManualSyncResult r) {
    switch (r) {
        case ManualSyncResult::Started: return "started";
        case ManualSyncResult::Busy: return "busy";
        case ManualSyncResult::NotConnected: return "notConnected";
        case ManualSyncResult::NotReady: return "notReady";
        case ManualSyncResult::NoProject: return "noProject";
    }
    // Reached only for a value outside the enumerators. With no default in the switch, compilers
    // can warn when a new enumerator has no name here.
    return "busy";
}

// The checks that need no claim come first, so their early returns have nothing to give back. Once
// try_claim_sync succeeds, each way out must release the claim: the Busy return below does it
// directly, otherwise the spawned task does.
ManualSyncResult request_manual_bisync(const std::string& project_root, const std::string& project_name,
                                       std::shared_ptr<SyncHost> host, const rclone::RcloneEngine& engine,
                                       const CloudSyncState& state) {
    if (platform::trim_ascii_space(project_root).empty()) return ManualSyncResult::NoProject;
    if (state.remote_name().empty()) return ManualSyncResult::NotConnected;
    if (!rclone_is_ready(engine)) return ManualSyncResult::NotReady;
    if (!state.try_claim_sync()) return ManualSyncResult::Busy;
    std::optional<std::uint64_t> job;
    {
        auto g = state.lock();
        auto it = g->quarantined_jobs.find(project_root);
        if (it != g->quarantined_jobs.end()) job = it->second;
    }
    if (job) {
        bool running = false;
        try {
            RcClient client = RcClient::from_engine(engine);
            running = !rclone::rc_job_status(client, *job).finished;
        } catch (const RcloneError&) {
            // A job the daemon cannot report on counts as ended, for instance when a restarted
            // daemon no longer knows the id. If the daemon is not reachable at all, the probe in
            // run_bisync finds that out and reports it.
            running = false;
        }
        if (running) {
            state.release_sync();
            logging::info(kLogTarget, "[sync] skipping {}: job {} from an abandoned run is still running and holds the remote lock",
                          project_root, *job);
            return ManualSyncResult::Busy;
        }
        auto g = state.lock();
        g->quarantined_jobs.erase(project_root);
    }
    const std::string name = state.remote_name(), base = state.remote_base();
    // The task holds its own copies of its arguments and a share in the host, since it outlives
    // this call. The claim is released only after run_bisync returns.
    host->spawn([host, engine, state, root = fs::path(project_root), project_name, name, base] {
        run_bisync(root, project_name, name, base, "manual", engine, state, *host);
        state.release_sync();
    });
    return ManualSyncResult::Started;
}

// With the quarantine entry gone, request_manual_bisync no longer asks about the old job and goes
// ahead, and with the count erased the next failure is again the first. Both stay erased even if
// the request is then refused.
ManualSyncResult retry_stuck_bisync(const std::string& project_root, const std::string& project_name,
                                    std::shared_ptr<SyncHost> host, const rclone::RcloneEngine& engine,
                                    const CloudSyncState& state) {
    {
        auto g = state.lock();
        g->quarantined_jobs.erase(project_root);
        g->failure_counts.erase(project_root);
    }
    return request_manual_bisync(project_root, project_name, std::move(host), engine, state);
}

// Gathers a burst of saves into one sync. The first save starts the timer, and later ones only
// replace the pending entry without extending the wait: with a delay of 5 s, saves at 0, 2 and 4 s
// give one sync at 5 s, using the entry from 4 s.
void schedule_sync_after_save(const fs::path& root, const std::string& display_name, std::shared_ptr<SyncHost> host,
                              const rclone::RcloneEngine& engine, const CloudSyncState& state,
                              std::chrono::milliseconds delay) {
    std::string name, base;
    {
        auto g = state.lock();
        if (g->remote_name.empty()) return;
        const bool was_empty = !g->pending_save_sync.has_value();
        g->pending_save_sync = PendingSave{root, display_name};
        if (!was_empty) return;
        name = g->remote_name;
        base = g->remote_base;
    }
    host->spawn([host, engine, state, name, base, delay] {
        std::this_thread::sleep_for(delay);
        std::optional<PendingSave> pending;
        {
            auto g = state.lock();
            pending = std::move(g->pending_save_sync);
            // Moving from an optional leaves it engaged, so the reset is required. Without it
            // was_empty would stay false and no later save would start a timer. Emptying it before
            // the run also lets a save made during the sync start its own timer.
            g->pending_save_sync.reset();
        }
        // The claim is tried last, so this return never leaves one held.
        if (!pending || !rclone_is_ready(engine) || !state.try_claim_sync()) return;
        run_bisync(pending->root, pending->display_name, name, base, "debounced-save", engine, state, *host);
        state.release_sync();
    });
}

// True means that a task was started, not that a sync ran, because readiness is checked inside the
// task. The claim is taken before spawning, so a second trigger is refused at once instead of
// queueing.
bool start_triggered_sync(const fs::path& root, const std::string& display_name, const std::string& trigger,
                          std::shared_ptr<SyncHost> host, const rclone::RcloneEngine& engine, const CloudSyncState& state) {
    const std::string name = state.remote_name();
    if (name.empty()) return false;
    if (!state.try_claim_sync()) return false;
    const std::string base = state.remote_base();
    host->spawn([host, engine, state, root, display_name, trigger, name, base] {
        if (rclone_is_ready(engine)) run_bisync(root, display_name, name, base, trigger, engine, state, *host);
        state.release_sync();
    });
    return true;
}

// Works out a status without starting a sync. An unconfigured remote is answered before the engine
// is asked anything, and engine states not named in the switch are shown as syncing.
CloudSyncStatus status_for_command(const rclone::RcloneEngine& engine, const CloudSyncState& state) {
    if (state.remote_name().empty()) return CloudSyncStatus::disconnected();
    auto st = engine.status();
    using K = rclone::RcloneStatus::Kind;
    switch (st.kind) {
        case K::Ready: {
            // Say so when the daemon cannot run two-way syncs, so the writer knows why none happen.
            try {
                RcClient client = RcClient::from_engine(engine);
                if (auto old = bisync_unsupported_version(client))
                    return CloudSyncStatus{CloudSyncStatus::Kind::Deferred, std::nullopt, std::nullopt,
                                           bisync_unsupported_message(*old), 0};
            } catch (const RcloneError&) {
                // The version could not be asked: the run itself reports what is wrong with the daemon.
            }
            return CloudSyncStatus::idle(std::nullopt, std::nullopt);
        }
        case K::Error: return CloudSyncStatus::error(std::nullopt, st.message);
        case K::NotInstalled: return CloudSyncStatus::disconnected();
        default: return CloudSyncStatus::syncing(std::nullopt);
    }
}

}  // namespace vantrel::cloud_sync
