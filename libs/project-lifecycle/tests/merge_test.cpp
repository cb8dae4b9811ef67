// The layout merge with the disk over real project folders.
#include <functional>
#include <thread>

#include "lifecycle_fixture.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/project_lifecycle/merge_disk.hpp"
#include "vantrel/project_manager/folder_meta.hpp"

namespace vantrel::project_lifecycle::testing {
namespace {
using project_manager::NodeKind;
using project_manager::ProjectLayout;
using project_manager::ProjectNode;

// Each test builds a real folder tree under root, hands merge a layout that agrees or disagrees
// with it, and checks the returned tree together with the pruned, discovered and repaired flags.
class MergeTest : public ProjectTest {
protected:
    // The wait is the pause in which a missing file may come back before its node is pruned. Zero
    // keeps the tests quick; only the test of a returning file passes a longer one.
    MergedLayout merge(std::vector<ProjectNode> nodes, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
        ProjectLayout l = project_manager::default_project_layout();
        l.nodes = std::move(nodes);
        // A value the merge must not hand back: ConsistentProjectChangesNothing expects version 1
        // even when no flag is raised, so 7 shows that the number is set by the merge and not
        // passed through.
        l.version = 7;
        return merge_layout_with_disk(root, std::move(l), MergeOptions{wait});
    }
    // "path" for every node in pre-order, children indented by "  ".
    static std::vector<std::string> shape(const std::vector<ProjectNode>& nodes, const std::string& indent = "") {
        std::vector<std::string> out;
        for (const auto& n : nodes) {
            out.push_back(indent + n.path);
            // The indent grows by two spaces a level, so a grandchild of a top node starts with
            // four. Comparing the flat list therefore checks order and nesting at once.
            for (auto& c : shape(n.children, indent + "  ")) out.push_back(c);
        }
        return out;
    }
};

// The document's own id equals its node's id, so there is nothing to adopt. Part has no
// .folder.json, and that alone must not count as a repair.
TEST_F(MergeTest, ConsistentProjectChangesNothing) {
    write(root / "Part" / "One.md", doc(id(2), "One"));
    auto m = merge({node(id(1), NodeKind::Folder, "Part", {node(id(2), NodeKind::Document, "Part/One.md")})});
    EXPECT_FALSE(m.pruned || m.discovered || m.repaired);
    EXPECT_EQ(m.layout.version, 1u);
    EXPECT_EQ(shape(m.layout.nodes), (std::vector<std::string>{"Part", "  Part/One.md"}));
}

TEST_F(MergeTest, RepairsSeparatorsExcludedAndDuplicateNodes) {
    write(root / "Part" / "One.md", doc(id(2), "One"));
    // A conflicts folder the layout already names is kept with its content, although
    // DiscoversDocumentsCanvasesAndFolders shows that an unnamed one is not picked up from the
    // disk.
    write(root / "conflicts" / "Keep.md", "x");
    write(root / "A.md", "a");
    // The .git folders really exist, so their nodes can only go because the path is excluded, not
    // because something is missing.
    fs::create_directories(root / ".git" / "objects");
    auto m = merge({
        node(id(1), NodeKind::Folder, "Part", {node(id(2), NodeKind::Document, "Part\\One.md")}),
        node(id(3), NodeKind::Document, "Trash/Old.md"),
        node(id(4), NodeKind::Folder, ".git", {node(id(5), NodeKind::Folder, ".git/objects")}),
        node(id(6), NodeKind::Folder, "conflicts", {node(id(7), NodeKind::Document, "conflicts/Keep.md")}),
        node(id(8), NodeKind::Document, "A.md"),
        node(id(8), NodeKind::Document, "B.md"),         // same ulid: the later one goes
        node(id(9), NodeKind::Document, "A.md"),         // same path: the later one goes
    });
    EXPECT_TRUE(m.repaired);
    // Trash/Old.md and B.md have no file, yet nothing counts as pruned: exclusion and the
    // duplicate rule must take those nodes before the test for missing files does.
    EXPECT_FALSE(m.pruned);
    EXPECT_EQ(shape(m.layout.nodes),
              (std::vector<std::string>{"Part", "  Part/One.md", "conflicts", "  conflicts/Keep.md", "A.md"}));
}

TEST_F(MergeTest, NodesWhosePathsLeaveTheProjectAreDroppedWithTheirSubtree) {
    // The file exists, so a mere existence test would let a node for it through; the path itself
    // has to be refused.
    write(tmp.path() / "outside.md", doc(id(20), "Secret"));
    write(root / "In.md", doc(id(1), "In"));
    // The forms differ on purpose: an absolute path, a plain step up, a step up hidden behind a
    // folder (into a, back to the root, then one above it), a drive letter, and a backslash path
    // that becomes ../outside.md once its separators are repaired.
    for (const std::string bad : {"/etc/passwd", "../outside.md", "a/../../outside.md", "C:\\x.md", "..\\outside.md"}) {
        SCOPED_TRACE(bad);
        auto m = merge({node(id(1), NodeKind::Document, "In.md"),
                        node(id(2), NodeKind::Folder, bad, {node(id(3), NodeKind::Document, "In2.md")})});
        EXPECT_TRUE(m.repaired);
        EXPECT_EQ(shape(m.layout.nodes), (std::vector<std::string>{"In.md"}));
    }
}

TEST_F(MergeTest, AdoptsDiskIdentitiesUnlessAnotherNodeHoldsThem) {
    write(root / "A.md", doc(id(10), "A"));
    write(root / "B.md", doc(id(3), "B"));  // claims the id the folder node still holds
    write(root / "F" / ".folder.json", project_manager::write_folder_meta_json({id(11), "F", std::nullopt}));
    // Node 1 gives up its id for the 10 in A.md. B.md claims 3, which the folder node F still
    // holds, so node 2 keeps its id. F then takes 11 from its .folder.json.
    auto m = merge({node(id(1), NodeKind::Document, "A.md"), node(id(2), NodeKind::Document, "B.md"),
                    node(id(3), NodeKind::Folder, "F")});
    EXPECT_TRUE(m.repaired);
    ASSERT_EQ(m.layout.nodes.size(), 3u);
    EXPECT_EQ(m.layout.nodes[0].ulid, id(10));
    // F gives up id 3 in this same merge, but it stands later in the layout, so the id is not yet
    // free when B.md is weighed.
    EXPECT_EQ(m.layout.nodes[1].ulid, id(2));
    EXPECT_EQ(m.layout.nodes[2].ulid, id(11));
}

// Claims are weighed in the layout's order: an id a node gives up is free for a later node, and
// one a later node still holds is not taken from it.
TEST_F(MergeTest, ALargeLayoutAdoptsIdentitiesInLayoutOrder) {
    constexpr int kDocs = 400;
    // Worked for the first four nodes, which hold 1000, 1001, 1002 and 1003: their files claim
    // 5000, 1002, 1002 and 1000, and the merge must end with 5000, 1001, 1002 and 1000. The last
    // claim succeeds only because node 0 has already let go of 1000.
    auto claim = [](int i) {
        switch (i % 4) {
            case 0: return id(5000 + i);      // new: adopted
            case 1: return id(1000 + i + 1);  // the next node's, which it keeps: refused
            case 2: return id(1000 + i);      // its own
            default: return id(1000 + i - 3);  // given up three nodes earlier: adopted
        }
    };
    std::vector<ProjectNode> docs;
    for (int i = 0; i < kDocs; ++i) {
        const std::string path = "Draft/Scene " + std::to_string(i) + ".md";
        write(root / path, doc(claim(i), "Scene"));
        docs.push_back(node(id(1000 + i), NodeKind::Document, path));
    }
    auto m = merge({node(id(1), NodeKind::Folder, "Draft", docs)});
    EXPECT_TRUE(m.repaired);
    ASSERT_EQ(m.layout.nodes.size(), 1u);
    const auto& got = m.layout.nodes[0].children;
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kDocs));
    // Comparing by index relies on the children staying in layout order. Sorted by name, "Scene
    // 10.md" would come before "Scene 2.md" and the ids would no longer line up.
    for (int i = 0; i < kDocs; ++i) {
        // Remainders 1 and 2 share the last branch: one claim is refused and the other is the
        // node's own id, so both nodes keep what the layout gave them.
        const std::string want = i % 4 == 0 ? id(5000 + i) : i % 4 == 3 ? id(1000 + i - 3) : id(1000 + i);
        EXPECT_EQ(got[i].ulid, want) << got[i].path;
    }
}

TEST_F(MergeTest, PrunesOnlyNodesMissingAtBothTests) {
    write(root / "Keep.md", "k");
    auto m = merge({node(id(1), NodeKind::Document, "Keep.md"),
                    node(id(2), NodeKind::Folder, "Gone", {node(id(3), NodeKind::Document, "Gone/x.md")})});
    EXPECT_TRUE(m.pruned);
    // Dropping missing nodes is reported by pruned alone; it does not count as a repair.
    EXPECT_FALSE(m.repaired);
    EXPECT_EQ(shape(m.layout.nodes), (std::vector<std::string>{"Keep.md"}));

    // A file that comes back during the wait keeps its node.
    std::thread restorer([&] { write(root / "Back.md", "b"); });
    // The thread may write Back.md before the first look or during the wait. Either way the file
    // is there by the second look, so the result does not depend on which runs first, as long as
    // the write lands within 1500 ms.
    auto m2 = merge({node(id(1), NodeKind::Document, "Keep.md"), node(id(4), NodeKind::Document, "Back.md")},
                    std::chrono::milliseconds(1500));
    // The thread has to be joined before it goes out of scope, because destroying a joinable
    // std::thread ends the process.
    restorer.join();
    EXPECT_FALSE(m2.pruned);
    EXPECT_EQ(shape(m2.layout.nodes), (std::vector<std::string>{"Keep.md", "Back.md"}));
}

TEST_F(MergeTest, RehomesMisplacedNodesFoldersFirst) {
    for (const char* f : {"A/a.md", "B/x.md", "Notes.md", "Chapters/One.md"}) write(root / f, "x");
    auto m = merge({
        node(id(1), NodeKind::Folder, "A", {node(id(2), NodeKind::Document, "B/x.md"), node(id(3), NodeKind::Document, "A/a.md"),
                                            node(id(4), NodeKind::Document, "Notes.md")}),
        node(id(5), NodeKind::Folder, "B"),
        node(id(6), NodeKind::Document, "Chapters/One.md"),
    });
    EXPECT_TRUE(m.repaired);
    EXPECT_TRUE(m.discovered);  // the folder Chapters, without the document whose path is known
    // A node's parent follows from its path: B/x.md moves from A to B, and Notes.md moves up to
    // the top. Chapters/One.md has no folder node to enter yet, and the listing adds Chapters only
    // at the end, so the document still stands beside it.
    EXPECT_EQ(shape(m.layout.nodes), (std::vector<std::string>{"A", "  A/a.md", "B", "  B/x.md", "Notes.md",
                                                              "Chapters/One.md", "Chapters"}));
    // The next merge moves the document into the folder found before.
    auto again = merge(m.layout.nodes);
    // A layout can thus need two merges to settle: the first adds the missing folder node, the
    // second fills it.
    EXPECT_EQ(shape(again.layout.nodes),
              (std::vector<std::string>{"A", "  A/a.md", "B", "  B/x.md", "Notes.md", "Chapters", "  Chapters/One.md"}));
}

// A path with a doubled "/" stands where its normal form stands: under its folder it stays, at
// the top it is taken into that folder. (The listing of the folder finds the files under their
// normal paths, which the layout does not name: they join the folder after them.)
TEST_F(MergeTest, APathThatIsNotInNormalFormIsPlacedByItsNormalForm) {
    for (const char* f : {"A/a.md", "A/b.md"}) write(root / f, "x");
    auto m = merge({
        node(id(1), NodeKind::Folder, "A", {node(id(2), NodeKind::Document, "A//a.md")}),
        node(id(3), NodeKind::Document, "A//b.md"),
    });
    EXPECT_TRUE(m.repaired);
    ASSERT_EQ(m.layout.nodes.size(), 1u);
    const std::vector<ProjectNode>& in_a = m.layout.nodes[0].children;
    // The count is a lower bound because of the files that join from the listing; what matters is
    // that the two given nodes come first, in this order.
    ASSERT_GE(in_a.size(), 2u);
    EXPECT_EQ(in_a[0].ulid, id(2));
    EXPECT_EQ(in_a[1].ulid, id(3));
    // The normal form only decides the place. The stored path keeps its doubled slash.
    EXPECT_EQ(in_a[1].path, "A//b.md");
}

TEST_F(MergeTest, DiscoversDocumentsCanvasesAndFolders) {
    write(root / "Part 2" / "Chapter 9.md", doc(id(30), "Nine"));
    // With no id in the file, the merge has to make one up for this document.
    write(root / "New" / "Sub" / "deep.md", "no id");
    // The raw string pieces join into {"header":{"canvasId":"..."}}, the field a canvas's identity
    // is read from.
    write(root / "New" / "board.flow.json", R"({"header":{"canvasId":")" + id(31) + R"("}})");
    write(root / "New" / ".folder.json", project_manager::write_folder_meta_json({id(32), "New", std::nullopt}));
    // None of these may become a node: a picture, an extension in capitals (the match is
    // case-sensitive), files in the three excluded folders, and a dot file inside a folder that is
    // itself listed. The exact counts below would show any that slipped in.
    for (const char* f : {"cover.png", "notes.MD", ".vantrel/index.md", "Trash/t.md", "conflicts/c.md", "Part 2/.x.md"})
        write(root / f, "x");
    auto m = merge({node(id(1), NodeKind::Folder, "Part 2")});
    EXPECT_TRUE(m.discovered);
    // New nodes raise discovered only, even where an id had to be generated.
    EXPECT_FALSE(m.repaired);
    ASSERT_EQ(m.layout.nodes.size(), 2u);
    ASSERT_EQ(m.layout.nodes[0].children.size(), 1u);
    EXPECT_EQ(m.layout.nodes[0].children[0].path, "Part 2/Chapter 9.md");
    EXPECT_EQ(m.layout.nodes[0].children[0].ulid, id(30));
    const ProjectNode& added = m.layout.nodes[1];
    EXPECT_EQ(added.path, "New");
    // The folder's id comes from its .folder.json, which is not listed as a child itself.
    EXPECT_EQ(added.ulid, id(32));
    EXPECT_EQ(added.kind, NodeKind::Folder);
    std::vector<std::string> kids;
    for (const auto& c : added.children) kids.push_back(c.path);
    // Sorted because the test does not fix the order in which the listing returns a folder's
    // entries.
    std::sort(kids.begin(), kids.end());
    EXPECT_EQ(kids, (std::vector<std::string>{"New/Sub", "New/board.flow.json"}));
    for (const auto& c : added.children) {
        if (c.path == "New/board.flow.json") {
            EXPECT_EQ(c.ulid, id(31));
        }
        if (c.path == "New/Sub") {
            ASSERT_EQ(c.children.size(), 1u);
            // The id is generated, so only its form can be checked.
            EXPECT_TRUE(platform::is_valid_ulid(c.children[0].ulid));
        }
    }
}

TEST_F(MergeTest, CopiedFolderClaimingATakenIdGetsItsOwn) {
    const std::string meta = project_manager::write_folder_meta_json({id(40), "Part", std::nullopt});
    write(root / "Part" / ".folder.json", meta);
    write(root / "Part" / "a.md", doc(id(41), "a"));
    write(root / "Part copy" / ".folder.json", meta);
    write(root / "Part copy" / "b.md", doc(id(42), "b"));
    auto m = merge({node(id(40), NodeKind::Folder, "Part", {node(id(41), NodeKind::Document, "Part/a.md")})});
    ASSERT_EQ(m.layout.nodes.size(), 2u);
    EXPECT_EQ(m.layout.nodes[1].path, "Part copy");
    // Both .folder.json files claim id 40. The node already in the layout holds it, so the copy
    // must get another id, or two nodes would share one.
    EXPECT_NE(m.layout.nodes[1].ulid, id(40));
    ASSERT_EQ(m.layout.nodes[1].children.size(), 1u);
    // The next merge keeps both folders and what they hold.
    auto again = merge(m.layout.nodes);
    // The merged layout has to be stable: fed back with the disk as it is, it raises no flag, so
    // the copy is neither found nor repaired a second time.
    EXPECT_FALSE(again.pruned || again.discovered || again.repaired);
    EXPECT_EQ(shape(again.layout.nodes), (std::vector<std::string>{"Part", "  Part/a.md", "Part copy", "  Part copy/b.md"}));
}

TEST_F(MergeTest, LinkedFoldersAndFilesOutsideAreNotDiscovered) {
    write(tmp.path() / "elsewhere" / "x.md", "x");
    write(tmp.path() / "lone.md", doc(id(50), "Lone"));
    fs::create_directory_symlink(tmp.path() / "elsewhere", root / "Linked");
    // The link has a name discovery would otherwise accept, so only its being a link keeps it out.
    // The directory link above covers the same rule for folders.
    fs::create_symlink(tmp.path() / "lone.md", root / "lone.md");
    auto m = merge({});
    EXPECT_FALSE(m.discovered);
    EXPECT_TRUE(m.layout.nodes.empty());
}

TEST_F(MergeTest, AFolderThatCannotBeListedFailsTheMerge) {
    // Root can list a folder whatever its permission bits say, so the failure could not be
    // provoked.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not apply to root";
    fs::create_directories(root / "Locked");
    fs::permissions(root / "Locked", fs::perms::none);
    // An unreadable folder must stop the merge rather than pass for an empty one, which would hide
    // whatever it holds.
    EXPECT_THROW(merge({}), ProjectError);
    // Gives the rights back so the temporary tree can be removed. EXPECT_THROW carries on after a
    // failure, where an ASSERT would return before this line.
    fs::permissions(root / "Locked", fs::perms::owner_all);
}

// "path=id" for every node in pre-order, children indented by "  ".
std::vector<std::string> shape_with_ids(const std::vector<ProjectNode>& nodes, const std::string& indent = "") {
    std::vector<std::string> out;
    for (const auto& n : nodes) {
        out.push_back(indent + n.path + "=" + n.ulid);
        for (auto& c : shape_with_ids(n.children, indent + "  ")) out.push_back(c);
    }
    return out;
}

TEST_F(MergeTest, ANodeWhoseFileWasMovedOutsideFollowsItKeepingItsIdAndPlace) {
    // One row of the table. The disk step is a function because it may only run once root has been
    // emptied for its case. In want, "=?" stands for an id the test cannot know in advance.
    struct Case {
        const char* what;
        std::function<void()> disk;
        std::vector<ProjectNode> layout;
        std::vector<std::string> want;
    };
    // Writes each file with id n inside it. That id is what ties a file at a new path to the node
    // whose old path is gone.
    auto docs = [&](const std::vector<std::pair<std::string, int>>& files) {
        for (const auto& [path, n] : files) write(root / path, doc(id(n), "T" + std::to_string(n)));
    };
    auto folder = [&](const std::string& path, int n) {
        fs::create_directories(root / path);
        project_manager::write_folder_meta(root / path, {id(n), "F" + std::to_string(n), std::nullopt});
    };
    // A node follows its id only when its own file is gone: with B.md still there, "B copy.md" is
    // a new document. In the renamed folder, Sub has no .folder.json and keeps id 7 because
    // Part/Sub becomes Part Two/Sub along with its parent. In the last case node 2 takes over
    // Renamed.md, and node 9, which held that path, disappears.
    const std::vector<Case> cases = {
        {"renamed in its folder: same place",
         [&] { docs({{"A.md", 1}, {"Renamed.md", 2}, {"C.md", 3}}); },
         {node(id(1), NodeKind::Document, "A.md"), node(id(2), NodeKind::Document, "B.md"),
          node(id(3), NodeKind::Document, "C.md")},
         {"A.md=" + id(1), "Renamed.md=" + id(2), "C.md=" + id(3)}},
        {"moved into another folder",
         [&] { folder("Part", 5); docs({{"Part/B.md", 2}, {"Part/P.md", 6}}); },
         {node(id(2), NodeKind::Document, "B.md"),
          node(id(5), NodeKind::Folder, "Part", {node(id(6), NodeKind::Document, "Part/P.md")})},
         {"Part=" + id(5), "  Part/P.md=" + id(6), "  Part/B.md=" + id(2)}},
        {"a folder renamed: it and what it holds keep their ids",
         [&] { folder("Part Two", 5); docs({{"Part Two/P.md", 6}, {"Part Two/Sub/Q.md", 8}}); },
         {node(id(5), NodeKind::Folder, "Part",
               {node(id(6), NodeKind::Document, "Part/P.md"),
                node(id(7), NodeKind::Folder, "Part/Sub", {node(id(8), NodeKind::Document, "Part/Sub/Q.md")})})},
         {"Part Two=" + id(5), "  Part Two/P.md=" + id(6), "  Part Two/Sub=" + id(7), "    Part Two/Sub/Q.md=" + id(8)}},
        {"moved into a folder the layout does not list yet",
         [&] { docs({{"A.md", 1}, {"New/Deeper/B.md", 2}}); },
         {node(id(1), NodeKind::Document, "A.md"), node(id(2), NodeKind::Document, "B.md")},
         {"A.md=" + id(1), "New=?", "  New/Deeper=?", "    New/Deeper/B.md=" + id(2)}},
        {"a copy (both files there) keeps today's rule: an id of its own",
         [&] { docs({{"B.md", 2}, {"B copy.md", 2}}); },
         {node(id(2), NodeKind::Document, "B.md")},
         {"B.md=" + id(2), "B copy.md=?"}},
        {"a layout that took the renamed file for a new one gives it back its id",
         [&] { docs({{"A.md", 1}, {"Renamed.md", 2}}); },
         {node(id(1), NodeKind::Document, "A.md"), node(id(2), NodeKind::Document, "B.md"),
          node(id(9), NodeKind::Document, "Renamed.md")},
         {"A.md=" + id(1), "Renamed.md=" + id(2)}},
    };
    for (const auto& c : cases) {
        // Files left from the case before would look like discoveries or copies in this one.
        fs::remove_all(root);
        fs::create_directories(root);
        c.disk();
        auto m = merge(c.layout);
        auto got = shape_with_ids(m.layout.nodes);
        // Bounded by both lists, so a result of the wrong length is still reported by the full
        // comparison below instead of being read past its end.
        for (std::size_t i = 0; i < got.size() && i < c.want.size(); ++i)
            if (c.want[i].ends_with("=?")) {
                // Only the "?" is cut off: "  New/Deeper=?" requires a line starting with "
                // New/Deeper=", which still checks path and depth.
                EXPECT_TRUE(got[i].starts_with(c.want[i].substr(0, c.want[i].size() - 1))) << c.what << ": " << got[i];
                // Id 2 belongs to the document B in the cases that use "=?", so a new folder or a
                // copy must not end up with it.
                EXPECT_FALSE(got[i].ends_with(id(2))) << c.what;
                // The unknown id has had its checks, so the entry is replaced by its pattern and
                // the lists can be compared whole.
                got[i] = c.want[i];
            }
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_TRUE(m.repaired || m.discovered) << c.what;
    }
}

}  // namespace
}  // namespace vantrel::project_lifecycle::testing
