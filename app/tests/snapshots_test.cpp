/*
 * Runs the snapshot commands through the dispatcher and checks their answers, the events they fire
 * and the files they leave behind. The first fixture fills in the binder tree and the snapshot
 * state by hand, so a test can also send commands while no project is open; the second creates and
 * opens a real project by command, with its index in place. Commands name a document by its ulid,
 * which the binder turns into a path inside the project. A restore rewrites the document, answers
 * its new hash and adds a pre-rollback snapshot to the list. Events gather in a sink until take()
 * empties it, so tests drain it before the step they want to watch.
 */
#include <gtest/gtest.h>


#include "dispatch.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/binder_model/tree.hpp"
#include "vantrel/command_api/binder_state.hpp"
#include "vantrel/command_api/project_ops.hpp"
#include "vantrel/command_api/search_state.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/document_io/store.hpp"

using namespace vantrel;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The same id stands in the front matter that SetUp writes into one.md.
constexpr const char* kDoc = "01HVDOC0000000000000000001";
constexpr const char* kFolder = "01HVFOLDER0000000000000001";
constexpr const char* kEvil = "01HVEVIL000000000000000001";

std::string slurp(const fs::path& p) { return vantrel::test_support::read_file(p); }

// Creates missing parent folders first, so tests can write straight to nested paths.
void spit(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    vantrel::test_support::write_file(p, std::string(bytes));
}

// No project is open after SetUp; a test calls open_project() when it wants one. The event sink is
// shared between the application and the fixture, which is how the tests read what was fired.
struct SnapshotCommands : ::testing::Test {
    test_support::TempDir dir;
    fs::path root = dir.path() / "Novel";
    std::unique_ptr<app::Application> application = app::make_application(dir.path() / "appdata");
    std::shared_ptr<command_api::CollectingSink> events = std::make_shared<command_api::CollectingSink>();

    void SetUp() override {
        spit(root / "Manuscript" / "one.md", "---\nid: 01HVDOC0000000000000000001\ntitle: One\n---\nThe first draft.\n");
        // Lies beside the project folder, just where the climbing node of the binder points, so a
        // command that followed it would find a real file.
        spit(dir.path() / "outside.md", "not the project's");
        application->context->events.add_sink(events);
    }
    // The snapshot root and a binder holding a folder, its document and a node whose name on
    // disk climbs out of the project.
    void open_project() {
        namespace bm = binder_model;
        bm::BinderTree tree = bm::new_node_maps(root);
        bm::BinderNode folder{kFolder, "Manuscript"};
        folder.kind = bm::NodeKind::Folder;
        // The folder goes in before the document that names it as its parent.
        bm::insert_node(tree, folder);
        bm::BinderNode doc{kDoc, "one"};
        doc.parent_ulid = kFolder;
        bm::insert_node(tree, doc);
        bm::BinderNode evil{kEvil, "outside"};
        // Takes the place of the name the node was built with, so that its path leads out of the
        // root while its title looks harmless.
        evil.disk_name = "../outside";
        bm::insert_node(tree, evil);
        *command_api::lock_state(application->context->states.binder.tree) = std::move(tree);
        // The snapshot state keeps a root of its own beside the binder tree; the commands need
        // both to find a document.
        command_api::lock_state(application->context->states.snapshot.inner)->project_root = root;
    }
    app::Answer call(const std::string& name, json args) { return application->dispatcher->call(name, std::move(args)); }
    // ok() and err() use EXPECT, as a function that returns a value cannot use ASSERT. After a
    // failure the test goes on with whatever was answered.
    ordered_json ok(const std::string& name, json args) {
        auto a = call(name, std::move(args));
        EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
        return a.value;
    }
    ordered_json err(const std::string& name, json args) {
        auto a = call(name, std::move(args));
        EXPECT_FALSE(a.ok) << name << ": " << a.value.dump();
        return a.value;
    }
};

// ordered_json compares objects in key order, so kind must come before message here as in the
// answer.
ordered_json io(const std::string& message) { return {{"kind", "io"}, {"message", message}}; }

}  // namespace

TEST_F(SnapshotCommands, TakeListReadCompareRestoreAndDelete) {
    open_project();
    auto first = ok("create_snapshot_cmd", {{"ulid", kDoc}, {"label", ""}});
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "node_ulid", "taken_at", "kind", "label", "content_hash", "word_count"}));
    EXPECT_EQ(first["kind"], "manual");
    EXPECT_EQ(first["label"], "");
    // Only "The first draft." is counted; the words of the front matter are left out.
    EXPECT_EQ(first["word_count"], 3);
    auto fired = events->take();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].name, "mascot-trigger");
    EXPECT_EQ(fired[0].payload.dump(), R"({"kind":"snapshot_saved","payload":null})");

    const std::string first_text = slurp(root / "Manuscript" / "one.md");
    // A snapshot holds the whole file, front matter included, and not just the body.
    EXPECT_EQ(ok("get_snapshot_cmd", {{"snapshotId", first["id"]}}), first_text);

    spit(root / "Manuscript" / "one.md", "---\nid: 01HVDOC0000000000000000001\ntitle: One\n---\nThe second draft.\n");
    auto second = ok("create_snapshot_cmd", {{"ulid", kDoc}, {"label", nullptr}});
    // A null label stays null, while the empty one of the first snapshot stays an empty string.
    EXPECT_TRUE(second["label"].is_null());
    // Throws away the event of the second snapshot, so the count after the restore covers the
    // restore alone.
    events->take();
    auto list = ok("list_snapshots_cmd", {{"ulid", kDoc}});
    ASSERT_EQ(list.size(), 2u);
    // The newest snapshot comes first.
    EXPECT_EQ(list[0]["id"], second["id"]);

    auto diff = ok("diff_snapshots_cmd", {{"snapshotIdA", first["id"]}, {"snapshotIdB", second["id"]}});
    std::string deleted, inserted;
    // Collecting the changed pieces shows that the diff works by words: a word goes out or in
    // together with the space after it, and the rest of the sentence is untouched.
    for (const auto& op : diff["ops"]) {
        if (op["op"] == "delete") deleted += op["text"].get<std::string>();
        if (op["op"] == "insert") inserted += op["text"].get<std::string>();
    }
    EXPECT_EQ(deleted, "first ");
    EXPECT_EQ(inserted, "second ");
    auto same = ok("compare_snapshot_to_current_cmd", {{"snapshotId", second["id"]}, {"ulid", kDoc}});
    // The file has not changed since the second snapshot, so comparing them may give only equal
    // pieces.
    for (const auto& op : same["ops"]) EXPECT_EQ(op["op"], "equal");

    auto hash = ok("restore_snapshot_cmd", {{"snapshotId", first["id"]}, {"ulid", kDoc}});
    auto restored = document_io::read_document(root / "Manuscript" / "one.md");
    EXPECT_EQ(restored.body, "The first draft.\n");
    // The answered hash is that of the file as now written, which an editor needs as the expected
    // hash of its next save.
    EXPECT_EQ(hash, restored.hash);
    fired = events->take();
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].name, "snapshot_restored");
    EXPECT_EQ(fired[0].payload, hash);
    // The open editors of the document learn its new text and hash as after a save elsewhere.
    EXPECT_EQ(fired[1].name, "document-changed");
    EXPECT_EQ(fired[1].payload.dump(), R"({"path":"Manuscript/one.md","new_hash":")" + hash.get<std::string>() + R"("})");

    list = ok("list_snapshots_cmd", {{"ulid", kDoc}});
    // Two snapshots were taken by hand, and the restore added the third.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["kind"], "pre-rollback");
    // The label names the time of the snapshot that was restored, not the time of the restore.
    EXPECT_EQ(list[0]["label"], "Before rollback to " + first["taken_at"].get<std::string>());

    EXPECT_TRUE(ok("delete_snapshot_cmd", {{"snapshotId", second["id"]}}).is_null());
    // Deleting a second time is an error, not a silent success.
    EXPECT_EQ(err("delete_snapshot_cmd", {{"snapshotId", second["id"]}}),
              io("snapshot not found: " + second["id"].get<std::string>()));
    // Listing an unknown node gives an empty list, whereas taking a snapshot of one is an error.
    EXPECT_EQ(ok("list_snapshots_cmd", {{"ulid", "01HVNOBODY0000000000000001"}}), ordered_json::array());
}

TEST_F(SnapshotCommands, FailuresAnswerTheirRecords) {
    // No project open: every command answers the same record.
    const ordered_json none = {{"kind", "internal"}, {"message", "No project open"}};
    EXPECT_EQ(err("create_snapshot_cmd", {{"ulid", kDoc}}), none);
    EXPECT_EQ(err("list_snapshots_cmd", {{"ulid", kDoc}}), none);
    // Neither "x" nor the node could be found anyway, so this answer shows that the check for an
    // open project comes first.
    EXPECT_EQ(err("get_snapshot_cmd", {{"snapshotId", "x"}}), none);
    EXPECT_EQ(err("restore_snapshot_cmd", {{"snapshotId", "x"}, {"ulid", kDoc}}), none);
    EXPECT_EQ(err("delete_snapshot_cmd", {{"snapshotId", "x"}}), none);
    // A refused command fires no event.
    EXPECT_TRUE(events->take().empty());

    open_project();
    EXPECT_EQ(err("create_snapshot_cmd", json::object()),
              "invalid args `ulid` for command `create_snapshot_cmd`: command create_snapshot_cmd missing required key ulid");
    EXPECT_TRUE(err("create_snapshot_cmd", {{"ulid", kDoc}, {"label", 5}}).get<std::string>().starts_with(
        "invalid args `label` for command `create_snapshot_cmd`: "));
    const ordered_json not_found = {{"kind", "not_found"}, {"message", std::string("Node not found: ") + "01HVNOBODY"}};
    EXPECT_EQ(err("create_snapshot_cmd", {{"ulid", "01HVNOBODY"}}), not_found);
    // The restore resolves the node before the snapshot.
    EXPECT_EQ(err("restore_snapshot_cmd", {{"snapshotId", "missing"}, {"ulid", "01HVNOBODY"}}), not_found);
    // Both ids are missing; the message names the first.
    EXPECT_EQ(err("diff_snapshots_cmd", {{"snapshotIdA", "a1"}, {"snapshotIdB", "b1"}}), io("snapshot not found: a1"));
    // The folder is a known node, so the failure comes only from reading it as a file. 21 is the
    // Linux error number for a directory.
    EXPECT_EQ(err("create_snapshot_cmd", {{"ulid", kFolder}}), io("Is a directory (os error 21)"));
    fs::remove(root / "Manuscript" / "one.md");
    // The node is still in the binder though its file is gone, so this is an io error and not
    // not_found.
    EXPECT_EQ(err("create_snapshot_cmd", {{"ulid", kDoc}}), io("No such file or directory (os error 2)"));
    // None of the failed attempts created the snapshots folder.
    EXPECT_FALSE(fs::exists(root / ".vantrel" / "snapshots"));
}

TEST_F(SnapshotCommands, NodePathsLeavingTheProjectAreUnknownNodes) {
    open_project();
    // A valid snapshot is taken first, so the refusals below can only come from the node.
    auto snap = ok("create_snapshot_cmd", {{"ulid", kDoc}});
    const ordered_json not_found = {{"kind", "not_found"}, {"message", std::string("Node not found: ") + kEvil}};
    EXPECT_EQ(err("create_snapshot_cmd", {{"ulid", kEvil}}), not_found);
    EXPECT_EQ(err("compare_snapshot_to_current_cmd", {{"snapshotId", snap["id"]}, {"ulid", kEvil}}), not_found);
    EXPECT_EQ(err("restore_snapshot_cmd", {{"snapshotId", snap["id"]}, {"ulid", kEvil}}), not_found);
    // The restore is the command that would have overwritten this file.
    EXPECT_EQ(slurp(dir.path() / "outside.md"), "not the project's");
}

namespace {

// A project opened the way the application opens one: binder, index, watcher and backups target.
struct SnapshotsInAnOpenProject : ::testing::Test {
    test_support::TempDir dir{"vantrel-snapshots"};
    std::unique_ptr<app::Application> application = app::make_application(dir.path() / "data");
    fs::path root = dir.path() / "Book.vantrel";

    // Runs before the members are destroyed, while the context and the project folder still exist.
    void TearDown() override { command_api::stop_project_watcher(*application->context); }
    app::Answer call(const std::string& name, json args) { return application->dispatcher->call(name, std::move(args)); }
};

}  // namespace

TEST_F(SnapshotsInAnOpenProject, RestoredTextIsSearchableAndPreRollbacksAreMirrored) {
    ASSERT_TRUE(call("create_project_cmd", {{"path", root.string()}, {"name", "Book"}}).ok);
    // Opening again finds the new document and gives it a node.
    spit(root / "scene.md", "---\ntitle: Scene\n---\nThe harbour was quiet.\n");
    ASSERT_TRUE(call("open_project_cmd", {{"path", root.string()}}).ok);
    auto nodes = call("list_binder", json::object());
    ASSERT_TRUE(nodes.ok) << nodes.value.dump();
    std::string ulid;
    // The ulid was made during opening, as the file carries no id, so the test has to look it up
    // by path.
    for (const auto& n : nodes.value)
        if (n["disk_path"] == "scene.md") ulid = n["ulid"];
    ASSERT_FALSE(ulid.empty()) << nodes.value.dump();

    // A body-only snapshot whose words occur nowhere in the project yet.
    const std::string id = "01HVLEGACYBODY000000000001";
    // Written by hand without front matter; only the manifest entry below ties this text to the
    // node.
    spit(root / ".vantrel" / "snapshots" / "2024-01-01T00-00-00-legacy.md", "A quagga crossed the zebraword bridge.\n");
    spit(root / ".vantrel" / "snapshots" / "manifest.json",
         R"({"entries":[{"id":")" + id + R"(","node_ulid":")" + ulid +
             R"(","taken_at":"2024-01-01T00:00:00","kind":"manual","label":null,"content_hash":"h","word_count":6,)"
             R"("file_path":"2024-01-01T00-00-00-legacy.md"}]})");
    // Finding nothing here shows that snapshot files are not indexed, so a hit after the restore
    // has to come from the restored document.
    auto before = call("search_documents", {{"query", "quagga"}});
    ASSERT_TRUE(before.ok) << before.value.dump();
    EXPECT_TRUE(before.value.empty());

    auto hash = call("restore_snapshot_cmd", {{"snapshotId", id}, {"ulid", ulid}});
    ASSERT_TRUE(hash.ok) << hash.value.dump();
    // Searched with no reopening in between: the restore itself must have brought the index up to
    // date.
    auto after = call("search_documents", {{"query", "quagga"}});
    ASSERT_TRUE(after.ok) << after.value.dump();
    ASSERT_EQ(after.value.size(), 1u) << after.value.dump();
    EXPECT_NE(after.value.dump().find(ulid), std::string::npos);

    // Held to the end of the test because the statement uses the connection; no command is sent
    // after this point.
    auto guard = command_api::lock_index(application->context->states.search);
    ASSERT_TRUE(*guard);
    auto st = (*guard)->prepare("SELECT kind, label FROM snapshot WHERE node_ulid = ?1");
    // Parameters count from 1, the columns read below from 0.
    st.bind(1, ulid);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "pre-rollback");
    EXPECT_EQ(st.text(1), "Before rollback to 2024-01-01T00:00:00");
    // Only the snapshot made by the restore has a row in the index; the one written by hand into
    // the manifest has none.
    EXPECT_FALSE(st.step());
}
