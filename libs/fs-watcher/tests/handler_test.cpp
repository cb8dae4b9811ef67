/*
 * Checks how a batch of notifier events becomes watch records: events on one path fold into the
 * last kind, temporary names are dropped, and changes whose content matches a recorded own write
 * are held back. The fixture hands made-up events straight to the handler, so inotify plays no
 * part, while the files they name are real where content matters. Its handle() runs one batch and
 * empties the channel, so a test can run several in a row on the same registry. Other tests fill,
 * close or overflow the channel.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "temp_dir.hpp"
#include "vantrel/fs_watcher/project_watcher.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace fs = std::filesystem;
using namespace vantrel::fs_watcher;
using vantrel::test_support::TempDir;
using Kind = WatchEvent::Kind;

namespace {

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

NotifierEvent ev(EventKind kind, std::vector<fs::path> paths, ModifyKind modify = ModifyKind::Any) {
    return NotifierEvent{kind, modify, std::move(paths), Clock::now()};
}

// A registry, a channel and a project folder; batches are handed to the handler directly.
struct HandlerFixture : ::testing::Test {
    TempDir dir;
    // Expected paths are built from the canonical root, so a mismatch cannot come from a link in
    // the temporary folder's own path.
    fs::path root = fs::canonical(dir.path());
    OwnWriteRegistry registry;
    std::optional<WatchSender> tx;
    std::optional<WatchReceiver> rx;

    HandlerFixture() {
        auto [s, r] = watch_channel();
        tx.emplace(std::move(s));
        rx.emplace(std::move(r));
    }

    std::vector<WatchEvent> handle(std::vector<NotifierEvent> events) {
        // The handler must have sent its records by the time it returns, since the loop below
        // reads without waiting.
        watcher_event_handler(registry, *tx, NotifierBatch{std::move(events)});
        std::vector<WatchEvent> out;
        while (auto e = rx->try_recv()) out.push_back(*e);
        // Sorting by path frees the tests from the order in which a batch's paths are sent, so
        // expected lists must be in path order too.
        std::sort(out.begin(), out.end(), [](const WatchEvent& a, const WatchEvent& b) { return a.path < b.path; });
        return out;
    }
    fs::path p(const std::string& rel) const { return root / rel; }
};

}  // namespace

TEST_F(HandlerFixture, EventsOnOnePathCollapseToTheLastKind) {
    // Only this folder exists on disk. The other paths in the table are names alone and the
    // registry is empty, so no case is held back as an own write.
    fs::create_directory(p("folder"));
    struct Case {
        const char* name;
        std::vector<NotifierEvent> batch;
        std::vector<WatchEvent> want;
    };
    // The rename case lists new.md before old.md because handle() sorts. In the case with two
    // spellings the kind comes from the later event; fs::path compares component by component, so
    // x//y.md and x/y.md are equal.
    const std::vector<Case> cases = {
        {"create then modify", {ev(EventKind::Create, {p("a.md")}), ev(EventKind::Modify, {p("a.md")}, ModifyKind::Data)},
         {{Kind::Modified, p("a.md")}}},
        {"create then remove", {ev(EventKind::Create, {p("a.md")}), ev(EventKind::Remove, {p("a.md")})},
         {{Kind::Removed, p("a.md")}}},
        {"remove then create", {ev(EventKind::Remove, {p("a.md")}), ev(EventKind::Create, {p("a.md")})},
         {{Kind::Created, p("a.md")}}},
        {"access, any and other yield nothing",
         {ev(EventKind::Access, {p("a.md")}), ev(EventKind::Any, {p("b.md")}), ev(EventKind::Other, {p("c.md")})},
         {}},
        {"a rename gives one record per named path",
         {ev(EventKind::Modify, {p("old.md"), p("new.md")}, ModifyKind::Name)},
         {{Kind::Modified, p("new.md")}, {Kind::Modified, p("old.md")}}},
        {"a new folder is reported as created", {ev(EventKind::Create, {p("folder")})}, {{Kind::Created, p("folder")}}},
        {"two spellings of one path are one entry",
         {ev(EventKind::Create, {root.string() + "/x//y.md"}), ev(EventKind::Remove, {p("x/y.md")})},
         {{Kind::Removed, root.string() + "/x//y.md"}}},
        {"a metadata change is a modification", {ev(EventKind::Modify, {p("a.md")}, ModifyKind::Metadata)},
         {{Kind::Modified, p("a.md")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each call empties the channel, so a case cannot see records of the one before.
        EXPECT_EQ(handle(c.batch), c.want);
    }
}

TEST_F(HandlerFixture, TemporaryNamesOfTheAtomicWriteAreDropped) {
    fs::create_directory(p(".~old"));
    // The first and third events vanish, and the rename keeps only its real name. The others pass:
    // the prefix sits on a parent folder, the name is not valid UTF-8, or the mark is not at the
    // start.
    const auto got = handle({
        ev(EventKind::Create, {p(".~chapter.md.12")}),
        ev(EventKind::Modify, {p(".~chapter.md.12"), p("chapter.md")}, ModifyKind::Name),
        ev(EventKind::Create, {p(".~")}),
        ev(EventKind::Create, {p(".~old/file.md")}),
        ev(EventKind::Create, {p(".~\xff")}),
        ev(EventKind::Create, {p("a.~b")}),
    });
    const std::vector<WatchEvent> want = {
        {Kind::Modified, p("chapter.md")},
        {Kind::Created, p(".~old/file.md")},
        {Kind::Created, p(".~\xff")},
        {Kind::Created, p("a.~b")},
    };
    // The expected list follows the order of the batch, while handle() returns records by path.
    auto sorted = want;
    std::sort(sorted.begin(), sorted.end(), [](const WatchEvent& a, const WatchEvent& b) { return a.path < b.path; });
    EXPECT_EQ(got, sorted);
}

TEST(TempFileNames, OnlyTheLastComponentCounts) {
    // A trailing slash is ignored, so /p/a/.~b/ is judged by .~b. A name that is not valid UTF-8
    // does not count as temporary even with the prefix, and neither do the dot entries or the bare
    // root.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/p/.~chapter.md.12", true}, {"/p/.~", true},     {"/p/.~old/file.md", false}, {"/p/.~old", true},
        {"/p/.x", false},             {"/p/~.md", false},  {"/p/.~\xff", false},        {"/p/a/.~b/", true},
        {"/p/.", false},              {"/p/..", false},    {".~rel", true},             {"/", false},
    };
    for (const auto& [path, temp] : cases) EXPECT_EQ(is_temp_file_name(path), temp) << path;
}

TEST_F(HandlerFixture, OwnWritesAreSuppressedByContent) {
    const fs::path ch = p("chapter.md");
    vantrel::util_io::atomic_write(ch, "first draft");
    // The recorded hash must be of exactly the bytes written, since the handler compares it with
    // what it reads from the file.
    record_own_write(registry, ch, vantrel::util_io::content_hash("first draft"));

    EXPECT_TRUE(handle({ev(EventKind::Modify, {ch}, ModifyKind::Data)}).empty());
    // A matched hash stays in the queue, so one save that causes several notices is held back each
    // time.
    EXPECT_TRUE(handle({ev(EventKind::Modify, {ch}, ModifyKind::Data)}).empty()) << "a further notice of the same content";

    write_file(ch, "edited elsewhere");
    // The new bytes hash to something that was not recorded, so the change is passed on although
    // the path has an entry.
    EXPECT_EQ(handle({ev(EventKind::Modify, {ch}, ModifyKind::Data)}), (std::vector<WatchEvent>{{Kind::Modified, ch}}));

    // Content, not origin, decides: another program writing a queued own write's bytes is taken for ours.
    record_own_write(registry, ch, vantrel::util_io::content_hash("v2"));
    // v2 is now neither the newest nor the oldest hash in the queue; a match anywhere in it is
    // enough.
    record_own_write(registry, ch, vantrel::util_io::content_hash("v3"));
    write_file(ch, "v2");
    EXPECT_TRUE(handle({ev(EventKind::Create, {ch})}).empty());
}

TEST_F(HandlerFixture, WhatCannotBeAnOwnWriteIsAlwaysPassedOn) {
    const std::string text = "saved by the app";
    const std::string hash = vantrel::util_io::content_hash(text);
    write_file(p("saved.md"), text);
    // The other files here hold the same bytes or lead to them, so a test by hash alone would
    // wrongly hold them back.
    record_own_write(registry, p("saved.md"), hash);

    // A removal cannot be read, so it is never taken for an own write.
    write_file(p("gone.md"), text);
    record_own_write(registry, p("gone.md"), hash);
    fs::remove(p("gone.md"));
    // A different file with the same bytes is a different entry.
    write_file(p("copy.md"), text);
    // A link resolves to the saved file's entry, but the application never writes through a link.
    fs::create_symlink(p("saved.md"), p("alias.md"));
    // A named pipe must not stall the watcher: it is never opened for reading.
    ASSERT_EQ(::mkfifo(p("pipe").c_str(), 0600), 0);
    // A folder cannot be read as a file.
    fs::create_directory(p("Notes"));

    const auto got = handle({
        ev(EventKind::Remove, {p("gone.md")}),
        ev(EventKind::Create, {p("copy.md")}),
        ev(EventKind::Create, {p("alias.md")}),
        ev(EventKind::Create, {p("pipe")}),
        ev(EventKind::Create, {p("Notes")}),
        ev(EventKind::Modify, {p("saved.md")}, ModifyKind::Data),
    });
    // saved.md is missing because it is the one true own write. Notes comes first because capital
    // letters sort before small ones.
    const std::vector<WatchEvent> want = {
        {Kind::Created, p("Notes")},   {Kind::Created, p("alias.md")}, {Kind::Created, p("copy.md")},
        {Kind::Removed, p("gone.md")}, {Kind::Created, p("pipe")},
    };
    EXPECT_EQ(got, want);
}

TEST_F(HandlerFixture, UnreadableFilesSkipTheOwnWriteTest) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop the superuser";
    write_file(p("locked.md"), "x");
    // The recorded hash matches the content, so the record would be held back if the file could be
    // read. Failing to read must lead to passing the change on.
    record_own_write(registry, p("locked.md"), vantrel::util_io::content_hash("x"));
    fs::permissions(p("locked.md"), fs::perms::none);
    EXPECT_EQ(handle({ev(EventKind::Modify, {p("locked.md")}, ModifyKind::Data)}),
              (std::vector<WatchEvent>{{Kind::Modified, p("locked.md")}}));
    fs::permissions(p("locked.md"), fs::perms::owner_all);
}

TEST_F(HandlerFixture, AFullOrClosedChannelDropsRecordsWithoutWaiting) {
    std::vector<NotifierEvent> batch;
    // Seventy different names give seventy records. The test shows dropping only while
    // kWatchChannelCapacity is below 70; a larger capacity needs a larger batch here.
    for (int i = 0; i < 70; ++i) batch.push_back(ev(EventKind::Create, {p("f" + std::to_string(i) + ".md")}));
    watcher_event_handler(registry, *tx, NotifierBatch{batch});
    std::size_t received = 0;
    while (rx->try_recv()) ++received;
    EXPECT_EQ(received, kWatchChannelCapacity);

    // With the receiving end gone, every offer fails and the handler still returns.
    rx.reset();
    watcher_event_handler(registry, *tx, NotifierBatch{batch});
    // The handler's own sends have no visible result here, so this direct send shows that the
    // channel refuses records.
    EXPECT_FALSE(tx->try_send({Kind::Created, p("x")}));
}

TEST_F(HandlerFixture, ErrorBatchesSendNothing) {
    watcher_event_handler(registry, *tx,
                          NotifierBatch{std::vector<NotifierError>{
                              {NotifierError::Kind::QueueOverflow, "inotify event queue overflowed", {root}}}});
    EXPECT_FALSE(rx->try_recv());
}

TEST_F(HandlerFixture, AFullChannelOrAnOverflowedSystemQueueIsToldOnce) {
    EXPECT_FALSE(rx->take_lost());
    // An overflowed system queue raises the same flag as a full channel, so the receiver learns of
    // both kinds of loss through take_lost().
    watcher_event_handler(registry, *tx,
                          NotifierBatch{std::vector<NotifierError>{
                              {NotifierError::Kind::QueueOverflow, "inotify event queue overflowed", {root}}}});
    EXPECT_TRUE(rx->take_lost());
    EXPECT_FALSE(rx->take_lost()) << "told once";

    // With room for one record, /a fills the channel and /b is refused. Taking /a makes room again
    // but leaves the flag set until it is asked for.
    auto [small_tx, small_rx] = watch_channel(1);
    EXPECT_TRUE(small_tx.try_send({Kind::Created, "/a"}));
    EXPECT_FALSE(small_rx.take_lost());
    EXPECT_FALSE(small_tx.try_send({Kind::Created, "/b"}));
    EXPECT_EQ(small_rx.try_recv(), (WatchEvent{Kind::Created, "/a"}));
    EXPECT_TRUE(small_rx.take_lost()) << "the record for /b was dropped";
    EXPECT_FALSE(small_rx.take_lost());
}

TEST(WatchChannel, ClosesWhenTheSenderGoes) {
    auto [tx, rx] = watch_channel(2);
    EXPECT_TRUE(tx.try_send({Kind::Created, "/a"}));
    EXPECT_TRUE(tx.try_send({Kind::Modified, "/b"}));
    EXPECT_FALSE(tx.try_send({Kind::Removed, "/c"})) << "full";
    {
        // Moving the sender into this inner scope destroys it at the closing brace; the emptied tx
        // that remains no longer holds the channel open.
        WatchSender gone = std::move(tx);
    }
    EXPECT_FALSE(rx.is_closed()) << "queued records are still delivered";
    EXPECT_EQ(rx.recv(), (WatchEvent{Kind::Created, "/a"}));
    EXPECT_EQ(rx.recv(), (WatchEvent{Kind::Modified, "/b"}));
    // With the sender gone and the queue drained, recv() returns at once instead of blocking.
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_TRUE(rx.is_closed());
}
