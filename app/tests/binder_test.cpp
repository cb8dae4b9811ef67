// The binder commands through the dispatch, over a real project folder and a real index.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>


#include "dispatch.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/binder_model/tree.hpp"
#include "vantrel/command_api/binder_ops.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/db_index/index_db.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/document_revision/identity.hpp"
#include "vantrel/project_manager/folder_meta.hpp"
#include "vantrel/project_manager/layout.hpp"

using namespace vantrel;
using binder_model::BinderNode;
using binder_model::NodeKind;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

using test_support::read_file;

// Writes a file that the tree knows nothing about, or replaces the content of one it does. Missing
// parent folders are created.
void put(const fs::path& p, const std::string& bytes = "") {
    fs::create_directories(p.parent_path());
    test_support::write_file(p, bytes);
}

// A project opened by hand: an empty tree, the project root and an index are placed in the shared
// states, and no project.json exists until a command saves one. states points into application's
// context, so it has to be declared after it.
struct BinderCommands : ::testing::Test {
    test_support::TempDir dir;
    fs::path root = dir.path() / "project";
    std::unique_ptr<app::Application> application = app::make_application(dir.path() / "data");
    command_api::ManagedStates& states = application->context->states;

    BinderCommands() {
        fs::create_directories(root / "Trash");
        command_api::lock_state(states.binder.tree)->emplace(binder_model::new_node_maps(root));
        command_api::lock_state(states.snapshot.inner)->project_root = root;
        command_api::lock_index(states.search)->emplace(db_index::open_index(dir.path() / "index.db"));
    }

    app::Answer call(const std::string& name, json args = json::object()) {
        return application->dispatcher->call(name, std::move(args));
    }
    // Uses EXPECT because the fatal ASSERT macros cannot be used in a function with a return
    // value. After a failure the error value is returned and the test carries on.
    ordered_json ok(const std::string& name, json args = json::object()) {
        auto a = call(name, std::move(args));
        EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
        return a.value;
    }
    // The command error record's (kind, message).
    std::pair<std::string, std::string> err(const std::string& name, json args) {
        auto a = call(name, std::move(args));
        EXPECT_FALSE(a.ok) << name << ": " << a.value.dump();
        // A plain string is a failure to parse the arguments, before the command ran. It is marked
        // "<plain>" so it cannot be mistaken for an error kind.
        if (!a.value.is_object()) return {"<plain>", a.value.is_string() ? a.value.get<std::string>() : a.value.dump()};
        EXPECT_FALSE(a.value.contains("details"));
        return {a.value.value("kind", ""), a.value.value("message", "")};
    }

    // Adds a node to the tree (as project open does) and, unless told otherwise, its file.
    std::string add(const std::string& ulid, const std::string& title, NodeKind kind = NodeKind::Document,
                    std::optional<std::string> parent = std::nullopt, bool on_disk = true,
                    std::optional<std::string> disk_name = std::nullopt) {
        // disk_name pins a node to a file name that differs from its title. Without it,
        // insert_node derives the path from the title, as in "Part One/Chapter 1.md".
        BinderNode n;
        n.ulid = ulid;
        n.title = title;
        n.kind = kind;
        n.parent_ulid = std::move(parent);
        n.disk_name = std::move(disk_name);
        // The lock is held until add returns; calling a command in between would wait for it.
        auto guard = command_api::lock_state(states.binder.tree);
        fs::path abs = root / binder_model::insert_node(**guard, n);
        if (on_disk) {
            if (kind == NodeKind::Folder)
                fs::create_directories(abs);
            else if (kind == NodeKind::Document)
                fs::create_directories(abs.parent_path()), document_io::new_document(abs, title, ulid);
            else
                put(abs, kind == NodeKind::Canvas ? R"({"header":{"kind":"timeline","name":"x"}})" : "PNG");
        }
        return ulid;
    }
    db_index::Connection& index() { return **command_api::lock_index(states.search); }
    // Writes a bare row with the ulid standing in as title, so a test can tell whether a command
    // brought the row up to date.
    void index_row(const std::string& ulid, const std::string& path, std::int64_t words = 0) {
        db_index::NodeRow row;
        row.ulid = ulid;
        row.kind = "document";
        row.disk_path = path;
        row.title = ulid;
        row.word_count = words;
        db_index::upsert_node(index(), row);
    }
    // get_node throws when there is no row, which is turned into false. Other errors from the
    // index also read as false.
    bool has_row(const std::string& ulid) {
        try {
            db_index::get_node(index(), ulid);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    std::vector<std::string> listed_paths() {
        std::vector<std::string> out;
        for (const auto& row : ok("list_binder")) out.push_back(row["disk_path"]);
        return out;
    }
    // Parses project.json from disk, so the tests see what was really saved and not what the tree
    // in memory holds.
    project_manager::ProjectLayout layout() { return project_manager::deserialize_project_layout(read_file(root / "project.json")); }
};

}  // namespace

// ---- listing ----

TEST_F(BinderCommands, ListingInTreeOrderWithIndexMetadata) {
    EXPECT_EQ(ok("list_binder"), ordered_json::array());
    EXPECT_EQ(ok("list_binder_meta"), ordered_json::array());

    add("01A", "A", NodeKind::Folder);
    add("01A1", "A1", NodeKind::Document, "01A");
    add("01A2", "A2", NodeKind::Canvas, "01A");
    add("01B", "B");
    add("01SB", "StoryBible", NodeKind::Folder);
    add("01ANN", "Ann", NodeKind::Document, "01SB");
    // The count is 2^32 + 7, and the listing below reports 7: the value is cut to its low 32 bits.
    index_row("01A1", "A/A1.md", 4294967296 + 7);
    {
        // index_row leaves synopsis and label unset, so the row is read back, completed and
        // written again.
        auto row = db_index::get_node(index(), "01A1");
        row.synopsis = "first";
        row.label = "red";
        db_index::upsert_node(index(), row);
    }

    auto rows = ok("list_binder");
    std::vector<std::string> order;
    for (const auto& r : rows) order.push_back(r["ulid"]);
    // Depth first: a folder comes directly before its children, and siblings keep the order in
    // which they were added.
    EXPECT_EQ(order, (std::vector<std::string>{"01A", "01A1", "01A2", "01B", "01SB", "01ANN"}));
    // Comparing the dumped text fixes the key order and the absence of further keys, which a
    // comparison of objects would not show as clearly.
    EXPECT_EQ(rows[1].dump(), R"({"ulid":"01A1","kind":"document","title":"A1","parent_ulid":"01A","order":0,)"
                              R"("trashed":false,"disk_path":"A/A1.md","scope":"manuscript"})");
    // Comes from the header of the canvas file, where add wrote "timeline"; the tree node was
    // never given a kind of canvas.
    EXPECT_EQ(rows[2]["canvas_kind"], "timeline");
    EXPECT_EQ(rows[4]["scope"], "bible");
    EXPECT_EQ(rows[5]["disk_path"], "StoryBible/Ann.md");

    auto meta = ok("list_binder_meta");
    EXPECT_EQ(meta[1].dump(), R"({"ulid":"01A1","kind":"document","title":"A1","parent_ulid":"01A","order":0,)"
                              R"("trashed":false,"disk_path":"A/A1.md","scope":"manuscript","synopsis":"first",)"
                              R"("label":"red","status":null,"word_count":7,"target":null,"deadline":null})");
    // The variant with metadata leaves canvas_kind out, even for a canvas.
    EXPECT_FALSE(meta[2].contains("canvas_kind"));
    // 01B has no index row, so its count is null and not 0.
    EXPECT_TRUE(meta[3]["word_count"].is_null());

    // Without an index the command still lists the tree, with null for the fields that would come
    // from it.
    command_api::lock_index(states.search)->reset();
    for (const auto& r : ok("list_binder_meta")) EXPECT_TRUE(r["synopsis"].is_null() && r["word_count"].is_null());

    command_api::lock_state(states.binder.tree)->reset();
    EXPECT_EQ(err("list_binder", {}), (std::pair<std::string, std::string>{"internal", "No project open"}));
    EXPECT_EQ(err("list_binder_meta", {}), (std::pair<std::string, std::string>{"internal", "No project open"}));
    // A failed command must not leave the state's lock poisoned, or later commands could not use
    // the tree.
    EXPECT_FALSE(states.binder.tree.is_poisoned());
}

// ---- creation ----

TEST_F(BinderCommands, CreateDocumentsFoldersAndCanvases) {
    std::string part = add("01PART", "Part", NodeKind::Folder);
    // The file is on disk but not in the tree. Creation has to look at both for a free name, hence
    // "Chapter 2" in the answer, the file name and the front matter.
    put(root / "Part/Chapter.md", "taken");

    auto doc = ok("create_node", {{"args", {{"parent_ulid", part}, {"kind", "document"}, {"title", "Chapter"}}}});
    EXPECT_EQ(doc["title"], "Chapter 2");
    EXPECT_EQ(doc["disk_path"], "Part/Chapter 2.md");
    // The stray Chapter.md takes up a name but not a position, so the new node is the first child.
    EXPECT_EQ(doc["order"], 0);
    auto read = document_io::read_document(root / "Part/Chapter 2.md");
    EXPECT_EQ(read.meta.id, doc["ulid"].get<std::string>());
    EXPECT_EQ(read.meta.title, "Chapter 2");
    EXPECT_EQ(read.body, "");
    EXPECT_EQ(read_file(root / "Part/Chapter.md"), "taken");

    // Arguments may also come as an array, read by position: no parent, kind "Folder", title "Act:
    // One", and a last null.
    auto folder = ok("create_node", {{"args", json::array({nullptr, "Folder", "Act: One", nullptr})}});
    EXPECT_EQ(folder["kind"], "document");  // only the exact "folder" makes a folder
    auto real = ok("create_node", {{"args", {{"kind", "folder"}, {"title", "Act: One"}}}});
    EXPECT_EQ(real["title"], "Act: One");  // "Act- One" is free for a folder beside "Act- One.md"
    EXPECT_TRUE(fs::is_directory(root / "Act- One"));
    // The folder's name cannot hold the colon: its record keeps the title as written.
    EXPECT_EQ(project_manager::read_folder_meta(root / "Act- One"),
              (project_manager::FolderMeta{real["ulid"].get<std::string>(), "Act: One", std::nullopt}));
    // The title is trimmed to "Act- One", which is the name the folder before already has on disk,
    // so a number is added even though the two titles differ.
    auto again = ok("create_node", {{"args", {{"kind", "folder"}, {"title", " Act- One "}}}});
    EXPECT_EQ(again["title"], "Act- One 2");

    // No canvas_kind was given, so the default applies. An empty string, as for "Blank" below, is
    // taken as given and is then left out of the answer.
    auto canvas = ok("create_node", {{"args", {{"kind", "canvas"}, {"title", "Board"}}}});
    EXPECT_EQ(canvas["canvas_kind"], "relationship-map");
    const std::string id = canvas["ulid"];
    // The exact bytes matter: sorted keys, an indent of two, numbers written as 0.0 and no line
    // break at the end.
    EXPECT_EQ(read_file(root / "Board.flow.json"), "{\n  \"header\": {\n    \"canvasId\": \"" + id +
                                                   "\",\n    \"kind\": \"relationship-map\",\n    \"name\": \"Board\"\n"
                                                   "  },\n  \"nodes\": [],\n  \"viewport\": {\n    \"x\": 0.0,\n"
                                                   "    \"y\": 0.0,\n    \"zoom\": 1.0\n  }\n}");
    auto blank = ok("create_node", {{"args", {{"kind", "canvas"}, {"title", "Blank"}, {"canvas_kind", ""}}}});
    EXPECT_FALSE(blank.contains("canvas_kind"));

    // Every created node is in project.json, in creation order at the top level.
    auto saved = layout();
    // Part, the document and the folder titled "Act: One", "Act- One 2", Board and Blank. "Chapter
    // 2" is not counted here because it sits inside Part.
    ASSERT_EQ(saved.nodes.size(), 6u);
    EXPECT_EQ(saved.nodes[0].children[0].path, "Part/Chapter 2.md");
    // Six create commands, six saves: the revision of this installation goes up by one per saved
    // change. The node from add caused no save.
    EXPECT_EQ(saved.rev.at(document_revision::installer_id()), 6u);
    EXPECT_FALSE(fs::exists(root / "Part/.folder.json"));
}

TEST_F(BinderCommands, CreateRefusals) {
    std::string canvas = add("01CANVAS", "Board", NodeKind::Canvas);
    using E = std::pair<std::string, std::string>;
    EXPECT_EQ(err("create_node", {{"args", {{"parent_ulid", canvas}, {"kind", "document"}, {"title", "x"}}}}),
              (E{"invalid_input", "cannot create a node inside a canvas or image node"}));
    EXPECT_EQ(err("create_node", {{"args", {{"parent_ulid", "01NOPE"}, {"kind", "folder"}, {"title", "x"}}}}),
              (E{"not_found", "Node not found: 01NOPE"}));
    EXPECT_EQ(err("create_node", {{"args", {{"kind", "image"}, {"title", "missing.png"}}}}),
              (E{"invalid_input", "image file not found at expected path: " + (root / "missing.png").string()}));
    // The file exists, so the refusal of "../outside.png" cannot be put down to a missing file.
    // The second path tests an absolute one.
    put(dir.path() / "outside.png");
    for (const char* outside : {"../outside.png", "/etc/hostname"})
        EXPECT_EQ(err("create_node", {{"args", {{"kind", "image"}, {"title", outside}}}}).first, "invalid_input");
    EXPECT_EQ(listed_paths(), std::vector<std::string>{"Board.flow.json"});
    // None of the refusals got as far as saving.
    EXPECT_FALSE(fs::exists(root / "project.json"));

    auto missing = err("create_node", {{"args", {{"kind", "document"}}}});
    EXPECT_EQ(missing.first, "<plain>");
    EXPECT_EQ(missing.second, "invalid args `args` for command `create_node`: missing field `title`");
    EXPECT_EQ(err("create_node", {{"args", "text"}}).second,
              "invalid args `args` for command `create_node`: invalid type: string \"text\", expected struct "
              "CreateNodeArgs");

    // For an image the title argument is a path inside the project to a file that is already
    // there. The node's title becomes the last part, "city.png", while the disk path keeps the
    // folders.
    put(root / "art/maps/city.png", "PNG");
    auto image = ok("create_node", {{"args", {{"kind", "image"}, {"title", "art/maps/city.png"}}}});
    EXPECT_EQ(image["title"], "city.png");
    EXPECT_EQ(image["disk_path"], "art/maps/city.png");
}

// ---- rename ----

TEST_F(BinderCommands, RenameFollowsTheFileName) {
    std::string ghost = add("01GHOST", "Ghost");
    index_row(ghost, "Ghost.md");
    // The colon cannot be used in a file name and becomes "-" there. Tree, front matter and index
    // row keep the title as typed.
    auto dto = ok("rename_node", {{"ulid", ghost}, {"newTitle", "New: Scene"}});
    EXPECT_EQ(dto["title"], "New: Scene");
    EXPECT_EQ(dto["disk_path"], "New- Scene.md");
    EXPECT_TRUE(fs::exists(root / "New- Scene.md"));
    EXPECT_FALSE(fs::exists(root / "Ghost.md"));
    // The file carries the new title, so the next open reads it back.
    EXPECT_EQ(document_io::read_document(root / "New- Scene.md").meta.title, "New: Scene");
    auto row = db_index::get_node(index(), ghost);
    EXPECT_EQ(row.disk_path, "New- Scene.md");
    // The index row is what a rebuild derives from the file.
    EXPECT_EQ(row.title, "New: Scene");
    // Taken after the first rename, so the lines below can show that an unchanged title does not
    // count as a save and a real change counts as one.
    const auto rev = layout().rev.at(document_revision::installer_id());
    ok("rename_node", {{"ulid", ghost}, {"newTitle", "New: Scene"}});  // same title: nothing changes
    EXPECT_EQ(layout().rev.at(document_revision::installer_id()), rev);
    ok("rename_node", {{"ulid", ghost}, {"newTitle", "Again"}});
    EXPECT_EQ(layout().rev.at(document_revision::installer_id()), rev + 1);

    // A document with its own disk_name keeps that file name: the title changes, ch01.md does not.
    // The image below behaves differently: its file follows the title and keeps the extension
    // .png.
    add("01FIXED", "Opening", NodeKind::Document, std::nullopt, true, "ch01");
    EXPECT_EQ(ok("rename_node", {{"ulid", "01FIXED"}, {"newTitle", "Start"}})["disk_path"], "ch01.md");

    add("01MAP", "map", NodeKind::Image, std::nullopt, true, "map.png");
    EXPECT_EQ(ok("rename_node", {{"ulid", "01MAP"}, {"newTitle", "Old Map"}})["disk_path"], "Old Map.png");
    EXPECT_EQ(read_file(root / "Old Map.png"), "PNG");

    std::string folder = add("01F", "Part", NodeKind::Folder);
    add("01FC", "Inside", NodeKind::Document, folder);
    // Renaming a folder moves what it holds along with it, since the children's paths are built
    // from the parent's.
    ok("rename_node", {{"ulid", folder}, {"newTitle", "Book"}});
    EXPECT_TRUE(fs::exists(root / "Book/Inside.md"));

    // With no file on disk there is nothing to move, and the rename still goes through in the
    // tree.
    add("01NOFILE", "Absent", NodeKind::Document, std::nullopt, false);
    EXPECT_EQ(ok("rename_node", {{"ulid", "01NOFILE"}, {"newTitle", "Present"}})["disk_path"], "Present.md");

    EXPECT_EQ(err("rename_node", {{"ulid", "01NOPE"}, {"newTitle", "x"}}),
              (std::pair<std::string, std::string>{"not_found", "Node not found: 01NOPE"}));
}

TEST_F(BinderCommands, RenameOntoAnExistingNameReplacesNothing) {
    std::string a = add("01A", "Alpha");
    add("01B", "Beta");
    // Gives the target a content of its own, so that an overwrite could not go unnoticed.
    put(root / "Beta.md", "beta body");
    ok("list_binder");
    const std::string before_json = read_file(root / "project.json");  // may be empty: not yet saved
    auto e = err("rename_node", {{"ulid", a}, {"newTitle", "Beta"}});
    EXPECT_EQ(e, (std::pair<std::string, std::string>{"io", "rename on disk failed: File exists"}));
    EXPECT_EQ(read_file(root / "Beta.md"), "beta body");
    EXPECT_TRUE(fs::exists(root / "Alpha.md"));
    EXPECT_EQ(listed_paths(), (std::vector<std::string>{"Alpha.md", "Beta.md"}));  // the tree was put back
    // Either the same bytes as before or still no file: a refused rename does not save the layout.
    EXPECT_EQ(read_file(root / "project.json"), before_json);
    EXPECT_FALSE(states.binder.tree.is_poisoned());
}

// ---- move ----

TEST_F(BinderCommands, MoveOnDiskAndRefusalsInOrder) {
    std::string part = add("01PART", "Part", NodeKind::Folder);
    std::string ch = add("01CH", "Chapter");
    std::string canvas = add("01CANVAS", "Board", NodeKind::Canvas);
    std::string bible = add("01SB", "StoryBible", NodeKind::Folder);
    std::string chars = add("01CHARS", "Characters", NodeKind::Folder, bible);
    std::string sub = add("01SUB", "Sub", NodeKind::Folder, part);
    // Gives the chapter an index row, so the test can follow its disk_path through the move.
    index_row(ch, "Chapter.md");

    auto moved = ok("move_node", {{"ulid", ch}, {"newParentUlid", part}, {"newOrder", 0}});
    EXPECT_EQ(moved.dump(), R"({"ulid":"01CH","old_disk_path":"Chapter.md","new_disk_path":"Part/Chapter.md"})");
    EXPECT_TRUE(fs::exists(root / "Part/Chapter.md"));
    EXPECT_EQ(db_index::get_node(index(), ch).disk_path, "Part/Chapter.md");
    // Position 0 within Part, so the chapter comes right after the folder in the listing and
    // before Sub, which was there first.
    EXPECT_EQ(ok("list_binder")[1]["ulid"], ch);

    using E = std::pair<std::string, std::string>;
    // Part is otherwise free to move, so the refusal is due to the target: canvases and images
    // hold no children.
    EXPECT_EQ(err("move_node", {{"ulid", part}, {"newParentUlid", canvas}, {"newOrder", 0}}),
              (E{"invalid_input", "cannot move a node inside a canvas or image node"}));
    EXPECT_EQ(err("move_node", {{"ulid", ch}, {"newParentUlid", chars}, {"newOrder", 0}}),
              (E{"invalid_input", "Cannot move a node between the manuscript binder and the story bible"}));
    // A null parent means the top level, which belongs to the manuscript, so a story bible folder
    // may not go there.
    EXPECT_EQ(err("move_node", {{"ulid", chars}, {"newParentUlid", nullptr}, {"newOrder", 0}}),
              (E{"invalid_input", "Cannot move a node between the manuscript binder and the story bible"}));
    // Sub lies inside Part. Allowing this would cut both off from the root and close the parent
    // chain into a ring.
    EXPECT_EQ(err("move_node", {{"ulid", part}, {"newParentUlid", sub}, {"newOrder", 0}}),
              (E{"invalid_input", "Cannot move a node into itself or its own descendant"}));
    EXPECT_EQ(err("move_node", {{"ulid", "01NOPE"}, {"newOrder", 0}}), (E{"not_found", "Node not found: 01NOPE"}));
    // The unknown id differs from the one before, which shows that the message names the parent
    // and not the node.
    EXPECT_EQ(err("move_node", {{"ulid", ch}, {"newParentUlid", "01GONE"}, {"newOrder", 0}}),
              (E{"not_found", "Node not found: 01GONE"}));
    EXPECT_EQ(err("move_node", {{"ulid", ch}, {"newOrder", -1}}).second,
              "invalid args `newOrder` for command `move_node`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(err("move_node", {{"ulid", ch}, {"newOrder", 1.5}}).second,
              "invalid args `newOrder` for command `move_node`: invalid type: floating point `1.5`, expected u64");

    // Back to the top level, where a file of that name has appeared meanwhile: nothing replaced.
    put(root / "Chapter.md", "someone else's");
    // Leaving out newParentUlid also means the top level. Order 9 is past the end, but the answer
    // names the file in the way, not the position.
    EXPECT_EQ(err("move_node", {{"ulid", ch}, {"newOrder", 9}}), (E{"io", "move on disk failed: File exists"}));
    EXPECT_EQ(read_file(root / "Chapter.md"), "someone else's");
    EXPECT_TRUE(fs::exists(root / "Part/Chapter.md"));
    // Saved layout, tree and disk still agree on the old place after the failed move.
    EXPECT_EQ(layout().nodes[0].children[0].path, "Part/Chapter.md");
    EXPECT_EQ(listed_paths()[1], "Part/Chapter.md");
}

// ---- trash, restore, delete ----

TEST_F(BinderCommands, TrashAndRestore) {
    std::string part = add("01PART", "Part One", NodeKind::Folder);
    std::string c1 = add("01C1", "Chapter 1", NodeKind::Document, part);
    add("01C2", "Chapter 2", NodeKind::Document, part);
    add("01C3", "Chapter 3", NodeKind::Document, part);
    std::string other = add("01OTHER", "Chapter 1");  // a second "Chapter 1.md", at the top level
    // The Trash folder is missing at this point, so trashing has to create it.
    fs::remove_all(root / "Trash");

    auto trashed = ok("trash_node", {{"ulid", c1}});
    EXPECT_EQ(trashed.dump(),
              R"({"ulid":"01C1","old_disk_path":"Part One/Chapter 1.md","new_disk_path":"Trash/Chapter 1.md"})");
    EXPECT_TRUE(fs::exists(root / "Trash/Chapter 1.md"));
    auto rows = ok("list_binder");
    // The two chapters left behind close the gap: their order goes from 1 and 2 to 0 and 1.
    EXPECT_EQ(rows[1]["order"], 0);
    EXPECT_EQ(rows[2]["order"], 1);
    // Part, its two remaining chapters and the other "Chapter 1". The trashed node is no longer
    // listed.
    EXPECT_EQ(rows.size(), 4u);

    auto second = ok("trash_node", {{"ulid", other}});
    // "Chapter 1.md" is already taken in Trash, so a number is added to the file name instead of
    // replacing the first one.
    EXPECT_EQ(second["new_disk_path"], "Trash/Chapter 1 2.md");
    // The ids in the front matter prove which file is which, as both were titled "Chapter 1".
    EXPECT_EQ(document_io::read_document(root / "Trash/Chapter 1.md").meta.id, c1);
    EXPECT_EQ(document_io::read_document(root / "Trash/Chapter 1 2.md").meta.id, other);

    auto back = ok("restore_node", {{"ulid", c1}});
    EXPECT_EQ(back["new_disk_path"], "Chapter 1.md");  // the top level, not its former folder
    // A restored node goes to the end of the top level.
    EXPECT_EQ(ok("list_binder").back()["ulid"], c1);
    // A second restore is refused, so a node outside the Trash is never moved by this command.
    EXPECT_EQ(err("restore_node", {{"ulid", c1}}),
              (std::pair<std::string, std::string>{"invalid_input", "Node is not in the Trash: 01C1"}));

    // A missing file can still be trashed and restored.
    add("01GONE", "Gone", NodeKind::Document, std::nullopt, false);
    EXPECT_EQ(ok("trash_node", {{"ulid", "01GONE"}})["new_disk_path"], "Trash/Gone.md");
    EXPECT_EQ(ok("restore_node", {{"ulid", "01GONE"}})["new_disk_path"], "Gone.md");

    // A folder goes with everything inside it.
    ok("trash_node", {{"ulid", part}});
    EXPECT_TRUE(fs::exists(root / "Trash/Part One/Chapter 2.md"));
    // Trashed nodes do not appear among the top-level entries of project.json.
    for (const auto& n : layout().nodes) EXPECT_NE(n.ulid, part);
}

TEST_F(BinderCommands, StoryBibleEntryRestoresIntoTheStoryBible) {
    std::string bible = add("01SB", "StoryBible", NodeKind::Folder);
    std::string chars = add("01CHARS", "Characters", NodeKind::Folder, bible);
    std::string ann = add("01ANN", "Ann", NodeKind::Document, chars);
    index_row(ann, "StoryBible/Characters/Ann.md");
    ok("trash_node", {{"ulid", ann}});
    // While the entry lies in Trash its path is outside StoryBible, and its row is marked as
    // manuscript. Restoring has to set the scope back.
    EXPECT_EQ(db_index::get_node(index(), ann).scope, "manuscript");
    auto back = ok("restore_node", {{"ulid", ann}});
    // Back to the story bible itself and not into Characters, just as a chapter returns to the top
    // level and not to its old folder.
    EXPECT_EQ(back["new_disk_path"], "StoryBible/Ann.md");
    EXPECT_EQ(db_index::get_node(index(), ann).scope, "bible");
}

TEST_F(BinderCommands, PermanentDelete) {
    std::string part = add("01PART", "Part", NodeKind::Folder);
    std::string a = add("01A", "A", NodeKind::Document, part);
    std::string sub = add("01SUB", "Sub", NodeKind::Folder, part);
    std::string b = add("01B", "B", NodeKind::Document, sub);
    // Rows for all four levels, so the test shows that the delete clears the whole subtree from
    // the index and not just the folder named in the call.
    for (const auto& [u, p] : std::vector<std::pair<std::string, std::string>>{
             {part, "Part"}, {a, "Part/A.md"}, {sub, "Part/Sub"}, {b, "Part/Sub/B.md"}})
        index_row(u, p);
    // A link inside the folder to something outside the project is removed, not followed.
    put(dir.path() / "outside/keep.md", "keep");
    // Removing the folder has to delete the link as an entry. Following it would destroy keep.md,
    // which is checked below.
    fs::create_symlink(dir.path() / "outside", root / "Part/Sub/link");

    EXPECT_TRUE(ok("delete_node_permanent", {{"ulid", part}}).is_null());
    EXPECT_FALSE(fs::exists(root / "Part"));
    EXPECT_EQ(read_file(dir.path() / "outside/keep.md"), "keep");
    for (const auto& u : {part, a, sub, b}) EXPECT_FALSE(has_row(u)) << u;
    EXPECT_TRUE(layout().nodes.empty());
    EXPECT_EQ(ok("list_binder"), ordered_json::array());

    // A row without a node in the tree. The command answers not_found and still removes the
    // leftover row.
    index_row("01STRAY", "Stray.md");
    EXPECT_EQ(err("delete_node_permanent", {{"ulid", "01STRAY"}}),
              (std::pair<std::string, std::string>{"not_found", "Node not found: 01STRAY"}));
    EXPECT_FALSE(has_row("01STRAY"));

    // A node named by a link to a folder outside the project: only the link goes.
    fs::create_symlink(dir.path() / "outside", root / "Linked");
    // Not created on disk by add, because the link made just above already stands at that path.
    add("01LINK", "Linked", NodeKind::Folder, std::nullopt, false);
    ok("delete_node_permanent", {{"ulid", "01LINK"}});
    EXPECT_FALSE(fs::exists(root / "Linked"));
    EXPECT_EQ(read_file(dir.path() / "outside/keep.md"), "keep");
}

// ---- duplication and section types ----

TEST_F(BinderCommands, DuplicateDocumentsAndSubtrees) {
    std::string part = add("01PART", "Part", NodeKind::Folder);
    std::string notes = add("01NOTES", "Notes", NodeKind::Document, part);
    {
        auto meta = document_io::read_document(root / "Part/Notes.md").meta;
        meta.label = "red";
        // A revision from another installation, which the copy must not inherit.
        meta.rev = {{"ZZZZZZZZ", 9}};
        document_io::write_document(root / "Part/Notes.md", meta, "Body text\n", "");
    }
    // "Notes" is taken inside Part, so the copy gets the suffix for the locale: "Copy" for en,
    // "Copia" for es-ES. The answer is the new id alone.
    std::string copy1 = ok("duplicate_node_cmd", {{"srcUlid", notes}, {"targetParentUlid", part}, {"locale", "en"}});
    auto doc = document_io::read_document(root / "Part/Notes Copy.md");
    EXPECT_EQ(doc.meta.id, copy1);
    EXPECT_EQ(doc.meta.title, "Notes Copy");
    EXPECT_EQ(doc.meta.label, "red");
    EXPECT_EQ(doc.body, "Body text\n");
    // The copy starts its own history at 1 for this installation; the source's entry with 9 is
    // gone, while the label and the body were carried over.
    EXPECT_EQ(doc.meta.rev, (document_io::RevVector{{document_revision::installer_id(), 1}}));
    auto row = db_index::get_node(index(), copy1);
    EXPECT_EQ(row.disk_path, "Part/Notes Copy.md");
    // The row has no parent id although the copy sits inside Part. The parent is known from the
    // tree and project.json.
    EXPECT_EQ(row.parent_ulid, std::nullopt);
    EXPECT_EQ(row.scope, "manuscript");
    ok("duplicate_node_cmd", {{"srcUlid", notes}, {"targetParentUlid", part}, {"locale", "es-ES"}});
    EXPECT_TRUE(fs::exists(root / "Part/Notes Copia.md"));
    std::string top = ok("duplicate_node_cmd", {{"srcUlid", notes}, {"locale", "en"}});
    EXPECT_EQ(ok("list_binder").back()["title"], "Notes");  // free at the top level: plain title

    // A folder with a canvas, an image and a trashed child; copied into itself.
    std::string canvas = add("01CANVAS", "Board", NodeKind::Canvas, part);
    std::string image = add("01IMG", "map", NodeKind::Image, part, true, "map.png");
    std::string gone = add("01GONE", "Gone", NodeKind::Document, part);
    // Trashed before the copy, so the file lies in Trash and the copied folder must not contain
    // it.
    ok("trash_node", {{"ulid", gone}});
    // The target is the source itself. The list of nodes to copy must not grow while copying, or
    // the new folder would be copied into itself without end.
    std::string folder_copy = ok("duplicate_node_cmd", {{"srcUlid", part}, {"targetParentUlid", part}, {"locale", "en"}});
    EXPECT_TRUE(fs::exists(root / "Part/Part/Notes.md"));
    // Copies made earlier in this test are ordinary children by now and are copied along under
    // their own names.
    EXPECT_TRUE(fs::exists(root / "Part/Part/Notes Copy.md"));
    EXPECT_FALSE(fs::exists(root / "Part/Part/Gone.md"));
    EXPECT_FALSE(fs::exists(root / "Part/Part/Part"));  // the copy does not contain itself
    EXPECT_EQ(read_file(root / "Part/Part/map.png"), "PNG");
    auto board = json::parse(read_file(root / "Part/Part/Board.flow.json"));
    EXPECT_EQ(board["header"]["kind"], "timeline");
    EXPECT_EQ(board["header"]["name"], "Board");  // nested copies keep their titles
    EXPECT_FALSE(board["header"].contains("canvasId"));  // none in the source: none added
    (void)canvas;
    EXPECT_FALSE(fs::exists(root / "Part/Part/.folder.json"));
    // A copied image gets a file of its own, with the source's extension.
    std::string image_copy = ok("duplicate_node_cmd", {{"srcUlid", image}, {"targetParentUlid", part}, {"locale", "en"}});
    EXPECT_EQ(read_file(root / "Part/map.png"), "PNG");
    // The command returns just the id, so the new file's path is looked up in the listing.
    std::string copied_path;
    for (const auto& r : ok("list_binder"))
        if (r["ulid"] == image_copy) copied_path = r["disk_path"];
    EXPECT_EQ(read_file(root / copied_path), "PNG");
    // Two nodes sharing one file would mean that deleting or renaming one takes the image away
    // from the other.
    EXPECT_NE(copied_path, "Part/map.png");
    EXPECT_TRUE(copied_path.ends_with(".png")) << copied_path;
    (void)top;
    (void)folder_copy;

    using E = std::pair<std::string, std::string>;
    std::string bible = add("01SB", "StoryBible", NodeKind::Folder);
    std::string ann = add("01ANN", "Ann", NodeKind::Document, bible);
    // Both directions across the border are covered: a story bible source here, a story bible
    // target in the next call.
    EXPECT_EQ(err("duplicate_node_cmd", {{"srcUlid", ann}, {"locale", "en"}}),
              (E{"invalid_input", "Use duplicate_bible_node_cmd for story-bible nodes"}));
    EXPECT_EQ(err("duplicate_node_cmd", {{"srcUlid", notes}, {"targetParentUlid", bible}, {"locale", "en"}}),
              (E{"invalid_input", "Cannot paste a node across the manuscript/story-bible boundary"}));
    // An unknown source gives invalid_input, while a trashed source and an unknown target give
    // not_found.
    EXPECT_EQ(err("duplicate_node_cmd", {{"srcUlid", "01NOPE"}, {"locale", "en"}}),
              (E{"invalid_input", "source node 01NOPE not found"}));
    EXPECT_EQ(err("duplicate_node_cmd", {{"srcUlid", gone}, {"locale", "en"}}), (E{"not_found", "node 01GONE not found"}));
    EXPECT_EQ(err("duplicate_node_cmd", {{"srcUlid", notes}, {"targetParentUlid", "01X"}, {"locale", "en"}}),
              (E{"not_found", "Node not found: 01X"}));
}

TEST_F(BinderCommands, FailedLayoutSaveRollsBackEverything) {
    std::string part = add("01PART", "Part", NodeKind::Folder);
    std::string notes = add("01NOTES", "Notes", NodeKind::Document, part);
    ok("list_binder");
    // Also leaves a known section type on Part, which has to survive the failed change to "other"
    // further down.
    ok("set_section_type_cmd", {{"ulid", part}, {"sectionType", "act"}});  // writes project.json once
    const std::string saved = read_file(root / "project.json");
    const auto before = ok("list_binder");
    // The saved layout must be clearly larger than the 512 bytes allowed below, or saving would
    // succeed and the test would check nothing.
    ASSERT_GT(saved.size(), 1024u);
    // Files may no longer grow past 512 bytes: documents still fit, project.json does not. (A file
    // size limit binds every user, unlike permissions.)
    struct rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    // By default this signal ends the process when a write goes past the limit. Ignored, it lets
    // the write fail with an ordinary error that the commands can handle.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    // Just the soft limit is lowered. The hard limit stays, so the old value can be put back
    // without special rights.
    struct rlimit small = old_limit;
    small.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    using E = std::pair<std::string, std::string>;
    const E layout_failed{"io", "could not save the project structure (project.json)"};
    // The copy itself fits in 512 bytes and is written before the layout save fails, so it has to
    // be removed again.
    EXPECT_EQ(err("duplicate_node_cmd", {{"srcUlid", notes}, {"targetParentUlid", part}, {"locale", "en"}}),
              layout_failed);
    EXPECT_FALSE(fs::exists(root / "Part/Notes Copy.md"));
    // Here the file has already been moved when the save fails, so undoing means moving it back to
    // its old name.
    EXPECT_EQ(err("rename_node", {{"ulid", notes}, {"newTitle", "Renamed"}}), layout_failed);
    EXPECT_TRUE(fs::exists(root / "Part/Notes.md"));
    EXPECT_FALSE(fs::exists(root / "Part/Renamed.md"));
    EXPECT_EQ(err("create_node", {{"args", {{"parent_ulid", part}, {"kind", "document"}, {"title", "New"}}}}),
              layout_failed);
    EXPECT_FALSE(fs::exists(root / "Part/New.md"));
    // Touches no file of its own, so the tree in memory is what has to be put back.
    EXPECT_EQ(err("set_section_type_cmd", {{"ulid", part}, {"sectionType", "other"}}), layout_failed);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    // The full listing is compared, so order, paths and section types must all be as they were
    // before the four failures.
    EXPECT_EQ(ok("list_binder"), before);
    EXPECT_EQ(read_file(root / "project.json"), saved);
    // The next successful save writes only what is on disk.
    ok("rename_node", {{"ulid", notes}, {"newTitle", "Notes"}});
    auto l = layout();
    // One child: neither the failed copy nor the failed "New" is left in the layout.
    ASSERT_EQ(l.nodes[0].children.size(), 1u);
    EXPECT_EQ(l.nodes[0].children[0].path, "Part/Notes.md");
    EXPECT_EQ(l.nodes[0].section_type, "act");
}

TEST_F(BinderCommands, SectionTypes) {
    std::string a = add("01A", "A");
    index_row(a, "A.md");
    add("01B", "B");
    // An empty string is a value and is kept in the tree, project.json and the index. Null further
    // down is what removes the section type.
    EXPECT_TRUE(ok("set_section_type_cmd", {{"ulid", a}, {"sectionType", ""}}).is_null());
    EXPECT_EQ(ok("list_binder")[0]["section_type"], "");
    EXPECT_EQ(layout().nodes[0].section_type, "");
    EXPECT_EQ(db_index::get_node(index(), a).section_type, "");
    ok("set_section_type_cmd", {{"ulid", a}, {"sectionType", "chapter"}});
    EXPECT_EQ(db_index::get_node(index(), a).section_type, "chapter");
    ok("set_section_type_cmd", {{"ulid", a}, {"sectionType", nullptr}});
    EXPECT_FALSE(ok("list_binder")[0].contains("section_type"));
    EXPECT_EQ(db_index::get_node(index(), a).section_type, std::nullopt);
    ok("set_section_type_cmd", {{"ulid", "01B"}, {"sectionType", "scene"}});  // no index row: tree and file only
    EXPECT_EQ(layout().nodes[1].section_type, "scene");
    EXPECT_FALSE(has_row("01B"));
    EXPECT_EQ(err("set_section_type_cmd", {{"ulid", "01NOPE"}}),
              (std::pair<std::string, std::string>{"not_found", "Node not found: 01NOPE"}));
}

TEST_F(BinderCommands, ADuplicateThatMeetsAFileAlreadyThereLeavesNothingBehind) {
    // Two children of one name: the second copy would land on the first one's file.
    std::string part = add("01PART", "Part", NodeKind::Folder);
    std::string first = add("01A", "A", NodeKind::Document, part);
    // Both nodes resolve to Part/A.md and share that one file, which the tree allows. In the copy
    // the second would have to be written where the first already is.
    add("01A2", "A", NodeKind::Document, part, /*on_disk=*/false);
    index_row(first, "Part/A.md");
    // Counted beforehand, because the first copy may already have been indexed when the second one
    // fails.
    const std::size_t rows = db_index::list_nodes(index()).size();

    using E = std::pair<std::string, std::string>;
    // "Part" is taken at the top level, so the copy is called "Part Copy", and the message gives
    // the path inside it.
    EXPECT_EQ(err("duplicate_node_cmd", {{"srcUlid", part}, {"locale", "en"}}),
              (E{"invalid_input", "Already exists: Part Copy/A.md"}));
    EXPECT_FALSE(fs::exists(root / "Part Copy"));
    // Part and its two children, without the nodes of the abandoned copy.
    EXPECT_EQ(ok("list_binder").size(), 3u);
    EXPECT_EQ(db_index::list_nodes(index()).size(), rows);
    EXPECT_FALSE(fs::exists(root / "project.json"));  // the layout was never saved
}

TEST_F(BinderCommands, StoryBibleTwinCopiesWithFolderFilesAndBibleRows) {
    std::string bible = add("01SB", "StoryBible", NodeKind::Folder);
    std::string places = add("01PLACES", "Places", NodeKind::Folder, bible);
    std::string town = add("01TOWN", "Town", NodeKind::Document, places);
    {
        auto meta = document_io::read_document(root / "StoryBible/Places/Town.md").meta;
        // The type is written as a tagged YAML value. Indexing has to look through the tag to find
        // "place", which is checked at the end on the copied file's row.
        meta.extra["type"] = document_io::YamlValue::tagged("!entry", document_io::YamlValue::string("place"));
        document_io::write_document(root / "StoryBible/Places/Town.md", meta, "A town.\n", "");
    }
    // Called directly and not through the dispatcher, so the target folder can be given as a path.
    // Neither Archive nor Old exists beforehand; both are made on the way.
    std::string copy = command_api::duplicate_bible_node_inner(places, "Places Copy", "bible", true,
                                                               "StoryBible/Archive/Old", states.binder, states.search);
    EXPECT_TRUE(fs::exists(root / "StoryBible/Archive/Old/Places Copy/Town.md"));
    // In this copy the folder gets a .folder.json with its new id and title, whereas the
    // manuscript copy above leaves none.
    auto folder_meta = json::parse(read_file(root / "StoryBible/Archive/Old/Places Copy/.folder.json"));
    EXPECT_EQ(folder_meta, (json{{"ulid", copy}, {"title", "Places Copy"}, {"synopsis", nullptr}}));
    auto row = db_index::get_node(index(), copy);
    EXPECT_EQ(row.scope, "bible");
    EXPECT_EQ(row.disk_path, "StoryBible/Archive/Old/Places Copy");
    bool found_entry = false;
    // The id of the copied Town is not returned, so its row is searched for by path. The flag
    // makes sure the loop really met it.
    for (const auto& r : db_index::list_nodes(index()))
        if (r.disk_path == "StoryBible/Archive/Old/Places Copy/Town.md") {
            found_entry = true;
            EXPECT_EQ(r.entry_type, "place");
        }
    EXPECT_TRUE(found_entry);
    // The folder records of the target path exist in the tree and in project.json.
    auto l = layout();
    // StoryBible is still the single top-level node. Archive was added as its second child, after
    // Places.
    ASSERT_EQ(l.nodes.size(), 1u);
    EXPECT_EQ(l.nodes[0].children[1].path, "StoryBible/Archive");
    (void)town;
}
