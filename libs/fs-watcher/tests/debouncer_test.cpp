/*
 * Checks that events are held back until their paths have been quiet for a set time, 300 ms here,
 * and how paths and errors are written for log lines. Events carry made-up times and take_due() is
 * told the current time, so deadlines are exact to the millisecond. Tests add events, then ask at
 * chosen moments what has fallen due and in which order.
 */
#include <gtest/gtest.h>

#include "vantrel/fs_watcher/notifier.hpp"

namespace fs = std::filesystem;
using namespace vantrel::fs_watcher;
using namespace std::chrono_literals;

namespace {

// Event times and the times asked about are both offsets from this fixed point, so no test sleeps
// or depends on when it runs.
const Clock::time_point t0 = Clock::time_point{} + 1h;

NotifierEvent ev(EventKind kind, std::vector<fs::path> paths, Clock::duration at,
                 ModifyKind modify = ModifyKind::Any) {
    return NotifierEvent{kind, modify, std::move(paths), t0 + at};
}

// "kind:path,path" per event, for compact comparisons.
std::vector<std::string> describe(const std::vector<NotifierEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        // The modify kind is left out of the text, so a data change, a metadata change and a
        // rename on the same path read alike.
        std::string s = std::to_string(static_cast<int>(e.kind)) + ":";
        for (std::size_t i = 0; i < e.paths.size(); ++i) s += (i ? "," : "") + e.paths[i].string();
        out.push_back(s);
    }
    return out;
}

const std::string C = std::to_string(static_cast<int>(EventKind::Create));
const std::string M = std::to_string(static_cast<int>(EventKind::Modify));
const std::string R = std::to_string(static_cast<int>(EventKind::Remove));

}  // namespace

TEST(Debouncer, APathIsDeliveredOnlyAfterItsQuietTime) {
    Debouncer d(300ms);
    d.add(ev(EventKind::Create, {"/p/a"}, 0ms));
    d.add(ev(EventKind::Modify, {"/p/a"}, 200ms, ModifyKind::Data));
    EXPECT_TRUE(d.take_due(t0 + 299ms).empty());
    // The last event came at 200 ms, so the path is due at 200 + 300 = 500 ms, and the creation at
    // 0 ms waits with it.
    EXPECT_TRUE(d.take_due(t0 + 499ms).empty()) << "a later event postpones the whole path";
    EXPECT_EQ(describe(d.take_due(t0 + 500ms)), (std::vector<std::string>{C + ":/p/a", M + ":/p/a"}));
    EXPECT_EQ(d.pending(), 0u);
    EXPECT_TRUE(d.take_due(t0 + 10s).empty());
}

TEST(Debouncer, OtherPathsDoNotWaitForABusyOne) {
    Debouncer d(300ms);
    d.add(ev(EventKind::Create, {"/p/a"}, 0ms));
    d.add(ev(EventKind::Create, {"/p/b"}, 10ms));
    d.add(ev(EventKind::Modify, {"/p/b"}, 250ms, ModifyKind::Data));
    // /p/a was last touched at 0 ms and is due at 300. /p/b was touched again at 250 and is due at
    // 550.
    EXPECT_EQ(describe(d.take_due(t0 + 300ms)), (std::vector<std::string>{C + ":/p/a"}));
    EXPECT_EQ(describe(d.take_due(t0 + 550ms)), (std::vector<std::string>{C + ":/p/b", M + ":/p/b"}));
}

TEST(Debouncer, ABurstOfIdenticalEventsBecomesOne) {
    Debouncer d(300ms);
    d.add(ev(EventKind::Create, {"/p/a"}, 0ms));
    for (int i = 1; i <= 50; ++i) d.add(ev(EventKind::Modify, {"/p/a"}, i * 1ms, ModifyKind::Data));
    d.add(ev(EventKind::Modify, {"/p/a"}, 60ms, ModifyKind::Metadata));
    d.add(ev(EventKind::Modify, {"/p/a"}, 61ms, ModifyKind::Data));
    d.add(ev(EventKind::Remove, {"/p/a"}, 62ms));
    // The 50 data changes count as one. The data change at 61 ms stays separate because a metadata
    // change lies between: create, data, metadata, data and remove make 5.
    EXPECT_EQ(d.pending(), 5u);
    EXPECT_EQ(describe(d.take_due(t0 + 362ms)),
              (std::vector<std::string>{C + ":/p/a", M + ":/p/a", M + ":/p/a", M + ":/p/a", R + ":/p/a"}));
}

TEST(Debouncer, ARenameWaitsUntilBothOfItsPathsAreQuiet) {
    Debouncer d(300ms);
    d.add(ev(EventKind::Modify, {"/p/old"}, 0ms, ModifyKind::Data));
    d.add(ev(EventKind::Modify, {"/p/old", "/p/new"}, 10ms, ModifyKind::Name));
    d.add(ev(EventKind::Modify, {"/p/new"}, 200ms, ModifyKind::Data));
    // The rename at 10 ms is the last event on /p/old, which is therefore quiet at 310. Its
    // earlier change goes out, but the rename also names /p/new, touched at 200, and is held until
    // 500.
    EXPECT_EQ(describe(d.take_due(t0 + 310ms)), (std::vector<std::string>{M + ":/p/old"}));
    EXPECT_EQ(describe(d.take_due(t0 + 500ms)), (std::vector<std::string>{M + ":/p/old,/p/new", M + ":/p/new"}));
    EXPECT_EQ(d.pending(), 0u);
    // Nothing of the delivered paths lingers: a new event starts a fresh quiet time.
    d.add(ev(EventKind::Remove, {"/p/old"}, 1000ms));
    EXPECT_TRUE(d.take_due(t0 + 1299ms).empty());
    EXPECT_EQ(d.take_due(t0 + 1300ms).size(), 1u);
}

TEST(Debouncer, ErrorsAreGatheredApartFromEvents) {
    Debouncer d(300ms);
    d.add(ev(EventKind::Create, {"/p/a"}, 0ms));
    d.add_error(NotifierError{NotifierError::Kind::QueueOverflow, "overflow", {"/p"}});
    d.add_error(NotifierError{NotifierError::Kind::MaxFilesWatch, "limit", {"/p/deep"}});
    const auto errors = d.take_errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].message, "overflow");
    EXPECT_EQ(errors[1].message, "limit");
    EXPECT_TRUE(d.take_errors().empty());
    // Taking the errors leaves the waiting event in place.
    EXPECT_EQ(d.pending(), 1u);
}

TEST(DebugForms, PathsAreQuotedAndEscapedForLogLines) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/p/chapter.md", R"("/p/chapter.md")"},
        {"/p/a\"b\\c", R"("/p/a\"b\\c")"},
        {"/p/line\nbreak\ttab\rcr", R"("/p/line\nbreak\ttab\rcr")"},
        {std::string("/p/nul\0x", 8), R"("/p/nul\0x")"},
        {"/p/\x01\x1b\x7f", R"("/p/\u{1}\u{1b}\u{7f}")"},
        {"/p/caf\xc3\xa9 \xe2\x80\x94", "\"/p/caf\xc3\xa9 \xe2\x80\x94\""},
        {"/p/bad\xff\xc3", R"("/p/bad\xFF\xC3")"},
        {"/p/\xc0\xaf", R"("/p/\xC0\xAF")"},  // overlong form of '/'
    };
    for (const auto& [raw, want] : cases) EXPECT_EQ(debug_path(fs::path(raw)), want);
}

TEST(DebugForms, ErrorsShowTheirKindMessageAndPaths) {
    // The second path contains quotes, to show that paths inside the list are escaped like a
    // single one.
    NotifierError e{NotifierError::Kind::MaxFilesWatch, "OS file watch limit reached.", {"/p/a", "/p/\"b\""}};
    EXPECT_EQ(debug_string(e),
              R"(Error { kind: MaxFilesWatch, message: "OS file watch limit reached.", paths: ["/p/a", "/p/\"b\""] })");
}
