// The save path beyond the plain write: automatic merges against the sync base, the automatic
// snapshot throttle and the story-bible craft facts, through write_document_cmd.
#include <gtest/gtest.h>

#include "vantrel/command_api/document_ops.hpp"
#include "dispatch.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/command_api/search_state.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/db_index/derived_facts.hpp"
#include "vantrel/db_index/index_db.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/document_revision/identity.hpp"
#include "vantrel/project_lifecycle/cache.hpp"
#include "vantrel/project_lifecycle/sync_base.hpp"
#include "vantrel/snapshot_service/store.hpp"
#include "vantrel/util_io/util_io.hpp"

using namespace vantrel;
using nlohmann::json;
using test_support::read_file;
namespace fs = std::filesystem;
namespace dio = document_io;

namespace {

// A well-formed ULID, and it has to stay one: a save consults the stored base copy only for such
// ids, so the merge tests would end in plain conflicts with another form.
const std::string kId = "01J9ZQ4V7C2D8K3M5N6P7R8S9T";
// Key of a second writer in the revision vectors. It must differ from
// document_revision::installer_id(), because the merge test expects both keys side by side.
const std::string kOther = "OTHERAAA";
// Three paragraphs, so that one side can change the first and the other the third while the
// unchanged second keeps the two edits apart.
const std::string kBaseBody = "First paragraph.\n\nSecond paragraph.\n\nThird paragraph.\n";

// Gives the whole file text, front matter included. Content hashes are taken over this text, so
// two renderings with the same body but different vectors hash differently.
std::string render(const std::string& body, dio::RevVector rev, const std::string& id = kId) {
    dio::DocumentMeta m;
    m.id = id;
    m.title = "Chapter";
    m.rev = std::move(rev);
    return dio::render_front_matter(m, body);
}

// Drives saves through the real dispatcher against a temporary project. The order of the members
// matters: dir comes first because the paths and the application are built from it, and it is
// therefore destroyed after them.
struct SaveTest : ::testing::Test {
    test_support::TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path root = dir.path() / "Novel";
    fs::path file = root / "Chapter.md";
    std::unique_ptr<app::Application> application = app::make_application(data);
    std::shared_ptr<command_api::CollectingSink> sink = std::make_shared<command_api::CollectingSink>();
    fs::path cache;

    SaveTest() {
        fs::create_directories(root);
        // Setting project_root in the snapshot state is what makes the project count as open here;
        // no project command is run. The lock guard is a temporary and is released at the end of
        // the statement.
        command_api::lock_state(application->context->states.snapshot.inner)->project_root = root;
        application->context->events.add_sink(sink);
        cache = project_lifecycle::project_cache_dir(data, root).value();
    }
    app::Answer save(const std::string& body, const std::string& expected, const std::string& id = kId,
                     json extra = json::object(), const std::string& path = "Chapter.md") {
        // No revision vector is sent with the metadata, so whatever vector a written file carries
        // was worked out by the save itself.
        json meta = {{"id", id}, {"title", "Chapter"}, {"extra", std::move(extra)}};
        return application->dispatcher->call(
            "write_document_cmd",
            {{"args", {{"path", path}, {"meta", meta}, {"body", body}, {"expected_hash", expected}}}});
    }
    // The editor read the base version; meanwhile the file on disk became `disk`.
    std::string diverge(const std::string& disk, const std::optional<std::string>& base_copy,
                        const std::string& id = kId) {
        // The base text is never written to the project file; only its hash is returned, as the
        // editor's stale expectation. With nullopt for base_copy no common ancestor is stored for
        // the document.
        std::string base = render(kBaseBody, {{kOther, 1}}, id);
        if (base_copy) project_lifecycle::write_sync_base_document(cache, id, *base_copy);
        test_support::write_file(file, disk);
        return util_io::content_hash(base);
    }
    std::vector<snapshot_service::SnapshotEntry> snapshots(const std::string& id = kId) {
        return snapshot_service::list_node_snapshots(root, id);
    }
};

// The mergedBody detail is present only when the edits overlap. ASSERT_FALSE leaves just this
// helper, so a calling test carries on with its own checks after a failure here.
void expect_conflict(const app::Answer& a, bool merged_body) {
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value["kind"], "conflict");
    EXPECT_EQ(a.value["message"], "Document was modified externally since last read");
    EXPECT_TRUE(a.value["details"].contains("expected"));
    EXPECT_TRUE(a.value["details"].contains("actual"));
    EXPECT_EQ(a.value["details"].contains("mergedBody"), merged_body) << a.value.dump();
}

}  // namespace

// Without a common ancestor the two edits cannot be told apart from the base, so no merge is
// tried: the file keeps its bytes and no event goes out.
TEST_F(SaveTest, StaleSaveWithoutABaseWritesNothing) {
    std::string disk = render("Changed elsewhere.\n", {{kOther, 2}});
    std::string expected = diverge(disk, std::nullopt);
    auto a = save("My edit.\n", expected);
    expect_conflict(a, false);
    EXPECT_EQ(a.value["details"]["expected"], expected);
    EXPECT_EQ(a.value["details"]["actual"], util_io::content_hash(disk));
    EXPECT_EQ(read_file(file), disk);
    EXPECT_TRUE(sink->snapshot().empty());
}

// The editor changed paragraph one and the disk paragraph three, so both changes fit together. The
// answer is a conflict all the same, since the file now holds text the editor has not seen.
TEST_F(SaveTest, CleanMergeIsWrittenAndStillAnswersTheConflict) {
    std::string base = render(kBaseBody, {{kOther, 1}});
    std::string disk = render("First paragraph.\n\nSecond paragraph.\n\nThird, changed elsewhere.\n", {{kOther, 2}});
    std::string expected = diverge(disk, base);
    auto a = save("First, changed here.\n\nSecond paragraph.\n\nThird paragraph.\n", expected);
    expect_conflict(a, false);

    dio::Document merged = dio::read_document(file);
    EXPECT_EQ(merged.body, "First, changed here.\n\nSecond paragraph.\n\nThird, changed elsewhere.\n");
    // The disk's entry stays at 2 and this installation adds its own at 1, so the merged version
    // is newer than the base, {kOther: 1}, and than the disk version, {kOther: 2}.
    EXPECT_EQ(merged.meta.rev, (dio::RevVector{{kOther, 2}, {document_revision::installer_id(), 1}}));
    // The new base copy holds the merged text with the old base's vector.
    dio::Document new_base = dio::parse_document_bytes(*project_lifecycle::read_sync_base_document(cache, kId));
    EXPECT_EQ(new_base.body, merged.body);
    EXPECT_EQ(new_base.meta.rev, (dio::RevVector{{kOther, 1}}));

    auto snaps = snapshots();
    ASSERT_EQ(snaps.size(), 2u);
    // Both versions that went into the merge are kept as snapshots. A set is compared, so the
    // order in which they are listed does not matter.
    std::set<std::string> labels;
    for (auto& s : snaps) {
        EXPECT_EQ(s.kind, snapshot_service::SnapshotKind::PreRollback);
        labels.insert(s.label.value_or(""));
    }
    EXPECT_EQ(labels, (std::set<std::string>{"Before automatic merge (your edit)", "Before automatic merge (incoming)"}));
    // The merged write is left to the watcher: the save itself announces nothing.
    EXPECT_TRUE(sink->snapshot().empty());
}

// Both sides rewrote paragraph one. In the marked body "ours" is the editor's text, "original" the
// base and "theirs" the disk; the paragraphs both sides left alone stay outside the markers.
// Nothing is overwritten, so no snapshot is taken either.
TEST_F(SaveTest, OverlappingEditsAnswerTheMarkedBodyAndWriteNothing) {
    std::string disk = render("First, theirs.\n\nSecond paragraph.\n\nThird paragraph.\n", {{kOther, 2}});
    std::string expected = diverge(disk, render(kBaseBody, {{kOther, 1}}));
    auto a = save("First, mine.\n\nSecond paragraph.\n\nThird paragraph.\n", expected);
    expect_conflict(a, true);
    EXPECT_EQ(a.value["details"]["mergedBody"],
              "<<<<<<< ours\nFirst, mine.\n||||||| original\nFirst paragraph.\n=======\nFirst, theirs.\n>>>>>>> theirs\n"
              "\nSecond paragraph.\n\nThird paragraph.\n");
    EXPECT_EQ(read_file(file), disk);
    EXPECT_TRUE(snapshots().empty());
}

// The disk's vector equals the base's, {kOther: 1}, although the text differs. The vector then
// gives no sign of a newer revision, and the save refuses to merge even though a base copy exists.
TEST_F(SaveTest, FileChangedWithoutItsVectorMovingIsAConflict) {
    std::string disk = render("Third, edited by hand.\n", {{kOther, 1}});
    std::string expected = diverge(disk, render(kBaseBody, {{kOther, 1}}));
    expect_conflict(save("My edit.\n", expected), false);
    EXPECT_EQ(read_file(file), disk);
}

// A stale hash is no conflict when the bodies agree. The file keeps its bytes, including the
// vector {kOther: 2}, and the answer is the hash of that file. Unlike a merge, this save announces
// itself, with autosave_done first.
TEST_F(SaveTest, SameTextOnBothSidesSavesAsUsual) {
    const std::string body = "Both wrote this.\n";
    std::string disk = render(body, {{kOther, 2}});
    std::string expected = diverge(disk, render(kBaseBody, {{kOther, 1}}));
    auto a = save(body, expected);
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value, util_io::content_hash(disk));
    EXPECT_EQ(read_file(file), disk);
    auto events = sink->snapshot();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "autosave_done");
    EXPECT_EQ(events[1].name, "document-changed");
}

// If either direction of that comparison alone decided which side is newer, one text could
// silently replace the other. The expected outcome is a plain conflict with the disk file
// untouched.
TEST_F(SaveTest, ZeroCounterOnDiskNeverDropsTheEdit) {
    // The disk's vector only adds a zero counter: it dominates the base's and is dominated by it.
    std::string disk = render("Changed by another program.\n", {{kOther, 1}, {"ZEROAAAA", 0}});
    std::string expected = diverge(disk, render(kBaseBody, {{kOther, 1}}));
    auto a = save("My edit.\n", expected);
    expect_conflict(a, false);
    EXPECT_EQ(read_file(file), disk);
}

TEST_F(SaveTest, AnIdThatIsNoUlidHasNoBaseCopy) {
    // A base copy stored under a plain but non-ULID name is never read for a save.
    const std::string id = "not-a-ulid";
    // These are the same three texts as in the clean merge test, so the id is the only reason why
    // no merge happens here.
    std::string base = render(kBaseBody, {{kOther, 1}}, id);
    std::string disk = render("First paragraph.\n\nSecond paragraph.\n\nThird, changed elsewhere.\n", {{kOther, 2}}, id);
    std::string expected = diverge(disk, base, id);
    expect_conflict(save("First, changed here.\n\nSecond paragraph.\n\nThird paragraph.\n", expected, id), false);
    EXPECT_EQ(read_file(file), disk);
    // And its save goes on as any other.
    auto fresh = save("New text.\n", util_io::content_hash(disk), id);
    EXPECT_TRUE(fresh.ok) << fresh.value.dump();
}

TEST_F(SaveTest, AutomaticSnapshotsAreThrottledPerDocument) {
    // Reads the time recorded for the document, kept as text under its id. The lock is held only
    // during the call, so the saves between the calls can take it.
    auto last = [&]() -> std::optional<std::string> {
        auto g = command_api::lock_state(application->context->states.snapshot.inner);
        auto it = g->entries.find(kId);
        return it == g->entries.end() ? std::nullopt : std::optional(it->second);
    };
    auto a = save("One.\n", "");
    ASSERT_TRUE(a.ok);
    ASSERT_TRUE(last());
    // The time is recorded by the time the save answers, but the snapshot itself may appear later,
    // so its arrival is polled for.
    ASSERT_TRUE(test_support::eventually([&] { return snapshots().size() == 1; }));
    EXPECT_EQ(snapshots()[0].kind, snapshot_service::SnapshotKind::Auto);
    EXPECT_EQ(snapshots()[0].content_hash, a.value.get<std::string>());

    // A second changed save within 600 seconds starts none; an unchanged save never does.
    const auto first = last();
    auto b = save("Two.\n", a.value.get<std::string>());
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(last(), first);
    ASSERT_TRUE(save("Two.\n", b.value.get<std::string>()).ok);
    EXPECT_EQ(last(), first);

    // 600 seconds after the first, the next changed save starts another.
    auto& state = application->context->states.snapshot.inner;
    // Moves the recorded start back instead of waiting. The value is the steady clock's raw tick
    // count written in decimal, the form the throttle reads back; by the next save at least 600
    // seconds count as passed.
    command_api::lock_state(state)->entries[kId] = std::to_string(
        (std::chrono::steady_clock::now() - std::chrono::seconds(600)).time_since_epoch().count());
    ASSERT_TRUE(save("Three.\n", b.value.get<std::string>()).ok);
    // Two in all, from "One." and "Three."; the throttled "Two." left none.
    EXPECT_TRUE(test_support::eventually([&] { return snapshots().size() == 2; }));
}

// Calls the throttle directly, since what matters is the recorded time. Differing hashes record
// one even with no project root to store a snapshot under; equal hashes record nothing.
TEST_F(SaveTest, ThrottleWithoutAnOpenProjectOnlyRecords) {
    auto& app = *application->context;
    command_api::lock_state(app.states.snapshot.inner)->project_root.reset();
    auto now = std::chrono::steady_clock::now();
    command_api::maybe_start_autosave_snapshot(app, file, kId, "new", "old", now);
    EXPECT_TRUE(command_api::lock_state(app.states.snapshot.inner)->entries.contains(kId));
    // A second id is needed: the first already has an entry, which would hide whether this call
    // recorded one.
    command_api::maybe_start_autosave_snapshot(app, file, "01J9ZQ4V7C2D8K3M5N6P7R8S9V", "same", "same", now);
    EXPECT_FALSE(command_api::lock_state(app.states.snapshot.inner)->entries.contains("01J9ZQ4V7C2D8K3M5N6P7R8S9V"));
}

TEST_F(SaveTest, StoryBibleEntriesKeepTheirCraftFacts) {
    const std::string scene = "01J9ZQ4V7C2D8K3M5N6P7R8SA1", theme1 = "01J9ZQ4V7C2D8K3M5N6P7R8SA2",
                      theme2 = "01J9ZQ4V7C2D8K3M5N6P7R8SA3";
    {
        // The guard lives only in this block, so the index lock is free again before the saves
        // below.
        auto g = command_api::lock_index(application->context->states.search);
        *g = db_index::open_index(dir.path() / "index.sqlite");
    }
    fs::create_directories(root / "StoryBible");
    ASSERT_TRUE(save("A scene.\n", "", scene, {{"type", "Scene"}}, "StoryBible/Scene.md").ok);
    json appears = json::array({{{"scene", scene}, {"meaning", "hope"}}});
    ASSERT_TRUE(save("Theme one.\n", "", theme1, {{"type", "theme"}, {"appears_in", appears}, {"scaffolded_by", "theme:arc"}},
                     "StoryBible/Theme1.md")
                    .ok);
    {
        auto g = command_api::lock_index(application->context->states.search);
        // The scaffolded_by value "theme:arc" is split at the colon into family "theme" and name
        // "arc".
        EXPECT_EQ(db_index::applied_scaffold_families(**g),
                  (std::vector<std::pair<std::string, std::string>>{{"theme", "arc"}}));
    }
    // Here the scene is given as a link marker instead of a bare id, and the type in capitals.
    // Both must lead to the same scene link as the plain forms used for the first theme.
    json appears2 = json::array({{{"scene", "<!--wl:" + scene + "|The scene-->"}, {"meaning", ""}}});
    ASSERT_TRUE(save("Theme two.\n", "", theme2, {{"type", "THEME"}, {"appears_in", appears2}}, "StoryBible/Theme2.md").ok);
    // Saving the first theme again keeps the second theme's link.
    ASSERT_TRUE(save("Theme one, again.\n", "", theme1, {{"type", "theme"}, {"appears_in", appears}},
                     "StoryBible/Theme1.md")
                    .ok);

    auto g = command_api::lock_index(application->context->states.search);
    db_index::Connection& c = **g;
    auto links = db_index::theme_links_for_scene(c, scene);
    // Gathered into a map keyed by theme id, so the order in which the index returns the links
    // does not matter.
    std::map<std::string, std::optional<std::string>> got(links.begin(), links.end());
    EXPECT_EQ(got, (std::map<std::string, std::optional<std::string>>{{theme1, "hope"}, {theme2, std::nullopt}}));
    // The marker went with the second save of the first theme, which carried none.
    EXPECT_TRUE(db_index::applied_scaffold_families(c).empty());
}
