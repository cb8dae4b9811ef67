#include <sqlite3.h>

#include <chrono>
#include <thread>


#include "index_fixture.hpp"
#include "vantrel/db_index/derived_facts.hpp"

using namespace vantrel::db_index;
using namespace vantrel::db_index::testing;

namespace {

NodeRow full_row() {
    NodeRow r = make_node("01J0000000000000000000000A", "Manuscript/One.md", "One", "document", std::nullopt, 4);
    r.synopsis = "syn";
    r.content_hash = "abc";
    r.word_count = 120;
    r.language = "en";
    r.label = "red";
    r.status = "draft";
    r.entry_type = "character";
    r.scope = "bible";
    r.section_type = "";
    return r;
}

}  // namespace

TEST_F(IndexTest, RowsRoundTripAndLookupsAnswerAsDocumented) {
    NodeRow r = full_row();
    upsert_node(conn, r);
    EXPECT_EQ(get_node(conn, r.ulid), r);
    EXPECT_EQ(get_node_by_path(conn, r.disk_path), r);
    EXPECT_EQ(get_node_by_path(conn, "nope.md"), std::nullopt);
    EXPECT_EQ(find_node(conn, r.ulid), r);
    EXPECT_EQ(find_node(conn, "01J000000000000000000MISSING"), std::nullopt);
    try {
        get_node(conn, "01J000000000000000000MISSING");
        FAIL();
    } catch (const IndexError& e) {
        EXPECT_EQ(e.kind(), IndexError::Kind::NotFound);
        EXPECT_EQ(std::string(e.what()), "Not found: 01J000000000000000000MISSING");
    }
}

TEST_F(IndexTest, ReadingRowsChecksColumnTypes) {
    upsert_node(conn, make_node("A", "a.md", "A"));
    // A NULL scope reads as manuscript; text in an integer column fails the read.
    conn.exec("CREATE TABLE tmp AS SELECT * FROM node");
    auto st = conn.prepare(
        "SELECT ulid, kind, parent_ulid, disk_path, title, synopsis, content_hash, word_count, language, label, "
        "status, order_index, entry_type, NULL, section_type FROM tmp");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(node_from_row(st).scope, "manuscript");
    conn.exec("UPDATE tmp SET word_count = 'many'");
    auto bad = conn.prepare(
        "SELECT ulid, kind, parent_ulid, disk_path, title, synopsis, content_hash, word_count, language, label, "
        "status, order_index, entry_type, scope, section_type FROM tmp");
    ASSERT_TRUE(bad.step());
    try {
        node_from_row(bad);
        FAIL();
    } catch (const IndexError& e) {
        EXPECT_EQ(std::string(e.what()), "SQLite error: Invalid column type Text at index: 7, name: word_count");
    }
}

TEST_F(IndexTest, ListsFollowTheirOrderAndFilters) {
    EXPECT_FALSE(has_nodes(conn));
    upsert_node(conn, make_node("F", "Part", "Part", "folder", std::nullopt, 1));
    EXPECT_TRUE(has_nodes(conn));
    upsert_node(conn, make_node("R", "Root.md", "Root", "document", std::nullopt, 0));
    upsert_node(conn, make_node("C2", "Part/b.md", "beta", "document", "F", 2));
    upsert_node(conn, make_node("C1", "Part/a.md", "Alpha", "document", "F", 1));
    upsert_node(conn, make_node("T", "Trash", "Trash", "trash"));
    upsert_node(conn, make_node("T1", "Trash/x.md", "zed", "document", "T"));
    upsert_node(conn, make_node("T2", "trash/y.md", "Yak", "document"));
    NodeRow e1 = make_node("E1", "StoryBible/b.md", "bob");
    e1.entry_type = "character";
    NodeRow e2 = make_node("E2", "StoryBible/a.md", "Alice");
    e2.entry_type = "place";
    upsert_node(conn, e1);
    upsert_node(conn, e2);

    auto ulids = [](const std::vector<NodeRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.ulid);
        return out;
    };
    // Rows without a parent first (NULL sorts first), then by parent and position.
    auto all = ulids(list_nodes(conn));
    ASSERT_EQ(all.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()), (std::vector<std::string>{"C1", "C2", "T1"}));
    EXPECT_EQ(ulids(list_entry_nodes(conn)), (std::vector<std::string>{"E2", "E1"}));
    // "Trash/" matches whatever the case of its ASCII letters; titles sort without regard to case.
    EXPECT_EQ(ulids(list_trashed_nodes(conn)), (std::vector<std::string>{"T2", "T1"}));
}

// The trashed rows are the ones the plain statement over every row gives, in its order, whether
// the table holds none, only paths that look like them at first sight, or some in either case.
TEST_F(IndexTest, TrashedRowsAreThoseOfTheStatementOverEveryRow) {
    auto plain = [&] {
        auto st = conn.prepare("SELECT ulid FROM node WHERE disk_path LIKE 'Trash/%' ORDER BY title COLLATE NOCASE");
        std::vector<std::string> out;
        while (st.step()) out.push_back(st.text(0));
        return out;
    };
    auto trashed = [&] {
        std::vector<std::string> out;
        for (const auto& r : list_trashed_nodes(conn)) out.push_back(r.ulid);
        return out;
    };
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> paths;  // path, title
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"no rows", {}, {}},
        {"no trash", {{"Manuscript/a.md", "a"}, {"Notes.md", "n"}}, {}},
        {"names that begin like it", {{"Trash", "t"}, {"Tales/x.md", "x"}, {"trashy/y.md", "y"}, {"TRASH", "z"}, {"U.md", "u"}},
         {}},
        {"either case, by title",
         {{"Trash/b.md", "beta"}, {"tRaSh/a.md", "Alpha"}, {"Trash/Old", "old"}, {"Tales/c.md", "c"}, {"Manuscript/d.md", "d"}},
         {"1", "0", "2"}},
        {"lower case only", {{"Tales/a.md", "a"}, {"trash/b.md", "b"}}, {"1"}},
        {"below the ranges' ends", {{"trash/", "end"}, {"Trash/\xF0\x9F\x93\x9D.md", "emoji"}}, {"1", "0"}},
    };
    for (const Case& c : cases) {
        conn.exec("DELETE FROM node");
        int n = 0;
        for (const auto& [path, title] : c.paths) upsert_node(conn, make_node(std::to_string(n++), path, title));
        EXPECT_EQ(trashed(), plain()) << c.what;
        EXPECT_EQ(trashed(), c.want) << c.what;
    }
    // A path held as a blob: the row is found where LIKE matches a blob at all (an sqlite may be
    // built to match none), and a path found that is not text then fails the read.
    conn.exec("DELETE FROM node");
    upsert_node(conn, make_node("B", "Trash/blob.md", "blob"));
    conn.exec("UPDATE node SET disk_path = CAST(disk_path AS BLOB)");
    if (plain().empty()) {
        EXPECT_TRUE(trashed().empty());
    } else {
        EXPECT_THROW(list_trashed_nodes(conn), IndexError);
    }
}

// The one pass over the table gives what the three listings give, row for row and in their order:
// every kind, trashed rows in either case of "Trash/", rows with and without a stamp.
TEST_F(IndexTest, TheOneListingOfRowsIsTheThreeListings) {
    upsert_node(conn, make_node("F", "Part", "Part", "folder", std::nullopt, 1));
    upsert_node(conn, make_node("C2", "Part/b.md", "beta", "document", "F", 2));
    upsert_node(conn, make_node("V", "Part/board.flow.json", "Board", "canvas", "F"));
    upsert_node(conn, make_node("I", "Part/map.png", "map", "image", "F"));
    upsert_node(conn, make_node("T", "Trash", "Trash", "trash"));
    upsert_node(conn, make_node("T1", "Trash/x.md", "zed", "document", "T"));
    upsert_node(conn, make_node("T2", "trash/y.md", "Yak", "document"));
    upsert_node(conn, make_node("TF", "Trash/Old", "Old", "folder", "T"));
    upsert_node(conn, make_node("R", "Root.md", "Root", "document"));
    set_file_stamp(conn, "Part/b.md", vantrel::util_io::FileStamp{12, 34});
    set_file_stamp(conn, "Trash/x.md", vantrel::util_io::FileStamp{5, 6});
    conn.exec("UPDATE node SET content_hash = 'h-' || ulid");

    auto places = [](const std::vector<NodePlace>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.ulid + "|" + r.kind + "|" + r.parent_ulid.value_or("<none>") + "|" + r.disk_path);
        return out;
    };
    auto files = [](const std::vector<FileStampRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows)
            out.push_back(r.ulid + "|" + r.disk_path + "|" + r.content_hash + "|" +
                          (r.stamp ? std::to_string(r.stamp->size) + "/" + std::to_string(r.stamp->mtime_ns) : "<none>"));
        return out;
    };
    const NodeListing listing = list_node_listing(conn);
    EXPECT_EQ(places(listing.places), places(list_node_places(conn)));
    EXPECT_EQ(files(listing.files), files(list_file_stamps(conn)));
    EXPECT_EQ(places(listing.folders), places(list_folder_places(conn)));
    EXPECT_EQ(files(listing.files), (std::vector<std::string>{"C2|Part/b.md|h-C2|12/34", "V|Part/board.flow.json|h-V|<none>",
                                                              "I|Part/map.png|h-I|<none>", "R|Root.md|h-R|<none>"}));
    EXPECT_EQ(listing.folders.size(), 2u);
}

// The listing's files leave out the rows the index's own filter of trashed paths leaves out: the
// letters of "Trash/" in any case, and nothing else that merely starts like it.
TEST_F(IndexTest, TheListingsFilesLeaveOutTheTrashedPathsTheIndexsFilterDoes) {
    struct Case {
        const char* ulid;
        const char* path;
        const char* kind;
    };
    const std::vector<Case> cases = {
        {"A", "Trash/a.md", "document"},   {"B", "TRASH/b.md", "document"},   {"C", "tRaSh/c.png", "image"},
        {"D", "Trash/Old/d.flow.json", "canvas"}, {"E", "Trashy.md", "document"}, {"F", "Trash.md", "document"},
        {"G", "Tras/h.md", "document"},    {"H", "Trash\\h.md", "document"}, {"I", "Tr\xC3\xA4sh/i.md", "document"},
        {"J", "x/Trash/j.md", "document"}, {"K", "Trash/k", "folder"},        {"L", "Trash", "trash"},
        {"M", "trash/", "document"},       {"N", "_rash/n.md", "document"},   {"O", "Trash_n.md", "document"},
    };
    for (const Case& c : cases) upsert_node(conn, make_node(c.ulid, c.path, c.ulid, c.kind));
    auto ulids_of_files = [](const std::vector<FileStampRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.ulid + "|" + r.disk_path);
        return out;
    };
    const NodeListing listing = list_node_listing(conn);
    EXPECT_EQ(ulids_of_files(listing.files), ulids_of_files(list_file_stamps(conn)));
    EXPECT_EQ(ulids_of_files(listing.files),
              (std::vector<std::string>{"E|Trashy.md", "F|Trash.md", "G|Tras/h.md", "H|Trash\\h.md", "I|Tr\xC3\xA4sh/i.md",
                                        "J|x/Trash/j.md", "N|_rash/n.md", "O|Trash_n.md"}));
    ASSERT_EQ(listing.folders.size(), 1u);
    EXPECT_EQ(listing.folders[0].ulid, "K");
}

// A body replaces the document's text row whatever its size (a large one takes another road in),
// inside a caller's transaction or not, and leaves the connection's mapping as it was.
TEST_F(IndexTest, ABodyOfAnySizeReplacesTheOneTextRow) {
    const std::string many(2 << 20, 'x');
    upsert_node(conn, make_node("D", "d.md", "Doc"));
    const auto mapped = rows_of(conn, "PRAGMA mmap_size");
    const struct {
        std::string body;
        bool in_transaction;
    } steps[] = {
        {"small harbour words", false},
        {"large lantern " + many, false},
        {"large gull " + many, true},
        {"small rope words", true},
        {"large anchor " + many, false},
    };
    for (const auto& step : steps) {
        if (step.in_transaction) conn.exec("BEGIN IMMEDIATE");
        update_fts_body(conn, "D", step.body);
        if (step.in_transaction) conn.exec("COMMIT");
        const std::string word = step.body.substr(step.body.find(' ') + 1, step.body.find(' ', 6) - step.body.find(' ') - 1);
        EXPECT_EQ(rows_of(conn, "SELECT count(*) FROM doc_fts_content WHERE c0 = 'D'"), (std::vector<std::string>{"1"}));
        EXPECT_EQ(rows_of(conn, "SELECT length(c3) FROM doc_fts_content WHERE c0 = 'D'"),
                  (std::vector<std::string>{std::to_string(step.body.size())}));
        EXPECT_EQ(rows_of(conn, "SELECT ulid FROM doc_fts WHERE doc_fts MATCH '" + word + "'"),
                  (std::vector<std::string>{"D"})) << word;
        for (const char* gone : {"harbour", "lantern", "gull", "rope", "anchor"})
            if (word != gone)
                EXPECT_TRUE(rows_of(conn, std::string("SELECT ulid FROM doc_fts WHERE doc_fts MATCH '") + gone + "'").empty())
                    << gone << " after " << word;
        EXPECT_EQ(rows_of(conn, "PRAGMA mmap_size"), mapped);
    }
}

TEST_F(IndexTest, DocumentsWithoutBodyAreThoseWithEmptyOrMissingTextRows) {
    upsert_node(conn, make_node("D1", "d1.md"));
    upsert_node(conn, make_node("D2", "d2.md"));
    upsert_node(conn, make_node("D3", "d3.md"));
    upsert_node(conn, make_node("F", "f", "", "folder"));
    upsert_node(conn, make_node("TD", "Trash/t.md"));
    update_fts_body(conn, "D2", "has words");
    conn.exec("DELETE FROM doc_fts WHERE ulid = 'D3'");
    auto missing = list_documents_without_body(conn);
    std::vector<std::string> ulids;
    for (auto& [u, p] : missing) ulids.push_back(u + ":" + p);
    std::sort(ulids.begin(), ulids.end());
    EXPECT_EQ(ulids, (std::vector<std::string>{"D1:d1.md", "D3:d3.md"}));
}

TEST_F(IndexTest, DocumentsWithoutBodyAreFoundWithoutBeingFooledByTitlesOrPunctuation) {
    // Titles of many words make the row's token counts before the body several bytes long; a body
    // of punctuation alone has no tokens and still is a body.
    std::string long_title;
    for (int i = 0; i < 300; ++i) long_title += "word" + std::to_string(i) + " ";
    struct Case {
        const char* ulid;
        std::string title, synopsis;
        std::optional<std::string> body;  // none: the body is never written
        bool without_body;
    };
    const std::vector<Case> cases = {
        {"LONG_EMPTY", long_title, "", std::nullopt, true},
        {"LONG_FULL", long_title, long_title, "a few words", false},
        {"SHORT_FULL", "t", "", "one", false},
        {"PUNCTUATION", "Dots", "", "... -- !", false},
        {"SYNOPSIS_ONLY", "", long_title, std::nullopt, true},
        {"WRITTEN_EMPTY", long_title, "", "", true},
    };
    for (const Case& c : cases) {
        NodeRow row = make_node(c.ulid, std::string(c.ulid) + ".md", c.title);
        if (!c.synopsis.empty()) row.synopsis = c.synopsis;
        upsert_node(conn, row);
        if (c.body) update_fts_body(conn, c.ulid, *c.body);
    }
    std::vector<std::string> got, want;
    for (auto& [u, p] : list_documents_without_body(conn)) got.push_back(u);
    for (const Case& c : cases)
        if (c.without_body) want.push_back(c.ulid);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

// The documents without a body, in order and with a document named once per empty text row it
// has, are those of the plain join of the nodes and their text rows: with node ids that are
// prefixes of others and rows not made in id order, text rows made twice, a text row of no node,
// one whose size record is gone, a text row whose node id is held as a number, and rows of other
// kinds and in the trash. So are those found from the documents of the one listing of the rows.
TEST_F(IndexTest, DocumentsWithoutBodyAreThoseOfThePlainJoinInItsOrder) {
    struct Case {
        const char* name;
        bool number_id;
    };
    int n = 0;
    for (const Case c : {Case{"text ids", false}, Case{"a number among the ids", true}}) {
        SCOPED_TRACE(c.name);
        Connection conn = open_index(dir / ("case" + std::to_string(++n) + ".sqlite"));
        for (const char* u : {"D9", "D1", "D10", "D", "D2", "E", "42"}) upsert_node(conn, make_node(u, std::string(u) + ".md"));
        upsert_node(conn, make_node("T", "Trash/T.md"));
        upsert_node(conn, make_node("t", "trash/t.md"));
        upsert_node(conn, make_node("F", "Part", "Part", "folder"));
        upsert_node(conn, make_node("V", "Part/board.flow.json", "Board", "canvas"));
        upsert_node(conn, make_node("I", "Part/map.png", "map", "image"));
        upsert_node(conn, make_node("D0", "Part/d0.md"));
        for (const char* u : {"D1", "D", "E"}) update_fts_body(conn, u, std::string("words of ") + u);
        // A second, empty text row for D1 and two more empty ones for D2 (three with the one its
        // node's insert made); a row of a node that is not there.
        for (const char* u : {"D1", "D2", "D2", "GONE"})
            conn.exec(std::string("INSERT INTO doc_fts(ulid, title, synopsis, body) VALUES ('") + u + "', '', NULL, '')");
        // E keeps its body but not the size record of it; D10 has no text row at all.
        conn.exec("DELETE FROM doc_fts_docsize WHERE id = (SELECT id FROM doc_fts_content WHERE c0 = 'E')");
        conn.exec("DELETE FROM doc_fts WHERE ulid = 'D10'");
        if (c.number_id) conn.exec("UPDATE doc_fts_content SET c0 = 42 WHERE c0 = '42'");
        std::vector<std::string> got, from_listing;
        for (auto& [u, p] : list_documents_without_body(conn)) got.push_back(u + ":" + p);
        // The same from the documents the one listing of the rows read.
        for (auto& [u, p] : list_documents_without_body(conn, list_node_listing(conn).documents))
            from_listing.push_back(u + ":" + p);
        const std::vector<std::string> plain = rows_of(
            conn,
            "SELECT n.ulid || ':' || n.disk_path FROM node n LEFT JOIN doc_fts_content f ON f.c0 = n.ulid "
            "WHERE n.kind = 'document' AND n.disk_path NOT LIKE 'Trash/%' AND (f.c0 IS NULL OR f.c3 = '') ORDER BY n.rowid, f.id");
        EXPECT_EQ(got, plain);
        EXPECT_EQ(from_listing, plain);
        EXPECT_EQ(std::count(got.begin(), got.end(), "D2:D2.md"), 3);
        EXPECT_EQ(std::count(got.begin(), got.end(), "D10:D10.md"), 1);
    }
}

namespace {

// The writes of a bulk run with its text rows held back: rows and bodies, a body for a row made
// before the run, a row taking another's path, a row written twice, one with a synopsis and no
// body, one with an empty body.
struct DeferredStep {
    std::optional<NodeRow> row;  // none: only a body for a row already there
    std::string ulid;
    std::optional<std::string> body;
};

std::vector<DeferredStep> deferred_steps() {
    NodeRow with_synopsis = make_node("S", "s.md", "Quiet");
    with_synopsis.synopsis = "A synopsis of rope";
    return {
        {make_node("A", "a.md", "Storm"), "A", "storm over the harbour"},
        {make_node("F", "Part", "Part", "folder"), "F", std::nullopt},
        {make_node("B", "b.md", "Lantern"), "B", "first body"},
        {std::nullopt, "OLD", "new words about the quay"},
        {make_node("A2", "a.md", "Storm again"), "A2", "replacing words"},  // takes A's path
        {make_node("B", "b.md", "Lantern lit"), "B", "second body"},       // retitled, a second body
        {with_synopsis, "S", std::nullopt},
        {make_node("E", "e.md", "Empty"), "E", ""},
    };
}

}  // namespace

// A batch whose new rows get their text rows at its end, with their bodies, leaves what writing
// each body right after its row leaves; the new rows' text rows follow the order the rows came in.
TEST_F(IndexTest, DeferredTextRowsLeaveWhatWritingOneByOneLeaves) {
    Connection plain = open_index(dir / "plain.sqlite");
    for (Connection* c : {&conn, &plain}) {
        upsert_node(*c, make_node("OLD", "old.md", "Old harbour"));
        update_fts_body(*c, "OLD", "old words");
    }
    const std::vector<DeferredStep> steps = deferred_steps();
    conn.exec("BEGIN IMMEDIATE");
    {
        PendingFtsBodies pending;
        pending.defer_text_rows(conn);
        for (const DeferredStep& s : steps) {
            if (s.row) upsert_node(conn, *s.row);
            if (s.body) pending.add(s.ulid, *s.body);
        }
        EXPECT_TRUE(pending.write(conn).empty());
    }
    conn.exec("COMMIT");
    plain.exec("BEGIN IMMEDIATE");
    for (const DeferredStep& s : steps) {
        if (s.row) upsert_node(plain, *s.row);
        if (s.body) update_fts_body(plain, s.ulid, *s.body);
    }
    plain.exec("COMMIT");

    const std::vector<std::string> queries = {
        "SELECT ulid, title, quote(synopsis), quote(body) FROM doc_fts ORDER BY ulid",
        "SELECT term, (SELECT ulid FROM doc_fts WHERE rowid = doc), col, offset FROM temp.vocab ORDER BY 1, 2, 3, 4",
        "SELECT ulid, title FROM doc_fts WHERE doc_fts MATCH 'harb* OR rope OR lit' ORDER BY rank, ulid",
    };
    for (Connection* c : {&conn, &plain})
        c->exec("CREATE VIRTUAL TABLE temp.vocab USING fts5vocab(main, doc_fts, 'instance')");
    for (const std::string& sql : queries) EXPECT_EQ(rows_of(conn, sql), rows_of(plain, sql)) << sql;
    EXPECT_EQ(rows_of(conn, "SELECT ulid FROM doc_fts ORDER BY rowid"),
              (std::vector<std::string>{"OLD", "F", "B", "A2", "S", "E"}));
    conn.exec("INSERT INTO doc_fts(doc_fts, rank) VALUES ('integrity-check', 0)");
    // The deferral ended with the batch: a row written now gets its text row at once.
    EXPECT_EQ(count_of(conn, "SELECT COUNT(*) FROM text_row_deferral"), 0);
    upsert_node(conn, make_node("LATE", "late.md", "Late"));
    EXPECT_EQ(count_of(conn, "SELECT COUNT(*) FROM doc_fts WHERE ulid = 'LATE'"), 1);
}

// Bodies written together, more of them than the text table buffers by default: the words come
// out as from bodies written one by one, in fewer segments, and the table's settings are left as
// they were (none of its own, or the one it had).
TEST_F(IndexTest, ABulkOfDeferredBodiesLeavesWhatWritingOneByOneLeavesAndTheSettings) {
    std::vector<std::string> bodies;
    std::uint32_t seed = 7;
    for (int d = 0; d < 300; ++d) {
        std::string body;
        while (body.size() < 6000) {
            seed = seed * 1103515245u + 12345u;
            body += "w" + std::to_string((seed >> 8) % 5000) + (seed % 7 == 0 ? ".\n" : " ");
        }
        bodies.push_back(std::move(body));
    }
    auto write_bulk = [&](Connection& c) {
        c.exec("BEGIN IMMEDIATE");
        {
            PendingFtsBodies pending;
            pending.defer_text_rows(c);
            for (std::size_t d = 0; d < bodies.size(); ++d) {
                const std::string ulid = "D" + std::to_string(d);
                upsert_node(c, make_node(ulid, ulid + ".md", "Title " + std::to_string(d)));
                pending.add(ulid, bodies[d]);
            }
            EXPECT_TRUE(pending.write(c).empty());
        }
        c.exec("COMMIT");
    };
    const std::string settings = "SELECT k, quote(v) FROM doc_fts_config ORDER BY k";
    const std::vector<std::string> before = rows_of(conn, settings);
    write_bulk(conn);
    EXPECT_EQ(rows_of(conn, settings), before);

    Connection plain = open_index(dir / "plain.sqlite");
    for (std::size_t d = 0; d < bodies.size(); ++d) {
        const std::string ulid = "D" + std::to_string(d);
        upsert_node(plain, make_node(ulid, ulid + ".md", "Title " + std::to_string(d)));
        update_fts_body(plain, ulid, bodies[d]);
    }
    for (Connection* c : {&conn, &plain})
        c->exec("CREATE VIRTUAL TABLE temp.vocab USING fts5vocab(main, doc_fts, 'instance')");
    const std::vector<std::string> queries = {
        "SELECT ulid, title, quote(body) FROM doc_fts ORDER BY rowid",
        "SELECT term, doc, col, offset FROM temp.vocab ORDER BY 1, 2, 3, 4",
        "SELECT ulid FROM doc_fts WHERE doc_fts MATCH 'w12* OR w4999' ORDER BY rank, ulid",
    };
    for (const std::string& sql : queries) EXPECT_EQ(rows_of(conn, sql), rows_of(plain, sql)) << sql;
    conn.exec("INSERT INTO doc_fts(doc_fts, rank) VALUES ('integrity-check', 0)");
    EXPECT_LT(count_of(conn, "SELECT COUNT(DISTINCT segid) FROM doc_fts_idx"),
              count_of(plain, "SELECT COUNT(DISTINCT segid) FROM doc_fts_idx"));

    // A setting the table holds of its own is given back as it was.
    Connection own = open_index(dir / "own.sqlite");
    own.exec("INSERT INTO doc_fts(doc_fts, rank) VALUES ('hashsize', 2000000)");
    const std::vector<std::string> own_before = rows_of(own, settings);
    write_bulk(own);
    EXPECT_EQ(rows_of(own, settings), own_before);
}

// A run that writes its bodies in parts as it goes leaves the text rows that one write at its end
// leaves, in the same order; between the parts the deferral stays on, and each part lets go of
// the text it held.
TEST_F(IndexTest, DeferredBodiesWrittenInPartsLeaveWhatOneWriteLeaves) {
    const std::vector<DeferredStep> steps = deferred_steps();
    // Parts after every step, and after every third: each against one write at the end.
    for (std::size_t every : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE("a part every " + std::to_string(every) + " steps");
        Connection parts = open_index(dir / ("parts" + std::to_string(every) + ".sqlite"));
        Connection whole = open_index(dir / ("whole" + std::to_string(every) + ".sqlite"));
        for (Connection* c : {&parts, &whole}) {
            upsert_node(*c, make_node("OLD", "old.md", "Old harbour"));
            update_fts_body(*c, "OLD", "old words");
        }
        for (bool in_parts : {true, false}) {
            Connection& c = in_parts ? parts : whole;
            c.exec("BEGIN IMMEDIATE");
            {
                PendingFtsBodies pending;
                pending.defer_text_rows(c);
                for (std::size_t i = 0; i < steps.size(); ++i) {
                    const DeferredStep& s = steps[i];
                    if (s.row) upsert_node(c, *s.row);
                    if (s.body) pending.add(s.ulid, *s.body);
                    if (!in_parts || (i + 1) % every != 0) continue;
                    EXPECT_TRUE(pending.write_part(c).empty());
                    EXPECT_EQ(pending.held_bytes(), 0u);
                    EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM text_row_deferral"), 1);
                }
                if (in_parts) {
                    // A row inserted after a part still waits for its text row.
                    upsert_node(c, make_node("Z", "z.md", "Last"));
                    EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM doc_fts WHERE ulid = 'Z'"), 0);
                } else {
                    upsert_node(c, make_node("Z", "z.md", "Last"));
                }
                pending.add("Z", "the last lantern");
                EXPECT_EQ(pending.held_bytes(), in_parts ? 16u : 16u + 22 + 10 + 24 + 15 + 11);
                EXPECT_TRUE(pending.write(c).empty());
            }
            c.exec("COMMIT");
            EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM text_row_deferral"), 0);
            c.exec("CREATE VIRTUAL TABLE temp.vocab USING fts5vocab(main, doc_fts, 'instance')");
            c.exec("INSERT INTO doc_fts(doc_fts, rank) VALUES ('integrity-check', 0)");
        }
        const std::vector<std::string> queries = {
            "SELECT ulid, title, quote(synopsis), quote(body) FROM doc_fts ORDER BY rowid",
            "SELECT term, (SELECT ulid FROM doc_fts WHERE rowid = doc), col, offset FROM temp.vocab ORDER BY 1, 2, 3, 4",
            "SELECT ulid, title FROM doc_fts WHERE doc_fts MATCH 'harb* OR rope OR lit OR lantern' ORDER BY rank, ulid",
        };
        for (const std::string& sql : queries) EXPECT_EQ(rows_of(parts, sql), rows_of(whole, sql)) << sql;
        EXPECT_EQ(rows_of(parts, "SELECT ulid FROM doc_fts ORDER BY rowid"),
                  (std::vector<std::string>{"OLD", "F", "B", "A2", "S", "E", "Z"}));
    }
}

TEST_F(IndexTest, ADeferralOfTextRowsIsNeverLeftHeld) {
    auto held = [&](Connection& c) { return count_of(c, "SELECT COUNT(*) FROM text_row_deferral"); };
    auto text_rows = [&](Connection& c, const char* ulid) {
        return count_of(c, std::string("SELECT COUNT(*) FROM doc_fts WHERE ulid = '") + ulid + "'");
    };
    // Outside a transaction the hold would be committed on its own: nothing is deferred.
    {
        PendingFtsBodies pending;
        pending.defer_text_rows(conn);
        EXPECT_EQ(held(conn), 0);
    }
    // Dropped without writing: the hold ends with it, and the rows written after get text rows.
    conn.exec("BEGIN IMMEDIATE");
    {
        PendingFtsBodies pending;
        pending.defer_text_rows(conn);
        EXPECT_EQ(held(conn), 1);
    }
    upsert_node(conn, make_node("A", "a.md", "Alpha"));
    conn.exec("COMMIT");
    EXPECT_EQ(held(conn), 0);
    EXPECT_EQ(text_rows(conn, "A"), 1);
    // A hold that a fault let through is ended by the next open.
    conn.exec("INSERT INTO text_row_deferral (held) VALUES (1)");
    Connection again = open_index(path);
    upsert_node(again, make_node("B", "b.md", "Beta"));
    EXPECT_EQ(text_rows(again, "B"), 1);
}

TEST_F(IndexTest, UpsertAtATakenPathReplacesTheOldNodeWithItsCascades) {
    upsert_node(conn, make_node("A", "same.md", "A"));
    update_fts_body(conn, "A", "old body");
    replace_keywords(conn, "A", {"k"});
    upsert_node(conn, make_node("B", "same.md", "B"));
    EXPECT_THROW(get_node(conn, "A"), IndexError);
    EXPECT_EQ(get_node_by_path(conn, "same.md")->ulid, "B");
    EXPECT_EQ(count_of(conn, "SELECT COUNT(*) FROM node_keyword"), 0);
    EXPECT_EQ(rows_of(conn, "SELECT ulid || '|' || body FROM doc_fts"), std::vector<std::string>{"B|"});
}

TEST_F(IndexTest, UpsertKeepsCreatedAtAndChangesNothingWhenItFails) {
    upsert_node(conn, make_node("A", "same.md", "A"));
    conn.exec("UPDATE node SET created_at = '2001-01-01T00:00:00Z', updated_at = '2001-01-01T00:00:00Z'");
    update_fts_body(conn, "A", "body");
    upsert_node(conn, make_node("A", "moved.md", "A again"));
    EXPECT_EQ(rows_of(conn, "SELECT created_at FROM node"), std::vector<std::string>{"2001-01-01T00:00:00Z"});
    EXPECT_NE(rows_of(conn, "SELECT updated_at FROM node"), std::vector<std::string>{"2001-01-01T00:00:00Z"});
    EXPECT_EQ(body_of("A"), "body");

    // A new node at A's path whose insert fails (an unknown kind) must not take A with it.
    NodeRow bad = make_node("B", "moved.md", "B", "chapter");
    EXPECT_THROW(upsert_node(conn, bad), IndexError);
    EXPECT_EQ(get_node(conn, "A").disk_path, "moved.md");
    EXPECT_EQ(body_of("A"), "body");
    EXPECT_FALSE(conn.in_transaction());
}

TEST_F(IndexTest, UpsertNestsInsideACallersTransaction) {
    {
        Savepoint batch(conn, "batch");
        upsert_node(conn, make_node("A", "a.md"));
        update_fts_body(conn, "A", "x");
        // Not released: the whole batch goes.
    }
    EXPECT_EQ(count_of(conn, "SELECT COUNT(*) FROM node"), 0);
    EXPECT_EQ(count_of(conn, "SELECT COUNT(*) FROM doc_fts"), 0);
    Savepoint batch(conn, "batch");
    upsert_node(conn, make_node("A", "a.md"));
    batch.release();
    EXPECT_EQ(count_of(conn, "SELECT COUNT(*) FROM node"), 1);
}

TEST_F(IndexTest, AGuardOutsideATransactionWritesWhileAnotherConnectionWrites) {
    // A second connection (another process, say) writes while this guard reads and then writes.
    // The guard holds the write lock from its start, so the other writer waits for it instead of
    // invalidating the guard's snapshot ("database is locked" at the guard's first write).
    Connection other = open_index(path);
    std::thread writer;
    std::string failure;
    try {
        Savepoint sp(conn, "guard");
        EXPECT_EQ(count_of(conn, "SELECT COUNT(*) FROM node"), 0);
        writer = std::thread([&] { upsert_node(other, make_node("B", "b.md")); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the other write is under way
        upsert_node(conn, make_node("A", "a.md"));
        sp.release();
    } catch (const IndexError& e) {
        failure = e.what();
    }
    if (writer.joinable()) writer.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(rows_of(conn, "SELECT ulid FROM node ORDER BY ulid"), (std::vector<std::string>{"A", "B"}));
    EXPECT_FALSE(conn.in_transaction());
}

TEST_F(IndexTest, BodyUpdateReplacesTheTextRowAndNeverLosesIt) {
    NodeRow r = make_node("A", "a.md", "Title");
    r.synopsis = "Syn";
    upsert_node(conn, r);
    update_fts_body(conn, "A", "first body");
    update_fts_body(conn, "A", "second body");
    EXPECT_EQ(rows_of(conn, "SELECT ulid || '|' || title || '|' || synopsis || '|' || body FROM doc_fts"),
              std::vector<std::string>{"A|Title|Syn|second body"});
    // No node row: no text row is made.
    update_fts_body(conn, "GHOST", "text");
    EXPECT_EQ(count_of(conn, "SELECT COUNT(*) FROM doc_fts WHERE ulid = 'GHOST'"), 0);

    // The new body is refused after the old text row was deleted: the old row must come back.
    sqlite3_limit(conn.handle(), SQLITE_LIMIT_LENGTH, 100);
    EXPECT_THROW(update_fts_body(conn, "A", std::string(500, 'x')), IndexError);
    sqlite3_limit(conn.handle(), SQLITE_LIMIT_LENGTH, 1000000000);
    EXPECT_EQ(body_of("A"), "second body");
    EXPECT_FALSE(conn.in_transaction());
}

TEST_F(IndexTest, RekeyMovesEverythingToTheNewUlid) {
    upsert_node(conn, make_node("OLD", "Part", "Part", "folder"));
    upsert_node(conn, make_node("CH", "Part/ch.md", "Child", "document", "OLD"));
    upsert_node(conn, make_node("X", "x.md", "X"));
    update_fts_body(conn, "OLD", "own body");
    update_fts_body(conn, "CH", "child body");
    replace_keywords(conn, "OLD", {"k"});
    conn.exec("INSERT INTO snapshot (id, node_ulid, created_at, file_path) VALUES ('s1', 'OLD', 't', 'f')");
    replace_story_links(conn, "OLD", {{"X", std::nullopt}});
    replace_story_links(conn, "X", {{"OLD", "l1"}});
    replace_relationships(conn, "OLD", {{"X", "ally", std::nullopt, std::nullopt}});
    replace_relationships(conn, "X", {{"OLD", "rival", std::nullopt, std::nullopt}});
    replace_craft_links(conn, "OLD", {{"theme", "X", std::nullopt}});
    replace_craft_links(conn, "X", {{"theme", "OLD", std::nullopt}});
    replace_craft_scaffold(conn, "OLD", std::pair<std::string, std::string>{"plot", "m"});

    rekey_node(conn, "OLD", "NEW");

    EXPECT_THROW(get_node(conn, "OLD"), IndexError);
    EXPECT_EQ(get_node(conn, "NEW").title, "Part");
    EXPECT_EQ(get_node(conn, "CH").parent_ulid, "NEW");
    EXPECT_EQ(body_of("NEW"), "own body");
    EXPECT_EQ(body_of("CH"), "child body");
    EXPECT_EQ(count_of(conn, "SELECT COUNT(*) FROM doc_fts"), 3);
    const char* checks[] = {
        "SELECT COUNT(*) FROM node_keyword WHERE node_ulid = 'NEW'",
        "SELECT COUNT(*) FROM snapshot WHERE node_ulid = 'NEW'",
        "SELECT COUNT(*) FROM story_link WHERE src_ulid = 'NEW' OR target_ulid = 'NEW'",
        "SELECT COUNT(*) FROM story_relationship WHERE from_ulid = 'NEW' OR to_ulid = 'NEW'",
        "SELECT COUNT(*) FROM craft_link WHERE source_ulid = 'NEW' OR target_id = 'NEW'",
        "SELECT COUNT(*) FROM craft_scaffold WHERE node_ulid = 'NEW'",
    };
    const std::int64_t expected[] = {1, 1, 2, 2, 2, 1};
    for (std::size_t i = 0; i < std::size(checks); ++i) EXPECT_EQ(count_of(conn, checks[i]), expected[i]) << checks[i];
    EXPECT_EQ(count_of(conn,
                       "SELECT (SELECT COUNT(*) FROM node_keyword WHERE node_ulid = 'OLD') + "
                       "(SELECT COUNT(*) FROM story_link WHERE src_ulid = 'OLD' OR target_ulid = 'OLD') + "
                       "(SELECT COUNT(*) FROM craft_link WHERE target_id = 'OLD')"),
              0);
}

TEST_F(IndexTest, RekeyOntoAnExistingUlidChangesNothing) {
    upsert_node(conn, make_node("OLD", "old.md", "Old"));
    upsert_node(conn, make_node("TAKEN", "taken.md", "Taken"));
    update_fts_body(conn, "OLD", "body");
    replace_keywords(conn, "OLD", {"k"});
    EXPECT_THROW(rekey_node(conn, "OLD", "TAKEN"), IndexError);
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(get_node(conn, "OLD").title, "Old");
    EXPECT_EQ(get_node(conn, "TAKEN").title, "Taken");
    EXPECT_EQ(body_of("OLD"), "body");
    EXPECT_EQ(count_of(conn, "SELECT COUNT(*) FROM node_keyword WHERE node_ulid = 'OLD'"), 1);
}

TEST_F(IndexTest, NormalizePathSeparatorsRewritesOnlyBackslashes) {
    upsert_node(conn, make_node("A", "Part\\Chapter\\a.md"));
    upsert_node(conn, make_node("B", "Part/b.md"));
    EXPECT_EQ(normalize_path_separators(conn), 1);
    EXPECT_EQ(get_node(conn, "A").disk_path, "Part/Chapter/a.md");
    EXPECT_EQ(get_node(conn, "B").disk_path, "Part/b.md");
    EXPECT_EQ(normalize_path_separators(conn), 0);
    // With nothing to rewrite it does not write, so another connection's write does not hold it up.
    Connection writer = open_index(path);
    writer.exec("BEGIN IMMEDIATE");
    EXPECT_EQ(normalize_path_separators(conn), 0);
    writer.exec("ROLLBACK");
}

TEST_F(IndexTest, RecordedEntryHeadsAreReplacedForgottenAndKeptPerReader) {
    const vantrel::util_io::FileStamp s1{10, 1'000}, s2{12, 2'000};
    record_entry_heads(conn, 1, {{"A.md", s1, "01J0000000000000000000000A", "Alpha"}, {"B.md", s1, std::nullopt, std::nullopt}},
                       {});
    record_entry_heads(conn, 2, {{"C.md", s1, std::nullopt, "Other reader"}}, {});
    // A second record replaces a path's head (reader included) and forgets the gone paths.
    record_entry_heads(conn, 1, {{"A.md", s2, "01J0000000000000000000000B", std::nullopt}}, {"B.md", "Never.md"});
    auto heads = list_entry_heads(conn, 1);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].disk_path, "A.md");
    EXPECT_EQ(heads[0].stamp, s2);
    EXPECT_EQ(heads[0].id, "01J0000000000000000000000B");
    EXPECT_EQ(heads[0].title, std::nullopt);
    ASSERT_EQ(list_entry_heads(conn, 2).size(), 1u);
    EXPECT_EQ(list_entry_heads(conn, 2)[0].title, "Other reader");
    EXPECT_FALSE(conn.in_transaction());

    // Inside a caller's transaction the record fails and changes nothing.
    conn.exec("BEGIN");
    EXPECT_THROW(record_entry_heads(conn, 1, {{"D.md", s1, std::nullopt, "D"}}, {"A.md"}), IndexError);
    conn.exec("ROLLBACK");
    EXPECT_EQ(list_entry_heads(conn, 1).size(), 1u);
}
