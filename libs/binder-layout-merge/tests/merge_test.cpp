/*
 * Checks the merge by building small trees in code and comparing the resulting tree, conflicts and
 * revision with expected values. N and L build the layouts, merge runs them with a fixed
 * installation id, and shape turns the result into a short string. A table covers placement and
 * ordering; separate tests cover the cases that depend on document revisions, on which side's
 * record is kept, or on the order of the conflicts. Conflict lists are mostly compared whole, so
 * an extra or misplaced entry fails too.
 */
#include <gtest/gtest.h>

#include "vantrel/binder_layout_merge/merge.hpp"

using namespace vantrel::binder_layout_merge;
using Kind = StructuralConflict::Kind;

namespace {

// The installation the merges run as, so expected revisions show its counter one step ahead,
// starting at 1 when neither side had it.
const std::string kMe = "AAAAAAAA";

// The kind follows from the children, so a folder written without any becomes a Document;
// placement comparisons ignore kind, so this does not sway the merge. The path must be built
// before ulid is moved from.
ProjectNode N(std::string ulid, std::vector<ProjectNode> children = {}, std::optional<std::string> section = {},
              std::string path = {}) {
    ProjectNode n;
    n.kind = children.empty() ? NodeKind::Document : NodeKind::Folder;
    n.path = path.empty() ? ulid + ".md" : path;
    n.ulid = std::move(ulid);
    n.children = std::move(children);
    n.section_type = std::move(section);
    return n;
}

ProjectLayout L(std::vector<ProjectNode> nodes, RevVector rev = {{"BBBBBBBB", 1}}) {
    ProjectLayout l;
    l.nodes = std::move(nodes);
    l.rev = std::move(rev);
    return l;
}

// The tree as text: "A(A1,A2),B".
std::string shape(const std::vector<ProjectNode>& nodes) {
    // Only ulids and nesting are shown. A folder without children prints like a document, and a
    // wrong path, kind or section type would go unnoticed here.
    std::string out;
    for (const auto& n : nodes) {
        if (!out.empty()) out += ",";
        out += n.ulid;
        if (!n.children.empty()) out += "(" + shape(n.children) + ")";
    }
    return out;
}

// Left at their defaults, the revision maps are empty and every document counts as unedited, so
// whether a deletion stands depends on placement alone. The base is always present; the case
// without one calls merge_layout_trees directly.
LayoutMergeOutcome merge(const ProjectLayout& b, const ProjectLayout& l, const ProjectLayout& r, const DocRevs& lrev = {},
                         const DocRevs& rrev = {}, const DocRevs& brev = {}) {
    return merge_layout_trees(&b, l, r, lrev, rrev, brev, kMe);
}

}  // namespace

TEST(LayoutMerge, NoAncestorReturnsLocalUnchanged) {
    ProjectLayout local = L({N("A")}, {{"CCCCCCCC", 4}});
    local.word_target = 100;
    auto out = merge_layout_trees(nullptr, local, L({N("B")}), {}, {}, {}, kMe);
    // Comparing the whole layout also proves that the revision was not advanced: it stays at
    // CCCCCCCC 4 with no counter for kMe.
    EXPECT_EQ(out.layout, local);
    EXPECT_EQ(out.conflicts, std::vector<StructuralConflict>{StructuralConflict::no_ancestor()});
}

TEST(LayoutMerge, IdenticalLayoutsBumpOnlyTheRevision) {
    ProjectLayout same = L({N("F", {N("F1"), N("F2")}), N("B")}, {{"BBBBBBBB", 3}});
    same.word_deadline = "2030-01-01";
    auto out = merge(same, same, same);
    EXPECT_EQ(shape(out.layout.nodes), "F(F1,F2),B");
    EXPECT_EQ(out.layout.rev, (RevVector{{kMe, 1}, {"BBBBBBBB", 3}}));
    EXPECT_EQ(out.layout.word_deadline, "2030-01-01");
    EXPECT_TRUE(out.conflicts.empty());
}

// No case passes document revisions. In the orphan case, F and F0 are untouched locally, so the
// remote deletion removes both; NEW exists only on the local side, loses its parent F and is
// appended after Z. In the cycle case, X takes its parent from the local side and Y from the
// remote one, so each ends up under the other until X is moved up.
TEST(LayoutMerge, TreeShapeTable) {
    struct Case {
        const char* what;
        ProjectLayout base, local, remote;
        std::string shape;
        std::vector<StructuralConflict> conflicts;
    } cases[] = {
        {"remote adds after a surviving sibling", L({N("F", {N("S"), N("T")})}), L({N("F", {N("S"), N("T")})}),
         L({N("F", {N("S"), N("X"), N("T")})}), "F(S,X,T)", {}},
        {"remote adds after a sibling the local side deleted: nearest earlier survivor",
         L({N("F", {N("P"), N("S"), N("T")})}), L({N("F", {N("P"), N("T")})}),
         L({N("F", {N("P"), N("S"), N("X"), N("T")})}), "F(P,X,T)", {}},
        {"remote adds at the front when no earlier sibling survives", L({N("F", {N("S"), N("T")})}),
         L({N("F", {N("T")})}), L({N("F", {N("S"), N("X"), N("T")})}), "F(X,T)", {}},
        {"both add one ulid under different parents: local wins", L({N("F", {N("F0")}), N("G", {N("G0")})}),
         L({N("F", {N("F0"), N("X")}), N("G", {N("G0")})}), L({N("F", {N("F0")}), N("G", {N("G0"), N("X")})}),
         "F(F0,X),G(G0)", {StructuralConflict::field_conflict("X")}},
        {"remote moves a node from A to B", L({N("A", {N("A0"), N("M")}), N("B", {N("B0")})}),
         L({N("A", {N("A0"), N("M")}), N("B", {N("B0")})}), L({N("A", {N("A0")}), N("B", {N("B0"), N("M")})}),
         "A(A0),B(B0,M)", {}},
        {"deleted on both sides", L({N("A"), N("B")}), L({N("A")}), L({N("A")}), "A", {}},
        {"remote deletes a folder the local side filled: orphan to the end of the top level",
         L({N("F", {N("F0")}), N("Z")}), L({N("F", {N("F0"), N("NEW")}), N("Z")}), L({N("Z")}), "Z,NEW",
         {StructuralConflict::orphaned("NEW")}},
        {"crossed moves form a cycle: the smaller ulid goes to the top",
         L({N("X", {N("X0")}), N("Y", {N("Y0")})}), L({N("Y", {N("Y0"), N("X", {N("X0")})})}),
         L({N("X", {N("X0"), N("Y", {N("Y0")})})}), "X(X0,Y(Y0))", {StructuralConflict::parent_cycle("X")}},
        {"both reorder the top level: local order wins", L({N("A"), N("B"), N("C")}), L({N("C"), N("B"), N("A")}),
         L({N("B"), N("A"), N("C")}), "C,B,A", {StructuralConflict::reorder_conflict(std::nullopt)}},
        {"only the remote reorders a folder: local order stands, nothing recorded",
         L({N("F", {N("A"), N("B")})}), L({N("F", {N("A"), N("B")})}), L({N("F", {N("B"), N("A")})}), "F(A,B)", {}},
        {"a ulid twice in one layout takes its last occurrence", L({N("F", {N("F0")}), N("D")}),
         L({N("F", {N("F0")}), N("D")}), L({N("D"), N("F", {N("F0"), N("D")})}), "F(F0,D)", {}},
    };
    for (const auto& c : cases) {
        auto out = merge(c.base, c.local, c.remote);
        EXPECT_EQ(shape(out.layout.nodes), c.shape) << c.what;
        EXPECT_EQ(out.conflicts, c.conflicts) << c.what;
    }
}

TEST(LayoutMerge, WhichRecordIsKept) {
    ProjectLayout base = L({N("A", {}, std::nullopt, "Old.md")});
    // Only the remote renamed (path only): the local record, with its path, wins.
    auto renamed = merge(base, base, L({N("A", {}, std::nullopt, "New.md")}));
    // Path is not part of placement, so both sides count as unchanged, and that case keeps the
    // local record.
    EXPECT_EQ(renamed.layout.nodes[0].path, "Old.md");
    // Only the remote changed the section type: the remote record wins, path included.
    auto typed = merge(base, base, L({N("A", {}, std::string("chapter"), "Typed.md")}));
    EXPECT_EQ(typed.layout.nodes[0].section_type, "chapter");
    EXPECT_EQ(typed.layout.nodes[0].path, "Typed.md");
    EXPECT_TRUE(typed.conflicts.empty());
}

// D is deleted on one side while the other leaves it alone, edits it or moves it. F0 exists only
// where D was deleted, so F keeps a child there and stays a folder.
TEST(LayoutMerge, DeleteAgainstEdit) {
    ProjectLayout base = L({N("F", {N("D")}), N("G", {N("G0")})});
    ProjectLayout remote_deleted = L({N("F", {N("F0")}), N("G", {N("G0")})});
    const DocRevs base_revs{{"D", {{"BBBBBBBB", 2}}}};

    // The local revision of D equals the base one, BBBBBBBB 2, and D has not moved, so the
    // deletion goes through without a conflict.
    auto dropped = merge(base, base, remote_deleted, base_revs, {}, base_revs);
    EXPECT_EQ(shape(dropped.layout.nodes), "F(F0),G(G0)");
    EXPECT_TRUE(dropped.conflicts.empty());

    // Revision 3 against 2 marks D as edited. F0 is first in the remote list, so it is inserted at
    // the front, before D.
    auto edited = merge(base, base, remote_deleted, {{"D", {{"BBBBBBBB", 3}}}}, {}, base_revs);
    EXPECT_EQ(shape(edited.layout.nodes), "F(F0,D),G(G0)");  // F0 has no earlier remote sibling
    EXPECT_EQ(edited.conflicts, std::vector<StructuralConflict>{StructuralConflict::delete_vs_edit("D")});

    // The revision still matches the base here; the move from F to G alone is enough to keep D.
    auto moved = merge(base, L({N("F"), N("G", {N("G0"), N("D")})}), remote_deleted, base_revs, {}, base_revs);
    EXPECT_EQ(shape(moved.layout.nodes), "F(F0),G(G0,D)");
    EXPECT_EQ(moved.conflicts, std::vector<StructuralConflict>{StructuralConflict::delete_vs_edit("D")});

    // Mirror: the local side deleted, the remote edited.
    auto mirror = merge(base, remote_deleted, base, {}, {{"D", {{"CCCCCCCC", 1}}}}, base_revs);
    // The vectors need only differ: CCCCCCCC 1 does not descend from the base's BBBBBBBB 2, yet it
    // still counts as an edit.
    EXPECT_EQ(mirror.conflicts, std::vector<StructuralConflict>{StructuralConflict::delete_vs_edit("D")});
}

TEST(LayoutMerge, ConflictOrderAndRevisionJoin) {
    ProjectLayout base = L({N("A"), N("B"), N("F", {N("F0")})}, {{"BBBBBBBB", 2}});
    ProjectLayout local = L({N("B"), N("A"), N("F", {N("F0"), N("K")}), N("Z", {}, std::string("x"))},
                            {{"BBBBBBBB", 2}, {kMe, 5}});
    ProjectLayout remote = L({N("A"), N("Z", {}, std::string("y")), N("B")}, {{"BBBBBBBB", 4}});
    // Remote deleted F (local untouched, so F goes) -> K orphaned; Z added on both sides differently;
    // both sides reordered A/B at the top level.
    remote.nodes.erase(remote.nodes.begin() + 1);
    remote.nodes.insert(remote.nodes.begin(), N("Z", {}, std::string("y")));
    std::swap(remote.nodes[1], remote.nodes[2]);  // Z, B, A
    // At the top level the base order is A,B, while both sides have B before A, so both count as
    // reordered. The local list B,A,Z is the basis, and the orphan K follows at the end.
    auto out = merge(base, local, remote);
    ASSERT_EQ(out.conflicts.size(), 3u);
    EXPECT_EQ(out.conflicts[0], StructuralConflict::field_conflict("Z"));
    EXPECT_EQ(out.conflicts[1], StructuralConflict::orphaned("K"));
    EXPECT_EQ(out.conflicts[2].kind, Kind::ReorderConflict);
    // The join takes the higher counter for each installation, 5 for kMe and 4 for BBBBBBBB, and
    // then only kMe is advanced, to 6.
    EXPECT_EQ(out.layout.rev, (RevVector{{kMe, 6}, {"BBBBBBBB", 4}}));
    EXPECT_EQ(shape(out.layout.nodes), "B,A,Z,K");
}

TEST(LayoutMerge, Helpers) {
    EXPECT_FALSE(order_differs({}, {"A"}));
    // B and X are each on one side only, which leaves A,C on both sides.
    EXPECT_FALSE(order_differs({"A", "B", "C"}, {"A", "X", "C"}));
    EXPECT_TRUE(order_differs({"A", "B", "C"}, {"C", "A"}));
    FlatNode a{"p", std::string("F"), std::nullopt, NodeKind::Document};
    FlatNode b{"q", std::string("F"), std::nullopt, NodeKind::Folder};
    // The two nodes differ in path and kind, neither of which is part of placement.
    EXPECT_TRUE(same_placement(a, b));
    // An optional that holds a string never equals an unset one, whatever the string is.
    b.section_type = "";
    EXPECT_FALSE(same_placement(a, b));
    auto flat = flatten_layout({N("F", {N("D")}), N("D")});
    // The top-level D comes after the one inside F in the walk, so its record, without a parent,
    // replaces the nested one.
    EXPECT_EQ(flat.at("D").parent, std::nullopt);
}
