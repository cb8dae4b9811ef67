// The small pure pieces: filter lists, baseline record, failure classification, folder names,
// lock checks, remote path confinement, the state's connection bookkeeping and the status texts.
#include <gtest/gtest.h>

#include <thread>

#include "cloud_fixtures.hpp"
#include "vantrel/cloud_sync/conflicts.hpp"
#include "vantrel/cloud_sync/rules.hpp"
#include "vantrel/cloud_sync/sync.hpp"

using namespace vantrel::cloud_sync;
using vantrel::test_support::TempDir;
using vantrel::test_support::write_file;
namespace fs = std::filesystem;

// Checks the rule functions, which mostly turn a text or path into an answer, and then the
// CloudSyncState that the sync entry points share. Many tests walk a local table of cases and
// print the input of a row that fails. The later tests set the engine's status by hand instead of
// starting rclone, so they exercise guards, status mapping and triggers without a transfer. The
// in-flight flag ties these together: a sync claims it before starting and releases it at the end,
// and while it is held a manual or triggered sync is turned away.
TEST(CloudRules, FilterListsDifferOnlyWhereTheirTransfersNeed) {
    // The two-way list is the reference; the other two are checked as this list with some rules
    // taken out.
    const auto two_way = bisync_filter_rules();
    ASSERT_EQ(two_way.size(), 16u);
    EXPECT_EQ(two_way.front(), "- .lock");
    // Temporary files a crash left behind travel in no direction.
    EXPECT_EQ(two_way[2], "- .~*");
    // project.json stays out of the two-way and upload transfers; only the pull list below lets it
    // through.
    EXPECT_EQ(two_way[13], "- project.json");
    EXPECT_EQ(two_way.back(), "- conflicts/project.json.*");
    // Keeps the order of what remains. Order matters because rclone applies the first rule that
    // matches, and comparing the vectors checks it as well.
    auto minus = [&](std::vector<std::string> dropped) {
        std::vector<std::string> out;
        for (const auto& r : two_way)
            if (std::find(dropped.begin(), dropped.end(), r) == dropped.end()) out.push_back(r);
        return out;
    };
    // Upload loses two of the 16 rules and has 14, so conflict copies do travel up; pull loses one
    // and has 15, so project.json comes down.
    EXPECT_EQ(upload_filter_rules(), minus({"- *.conflict1", "- *.conflict2"}));
    EXPECT_EQ(pull_filter_rules(), minus({"- project.json"}));
}

TEST(CloudRules, NetworkFailuresAreRecognisedWhateverTheirCase) {
    struct Case {
        std::string text;
        bool network;
    };
    // The match is on known phrases, not on meaning: "i/o timeout" counts as a network failure
    // while "the request timed out" does not. An empty text is not a network failure.
    for (const auto& c : std::vector<Case>{{"dial tcp 10.0.0.1:443: CONNECTION REFUSED", true},
                                           {"read: connection reset by peer", true},
                                           {"lookup x: no such host", true},
                                           {"i/o timeout", true},
                                           {"rclone rc error: rc/x HTTP error: permission denied", false},
                                           {"the request timed out", false},
                                           {"", false}})
        EXPECT_EQ(classify_network_error(c.text), c.network) << c.text;
}

TEST(CloudRules, ProjectNamesBecomeSafeFolderNames) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{{"My: Novel?", "My Novel"},
                                           {"  a\tb  ", "a b"},
                                           {"???", "Project"},
                                           {"A/B", "A B"},
                                           {"  ", "Project"},
                                           {"..", "Project"},
                                           {"Caf\xc3\xa9\xc2\xa0Noir", "Caf\xc3\xa9 Noir"}})
        EXPECT_EQ(sanitize_project_name(c.in), c.out) << c.in;
}

TEST(CloudRules, PriorLockPathsAreFoundOnlyAfterTheMarker) {
    struct Case {
        std::string text;
        std::optional<std::string> path;
    };
    // The path is what follows the marker, with or without a colon and with its quotes removed;
    // two dots inside a file name are fine. Words after the path, as in the second row, give no
    // result, and neither does a .lck path without the marker.
    for (const auto& c : std::vector<Case>{
             {"prior lock file found: \"/home/u/.cache/rclone/bisync/a..b.lck\"", "/home/u/.cache/rclone/bisync/a..b.lck"},
             {"prior lock file found: /x/a.lck: delete it", std::nullopt},
             {"lock at /x/a.lck", std::nullopt},
             {"prior lock file found 'x.lck'", "x.lck"}})
        EXPECT_EQ(find_prior_lock_path(c.text), c.path) << c.text;
    // Both places hold a path, so the order shows: the error text is read first, and the output
    // counts only once the error yields nothing.
    vantrel::rclone::JobStatus s;
    s.error = "prior lock file found: /e.lck";
    s.output = vantrel::rclone::BisyncOutput{"prior lock file found: /o.lck", "", ""};
    EXPECT_EQ(lock_path_from_output(s), std::optional<std::string>("/e.lck"));
    s.error = "";
    EXPECT_EQ(lock_path_from_output(s), std::optional<std::string>("/o.lck"));
    // Quotes of both kinds are stripped, also when one pair sits inside the other.
    EXPECT_EQ(trim_quotes("'\"x\"'"), "x");
}

TEST(CloudRules, StaleLockIsReclaimedOnlyWhenItHasGone) {
    TempDir dir("vantrel-lock");
    struct Case {
        std::string name;
        // nullopt means that no file is written, so the path names a lock that is already gone.
        std::optional<std::string> content;
        bool reclaim;
    };
    // Two conditions must hold: the name ends in exactly .lck, in lower case, and no file is
    // there. The first three rows vary the ending of a missing file. The others put a file in
    // place, and whatever it contains, with a PID, without one or not even an object, the answer
    // is no.
    const std::vector<Case> cases = {
        {"gone.lck", std::nullopt, true},
        {"gone.LCK", std::nullopt, false},
        {"gone.lock", std::nullopt, false},
        {"live.lck", R"({"PID":"4711","Session":{"x":[1]}})", false},
        {"number.lck", R"({"PID":4711})", false},
        {"null.lck", R"({"PID":null})", false},
        {"empty.lck", "{}", false},
        {"array.lck", R"(["4711"])", false},
        {"junk.lck", "4711", false},
    };
    for (const auto& c : cases) {
        const fs::path p = dir.path() / c.name;
        if (c.content) write_file(p, *c.content);
        EXPECT_EQ(reclaim_stale_lock(p), c.reclaim) << c.name;
        // Holds in both directions: a present file is not deleted, and a missing one is not
        // created.
        EXPECT_EQ(fs::exists(p), c.content.has_value()) << "a lock file is never changed";
    }
}

TEST(CloudRules, RemotePathsFromThePageStayUnderTheBase) {
    struct Case {
        std::string path;
        bool ok;
    };
    // An accepted path has the same remote, the same base and exactly one folder name below it,
    // with an optional trailing slash. "Vantrel/a/b" is one level too deep, "Vantrel/" names no
    // folder, and ".." is refused even where it stands last.
    for (const auto& c : std::vector<Case>{{"box:Vantrel/Novel", true},
                                           {"box:Vantrel/Novel/", true},
                                           {"box:Vantrel/../Novel", false},
                                           {"box:Vantrel/..", false},
                                           {"box:Vantrel/a/b", false},
                                           {"box:Other/Novel", false},
                                           {"other:Vantrel/Novel", false},
                                           {"/etc", false},
                                           {"box:Vantrel/", false}})
        EXPECT_EQ(remote_path_within_base(c.path, "box", "Vantrel"), c.ok) << c.path;
    // Without a remote name nothing can be within the base.
    EXPECT_FALSE(remote_path_within_base("box:Vantrel/Novel", "", ""));
    // An empty base is allowed and means the top of the remote.
    EXPECT_TRUE(remote_path_within_base("box:/Novel", "box", ""));
}

TEST(CloudRules, BaselineIsFoundInMemoryThenInItsMarkers) {
    TempDir dir("vantrel-baseline");
    const fs::path caches = dir.path() / "projects";
    // The folder is one level below caches because the lookup also visits its siblings, such as
    // ID2 further down.
    const fs::path cache = caches / "ID1";
    const fs::path root = dir.path() / "Novel";
    fs::create_directories(cache);
    fs::create_directories(root / ".vantrel");
    const std::string local = root.string(), remote = "box:V/Novel";
    const std::string key = baseline_key(local, remote);
    // The key is the local path, one NUL and the remote path. A path cannot contain NUL, so "/ab"
    // with "c" and "/a" with "bc" do not end up as the same key.
    EXPECT_EQ(key.size(), local.size() + 1 + remote.size());
    EXPECT_EQ(key[local.size()], '\0');

    struct Case {
        const char* name;
        // The three places a marker can be: this project's cache folder, the .vantrel folder
        // inside the project, and the cache folder of another project id.
        std::optional<std::string> cache_marker, legacy_marker, sibling_marker;
        bool present;
    };
    // This project's own cache marker may hold the whole key or just the remote. If it names
    // another pair, here key plus "x", it settles the matter and the matching legacy marker is not
    // used. A sibling's marker must hold the whole key, since the remote alone does not say which
    // local folder it belonged to.
    const std::vector<Case> cases = {
        {"nothing anywhere", {}, {}, {}, false},
        {"cache marker with a line end", key + "\n", {}, {}, true},
        {"cache marker with the remote only", remote, {}, {}, true},
        {"cache marker of another pair wins over the legacy one", key + "x", key, {}, false},
        {"legacy marker", {}, key, {}, true},
        {"another project id's marker", {}, {}, key, true},
        {"another project id's remote-only marker", {}, {}, remote, false},
    };
    for (const auto& c : cases) {
        // All three places are cleared first, so a marker from the previous row cannot answer for
        // this one.
        fs::remove(cache / ".bisync-baseline");
        fs::remove(root / ".vantrel" / ".bisync-baseline");
        fs::remove_all(caches / "ID2");
        if (c.cache_marker) write_file(cache / ".bisync-baseline", *c.cache_marker);
        if (c.legacy_marker) write_file(root / ".vantrel" / ".bisync-baseline", *c.legacy_marker);
        if (c.sibling_marker) {
            fs::create_directories(caches / "ID2");
            write_file(caches / "ID2" / ".bisync-baseline", *c.sibling_marker);
        }
        // A fresh state for each row, because a key remembered from an earlier row would be found
        // before the disk is consulted.
        CloudSyncState state;
        EXPECT_EQ(baseline_present(state, cache, root, local, remote), c.present) << c.name;
        // A marker that is found is also remembered in memory, while a miss leaves nothing behind.
        EXPECT_EQ(state.lock()->baseline_keys.contains(key), c.present) << c.name;
    }
    // Remembered in memory: later lookups do not need the disk.
    CloudSyncState state;
    // The last row left only a sibling marker with the remote alone, which does not count, so only
    // the remembered key can make this lookup succeed.
    state.lock()->baseline_keys.insert(key);
    fs::remove(cache / ".bisync-baseline");
    EXPECT_TRUE(baseline_present(state, cache, root, local, remote));
    remove_baseline_marker(cache);  // nothing there: silently fine
}

TEST(CloudState, ConnectionBookkeeping) {
    CloudSyncState state;
    EXPECT_EQ(state.remote_name(), "");
    EXPECT_TRUE(state.conflicts_for_project("/p").empty());
    {
        // The block fills the maps under one guard and releases it before the state's own methods
        // are called.
        auto g = state.lock();
        g->baseline_keys.insert("k");
        g->remote_dir_cache["/p"] = "P";
        g->failure_counts["/p"] = 2;
        g->quarantined_jobs["/p"] = 7;
        g->pending_conflicts["/p"] = {{"a.md", "a.md.conflict1", "a.md.conflict2", "document", {}, {}, {}},
                                      {"b.md", "", "", "document", {}, {}, {}},
                                      {"a.md", "", "", "copy", {}, {}, {}}};
    }
    // Baselines and remote folder names are cleared with a new connection; the conflicts, the
    // failure count and the quarantine stay, as the checks below rely on.
    state.set_connection("box", "V");
    EXPECT_TRUE(state.lock()->baseline_keys.empty());
    EXPECT_TRUE(state.lock()->remote_dir_cache.empty());
    // The answer is how many conflicts remain, not how many were removed: no entry is named "zz",
    // so all 3 stay. Removing "a.md" takes both of its entries, whatever their kind, and leaves 1.
    EXPECT_EQ(state.remove_conflicts_for_path("/p", "zz"), 3u);
    EXPECT_EQ(state.remove_conflicts_for_path("/p", "a.md"), 1u);
    EXPECT_EQ(state.remove_conflicts_for_path("/P", "b.md"), 0u) << "keys are compared byte for byte";
    // The count was set to 2 above and survived the new connection, so one more failure makes 3.
    EXPECT_EQ(state.bump_failure_count("/p"), 3u);
    state.disconnect();
    EXPECT_FALSE(state.connected());
    EXPECT_TRUE(state.conflicts_for_project("/p").empty());
    // Disconnecting drops the conflicts but keeps the failure count and the quarantined job.
    EXPECT_EQ(state.lock()->failure_counts.at("/p"), 3u);
    EXPECT_EQ(state.lock()->quarantined_jobs.at("/p"), 7u);
    // One claim at a time.
    EXPECT_TRUE(state.try_claim_sync());
    // A copy is a second handle on the same state: it sees the claim made through the original,
    // and its release frees the original as well.
    CloudSyncState copy = state;
    EXPECT_FALSE(copy.try_claim_sync());
    copy.release_sync();
    EXPECT_FALSE(state.sync_in_flight());
}

TEST(CloudState, StatusAndConflictJson) {
    // The dumped text is compared, so the order of the keys is part of the check. An idle status
    // writes its missing project and time as null instead of leaving them out.
    EXPECT_EQ(to_json(CloudSyncStatus::idle(std::nullopt, std::nullopt)).dump(),
              R"({"kind":"idle","projectRoot":null,"lastSynced":null})");
    EXPECT_EQ(to_json(CloudSyncStatus::conflicts_pending("/p", 3)).dump(),
              R"({"kind":"conflictsPending","projectRoot":"/p","count":3})");
    EXPECT_EQ(to_json(CloudSyncStatus::needs_attention("/p", "m")).dump(),
              R"({"kind":"needsAttention","projectRoot":"/p","message":"m"})");
    EXPECT_EQ(to_json(CloudSyncStatus::disconnected()).dump(), R"({"kind":"disconnected"})");
    // An entry without conflicting keys omits that field altogether, where a status would write
    // null; the settings entry below has keys and lists them.
    ConflictEntry plain{"a.md", "a.md.conflict1", "a.md.conflict2", "document", {}, {}, {}};
    EXPECT_EQ(to_json(plain).dump(),
              R"({"path":"a.md","localVersion":"a.md.conflict1","remoteVersion":"a.md.conflict2","kind":"document"})");
    ConflictEntry settings{"settings.json", "c1", "c2", "settings", {"a", "b"}, std::nullopt, {}};
    EXPECT_EQ(to_json(settings).dump(),
              R"({"path":"settings.json","localVersion":"c1","remoteVersion":"c2","kind":"settings","conflictingKeys":["a","b"]})");
}

TEST(CloudManualSync, GuardsAnswerInOrder) {
    TempDir dir("vantrel-manual");
    auto host = std::make_shared<vantrel::cloud_sync::testing::RecordingHost>(dir.path() / "cache");
    vantrel::rclone::RcloneEngine engine;
    CloudSyncState state;
    // Each step removes the obstacle just reported, so the next guard answers: blank root, no
    // connection, engine not ready, flag taken. A blank root is reported although the connection
    // is missing too, which fixes the order.
    EXPECT_EQ(request_manual_bisync("   ", "N", host, engine, state), ManualSyncResult::NoProject);
    EXPECT_EQ(request_manual_bisync("/p", "N", host, engine, state), ManualSyncResult::NotConnected);
    state.set_connection("box", "V");
    EXPECT_EQ(request_manual_bisync("/p", "N", host, engine, state), ManualSyncResult::NotReady);
    engine.set_status(vantrel::rclone::RcloneStatus::ready());
    // The test holds the flag itself, in place of a running sync.
    ASSERT_TRUE(state.try_claim_sync());
    EXPECT_EQ(request_manual_bisync("/p", "N", host, engine, state), ManualSyncResult::Busy);
    // A refused request must not release a flag it did not claim, or a second sync could start
    // beside the first.
    EXPECT_TRUE(state.sync_in_flight()) << "the flag stays with the sync that holds it";
    state.release_sync();
    // The retry forgets the project's quarantine and count even when it cannot start.
    state.disconnect();
    {
        auto g = state.lock();
        g->quarantined_jobs["/p"] = 9;
        g->failure_counts["/p"] = 4;
    }
    // The clearing happens before the guards run, so it takes effect although the answer is
    // NotConnected.
    EXPECT_EQ(retry_stuck_bisync("/p", "N", host, engine, state), ManualSyncResult::NotConnected);
    EXPECT_TRUE(state.lock()->quarantined_jobs.empty());
    EXPECT_TRUE(state.lock()->failure_counts.empty());
    EXPECT_EQ(manual_sync_result_name(ManualSyncResult::NotConnected), std::string("notConnected"));
}

TEST(CloudStatusCommand, MapsConnectionAndEngineStatus) {
    vantrel::rclone::RcloneEngine engine;
    CloudSyncState state;
    engine.set_status(vantrel::rclone::RcloneStatus::ready());
    // The connection is asked before the engine: a ready engine without a remote is still shown as
    // disconnected.
    EXPECT_EQ(status_for_command(engine, state), CloudSyncStatus::disconnected());
    // An empty base folder still counts as a connection, because the remote name is set.
    state.set_connection("box", "");
    engine.set_status(vantrel::rclone::RcloneStatus::stopped());
    // With a connection, an engine that is stopped shows as syncing, without a project. One that
    // is not installed shows as disconnected even though the connection is still set, and an
    // engine error passes its text on.
    EXPECT_EQ(status_for_command(engine, state), CloudSyncStatus::syncing(std::nullopt));
    engine.set_status(vantrel::rclone::RcloneStatus::not_installed());
    EXPECT_EQ(status_for_command(engine, state), CloudSyncStatus::disconnected());
    engine.set_status(vantrel::rclone::RcloneStatus::error("boom"));
    EXPECT_EQ(status_for_command(engine, state), CloudSyncStatus::error(std::nullopt, "boom"));
}

TEST(CloudTriggers, SavesInABurstWaitForOneSyncOfTheLastProject) {
    TempDir dir("vantrel-debounce");
    auto host = std::make_shared<vantrel::cloud_sync::testing::RecordingHost>(dir.path() / "cache");
    vantrel::rclone::RcloneEngine engine;  // not ready: the waiting task ends without a sync
    CloudSyncState state;
    // The first call finds no connection, so no task is started for it.
    schedule_sync_after_save("/a", "A", host, engine, state, std::chrono::milliseconds(200));
    EXPECT_EQ(host->spawned.load(), 0) << "nothing is armed while not connected";
    state.set_connection("box", "V");
    schedule_sync_after_save("/a", "A", host, engine, state, std::chrono::milliseconds(200));
    // The second save within the wait replaces the project in the pending slot and does not start
    // another task: spawned stays at 1 and the slot names /b.
    schedule_sync_after_save("/b", "B", host, engine, state, std::chrono::milliseconds(200));
    EXPECT_EQ(host->spawned.load(), 1);
    EXPECT_EQ(state.lock()->pending_save_sync->root, fs::path("/b"));
    // Polls for up to 100 times 20 ms, about 2 seconds, ten times the wait of 200 ms. The state's
    // guard lives only for the check itself, so the waiting task can take it in between.
    for (int i = 0; i < 100 && state.lock()->pending_save_sync; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(state.lock()->pending_save_sync) << "the task took the slot";
    EXPECT_FALSE(state.sync_in_flight());
    // The next save starts a new wait; the open and focus triggers need the flag free.
    schedule_sync_after_save("/a", "A", host, engine, state, std::chrono::milliseconds(200));
    // The slot was empty again, so this save starts a second task.
    EXPECT_EQ(host->spawned.load(), 2);
    ASSERT_TRUE(state.try_claim_sync());
    // With the flag held elsewhere, a trigger is refused at once and does not queue.
    EXPECT_FALSE(start_triggered_sync("/a", "A", "focus", host, engine, state));
    state.release_sync();
    // true means that the flag was claimed and a task started, not that a sync took place: the
    // engine is not ready, and the task has to give the flag back by itself.
    EXPECT_TRUE(start_triggered_sync("/a", "A", "focus", host, engine, state));
    for (int i = 0; i < 100 && state.sync_in_flight(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(state.sync_in_flight()) << "a task that could not sync clears the flag";
    EXPECT_TRUE(host->events.empty()) << "triggers report nothing themselves";
}
