// The project commands through the dispatch: create, open, list, the pending archive and the
// tour demo; the activation's managed states; the watcher's events over real inotify; and the
// whole open/close/outside-change/reopen round through the test driver.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "dispatch.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "vantrel/command_api/backup_state.hpp"
#include "vantrel/command_api/binder_state.hpp"
#include "vantrel/command_api/events.hpp"
#include "vantrel/command_api/project_ops.hpp"
#include "vantrel/command_api/search_state.hpp"
#include "vantrel/command_api/watcher_state.hpp"
#include "vantrel/db_index/index_db.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/project_lifecycle/cache.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/project_manager/settings.hpp"

// POSIX leaves this declaration to the program; Driver copies the environment from it for its
// child process.
extern char** environ;

using namespace vantrel;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace pm = vantrel::project_manager;

namespace {

// A file that cannot be opened reads as an empty string.
std::string read_project_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders and replaces old content, so the same helper serves for new files
// and outside edits.
void write_project_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Pads to the 26 characters of a ULID: 1 gives "01J", 22 zeros and "1". Equal numbers give equal
// ids, so a test can rewrite a file under the same identity.
std::string ulid(int n) {
    std::string tail = std::to_string(n);
    return "01J" + std::string(23 - tail.size(), '0') + tail;
}

// Front matter with id and title, then the body. The title goes in unquoted, so it must be plain
// YAML text.
std::string project_doc(const std::string& id, const std::string& title, const std::string& body = "Words.\n") {
    return "---\nid: " + id + "\ntitle: " + title + "\n---\n" + body;
}

// Polls until `pred` holds or 15 s pass.
template <class P>
bool eventually(P pred) {
    // 750 rounds of 20 ms make the 15 s; time spent in the predicate comes on top. The predicates
    // release their locks between rounds, which lets the watcher thread get on with its work.
    for (int i = 0; i < 750; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, for a change that came during the final sleep.
    return pred();
}

// The folder is declared before the application because the application's data folder lies inside
// it. Projects are made beside that data folder, in the same temporary directory.
struct ProjectCommands : ::testing::Test {
    test_support::TempDir dir{"vantrel-projects"};
    std::unique_ptr<app::Application> application = app::make_application(dir / "data");
    std::shared_ptr<command_api::CollectingSink> sink = std::make_shared<command_api::CollectingSink>();

    // The sink is attached before any command runs, so a test sees events from project creation
    // too unless it empties the sink first.
    void SetUp() override {
        command_api::set_merge_retest_wait(*application->context, std::chrono::milliseconds(0));
        application->context->events.add_sink(sink);
    }
    // Runs even after a failed ASSERT, and stops the watcher while the application, the sink and
    // the folder still exist.
    void TearDown() override { command_api::stop_project_watcher(*application->context); }

    command_api::AppContext& ctx() { return *application->context; }
    app::Answer call(const std::string& name, json args = json::object()) {
        return application->dispatcher->call(name, std::move(args));
    }
    // Files written before the project is created: no watcher sees them arrive.
    fs::path make_project(const std::string& name, const std::map<std::string, std::string>& files = {}) {
        fs::path root = dir / (name + ".vantrel");
        for (const auto& [rel, bytes] : files) write_project_file(root / rel, bytes);
        // Creation accepts a folder that already has documents in it. EXPECT is used because
        // ASSERT cannot return from a function with a value.
        auto a = call("create_project_cmd", {{"path", root.string()}, {"name", name}});
        EXPECT_TRUE(a.ok) << a.value.dump();
        return root;
    }
    // Copies the path out so that the tree lock is gone before the caller's next command. Empty
    // when no project is open.
    std::optional<fs::path> binder_root() {
        auto g = ctx().states.binder.tree.lock_ignoring_poison();
        if (!*g) return std::nullopt;
        return (*g)->root;
    }
    // Looks through the nodes at every depth, those in the Trash included.
    bool binder_has_title(const std::string& title) {
        auto g = ctx().states.binder.tree.lock_ignoring_poison();
        if (!*g) return false;
        for (const auto& [u, n] : (*g)->nodes)
            if (n.title == title) return true;
        return false;
    }
    // Works on a snapshot, so the events stay in the sink and can be counted again as more arrive.
    std::vector<command_api::CollectingSink::Event> events_named(const std::string& name) {
        std::vector<command_api::CollectingSink::Event> out;
        for (auto& e : sink->snapshot())
            if (e.name == name) out.push_back(e);
        return out;
    }
};

TEST_F(ProjectCommands, CreateAnswersRootAndNameAndRefusesAnExistingProject) {
    fs::path root = dir / "deep" / "Book.vantrel";
    // Three edges at once: a parent folder that does not exist yet, a trailing slash, and a null
    // language, which counts as not given and becomes "en".
    auto a = call("create_project_cmd", {{"path", root.string() + "/"}, {"name", ""}, {"language", nullptr}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    // The answer repeats the path and name exactly as sent, slash and empty name included; the
    // ordered dump pins the key order too.
    EXPECT_EQ(a.value.dump(), ordered_json({{"root", root.string() + "/"}, {"name", ""}}).dump());
    EXPECT_EQ(pm::load_settings(root).default_language, "en");
    // Pins the length in bytes, so a new text of another length needs a new number here.
    EXPECT_EQ(read_project_file(root / "README-vantrel.txt").size(), 485u);
    // A path ending in a slash compares unequal to one without, so this shows that the stored root
    // was normalized while the answer was not.
    EXPECT_EQ(binder_root(), root);
    EXPECT_TRUE(project_lifecycle::ensure_project_id(root));

    // Kept to show that the refused second creation does not touch the existing settings.
    const std::string settings_before = read_project_file(root / "settings.json");
    auto again = call("create_project_cmd", {{"path", root.string()}, {"name", "Other"}});
    ASSERT_FALSE(again.ok);
    EXPECT_EQ(again.value["kind"], "conflict");
    EXPECT_EQ(again.value["message"], "a project already exists at " + root.string());
    EXPECT_EQ(read_project_file(root / "settings.json"), settings_before);

    // A missing argument is answered as a plain string before the command runs, which is why the
    // folder is not created.
    auto missing = call("create_project_cmd", {{"path", (dir / "x").string()}});
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "invalid args `name` for command `create_project_cmd`: command create_project_cmd missing "
                             "required key name");
    EXPECT_FALSE(fs::exists(dir / "x"));
}

// A document added at the top level of a project just opened comes after every node there, in
// the binder's listing as in project.json, however many nodes the folders before it hold.
TEST_F(ProjectCommands, ANodeAddedAfterAnOpenIsTheLastOfItsParent) {
    fs::path root = make_project("Harbour");
    // The parent key is left out, not sent as null, for a node at the top level. Answers the new
    // node's ulid.
    auto add = [&](const std::string& title, const std::string& kind, std::optional<std::string> parent) {
        json args = {{"kind", kind}, {"title", title}};
        if (parent) args["parent_ulid"] = *parent;
        auto a = call("create_node", {{"args", args}});
        EXPECT_TRUE(a.ok) << a.value.dump();
        return a.value.value("ulid", "");
    };
    // Builds two top-level folders holding four documents, six nodes in all. A position counted
    // over the whole binder would give the next node 6, while its place among its siblings is 2.
    const std::string draft = add("Draft", "folder", std::nullopt);
    for (const char* t : {"One", "Two", "Three"}) add(t, "document", draft);
    const std::string part = add("Part One", "folder", std::nullopt);
    add("Four", "document", part);
    // Opening again makes the binder take its positions from the saved project instead of from the
    // calls above.
    ASSERT_TRUE(call("open_project_cmd", {{"path", root.string()}}).ok);

    const std::string added = add("Epilogue", "document", std::nullopt);
    auto listed = call("list_binder");
    ASSERT_TRUE(listed.ok);
    std::map<std::string, std::uint64_t> top;  // title -> order, for the top level
    for (const auto& n : listed.value)
        if (n["parent_ulid"].is_null() && n.value("scope", "") == "manuscript") top[n["title"]] = n["order"];
    // The two folders keep 0 and 1, and the new document follows with 2.
    EXPECT_EQ(top, (std::map<std::string, std::uint64_t>{{"Draft", 0}, {"Part One", 1}, {"Epilogue", 2}}));
    // Numbering starts again inside each folder, so the three children of Draft stay below 3.
    for (const auto& n : listed.value)
        if (n["parent_ulid"] == draft) EXPECT_LT(n["order"].get<std::uint64_t>(), 3u) << n.dump();
    // In project.json the order is the position in the list, so the new node must be the last of
    // three.
    const pm::ProjectLayout layout = pm::load_layout(root);
    ASSERT_EQ(layout.nodes.size(), 3u);
    EXPECT_EQ(layout.nodes.back().ulid, added);
}

// The open lists what is in the Trash with what the index knows of it (here a title the index
// holds and the file does not), read through the open's own connection to the index.
TEST_F(ProjectCommands, AnOpenListsTheTrashWithWhatTheIndexKnowsOfIt) {
    fs::path root = make_project("Harbour");
    auto made = call("create_node", {{"args", {{"kind", "document"}, {"title", "Storm"}}}});
    ASSERT_TRUE(made.ok) << made.value.dump();
    const std::string storm = made.value.value("ulid", "");
    ASSERT_TRUE(call("trash_node", {{"ulid", storm}}).ok);
    {
        // The guard lives only in this block: the open below fills the same state and needs the
        // lock.
        auto index = command_api::lock_index(ctx().states.search);
        ASSERT_TRUE(index->has_value());
        // Changes the title in the index alone, so the index and the file disagree and the listing
        // shows which of them was used.
        auto st = (*index)->prepare("UPDATE node SET title = 'Storm, as the index knows it' WHERE ulid = ?1");
        st.bind(1, storm);
        st.run();
    }
    ASSERT_TRUE(call("open_project_cmd", {{"path", root.string()}}).ok);
    auto listed = call("list_binder");
    ASSERT_TRUE(listed.ok);
    std::vector<std::string> trashed;
    for (const auto& n : listed.value)
        if (n.value("ulid", "") == storm) trashed.push_back(n.value("title", ""));
    // Comparing the whole list also rules out a second entry for the same document.
    EXPECT_EQ(trashed, std::vector<std::string>{"Storm, as the index knows it"});
}

// Opening a project while another connection is writing to its index waits for nothing when the
// folder and the index agree: the open writes nothing then.
TEST_F(ProjectCommands, AnOpenThatFindsNothingChangedIsNotHeldUpByAnotherWriterOfTheIndex) {
    fs::path root = make_project("Harbour", {{"Chapter.md", project_doc(ulid(1), "Chapter")}});
    // Written a while ago, as a writer's files are: an open records what it read of a file only
    // once the file's time is older than the clock's grain.
    for (const char* f : {"Chapter.md", "project.json"})
        fs::last_write_time(root / f, fs::last_write_time(root / f) - std::chrono::hours(1));
    // The opens bring the index level with the folder before the writer takes its lock, so that
    // the timed open has nothing left to write.
    ASSERT_TRUE(call("open_project_cmd", {{"path", root.string()}}).ok);
    ASSERT_TRUE(call("open_project_cmd", {{"path", root.string()}}).ok);
    std::vector<fs::path> indexes;
    // The cache folder's name is worked out by the application, so the index is searched for; just
    // one project exists, so one match is expected.
    for (const auto& e : fs::recursive_directory_iterator(dir / "data"))
        if (e.path().filename() == "index.sqlite") indexes.push_back(e.path());
    ASSERT_EQ(indexes.size(), 1u);
    // Another application, as a new process is, opens the project while the writer holds the lock.
    auto other = app::make_application(dir / "data");
    command_api::set_merge_retest_wait(*other->context, std::chrono::milliseconds(0));
    db_index::Connection writer = db_index::open_index(indexes.front());
    // Takes SQLite's write lock at once without changing anything: readers can go on, but a second
    // writer has to wait.
    writer.exec("BEGIN IMMEDIATE");
    const auto start = std::chrono::steady_clock::now();
    auto again = other->dispatcher->call("open_project_cmd", {{"path", root.string()}});
    // EXPECT and not ASSERT, so that the rollback and the watcher stop below still run after a
    // failure.
    EXPECT_TRUE(again.ok) << again.value.dump();
    // Well under the five seconds a write would wait for the lock before it gave up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    writer.exec("ROLLBACK");
    // TearDown stops only the fixture's own watcher; this second application needs its own call.
    command_api::stop_project_watcher(*other->context);
}

// Creating Beta leaves it open, so opening Alpha is already a switch from one project to another.
// The checks then go through binder, index, snapshot, backup target and asset scope, and later the
// watcher.
TEST_F(ProjectCommands, OpenFillsEveryStateAndAFailedOpenKeepsThePreviousProject) {
    fs::path a = make_project("Alpha", {{"Chapter.md", project_doc(ulid(1), "Chapter One")}});
    fs::path b = make_project("Beta", {{"Intro.md", project_doc(ulid(2), "Intro")}});

    auto opened = call("open_project_cmd", {{"path", a.string()}});
    ASSERT_TRUE(opened.ok) << opened.value.dump();
    EXPECT_EQ(opened.value["name"], "Alpha");
    EXPECT_TRUE(binder_has_title("Chapter One"));
    {
        // Each guard is confined to a block so that the next command can take the lock.
        auto g = command_api::lock_index(ctx().states.search);
        ASSERT_TRUE(*g);
        EXPECT_EQ(db_index::get_node(**g, ulid(1)).disk_path, "Chapter.md");
    }
    EXPECT_EQ(command_api::current_project_root(ctx().states.snapshot), a);
    {
        auto g = ctx().states.backup.target.lock();
        ASSERT_TRUE(*g);
        EXPECT_EQ((*g)->root, a);
        // With no folder chosen, backups go beside the project and not into it, in a subfolder
        // with the project's name.
        EXPECT_EQ((*g)->backups_dir, dir / "Vantrel backups" / "Alpha");
        EXPECT_EQ((*g)->retention.keep_days, 7u);
        EXPECT_EQ((*g)->retention.keep_weeks, 4u);
        EXPECT_EQ((*g)->retention.keep_months, 3u);
    }
    EXPECT_TRUE(fs::is_directory(dir / "Vantrel backups" / "Alpha"));
    EXPECT_TRUE(ctx().asset_scope.is_allowed(a / "Chapter.md"));

    // The folder does not exist, so the open fails while reading the layout. Alpha must stay open,
    // with no half-made switch.
    auto bad = call("open_project_cmd", {{"path", (dir / "nothing-here").string()}});
    ASSERT_FALSE(bad.ok);
    EXPECT_EQ(bad.value["kind"], "io");
    EXPECT_EQ(bad.value["message"].get<std::string>().rfind("Layout error: I/O error at ", 0), 0u) << bad.value.dump();
    EXPECT_FALSE(bad.value.contains("details"));
    EXPECT_EQ(binder_root(), a);

    ASSERT_TRUE(call("open_project_cmd", {{"path", b.string()}}).ok);
    EXPECT_EQ(binder_root(), b);
    EXPECT_TRUE(binder_has_title("Intro"));
    EXPECT_FALSE(binder_has_title("Chapter One"));
    EXPECT_EQ(command_api::current_project_root(ctx().states.snapshot), b);
    {
        // The watcher has to move with the project; if it stayed on Alpha, the edits below would
        // reach the wrong binder.
        auto g = ctx().states.watcher.watcher.lock();
        ASSERT_TRUE(*g);
        EXPECT_EQ((*g)->root(), b);
    }
    // Changes in the project that is no longer open reach no one.
    sink->take();
    // Late is written before Fresh, so by the time Fresh has reached the binder, Late has had at
    // least as long to show up.
    write_project_file(a / "Late.md", project_doc(ulid(3), "Late"));
    write_project_file(b / "Fresh.md", project_doc(ulid(4), "Fresh"));
    ASSERT_TRUE(eventually([&] { return binder_has_title("Fresh"); }));
    EXPECT_FALSE(binder_has_title("Late"));
}

TEST_F(ProjectCommands, OpenAnswersTheDamagedFilesItKeptAside) {
    fs::path a = make_project("Damaged", {{"Chapter.md", project_doc(ulid(1), "Chapter One")}});
    ASSERT_TRUE(call("open_project_cmd", {{"path", a.string()}}).ok);
    // Stopped first, so that the damaged files are met by the open and not by the watcher.
    command_api::stop_project_watcher(ctx());
    // Two kinds of damage: JSON that breaks off in the middle, and a file with no bytes at all.
    write_project_file(a / "settings.json", "{\"name\": ");
    write_project_file(a / "project.json", "");
    auto opened = call("open_project_cmd", {{"path", a.string()}});
    ASSERT_TRUE(opened.ok) << opened.value.dump();
    EXPECT_EQ(opened.value["root"], a.string());
    EXPECT_EQ(opened.value["name"], "Damaged");  // the folder's name, as settings.json no longer tells it
    // The entries come in a fixed order, settings before binder, which the loop below relies on.
    const json& set_aside = opened.value["set_aside"];
    ASSERT_EQ(set_aside.size(), 2u) << opened.value.dump();
    EXPECT_EQ(set_aside[0]["what"], "settings");
    EXPECT_EQ(set_aside[1]["what"], "binder");
    // Pairs each entry with the bytes it had. The kept copy must lie directly in the project
    // folder and match them exactly, including the empty one.
    for (const auto& [i, original] : {std::pair{0, std::string("{\"name\": ")}, std::pair{1, std::string()}}) {
        const fs::path kept = set_aside[i]["kept"].get<std::string>();
        EXPECT_EQ(kept.parent_path(), a);
        EXPECT_EQ(read_project_file(kept), original);
    }
    // The layout was lost with project.json, so the document can only have come back from the
    // folder itself.
    EXPECT_TRUE(binder_has_title("Chapter One"));
    // Nothing is damaged any more: the answer is the plain one again.
    auto again = call("open_project_cmd", {{"path", a.string()}});
    ASSERT_TRUE(again.ok);
    // Compared as a whole, so the set_aside key must be gone and not merely empty.
    EXPECT_EQ(again.value.dump(), ordered_json({{"root", a.string()}, {"name", "Damaged"}}).dump());
}

TEST_F(ProjectCommands, SyncedBackupFolderIsAdoptedOnceAndRememberedPerMachine) {
    fs::path root = make_project("Synced");
    fs::path chosen = dir / "Backups here";
    fs::create_directories(chosen);
    auto settings = pm::load_settings(root);
    // Blanks around the path are trimmed before use, while the one inside "Backups here" must
    // stay.
    settings.backup_dir = "  " + chosen.string() + " ";
    pm::save_settings(root, settings);
    ASSERT_TRUE(call("open_project_cmd", {{"path", root.string()}}).ok);
    auto cache = command_api::project_cache_dir(ctx(), root);
    ASSERT_TRUE(cache);
    // The folder is remembered in the project's cache, which belongs to this machine's data folder
    // and does not travel with the project.
    EXPECT_EQ(read_project_file(*cache / "backup-dir"), chosen.string());
    {
        auto g = ctx().states.backup.target.lock();
        // The chosen folder is shared between projects, so each gets a subfolder with its own
        // name.
        EXPECT_EQ((*g)->backups_dir, chosen / "Synced");
    }

    fs::path other = make_project("Relative");
    settings = pm::load_settings(other);
    // A relative path is not taken up: the record stays empty and backups go to the default place.
    settings.backup_dir = "relative/folder";
    pm::save_settings(other, settings);
    ASSERT_TRUE(call("open_project_cmd", {{"path", other.string()}}).ok);
    auto other_cache = command_api::project_cache_dir(ctx(), other);
    EXPECT_EQ(read_project_file(*other_cache / "backup-dir"), "");
    // The empty file now stands: a later synced value is not looked at.
    settings.backup_dir = chosen.string();
    pm::save_settings(other, settings);
    ASSERT_TRUE(call("open_project_cmd", {{"path", other.string()}}).ok);
    auto g = ctx().states.backup.target.lock();
    // The settings now name a usable folder, yet the default stands, because the decision was
    // already recorded on the earlier open.
    EXPECT_EQ((*g)->backups_dir, dir / "Vantrel backups" / "Relative");
}

TEST_F(ProjectCommands, WatcherTurnsOutsideChangesIntoBinderNodesAndEvents) {
    fs::path root = make_project("Watched", {{"Part/Known.md", project_doc(ulid(1), "Known")}});
    ASSERT_TRUE(call("open_project_cmd", {{"path", root.string()}}).ok);
    // Drops what the open announced, so that the positions used below count only from here.
    sink->take();

    // A new image becomes a node (images are never discovered by an open).
    write_project_file(root / "cover.png", "png");
    // Waiting for the image before writing the chapter fixes the order of the two events, which
    // the at(0) and at(1) below depend on.
    ASSERT_TRUE(eventually([&] { return binder_has_title("cover"); }));

    // A new document inside a known folder.
    write_project_file(root / "Part" / "New chapter.md", project_doc(ulid(2), "Ignored title"));
    ASSERT_TRUE(eventually([&] { return events_named("binder-node-added").size() >= 2; }));
    EXPECT_EQ(events_named("binder-node-added").at(0).payload["node"]["kind"], "image");
    EXPECT_TRUE(events_named("binder-node-added").at(0).payload["node"]["parent_ulid"].is_null());
    auto added = events_named("binder-node-added").at(1).payload["node"];
    EXPECT_EQ(added["ulid"], ulid(2));
    // The id comes from the front matter, but the title comes from the file name, so "Ignored
    // title" appears nowhere. An open, by contrast, takes the title from the front matter.
    EXPECT_EQ(added["title"], "New chapter");
    EXPECT_EQ(added["disk_path"], "Part/New chapter.md");
    EXPECT_FALSE(added["parent_ulid"].is_null());
    EXPECT_EQ(added["scope"], "manuscript");
    // Read without waiting, so the watcher must have saved the layout before it announced the
    // node.
    std::string layout = read_project_file(root / "project.json");
    EXPECT_NE(layout.find("Part/New chapter.md"), std::string::npos);

    // An outside edit of a known document.
    write_project_file(root / "Part" / "Known.md", project_doc(ulid(1), "Known", "Edited outside.\n"));
    ASSERT_TRUE(eventually([&] {
        for (auto& e : events_named("document-changed"))
            if (e.payload["path"] == "Part/Known.md") return true;
        return false;
    }));
    // Adding the nodes made the application write project.json itself; that write must not be
    // announced as an outside change.
    auto changed = events_named("document-changed");
    for (auto& e : changed) {
        EXPECT_NE(e.payload["path"], "project.json") << "our own layout write was announced";
        EXPECT_EQ(e.payload.begin().key(), "path");
    }

    // An image removed on disk leaves the binder; a removed document does not.
    fs::remove(root / "cover.png");
    fs::remove(root / "Part" / "Known.md");
    ASSERT_TRUE(eventually([&] { return !events_named("binder-node-removed").empty(); }));
    EXPECT_FALSE(binder_has_title("cover"));
    EXPECT_TRUE(binder_has_title("Known"));

    // Files in ignored places become no nodes.
    write_project_file(root / "Trash" / "Thrown.md", project_doc(ulid(5), "Thrown"));
    write_project_file(root / "conflicts" / "Old.md", project_doc(ulid(6), "Old"));
    // Marker is written last, after the files in the ignored folders. Once it is in the binder,
    // the watcher has had its chance at the other two.
    write_project_file(root / "Marker.md", project_doc(ulid(7), "Marker"));
    ASSERT_TRUE(eventually([&] { return binder_has_title("Marker"); }));
    EXPECT_FALSE(binder_has_title("Thrown"));
    EXPECT_FALSE(binder_has_title("Old"));
}

TEST_F(ProjectCommands, ConflictCopiesAreSettledOrSurfaced) {
    // The rev counters decide. The older text has AAAAAAAA at 1, which the chapter's 3 already
    // covers, so nothing is lost by setting it aside. The diverged text has BBBBBBBB at 1, which
    // the chapter lacks, while it lacks AAAAAAAA in turn: neither contains the other, and no copy
    // can be dropped on its own.
    const std::string newer = "---\nid: " + ulid(1) + "\nrev:\n  AAAAAAAA: 3\ntitle: Ch\n---\nNewest text.\n";
    const std::string older = "---\nid: " + ulid(1) + "\nrev:\n  AAAAAAAA: 1\ntitle: Ch\n---\nOld text.\n";
    const std::string diverged = "---\nid: " + ulid(1) + "\nrev:\n  BBBBBBBB: 1\ntitle: Ch\n---\nOther text.\n";
    fs::path root = make_project("Clash", {{"Part One/Chapter 3.md", newer}});
    ASSERT_TRUE(call("open_project_cmd", {{"path", root.string()}}).ok);
    sink->take();

    // An older copy carries nothing new: it is filed under conflicts/.
    write_project_file(root / "Part One" / "Chapter 3 (conflicted copy 2024-05-01).md", older);
    // The copy keeps its relative path below conflicts/, so copies from different folders do not
    // collide.
    ASSERT_TRUE(eventually([&] { return fs::exists(root / "conflicts" / "Part One" / "Chapter 3 (conflicted copy 2024-05-01).md"); }));
    EXPECT_FALSE(fs::exists(root / "Part One" / "Chapter 3 (conflicted copy 2024-05-01).md"));
    ASSERT_TRUE(eventually([&] { return !events_named("document-changed").empty(); }));
    // The event names the chapter and not the copy, although the chapter's bytes are unchanged.
    EXPECT_EQ(events_named("document-changed")[0].payload["path"], "Part One/Chapter 3.md");
    EXPECT_EQ(read_project_file(root / "Part One" / "Chapter 3.md"), newer);

    // A copy with edits of its own waits for the writer, once.
    write_project_file(root / "Part One" / "Chapter 3-DESKTOP-4GH7K2L.md", diverged);
    ASSERT_TRUE(eventually([&] { return !events_named("cloud_sync_conflicts_updated").empty(); }));
    auto list = events_named("cloud_sync_conflicts_updated")[0].payload;
    // Just one entry: the older copy was settled and does not wait for the writer.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["path"], "Part One/Chapter 3.md");
    EXPECT_EQ(list[0]["remoteVersion"], "Part One/Chapter 3-DESKTOP-4GH7K2L.md");
    EXPECT_EQ(list[0]["kind"], "copy");
    auto status = events_named("cloud_sync_status").at(0).payload;
    EXPECT_EQ(status["kind"], "conflictsPending");
    EXPECT_EQ(status["count"], 1);
    // The undecided copy stays where it is until the writer has chosen.
    EXPECT_TRUE(fs::exists(root / "Part One" / "Chapter 3-DESKTOP-4GH7K2L.md"));
    // The same pending copy can also be asked for directly, not only received as an event.
    EXPECT_EQ(command_api::pending_conflict_copies(ctx(), root.string()).size(), 1u);
    {
        auto g = ctx().states.binder.tree.lock();
        EXPECT_EQ((*g)->nodes.size(), 2u);  // the folder and the chapter: no node for either copy
    }
}

TEST_F(ProjectCommands, ReloadAfterSyncRebuildsTheBinderAndSaysSo) {
    fs::path root = make_project("Reload");
    ASSERT_TRUE(call("open_project_cmd", {{"path", root.string()}}).ok);
    command_api::stop_project_watcher(ctx());  // only the reload should speak here
    sink->take();
    write_project_file(root / "Synced.md", project_doc(ulid(9), "Synced in"));
    const std::string layout_before = read_project_file(root / "project.json");
    // Called directly, not through a command, as a sync would after bringing files in. It rebuilds
    // the tree from the disk, and the document is found although project.json does not list it.
    command_api::reload_binder_after_sync(ctx(), root);
    EXPECT_TRUE(binder_has_title("Synced in"));
    EXPECT_EQ(read_project_file(root / "project.json"), layout_before);  // a discovery is not written back here
    auto reloads = events_named("binder-reload");
    // One event for the whole tree instead of one for each node; it has no payload, so a listener
    // has to fetch the binder again.
    ASSERT_EQ(reloads.size(), 1u);
    EXPECT_TRUE(reloads[0].payload.is_null());
    auto g = command_api::lock_index(ctx().states.search);
    EXPECT_FALSE(db_index::get_node_by_path(**g, "Synced.md"));  // not in the layout: not aligned
}

TEST_F(ProjectCommands, DeviceProjectsPendingArchiveAndTourDemo) {
    auto listed = call("list_device_projects_cmd");
    ASSERT_TRUE(listed.ok);
    // The folder is named in the answer even while it holds no projects.
    EXPECT_EQ(listed.value["dir"], (dir / "data" / "Projects").string());
    EXPECT_TRUE(listed.value["projects"].empty());
    // Created in the order b, alpha, so the expected listing cannot be the order of creation.
    fs::create_directories(dir / "data" / "Projects" / "b.vantrel");
    pm::save_settings(dir / "data" / "Projects" / "b.vantrel", pm::new_project_settings("Zoo"));
    fs::create_directories(dir / "data" / "Projects" / "alpha.vantrel");
    listed = call("list_device_projects_cmd");
    // A project without settings.json is listed under its folder name without the extension, while
    // b.vantrel shows the name from its settings.
    EXPECT_EQ(listed.value["projects"].dump(),
              R"([{"root":")" + (dir / "data" / "Projects" / "alpha.vantrel").string() + R"(","name":"alpha"},{"root":")" +
                  (dir / "data" / "Projects" / "b.vantrel").string() + R"(","name":"Zoo"}])");

    // Asked twice because the first call takes what is pending; with nothing there, both answer
    // null.
    EXPECT_TRUE(call("take_pending_vanl_file").value.is_null());
    EXPECT_TRUE(call("take_pending_vanl_file").value.is_null());

    auto demo = call("tour_demo_project_path");
    ASSERT_TRUE(demo.ok);
    const fs::path demo_path = demo.value.get<std::string>();
    // The command only names the place. Nothing is created, which is why deleting it next finds
    // nothing and still succeeds.
    EXPECT_EQ(demo_path, dir / "data" / "tour-demo" / "Vantrel Tour.vantrel");
    EXPECT_TRUE(call("delete_tour_demo_project", {{"path", demo_path.string()}}).value.is_null());  // not there yet
    write_project_file(demo_path / "settings.json", "{}");
    fs::create_directories(dir / "data" / "tour-demo-other");
    // A link that cannot be resolved (it leads to itself), reached through "..": the path is
    // judged as written then, and its ".." must not pass for a name below the guard.
    fs::create_symlink("loop", dir / "data" / "tour-demo-other" / "loop");
    // Places outside the guard: its parent, a sibling whose name merely begins with "tour-demo",
    // that sibling reached through "..", the link that leads to itself, and a path that does not
    // exist. Comparing the paths as plain text would let the sibling pass.
    for (const fs::path& outside :
         {dir / "data", dir / "data" / "tour-demo-other", dir / "data" / "tour-demo" / ".." / "tour-demo-other",
          dir / "data" / "tour-demo" / ".." / "tour-demo-other" / "loop", dir / "nope"}) {
        auto refused = call("delete_tour_demo_project", {{"path", outside.string()}});
        ASSERT_FALSE(refused.ok) << outside;
        // This refusal is a plain string, not an object with kind and message.
        EXPECT_TRUE(refused.value.is_string());
        EXPECT_EQ(refused.value.get<std::string>().rfind("Refusing to delete path outside tour-demo guard: ", 0), 0u);
    }
    EXPECT_TRUE(fs::exists(dir / "data" / "tour-demo-other"));
    EXPECT_TRUE(fs::is_symlink(dir / "data" / "tour-demo-other" / "loop"));
    // The demo folder itself is accepted by the same check, and its content goes with it.
    auto deleted = call("delete_tour_demo_project", {{"path", demo_path.string()}});
    ASSERT_TRUE(deleted.ok) << deleted.value.dump();
    EXPECT_FALSE(fs::exists(demo_path));
}

// ---------------------------------------------------------------------------------------------
// The test driver as a process: create, fill, close, change on disk, reopen.

fs::path driver_path() {
    // The build folder may be given in the environment. Otherwise it is found from the running
    // test program, two levels up: /b/tests/x gives /b, and the driver is /b/bin/vantrel-invoke.
    if (const char* build = std::getenv("VANTREL_BUILD_DIR")) return fs::path(build) / "bin" / "vantrel-invoke";
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "vantrel-invoke";
}

// One running driver with pipes to its standard input and output.
class Driver {
public:
    // Starts the driver with its standard input and output on pipes. The pipe ends are
    // close-on-exec, and only the duplicates on 0 and 1 survive in the child. Without that, the
    // child would hold the write end of its own input and not see it close.
    explicit Driver(const fs::path& data_home) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // What the driver prints as errors is discarded, so it cannot mix with the JSON lines on
        // standard output.
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> env_strings;
        // The inherited XDG_DATA_HOME is left out so that the one added below is the only one, and
        // the driver's data stays in the test's folder.
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("XDG_DATA_HOME=") && !std::string_view(*e).starts_with("VANTREL_LOG="))
                env_strings.push_back(*e);
        env_strings.push_back("XDG_DATA_HOME=" + data_home.string());
        std::vector<char*> envp;
        // The pointers are taken only after the last string was added, because growing the vector
        // could move the strings and leave them dangling.
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = driver_path().string();
        char* argv[] = {exe.data(), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        // The child's ends were closed above. If the parent kept the output's write end, reading
        // would not come to an end when the driver exits.
        to_ = in[1];
        from_ = out[0];
    }
    // Does nothing more if the test has already called finish.
    ~Driver() { finish(); }

    // Sends one request and answers its answer line; event lines met on the way are kept.
    json request(const json& req) {
        // The protocol is one JSON value per line each way, and a request is answered before the
        // next one is sent.
        std::string line = req.dump() + "\n";
        EXPECT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        while (true) {
            std::optional<std::string> l = read_line();
            // An ended or silent driver gives an ordinary err answer, so a check for "ok" fails
            // with a message instead of throwing.
            if (!l) return json{{"err", "driver ended"}};
            json j = json::parse(*l);
            if (j.contains("event")) {
                events.push_back(j);
                continue;
            }
            return j;
        }
    }
    json cmd(const std::string& name, json args = json::object()) { return request({{"cmd", name}, {"args", args}}); }
    // The driver does the sleeping. Reading its answer also collects the event lines it printed
    // meanwhile, which a sleep in the test would leave in the pipe.
    void sleep(int ms) { request({{"sleep_ms", ms}}); }
    // Polls with short sleeps until an event satisfies `pred` (at most 15 s).
    template <class P>
    bool wait_event(P pred) {
        // 75 rounds of 200 ms make the 15 s. Events already kept are looked at before the first
        // sleep, so one that came with an earlier answer counts.
        for (int i = 0; i < 75; ++i) {
            for (const auto& e : events)
                if (pred(e)) return true;
            sleep(200);
        }
        return false;
    }
    int finish() {
        // A second call returns the code from the first without touching descriptors that are
        // already closed.
        if (pid_ <= 0) return exit_code_;
        ::close(to_);
        // Closing the input tells the driver to end. Its remaining output is read before waiting,
        // since a full pipe would block the driver and the wait with it. Events met here are
        // dropped.
        while (read_line()) {
        }
        ::close(from_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // -1 stands for an end by a signal, so it cannot be mistaken for an exit code.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_code_;
    }
    std::vector<json> events;

private:
    // Hands out buffered lines first and reads only when no complete line is left. Empty means end
    // of output, a read error or a minute of silence.
    std::optional<std::string> read_line() {
        while (true) {
            std::size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) return std::nullopt;
            char chunk[4096];
            ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            // One read may bring several lines or only part of one, so bytes are appended and the
            // search for a newline starts over.
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Above zero only while there is a child to wait for.
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int exit_code_ = -1;
    std::string buf_;
};

TEST(ProjectRoundTrip, CreateFillCloseChangeOutsideReopen) {
    ASSERT_TRUE(fs::exists(driver_path())) << driver_path() << " is not built";
    test_support::TempDir dir{"vantrel-roundtrip"};
    const fs::path root = dir / "Round.vantrel";
    const fs::path data = dir / "data";
    std::string ch1_id;
    {
        // The block ends the first driver before the files change, so those changes happen with no
        // watcher running.
        Driver d(data);
        ASSERT_EQ(d.cmd("create_project_cmd", {{"path", root.string()}, {"name", "Round"}})["ok"]["name"], "Round");
        // Written while the project is already open. The open that follows takes them in, whatever
        // the watcher has done by then.
        for (int i = 1; i <= 2; ++i)
            write_project_file(root / ("Chapter " + std::to_string(i) + ".md"), project_doc(ulid(i), "Chapter " + std::to_string(i)));
        ASSERT_TRUE(d.cmd("open_project_cmd", {{"path", root.string()}}).contains("ok"));
        // A save through the application: its own write never comes back as an event.
        json w = d.cmd("write_document_cmd",
                       {{"args", {{"path", "Chapter 2.md"}, {"meta", {{"id", ulid(2)}, {"title", "Chapter 2"}}},
                                  {"body", "Saved by the application.\n"}, {"expected_hash", ""}}}});
        ASSERT_TRUE(w.contains("ok")) << w.dump();
        // The save's own announcement is in; what follows comes from the watcher. An edit made
        // outside arrives as "document-changed".
        d.events.clear();
        write_project_file(root / "Chapter 1.md", project_doc(ulid(1), "Chapter 1", "Edited by another program.\n"));
        ASSERT_TRUE(d.wait_event([](const json& e) {
            return e["event"] == "document-changed" && e["payload"]["path"] == "Chapter 1.md";
        })) << json(d.events).dump();
        d.sleep(800);  // room for a stray echo of the save to show up
        for (const auto& e : d.events) {
            if (e["event"] != "document-changed") continue;
            EXPECT_NE(e["payload"]["path"], "Chapter 2.md") << "an own write came back as an outside change";
            EXPECT_NE(e["payload"]["path"], "project.json");
        }
        // Called here to check the exit code, which the destructor would ignore.
        EXPECT_EQ(d.finish(), 0);
    }
    // Changes while the application is closed.
    write_project_file(root / "Added while closed.md", project_doc(ulid(3), "Added"));
    // One file was added, this one goes, and Chapter 1 gets a new title and body, so the next open
    // meets all three kinds of change.
    fs::remove(root / "Chapter 2.md");
    write_project_file(root / "Chapter 1.md", project_doc(ulid(1), "Renamed in the file", "New words only here.\n"));
    {
        // The second run only opens and ends, so what is checked below must have been saved by the
        // open itself.
        Driver d(data);
        json opened = d.cmd("open_project_cmd", {{"path", root.string()}});
        ASSERT_TRUE(opened.contains("ok")) << opened.dump();
        EXPECT_EQ(d.finish(), 0);
    }
    // project.json, the index and (through a fresh open in-process) the binder agree with the disk.
    auto layout = pm::load_layout(root);
    std::vector<std::string> paths;
    for (const auto& n : layout.nodes) paths.push_back(n.path);
    // The order in the binder is not what is tested here.
    std::sort(paths.begin(), paths.end());
    // An open drops a document whose file is gone from the layout, whereas a removal seen by the
    // watcher leaves it in the binder.
    EXPECT_EQ(paths, (std::vector<std::string>{"Added while closed.md", "Chapter 1.md"}));
    // The driver puts its data in com.vantrel.app below XDG_DATA_HOME, so the same folder is named
    // here to find its cache.
    auto cache = project_lifecycle::project_cache_dir(data / "com.vantrel.app", root);
    ASSERT_TRUE(cache);
    auto conn = db_index::open_index(*cache / "index.sqlite");
    // The index is read over a separate connection before this process opens the project, so the
    // row was written by the driver.
    EXPECT_EQ(db_index::get_node(conn, ulid(3)).disk_path, "Added while closed.md");
    EXPECT_EQ(db_index::schema_version(conn), db_index::INDEX_SCHEMA_VERSION);

    // Uses the driver's data folder, so this open starts from the index the driver left behind.
    auto application = app::make_application(data / "com.vantrel.app");
    command_api::set_merge_retest_wait(*application->context, std::chrono::milliseconds(0));
    ASSERT_TRUE(application->dispatcher->call("open_project_cmd", {{"path", root.string()}}).ok);
    {
        auto g = application->context->states.binder.tree.lock();
        std::vector<std::string> titles;
        for (const auto& [u, n] : (*g)->nodes)
            if (!n.trashed) titles.push_back(n.title);
        std::sort(titles.begin(), titles.end());
        // Both titles come from the front matter, and the file called Chapter 1.md is listed under
        // its new title.
        EXPECT_EQ(titles, (std::vector<std::string>{"Added", "Renamed in the file"}));
    }
    {
        auto g = command_api::lock_index(application->context->states.search);
        auto hits = db_index::get_node(**g, ulid(1));
        // The new title changed only the node's name: the id and the file's path are still the
        // ones it had.
        EXPECT_EQ(hits.disk_path, "Chapter 1.md");
    }
    // A plain TEST has no TearDown, so the watcher is stopped by hand before the application goes.
    command_api::stop_project_watcher(*application->context);
}

}  // namespace
