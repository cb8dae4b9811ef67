// The binder tree built from the layout, and the trashed nodes added to it.
#include <set>

#include "lifecycle_fixture.hpp"
#include "vantrel/binder_model/ops.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/project_lifecycle/binder_build.hpp"
#include "vantrel/project_lifecycle/watch_paths.hpp"
#include "vantrel/project_manager/folder_meta.hpp"

namespace vantrel::project_lifecycle::testing {
namespace {
namespace bm = binder_model;
using project_manager::NodeKind;

class BinderBuildTest : public ProjectTest {
protected:
    bm::BinderTree build(const std::vector<project_manager::ProjectNode>& nodes) {
        bm::BinderTree tree = bm::new_node_maps(root);
        build_binder_tree(root, nodes, tree, std::nullopt);
        return tree;
    }
};

// A node's title comes from the file's front matter, the canvas header or the folder metadata, and
// falls back to the name on disk without its extension. Except for images, disk_name is filled in
// only when the title wouldn't produce the file's name.
TEST_F(BinderBuildTest, TitlesComeFromTheFiles) {
    write(root / "Quoted.md", "---\nid: x\ntitle: \"My: Title\"\n---\n");
    // An empty title doesn't end the search; the next title line is taken.
    write(root / "Later.md", "---\ntitle:\ntitle: Second\n---\n");
    // The front matter has to begin on the first line, so neither title counts and the name
    // `Outside` is used.
    write(root / "Outside.md", "title: Not this\n---\nid: x\n---\ntitle: nor this\n");
    // The 2100-character line puts the title beyond the part of the file that is read for it.
    write(root / "Long.md", "---\n" + std::string(2100, '#') + "\ntitle: Too far\n---\n");
    // An empty name is treated like a missing one, so the canvas is called `Map`.
    write(root / "Map.flow.json", R"({"header":{"name":""}})");
    write(root / "Named.flow.json", R"({"header":{"name":"Plot board"}})");
    write(root / "F" / ".folder.json", project_manager::write_folder_meta_json({id(9), "Folder title", std::nullopt}));
    fs::create_directories(root / "Bare");
    write(root / "cover.png", "img");
    // `A/B` can't be a file name and is turned into `A-B`, which is the stem already on disk, so
    // disk_name stays unset.
    write(root / "A-B.md", "---\ntitle: A/B\n---\n");
    auto tree = build({node(id(1), NodeKind::Document, "Quoted.md"), node(id(2), NodeKind::Document, "Later.md"),
                       node(id(3), NodeKind::Document, "Outside.md"), node(id(4), NodeKind::Document, "Long.md"),
                       node(id(5), NodeKind::Canvas, "Map.flow.json"), node(id(6), NodeKind::Canvas, "Named.flow.json"),
                       node(id(9), NodeKind::Folder, "F"), node(id(10), NodeKind::Folder, "Bare"),
                       node(id(11), NodeKind::Image, "cover.png"), node(id(12), NodeKind::Document, "A-B.md")});
    // Indexed by the number given to id(); places 0, 7 and 8 are fillers because no node has those
    // ids.
    const std::vector<std::string> paths = {"",   "Quoted.md", "Later.md", "Outside.md", "Long.md",   "Map.flow.json",
                                            "Named.flow.json", "",  "",         "F",          "Bare", "cover.png", "A-B.md"};
    struct Expect {
        int n;
        std::string title;
        std::optional<std::string> disk_name;
    };
    // Image nodes differ: the title `cover` has lost its extension, so disk_name holds `cover.png`
    // in full.
    for (const auto& e : std::vector<Expect>{{1, "My: Title", "Quoted"},
                                             {2, "Second", "Later"},
                                             {3, "Outside", std::nullopt},
                                             {4, "Long", std::nullopt},
                                             {5, "Map", std::nullopt},
                                             {6, "Plot board", "Named"},
                                             {9, "Folder title", "F"},
                                             {10, "Bare", std::nullopt},
                                             {11, "cover", "cover.png"},
                                             {12, "A/B", std::nullopt}}) {
        const bm::BinderNode* n = tree.find(id(e.n));
        ASSERT_TRUE(n) << e.n;
        EXPECT_EQ(n->title, e.title) << e.n;
        EXPECT_EQ(n->disk_name, e.disk_name) << e.n;
        // The path has to lead to the real file even where title and name differ, as with `My:
        // Title` in `Quoted.md`.
        EXPECT_EQ(bm::path_text(bm::node_disk_path(tree, id(e.n))), paths[e.n]);
    }
}

// Inside double quotes the backslash escapes are resolved, inside single quotes a doubled quote
// becomes one, and unquoted text keeps its inner quotes. An opening quote without its partner is
// dropped, while spaces and `#` between quotes stay.
TEST_F(BinderBuildTest, QuotedTitleLinesAreReadAsTheFrontMatterReaderReadsThem) {
    // The title line as written in the file, and the title the binder shows.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("Scene: \"Dawn\"")", R"(Scene: "Dawn")"},
        {R"("Back\\slash")", R"(Back\slash)"},
        {R"("Tab\there")", "Tab\there"},
        {R"("Ends with \"")", R"(Ends with ")"},
        {R"('It''s late')", "It's late"},
        {R"(Plain "inner" quotes)", R"(Plain "inner" quotes)"},
        {R"("Unclosed)", "Unclosed"},
        {R"("  Spaced: inside  ")", "  Spaced: inside  "},
        {R"("# Not a comment")", "# Not a comment"},
        {"\"Caf\u00e9 \u00bfs\u00ed?\"", "Caf\u00e9 \u00bfs\u00ed?"},
        {"\"A\tliteral tab\"", "A\tliteral tab"},
        {R"("Unicode \u00e9scape")", "Unicode \u00e9scape"},
    };
    std::vector<project_manager::ProjectNode> nodes;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "Q" + std::to_string(i) + ".md";
        write(root / name, "---\nid: x\ntitle: " + cases[i].first + "\n---\nBody.\n");
        nodes.push_back(node(id(static_cast<int>(20 + i)), NodeKind::Document, name));
    }
    auto tree = build(nodes);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const bm::BinderNode* n = tree.find(id(static_cast<int>(20 + i)));
        ASSERT_TRUE(n) << cases[i].first;
        EXPECT_EQ(n->title, cases[i].second) << cases[i].first;
    }
}

// Id 2 comes twice under `P`: as a folder and then as a document. The first one wins, with its
// child, and the later one leaves no gap in the orders.
TEST_F(BinderBuildTest, OrdersArePlacesAmongSiblingsAndRepeatedSiblingsAreSkipped) {
    auto tree = build({node(id(1), NodeKind::Folder, "P",
                            {node(id(2), NodeKind::Folder, "P/A", {node(id(3), NodeKind::Document, "P/A/x.md")}),
                             node(id(2), NodeKind::Document, "P/dup.md"), node(id(4), NodeKind::Document, "P/b.md")}),
                       node(id(5), NodeKind::Document, "c.md")});
    // The order a node gets from the layout is the one an insert, a move or a trash would give it.
    EXPECT_EQ(tree.find(id(1))->order, 0u);
    EXPECT_EQ(tree.find(id(2))->order, 0u);
    EXPECT_EQ(tree.find(id(3))->order, 0u);
    EXPECT_EQ(tree.find(id(4))->order, 1u);  // the repeated sibling took no place
    EXPECT_EQ(tree.find(id(5))->order, 1u);
    EXPECT_EQ(tree.find(id(2))->kind, NodeKind::Folder);
    EXPECT_EQ(tree.find(id(4))->parent_ulid, id(1));
}

// The children of one folder hold one copy of its id between them, which a later move of one of
// them replaces for that child alone.
TEST_F(BinderBuildTest, SiblingsShareOneCopyOfTheirParentsId) {
    auto tree = build({node(id(1), NodeKind::Folder, "P",
                            {node(id(2), NodeKind::Document, "P/a.md"), node(id(3), NodeKind::Document, "P/b.md"),
                             node(id(4), NodeKind::Folder, "P/Q", {node(id(5), NodeKind::Document, "P/Q/c.md")})}),
                       node(id(6), NodeKind::Folder, "R")});
    const bm::BinderNode* a = tree.find(id(2));
    const bm::BinderNode* b = tree.find(id(3));
    const bm::BinderNode* q = tree.find(id(4));
    ASSERT_TRUE(a && b && q && a->parent_ulid && b->parent_ulid && q->parent_ulid);
    // Addresses are compared, not text: equal strings in separate copies would fail here.
    EXPECT_EQ(&*a->parent_ulid, &*b->parent_ulid);
    EXPECT_EQ(&*a->parent_ulid, &*q->parent_ulid);
    EXPECT_EQ(tree.find(id(5))->parent_ulid, id(4));
    EXPECT_FALSE(tree.find(id(1))->parent_ulid);

    // Moving `a.md` to `R` must swap its reference and leave the shared string alone, or b.md and
    // Q would change parents with it.
    bm::move_in_tree(tree, id(2), id(6), 0);
    // a, b and q are still the pointers from before the move, so the move has to leave the nodes
    // where they are in memory.
    EXPECT_EQ(a->parent_ulid, id(6));
    EXPECT_EQ(b->parent_ulid, id(1));
    EXPECT_EQ(q->parent_ulid, id(1));
    EXPECT_EQ(bm::path_text(bm::node_disk_path(tree, id(2))), "R/a.md");
    EXPECT_EQ(bm::path_text(bm::node_disk_path(tree, id(5))), "P/Q/c.md");
}

TEST_F(BinderBuildTest, InALongSiblingListEachIdKeepsItsFirstPlace) {
    // Lists around the sizes where the ids met so far need more room, the repeats far from the
    // first place and in a kind of their own, so a repeat taken in place of the first shows.
    for (int count : {1, 15, 16, 17, 300}) {
        SCOPED_TRACE(count);
        std::vector<project_manager::ProjectNode> list;
        for (int i = 0; i < count; ++i)
            list.push_back(node(id(100 + i), NodeKind::Document, "d" + std::to_string(i) + ".md"));
        // Every third place is repeated, counting down from the last: for 16 these are 15, 12, 9,
        // 6, 3 and 0.
        for (int i = count - 1; i >= 0; i -= 3)
            list.push_back(node(id(100 + i), NodeKind::Folder, "f" + std::to_string(i)));
        // An empty id is an id like any other: met twice, it keeps its first place too.
        list.push_back(node("", NodeKind::Document, "empty.md"));
        list.push_back(node("", NodeKind::Folder, "empty"));
        const auto tree = build(list);
        ASSERT_EQ(tree.nodes.size(), static_cast<std::size_t>(count) + 1);
        ASSERT_EQ(bm::children_of(tree, std::nullopt)->size(), static_cast<std::size_t>(count) + 1);
        for (int i = 0; i < count; ++i) {
            const bm::BinderNode* n = tree.find(id(100 + i));
            ASSERT_NE(n, nullptr) << i;
            EXPECT_EQ(n->order, static_cast<std::uint64_t>(i)) << i;
            EXPECT_EQ(n->kind, NodeKind::Document) << i;
        }
        ASSERT_NE(tree.find(""), nullptr);
        // The empty id comes after all the repeats but gets the place right after the last
        // document, so none of them used up a place.
        EXPECT_EQ(tree.find("")->order, static_cast<std::uint64_t>(count));
        EXPECT_EQ(tree.find("")->kind, NodeKind::Document);
    }
}

// Without a cache the trash is read from the folder alone; with one, index rows come first and the
// folder fills in what they don't cover. Either way the nodes stand at the top level with trashed
// set.
TEST_F(BinderBuildTest, TrashedNodesFromTheIndexOrTheFolder) {
    // The character type is what marks the node as coming from the story bible, since its path
    // under Trash no longer shows it.
    write(root / "Trash" / "Old.md", doc(id(20), "Old", "x", "type: character\n"));
    write(root / "Trash" / "Board.flow.json", "{}");
    write(root / "Trash" / "pic.png", "img");
    write(root / "Trash" / ".hidden.md", "x");
    write(root / "Live.md", doc(id(21), "Live"));

    // Without a cache folder: a scan of Trash/, documents and canvases only.
    auto tree = build({node(id(21), NodeKind::Document, "Live.md")});
    reconcile_trashed_nodes(root, std::nullopt, tree);
    const bm::BinderNode* old = tree.find(id(20));
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->trashed);
    EXPECT_EQ(old->title, "Old");
    EXPECT_TRUE(old->trashed_from_bible);  // a story-bible entry goes back to the story bible
    EXPECT_EQ(bm::path_text(bm::node_disk_path(tree, id(20))), "Trash/Old.md");
    // Live.md, Old.md and the board; the image and the dot file aren't taken from a scan.
    EXPECT_EQ(tree.nodes.size(), 3u);

    // With an index: its rows under Trash/ whose files still exist, by title.
    {
        // The block closes this connection before reconcile_trashed_nodes is given the cache and
        // looks into the index itself.
        auto conn = index();
        auto add = [&](const std::string& u, const std::string& path, const std::string& title, const std::string& kind,
                       std::optional<std::string> type) {
            db_index::NodeRow r;
            r.ulid = u;
            r.kind = kind;
            r.disk_path = path;
            r.title = title;
            r.entry_type = std::move(type);
            db_index::upsert_node(conn, r);
        };
        // With no title in the row, an image is shown under its full file name, extension
        // included.
        add(id(30), "Trash/pic.png", "", "image", std::nullopt);
        add(id(31), "Trash/Old.md", "", "document", "character");
        add(id(32), "Trash/Deleted.md", "Deleted", "document", std::nullopt);
        add(id(21), "Trash/Board.flow.json", "b", "canvas", std::nullopt);  // a live node holds this id
    }
    auto tree2 = build({node(id(21), NodeKind::Document, "Live.md")});
    reconcile_trashed_nodes(root, cache, tree2);
    ASSERT_TRUE(tree2.find(id(30)));
    EXPECT_EQ(tree2.find(id(30))->title, "pic.png");
    EXPECT_EQ(tree2.find(id(30))->disk_name, "pic.png");
    ASSERT_TRUE(tree2.find(id(31)));
    EXPECT_EQ(tree2.find(id(31))->title, "Old");
    EXPECT_TRUE(tree2.find(id(31))->trashed_from_bible);
    EXPECT_FALSE(tree2.find(id(30))->trashed_from_bible);
    EXPECT_FALSE(tree2.find(id(32)));
    // The live node keeps the id and its state; the index row can't turn it into a trashed one.
    EXPECT_FALSE(tree2.find(id(21))->trashed);
    // Live, pic.png and Old.md from the index; Board.flow.json, whose row names the live node's
    // id, from the folder under an id of its own.
    EXPECT_EQ(bm::children_of(tree2, std::nullopt)->size(), 4u);
}

// Each file in Trash must appear exactly once, whether the index knows it, has lost its row, or
// holds its id for another file.
TEST_F(BinderBuildTest, EveryFileInTrashIsListedThoughTheIndexLostItsRow) {
    write(root / "Trash" / "Known.md", doc(id(40), "Known"));
    write(root / "Trash" / "Lost.md", doc(id(41), "Lost"));
    write(root / "Trash" / "Twin.md", doc(id(40), "Twin"));  // a copy trashed too, same id
    write(root / "Trash" / "Lost board.flow.json", "{}");
    {
        auto conn = index();
        db_index::NodeRow r;
        r.ulid = id(40);
        r.kind = "document";
        r.disk_path = "Trash/Known.md";
        r.title = "Known from the index";
        db_index::upsert_node(conn, r);
    }
    auto tree = build({});
    reconcile_trashed_nodes(root, cache, tree);
    std::set<std::string> listed;
    for (const auto& [ulid, n] : tree.nodes) {
        EXPECT_TRUE(n.trashed) << ulid;
        listed.insert(bm::path_text(bm::node_disk_path(tree, ulid)));
    }
    // Paths are compared instead of ids: id 40 goes to Known.md, so Twin.md needs another one that
    // the test can't foresee.
    EXPECT_EQ(listed, (std::set<std::string>{"Trash/Known.md", "Trash/Lost.md", "Trash/Twin.md",
                                              "Trash/Lost board.flow.json"}));
    EXPECT_EQ(tree.find(id(40))->title, "Known from the index");
    ASSERT_TRUE(tree.find(id(41)));
    // Lost.md has no row, so its id and title come from the file.
    EXPECT_EQ(tree.find(id(41))->title, "Lost");
}

TEST(WatchPaths, IgnoredKindsAndConflictNames) {
    // A dot component anywhere, a leading slash and the bare folder names all count.
    for (const char* p : {".vantrel/x", "a/.folder.json", "Trash", "Trash/a.md", "StoryBible/assets/p.png", "conflicts",
                          "conflicts/a.md", "/.hidden"})
        EXPECT_TRUE(is_ignored_path(p)) << p;
    // Near misses: the match is on case and on the whole folder name, so `TrashCan` and `trash`
    // aren't ignored.
    for (const char* p : {"TrashCan/a.md", "trash/a.md", "StoryBible/a.md", "conflicts2/a.md"})
        EXPECT_FALSE(is_ignored_path(p)) << p;
    using K = WatchPathKind::Kind;
    EXPECT_EQ(classify_watch_path("/p/a.flow.json", "a.flow.json").kind, K::Canvas);
    EXPECT_EQ(classify_watch_path("/p/a.flow.json", "a.flow.json").stem, "a");
    EXPECT_EQ(classify_watch_path("/p/a.png", "a.png").kind, K::Image);
    // A capital extension isn't recognised as an image.
    EXPECT_EQ(classify_watch_path("/p/a.PNG", "a.PNG").kind, K::Other);
    EXPECT_EQ(classify_watch_path("/p/a.md", "a.md").kind, K::Document);
    EXPECT_EQ(classify_watch_path("/p/Trash/a.md", "Trash/a.md").kind, K::Ignored);

    // The first has `-DESKTOP-`, the next two end in a tag of capitals and digits (`AB12CD` is
    // just long enough at six), and the rest carry a conflict wording that is searched for in the
    // whole path.
    for (const char* yes : {"Notes-DESKTOP-4GH7K2L.md", "Notes-LAPTOP7.md", "Notes-AB12CD.md",
                            "Part/Chapter 3 (conflicted copy 2024-05-01).md", "X.sync-conflict-20240101-abc.md",
                            "A (Bob's conflict copy).md"})
        EXPECT_TRUE(is_conflict_copy_name(yes)) << yes;
    // Each lacks one condition: `v2final` a capital, `FINALVERSION` a digit, `AB12` the six
    // characters, `Part 2` is broken by its space, and the last has no dash at all.
    for (const char* no : {"Notes-v2final.md", "Notes-FINALVERSION.md", "Notes-AB12.md", "Notes-Part 2.md", "Notes.md"})
        EXPECT_FALSE(is_conflict_copy_name(no)) << no;

    // The header has no id, so a valid one is made, and its name equals the stem, which leaves
    // disk_name unset.
    auto canvas = new_canvas_node(R"({"header":{"name":"board"}})", "board");
    EXPECT_TRUE(platform::is_valid_ulid(canvas.ulid));
    EXPECT_FALSE(canvas.disk_name);
    // A given id is kept. The colon doesn't survive in a file name made from the title, so the
    // stem is recorded.
    auto doc_node = new_document_node("Part/My: Note.md", id(1));
    EXPECT_EQ(doc_node.ulid, id(1));
    EXPECT_EQ(doc_node.title, "My: Note");
    EXPECT_EQ(doc_node.disk_name, "My: Note");
    // Only the last extension goes: `a.b.jpg` is titled `a.b`.
    auto image = new_image_node("pics/a.b.jpg");
    EXPECT_EQ(image.title, "a.b");
    EXPECT_EQ(image.disk_name, "a.b.jpg");
}

}  // namespace
}  // namespace vantrel::project_lifecycle::testing
