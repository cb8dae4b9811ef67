/*
 * Checks the binder tree model: how titles become file names, how parent links become disk paths,
 * and how inserting, moving, trashing and removing change records and child lists. A tree test
 * starts with new_node_maps, fills the tree through insert_node with records from make, then reads
 * it back through find, children_of, node_disk_path or the listing functions. The order of inserts
 * matters, because a new record goes to the end of its parent's list and takes its order from that
 * place. Tests about real files create them with touch under a TempDir; elsewhere a root such as
 * /proj serves as a path prefix.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>

#include "temp_dir.hpp"
#include "vantrel/binder_model/disk.hpp"
#include "vantrel/binder_model/listing.hpp"
#include "vantrel/binder_model/ops.hpp"
#include "vantrel/binder_model/tree.hpp"

using namespace vantrel::binder_model;
namespace fs = std::filesystem;

namespace {

// Fields that are not passed, such as disk_name, trashed and section_type, keep their defaults. A
// test that needs them sets them on the returned record before inserting it, or through find
// afterwards. Without a parent the record belongs at the top level.
BinderNode make(std::string ulid, std::string title, NodeKind kind = NodeKind::Document,
                std::optional<std::string> parent = std::nullopt) {
    BinderNode n;
    n.ulid = std::move(ulid);
    n.title = std::move(title);
    n.kind = kind;
    n.parent_ulid = std::move(parent);
    return n;
}

// Makes the parent folders first, since ofstream does not create them. An existing file is emptied
// before the bytes are written, and the temporary stream closes at the end of the statement, so
// the file is complete when the call returns.
void touch(const fs::path& p, const std::string& bytes = "") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Answers the path relative to the project root as text. A broken parent chain makes
// node_disk_path throw TreeError, which passes through to the test.
std::string rel(const BinderTree& t, const std::string& u) { return path_text(node_disk_path(t, u)); }

}  // namespace

// White space is trimmed before the dots at the ends, and not again afterwards: ". x" loses its
// dot and keeps the space behind it. Each forbidden character becomes one dash, so seven of them
// give seven dashes. The title with a NUL is built with its length, because a plain literal would
// end at the NUL.
TEST(SanitizeNodeName, TitlesToFileNames) {
    struct Case {
        std::string title, expected;
    } cases[] = {
        {"  Chapter: One?  ", "Chapter- One-"},
        {"a/b\\c", "a-b-c"},
        {"...Notes...", "Notes"},
        {"  .  ", ""},
        {". x", " x"},
        {"CON", "CON"},
        {"a\tb", "a\tb"},
        {std::string("n\0l", 3), "n-l"},
        {"\"*:<>?|", "-------"},
        {"\u00a0\u3000Title\u2029", "Title"},
        {"\u200bZero", "\u200bZero"},  // U+200B is not white space
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_node_name(c.title), c.expected) << c.title;
}

TEST(NodeFileName, ByKindAndDiskName) {
    BinderNode doc = make("D", "  .  ");
    EXPECT_EQ(node_file_name(doc), ".md");
    // A disk name that is set wins over the title, and the extension is still added to it.
    doc.disk_name = "Chapter 2";
    EXPECT_EQ(node_file_name(doc), "Chapter 2.md");
    // An empty disk name counts as not set, so the name comes from the title again.
    doc.disk_name = "";
    doc.title = "Intro";
    EXPECT_EQ(node_file_name(doc), "Intro.md");

    // An image gets no extension from its kind: the sanitised title is used bare, and a disk name
    // is expected to carry its own extension.
    BinderNode img = make("I", "My: Map", NodeKind::Image);
    EXPECT_EQ(node_file_name(img), "My- Map");
    img.disk_name = "map.png";
    EXPECT_EQ(node_file_name(img), "map.png");

    EXPECT_EQ(node_file_name(make("C", "Board", NodeKind::Canvas)), "Board.flow.json");
    EXPECT_EQ(node_file_name(make("F", "Part", NodeKind::Folder)), "Part");
}

TEST(BinderTree, InsertPathsAndOrders) {
    BinderTree t = new_node_maps("/proj");
    EXPECT_EQ(path_text(insert_node(t, make("P", "Part One", NodeKind::Folder))), "Part One");
    insert_node(t, make("A", "Chapter 1", NodeKind::Document, "P"));
    insert_node(t, make("B", "Chapter 2", NodeKind::Document, "P"));
    insert_node(t, make("C", "Chapter 3", NodeKind::Document, "P"));
    // Orders count from 0 within one parent's list, in the order of the inserts.
    EXPECT_EQ(t.find("A")->order, 0u);
    EXPECT_EQ(t.find("B")->order, 1u);
    EXPECT_EQ(t.find("C")->order, 2u);
    EXPECT_EQ(rel(t, "B"), "Part One/Chapter 2.md");
    EXPECT_EQ(node_abs_path(t, "B"), fs::path("/proj/Part One/Chapter 2.md"));

    // A parent missing from the tree: the record is stored, the error names the missing parent.
    try {
        insert_node(t, make("X", "Orphan", NodeKind::Document, "GONE"));
        // Reached only if insert_node did not throw; without it a missing error would let the test
        // pass.
        FAIL();
    } catch (const TreeError& e) {
        EXPECT_EQ(e.kind(), TreeError::Kind::NotFound);
        EXPECT_STREQ(e.what(), "Node not found: GONE");
    }
    EXPECT_NE(t.find("X"), nullptr);

    // A trashed folder's path is Trash/<name>, nothing of its former parent.
    BinderNode trashed = make("T", "Old Part", NodeKind::Folder);
    trashed.trashed = true;
    insert_node(t, trashed);
    EXPECT_EQ(rel(t, "T"), "Trash/Old Part");
}

TEST(BinderTree, AddingANodeAnswersWhetherInsertingItWouldHaveMadeItsPath) {
    // The same records go into two trees, one by insert_node and one by add_node: the trees come
    // out equal, and add_node answers false exactly where insert_node throws.
    std::vector<BinderNode> steps = {make("P", "Part", NodeKind::Folder), make("A", "One", NodeKind::Document, "P"),
                                     make("X", "Orphan", NodeKind::Document, "GONE"),
                                     // P again under A: the chain P -> A -> P is a cycle.
                                     make("P", "Part again", NodeKind::Folder, "A"),
                                     make("B", "Two", NodeKind::Document, "P"), make("T", "Old", NodeKind::Folder, "GONE")};
    // A trashed record with a missing parent is compared too, where the rule for trash and the
    // rule for missing parents meet.
    steps.back().trashed = true;
    BinderTree inserted = new_node_maps("/proj"), added = new_node_maps("/proj");
    for (const BinderNode& n : steps) {
        // The title is in the trace because P is stored twice, and the ulid alone would not tell
        // which step failed.
        SCOPED_TRACE(n.ulid + " " + n.title);
        bool made = true;
        try {
            insert_node(inserted, n);
        } catch (const TreeError&) {
            made = false;
        }
        EXPECT_EQ(add_node(added, n), made);
    }
    // Equal sizes, together with each ulid of one tree being found in the other, mean that both
    // hold the same set of ulids. The ASSERT inside the loop also guards the dereferences after
    // it.
    ASSERT_EQ(added.nodes.size(), inserted.nodes.size());
    for (const auto& [ulid, node] : inserted.nodes) {
        ASSERT_NE(added.find(ulid), nullptr);
        EXPECT_EQ(added.find(ulid)->title, node.title);
        EXPECT_EQ(added.find(ulid)->order, node.order);
        EXPECT_EQ(added.find(ulid)->parent_ulid, node.parent_ulid);
    }
    // Child lists hold the slots of records, so this equality also asks that both trees placed
    // their records in the same slots.
    EXPECT_EQ(added.children, inserted.children);
}

TEST(BinderTree, RemoveLeavesDescendantsUnreachable) {
    BinderTree t = new_node_maps("/proj");
    insert_node(t, make("F", "F", NodeKind::Folder));
    insert_node(t, make("K", "Kid", NodeKind::Document, "F"));
    insert_node(t, make("S", "Sibling"));
    // A copy of the child lists, to show that a removal which throws for an unknown ulid has not
    // changed them first.
    auto lists_before = t.children;
    EXPECT_THROW(remove_node(t, "NOPE"), TreeError);
    EXPECT_EQ(t.children, lists_before);

    // Only F's own record goes. K stays stored and still names F as its parent, so its path fails
    // at F, and the error carries F's ulid rather than K's.
    remove_node(t, "F");
    EXPECT_NE(t.find("K"), nullptr);
    try {
        node_disk_path(t, "K");
        FAIL();
    } catch (const TreeError& e) {
        EXPECT_EQ(e.payload(), "F");
    }
    EXPECT_EQ(t.find("S")->order, 1u);  // siblings are not renumbered
    // The listing walks down from the top level, so K, whose parent is gone, is stored but not
    // listed.
    auto listed = nodes_in_tree_order(t);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].ulid, "S");
}

// The records against a plain map through a long run of stores and removals: every record is
// found by its ulid and no other, iteration lists each once, and a removed one is gone, however
// the probes of the ulids that collide run over the places a removal frees.
TEST(NodeRecords, StoresFindsAndRemovesAsAMapDoes) {
    NodeRecords records;
    std::map<std::string, std::string> model;
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int step = 0; step < 20000; ++step) {
        // Only 3000 ulids are drawn over 20000 steps, so the same ones are stored, removed and
        // stored again many times. About one step in three is a removal.
        const std::string ulid = "01ID" + std::to_string(random() % 3000);
        if (random() % 3 == 0) {
            EXPECT_EQ(records.erase(ulid), model.erase(ulid)) << ulid;
        } else {
            const bool fresh = !model.contains(ulid);
            // Storing a ulid that is already present keeps the old record and answers an iterator
            // to it. The model is therefore changed only when the ulid is fresh, and the title
            // compared below is the older one otherwise.
            auto [it, stored] = records.emplace(ulid, make(ulid, "t" + std::to_string(step)));
            EXPECT_EQ(stored, fresh) << ulid;
            if (fresh) model[ulid] = "t" + std::to_string(step);
            EXPECT_EQ(it->second.title, model[ulid]);
        }
        // The full comparison is costly, so it runs at steps 0, 997, 1994 and so on up to 19940,
        // and once more after the last step: 22 times in all.
        if (step % 997 == 0 || step == 19999) {
            ASSERT_EQ(records.size(), model.size());
            std::map<std::string, std::string> listed;
            for (const auto& [u, node] : records) {
                EXPECT_EQ(u, node.ulid);
                EXPECT_TRUE(listed.emplace(u, node.title).second) << u << " listed twice";
            }
            EXPECT_EQ(listed, model);
            // Looks up each ulid that could have been drawn, present or not. Iteration alone would
            // not notice a record that is still stored but can no longer be reached by its probes.
            for (int i = 0; i < 3000; ++i) {
                const std::string u = "01ID" + std::to_string(i);
                const auto found = records.find(u);
                ASSERT_EQ(found != records.end(), model.contains(u)) << u;
                if (found != records.end()) {
                    EXPECT_EQ(found->second.ulid, u);
                }
            }
        }
    }
}

// Ids of every length around the end of the room a record keeps for one, through copies, moves
// and assignments between short and long ones, and as keys and parents in a tree.
TEST(NodeId, ShortAndLongIdsReadBackAndKeyTheTree) {
    // The lengths are 0, 1, 26, 30, 31 and 72 bytes, the last text ending in a two-byte UTF-8
    // character. The two loops pair each with each, 36 pairs, so both directions between short and
    // long are covered, as is assigning an equal text.
    const std::vector<std::string> texts = {"", "A", std::string(26, 'U'), std::string(30, 'x'),
                                            std::string(31, 'y'), std::string(70, 'z') + "\xC3\xA9"};
    for (const auto& a : texts) {
        for (const auto& b : texts) {
            SCOPED_TRACE(std::to_string(a.size()) + " then " + std::to_string(b.size()));
            NodeId id(a);
            EXPECT_EQ(id.str(), a);
            // Reads up to the terminating NUL, so an id that fills its room without one would show
            // here.
            EXPECT_EQ(std::string(id.c_str()), a);
            NodeId copy = id;
            // Assigning to the copy must leave the original alone, which the next two checks
            // confirm.
            copy = b;
            EXPECT_EQ(id, a);
            EXPECT_EQ(copy, b);
            NodeId moved = std::move(copy);
            EXPECT_EQ(moved, b);
            moved = std::move(id);
            EXPECT_EQ(moved, a);
            // The source is a view into the id's own text, so the assignment must not overwrite or
            // free those bytes before it has read them. For the 31-byte text the view starts at
            // byte 15 and leaves 16 bytes.
            moved = moved.view().substr(moved.size() / 2);
            EXPECT_EQ(moved, a.substr(a.size() / 2));
            // Ids must sort as their plain strings do, whatever their lengths.
            EXPECT_EQ(NodeId(a) < NodeId(b), a < b);
        }
    }
    BinderTree t = new_node_maps("/proj");
    insert_node(t, make(texts[5], "Top", NodeKind::Folder));
    insert_node(t, make(texts[4], "Mid", NodeKind::Folder, texts[5]));
    insert_node(t, make(texts[2], "Leaf", NodeKind::Document, texts[4]));
    EXPECT_EQ(rel(t, texts[2]), "Top/Mid/Leaf.md");
    EXPECT_EQ(children_of(t, texts[4]).ids(), std::vector<std::string>{texts[2]});
    // Position 0 puts Leaf ahead of Mid, which was already in Top's list.
    move_in_tree(t, texts[2], texts[5], 0);
    EXPECT_EQ(children_of(t, texts[5]).ids(), (std::vector<std::string>{texts[2], texts[4]}));
    remove_node(t, texts[5]);
    EXPECT_EQ(t.find(texts[5]), nullptr);
    EXPECT_EQ(t.find(texts[2])->ulid, texts[2]);
}

// A record stays where it is while the tree grows, in the tree and in a copy of it that grows
// on its own; the copy's records are its own.
TEST(NodeRecords, ARecordKeepsItsPlaceAsTheTreeGrows) {
    BinderTree t = new_node_maps("/proj");
    insert_node(t, make("FIRST", "First"));
    // Holds a bare pointer across 5000 inserts; if growth moved the records, it would dangle.
    const BinderNode* first = t.find("FIRST");
    BinderTree copy = t;
    const BinderNode* copied = copy.find("FIRST");
    ASSERT_NE(copied, first);
    for (int i = 0; i < 5000; ++i) {
        insert_node(t, make("N" + std::to_string(i), "n"));
        insert_node(copy, make("C" + std::to_string(i), "c"));
    }
    EXPECT_EQ(t.find("FIRST"), first);
    EXPECT_EQ(copy.find("FIRST"), copied);
    copy.find("FIRST")->title = "Changed";
    EXPECT_EQ(first->title, "First");
    EXPECT_EQ(t.find("C1"), nullptr);
    EXPECT_EQ(copy.find("N1"), nullptr);
    // FIRST and the 5000 inserts into this tree, with none of those made in the copy.
    EXPECT_EQ(children_of(t, std::nullopt).size(), 5001u);
}

// A record stored after a removal takes the freed place; no child list shows it where the
// removed one stood, and the removed one's descendants stay unreachable.
TEST(BinderTree, ANodeStoredAfterARemovalIsListedOnlyWhereItWasPut) {
    BinderTree t = new_node_maps("/proj");
    insert_node(t, make("F", "F", NodeKind::Folder));
    insert_node(t, make("K", "Kid", NodeKind::Document, "F"));
    insert_node(t, make("S", "Sibling"));
    insert_node(t, make("G", "G", NodeKind::Folder));
    remove_node(t, "F");
    insert_node(t, make("N", "New", NodeKind::Document, "G"));
    // If the top-level list still held F's slot, N, now stored in that slot, would be listed ahead
    // of S.
    EXPECT_EQ(children_of(t, std::nullopt).ids(), (std::vector<std::string>{"S", "G"}));
    EXPECT_EQ(children_of(t, std::string("G")).ids(), (std::vector<std::string>{"N"}));
    EXPECT_FALSE(children_of(t, std::string("F")));
    EXPECT_EQ(rel(t, "N"), "G/New.md");
    // K still names F as its parent. Its path must fail, and must not run through N, which now
    // sits in F's place.
    EXPECT_THROW(node_disk_path(t, "K"), TreeError);
    std::vector<std::string> order;
    for (const auto& n : nodes_in_tree_order(t)) order.push_back(n.ulid);
    EXPECT_EQ(order, (std::vector<std::string>{"S", "G", "N"}));
}

TEST(BinderTree, ADocumentIsFoundByItsPathOnly) {
    BinderTree t = new_node_maps("/proj");
    insert_node(t, make("P", "Part One", NodeKind::Folder));
    insert_node(t, make("A", "Chapter 1", NodeKind::Document, "P"));
    insert_node(t, make("C", "Board", NodeKind::Canvas, "P"));
    insert_node(t, make("S", "Loose"));
    BinderNode trashed = make("T", "Old");
    trashed.trashed = true;
    insert_node(t, trashed);
    // The record stays, cut off from the tree.
    EXPECT_THROW(insert_node(t, make("X", "Orphan", NodeKind::Document, "GONE")), TreeError);
    const struct {
        std::string rel;
        std::optional<std::string> ulid;
    } cases[] = {
        {"Part One/Chapter 1.md", "A"},
        {"Loose.md", "S"},
        {"Part One", std::nullopt},              // a folder
        {"Part One/Board.flow.json", std::nullopt},  // a canvas
        {"Trash/Old.md", std::nullopt},          // trashed
        {"Orphan.md", std::nullopt},             // no path
        {"GONE/Orphan.md", std::nullopt},
        {"Part One/Chapter 1", std::nullopt},
        {"part one/chapter 1.md", std::nullopt},
        {"Part One//Chapter 1.md", std::nullopt},
        {"", std::nullopt},
    };
    // The match is on the exact text of the path, including its case and extension. A doubled
    // slash is enough to miss, although std::filesystem::path would compare those two paths as
    // equal.
    for (const auto& c : cases) EXPECT_EQ(find_document_at(t, c.rel), c.ulid) << c.rel;
}

TEST(BinderTree, StoryBibleRules) {
    struct Case {
        const char* what;
        BinderNode node;
        bool is_bible;
    } cases[] = {
        {"folder titled StoryBible", make("SB", "StoryBible", NodeKind::Folder), true},
        {"other case", make("sb", "storybible", NodeKind::Folder), false},
        {"a document", make("SD", "StoryBible", NodeKind::Document), false},
    };
    for (const auto& c : cases) {
        BinderTree t = new_node_maps("/p");
        insert_node(t, c.node);
        EXPECT_EQ(find_story_bible_folder(t).has_value(), c.is_bible) << c.what;
    }
    BinderTree t = new_node_maps("/p");
    insert_node(t, make("M", "Manuscript", NodeKind::Folder));
    insert_node(t, make("NB", "StoryBible", NodeKind::Folder, "M"));  // not at the top level
    EXPECT_FALSE(find_story_bible_folder(t));
    insert_node(t, make("SB", "StoryBible", NodeKind::Folder));
    insert_node(t, make("CH", "Characters", NodeKind::Folder, "SB"));
    EXPECT_EQ(find_story_bible_folder(t), "SB");
    // No ulid stands for the top level, which is not part of the story bible.
    EXPECT_FALSE(is_in_story_bible(t, std::nullopt));
    EXPECT_TRUE(is_in_story_bible(t, "SB"));
    EXPECT_TRUE(is_in_story_bible(t, "CH"));
    EXPECT_FALSE(is_in_story_bible(t, "M"));
    // The possible ancestor comes first and the node being tested second. A node counts as its own
    // descendant here, but the reverse direction does not hold.
    EXPECT_TRUE(is_same_or_descendant(t, "SB", "CH"));
    EXPECT_TRUE(is_same_or_descendant(t, "CH", "CH"));
    EXPECT_FALSE(is_same_or_descendant(t, "CH", "SB"));
}

TEST(BinderTree, LiveSubtreeSkipsTrashed) {
    BinderTree t = new_node_maps("/p");
    insert_node(t, make("F", "F", NodeKind::Folder));
    insert_node(t, make("A", "A", NodeKind::Folder, "F"));
    insert_node(t, make("A1", "A1", NodeKind::Document, "A"));
    insert_node(t, make("B", "B", NodeKind::Folder, "F"));
    insert_node(t, make("B1", "B1", NodeKind::Document, "B"));
    // Only the flag is set, so B stays in F's child list and the walk itself has to skip it. B1 is
    // not flagged, yet it must be left out along with its parent.
    t.find("B")->trashed = true;
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    collect_live_subtree(t, "F", out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], (std::pair<std::string, std::optional<std::string>>{"F", std::nullopt}));
    EXPECT_EQ(out[1].first, "A");
    EXPECT_EQ(out[2].first, "A1");
    // Emptied first, so that the check below shows that starting at a trashed folder adds nothing.
    out.clear();
    collect_live_subtree(t, "B", out);
    EXPECT_TRUE(out.empty());
}

// The first path component is compared whole and by case: "StoryBibleNotes" merely begins with the
// name and belongs to the manuscript.
TEST(Paths, ScopeAndDifference) {
    EXPECT_STREQ(scope_of_path("StoryBible/Characters/Ann.md"), "bible");
    EXPECT_STREQ(scope_of_path("StoryBible"), "bible");
    EXPECT_STREQ(scope_of_path("storybible/Ann.md"), "manuscript");
    EXPECT_STREQ(scope_of_path("StoryBibleNotes/x.md"), "manuscript");
    EXPECT_STREQ(scope_of_path(""), "manuscript");

    struct Case {
        const char *a, *b;
        bool differ;
    } cases[] = {
        {"/p/a/b.md", "/p/a/b.md", false}, {"/p/a//b.md", "/p/a/b.md", false}, {"/p/./a/b.md", "/p/a/b.md", false},
        {"/p/a/b.md", "/p/a/c.md", true},  {"/p/a/../b.md", "/p/b.md", true},  {"/p/A/b.md", "/p/a/b.md", true},
    };
    // Doubled slashes and "." parts make no difference, but ".." is not folded away:
    // "/p/a/../b.md" and "/p/b.md" can be different files when a is a symbolic link.
    for (const auto& c : cases) EXPECT_EQ(paths_differ(c.a, c.b), c.differ) << c.a << " vs " << c.b;
}

TEST(EnsureFolderPath, FindsOrCreatesRecords) {
    BinderTree t = new_node_maps("/p");
    insert_node(t, make("SB", "StoryBible", NodeKind::Folder));
    EXPECT_FALSE(ensure_folder_path(t, "/"));
    // Both kinds of slash separate names and a trailing one is ignored. The existing StoryBible
    // record is reused, so just Characters and Minor are created, which gives the three records
    // counted at the end.
    auto leaf = ensure_folder_path(t, "StoryBible\\Characters/Minor/");
    ASSERT_TRUE(leaf);
    EXPECT_EQ(rel(t, *leaf), "StoryBible/Characters/Minor");
    EXPECT_EQ(t.find(*leaf)->disk_name, "Minor");
    EXPECT_EQ(ensure_folder_path(t, "StoryBible/Characters/Minor"), leaf);  // found again
    EXPECT_EQ(t.nodes.size(), 3u);
}

TEST(Listing, DtoJsonAndCanvasKind) {
    vantrel::test_support::TempDir dir;
    BinderTree t = new_node_maps(dir.path());
    insert_node(t, make("F", "Part", NodeKind::Folder));
    BinderNode c = make("C", "Map", NodeKind::Canvas, "F");
    // An empty section type is a value and is written to the JSON; an empty canvas kind, by
    // contrast, is left out.
    c.section_type = "";
    insert_node(t, c);
    insert_node(t, make("E", "Empty kind", NodeKind::Canvas));
    insert_node(t, make("M", "Missing", NodeKind::Canvas));
    touch(dir.path() / "Part/Map.flow.json", R"({"header":{"kind":"relationship-map"}})");
    touch(dir.path() / "Empty kind.flow.json", R"({"header":{"kind":""}})");

    auto folder = to_json(node_to_dto(t, *t.find("F")));
    // Comparing the dumped text fixes the order of the keys as well as their values, and shows
    // that unset optional keys are absent.
    EXPECT_EQ(folder.dump(),
              R"({"ulid":"F","kind":"folder","title":"Part","parent_ulid":null,"order":0,"trashed":false,)"
              R"("disk_path":"Part","scope":"manuscript"})");
    auto canvas = to_json(node_to_dto(t, *t.find("C")));
    EXPECT_EQ(canvas["canvas_kind"], "relationship-map");
    EXPECT_EQ(canvas["section_type"], "");
    EXPECT_EQ(canvas["parent_ulid"], "F");
    // E's file has an empty kind and M has no file at all. Both give an entry without canvas_kind
    // rather than an error.
    EXPECT_FALSE(to_json(node_to_dto(t, *t.find("E"))).contains("canvas_kind"));
    EXPECT_FALSE(to_json(node_to_dto(t, *t.find("M"))).contains("canvas_kind"));

    struct KindCase {
        const char* text;
        std::optional<std::string> kind;
    } kinds[] = {
        {R"({"header":{"kind":"timeline"}})", "timeline"},
        {R"({"header":{"kind":5}})", std::nullopt},
        {R"({"header":[]})", std::nullopt},
        {R"({"header":{"kind":"x"}} trailing)", std::nullopt},
        {R"([1])", std::nullopt},
    };
    // The whole text must be valid JSON, so text after the closing brace discards a kind that
    // could otherwise be read. A value of the wrong type gives no kind and does not throw.
    for (const auto& k : kinds) EXPECT_EQ(canvas_kind_of_text(k.text), k.kind) << k.text;

    // A node whose path cannot be built is listed with an empty path in the manuscript.
    BinderNode lost = make("L", "Lost", NodeKind::Document, "NOWHERE");
    // The record was not inserted; the function takes it directly and needs the tree just for the
    // path. Unlike the plain listing, this one writes unset fields as null.
    auto meta = to_json(node_to_meta_dto(t, lost));
    EXPECT_EQ(meta.dump(),
              R"({"ulid":"L","kind":"document","title":"Lost","parent_ulid":"NOWHERE","order":0,"trashed":false,)"
              R"("disk_path":"","scope":"manuscript","synopsis":null,"label":null,"status":null,"word_count":null,)"
              R"("target":null,"deadline":null})");
}

TEST(Listing, PreOrderAndLayoutNodes) {
    BinderTree t = new_node_maps("/p");
    insert_node(t, make("A", "A", NodeKind::Folder));
    insert_node(t, make("A1", "A1", NodeKind::Document, "A"));
    insert_node(t, make("A2", "A2", NodeKind::Document, "A"));
    insert_node(t, make("B", "B"));
    std::vector<std::string> order;
    for (const auto& n : nodes_in_tree_order(t)) order.push_back(n.ulid);
    EXPECT_EQ(order, (std::vector<std::string>{"A", "A1", "A2", "B"}));

    // Equal orders keep list order; a ulid listed twice is written once; trashed ones are left out.
    t.find("A2")->order = 0;
    // Puts A1's slot into the list a second time by hand, because insert_node is not the way to
    // such a state.
    t.children[std::string("A")].push_back(t.nodes.slot_of("A1"));
    BinderNode gone = make("T", "Trashed", NodeKind::Document, "A");
    insert_node(t, gone);
    // Flagged after the insert, so T is still in A's child list and has to be filtered out by the
    // flag.
    t.find("T")->trashed = true;
    t.find("B")->section_type = "chapter";
    // A's list is now A1, A2, A1, T. With A1 and A2 both at order 0, the result keeps A1 before
    // A2, drops the repeat and leaves out T.
    auto nodes = layout_nodes_from_tree(t, std::nullopt);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].path, "A");
    ASSERT_EQ(nodes[0].children.size(), 2u);
    EXPECT_EQ(nodes[0].children[0].ulid, "A1");
    EXPECT_EQ(nodes[0].children[1].ulid, "A2");
    EXPECT_EQ(nodes[0].children[0].path, "A/A1.md");
    EXPECT_EQ(nodes[1].section_type, "chapter");
    EXPECT_EQ(nodes[1].kind, NodeKind::Document);
}

TEST(TreeMoves, MoveOrderTable) {
    struct Case {
        std::uint64_t position;
        std::vector<std::string> expected;
    } cases[] = {
        {2, {"B", "C", "A"}}, {1, {"B", "A", "C"}}, {0, {"A", "B", "C"}}, {99, {"B", "C", "A"}},
    };
    // The position counts in the list after the moved node has been taken out. Moving A leaves B,
    // C, so position 1 gives B, A, C and position 2 gives B, C, A; 99 is past the end and also
    // appends.
    for (const auto& c : cases) {
        BinderTree t = new_node_maps("/p");
        insert_node(t, make("P", "P", NodeKind::Folder));
        for (const char* u : {"A", "B", "C"}) insert_node(t, make(u, u, NodeKind::Document, "P"));
        move_in_tree(t, "A", std::string("P"), c.position);
        EXPECT_EQ(children_of(t, std::string("P")).ids(), c.expected) << c.position;
        // A move renumbers the list from 0, unlike remove_node, which leaves gaps.
        for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(t.find(c.expected[i])->order, i);
    }

    BinderTree t = new_node_maps("/p");
    insert_node(t, make("P", "P", NodeKind::Folder));
    for (const char* u : {"A", "B", "C"}) insert_node(t, make(u, u, NodeKind::Document, "P"));
    // Leaving P also closes the gap there: C goes from order 2 to 1.
    move_in_tree(t, "B", std::nullopt, 0);
    EXPECT_EQ(t.find("A")->order, 0u);
    EXPECT_EQ(t.find("C")->order, 1u);
    EXPECT_EQ(rel(t, "B"), "B.md");

    trash_in_tree(t, "A", false);
    EXPECT_TRUE(t.find("A")->trashed);
    EXPECT_EQ(t.find("C")->order, 0u);
    EXPECT_EQ(rel(t, "A"), "Trash/A.md");
    // The node comes back at the end of the list it is restored to, here after B and P, with order
    // 2.
    restore_in_tree(t, "A", std::nullopt);
    EXPECT_EQ(children_of(t, std::nullopt).ids(), (std::vector<std::string>{"B", "P", "A"}));
    EXPECT_EQ(t.find("A")->order, 2u);
}

TEST(Names, FreeNamesAndCopyNames) {
    vantrel::test_support::TempDir dir;
    BinderTree t = new_node_maps(dir.path());
    insert_node(t, make("F", "Notes", NodeKind::Folder));
    touch(dir.path() / "Notes/Chapter.md");
    // Chapter.md exists on disk but has no record in the tree, so the search must look at the
    // folder itself. The first number tried is 2.
    EXPECT_EQ(free_name_search(t, std::string("F"), NodeKind::Document, "Chapter"), "Chapter 2");
    touch(dir.path() / "Notes/Chapter 2.md");
    EXPECT_EQ(free_name_search(t, std::string("F"), NodeKind::Document, "  Chapter "), "Chapter 3");
    // A free title comes back untouched, spaces included; the title above is trimmed because a
    // number was added to it.
    EXPECT_EQ(free_name_search(t, std::string("F"), NodeKind::Document, "  Fresh "), "  Fresh ");
    touch(dir.path() / "Notes/Act-.md");  // "Act:" sanitises to the same name
    EXPECT_EQ(free_name_search(t, std::string("F"), NodeKind::Document, "Act:"), "Act: 2");
    // A canvas would be stored as Chapter.flow.json, so the document of that title does not clash
    // with it.
    EXPECT_EQ(free_name_search(t, std::string("F"), NodeKind::Canvas, "Chapter"), "Chapter");
    EXPECT_THROW(free_name_search(t, std::string("NOPE"), NodeKind::Document, "x"), TreeError);

    const fs::path folder = dir.path() / "Notes";
    touch(folder / "Notes.md");
    struct Case {
        std::string locale, expected;
    } cases[] = {{"es", "Notes Copia"}, {"es-ES", "Notes Copia"}, {"es_MX", "Notes Copia"},
                 {"ES", "Notes Copy"},  {"e", "Notes Copy"},      {"en", "Notes Copy"},
                 {"", "Notes Copy"}};
    // Only the language part in front of "-" or "_" counts, and by case: "es_MX" gives the Spanish
    // word, while "ES" and "e" fall back to the English one.
    for (const auto& c : cases) EXPECT_EQ(copy_file_name(folder, "Notes", NodeKind::Document, c.locale), c.expected);
    touch(folder / "Notes Copy.md");
    EXPECT_EQ(copy_file_name(folder, "Notes", NodeKind::Document, "en"), "Notes Copy 2");
    touch(folder / "Notes Copy 2.md");
    EXPECT_EQ(copy_file_name(folder, "Notes", NodeKind::Document, "en"), "Notes Copy 3");
    // With no file of that name in the folder, the name is kept without a suffix.
    EXPECT_EQ(copy_file_name(folder, "Other", NodeKind::Document, "en"), "Other");
    EXPECT_EQ(copy_file_name(folder, "Notes", NodeKind::Folder, "en"), "Notes");  // no folder named Notes in there
}

TEST(Names, ImagesAndNumberedNames) {
    EXPECT_EQ(image_extension("map.png"), "png");
    // A dot at the very start begins a hidden file's name, not an extension.
    EXPECT_EQ(image_extension(".hidden"), "");
    EXPECT_EQ(image_extension("noext"), "");
    EXPECT_EQ(image_title_from_argument("art/maps/city.png"), "city.png");

    BinderNode doc = make("D", "Chapter 1");
    EXPECT_EQ(numbered_disk_name(doc, 2), "Chapter 1 2");
    BinderNode img = make("I", "map", NodeKind::Image);
    img.disk_name = "map.png";
    // For an image the number goes in front of the extension, so the file keeps its type.
    EXPECT_EQ(numbered_disk_name(img, 3), "map 3.png");
    EXPECT_EQ(numbered_disk_name(make("F", "Part", NodeKind::Folder), 2), "Part 2");

    vantrel::test_support::TempDir dir;
    const fs::path root = dir.path() / "proj";
    touch(root / "art/city.png");
    touch(dir.path() / "outside.png");
    // The link points at the folder above the project, so "escape/outside.png" names a file that
    // exists but lies outside once the link is followed.
    fs::create_symlink(dir.path(), root / "escape");
    struct Case {
        std::string arg;
        bool ok;
    } cases[] = {{"art/city.png", true},     {"../outside.png", false}, {"/etc/passwd", false},
                 {"art/../art/city.png", false}, {"escape/outside.png", false}, {"", false}};
    // "art/../art/city.png" is refused although it leads back to the file accepted in the first
    // case.
    for (const auto& c : cases) EXPECT_EQ(image_argument_inside_project(root, root, c.arg), c.ok) << c.arg;
}

TEST(Disk, RenameNeverReplaces) {
    vantrel::test_support::TempDir dir;
    using Rename = std::error_code (*)(const fs::path&, const fs::path&);
    // The fallback has to behave as the main function does, so both go through the same checks.
    for (Rename fn : {Rename(&rename_no_replace), Rename(&rename_no_replace_fallback)}) {
        // Clears what the previous round left: c.md and D3 would otherwise make the second
        // function's renames fail.
        fs::remove_all(dir.path() / "w");
        const fs::path w = dir.path() / "w";
        touch(w / "a.md", "A");
        touch(w / "b.md", "B");
        fs::create_directories(w / "D1");
        fs::create_directories(w / "D2");  // an empty folder, which a plain rename would replace
        EXPECT_EQ(fn(w / "a.md", w / "b.md"), std::errc::file_exists);
        EXPECT_EQ(fn(w / "D1", w / "D2"), std::errc::file_exists);
        // Reads the target back, since an error code alone would not show that its content
        // survived.
        std::ifstream in(w / "b.md");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "B");
        // An error code converts to false when there is no error, so EXPECT_FALSE means the rename
        // succeeded.
        EXPECT_FALSE(fn(w / "a.md", w / "c.md"));
        EXPECT_TRUE(fs::exists(w / "c.md"));
        EXPECT_FALSE(fs::exists(w / "a.md"));
        EXPECT_FALSE(fn(w / "D1", w / "D3"));
        EXPECT_TRUE(fs::is_directory(w / "D3"));
    }
}

TEST(Disk, RemovalStaysInsideProject) {
    vantrel::test_support::TempDir dir;
    const fs::path root = dir.path() / "proj";
    const fs::path outside = dir.path() / "outside";
    touch(outside / "keep.txt", "x");
    touch(root / "Part/ch.md");
    fs::create_symlink(outside, root / "Part/link");
    fs::create_symlink(outside, root / "linkdir");

    // An empty path names the project root itself, which must not be removed.
    EXPECT_FALSE(remove_inside_project(root, ""));
    EXPECT_FALSE(remove_inside_project(root, "../outside"));
    // Joining an absolute path to the root yields that absolute path alone, so it needs refusing
    // just as ".." does.
    EXPECT_FALSE(remove_inside_project(root, outside));
    EXPECT_FALSE(remove_inside_project(root, "linkdir/keep.txt"));  // reached through a link
    EXPECT_TRUE(remove_inside_project(root, "linkdir"));            // the link itself goes
    EXPECT_TRUE(remove_inside_project(root, "Part"));               // its link inside is not followed
    // Checked after the removals, because following either link would have deleted this file.
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_FALSE(fs::exists(root / "Part"));
    EXPECT_TRUE(fs::exists(root));
}
