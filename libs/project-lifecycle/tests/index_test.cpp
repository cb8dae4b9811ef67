// File indexing and the project file scan over real files and a real index.
#include <algorithm>
#include <functional>
#include <sys/stat.h>

#include "lifecycle_fixture.hpp"
#include "vantrel/db_index/derived_facts.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/project_lifecycle/file_index.hpp"
#include "vantrel/project_lifecycle/paths.hpp"
#include "vantrel/project_lifecycle/rebuild.hpp"

namespace vantrel::project_lifecycle::testing {
namespace {

// None means there is no doc_fts row at all, which differs from a row with an empty body; callers
// for which both will do compare value_or("").
std::optional<std::string> indexed_body_of(db_index::Connection& conn, const std::string& ulid) {
    auto st = conn.prepare("SELECT body FROM doc_fts WHERE ulid = ?1");
    st.bind(1, ulid);
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

std::vector<std::string> keywords_of(db_index::Connection& conn, const std::string& ulid) {
    auto st = conn.prepare("SELECT keyword FROM node_keyword WHERE node_ulid = ?1 ORDER BY keyword");
    st.bind(1, ulid);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
}

class IndexFileTest : public ProjectTest {};

// One file's bytes and the row expected from them. The cases fill it by position, so the order of
// the fields must match each brace list.
struct DocCase {
    const char* name;
    std::string bytes;
    std::string ulid;  // empty: a fresh ULID is expected
    std::string title;
    std::optional<std::string> synopsis;
    std::optional<std::string> language;
    std::optional<std::string> entry_type;
    std::string body;
};

// Documents take the one derivation of the index rows: the front matter as the document reader
// reads it (quotes and line endings included), line scans only where it does not parse.
TEST_F(IndexFileTest, DocumentRowsFollowTheFrontMatter) {
    // A title is sought in the front matter, then the first heading, then the file name: with
    // neither, Case.md gives Case, while a title line left blank counts as given and beats the
    // heading below it. For language the first line with a value wins: fr over a later de, but es
    // when the line before it is empty.
    const std::vector<DocCase> cases = {
        {"full front matter",
         doc(id(1), "\"Alpha\"", "Body text.\n", "synopsis: \"Short\"\nlanguage: fr\nlanguage: de\ntype: character\n"),
         id(1), "Alpha", "Short", "fr", "character", "Body text.\n"},
        {"no front matter takes the first heading", "Intro\n# The Heading \nmore\n", "", "The Heading", std::nullopt,
         std::nullopt, std::nullopt, "Intro\n# The Heading \nmore\n"},
        {"empty title stays empty", "---\nid: " + id(2) + "\ntitle:\n---\n# Heading\n", id(2), "", std::nullopt,
         std::nullopt, std::nullopt, "# Heading\n"},
        {"quoted id is the id the reader sees", "---\nid: \"" + id(3) + "\"\n---\nx\n", id(3), "Case", std::nullopt,
         std::nullopt, std::nullopt, "x\n"},
        {"CRLF front matter reads as LF", "---\r\nid: " + id(4) + "\r\ntitle: T\r\n---\r\nBody\r\n", id(4), "T",
         std::nullopt, std::nullopt, std::nullopt, "Body\n"},
        {"unparseable front matter falls back to line scans", "---\nid: " + id(6) + "\ntitle: Scan\nlanguage: [x\n---\nB\n",
         id(6), "Scan", std::nullopt, "[x", std::nullopt, "B\n"},
        {"empty language lets the next line decide", "---\nid: " + id(5) + "\nlanguage:\nlanguage: \"es\"\n---\n\n\nB",
         id(5), "Case", std::nullopt, "es", std::nullopt, "B"},
    };
    auto conn = index();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty folder and an empty node table. A document row still at Case.md
        // would pass its ULID on to the next case, which would then fail its id check. write makes
        // the folder again.
        fs::remove_all(root);
        write(root / "Case.md", c.bytes);
        conn.exec("DELETE FROM node");
        index_file(conn, root, root / "Case.md", {});
        auto row = db_index::get_node_by_path(conn, "Case.md");
        ASSERT_TRUE(row);
        if (c.ulid.empty()) {
            EXPECT_TRUE(platform::is_valid_ulid(row->ulid)) << row->ulid;
        } else {
            EXPECT_EQ(row->ulid, c.ulid);
        }
        EXPECT_EQ(row->kind, "document");
        EXPECT_EQ(row->title, c.title);
        EXPECT_EQ(row->synopsis, c.synopsis);
        EXPECT_EQ(row->language, c.language);
        EXPECT_EQ(row->entry_type, c.entry_type);
        EXPECT_EQ(row->scope, "manuscript");
        EXPECT_EQ(indexed_body_of(conn, row->ulid), c.body);
    }
}

// A.md has three ids to choose from: 50 in its row, 1 in its front matter and 60 in the layout;
// the row wins. B.md has no row and no id in its text, so the layout's 61 is left.
TEST_F(IndexFileTest, IdentityComesFromTheExistingRowThenTheFileThenTheLayout) {
    auto conn = index();
    write(root / "A.md", doc(id(1), "A", "one two three\n"));
    // The order 7 and the section type scene appear nowhere in the file, so they survive only if
    // indexing carries them over from this row. Title and status are planted to be replaced by
    // what the file says.
    db_index::NodeRow existing;
    existing.ulid = id(50);
    existing.kind = "document";
    existing.disk_path = "A.md";
    existing.title = "Old";
    existing.parent_ulid = std::nullopt;
    existing.order_index = 7;
    existing.section_type = "scene";
    existing.status = "draft";
    db_index::upsert_node(conn, existing);

    index_file(conn, root, root / "A.md", {{"A.md", id(60)}});
    auto row = db_index::get_node_by_path(conn, "A.md");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->ulid, id(50));  // the row's identity survives a front matter naming another id
    EXPECT_EQ(row->title, "A");
    EXPECT_EQ(row->order_index, 7);
    EXPECT_EQ(row->section_type, "scene");
    // No status line: none, exactly what a rebuild from an empty index gives the file.
    EXPECT_EQ(row->status, std::nullopt);
    EXPECT_EQ(row->word_count, 3);

    write(root / "B.md", "no id at all\n");
    index_file(conn, root, root / "B.md", {{"B.md", id(61)}});
    EXPECT_EQ(db_index::get_node_by_path(conn, "B.md")->ulid, id(61));
    EXPECT_EQ(db_index::get_node_by_path(conn, "B.md")->title, "B");
}

// A canvas takes its id and name from its JSON header, while an image is titled by its file name.
// An empty canvas name falls back to the file name with the whole .flow.json taken off:
// Map.flow.json gives Map, not Map.flow.
TEST_F(IndexFileTest, CanvasesAndImages) {
    auto conn = index();
    write(root / "Plot" / "Map.flow.json", R"({"header":{"canvasId":")" + id(7) + R"(","name":""}})");
    index_file(conn, root, root / "Plot" / "Map.flow.json", {});
    auto canvas = db_index::get_node_by_path(conn, "Plot/Map.flow.json");
    ASSERT_TRUE(canvas);
    EXPECT_EQ(canvas->ulid, id(7));
    EXPECT_EQ(canvas->kind, "canvas");
    EXPECT_EQ(canvas->title, "Map");
    EXPECT_EQ(indexed_body_of(conn, id(7)).value_or(""), "");

    // A header that names another id replaces the row at that path.
    write(root / "Plot" / "Map.flow.json", R"({"header":{"canvasId":")" + id(8) + R"(","name":"Board"}})");
    // Here the file beats the row, the other way round from a document: the header's id 8 takes
    // the path over from id 7.
    index_file(conn, root, root / "Plot" / "Map.flow.json", {});
    canvas = db_index::get_node_by_path(conn, "Plot/Map.flow.json");
    EXPECT_EQ(canvas->ulid, id(8));
    EXPECT_EQ(canvas->title, "Board");
    // get_node throws for an unknown ULID where get_node_by_path returns none. The throw shows
    // that the row of id 7 was removed, not left beside the new one.
    EXPECT_THROW(db_index::get_node(conn, id(7)), db_index::IndexError);

    write(root / "StoryBible" / "face.png", "\x89PNG");
    index_file(conn, root, root / "StoryBible" / "face.png", {});
    auto image = db_index::get_node_by_path(conn, "StoryBible/face.png");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->kind, "image");
    EXPECT_EQ(image->title, "face");
    EXPECT_EQ(image->scope, "bible");
    EXPECT_EQ(image->word_count, 0);
    EXPECT_TRUE(keywords_of(conn, image->ulid).empty());
}

TEST_F(IndexFileTest, KeywordsOnlyForStoryBibleDocuments) {
    auto conn = index();
    write(root / "StoryBible" / "Ann.md", doc(id(1), "Ann", "", "tags:\n  - hero\n  - \"lead\"\nother: x\n"));
    write(root / "Ch.md", doc(id(2), "Ch", "", "tags: [a, b]\n"));
    index_file(conn, root, root / "StoryBible" / "Ann.md", {});
    // Planted between two runs over the same file: the second must replace the whole set, so stale
    // goes and only hero and lead, its quotes removed, remain.
    db_index::replace_keywords(conn, id(1), {"stale"});
    index_file(conn, root, root / "StoryBible" / "Ann.md", {});
    index_file(conn, root, root / "Ch.md", {});
    EXPECT_EQ(keywords_of(conn, id(1)), (std::vector<std::string>{"hero", "lead"}));
    EXPECT_TRUE(keywords_of(conn, id(2)).empty());
    EXPECT_EQ(db_index::get_node(conn, id(1)).scope, "bible");
}

TEST_F(IndexFileTest, InvalidUtf8DocumentHasNoBodyAndNoWords) {
    auto conn = index();
    // The bytes ff and fe never occur in UTF-8. The front matter before them is still read, which
    // is how the row gets id 3, but the two readable words around them are not counted.
    write(root / "Bad.md", "---\nid: " + id(3) + "\n---\nwords \xff\xfe here\n");
    index_file(conn, root, root / "Bad.md", {});
    auto row = db_index::get_node(conn, id(3));
    EXPECT_EQ(row.word_count, 0);
    EXPECT_EQ(indexed_body_of(conn, id(3)).value_or(""), "");
}

TEST_F(IndexFileTest, RefusesFilesThatLeadOutsideTheProject) {
    auto conn = index();
    write(tmp.path() / "secret.md", "private\n");
    fs::create_symlink(tmp.path() / "secret.md", root / "link.md");
    try {
        index_file(conn, root, root / "link.md", {});
        FAIL() << "indexed a file outside the project";
    } catch (const RebuildError& e) {
        EXPECT_EQ(e.kind(), RebuildError::Kind::Io);
        EXPECT_TRUE(std::string(e.what()).starts_with("I/O error: "));
    }
    EXPECT_FALSE(db_index::get_node_by_path(conn, "link.md"));
    EXPECT_THROW(index_file(conn, root, root / "missing.md", {}), RebuildError);
}

TEST(FileReaders, TagsBodiesAndCanvasHeaders) {
    struct TagCase {
        std::string bytes;
        std::vector<std::string> tags;
    };
    // An empty inline list gives no tags, but a filled one comes back unsplit as the single tag
    // [a, b]. In a block list the indentation is free, an item with no text is skipped, and the
    // next key ends the list, so c after x: y is not taken.
    const std::vector<TagCase> tags = {
        {"---\ntags: []\n---\n", {}},
        {"---\ntags: [a, b]\n---\n", {"[a, b]"}},
        {"---\ntags: solo\n---\n", {"solo"}},
        {"---\ntags:\n- a\n  - b\n-   \nx: y\n- c\n---\n", {"a", "b"}},
        {"no front matter\ntags: a\n", {}},
    };
    for (const auto& c : tags) EXPECT_EQ(front_matter_tags(c.bytes), c.tags) << c.bytes;

    // The blank lines after the closing fence are dropped with it. The fence counts even with text
    // right behind it, which then starts the body. A front matter that is never closed counts as
    // none, and the whole text is the body.
    EXPECT_EQ(document_body("---\nid: x\n---\n\n\nBody\n"), "Body\n");
    EXPECT_EQ(document_body("---\nid: x\n---tail\nBody"), "tail\nBody");
    EXPECT_EQ(document_body("---\nid: x\nno close"), "---\nid: x\nno close");
    EXPECT_EQ(document_body("plain"), "plain");

    // An empty canvasId is present and empty, not none. Text that is no JSON, or a header that is
    // not an object, gives none without throwing.
    EXPECT_EQ(parse_canvas_header(R"({"header":{"canvasId":"","name":"N"}})").canvas_id, "");
    EXPECT_EQ(parse_canvas_header(R"({"header":{"canvasId":3,"name":""}})").name, std::nullopt);
    EXPECT_FALSE(parse_canvas_header("not json").canvas_id);
    EXPECT_FALSE(parse_canvas_header(R"({"header":[]})").canvas_id);

    for (const char* ext : {"png", "jpg", "gif", "webp", "jpeg"}) EXPECT_TRUE(is_image_extension(ext));
    for (const char* ext : {"PNG", "svg", "", ".png"}) EXPECT_FALSE(is_image_extension(ext));
}

class ScanTest : public ProjectTest {};

// Names must match exactly: Trash is skipped at any depth, while trash and Trash2 are searched,
// and MD and PNG are not known extensions. Hidden folders are skipped, yet the hidden file
// sub/.flow.json is found. The list needs a file system that tells trash from Trash.
TEST_F(ScanTest, CollectsIndexableFilesAndSkipsHiddenAndTrashFolders) {
    for (const char* f : {"a.md", "trash/b.md", "Trash2/c.md", "conflicts/d.md", "sub/map.flow.json", "sub/.flow.json",
                          "pic.jpeg", "pic.webp", "notes.MD", "photo.PNG", "readme.txt", "x.markdown",
                          ".vantrel/e.md", ".git/f.md", "Trash/g.md", "deep/Trash/h.md", "deep/.hidden/i.md"})
        write(root / f, "x");
    std::vector<fs::path> found;
    collect_indexable_files(root, found);
    std::vector<std::string> rel;
    for (const auto& p : found) rel.push_back(fs::relative(p, root).string());
    std::sort(rel.begin(), rel.end());
    EXPECT_EQ(rel, (std::vector<std::string>{"Trash2/c.md", "a.md", "conflicts/d.md", "pic.jpeg", "pic.webp",
                                             "sub/.flow.json", "sub/map.flow.json", "trash/b.md"}));
}

namespace {

// The paths of the index's rows, in the order of the column `order_by`.
std::vector<std::string> node_paths(db_index::Connection& conn, const std::string& order_by) {
    std::vector<std::string> paths;
    // A column name cannot be bound as a parameter, so it is joined into the statement; the
    // callers pass literal names.
    auto st = conn.prepare("SELECT disk_path FROM node ORDER BY " + order_by);
    while (st.step()) paths.push_back(st.text(0));
    return paths;
}

}  // namespace

// Rows the index holds for files of the walk that are not to be indexed (under a "Trash" folder at
// any depth, of a kind not indexed) or that are gone go, with the walk's listing as with a scan;
// the rows of every other file stay, and a missing file's row comes back.
TEST_F(ScanTest, ACatchUpFromTheWalkKeepsAndDropsTheRowsAScanDoes) {
    for (const char* f : {"a.md", "deep/Trash/h.md", "readme.txt", "sub/map.flow.json", "pic.jpeg", "z1.md"})
        write(root / f, "---\ntitle: " + std::string(f) + "\n---\nwords\n");
    WalkListing listing;
    const PlainTree walked = walk_plain_tree(root, true, listing);
    // Had the walk met a link or the like, the catch-up would scan the folder itself, and the two
    // runs below would compare a scan with a scan.
    ASSERT_TRUE(listing.plain);
    auto rows = [](db_index::Connection& conn) { return node_paths(conn, "disk_path"); };
    std::vector<IndexCatchUp> caught;
    std::vector<std::vector<std::string>> held;
    for (const bool from_walk : {true, false}) {
        db_index::Connection conn = db_index::open_index(tmp.path() / (from_walk ? "walk.sqlite" : "scan.sqlite"));
        // This first catch-up fills the index. The three rows planted next, and the row of z1.md
        // taken away while its file stays, are then all the second has to settle: three removed,
        // one added.
        catch_up_index_with_disk(conn, root, std::vector<LayoutEntry>{}, &walked);
        int n = 0;
        for (const char* extra : {"deep/Trash/h.md", "readme.txt", "gone.md"}) {
            db_index::NodeRow row;
            row.ulid = id(++n);
            row.kind = "document";
            row.disk_path = extra;
            row.title = extra;
            db_index::upsert_node(conn, row);
        }
        conn.exec("DELETE FROM node WHERE disk_path = 'z1.md'");
        caught.push_back(from_walk ? catch_up_index_with_disk(conn, root, std::vector<LayoutEntry>{}, &walked, &listing)
                                   : catch_up_index_with_disk(conn, root, std::vector<LayoutEntry>{}, &walked));
        held.push_back(rows(conn));
    }
    EXPECT_EQ(held[0], (std::vector<std::string>{"a.md", "pic.jpeg", "sub/map.flow.json", "z1.md"}));
    EXPECT_EQ(held[0], held[1]);
    for (const IndexCatchUp& c : caught) {
        EXPECT_EQ(c.removed, 3u);
        EXPECT_EQ(c.added, 1u);
        EXPECT_EQ(c.failed, 0u);
    }
}

// The catch-up takes the files to index from the open's walk when the walk met only plain files
// and folders: the rows it adds, and the order it adds them in, are those of a scan of the folder.
TEST_F(ScanTest, APlainWalkListsWhatTheScanFindsInItsOrder) {
    // Folder.md is a folder named like a document: it must be entered for m.md and not be taken
    // for a file itself.
    for (const char* f : {"a.md", "trash/b.md", "Trash2/c.md", "conflicts/d.md", "sub/map.flow.json", "sub/.flow.json",
                          "pic.jpeg", "notes.MD", "readme.txt", "x.markdown", ".vantrel/e.md", "Trash/g.md",
                          "deep/Trash/h.md", "deep/.hidden/i.md", "deep/er/Trash/j.md", "deep/er/k.md", "deep/l.md",
                          "Folder.md/m.md", "z1.md", "z2.md", "z3.md"})
        write(root / f, "---\ntitle: " + std::string(f) + "\n---\nwords\n");
    WalkListing listing;
    const PlainTree walked = walk_plain_tree(root, true, listing);
    ASSERT_TRUE(listing.plain);
    // In a new table SQLite hands out growing rowids, so this order is the order in which the rows
    // were added.
    auto rows_in_order = [](db_index::Connection& conn) { return node_paths(conn, "rowid"); };
    db_index::Connection from_walk = db_index::open_index(tmp.path() / "walk.sqlite");
    db_index::Connection from_scan = db_index::open_index(tmp.path() / "scan.sqlite");
    const IndexCatchUp a = catch_up_index_with_disk(from_walk, root, std::vector<LayoutEntry>{}, &walked, &listing);
    const IndexCatchUp b = catch_up_index_with_disk(from_scan, root, std::vector<LayoutEntry>{}, &walked);
    // A third, direct scan gives the expected paths. It is left unsorted because its order is what
    // both indexes are held to.
    std::vector<fs::path> scanned;
    collect_indexable_files(root, scanned);
    EXPECT_EQ(a.added, scanned.size());
    EXPECT_EQ(b.added, scanned.size());
    const std::vector<std::string> walk_rows = rows_in_order(from_walk);
    EXPECT_EQ(walk_rows, rows_in_order(from_scan));
    std::vector<std::string> scan_order;
    for (const fs::path& p : scanned) scan_order.push_back(rel_text(root, p));
    EXPECT_EQ(walk_rows, scan_order);
}

// A folder of thousands of files is looked at on several threads: the walk still sees each entry
// as it is, lists the files in the folder's own order, and tells a link among them.
TEST_F(ScanTest, AWalkOfALargeFolderSeesWhatAFolderWalkSees) {
    // The contents run from 0 to 96 bytes (i = 97 gives 0, i = 100 gives 3), so stamps mixed up
    // between neighbours show by their size. The Part folder is made halfway through, among the
    // files.
    for (int i = 0; i < 1600; ++i) {
        write(root / "Manuscript" / ("Chapter " + std::to_string(i) + ".md"), std::string(static_cast<std::size_t>(i % 97), 'w'));
        if (i == 800) write(root / "Manuscript" / "Part" / "inside.md", "x");
    }
    write(root / "Manuscript" / ".hidden" / "no.md", "x");
    for (const bool with_link : {false, true}) {
        SCOPED_TRACE(with_link ? "with a link" : "plain");
        if (with_link) fs::create_symlink(root / "Manuscript" / "Chapter 1.md", root / "Manuscript" / "link.md");
        for (const bool stamps : {true, false}) {
            WalkListing listing;
            const PlainTree walked = walk_plain_tree(root, stamps, listing);
            EXPECT_EQ(listing.plain, !with_link);
            std::size_t files = 0;
            // The standard iterator is the independent measure here. It does not follow links to
            // folders, but it does go into hidden ones, so the hidden test has to look at every
            // part of the path.
            for (const auto& e : fs::recursive_directory_iterator(root)) {
                const std::string rel = rel_text(root, e.path());
                if (e.is_symlink() || rel.starts_with(".") || rel.find("/.") != std::string::npos) continue;
                auto it = walked.find(rel);
                ASSERT_NE(it, walked.end()) << rel;
                EXPECT_EQ(it->second.folder, e.is_directory()) << rel;
                if (!e.is_directory()) {
                    ++files;
                    if (stamps) EXPECT_EQ(it->second.stamp, util_io::file_stamp(e.path())) << rel;
                }
            }
            EXPECT_EQ(listing.files.size(), files);
            if (with_link) continue;  // the scan follows the link the walk leaves out
            std::vector<fs::path> scanned;
            collect_indexable_files(root, scanned);
            std::vector<std::string> scan_order, walk_order;
            for (const fs::path& p : scanned) scan_order.push_back(rel_text(root, p));
            for (const std::string& rel : listing.files)
                if (rel.ends_with(".md")) walk_order.push_back(rel);
            EXPECT_EQ(walk_order, scan_order);
        }
    }
}

// The name test the walk's listing is filtered by answers as the scan of a folder does.
TEST_F(ScanTest, TheNameTestAnswersAsTheScan) {
    // No answers are written down, since the scan itself supplies them. Some names hold a byte
    // that is not UTF-8, and the file system must accept them.
    const std::vector<std::string> names = {"a.md", "a.", "..md", ".md", "x.flow.json", ".flow.json", "flow.json",
                                            "pic.jpeg", "b.PNG", "c.md.txt", "d.webp", "e", "\xff.md",
                                            "n\xff.flow.json", "p\xff.png", "q.m\xff", "r.md.md"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        // A folder for each name keeps the scan's result to that one file, so a size of 1 means
        // yes and 0 means no.
        const fs::path folder = root / ("f" + std::to_string(i));
        write(folder / names[i], "x");
        std::vector<fs::path> found;
        collect_indexable_files(folder, found);
        EXPECT_EQ(indexable_file_name(names[i]), found.size() == 1);
    }
}

// What the walk cannot stand for makes it say so, and the catch-up scans the folder itself.
TEST_F(ScanTest, AWalkThatMetMoreThanPlainEntriesSaysSo) {
    write(root / "in" / "a.md", "x");
    write(tmp.path() / "outside" / "secret.md", "x");
    struct Case {
        const char* what;
        std::function<void()> make;
        std::function<void()> undo;
    };
    // Each undo must put the folder back as it was, because the next case begins by checking that
    // the walk is plain. The last case is an ordinary file whose name alone makes the walk not
    // plain.
    const Case cases[] = {
        {"a link to a file", [&] { fs::create_symlink(root / "in" / "a.md", root / "in" / "b.md"); },
         [&] { fs::remove(root / "in" / "b.md"); }},
        {"a link to a folder", [&] { fs::create_directory_symlink(tmp.path() / "outside", root / "out"); },
         [&] { fs::remove(root / "out"); }},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo((root / "in" / "pipe.md").c_str(), 0600), 0); },
         [&] { fs::remove(root / "in" / "pipe.md"); }},
        {"a backslash in a name", [&] { write(root / "in" / "x\\y.md", "x"); },
         [&] { fs::remove(root / "in" / "x\\y.md"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WalkListing listing;
        walk_plain_tree(root, true, listing);
        EXPECT_TRUE(listing.plain);
        c.make();
        // The same listing is filled again, so plain has to be set afresh. If make could not
        // create its entry, plain stays true and the check below fails.
        walk_plain_tree(root, true, listing);
        EXPECT_FALSE(listing.plain);
        c.undo();
    }
    // The catch-up then finds the linked file, as the scan of the folder does.
    fs::create_symlink(root / "in" / "a.md", root / "in" / "b.md");
    WalkListing listing;
    const PlainTree walked = walk_plain_tree(root, true, listing);
    db_index::Connection conn = index();
    // The listing is handed over although it is not plain, and the catch-up must notice and scan.
    // The link's target is inside the project, so both names get a row and added is 2.
    const IndexCatchUp caught = catch_up_index_with_disk(conn, root, std::vector<LayoutEntry>{}, &walked, &listing);
    EXPECT_EQ(caught.added, 2u);
    EXPECT_TRUE(db_index::get_node_by_path(conn, "in/b.md").has_value());
}

TEST_F(ScanTest, SymbolicLinksToFoldersAreNotFollowed) {
    write(root / "in" / "a.md", "x");
    write(tmp.path() / "outside" / "secret.md", "x");
    // This link points back at a folder above it; following it would lead round in circles, and
    // the other link would bring in a file from outside.
    fs::create_directory_symlink(root, root / "in" / "loop");
    fs::create_directory_symlink(tmp.path() / "outside", root / "out");
    std::vector<fs::path> found;
    collect_indexable_files(root, found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], root / "in" / "a.md");
}

TEST_F(ScanTest, EmptyFolderGivesNothingAndAMissingOneFails) {
    std::vector<fs::path> found;
    collect_indexable_files(root, found);
    EXPECT_TRUE(found.empty());
    // A missing folder must not look like an empty one, so the scan throws instead of returning
    // nothing.
    EXPECT_THROW(collect_indexable_files(root / "missing", found), fs::filesystem_error);
}

}  // namespace
}  // namespace vantrel::project_lifecycle::testing
