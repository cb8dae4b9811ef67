// Layout write-back of the binder tree into project.json, and the index sync after a path change.
#include <gtest/gtest.h>
#include <sys/stat.h>


#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/binder_model/tree.hpp"
#include "vantrel/command_api/binder_ops.hpp"
#include "vantrel/db_index/index_db.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/document_revision/identity.hpp"
#include "vantrel/project_manager/layout.hpp"

using namespace vantrel;
using namespace vantrel::binder_model;
namespace fs = std::filesystem;

namespace {

using test_support::read_file;

// Creates the parent folders first, so that a file can be placed at a depth that does not exist
// yet. Without bytes the file is empty.
void put(const fs::path& p, const std::string& bytes = "") {
    fs::create_directories(p.parent_path());
    test_support::write_file(p, bytes);
}

// Sets four fields and leaves the others at their defaults. Without a parent the node stands at
// the top level.
BinderNode make(std::string ulid, std::string title, NodeKind kind = NodeKind::Document,
                std::optional<std::string> parent = std::nullopt) {
    BinderNode n;
    n.ulid = std::move(ulid);
    n.title = std::move(title);
    n.kind = kind;
    n.parent_ulid = std::move(parent);
    return n;
}

// A project folder with a small tree of one folder and two chapters, and no project.json until a
// test saves or writes one. Members are initialised in the order they are declared, and root is
// built from dir, then file and tree from root, so their order must stay as it is.
struct LayoutWriteBack : ::testing::Test {
    test_support::TempDir dir;
    fs::path root = dir.path();
    fs::path file = root / "project.json";
    BinderTree tree = new_node_maps(root);
    // The id under which this installation's saves are counted in the layout's revision vector;
    // the tests look up their own counter with it.
    const std::string& me = document_revision::installer_id();

    // The folder goes in before the chapters that name it as their parent. The chapters' order
    // here is the order the tests expect among the folder's children.
    LayoutWriteBack() {
        insert_node(tree, make("01PART", "Part One", NodeKind::Folder));
        insert_node(tree, make("01CH1", "Chapter 1", NodeKind::Document, "01PART"));
        insert_node(tree, make("01CH2", "Chapter 2", NodeKind::Document, "01PART"));
    }
    // Parses the file again on each call, so the assertions see what reached the disk and not a
    // layout kept in memory.
    project_manager::ProjectLayout read() { return project_manager::deserialize_project_layout(read_file(file)); }
};

}  // namespace

TEST_F(LayoutWriteBack, FirstSaveWritesDefaultLayoutThenUnchangedSavesWriteNothing) {
    // There is no file yet, so this save has to create it, with default labels and a first
    // revision of 1 for this installation.
    ASSERT_TRUE(command_api::save_layout(tree));
    auto layout = read();
    EXPECT_EQ(layout.version, 1u);
    EXPECT_EQ(layout.rev, (project_manager::RevisionVector{{me, 1}}));
    EXPECT_EQ(layout.labels, project_manager::default_labels());
    ASSERT_EQ(layout.nodes.size(), 1u);
    // Paths are derived from titles: a folder's is its title, while a document's is its parent's
    // path plus its title and ".md".
    EXPECT_EQ(layout.nodes[0].path, "Part One");
    ASSERT_EQ(layout.nodes[0].children.size(), 2u);
    EXPECT_EQ(layout.nodes[0].children[1].path, "Part One/Chapter 2.md");

    // Both the content and the inode are kept for comparison. Equal bytes alone would not show
    // whether the file had been replaced by a new one with the same content.
    const std::string bytes = read_file(file);
    struct stat before{};
    ::stat(file.c_str(), &before);
    ASSERT_TRUE(command_api::save_layout(tree));
    struct stat after{};
    ::stat(file.c_str(), &after);
    EXPECT_EQ(read_file(file), bytes);
    EXPECT_EQ(before.st_ino, after.st_ino);  // not even replaced

    // The path follows the title, so this edit changes the layout and forces a write. The counter
    // goes from 1 to 2 and not to 3, because the unchanged save in between did not count.
    tree.find("01CH1")->title = "Opening";
    ASSERT_TRUE(command_api::save_layout(tree));
    layout = read();
    EXPECT_EQ(layout.rev.at(me), 2u);
    EXPECT_EQ(layout.nodes[0].children[0].path, "Part One/Opening.md");
}

TEST_F(LayoutWriteBack, OtherFieldsSurviveAndVersionIsReset) {
    // This layout holds fields that do not come from the tree. A save that started again from the
    // defaults would lose the word target, the statuses and the writing mode.
    auto layout = project_manager::default_project_layout();
    layout.version = 2;
    layout.word_target = 50000;
    layout.statuses = {{"s1", "Sketch"}};
    layout.writing_mode.focus = true;
    layout.rev = {{"ZZZZZZZZ", 7}};
    // The nodes come from the fixture's own tree, so they give the save no reason to write.
    layout.nodes = layout_nodes_from_tree(tree, std::nullopt);
    project_manager::save_project_layout(root, layout);

    ASSERT_TRUE(command_api::save_layout(tree));  // the tree is unchanged, but version 2 differs
    auto saved = read();
    EXPECT_EQ(saved.version, 1u);
    EXPECT_EQ(saved.word_target, 50000u);
    EXPECT_EQ(saved.statuses, layout.statuses);
    EXPECT_TRUE(saved.writing_mode.focus);
    // The other installation's count stays at 7 and this one's is added beside it, starting at 1.
    // A write raises its own entry and leaves the others as they were.
    EXPECT_EQ(saved.rev, (project_manager::RevisionVector{{"ZZZZZZZZ", 7}, {me, 1}}));
}

TEST_F(LayoutWriteBack, UnreadableOrUnparseableFileIsLeftAlone) {
    // Four ways to be unusable: no content, text that is not JSON, valid JSON whose "nodes" has
    // the wrong type, and bytes that are not UTF-8. In each case the save answers true and writes
    // nothing, so true does not prove that the tree is on disk.
    for (const std::string& bytes : {std::string(""), std::string("{ not json"), std::string("{\"nodes\": 5}"),
                                    std::string("\xff\xfe{}", 4)}) {
        put(file, bytes);
        EXPECT_TRUE(command_api::save_layout(tree));
        EXPECT_EQ(read_file(file), bytes);
    }
    // The file has to go first, as create_directories cannot make a folder where a regular file
    // stands.
    fs::remove(file);
    fs::create_directories(file);  // a folder where the file should be cannot be read
    EXPECT_TRUE(command_api::save_layout(tree));
    EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(LayoutWriteBack, FailedWriteIsReported) {
    // The tree's root folder is never created, so there is no place for project.json to be
    // written. This is the failure that turns the answer to false, unlike an existing file that
    // cannot be read.
    BinderTree elsewhere = new_node_maps(root / "missing-folder");
    insert_node(elsewhere, make("01X", "X"));
    EXPECT_FALSE(command_api::save_layout(elsewhere));
    try {
        // The checked form reports the same failed write as an Io error with a fixed text that
        // names project.json but not the folder.
        command_api::save_layout_checked(elsewhere);
        FAIL();
    } catch (const command_api::CommandError& e) {
        EXPECT_EQ(e.kind, command_api::ErrorKind::Io);
        EXPECT_EQ(e.message, "could not save the project structure (project.json)");
    }
}

TEST(NodeIndexSync, PathTitleAndScope) {
    test_support::TempDir dir;
    command_api::SearchState search;
    // No index open: nothing happens.
    command_api::sync_node_index(search, "01A", "x.md", std::nullopt);

    // From here on the index is open. The guard is a temporary that is gone at the end of the
    // statement, so later calls can take the lock again.
    command_api::lock_index(search)->emplace(db_index::open_index(dir.path() / "index.db"));
    // The guard lasts only for the return statement, so no lock is held while sync_node_index
    // runs. The reference stays good as long as the state keeps this connection.
    auto conn = [&]() -> db_index::Connection& { return **command_api::lock_index(search); };
    db_index::NodeRow row;
    row.ulid = "01A";
    row.kind = "document";
    row.disk_path = "StoryBible/Ann.md";
    row.title = "Ann";
    row.scope = "bible";
    row.word_count = 12;
    db_index::upsert_node(conn(), row);

    // The rows run one after another on the same database row, so each starts from what the last
    // one left. The scope is worked out anew from the path: it is "bible" below "StoryBible/" and
    // "manuscript" elsewhere, also for "StoryBible" without the slash. Without a title the stored
    // one is kept.
    struct Case {
        std::string path;
        std::optional<std::string> title;
        std::string scope, expected_title;
    } cases[] = {
        {"Trash/Ann.md", std::nullopt, "manuscript", "Ann"},
        {"StoryBible/Ann.md", std::nullopt, "bible", "Ann"},
        {"StoryBible", std::nullopt, "manuscript", "Ann"},
        {"StoryBible/Anna.md", std::string("Anna"), "bible", "Anna"},
    };
    for (const auto& c : cases) {
        command_api::sync_node_index(search, "01A", c.path, c.title);
        auto got = db_index::get_node(conn(), "01A");
        EXPECT_EQ(got.disk_path, c.path);
        EXPECT_EQ(got.scope, c.scope) << c.path;
        EXPECT_EQ(got.title, c.expected_title);
        // The word count set at the start survives each sync, which touches the path, scope and
        // title but does not rebuild the row.
        EXPECT_EQ(got.word_count, 12);
    }
    // A node without a row stays without one.
    command_api::sync_node_index(search, "01NOROW", "a.md", std::nullopt);
    // get_node throws for an unknown id, and that is how the test sees that the sync did not
    // insert a row.
    EXPECT_THROW(db_index::get_node(conn(), "01NOROW"), std::exception);
}

// Two different failures around one success: no tree at all, then a tree without the node asked
// for.
TEST(NodePathOrError, Answers) {
    command_api::BinderState binder;
    try {
        command_api::node_path_or_error(binder, "01A");
        FAIL();
    } catch (const command_api::CommandError& e) {
        EXPECT_EQ(e.message, "No project open");
    }
    // The path is put together from the root and the titles, so /proj does not have to exist for
    // this test.
    BinderTree t = new_node_maps("/proj");
    insert_node(t, make("01A", "A"));
    command_api::lock_state(binder.tree)->emplace(std::move(t));
    EXPECT_EQ(command_api::node_path_or_error(binder, "01A"), fs::path("/proj/A.md"));
    // A missing node leaves as the tree's own error; the dispatch answers it not_found.
    try {
        command_api::node_path_or_error(binder, "01B");
        FAIL();
    } catch (const TreeError& e) {
        EXPECT_EQ(e.kind(), TreeError::Kind::NotFound);
        // The conversion keeps the tree's text and maps its NotFound to the command error of the
        // same kind.
        const command_api::CommandError answer = command_api::tree_error_to_command_error(e);
        EXPECT_EQ(answer.kind, command_api::ErrorKind::NotFound);
        EXPECT_EQ(answer.message, "Node not found: 01B");
    }
    // Neither failure may cost the user the open project: after both, the tree's state can still
    // be locked.
    EXPECT_FALSE(binder.tree.is_poisoned());
}
