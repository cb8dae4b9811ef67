// Index alignment with the layout, the full rebuild and the story-bible derivations, over a real
// index.
#include "lifecycle_fixture.hpp"
#include "vantrel/db_index/derived_facts.hpp"
#include "vantrel/project_lifecycle/align.hpp"
#include "vantrel/project_lifecycle/rebuild.hpp"
#include "vantrel/project_manager/folder_meta.hpp"

namespace vantrel::project_lifecycle::testing {
namespace {
using project_manager::NodeKind;

// The title `T` marks a row made by hand: when a test later finds the file's own title instead,
// the row was re-read from disk.
db_index::NodeRow row(const std::string& ulid, const std::string& path, const std::string& kind = "document",
                      std::optional<std::string> parent = std::nullopt) {
    db_index::NodeRow r;
    r.ulid = ulid;
    r.kind = kind;
    r.disk_path = path;
    r.title = "T";
    r.parent_ulid = std::move(parent);
    return r;
}

std::string body_of(db_index::Connection& conn, const std::string& ulid) {
    auto st = conn.prepare("SELECT body FROM doc_fts WHERE ulid = ?1");
    st.bind(1, ulid);
    return st.step() ? st.text(0) : "<none>";
}


class AlignTest : public ProjectTest {
protected:
    std::size_t align(std::vector<LayoutEntry> entries) {
        return align_index_with_layout(conn, root, entries);
    }
    db_index::Connection conn = index();
};

// The row at `Part` has id 9, while the layout and the folder's own metadata agree on id 1. That
// agreement lets the row take the new id, and the test checks that the child's parent link, the
// full-text body and the theme link move with it.
TEST_F(AlignTest, RekeysARowAndEverythingThatPointsAtIt) {
    write(root / "Part" / ".folder.json", project_manager::write_folder_meta_json({id(1), "Part", std::nullopt}));
    write(root / "Part" / "Child.md", doc(id(3), "Child"));
    db_index::upsert_node(conn, row(id(9), "Part", "folder"));
    db_index::upsert_node(conn, row(id(3), "Part/Child.md", "document", id(9)));
    db_index::update_fts_body(conn, id(9), "folder body");
    db_index::update_fts_body(conn, id(3), "child body");
    db_index::replace_keywords(conn, id(9), {"k"});
    // The link leads from the scene to id 9, so it would dangle if only the node row changed its
    // id.
    db_index::replace_craft_links(conn, id(3), {{"theme", id(9), std::nullopt}});

    // One change, not two: the child's entry already agrees on path and id, and its new parent
    // comes with the folder's re-key.
    EXPECT_EQ(align({{"Part", id(1), std::nullopt, "folder"}, {"Part/Child.md", id(3), std::nullopt, "document"}}), 1u);
    EXPECT_EQ(db_index::get_node_by_path(conn, "Part")->ulid, id(1));
    EXPECT_EQ(db_index::get_node(conn, id(3)).parent_ulid, id(1));
    EXPECT_EQ(body_of(conn, id(1)), "folder body");
    EXPECT_EQ(body_of(conn, id(3)), "child body");
    EXPECT_EQ(db_index::theme_links_for_scene(conn, id(3)).at(0).first, id(1));
    // Aligned now: a second run changes nothing.
    EXPECT_EQ(align({{"Part", id(1), std::nullopt, "folder"}}), 0u);
}

TEST_F(AlignTest, LeavesRowsAloneWhenTheFileOrTheIndexDisagrees) {
    write(root / "A.md", doc(id(7), "A"));  // the file claims a third id
    db_index::upsert_node(conn, row(id(2), "A.md"));
    // Layout says 1, index says 2 and file says 7, so nothing confirms the layout's id.
    EXPECT_EQ(align({{"A.md", id(1), std::nullopt, "document"}}), 0u);
    EXPECT_EQ(db_index::get_node_by_path(conn, "A.md")->ulid, id(2));

    // The layout's ulid already names another path, while another row sits at this one.
    write(root / "B.md", "plain");
    // `B.md` claims no id itself, yet id 4 can't be given to its row because that id belongs to
    // `Elsewhere.md`.
    db_index::upsert_node(conn, row(id(3), "B.md"));
    db_index::upsert_node(conn, row(id(4), "Elsewhere.md"));
    EXPECT_EQ(align({{"B.md", id(4), std::nullopt, "document"}}), 0u);
    EXPECT_EQ(db_index::get_node(conn, id(4)).disk_path, "Elsewhere.md");
}

// A file the index has no row for is indexed unless the id its start claims already names another
// file's row; only the start is looked at for the claim (an id past it claims nothing).
TEST_F(AlignTest, ANewFileIsIndexedUnlessItsStartClaimsAnotherFilesId) {
    db_index::upsert_node(conn, row(id(4), "Elsewhere.md"));
    write(root / "Elsewhere.md", doc(id(4), "Elsewhere"));
    write(root / "Claims.md", doc(id(4), "Claims", "taken words\n"));
    write(root / "Own.md", doc(id(21), "Own", "own words\n"));
    write(root / "Bare.md", "no front matter at all\n");
    // The 9000-character synopsis puts the id line beyond the part that is searched for a claim,
    // so this file isn't turned away although id 4 is taken.
    write(root / "Long.md", "---\ntitle: Long\nsynopsis: " + std::string(9000, 'x') + "\nid: " + id(4) + "\n---\nlong words\n");
    // nullopt stands for a file that must stay without a row; the others name the id the row must
    // have.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Claims.md", std::nullopt}, {"Own.md", id(21)}, {"Bare.md", id(22)}, {"Long.md", id(23)}};
    std::vector<LayoutEntry> entries;
    // The layout offers ids 20 to 23 in the order of the cases, so `Own.md` gets 21, the same id
    // as in its front matter.
    for (int n = 0; const auto& [path, _] : cases) entries.push_back({path, id(20 + n++), std::nullopt, "document"});
    EXPECT_EQ(align(entries), 3u);
    for (const auto& [path, ulid] : cases) {
        const std::optional<db_index::NodeRow> got = db_index::get_node_by_path(conn, path);
        ASSERT_EQ(got.has_value(), ulid.has_value()) << path;
        if (!got) continue;
        EXPECT_EQ(got->ulid, *ulid) << path;
        EXPECT_EQ(got->content_hash, util_io::content_hash(read(root / path))) << path;
    }
    EXPECT_EQ(db_index::get_node(conn, id(4)).disk_path, "Elsewhere.md");
    EXPECT_EQ(body_of(conn, id(23)), "long words\n");
}

// Covers the ways an entry can act or be passed over: a row found by id takes the new path, an
// existing folder, image or document without a row gets one, and a missing file or a path out of
// the project gets none.
TEST_F(AlignTest, RepathsSeedsAndIndexes) {
    write(root / "Moved.md", doc(id(5), "Moved title"));
    db_index::upsert_node(conn, row(id(5), "Old place.md"));
    fs::create_directories(root / "StoryBible" / "People");
    write(root / "pic.png", "img");
    write(root / "New.md", doc(id(6), "New"));

    std::vector<LayoutEntry> entries = {
        {"Moved.md", id(5), std::nullopt, "document"},
        {"StoryBible", id(10), std::nullopt, "folder"},
        {"StoryBible/People", id(11), "cast", "folder"},
        {"pic.png", id(12), std::nullopt, "image"},
        {"New.md", id(6), std::nullopt, "document"},
        {"Missing.md", id(13), std::nullopt, "document"},
        {"../escape.md", id(14), std::nullopt, "document"},
    };
    // Moved.md, the two folders, pic.png and New.md make five; Missing.md and ../escape.md add
    // nothing.
    EXPECT_EQ(align(entries), 5u);
    auto moved = db_index::get_node(conn, id(5));
    EXPECT_EQ(moved.disk_path, "Moved.md");
    EXPECT_EQ(moved.title, "Moved title");  // re-read after the re-path
    auto folder = db_index::get_node(conn, id(11));
    EXPECT_EQ(folder.kind, "folder");
    EXPECT_EQ(folder.title, "People");
    EXPECT_EQ(folder.scope, "bible");
    EXPECT_EQ(folder.section_type, "cast");
    EXPECT_EQ(folder.content_hash, "");
    EXPECT_EQ(folder.order_index, 0);
    EXPECT_FALSE(folder.parent_ulid);
    // The StoryBible folder itself counts as manuscript; the bible scope begins with what lies
    // inside it.
    EXPECT_EQ(db_index::get_node(conn, id(10)).scope, "manuscript");
    EXPECT_EQ(db_index::get_node(conn, id(12)).kind, "image");
    EXPECT_EQ(db_index::get_node(conn, id(6)).title, "New");
    EXPECT_FALSE(db_index::get_node_by_path(conn, "Missing.md"));
}

// Parent links: a link already right is kept, a wrong or missing one is set, a parent the index
// has no row for leaves the row at the top level, and when the layout names one id twice the
// later entry decides, as writing every entry in turn would.
TEST_F(AlignTest, ParentLinksFollowTheLayoutEntryByEntry) {
    for (int n = 1; n <= 3; ++n) db_index::upsert_node(conn, row(id(n), "F" + std::to_string(n), "folder"));
    db_index::upsert_node(conn, row(id(10), "F1/Kept.md", "document", id(1)));
    // This row keeps the path `F1/Moved.md` while its entry says `F2/Moved.md`, so the entry has
    // to be matched by id.
    db_index::upsert_node(conn, row(id(11), "F1/Moved.md", "document", id(1)));
    db_index::upsert_node(conn, row(id(12), "Orphan.md", "document", id(1)));
    // Starts under id 3, and the layout says 1 and then 3. Comparing both entries only with the
    // starting link would write 1 and then skip 3 as already right.
    db_index::upsert_node(conn, row(id(13), "Twice.md", "document", id(3)));
    // Starts under id 2 although its entry has no parent, so the link must be cleared.
    db_index::upsert_node(conn, row(id(14), "Top.md", "document", id(2)));
    const std::vector<LayoutEntry> entries = {
        {"F1/Kept.md", id(10), std::nullopt, "document", id(1)},
        {"F2/Moved.md", id(11), std::nullopt, "document", id(2)},
        {"Orphan.md", id(12), std::nullopt, "document", id(99)},
        {"Twice.md", id(13), std::nullopt, "document", id(1)},
        {"Twice.md", id(13), std::nullopt, "document", id(3)},
        {"Top.md", id(14), std::nullopt, "document", std::nullopt},
        {"Missing.md", id(15), std::nullopt, "document", id(1)},
    };
    align_parents_with_layout(conn, entries);
    const std::vector<std::pair<int, std::optional<std::string>>> expected = {
        {10, id(1)}, {11, id(2)}, {12, std::nullopt}, {13, id(3)}, {14, std::nullopt}};
    for (const auto& [n, parent] : expected) EXPECT_EQ(db_index::get_node(conn, id(n)).parent_ulid, parent) << n;
    EXPECT_THROW(db_index::get_node(conn, id(15)), db_index::IndexError);
}

// An index that already matches the layout is left as it is; once the alignment has changed a
// row, later entries see the change (a re-path moves a row another entry then finds at its path).
TEST_F(AlignTest, AnAlignedIndexStaysAndChangesAreSeenByLaterEntries) {
    write(root / "A.md", doc(id(1), "A"));
    write(root / "B.md", doc(id(2), "B"));
    db_index::upsert_node(conn, row(id(1), "A.md"));
    db_index::upsert_node(conn, row(id(2), "B.md"));
    // The rows differ from the files in title, yet only path and id decide whether there is
    // something to align.
    EXPECT_EQ(align({{"A.md", id(1), std::nullopt, "document"}, {"B.md", id(2), std::nullopt, "document"}}), 0u);
    EXPECT_EQ(db_index::get_node(conn, id(1)).title, "T");  // not re-read

    // The first entry re-paths id 1's row onto C.md; the second, naming id 1 at A.md again, must
    // find A.md without its row and move the row back, not trust what was read before.
    write(root / "C.md", doc(id(1), "C"));
    // Two changes although the row ends where it started: A.md to C.md, then back.
    EXPECT_EQ(align({{"C.md", id(1), std::nullopt, "document"}, {"A.md", id(1), std::nullopt, "document"}}), 2u);
    EXPECT_EQ(db_index::get_node(conn, id(1)).disk_path, "A.md");
    EXPECT_FALSE(db_index::get_node_by_path(conn, "C.md"));
}

// A broken project.json gives no layout to compare with, and the result is a count of zero, not an
// exception.
TEST_F(AlignTest, LayoutThatCannotBeLoadedAlignsNothing) {
    write(root / "project.json", "[broken");
    EXPECT_EQ(align_index(conn, root), 0u);
}

class RebuildTest : public ProjectTest {
protected:
    db_index::Connection conn = index();
};

// One rebuild has to index the files and also derive theme links, the craft scaffold and
// relationships from their front matter; later rebuilds of the changed scene must take the derived
// rows away again.
TEST_F(RebuildTest, IndexesFilesAndDerivesStoryBibleFacts) {
    settings();
    const std::string scene = id(1), theme = id(2), beat = id(3), other = id(4), character = id(5);
    write(root / "Ch.md", doc(scene, "Scene one"));
    // The scene is named twice and the first meaning stays; `nope` isn't an id and yields no link.
    write(root / "StoryBible" / "Theme.md",
          doc(theme, "Theme", "", "type: Theme\nappears_in:\n  - scene: " + scene + "\n    meaning: first\n  - scene: " +
                                      scene + "\n    meaning: second\n  - scene: nope\n"));
    // The type is matched whatever its case, `bad` is dropped as no id, and the marker splits at
    // its first colon: `save` and `the:cat`.
    write(root / "StoryBible" / "Scene.md",
          doc(other, "Scene", "", "type: SCENE\nbeats_fulfilled:\n  - " + beat + "\n  - bad\nscaffolded_by: save:the:cat\n"));
    // The first target is wrapped in a link marker, the second is the bare id. Both mean the same
    // scene and type, so one relationship remains with the first label, `beats`; the third has no
    // target and is left out.
    write(root / "StoryBible" / "Ann.md",
          doc(character, "Ann", "", "type: character\nrelationships:\n  - target: \"<!--wl:" + scene +
                                        "|Scene-->\"\n    type: rival\n    forwardLabel: beats\n  - target: " + scene +
                                        "\n    type: rival\n    forwardLabel: ignored\n  - type: friend\n"));
    write(root / "StoryBible" / "NoId.md", "---\ntitle: x\nrelationships:\n  - target: " + scene + "\n    type: ally\n---\n");
    write(root / "Trash" / "Gone.md", doc(id(8), "Gone"));
    write(root / ".vantrel" / "hidden.md", "x");

    // Five files count: Ch, Theme, Scene, Ann and NoId. Trash and the dot folder are passed over.
    EXPECT_EQ(rebuild_index(conn, root), 5u);
    EXPECT_FALSE(db_index::get_node_by_path(conn, "Trash/Gone.md"));
    EXPECT_TRUE(db_index::get_node_by_path(conn, "StoryBible/NoId.md"));
    auto links = db_index::theme_links_for_scene(conn, scene);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].first, theme);
    EXPECT_EQ(links[0].second, "first");
    auto st = conn.prepare("SELECT family, methodology_id FROM craft_scaffold WHERE node_ulid = ?1");
    st.bind(1, other);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "save");
    EXPECT_EQ(st.text(1), "the:cat");
    auto rel = db_index::find_relationship(conn, character, scene, "rival");
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->forward_label, "beats");
    // No file carries the beat's id, yet the fulfilment is recorded as a relationship.
    EXPECT_TRUE(db_index::find_relationship(conn, other, beat, "fulfills"));
    EXPECT_EQ(db_index::relationships_of_node(conn, character).size(), 1u);

    // A marker without a colon names no family: no row, as a rebuild from an empty index has none
    // (the same on every road into the index); no key deletes it too; a scene without beats loses them.
    write(root / "StoryBible" / "Scene.md", doc(other, "Scene", "", "type: scene\nscaffolded_by: nocolon\n"));
    rebuild_index(conn, root);
    st.reset();
    st.bind(1, other);
    EXPECT_FALSE(st.step());
    EXPECT_FALSE(db_index::find_relationship(conn, other, beat, "fulfills"));
    write(root / "StoryBible" / "Scene.md", doc(other, "Scene", "", "type: scene\n"));
    rebuild_index(conn, root);
    st.reset();
    st.bind(1, other);
    EXPECT_FALSE(st.step());
}

// A file without an id keeps the id of the row at its path, here 20, so links to it hold across a
// rebuild. Rows whose file is gone aren't removed.
TEST_F(RebuildTest, KeepsIdentitiesAndRowsOfVanishedFiles) {
    write(root / "A.md", "no id");
    db_index::upsert_node(conn, row(id(20), "A.md"));
    db_index::upsert_node(conn, row(id(21), "Vanished.md"));
    rebuild_index(conn, root);
    EXPECT_EQ(db_index::get_node_by_path(conn, "A.md")->ulid, id(20));
    EXPECT_TRUE(db_index::get_node_by_path(conn, "Vanished.md"));
}

TEST_F(RebuildTest, EmptyProjectAndUnscannableFolder) {
    EXPECT_EQ(rebuild_index(conn, root), 0u);
    EXPECT_THROW(rebuild_index(conn, root / "missing"), RebuildError);
}

TEST_F(RebuildTest, RelationshipsFollowOnlyTheEntrysOwnFile) {
    const std::string a = id(1), b = id(2);
    write(root / "StoryBible" / "A.md", doc(a, "A", "", "relationships:\n  - target: " + b + "\n    type: sibling\n"));
    write(root / "StoryBible" / "B.md", doc(b, "B"));
    // derive_bible_relationships is called without a rebuild, so the rows it works from are put in
    // by hand.
    for (const auto& [u, path] : {std::pair{a, "StoryBible/A.md"}, std::pair{b, "StoryBible/B.md"}, std::pair{id(3), "Beat.md"}})
        db_index::upsert_node(conn, row(u, path));
    // This link exists in the index alone, with nothing in A.md behind it, so a pass that cleared
    // all of A's relationships would lose it.
    db_index::replace_fulfills(conn, a, {id(3)});
    derive_bible_relationships(conn, root);
    EXPECT_TRUE(db_index::find_relationship(conn, a, b, "sibling"));
    write(root / "StoryBible" / "A.md", doc(a, "A"));
    derive_bible_relationships(conn, root);
    EXPECT_FALSE(db_index::find_relationship(conn, a, b, "sibling"));
    EXPECT_TRUE(db_index::find_relationship(conn, a, id(3), "fulfills"));  // fulfilments are not touched
}

// The rows are inserted without bodies, which gives each an empty full-text entry for the backfill
// to fill.
TEST_F(RebuildTest, BackfillRestoresMissingBodiesOnly) {
    write(root / "A.md", doc(id(1), "A", "\nthe body\n"));
    write(root / "Blank.md", doc(id(2), "Blank", "  \n"));
    write(root / "trash" / "T.md", doc(id(3), "T", "trashed"));
    write(tmp.path() / "secret.md", "secret body");
    db_index::upsert_node(conn, row(id(1), "A.md"));
    db_index::upsert_node(conn, row(id(2), "Blank.md"));
    db_index::upsert_node(conn, row(id(3), "trash/T.md"));
    // The path leads out of the project root, so its text must not reach the index.
    db_index::upsert_node(conn, row(id(4), "../secret.md"));
    db_index::upsert_node(conn, row(id(5), "Gone.md"));
    // Only A.md counts: Blank.md has nothing but spaces, `trash` is passed over in lower case too,
    // and Gone.md has no file.
    EXPECT_EQ(backfill_missing_fts_bodies(conn, root), 1u);
    EXPECT_EQ(body_of(conn, id(1)), "the body\n");
    EXPECT_EQ(body_of(conn, id(2)), "");
    EXPECT_EQ(body_of(conn, id(4)), "");
    EXPECT_EQ(backfill_missing_fts_bodies(conn, root), 0u);
}

}  // namespace
}  // namespace vantrel::project_lifecycle::testing
