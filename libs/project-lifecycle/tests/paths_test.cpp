// The containment rule over a real folder with symbolic links: a path is inside the project when,
// links resolved, it lies below the resolved project folder, whichever way the check gets there.

#include "lifecycle_fixture.hpp"
#include "vantrel/project_lifecycle/paths.hpp"

namespace vantrel::project_lifecycle::testing {
namespace {

class InsideRootTest : public ProjectTest {
protected:
    fs::path outside = tmp.path() / "Elsewhere";
    fs::path linked_root = tmp.path() / "Linked";

    InsideRootTest() {
        write(root / "Draft" / "Scene.md", "x");
        write(outside / "Secret.md", "x");
        fs::create_directory_symlink(outside, root / "Out");          // a folder link leaving the project
        fs::create_symlink(outside / "Secret.md", root / "Leak.md");  // a file link leaving the project
        fs::create_directory_symlink(root / "Draft", root / "Again");  // a link staying inside
        fs::create_directory_symlink(root, linked_root);               // the project reached through a link
    }
};

TEST_F(InsideRootTest, LinksAreFollowedWhereverTheyAppear) {
    struct Case {
        const char* name;
        fs::path root;
        fs::path path;
        bool inside;
    };
    const std::vector<Case> cases = {
        {"plain file", root, root / "Draft" / "Scene.md", true},
        {"plain folder", root, root / "Draft", true},
        {"file not written yet", root, root / "Draft" / "New" / "Later.md", true},
        {"the root itself", root, root, false},
        {"the root with a trailing separator", root, root / "", false},
        {"a root given with a trailing separator", root / "", root / "Draft" / "Scene.md", true},
        {"folder link leaving the project", root, root / "Out" / "Secret.md", false},
        {"not-yet-written file below a link leaving", root, root / "Out" / "New.md", false},
        {"file link leaving the project", root, root / "Leak.md", false},
        {"link staying inside", root, root / "Again" / "Scene.md", true},
        {"dot-dot climbing out", root, root / "Draft" / ".." / ".." / "Elsewhere" / "Secret.md", false},
        {"dot-dot staying inside", root, root / "Draft" / ".." / "Draft" / "Scene.md", true},
        {"dot-dot onto the root", root, root / "Draft" / "..", false},
        {"a sibling folder", root, outside / "Secret.md", false},
        {"a sibling whose name starts like the root", root, tmp.path() / "Novel2" / "a.md", false},
        {"root through a link, path through the real folder", linked_root, root / "Draft" / "Scene.md", true},
        {"root through the real folder, path through a link", root, linked_root / "Draft" / "Scene.md", true},
        {"link leaving, under a linked root", linked_root, linked_root / "Out" / "Secret.md", false},
        {"plain file under a linked root", linked_root, linked_root / "Draft" / "Scene.md", true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_inside_root(c.root, c.path), c.inside) << c.name;
}

TEST_F(InsideRootTest, RelativeRootsAndPathsResolveFromTheWorkingFolder) {
    const fs::path before = fs::current_path();
    fs::current_path(tmp.path());
    const bool plain = is_inside_root("Novel", "Novel/Draft/Scene.md");
    const bool leaving = is_inside_root("Novel", "Novel/Out/Secret.md");
    const bool mixed = is_inside_root("Novel", root / "Draft" / "Scene.md");
    fs::current_path(before);
    EXPECT_TRUE(plain);
    EXPECT_FALSE(leaving);
    EXPECT_TRUE(mixed);
}

TEST_F(InsideRootTest, ResolveInsideRefusesWhatLeaves) {
    EXPECT_EQ(resolve_inside(root, "Draft/Scene.md"), root / "Draft" / "Scene.md");
    EXPECT_FALSE(resolve_inside(root, "Out/Secret.md"));
    EXPECT_FALSE(resolve_inside(root, "Leak.md"));
    EXPECT_FALSE(resolve_inside(root, "../Elsewhere/Secret.md"));
    EXPECT_TRUE(resolve_inside(root, "Again/Scene.md"));
}

// One walk of the folder answers the containment question for the paths it saw; it must answer
// as resolve_inside does for every path, whatever the walk saw or left out.
TEST_F(InsideRootTest, TheWalkedTreeAnswersAsResolveInsideDoes) {
    write(root / ".vantrel" / "index-note.md", "x");
    write(root / "Trash" / "Old.md", "x");
    write(root / "C:drive.md", "x");
    write(root / "..\\climb.md", "x");
    fs::create_symlink(root / "Draft" / "Scene.md", root / "Near.md");  // a file link staying inside
    // With stamps every entry is examined; without, the listing's kinds are taken as they come.
    for (const bool stamps : {true, false}) {
        SCOPED_TRACE(stamps ? "with stamps" : "without stamps");
        const PlainTree walked = walk_plain_tree(root, stamps);

        // Only what was reached without a link, and nothing below a dot folder or the Trash.
        for (const char* seen : {"Draft", "Draft/Scene.md", "C:drive.md", "..\\climb.md"})
            EXPECT_TRUE(walked.contains(seen)) << seen;
        for (const char* unseen : {"Out", "Out/Secret.md", "Leak.md", "Again", "Again/Scene.md", "Near.md",
                                   ".vantrel/index-note.md", "Trash/Old.md"})
            EXPECT_FALSE(walked.contains(unseen)) << unseen;
        EXPECT_TRUE(walked.at("Draft").folder);
        EXPECT_FALSE(walked.at("Draft/Scene.md").folder);
        if (stamps) {
            EXPECT_EQ(walked.at("Draft/Scene.md").stamp, util_io::file_stamp(root / "Draft" / "Scene.md"));
        }

        for (const char* rel : {"Draft/Scene.md", "Draft", "Out/Secret.md", "Leak.md", "Again/Scene.md", "Near.md",
                                "C:drive.md", "..\\climb.md", "../Elsewhere/Secret.md", "Draft/../Draft/Scene.md",
                                "Draft//Scene.md", "Trash/Old.md", ".vantrel/index-note.md", "Missing.md", ""})
            EXPECT_EQ(resolve_inside(root, rel, walked), resolve_inside(root, rel)) << rel;
    }
}

// The documents a page may name: a plain Markdown file of the project, of its story bible when an
// entry is asked for; each refusal names its reason and the path as given.
TEST_F(InsideRootTest, PagesNameOnlyMarkdownDocumentsInsideTheProject) {
    write(root / "StoryBible" / "People" / "Ann.md", "x");
    write(root / "Draft" / "notes.txt", "x");
    fs::create_directory(root / "Draft" / "Folder.md");
    fs::create_directory_symlink(root / "Draft", root / "StoryBible" / "Drafts");  // an entry path leading out of the bible
    struct Case {
        const char* path;
        bool bible;
        const char* rel;  // the accepted document's relative path, or null
        const char* refusal;
    };
    const Case cases[] = {
        {"Draft/Scene.md", false, "Draft/Scene.md", nullptr},
        {"./Draft//Scene.md", false, "Draft/Scene.md", nullptr},
        {"Draft\\Scene.md", false, "Draft/Scene.md", nullptr},
        {"Again/Scene.md", false, "Again/Scene.md", nullptr},
        {"StoryBible/People/Ann.md", true, "StoryBible/People/Ann.md", nullptr},
        {"StoryBible/People/Ann.md", false, "StoryBible/People/Ann.md", nullptr},
        {"", false, nullptr, "invalid path: "},
        {"../Elsewhere/Secret.md", false, nullptr, "invalid path: ../Elsewhere/Secret.md"},
        {"/abs/Scene.md", false, nullptr, "invalid path: /abs/Scene.md"},
        {"Draft/notes.txt", false, nullptr, "not a Markdown document: Draft/notes.txt"},
        {"Draft/Scene.md", true, nullptr, "not a story-bible entry: Draft/Scene.md"},
        {"StoryBible/Drafts/Scene.md", true, nullptr, "not a story-bible entry: StoryBible/Drafts/Scene.md"},
        {"Out/Secret.md", false, nullptr, "path outside the project: Out/Secret.md"},
        {"Leak.md", false, nullptr, "path outside the project: Leak.md"},
        {"Draft/Missing.md", false, nullptr, "no such document: Draft/Missing.md"},
        {"Draft/Folder.md", false, nullptr, "no such document: Draft/Folder.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto doc = resolve_project_document(root, c.path, c.bible);
        if (c.rel) {
            ASSERT_TRUE(doc) << doc.error();
            EXPECT_EQ(doc->rel, c.rel);
            EXPECT_EQ(doc->file, *resolve_inside(root, c.rel));
        } else {
            ASSERT_FALSE(doc) << doc->rel;
            EXPECT_EQ(doc.error(), c.refusal);
        }
    }
}

TEST_F(InsideRootTest, AProjectIdNamesTheProjectOnlyAsTheSameFolder) {
    fs::create_directories(outside);
    EXPECT_TRUE(names_project(root, root.string()));
    EXPECT_TRUE(names_project(root, linked_root.string()));  // the same folder through a link
    EXPECT_TRUE(names_project(root, (root / "Draft" / "..").string()));
    EXPECT_FALSE(names_project(root, ""));
    EXPECT_FALSE(names_project(root, outside.string()));
    EXPECT_FALSE(names_project(root, (root / "Draft").string()));
    EXPECT_FALSE(names_project(root, (tmp.path() / "Missing").string()));
}

// Removal below a guard folder: what lies within goes, whatever leads out is refused untouched.
TEST_F(InsideRootTest, RemoveWithinRemovesOnlyWhatLiesInsideTheGuard) {
    const fs::path guard = root / "Draft";
    write(guard / "Chapter" / "One.md", "x");
    write(root / "Other" / "Keep.md", "x");
    fs::create_directory_symlink(outside, guard / "Away");   // a link inside the guard leading out
    fs::create_symlink("loop", root / "Other" / "loop");     // a link that never resolves
    struct Case {
        const char* name;
        fs::path target;
        bool refused;
        fs::path gone;  // what no longer exists afterwards (empty: nothing checked)
    };
    const std::vector<Case> cases = {
        {"a file inside", guard / "Scene.md", false, guard / "Scene.md"},
        {"a folder with what it holds", guard / "Chapter", false, guard / "Chapter" / "One.md"},
        {"nothing there", guard / "Missing.md", false, {}},
        {"a sibling folder", root / "Other", true, {}},
        {"a sibling reached through ..", guard / ".." / "Other", true, {}},
        {"an unresolvable link reached through ..", guard / ".." / "Other" / "loop", true, {}},
        {"a link inside leading out", guard / "Away", true, {}},
        {"the guard's parent", root, true, {}},
        {"the guard itself", guard, false, guard},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Removal r = remove_within(guard, c.target);
        EXPECT_EQ(r.refused, c.refused);
        EXPECT_FALSE(r.error) << r.error.message();
        if (!c.gone.empty()) EXPECT_FALSE(fs::exists(fs::symlink_status(c.gone)));
        EXPECT_TRUE(fs::exists(root / "Other" / "Keep.md"));
        EXPECT_TRUE(fs::exists(outside / "Secret.md"));
        EXPECT_TRUE(fs::is_symlink(root / "Other" / "loop"));
    }
}

}  // namespace
}  // namespace vantrel::project_lifecycle::testing

// A layout path is refused for a ".." component only; a name that merely holds two dots is one.
TEST(LayoutPaths, OnlyADotDotComponentClimbs) {
    for (const char* ok : {"Draft/Scene.md", "a..b.md", "...", "Draft/...md", "..x/y.md", "x/y..", "Draft/.hidden"})
        EXPECT_TRUE(vantrel::project_lifecycle::is_safe_layout_path(ok)) << ok;
    for (const char* climbs : {"..", "../x.md", "Draft/..", "Draft/../x.md", "Draft\\..\\x.md", "a/b/..\\c", "x/.."})
        EXPECT_FALSE(vantrel::project_lifecycle::is_safe_layout_path(climbs)) << climbs;
}
