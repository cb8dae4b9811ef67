// The per-machine cache: project id markers, the cache folder, device listing, sync base copies,
// the legacy migration and the agent activity log.
#include <algorithm>
#include <thread>

#include "lifecycle_fixture.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/project_lifecycle/agent_activity.hpp"
#include "vantrel/project_lifecycle/cache.hpp"
#include "vantrel/project_lifecycle/migrate.hpp"
#include "vantrel/project_lifecycle/sync_base.hpp"

namespace vantrel::project_lifecycle::testing {
namespace {

// Checks, on real files below a temporary folder, how a project folder is tied to its cache folder
// and what is then read and written there. The three fixtures build on the project root and cache
// path of ProjectTest: CacheTest sets out markers, project folders and base copies, MigrateTest
// fills the project's own .vantrel folder to be moved into the cache, and ActivityTest works on
// the log and permission files. Tests prepare a state with plain writes, call the library, then
// compare both the result and what is left on disk. Several call the same function again, because
// the second call meets what the first one left.
class CacheTest : public ProjectTest {
protected:
    // Reads the ids straight from the folder, so a test sees which marker files are left and not
    // just the id that was answered. The prefix is 12 bytes long, so ".vantrel-id-A10" gives
    // "A10". The result is sorted because a directory is walked in no fixed order.
    std::vector<std::string> markers() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(root)) {
            std::string n = e.path().filename().string();
            if (n.starts_with(".vantrel-id-")) out.push_back(n.substr(12));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(CacheTest, MarkersSettleOnTheSmallestIdInByteOrder) {
    // Byte order compares character by character, not by number: "A10" comes before "A2" because
    // '1' is less than '2', and both come before "B". The markers that lose are deleted, so the
    // next caller finds a single id.
    for (const char* m : {"B", "A2", "A10"}) write(root / (std::string(".vantrel-id-") + m), "");
    EXPECT_EQ(ensure_project_id(root), "A10");
    EXPECT_EQ(markers(), (std::vector<std::string>{"A10"}));
    auto dir = project_cache_dir(tmp.path() / "data", root);
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, tmp.path() / "data" / "projects" / "A10");
    EXPECT_TRUE(fs::is_directory(*dir));
}

TEST_F(CacheTest, ImplausibleMarkersAreIgnoredAndANewIdIsStable) {
    // Three names that must not count as ids: an empty one, one of 65 characters and one with a
    // dot. Were any of them accepted, no new id would be made and the ULID check below would fail.
    write(root / ".vantrel-id-", "");
    write(root / (".vantrel-id-" + std::string(65, 'a')), "");
    write(root / ".vantrel-id-a.b", "");
    auto first = ensure_project_id(root);
    ASSERT_TRUE(first);
    EXPECT_TRUE(platform::is_valid_ulid(*first));
    EXPECT_EQ(ensure_project_id(root), first);
    // Ignored markers stay on disk; only markers with a plausible id take part in the settling
    // that deletes the losers.
    EXPECT_TRUE(fs::exists(root / ".vantrel-id-"));
    EXPECT_TRUE(fs::exists(root / ".vantrel-id-a.b"));
    // The id is carried by the file name alone, so the marker itself has no content.
    EXPECT_EQ(fs::file_size(root / (".vantrel-id-" + *first)), 0u);

    // 64 characters is the longest id accepted. A slash is refused because the id becomes one
    // folder name below "projects".
    EXPECT_TRUE(is_plausible_project_id(std::string(64, 'z')));
    EXPECT_FALSE(is_plausible_project_id(std::string(65, 'z')));
    EXPECT_FALSE(is_plausible_project_id("a/b"));
    EXPECT_FALSE(project_cache_dir(tmp.path() / "data", tmp.path() / "does-not-exist"));
}

// The id is not read again while the folder is unchanged; any marker coming or going changes the
// folder, and the next answer follows it.
TEST_F(CacheTest, TheIdFollowsMarkersThatComeAndGo) {
    // Sets the folder's time an hour back from its present value. A marker added or removed
    // afterwards stamps the folder with the current time, so the change shows even where file
    // times are coarse.
    auto settle = [&] { fs::last_write_time(root, fs::last_write_time(root) - std::chrono::hours(1)); };
    write(root / ".vantrel-id-M", "");
    settle();
    EXPECT_EQ(ensure_project_id(root), "M");
    EXPECT_EQ(ensure_project_id(root), "M");

    write(root / ".vantrel-id-B", "");  // a smaller id arrives, as a sync brings it
    EXPECT_EQ(ensure_project_id(root), "B");
    EXPECT_EQ(markers(), (std::vector<std::string>{"B"}));

    settle();
    EXPECT_EQ(ensure_project_id(root), "B");
    // With B gone the larger id Z is accepted: the smallest id wins among the markers present now,
    // and an earlier answer has no claim.
    fs::remove(root / ".vantrel-id-B");
    write(root / ".vantrel-id-Z", "");
    EXPECT_EQ(ensure_project_id(root), "Z");

    // Another folder put in the project's place.
    settle();
    EXPECT_EQ(ensure_project_id(root), "Z");
    fs::rename(root, tmp.path() / "moved");
    fs::create_directories(root);
    write(root / ".vantrel-id-Q", "");
    // Gives the new folder the same time as the one moved away, so the time alone cannot tell them
    // apart and an answer remembered by path and time would still be Z. It has to come after the
    // marker is written, since that write changes the folder's time.
    fs::last_write_time(root, fs::last_write_time(tmp.path() / "moved"));
    EXPECT_EQ(ensure_project_id(root), "Q");
}

TEST_F(CacheTest, DeviceProjectsAreListedByLowerCaseName) {
    fs::path dir = tmp.path() / "Projects";
    auto make = [&](const std::string& folder, const std::string& name) {
        fs::create_directories(dir / folder);
        if (!name.empty()) project_manager::save_settings(dir / folder, project_manager::new_project_settings(name));
    };
    make("b.vantrel", "beta");
    make("Zed.vantrel", "");  // no settings: listed under its folder name
    make("one.vantrel", "Alpha");
    // The last four are left out of the list: the extension must match in case, a name that is
    // just the extension does not count, and a plain file is not a project.
    make("other.Vantrel", "Wrong case");
    make("plain", "No extension");
    make(".vantrel", "Only a dot");
    write(dir / "file.vantrel", "not a folder");
    auto list = list_projects_in_folder(dir);
    sort_device_projects(list);
    std::vector<std::string> names;
    for (const auto& p : list) names.push_back(p.name);
    // Plain byte order would put "Zed" before "beta", as capitals sort before small letters;
    // comparing lower-case names puts it last.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Zed"}));
    EXPECT_EQ(list[0].root, (dir / "one.vantrel").string());
    // A capital sigma at the end of a word becomes ς and elsewhere σ, so lowering one character at
    // a time without its neighbours would not give this result.
    EXPECT_EQ(unicode_lower("ΣΑΣ Straße"), "σας straße");
}

TEST_F(CacheTest, TheDeviceProjectsFolderIsMadeWhenMissingAndListedSorted) {
    const fs::path data = tmp.path() / "data";
    auto first = list_device_projects(data);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->dir, data / "Projects");
    EXPECT_TRUE(fs::is_directory(data / "Projects"));
    EXPECT_TRUE(first->projects.empty());

    for (const auto& [folder, name] : {std::pair{"z.vantrel", "beta"}, std::pair{"a.vantrel", "Alpha"}}) {
        fs::create_directories(data / "Projects" / folder);
        project_manager::save_settings(data / "Projects" / folder, project_manager::new_project_settings(name));
    }
    auto listed = list_device_projects(data);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->projects.size(), 2u);
    EXPECT_EQ(listed->projects[0].name, "Alpha");
    EXPECT_EQ(listed->projects[1].root, (data / "Projects" / "z.vantrel").string());

    write(tmp.path() / "file", "in the way");
    // "Projects" cannot be made below a regular file. The failure comes back as an error value, so
    // a caller can tell it from a device that simply has no projects.
    auto refused = list_device_projects(tmp.path() / "file");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::not_a_directory);
}

TEST_F(CacheTest, SyncBaseNamesAndIds) {
    // Separators are escaped so that a nested folder path stays one file name. The percent sign is
    // escaped too; otherwise the folders "a/b" and "a%2Fb" would share one file.
    EXPECT_EQ(sync_base_folder_path(cache, "a/b%c").filename(), "__folder__a%2Fb%25c.json");
    EXPECT_EQ(sync_base_folder_path(cache, "a\\b").filename(), "__folder__a%5Cb.json");
    EXPECT_EQ(sync_base_folder_path(cache, "").filename(), "__folder__.json");
    EXPECT_EQ(sync_base_folder_path(cache, "Teil 2/Übung").filename(), "__folder__Teil 2%2FÜbung.json");

    // Reading a base that was never written gives nothing and leaves no folder behind; sync-base
    // appears with the first write.
    EXPECT_FALSE(read_sync_base_document(cache, id(1)));
    EXPECT_FALSE(fs::exists(cache / "sync-base"));
    write_sync_base_document(cache, id(1), "base text");
    EXPECT_EQ(read_sync_base_document(cache, id(1)), "base text");
    EXPECT_EQ(read(cache / "sync-base" / (id(1) + ".md")), "base text");
    write_sync_base_layout(cache, "{}");
    EXPECT_EQ(read_sync_base_layout(cache), "{}");

    // An id that is not a plain name never becomes a path.
    write(tmp.path() / "victim.md", "original");
    // "../../victim" would climb out of sync-base and out of the cache. Reading such an id just
    // finds nothing, but writing throws, because a base copy that was silently not stored would
    // look saved to the caller.
    for (const std::string bad : {"../../victim", "", "a/b", ".."}) {
        EXPECT_FALSE(sync_base_document_path(cache, bad));
        EXPECT_FALSE(read_sync_base_document(cache, bad));
        EXPECT_THROW(write_sync_base_document(cache, bad, "evil"), std::system_error);
    }
    EXPECT_EQ(read(tmp.path() / "victim.md"), "original");
}

class MigrateTest : public ProjectTest {
protected:
    fs::path legacy() { return root / ".vantrel"; }
};

TEST_F(MigrateTest, NothingToMoveLogsAndChangesNothing) {
    auto r = migrate_legacy_cache(root, cache);
    // Without a legacy folder there is no outcome at all, which differs from the NothingToDo
    // reported once the folder exists but holds no index.
    EXPECT_FALSE(r.index);
    fs::create_directories(legacy());
    // A write-ahead log without its database is not worth moving, so it stays where it is and does
    // not count as an index.
    write(legacy() / "index.sqlite-wal", "w");
    r = migrate_legacy_cache(root, cache);
    EXPECT_EQ(r.index, MigrationOutcome{MigrationOutcome::Kind::NothingToDo});
    EXPECT_EQ(r.baseline, MigrationOutcome{MigrationOutcome::Kind::NothingToDo});
    EXPECT_EQ(r.sync_base_moved + r.sync_base_left, 0u);
    EXPECT_FALSE(r.staging_removed);
    EXPECT_TRUE(fs::exists(legacy() / "index.sqlite-wal"));
}

TEST_F(MigrateTest, MovesEveryItemAndNeverOverwrites) {
    write(legacy() / "index.sqlite", "db");
    write(legacy() / "index.sqlite-wal", "wal");
    write(legacy() / "sync-base" / "A.md", "a");
    write(legacy() / "sync-base" / "B.md", "b");
    write(legacy() / "sync-base" / "Same.md", "legacy");
    // The same name on both sides: the cache's copy is kept and the legacy one is deleted. It
    // counts neither as moved nor as left, which is why the expected total is 2, for A.md and
    // B.md.
    write(cache / "sync-base" / "Same.md", "cache wins");
    // A folder inside sync-base is not a base copy: it is left in place and not counted.
    fs::create_directories(legacy() / "sync-base" / "sub");
    write(legacy() / ".bisync-baseline", "base");
    write(legacy() / "sync-staging" / "x" / "y", "tmp");
    write(legacy() / "comments" / "c.json", "[]");

    auto r = migrate_legacy_cache(root, cache);
    EXPECT_EQ(r.index, MigrationOutcome{MigrationOutcome::Kind::Migrated});
    EXPECT_EQ(r.baseline, MigrationOutcome{MigrationOutcome::Kind::Migrated});
    EXPECT_EQ(r.sync_base_moved, 2u);
    EXPECT_EQ(r.sync_base_left, 0u);
    EXPECT_TRUE(r.staging_removed);
    EXPECT_EQ(read(cache / "index.sqlite"), "db");
    EXPECT_EQ(read(cache / "index.sqlite-wal"), "wal");
    EXPECT_FALSE(fs::exists(legacy() / "index.sqlite"));
    EXPECT_EQ(read(cache / "sync-base" / "A.md"), "a");
    EXPECT_EQ(read(cache / "sync-base" / "Same.md"), "cache wins");
    EXPECT_FALSE(fs::exists(legacy() / "sync-base" / "Same.md"));
    EXPECT_TRUE(fs::is_directory(legacy() / "sync-base" / "sub"));
    EXPECT_EQ(read(cache / ".bisync-baseline"), "base");
    EXPECT_FALSE(fs::exists(legacy() / "sync-staging"));
    EXPECT_TRUE(fs::exists(legacy() / "comments" / "c.json"));
    EXPECT_EQ(describe_outcome(r.index), "Some(Migrated)");

    // A second run finds nothing; an index or marker already in the cache is never replaced.
    write(legacy() / "index.sqlite", "newer legacy");
    write(legacy() / ".bisync-baseline", "other");
    auto again = migrate_legacy_cache(root, cache);
    EXPECT_EQ(again.index, MigrationOutcome{MigrationOutcome::Kind::TargetExists});
    EXPECT_EQ(again.baseline, MigrationOutcome{MigrationOutcome::Kind::TargetExists});
    EXPECT_EQ(read(cache / "index.sqlite"), "db");
    EXPECT_TRUE(fs::exists(legacy() / "index.sqlite"));
}

TEST_F(MigrateTest, AFailedIndexCopyLeavesTheLegacyFilesAndNoPartialCopies) {
    write(legacy() / "index.sqlite", "db");
    fs::create_directories(legacy() / "index.sqlite-wal");  // cannot be copied as a file
    auto r = migrate_legacy_cache(root, cache);
    ASSERT_TRUE(r.index);
    EXPECT_EQ(r.index->kind, MigrationOutcome::Kind::Failed);
    // The text begins with the name of the item that failed. The index must not stay in the cache
    // either: a later run would find it there, answer TargetExists and never bring the log across.
    EXPECT_TRUE(r.index->text.starts_with("index.sqlite-wal: ")) << r.index->text;
    EXPECT_FALSE(fs::exists(cache / "index.sqlite"));
    EXPECT_FALSE(fs::exists(cache / "index.sqlite-wal"));
    EXPECT_TRUE(fs::exists(legacy() / "index.sqlite"));
    EXPECT_EQ(describe_outcome(MigrationOutcome{MigrationOutcome::Kind::Failed, "a \"b\"\n"}),
              "Some(Failed(\"a \\\"b\\\"\\n\"))");
}

class ActivityTest : public ProjectTest {
protected:
    // The three empty values are the target, the snapshot id and the node id, the keys that are
    // left out when an entry is written.
    ActivityEntry entry(int n) { return {"2025-01-01T00:00:00Z", "client", "tool" + std::to_string(n), {}, "ok", false, {}, {}}; }
    // Counts line ends, so an entry written without its newline would be missed.
    std::size_t lines() {
        std::string text = read(cache / "agent-activity.jsonl");
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
};

TEST_F(ActivityTest, EntriesAreCompactWithOptionalKeysLeftOut) {
    EXPECT_EQ(serialize_activity_entry(entry(1)),
              R"({"at":"2025-01-01T00:00:00Z","client":"client","tool":"tool1","outcome":"ok","confirmed":false})");
    ActivityEntry full{"t", "c", "w", "Ch 1", "conflict", true, "S1", id(1)};
    EXPECT_EQ(serialize_activity_entry(full),
              R"({"at":"t","client":"c","tool":"w","target":"Ch 1","outcome":"conflict","confirmed":true,"snapshot_id":"S1","node_ulid":")" +
                  id(1) + "\"}");
    EXPECT_EQ(parse_activity_entry(serialize_activity_entry(full)), full);
    // Only "confirmed" may be missing among the plain keys, and it then reads as false. A missing
    // outcome, a repeated key or text after the closing brace makes the whole line unreadable.
    EXPECT_EQ(parse_activity_entry(R"({"at":"a","client":"c","tool":"t","outcome":"ok"})")->confirmed, false);
    EXPECT_FALSE(parse_activity_entry(R"({"at":"a","client":"c","tool":"t"})"));
    EXPECT_FALSE(parse_activity_entry(R"({"at":"a","at":"b","client":"c","tool":"t","outcome":"ok"})"));
    EXPECT_FALSE(parse_activity_entry(R"({"at":"a","client":"c","tool":"t","outcome":"ok"} x)"));
}

TEST_F(ActivityTest, TheLogIsTrimmedOnceItReaches5501Lines) {
    std::string text;
    // Starts one line short of the last size that is left alone: the next append makes 5500 lines
    // and changes nothing, the one after makes 5501 and cuts the log to 5000. Another 501 appends
    // then fit before the next cut, so the file is not rewritten each time.
    for (int i = 0; i < 5499; ++i) text += serialize_activity_entry(entry(i)) + "\n";
    write(cache / "agent-activity.jsonl", text);
    append_agent_activity(cache, entry(5499));
    EXPECT_EQ(lines(), 5500u);
    append_agent_activity(cache, entry(5500));
    EXPECT_EQ(lines(), 5000u);
    auto newest = read_agent_activity(cache, 3);
    ASSERT_EQ(newest.size(), 3u);
    // Reading gives the newest entry first. Without a limit it stops at 200, and a limit of 0
    // gives none.
    EXPECT_EQ(newest[0].tool, "tool5500");
    EXPECT_EQ(newest[2].tool, "tool5498");
    EXPECT_EQ(read_agent_activity(cache).size(), 200u);
    EXPECT_TRUE(read_agent_activity(cache, 0).empty());
}

TEST_F(ActivityTest, ConcurrentAppendsLoseNothing) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) append_agent_activity(cache, entry(t * 100 + i));
        });
    for (auto& th : threads) th.join();
    // Four threads of 50 entries make 200, far below the trimming size, so a lower count can only
    // mean that one append overwrote another.
    EXPECT_EQ(lines(), 200u);
}

TEST_F(ActivityTest, ReadingSkipsBadLinesAndStopsAtInvalidUtf8) {
    const std::string good = serialize_activity_entry(entry(1)) + "\n";
    write(cache / "agent-activity.jsonl", good + good + "not json\n" + good);
    // A line that is not JSON costs just itself: the entry after it is still read.
    EXPECT_EQ(read_agent_activity(cache).size(), 3u);
    write(cache / "agent-activity.jsonl", good + good + "\xff\xfe\n" + good);
    // Invalid UTF-8 ends the reading there, so the good entry after it is not returned, while the
    // two before it are.
    EXPECT_EQ(read_agent_activity(cache).size(), 2u);
    fs::remove(cache / "agent-activity.jsonl");
    EXPECT_TRUE(read_agent_activity(cache).empty());
    EXPECT_FALSE(fs::exists(cache / "agent-activity.jsonl"));
}

TEST_F(ActivityTest, PermissionTexts) {
    struct Case {
        std::optional<std::string> text;
        AgentPermission level;
    };
    // Surrounding white space is ignored but case is not. A missing, empty or unknown text falls
    // back to ReadOnly, so a damaged file cannot grant edits.
    for (const auto& c : {Case{std::nullopt, AgentPermission::ReadOnly}, Case{"ask\n", AgentPermission::Ask},
                          Case{"  allow_edits ", AgentPermission::AllowEdits}, Case{"off", AgentPermission::Off},
                          Case{"Ask", AgentPermission::ReadOnly}, Case{"readonly", AgentPermission::ReadOnly},
                          Case{"", AgentPermission::ReadOnly}}) {
        fs::remove(cache / "agent-permission");
        if (c.text) write(cache / "agent-permission", *c.text);
        EXPECT_EQ(read_agent_permission(cache), c.level) << c.text.value_or("(missing)");
    }
}

TEST_F(ActivityTest, PermissionWritesAreReadBackAndFailuresAreTold) {
    // Neither folder of this path exists yet, so the first write has to create both.
    const fs::path fresh = tmp.path() / "new-cache" / "deeper";
    for (auto level : {AgentPermission::AllowEdits, AgentPermission::Off, AgentPermission::Ask, AgentPermission::ReadOnly}) {
        // An empty result means success; a failure returns its message.
        EXPECT_EQ(write_agent_permission(fresh, level), std::nullopt);
        EXPECT_EQ(read_agent_permission(fresh), level);
        EXPECT_EQ(read(fresh / "agent-permission"), agent_permission_text(level));
    }
    // A cache path taken by a file: the system's message, and the file is left as it was.
    write(tmp.path() / "taken", "x");
    auto failed = write_agent_permission(tmp.path() / "taken" / "cache", AgentPermission::Ask);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->empty());
    EXPECT_EQ(read(tmp.path() / "taken"), "x");
}

}  // namespace
}  // namespace vantrel::project_lifecycle::testing
