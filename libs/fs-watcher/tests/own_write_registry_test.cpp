/*
 * Checks the registry of content hashes by which the application's own saves are told from other
 * changes. A save is recorded as a path and a hash; asking with both answers true while that hash
 * is in the path's queue, and a match discards the hashes recorded before it but keeps the matched
 * one. Queues are bounded and keyed by a normalized path, so that different spellings meet in one
 * entry. Further tests cover paths that cannot be resolved and use from several threads at once.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "temp_dir.hpp"
#include "vantrel/fs_watcher/own_write_registry.hpp"

namespace fs = std::filesystem;
using namespace vantrel::fs_watcher;
using vantrel::test_support::TempDir;

namespace {

void write_registry_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// One step of a registry script: record a hash, or ask with one and expect an answer.
struct Step {
    char op;  // 'r' record, 't' ask expecting true, 'f' ask expecting false
    std::string hash;
};

// A script run against one file. The expected queue lists the oldest hash first.
struct QueueCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> queue_after;
};

}  // namespace

TEST(OwnWriteRegistry, QueueRulesFollowRecordingAndMatching) {
    std::vector<std::string> nine;
    for (char c = '1'; c <= '9'; ++c) nine.push_back(std::string(1, c));
    std::vector<Step> nine_steps;
    for (const auto& h : nine) nine_steps.push_back({'r', h});
    nine_steps.push_back({'f', "1"});  // pushed out by the ninth

    // In the first case the queue goes from A, B to B alone: matching B drops the older A, so
    // asking with A then fails. In the second, matching A drops nothing, as nothing is older.
    const std::vector<QueueCase> cases = {
        {"matching the newest drops the older", {{'r', "A"}, {'r', "B"}, {'t', "B"}, {'f', "A"}}, {"B"}},
        {"matching the oldest keeps the newer", {{'r', "A"}, {'r', "B"}, {'t', "A"}}, {"A", "B"}},
        {"older match, then newer match", {{'r', "A"}, {'r', "B"}, {'t', "A"}, {'t', "B"}}, {"B"}},
        {"a matched hash keeps matching", {{'r', "A"}, {'t', "A"}, {'t', "A"}}, {"A"}},
        {"re-recording moves a hash to the back", {{'r', "A"}, {'r', "B"}, {'r', "A"}}, {"B", "A"}},
        {"an unknown hash changes nothing", {{'r', "A"}, {'r', "B"}, {'f', "C"}}, {"A", "B"}},
        {"only the last eight of nine stay", nine_steps, {"2", "3", "4", "5", "6", "7", "8", "9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "chapter.md";
        write_registry_file(file, "x");
        // A fresh registry and folder for each case keep hashes from carrying over.
        OwnWriteRegistry reg;
        for (const auto& s : c.steps) {
            if (s.op == 'r') {
                record_own_write(reg, file, s.hash);
            } else {
                // Asking changes the queue too, so the steps must run in the order given.
                EXPECT_EQ(consume_own_write(reg, file, s.hash), s.op == 't') << "asking with " << s.hash;
            }
        }
        EXPECT_EQ(queued_hashes(reg, file), c.queue_after);
    }
}

TEST(OwnWriteRegistry, EveryOneOfTheLastEightStillMatches) {
    TempDir dir;
    const fs::path file = dir / "a.md";
    for (int i = 0; i < 8; ++i) {
        // A match drops the older hashes, so each position is tried on its own registry; a shared
        // one would carry the effects of earlier matches.
        OwnWriteRegistry reg;
        for (int h = 0; h < 9; ++h) record_own_write(reg, file, std::to_string(h));
        // Of the hashes 0 to 8 the first is pushed out, which leaves 1 to 8; i + 1 runs through
        // exactly those.
        EXPECT_TRUE(consume_own_write(reg, file, std::to_string(i + 1)));
        EXPECT_FALSE(consume_own_write(reg, file, "0"));
    }
}

TEST(OwnWriteRegistry, AskingNeverCreatesAnEntry) {
    TempDir dir;
    OwnWriteRegistry reg;
    EXPECT_FALSE(consume_own_write(reg, dir / "never.md", "A"));
    // If asking made entries, each change to a file the application never saved would leave one
    // behind.
    EXPECT_EQ(registry_size(reg), 0u);
    record_own_write(reg, dir / "one.md", "A");
    EXPECT_FALSE(consume_own_write(reg, dir / "other.md", "A"));
    EXPECT_EQ(registry_size(reg), 1u);
}

TEST(OwnWriteRegistry, AFileKeepsItsEntryBeforeCreationAndAfterRemoval) {
    TempDir dir;
    const fs::path file = dir / "new.md";
    OwnWriteRegistry reg;
    record_own_write(reg, file, "A");  // recorded before the first write
    write_registry_file(file, "content");
    EXPECT_TRUE(consume_own_write(reg, file, "A"));
    fs::remove(file);
    // The folder still exists, so the key of the missing file is again the canonical folder plus
    // the name, the same as before.
    EXPECT_TRUE(consume_own_write(reg, file, "A"));
    EXPECT_EQ(registry_size(reg), 1u);
}

TEST(OwnWriteRegistry, OneFileNamedManyWaysIsOneEntry) {
    TempDir dir;
    fs::create_directories(dir / "book" / "part");
    fs::create_directories(dir / "book" / "other");
    const fs::path canonical = fs::canonical(dir.path()) / "book" / "part" / "ch.md";
    write_registry_file(canonical, "text");
    fs::create_directory_symlink(dir / "book", dir / "link");

    const fs::path cwd = fs::current_path();
    // The relative spelling below resolves only from inside this folder, so the current folder is
    // changed while the spellings are tried.
    fs::current_path(dir / "book");
    const std::vector<fs::path> spellings = {
        canonical,
        dir.path().string() + "//book/./part//ch.md",
        dir / "book" / "other" / ".." / "part" / "ch.md",
        dir / "link" / "part" / "ch.md",
        "part/ch.md",
    };
    OwnWriteRegistry reg;
    record_own_write(reg, canonical, "A");
    for (const auto& s : spellings) {
        SCOPED_TRACE(s.string());
        EXPECT_EQ(normalize_watch_path(s), canonical);
        EXPECT_TRUE(consume_own_write(reg, s, "A"));
    }
    // A file that does not exist yet keeps the canonical folder and its own name.
    EXPECT_EQ(normalize_watch_path(dir / "link" / "part" / "later.md"), canonical.parent_path() / "later.md");
    // The current folder belongs to the whole process, so it is put back before the temporary
    // folder goes and other tests run.
    fs::current_path(cwd);
    // Recorded under its canonical name as given, it is the same entry.
    record_own_write_canonical(reg, canonical, "B");
    EXPECT_TRUE(consume_own_write(reg, dir / "link" / "part" / "ch.md", "B"));
    EXPECT_EQ(registry_size(reg), 1u);
}

TEST(OwnWriteRegistry, UnresolvablePathsFallBackAsGiven) {
    EXPECT_EQ(normalize_watch_path("/no/such/folder/x.md"), fs::path("/no/such/folder/x.md"));
    // A relative path with no such file stays relative; it is not joined to the current folder.
    EXPECT_EQ(normalize_watch_path("relative-missing.md"), fs::path("relative-missing.md"));
    EXPECT_EQ(normalize_watch_path(""), fs::path(""));

    // Unresolvable keys still compare component by component.
    OwnWriteRegistry reg;
    // The doubled slash is stored as given, yet the lookup with a single slash finds it, because
    // fs::path ignores repeated separators when comparing.
    record_own_write(reg, "/no/such//folder/x.md", "A");
    EXPECT_TRUE(consume_own_write(reg, "/no/such/folder/x.md", "A"));
}

TEST(OwnWriteRegistry, TwoFilesWithEqualContentNeverShareAnEntry) {
    TempDir dir;
    write_registry_file(dir / "a.md", "same");
    write_registry_file(dir / "b.md", "same");
    OwnWriteRegistry reg;
    record_own_write(reg, dir / "a.md", "H");
    // The hash is known, but under another path. If hashes were shared, an outside copy of a saved
    // file would go unnoticed.
    EXPECT_FALSE(consume_own_write(reg, dir / "b.md", "H"));
    EXPECT_TRUE(consume_own_write(reg, dir / "a.md", "H"));
}

TEST(OwnWriteRegistry, ConcurrentWritersAndAskersKeepEachPathBounded) {
    TempDir dir;
    OwnWriteRegistry reg;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Threads 0 and 2 share f0.md and threads 1 and 3 share f1.md, so each queue has two
            // writers and two entries are expected at the end.
            const fs::path file = dir / ("f" + std::to_string(t % 2) + ".md");
            for (int i = 0; i < 500; ++i) {
                record_own_write(reg, file, std::to_string(t) + ":" + std::to_string(i));
                // Asking with i / 2 mixes hits and misses: at i = 2 hash 1 was recorded just
                // before, at i = 400 hash 200 has long been pushed out. The answer depends on the
                // timing of the threads, so it is not checked.
                consume_own_write(reg, file, std::to_string(t) + ":" + std::to_string(i / 2));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(registry_size(reg), 2u);
    // How many hashes are left depends on the last matches, so only the upper bound can be tested.
    EXPECT_LE(queued_hashes(reg, dir / "f0.md").size(), kOwnWriteQueueLimit);
    EXPECT_LE(queued_hashes(reg, dir / "f1.md").size(), kOwnWriteQueueLimit);
}
