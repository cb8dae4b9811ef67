// The watcher on real folders with real inotify. Nothing here asserts on time: each check writes a
// sentinel file after the changes under test and reads records until the sentinel's record arrives.
// The changes happened first, so their records (if any) come before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "temp_dir.hpp"
#include "vantrel/fs_watcher/project_watcher.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace fs = std::filesystem;
using namespace vantrel::fs_watcher;
using namespace std::chrono_literals;
using vantrel::test_support::TempDir;
using Kind = WatchEvent::Kind;

namespace {

// This is only a limit for failing runs; a passing check goes on as soon as its condition holds.
constexpr auto kPatience = 20s;

void write_project_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
void append_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

// Polls `done` until it holds or the patience runs out.
template <class F>
bool eventually(F done) {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// One watched project folder and a sibling outside it, both inside the same temporary folder so
// that folders can be renamed from one to the other. The watcher is declared last and therefore
// destroyed first, before the receiver, the registry and the folders it uses.
struct Project {
    TempDir dir;
    // The tests compare record paths with paths built from this root, so it must hold no links.
    fs::path root = fs::canonical(dir.path()) / "project";
    fs::path outside = fs::canonical(dir.path()) / "outside";
    std::shared_ptr<OwnWriteRegistry> registry = std::make_shared<OwnWriteRegistry>();
    std::optional<WatchReceiver> rx;
    std::optional<ProjectWatcher> watcher;
    int sentinels = 0;

    Project() {
        fs::create_directories(root);
        fs::create_directories(outside);
    }
    // Starting is a separate step, so that a test can first lay out files and folders that exist
    // before the watch begins.
    void start() {
        auto [tx, r] = watch_channel();
        rx.emplace(std::move(r));
        watcher.emplace(start_project_watcher(root, std::move(tx), registry));
    }
    fs::path p(const std::string& rel) const { return root / rel; }

    // Every record that arrives before the record of a fresh sentinel file (sentinels left out).
    std::vector<WatchEvent> settle() {
        // A new name each time keeps a late record of an earlier sentinel from ending this wait
        // too soon.
        const fs::path sentinel = p("sentinel-" + std::to_string(++sentinels) + ".txt");
        write_project_file(sentinel, "s");
        std::vector<WatchEvent> got;
        const auto give_up = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < give_up) {
            // Waiting in short slices lets the loop notice the overall limit and a closed channel.
            auto e = rx->recv_for(50ms);
            if (!e) {
                if (rx->is_closed()) break;
                continue;
            }
            if (e->path == sentinel) return got;
            // An earlier sentinel can yield a second record after its settle() has returned, for
            // example when its creation and its write fall into different batches. Such a record
            // says nothing about the changes under test.
            if (e->path.filename().string().starts_with("sentinel-")) continue;
            got.push_back(*e);
        }
        ADD_FAILURE() << "the sentinel's record never arrived";
        return got;
    }
};

std::vector<WatchEvent> about(const std::vector<WatchEvent>& events, const fs::path& path) {
    std::vector<WatchEvent> out;
    std::copy_if(events.begin(), events.end(), std::back_inserter(out), [&](const WatchEvent& e) { return e.path == path; });
    return out;
}

// Compares whole path components, so /p/Draft2 does not count as under /p/Draft, while /p/Draft
// itself does.
bool names_anything_under(const std::vector<WatchEvent>& events, const fs::path& base) {
    return std::any_of(events.begin(), events.end(), [&](const WatchEvent& e) {
        auto [b, q] = std::mismatch(base.begin(), base.end(), e.path.begin(), e.path.end());
        return b == base.end();
    });
}

::testing::AssertionResult one_record(const std::vector<WatchEvent>& events, const fs::path& path,
                                      std::vector<Kind> allowed) {
    // No record and several records both fail: callers rely on this to catch a lost change as well
    // as a duplicate one.
    const auto mine = about(events, path);
    if (mine.size() != 1) return ::testing::AssertionFailure() << mine.size() << " records for " << path;
    if (std::find(allowed.begin(), allowed.end(), mine[0].kind) == allowed.end())
        return ::testing::AssertionFailure() << "unexpected kind " << to_string(mine[0].kind) << " for " << path;
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(ProjectWatcher, OutsideChangesToFilesArriveAsRecords) {
    Project pr;
    // Written before the watch starts, so the one record expected for this file comes from the
    // append below.
    write_project_file(pr.p("existing.md"), "old");
    pr.start();

    write_project_file(pr.p("new.md"), "hello");
    append_file(pr.p("existing.md"), " and more");
    // settle() between the steps keeps changes to the same path from folding together; without it
    // the creation and the rename of new.md could end in one record.
    auto got = pr.settle();
    EXPECT_TRUE(one_record(got, pr.p("new.md"), {Kind::Modified})) << "created and written in one batch";
    EXPECT_TRUE(one_record(got, pr.p("existing.md"), {Kind::Modified}));

    fs::rename(pr.p("new.md"), pr.p("renamed.md"));
    got = pr.settle();
    // A rename yields one record for each of its two names, both as modifications; neither is
    // reported as a removal or a creation.
    EXPECT_TRUE(one_record(got, pr.p("new.md"), {Kind::Modified}));
    EXPECT_TRUE(one_record(got, pr.p("renamed.md"), {Kind::Modified}));

    fs::remove(pr.p("renamed.md"));
    got = pr.settle();
    EXPECT_TRUE(one_record(got, pr.p("renamed.md"), {Kind::Removed}));
}

TEST(ProjectWatcher, ABurstOfWritesToOneFileIsCoalesced) {
    Project pr;
    pr.start();
    constexpr int kWrites = 40;
    // Each round opens, writes and closes the file, so forty separate changes reach the watcher.
    for (int i = 0; i < kWrites; ++i) append_file(pr.p("burst.md"), "line\n");
    const auto got = about(pr.settle(), pr.p("burst.md"));
    ASSERT_FALSE(got.empty());
    // A badly stalled test process could split the burst in two, never into a record per write.
    EXPECT_LT(got.size(), 3u);
    EXPECT_EQ(got.back().kind, Kind::Modified);
}

TEST(ProjectWatcher, NestedFoldersMadeAtOnceAreWatchedToTheBottom) {
    Project pr;
    pr.start();
    // An inotify watch covers one folder, not those below it. Chapter and Scene can exist before
    // the watch on Part is in place, so the watcher has to look inside a new folder as well as
    // wait for events.
    fs::create_directories(pr.p("Part/Chapter/Scene"));
    write_project_file(pr.p("Part/Chapter/Scene/one.md"), "text");
    auto got = pr.settle();
    EXPECT_TRUE(one_record(got, pr.p("Part"), {Kind::Created}));
    // Made before or after its folder's watch existed, the file is reported either way.
    EXPECT_TRUE(one_record(got, pr.p("Part/Chapter/Scene/one.md"), {Kind::Created, Kind::Modified}));

    // The first settle() has shown that Scene was found, so this round tests the watches
    // themselves. two.md is created and written together and ends as a modification.
    append_file(pr.p("Part/Chapter/Scene/one.md"), " more");
    write_project_file(pr.p("Part/Chapter/two.md"), "x");
    got = pr.settle();
    EXPECT_TRUE(one_record(got, pr.p("Part/Chapter/Scene/one.md"), {Kind::Modified}));
    EXPECT_TRUE(one_record(got, pr.p("Part/Chapter/two.md"), {Kind::Modified}));
}

TEST(ProjectWatcher, FoldersThatMoveOrGoKeepTheirWatchesRight) {
    Project pr;
    // Inner lies below the folder that will be renamed, so the test also shows whether the paths
    // of nested watches are updated.
    fs::create_directories(pr.p("Draft/Inner"));
    fs::create_directories(pr.p("Leaving"));
    fs::create_directories(pr.outside / "Arriving" / "Sub");
    write_project_file(pr.outside / "Arriving" / "Sub" / "b.md", "b");
    pr.start();

    // Renamed inside the project: later changes are named by the new path.
    fs::rename(pr.p("Draft"), pr.p("Final"));
    auto got = pr.settle();
    EXPECT_TRUE(one_record(got, pr.p("Draft"), {Kind::Modified}));
    EXPECT_TRUE(one_record(got, pr.p("Final"), {Kind::Modified}));
    write_project_file(pr.p("Final/Inner/c.md"), "c");
    got = pr.settle();
    EXPECT_TRUE(one_record(got, pr.p("Final/Inner/c.md"), {Kind::Modified}));
    // An inotify watch follows the folder, not its name, so a stored old path would still turn up
    // here as Draft/Inner/c.md.
    EXPECT_FALSE(names_anything_under(got, pr.p("Draft")));

    // Moved out of the project: no longer watched.
    fs::rename(pr.p("Leaving"), pr.outside / "Leaving");
    got = pr.settle();
    EXPECT_TRUE(one_record(got, pr.p("Leaving"), {Kind::Modified}));
    // The watch would survive the move and go on reporting, unless the watcher removes it when the
    // folder leaves.
    write_project_file(pr.outside / "Leaving" / "d.md", "d");
    got = pr.settle();
    EXPECT_TRUE(got.empty()) << got.size() << " records for a folder outside the project";

    // Moved in from outside: its contents are new here and it is watched from now on.
    fs::rename(pr.outside / "Arriving", pr.p("Arriving"));
    got = pr.settle();
    EXPECT_TRUE(one_record(got, pr.p("Arriving"), {Kind::Modified}));
    // The system reports only the move of Arriving itself. The records for what it contains must
    // come from the watcher listing the folder, which is why they are creations.
    EXPECT_TRUE(one_record(got, pr.p("Arriving/Sub"), {Kind::Created}));
    EXPECT_TRUE(one_record(got, pr.p("Arriving/Sub/b.md"), {Kind::Created}));
    append_file(pr.p("Arriving/Sub/b.md"), "more");
    got = pr.settle();
    EXPECT_TRUE(one_record(got, pr.p("Arriving/Sub/b.md"), {Kind::Modified}));

    // Removed and made again under the same name.
    fs::remove_all(pr.p("Final"));
    // Removing the tree may also give records for its contents; one_record() looks only at the
    // folder's own path.
    got = pr.settle();
    EXPECT_TRUE(one_record(got, pr.p("Final"), {Kind::Removed}));
    fs::create_directory(pr.p("Final"));
    // Waiting here lets the watch on the new folder be set up before the file is written, so the
    // kind below is certain. Without it, the file might be found by listing the folder and be
    // reported as created.
    got = pr.settle();
    write_project_file(pr.p("Final/again.md"), "again");
    got = pr.settle();
    EXPECT_TRUE(one_record(got, pr.p("Final/again.md"), {Kind::Modified}));
}

TEST(ProjectWatcher, OwnWritesAndTemporaryFilesYieldNoRecords) {
    Project pr;
    pr.start();
    const fs::path ch = pr.p("chapter.md");
    const std::string text = "the app's own save";
    // The path and hash are recorded before the file appears, so the entry is there however early
    // the event is handled.
    record_own_write(*pr.registry, ch, vantrel::util_io::content_hash(text));
    vantrel::util_io::atomic_write(ch, text);
    auto got = pr.settle();
    EXPECT_TRUE(got.empty()) << "own save echoed as " << (got.empty() ? "" : got[0].path.string());

    // Recorded just after the write, as a writer may do, it is still in time.
    const std::string second = "second own save";
    vantrel::util_io::atomic_write(ch, second);
    // This works because events are held back for a quiet time before the handler compares
    // content, which leaves room for the hash to be recorded after the write.
    record_own_write(*pr.registry, ch, vantrel::util_io::content_hash(second));
    got = pr.settle();
    EXPECT_TRUE(got.empty());

    // These bytes match neither recorded hash, so the change is passed on although the path has an
    // entry from earlier saves.
    write_project_file(ch, "an edit from another program");
    got = pr.settle();
    EXPECT_TRUE(one_record(got, ch, {Kind::Modified}));

    // Both the creation and the removal carry a temporary name, and neither may produce a record.
    write_project_file(pr.p(".~notes.md.3"), "temporary");
    fs::remove(pr.p(".~notes.md.3"));
    got = pr.settle();
    EXPECT_TRUE(got.empty());
}

TEST(ProjectWatcher, LinksOutOfTheProjectAreNotFollowed) {
    Project pr;
    fs::create_directories(pr.outside / "before");
    fs::create_directories(pr.outside / "after");
    // One link exists before the start and the other is made while the watcher runs, because
    // folders are found in two ways: by the first listing and by later events.
    fs::create_directory_symlink(pr.outside / "before", pr.p("linked-before"));
    pr.start();
    fs::create_directory_symlink(pr.outside / "after", pr.p("linked-after"));
    auto got = pr.settle();
    // The new link is itself a change inside the project and is reported; only what lies behind it
    // is left alone.
    EXPECT_TRUE(one_record(got, pr.p("linked-after"), {Kind::Created}));

    write_project_file(pr.outside / "before" / "x.md", "x");
    write_project_file(pr.outside / "after" / "y.md", "y");
    // A new folder behind the link is tried as well, since a followed link would also lead to
    // watches on folders made later.
    fs::create_directories(pr.outside / "after" / "deeper");
    got = pr.settle();
    EXPECT_TRUE(got.empty()) << got.size() << " records from folders outside the project";
}

TEST(ProjectWatcher, DroppingTheHandleStopsItAndClosesTheChannel) {
    Project pr;
    pr.start();
    write_project_file(pr.p("a.md"), "a");
    pr.settle();
    pr.watcher.reset();
    EXPECT_TRUE(eventually([&] {
        // The channel counts as closed only once the sender is gone and the queue is empty, so
        // leftover records are drained on each poll.
        while (pr.rx->try_recv()) {
        }
        return pr.rx->is_closed();
    }));
}

TEST(ProjectWatcher, StoringANewWatcherStopsTheOldOne) {
    Project first;
    Project second;
    first.start();
    auto [tx, rx] = watch_channel();
    // Assigning over the running watcher must stop it. The new one watches the second project and
    // sends into a separate channel, so first.rx can close only through the old watcher's end.
    first.watcher = start_project_watcher(second.root, std::move(tx), second.registry);
    // Nothing was written in the first project, so its queue is empty and needs no draining here.
    EXPECT_TRUE(eventually([&] { return first.rx->is_closed(); }));

    write_project_file(second.p("b.md"), "b");
    std::optional<WatchEvent> e;
    EXPECT_TRUE(eventually([&] { return (e = rx.try_recv()).has_value(); }));
    EXPECT_EQ(e->path, second.p("b.md"));
}

TEST(ProjectWatcher, StartFailuresReportTheNotifierErrorAndReleaseTheSender) {
    TempDir dir;
    // A named pipe exists but is neither a file nor a folder, which sets this failure apart from a
    // missing path.
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        fs::path root;
        WatcherError::Kind kind;
        std::string text;
    };
    // The messages are compared in full, including the system's error text and number, so a change
    // in wording must be made here too.
    const std::vector<Case> cases = {
        {dir / "missing", WatcherError::Kind::Io, "File watcher error: No such file or directory (os error 2)"},
        {fifo, WatcherError::Kind::InvalidPath, "File watcher error: Input watch path is neither a file nor a directory."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root.string());
        auto [tx, rx] = watch_channel();
        try {
            start_project_watcher(c.root, std::move(tx), std::make_shared<OwnWriteRegistry>());
            ADD_FAILURE() << "started";
        } catch (const WatcherError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        // tx is still in scope here, so the channel is closed only if the failed start took the
        // sender over and destroyed it. Otherwise a receiver would wait for records that cannot
        // come.
        EXPECT_TRUE(rx.is_closed());
    }
}

TEST(ProjectWatcher, ASingleFileCanBeWatched) {
    TempDir dir;
    const fs::path file = fs::canonical(dir.path()) / "one.md";
    // The file must exist before the start, as a missing path is refused.
    write_project_file(file, "one");
    auto [tx, rx] = watch_channel();
    auto watcher = start_project_watcher(file, std::move(tx), std::make_shared<OwnWriteRegistry>());
    append_file(file, " two");
    std::optional<WatchEvent> e;
    EXPECT_TRUE(eventually([&] { return (e = rx.try_recv()).has_value(); }));
    // The record names the watched file itself, with no further name added to the path.
    EXPECT_EQ(*e, (WatchEvent{Kind::Modified, file}));
}

TEST(ProjectWatcher, ARelativeRootIsResolvedAgainstTheCurrentFolder) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    fs::create_directory(base / "proj");
    const fs::path cwd = fs::current_path();
    // The relative root has a meaning only from here, and the current folder is put back before
    // the first write. The watcher must therefore have turned the root into an absolute path when
    // it started.
    fs::current_path(base);
    auto [tx, rx] = watch_channel();
    auto watcher = start_project_watcher("proj", std::move(tx), std::make_shared<OwnWriteRegistry>());
    fs::current_path(cwd);
    EXPECT_EQ(watcher.root(), base / "proj");
    write_project_file(base / "proj" / "a.md", "a");
    std::optional<WatchEvent> e;
    EXPECT_TRUE(eventually([&] { return (e = rx.try_recv()).has_value(); }));
    // Comparing the native strings is stricter than comparing paths, which would accept a doubled
    // slash; the reported path must match character by character.
    EXPECT_EQ(e->path.native(), (base / "proj" / "a.md").native());
}
