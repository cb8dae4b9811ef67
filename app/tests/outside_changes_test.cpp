// Changes made to an open project's files by other programs (a git checkout, a storm of renames,
// a damaged file) and while it was closed: after the watcher's quiet time, and at every open, the
// search answers what a rebuild of the index from the files answers and the binder lists what is
// on disk. Runs the application as the test driver process, over real inotify and a real git.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "dispatch.hpp"
#include "live_driver.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/command_api/project_ops.hpp"
#include "vantrel/command_api/search_state.hpp"
#include "vantrel/db_index/index_db.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/db_index/search.hpp"
#include "vantrel/project_lifecycle/rebuild.hpp"

using nlohmann::json;
namespace fs = std::filesystem;
using vantrel::test_support::LiveDriver;

namespace {
// Builds small projects on disk, changes their files from outside and checks that the running
// application follows. rebuilt_answers gives the expected side, live_answers and binder_documents
// the observed one; agrees_with_rebuild compares them, and expect_agreement repeats that until
// they meet or 30 seconds pass. The fixture writes the two project files, and its open starts a
// driver on the same data folder each time, so a test closes a project by ending the driver's
// scope and can then reopen it. The last test runs in this process instead, because it reaches
// into the index connection to make writes fail.
void write_outside_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    vantrel::test_support::write_file(p, bytes);
}
}  // namespace
namespace db = vantrel::db_index;

namespace {

// Pads to 26 characters, the length of a ULID: 3 for the prefix and 23 for zeros and digits. id(3)
// ends in 0003 and id(100) in 0100, so different numbers give different ids.
std::string id(int n) {
    std::string tail = std::to_string(n);
    return "01J" + std::string(23 - tail.size(), '0') + tail;
}

// The id travels inside the file, so it stays the same when the file is renamed or copied. The
// title goes in unquoted and should be plain text.
std::string doc(int n, const std::string& title, const std::string& body) {
    return "---\nid: " + id(n) + "\ntitle: " + title + "\n---\n" + body + "\n";
}

// One search hit as both sides give it.
using Hit = std::tuple<std::string, std::string, std::string, std::string>;  // ulid, path, title, snippet
using Answers = std::map<std::string, std::set<Hit>>;

// Words from the test documents' titles and bodies, some present before a change and some after it
// (squall, then tempest), so that both stale and missing hits show up. gale* is a prefix query
// because the storm's bodies hold gale0 to gale48 as single words. A document whose words are not
// here is compared through the binder alone.
const std::vector<std::string> kQueries = {"harbour", "anchor", "vanishing", "wandering", "before", "after",
                                           "arrival", "squall",  "tempest",   "Chapter",   "Storm",  "gale*",
                                           "Lighthouse", "keeper", "mooring", "ballast", "Broken"};

// The answers of a rebuild of the index from the files into an empty index.
Answers rebuilt_answers(const fs::path& root, std::map<std::string, std::string>* documents = nullptr) {
    // Declared before the connection so that it is destroyed after it: the index is closed before
    // its folder goes.
    vantrel::test_support::TempDir scratch{"vantrel-rebuilt"};
    db::Connection conn = db::open_index(scratch / "index.sqlite");
    vantrel::project_lifecycle::rebuild_index(conn, root);
    Answers out;
    db::SearchFilters all;
    // Far more than the documents in these tests, and the same limit live_answers asks for. With a
    // lower one, each side could be cut at a different place and differ with nothing wrong.
    all.limit = 10'000;
    for (const auto& q : kQueries)
        for (const auto& h : db::search_index(conn, q, all)) out[q].insert({h.ulid, h.disk_path, h.title, h.snippet});
    // Trashed documents are left out here as binder_documents leaves them out, so that the two
    // path maps cover the same set.
    if (documents)
        for (const auto& row : db::list_nodes(conn))
            if (row.kind == "document" && !row.disk_path.starts_with("Trash/")) (*documents)[row.disk_path] = row.ulid;
    return out;
}

// A key is made only when a hit is inserted, as in rebuilt_answers. A query that finds nothing is
// therefore absent from both maps, and they still compare equal.
Answers live_answers(LiveDriver& d) {
    Answers out;
    for (const auto& q : kQueries) {
        json a = d.call("search_documents", {{"query", q}, {"filters", {{"limit", 10'000}}}});
        if (!a.contains("ok")) {
            out[q].insert({"error", a.dump(), "", ""});
            continue;
        }
        for (const auto& h : a["ok"])
            out[q].insert({h["ulid"].get<std::string>(), h["disk_path"].get<std::string>(), h["title"].get<std::string>(),
                           h["snippet"].get<std::string>()});
    }
    return out;
}

// The binder's live documents, path -> id.
std::map<std::string, std::string> binder_documents(LiveDriver& d) {
    std::map<std::string, std::string> out;
    json a = d.call("list_binder");
    // A failed call gives an empty map. While there are documents on disk, agrees_with_rebuild
    // then reports the first of them as not listed.
    if (!a.contains("ok")) return out;
    for (const auto& n : a["ok"])
        if (n["kind"] == "document" && !n["trashed"].get<bool>())
            out[n["disk_path"].get<std::string>()] = n["ulid"].get<std::string>();
    return out;
}

// The binder's documents marked missing (their files gone), by path.
std::set<std::string> missing_documents(LiveDriver& d) {
    std::set<std::string> out;
    json a = d.call("list_binder");
    // The error text takes the place of a path, so a failed call cannot pass for a binder with
    // nothing missing.
    if (!a.contains("ok")) return {"error: " + a.dump()};
    // An entry without the flag counts as present.
    for (const auto& n : a["ok"])
        if (n.value("missing", false)) out.insert(n["disk_path"].get<std::string>());
    return out;
}

std::string show(const Answers& a) {
    std::string s;
    for (const auto& [q, hits] : a) {
        s += q + ":";
        for (const auto& [u, p, t, snip] : hits) s += " [" + p + " " + u.substr(20) + " " + t + "]";
        s += "\n";
    }
    return s;
}

// Whether the open project agrees with a rebuild from its files: the same answers to every query,
// and a binder that lists every document on disk under the id the rebuild gives it (a document
// listed whose file is gone is allowed: the writer can bring it back from a snapshot).
struct Agreement {
    // False until a comparison has succeeded; why then stays empty.
    bool equal = false;
    std::string why;
};

// One call is a reading of the moment: while the watcher is still catching up it can report a
// difference that is gone shortly after. Callers that change files under an open project go
// through expect_agreement instead.
Agreement agrees_with_rebuild(LiveDriver& d, const fs::path& root) {
    std::map<std::string, std::string> rebuilt_docs;
    const Answers rebuilt = rebuilt_answers(root, &rebuilt_docs);
    const Answers live = live_answers(d);
    if (live != rebuilt) return {false, "live search:\n" + show(live) + "rebuild:\n" + show(rebuilt)};
    const auto binder = binder_documents(d);
    for (const auto& [path, ulid] : rebuilt_docs) {
        auto it = binder.find(path);
        if (it == binder.end()) return {false, "the binder does not list " + path};
        if (it->second != ulid) return {false, "the binder lists " + path + " as " + it->second + ", the rebuild as " + ulid};
    }
    std::set<std::string> ids;
    for (const auto& [path, ulid] : binder) {
        // insert reports false for an id already seen. That catches a renamed file listed under
        // its old and its new path with one id, which the lookup by path above would let through.
        if (!ids.insert(ulid).second) return {false, "the binder lists " + ulid + " twice"};
        if (!rebuilt_docs.contains(path) && fs::exists(root / path))
            return {false, "the binder lists " + path + ", which the rebuild does not index"};
    }
    return {true, ""};
}

// The first comparison is made before any wait, so a project already in agreement passes at once.
// The deadline is looked at only after a failed comparison, and the reason reported is that of the
// last one.
void expect_agreement(LiveDriver& d, const fs::path& root, const char* when) {
    Agreement last;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(last = agrees_with_rebuild(d, root)).equal && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(last.equal) << when << ": " << last.why;
}

// Zero means the whole shell command succeeded, so a chain joined with && fails if either part
// does. File names with blanks need quotes in the command.
int run(const std::string& command) { return std::system(command.c_str()); }

// Name, email and signing are set for this one command, so that a commit works whatever the
// machine's git configuration says. The trailing blank lets callers append the subcommand. The
// path sits in single quotes and must not contain one.
std::string git(const fs::path& root) {
    return "git -C '" + root.string() + "' -c user.name=Test -c user.email=test@example.invalid -c commit.gpgsign=false ";
}

// dir comes first because the other paths are made from it, and members are initialized in the
// order they are declared.
struct OutsideChanges : ::testing::Test {
    vantrel::test_support::TempDir dir{"vantrel-outside"};
    fs::path root = dir / "Harbour.vantrel";
    fs::path data = dir / "data";
    fs::path home = dir / "home";

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a driver that is not built
        // gives this one message.
        ASSERT_TRUE(fs::exists(vantrel::test_support::build_dir() / "bin" / "vantrel-invoke"));
        write_outside_file(root / "settings.json", R"({"version":2,"name":"Harbour"})");
        write_outside_file(root / "project.json", R"({"nodes":[]})");
    }
    std::unique_ptr<LiveDriver> open() {
        auto d = std::make_unique<LiveDriver>(data, home);
        json a = d->call("open_project_cmd", {{"path", root.string()}});
        // EXPECT and not ASSERT: ASSERT returns without a value, which a method with a result
        // cannot do.
        EXPECT_TRUE(a.contains("ok")) << a.dump();
        return d;
    }
};

}  // namespace

TEST_F(OutsideChanges, AGitCheckoutAndARenameStormUnderTheOpenProjectEndAsARebuildWould) {
    ASSERT_EQ(run("git --version > /dev/null"), 0) << "git is needed";
    // Keeps the application's own files and the storm's documents out of the commits, so that add
    // -A passes them by and switching branches leaves them alone.
    write_outside_file(root / ".gitignore", "project.json\n.vantrel/\nTrash/\nStorm*\n");
    write_outside_file(root / "Anchor.md", doc(1, "Anchor", "The anchor holds in the harbour."));
    write_outside_file(root / "Gone.md", doc(2, "Gone", "A vanishing harbour light."));
    write_outside_file(root / "Old name.md", doc(3, "Wanderer", "A wandering harbour cat."));
    write_outside_file(root / "Edited.md", doc(4, "Edited", "The harbour before the squall."));
    ASSERT_EQ(run(git(root) + "init -q -b main"), 0);
    ASSERT_EQ(run(git(root) + "add -A && " + git(root) + "commit -q -m start"), 0);
    // The other branch: one file deleted, one renamed, one edited, one added.
    ASSERT_EQ(run(git(root) + "checkout -q -b other"), 0);
    ASSERT_EQ(run(git(root) + "rm -q Gone.md"), 0);
    ASSERT_EQ(run(git(root) + "mv 'Old name.md' 'Chapter renamed.md'"), 0);
    write_outside_file(root / "Edited.md", doc(4, "Edited", "The harbour after the tempest."));
    write_outside_file(root / "Added.md", doc(5, "Added", "An arrival in the harbour."));
    ASSERT_EQ(run(git(root) + "add -A && " + git(root) + "commit -q -m other"), 0);
    // Back to the old files before the project opens, so that the later checkout brings the
    // deletion, the rename, the edit and the addition together, under a running watcher.
    ASSERT_EQ(run(git(root) + "checkout -q main"), 0);
    // And 49 documents the storm will rename.
    constexpr int kStorm = 49;
    // names[i] is the current file name of document 100 + i. The storm updates it with each
    // rename, and the check at the end looks the nodes up by it.
    std::vector<std::string> names;
    for (int i = 0; i < kStorm; ++i) {
        names.push_back("Storm " + std::to_string(i) + ".md");
        write_outside_file(root / names.back(), doc(100 + i, "Storm " + std::to_string(i), "A gale" + std::to_string(i) + " at sea."));
    }

    auto d = open();
    expect_agreement(*d, root, "after the open");
    ASSERT_EQ(binder_documents(*d).count("Gone.md"), 1u);

    ASSERT_EQ(run(git(root) + "checkout -q other"), 0);
    expect_agreement(*d, root, "after the checkout");
    auto binder = binder_documents(*d);
    // For a path that is not listed, operator[] gives an empty string, so the comparison fails
    // with a message and the test goes on.
    EXPECT_EQ(binder["Chapter renamed.md"], id(3)) << "the renamed file keeps its node";
    EXPECT_FALSE(binder.contains("Old name.md"));
    EXPECT_EQ(binder["Added.md"], id(5));
    EXPECT_EQ(missing_documents(*d), (std::set<std::string>{"Gone.md"})) << "the deleted document is marked missing";

    // 1,000 renames at once: each file goes through some twenty names.
    for (int step = 0; step < 1000; ++step) {
        // Takes the documents in turn: 1000 is 20 times 49 plus 20, so documents 0 to 19 are
        // renamed 21 times and the others 20 times. Document 0 ends as "Storm 0 take 980.md". The
        // step number makes each name new; otherwise a rename could replace another document's
        // file.
        const int i = step % kStorm;
        std::string next = "Storm " + std::to_string(i) + " take " + std::to_string(step) + ".md";
        fs::rename(root / names[i], root / next);
        names[i] = next;
    }
    expect_agreement(*d, root, "after the rename storm");
    binder = binder_documents(*d);
    for (int i = 0; i < kStorm; ++i) EXPECT_EQ(binder[names[i]], id(100 + i)) << names[i];
    EXPECT_EQ(missing_documents(*d), (std::set<std::string>{"Gone.md"}));
    // 54 in all. A rename taken for a new document would leave its old entry behind and raise the
    // count.
    EXPECT_EQ(binder.size(), 4u + kStorm + 1u) << "Anchor, the renamed, edited and added documents, the storm's, and "
                                                   "the deleted one (listed as missing)";
}

TEST_F(OutsideChanges, ChangesWhileClosedAreFollowedAtTheNextOpen) {
    write_outside_file(root / "Anchor.md", doc(1, "Anchor", "The anchor holds in the harbour."));
    write_outside_file(root / "Gone.md", doc(2, "Gone", "A vanishing harbour light."));
    write_outside_file(root / "Old name.md", doc(3, "Wanderer", "A wandering harbour cat."));
    write_outside_file(root / "Garbled.md", doc(4, "Garbled", "The mooring ropes."));
    write_outside_file(root / "Picture.md", doc(5, "Picture", "The ballast stones."));
    {
        // The driver ends with this scope, so the changes below are made while no process watches
        // the folder.
        auto d = open();
        expect_agreement(*d, root, "at the first open");
    }
    fs::remove(root / "Gone.md");
    fs::rename(root / "Old name.md", root / "Chapter renamed.md");
    // Not valid UTF-8: 0xff and 0xfe cannot occur in it, and 0xc3 opens a two-byte sequence that
    // 0x28 does not continue. The word mooring is still readable among the bytes, so a hit on it
    // would mean that they were indexed or that the old row was kept.
    write_outside_file(root / "Garbled.md", std::string("\xff\xfe mooring \xc3\x28 ropes\n"));
    write_outside_file(root / "Picture.md", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR ballast", 26));
    write_outside_file(root / "Added.md", doc(6, "Added", "An arrival in the harbour."));

    // The same data folder: the index kept from the first open is brought up to date by the open.
    auto d = open();
    // Compared once, without polling: the open must have caught up by the time it answers, and a
    // wait would hide work left for later.
    const Agreement now = agrees_with_rebuild(*d, root);
    EXPECT_TRUE(now.equal) << now.why;
    // Agreement alone does not prove this, since a rebuild that indexed the damaged bytes would
    // match a live index that did the same.
    for (const char* gone : {"vanishing", "mooring", "ballast"}) {
        json a = d->call("search_documents", {{"query", gone}});
        ASSERT_TRUE(a.contains("ok")) << a.dump();
        for (const auto& h : a["ok"]) ADD_FAILURE() << gone << " still finds " << h.dump();
    }
    json moved = d->call("search_documents", {{"query", "wandering"}});
    ASSERT_TRUE(moved.contains("ok")) << moved.dump();
    // Exactly one hit: a row left over for "Old name.md" would be a second.
    ASSERT_EQ(moved["ok"].size(), 1u) << moved.dump();
    EXPECT_EQ(moved["ok"][0]["disk_path"], "Chapter renamed.md");
    EXPECT_EQ(binder_documents(*d)["Chapter renamed.md"], id(3));
}

TEST_F(OutsideChanges, ADocumentDamagedOutsideIsNoLongerFoundAndANewOneIsFoundByItsTitle) {
    write_outside_file(root / "Garbled.md", doc(4, "Garbled", "The mooring ropes."));
    write_outside_file(root / "Picture.md", doc(5, "Picture", "The ballast stones."));
    // Opened while both files are whole, so that the damage has rows to remove.
    auto d = open();

    // A new empty document is found by its title before anything is saved in it.
    json made = d->call("create_node", {{"args", {{"parent_ulid", nullptr}, {"kind", "document"}, {"title", "Lighthouse keeper"}}}});
    ASSERT_TRUE(made.contains("ok")) << made.dump();
    json found = d->call("search_documents", {{"query", "Lighthouse"}});
    ASSERT_TRUE(found.contains("ok")) << found.dump();
    ASSERT_EQ(found["ok"].size(), 1u) << found.dump();
    EXPECT_EQ(found["ok"][0]["ulid"], made["ok"]["ulid"]);

    write_outside_file(root / "Garbled.md", std::string("\xff\xfe mooring \xc3\x28 ropes\n"));
    write_outside_file(root / "Picture.md", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR ballast", 26));
    // This waits for the watcher, so the searches after it can ask once and expect nothing.
    expect_agreement(*d, root, "after the damage");
    for (const char* gone : {"mooring", "ballast"}) {
        json a = d->call("search_documents", {{"query", gone}});
        ASSERT_TRUE(a.contains("ok")) << a.dump();
        EXPECT_TRUE(a["ok"].empty()) << gone << ": " << a.dump();
    }
}

namespace {

// A failed call gives -1, which no list size equals, so the caller's comparison fails as well.
int count_of(LiveDriver& d, const std::string& cmd, json args) {
    json a = d.call(cmd, std::move(args));
    EXPECT_TRUE(a.contains("ok")) << cmd << ": " << a.dump();
    return a.contains("ok") ? static_cast<int>(a["ok"].size()) : -1;
}

// The quote is a word in the body of the Wanderer document, the node the test comments on. Each
// call needs its own comment id for the counts to add up.
void comment_on(LiveDriver& d, const std::string& node, const std::string& comment) {
    json a = d.call("create_comment_cmd", {{"nodeUlid", node}, {"commentId", comment}, {"quote", "cat"},
                                           {"text", "Keep the cat."}, {"author", "Me"}, {"at", "2026-01-01T00:00:00Z"}});
    EXPECT_TRUE(a.contains("ok")) << a.dump();
}

// The binder's documents in list order of one parent, as titles.
std::vector<std::string> titles_in_order(LiveDriver& d) {
    std::vector<std::pair<std::uint64_t, std::string>> rows;
    json a = d.call("list_binder");
    for (const auto& n : a["ok"])
        if (n["kind"] == "document" && !n["trashed"].get<bool>())
            rows.emplace_back(n["order"].get<std::uint64_t>(), n["title"].get<std::string>());
    // Pairs compare by order number and then by title, so the result does not depend on how the
    // binder happened to list them.
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> out;
    for (auto& [o, t] : rows) out.push_back(t);
    return out;
}

}  // namespace

TEST_F(OutsideChanges, AFileRenamedOutsideKeepsItsNodeCommentsAndSnapshots) {
    write_outside_file(root / "First.md", doc(1, "First", "One."));
    write_outside_file(root / "Old name.md", doc(3, "Wanderer", "A wandering harbour cat."));
    write_outside_file(root / "Last.md", doc(9, "Last", "Nine."));
    {
        auto d = open();
        comment_on(*d, id(3), "c1");
        ASSERT_TRUE(d->call("create_snapshot_cmd", {{"ulid", id(3)}, {"label", "Draft"}}).contains("ok"));
        // The titles come from the front matter and do not change with the file name, so an equal
        // list after the rename means the node kept its place.
        const auto order = titles_in_order(*d);

        // Renamed while open: the node follows, in its place.
        fs::rename(root / "Old name.md", root / "New name.md");
        // Waits only for the new path to appear; the count of three below shows that the old entry
        // did not stay beside it.
        ASSERT_TRUE(vantrel::test_support::eventually([&] { return binder_documents(*d).contains("New name.md"); },
                                                      std::chrono::seconds(30)));
        auto binder = binder_documents(*d);
        EXPECT_EQ(binder["New name.md"], id(3));
        EXPECT_EQ(binder.size(), 3u) << "no second node for the renamed file";
        EXPECT_EQ(titles_in_order(*d), order);
        EXPECT_EQ(count_of(*d, "list_comments_cmd", {{"nodeUlid", id(3)}}), 1);
        EXPECT_EQ(count_of(*d, "list_snapshots_cmd", {{"ulid", id(3)}}), 1);

        // A copy (both files there) is a document of its own.
        fs::copy_file(root / "New name.md", root / "Copy of it.md");
        ASSERT_TRUE(vantrel::test_support::eventually([&] { return binder_documents(*d).contains("Copy of it.md"); },
                                                      std::chrono::seconds(30)));
        binder = binder_documents(*d);
        EXPECT_NE(binder["Copy of it.md"], id(3));
        EXPECT_EQ(binder["New name.md"], id(3));
    }
    {
        // Reopened, and renamed again while closed, into a folder.
        auto d = open();
        EXPECT_EQ(binder_documents(*d)["New name.md"], id(3));
        EXPECT_EQ(count_of(*d, "list_snapshots_cmd", {{"ulid", id(3)}}), 1);
        // Added after the rename, so the two comments counted later come from before and after it.
        comment_on(*d, id(3), "c2");
    }
    fs::create_directories(root / "Part");
    // No driver is running, so no watcher event reports this move; the next open has to match the
    // file to its node from what is on disk.
    fs::rename(root / "New name.md", root / "Part" / "Moved.md");
    {
        auto d = open();
        auto binder = binder_documents(*d);
        EXPECT_EQ(binder["Part/Moved.md"], id(3));
        EXPECT_FALSE(binder.contains("New name.md"));
        EXPECT_EQ(count_of(*d, "list_comments_cmd", {{"nodeUlid", id(3)}}), 2);
        EXPECT_EQ(count_of(*d, "list_snapshots_cmd", {{"ulid", id(3)}}), 1);
    }
    auto d = open();
    EXPECT_EQ(count_of(*d, "list_comments_cmd", {{"nodeUlid", id(3)}}), 2) << "the comments survive a second open";
    // Only id(3) was commented on, so a file under another name would belong to a node made by
    // mistake for the renamed file.
    for (const auto& e : fs::directory_iterator(root / ".vantrel" / "comments"))
        EXPECT_EQ(e.path().filename().string(), id(3) + ".json") << "a comment file no node owns";
}

// Counts the calls of the SQL function "refuse_first" and answers 1 (refuse) for the first two.
std::atomic<int> g_refusals{0};
// fetch_add returns the value before the addition: calls that see 0 and 1 refuse, and from 2 on
// the write goes through.
void refuse_first(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_int(ctx, g_refusals.fetch_add(1) < 2 ? 1 : 0); }

// An index that refuses its first writes (as a full disk does) while a file changes outside: the
// change is followed once the index takes writes again, with no further change on disk.
TEST(OutsideChangesInProcess, AnIndexWriteThatFailsIsTriedAgain) {
    vantrel::test_support::TempDir dir{"vantrel-outside-retry"};
    const fs::path root = dir / "Retry.vantrel";
    write_outside_file(root / "settings.json", R"({"version":2,"name":"Retry"})");
    write_outside_file(root / "project.json", R"({"nodes":[]})");
    write_outside_file(root / "Tide.md", doc(1, "Tide", "The ebb of the harbour."));
    auto application = vantrel::app::make_application(dir / "data");
    auto& ctx = *application->context;
    vantrel::command_api::set_merge_retest_wait(ctx, std::chrono::milliseconds(0));
    ASSERT_TRUE(application->dispatcher->call("open_project_cmd", {{"path", root.string()}}).ok);
    auto finds = [&](const std::string& word) {
        auto a = application->dispatcher->call("search_documents", {{"query", word}});
        return a.ok && !a.value.empty();
    };
    // The old word must be found now, or its absence at the end would prove nothing.
    ASSERT_TRUE(finds("ebb"));
    {
        // Holds the index lock while the function and the trigger are set up. The scope must end
        // before the file changes, since following that change needs the index too.
        auto g = vantrel::command_api::lock_index(ctx.states.search);
        // SQLite keeps functions and TEMP triggers per connection, so both must be made on the
        // connection the application writes with, and neither ends up in the index file. When the
        // function gives 1, RAISE(ABORT) undoes the update and returns an error with the given
        // text.
        ASSERT_EQ(sqlite3_create_function((*g)->handle(), "refuse_first", 0, SQLITE_UTF8, nullptr, refuse_first, nullptr,
                                          nullptr),
                  SQLITE_OK);
        (*g)->exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON main.node WHEN refuse_first() "
                   "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    }
    write_outside_file(root / "Tide.md", doc(1, "Tide", "The flood of the harbour."));
    // Both words are asked for because a failed search counts as not found: the missing ebb could
    // be an error, but flood has to be a real hit.
    EXPECT_TRUE(vantrel::test_support::eventually([&] { return finds("flood") && !finds("ebb"); }, std::chrono::seconds(30)));
    // Two refused calls and at least one let through make three; fewer would mean the new text got
    // in without the retry being exercised.
    EXPECT_GE(g_refusals.load(), 3) << "the write was refused, then tried again";
    // Stopped while the context still exists and before the folder it watches is removed; dir was
    // declared first and so goes last.
    vantrel::command_api::stop_project_watcher(ctx);
}
