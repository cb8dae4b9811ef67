// Binder operations that must stay inside the tree and inside the project folder: nothing is
// created in a trashed folder, and no file step follows a folder link out of the project.
#include <gtest/gtest.h>

#include "dispatch.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/binder_model/tree.hpp"
#include "vantrel/command_api/binder_state.hpp"
#include "vantrel/command_api/search_state.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/db_index/index_db.hpp"
#include "vantrel/document_io/store.hpp"

using namespace vantrel;
using binder_model::BinderNode;
using binder_model::NodeKind;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The fixture builds an open project by hand: a tree, a project root and an index, each placed in
// its shared state. states refers into application's context and must therefore be declared after
// it.
struct BinderGuard : ::testing::Test {
    test_support::TempDir dir;
    fs::path root = dir.path() / "project";
    fs::path outside = dir.path() / "outside";
    std::unique_ptr<app::Application> application = app::make_application(dir.path() / "data");
    command_api::ManagedStates& states = application->context->states;

    BinderGuard() {
        // The index and the outside folder lie beside the project and not in it, so neither shows
        // up when a test lists the project root.
        fs::create_directories(root / "Trash");
        fs::create_directories(outside);
        command_api::lock_state(states.binder.tree)->emplace(binder_model::new_node_maps(root));
        command_api::lock_state(states.snapshot.inner)->project_root = root;
        command_api::lock_index(states.search)->emplace(db_index::open_index(dir.path() / "index.db"));
    }

    app::Answer call(const std::string& name, json args) { return application->dispatcher->call(name, std::move(args)); }
    // Folds an answer into one string: "ok", the kind of an error record, or the raw text of a
    // parse error. A mistyped argument therefore cannot pass for the expected "invalid_input".
    std::string kind_of_failure(const std::string& name, json args) {
        auto a = call(name, std::move(args));
        if (a.ok) return "ok";
        return a.value.is_object() ? a.value.value("kind", "") : a.value.dump();
    }
    // Puts the node into the tree, then creates its folder or document at the path insert_node
    // returns. project.json is not written here, so it appears with the first command that saves.
    std::string add(const std::string& ulid, const std::string& title, NodeKind kind = NodeKind::Document,
                    std::optional<std::string> parent = std::nullopt) {
        BinderNode n;
        n.ulid = ulid;
        n.title = title;
        n.kind = kind;
        n.parent_ulid = std::move(parent);
        // The guard holds the tree lock until add returns, so no command may be called from in
        // here.
        auto guard = command_api::lock_state(states.binder.tree);
        fs::path abs = root / binder_model::insert_node(**guard, n);
        if (kind == NodeKind::Folder) {
            fs::create_directories(abs);
        } else {
            fs::create_directories(abs.parent_path());
            document_io::new_document(abs, title, ulid);
        }
        return ulid;
    }
    // parent_ulid is sent in both cases, as an explicit null for the top level.
    json create_args(const std::optional<std::string>& parent, const std::string& kind, const std::string& title) {
        json a = {{"kind", kind}, {"title", title}};
        a["parent_ulid"] = parent ? json(*parent) : json(nullptr);
        return {{"args", a}};
    }
    // Counts folders and links as well as files, so a folder created through the link would be
    // noticed too. Links found inside are not followed.
    std::size_t files_outside() {
        std::size_t n = 0;
        for (auto it = fs::recursive_directory_iterator(outside); it != fs::recursive_directory_iterator(); ++it) ++n;
        return n;
    }
};

}  // namespace

TEST_F(BinderGuard, NothingIsCreatedOrPastedIntoATrashedFolder) {
    add("01PART", "Part", NodeKind::Folder);
    add("01INNER", "Inner", NodeKind::Folder, "01PART");
    add("01CH", "Chapter");
    ASSERT_EQ(kind_of_failure("trash_node", {{"ulid", "01PART"}}), "ok");
    // Copies nodes and children under the lock and lets it go on return, so the commands called
    // afterwards can take it themselves.
    auto snapshot = [&] {
        auto guard = command_api::lock_state(states.binder.tree);
        return std::make_pair((*guard)->nodes, (*guard)->children);
    };
    const auto tree_before = snapshot();

    // The trashed folder itself, and a folder that lies inside it.
    for (const char* parent : {"01PART", "01INNER"}) {
        EXPECT_EQ(kind_of_failure("create_node", create_args(parent, "document", "New")), "invalid_input") << parent;
        EXPECT_EQ(kind_of_failure("create_node", create_args(parent, "folder", "New")), "invalid_input") << parent;
        // 01CH itself is untrashed and valid as a source, so the refusal here, and in the move
        // below, must come from the target folder.
        EXPECT_EQ(kind_of_failure("duplicate_node_cmd",
                                  {{"srcUlid", "01CH"}, {"targetParentUlid", parent}, {"locale", "en"}}),
                  "invalid_input")
            << parent;
        EXPECT_EQ(kind_of_failure("move_node", {{"ulid", "01CH"}, {"newParentUlid", parent}, {"newOrder", 0}}),
                  "invalid_input")
            << parent;
    }
    EXPECT_TRUE(snapshot() == tree_before);
    // Nothing new appeared on disk beside the tree.
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(root)) top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    // Part is gone from the top level because it was trashed, and project.json was written by that
    // same command. A leaked document or folder would be an extra name.
    EXPECT_EQ(top, (std::vector<std::string>{"Chapter.md", "Trash", "project.json"}));
}

TEST_F(BinderGuard, NoFileStepFollowsAFolderLinkOutOfTheProject) {
    add("01PART", "Part", NodeKind::Folder);
    add("01CH", "Chapter");
    add("01IN", "Inside", NodeKind::Document, "01PART");
    // Part/ is replaced by a link to a folder elsewhere that holds the same file name.
    fs::remove_all(root / "Part");
    fs::create_directory_symlink(outside, root / "Part");
    // Same file name and same id as the tree's node, so a step that followed the link would find
    // just what it expects and nothing but the link check could stop it.
    document_io::new_document(outside / "Inside.md", "Inside", "01IN");
    const std::size_t outside_before = files_outside();

    struct Case {
        const char* name;
        json args;
    };
    // The linked folder appears as the target in some rows and as the place of the source in
    // others, since either end of a step can lead out. The cases share one tree: a refusal that
    // changed it would spoil the rows after it.
    const Case cases[] = {
        {"create_node", create_args("01PART", "document", "Leak")},
        {"create_node", create_args("01PART", "folder", "Leak")},
        {"duplicate_node_cmd", {{"srcUlid", "01CH"}, {"targetParentUlid", "01PART"}, {"locale", "en"}}},
        {"duplicate_node_cmd", {{"srcUlid", "01IN"}, {"locale", "en"}}},
        {"move_node", {{"ulid", "01CH"}, {"newParentUlid", "01PART"}, {"newOrder", 0}}},
        {"move_node", {{"ulid", "01IN"}, {"newParentUlid", nullptr}, {"newOrder", 0}}},
        {"rename_node", {{"ulid", "01IN"}, {"newTitle", "Renamed"}}},
        {"trash_node", {{"ulid", "01IN"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kind_of_failure(c.name, c.args), "invalid_input") << c.name << " " << c.args.dump();
    EXPECT_EQ(files_outside(), outside_before);
    EXPECT_TRUE(fs::exists(outside / "Inside.md"));
    // The chapter named as source in the copy and move cases has not left its place.
    EXPECT_TRUE(fs::exists(root / "Chapter.md"));
}

TEST_F(BinderGuard, ALinkedTrashFolderNeverReceivesAChapter) {
    add("01CH", "Chapter");
    fs::remove_all(root / "Trash");
    fs::create_directory_symlink(outside, root / "Trash");

    EXPECT_EQ(kind_of_failure("trash_node", {{"ulid", "01CH"}}), "invalid_input");
    EXPECT_TRUE(fs::exists(root / "Chapter.md"));
    EXPECT_EQ(files_outside(), 0u);
    // The refusal also has to leave the tree alone: a node marked as trashed while its file still
    // lies at the top level would no longer match the disk.
    EXPECT_FALSE((*command_api::lock_state(states.binder.tree))->find("01CH")->trashed);
}

TEST_F(BinderGuard, PermanentDeleteThroughALinkedTrashIsRefusedAndChangesNothing) {
    add("01CH", "Chapter");
    ASSERT_TRUE(call("trash_node", {{"ulid", "01CH"}}).ok);
    // The name inside Trash is read from the tree instead of assumed, since trashing may pick
    // another one when the name is taken. "Trash/Chapter.md" gives "Chapter.md".
    const fs::path name =
        binder_model::node_disk_path(**command_api::lock_state(states.binder.tree), "01CH").lexically_relative("Trash");
    ASSERT_TRUE(fs::exists(root / "Trash" / name));
    // Trash/ becomes a link to a folder elsewhere that holds a file of the same name.
    fs::remove_all(root / "Trash");
    fs::create_directory_symlink(outside, root / "Trash");
    // Puts a file where the node's path now leads through the link, so that a delete which
    // followed it would have something to remove.
    fs::create_directories((outside / name).parent_path());
    document_io::new_document(outside / name, "Chapter", "01CH");

    EXPECT_EQ(kind_of_failure("delete_node_permanent", {{"ulid", "01CH"}}), "invalid_input");
    EXPECT_TRUE(fs::exists(outside / name));
    // The node stays in the tree, so the refused delete did not go through halfway.
    EXPECT_NE((*command_api::lock_state(states.binder.tree))->find("01CH"), nullptr);
}
