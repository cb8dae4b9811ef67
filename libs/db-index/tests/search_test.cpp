#include <limits>

#include "index_fixture.hpp"
#include "vantrel/db_index/search.hpp"

using namespace vantrel::db_index;
using namespace vantrel::db_index::testing;

TEST(SearchTerms, EveryTermBecomesALiteralPhrase) {
    struct Case {
        std::string query;
        std::string match;
    };
    const Case cases[] = {
        {"storm", R"("storm")"},
        {"  storm   night ", R"("storm" "night")"},
        {"tow*", R"("tow"*)"},
        {"tow**", R"("tow"*)"},
        {"*", R"(""*)"},
        {"*tow", R"("*tow")"},
        {"t*w", R"("t*w")"},
        {R"(say"hi")", R"("say""hi""")"},
        {R"(a"b*)", R"("a""b"*)"},
        {"storm OR night", R"("storm" "OR" "night")"},
        {"NOT NEAR AND", R"("NOT" "NEAR" "AND")"},
        {"title:storm (x)", "\"title:storm\" \"(x)\""},
        {"a\tb\nc\r\vd\fe", R"("a" "b" "c" "d" "e")"},
        // No-break, ideographic, narrow no-break, line separator and en quad spaces split terms.
        {"a\u00A0b\u3000c\u202Fd\u2028e\u2000f\u0085g", R"("a" "b" "c" "d" "e" "f" "g")"},
        // A zero-width space is not white space.
        {"a\u200Bb", "\"a\u200Bb\""},
        {"café", "\"café\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(search_match_text(c.query), c.match);
    }
    for (std::string blank : {"", " ", "\t\n\r ", "\u00A0\u3000 \u2003"}) EXPECT_TRUE(is_blank_query(blank));
    EXPECT_FALSE(is_blank_query(" x "));
}

TEST(SearchSnippet, EscapesHtmlAndMarksMatches) {
    EXPECT_EQ(escape_snippet("a \x01word\x02 & <tag> \"q\" 'a' \xE2\x80\xA6"),
              "a <b>word</b> &amp; &lt;tag&gt; &quot;q&quot; &#39;a&#39; \xE2\x80\xA6");
    EXPECT_EQ(escape_snippet(""), "");
}

namespace {

struct SearchTest : IndexTest {
    void doc(const std::string& ulid, const std::string& path, const std::string& title, const std::string& body,
             std::optional<std::string> parent = std::nullopt, const std::string& kind = "document") {
        upsert_node(conn, make_node(ulid, path, title, kind, parent));
        if (!body.empty()) update_fts_body(conn, ulid, body);
    }
    std::vector<std::string> ulids(std::string_view query, const SearchFilters& f = {}) {
        std::vector<std::string> out;
        for (const auto& h : search_index(conn, query, f)) out.push_back(h.ulid);
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST_F(SearchTest, QueriesMatchWordsPrefixesAndOperatorsAsText) {
    doc("T1", "t1.md", "One", "The tower stood over the bay.");
    doc("T2", "t2.md", "Two", "A towel on the line, or not, near the storm.");
    doc("T3", "t3.md", "Three", "title:storm was written on the wall (in chalk) said \"hi\"");
    doc("T4", "t4.md", "Crème", "Nothing here at all.");
    struct Case {
        std::string query;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"tow*", {"T1", "T2"}},
        {"TOW**", {"T1", "T2"}},
        {"tower", {"T1"}},
        {"tow", {}},
        {"storm towel", {"T2"}},        // every term must occur, in any order
        {"towel storm", {"T2"}},
        {"or NOT near", {"T2"}},        // operator words are plain words
        {"OR", {"T2"}},
        {"title:storm", {"T3"}},        // not a column filter
        {"(in chalk)", {"T3"}},
        {"\"hi\"", {"T3"}},
        {"creme", {"T4"}},              // titles count, diacritics ignored
        {"Crème", {"T4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(ulids(c.query), c.expected);
    }
    EXPECT_TRUE(search_index(conn, " \u3000 ", {}).empty());
}

TEST_F(SearchTest, HitsCarryNodeDataAnEscapedSnippetAndComeInRankOrder) {
    doc("A", "Part/a.md", "Alpha", "x & y <storm> 'q' \"z\"");
    doc("B", "b.md", "Beta", "storm storm storm storm storm");
    conn.exec("UPDATE node SET title = 'Alpha renamed' WHERE ulid = 'A'");
    // A text row without a node row shows its own title and an empty path.
    conn.exec("INSERT INTO doc_fts(ulid, title, synopsis, body) VALUES ('ORPHAN', 'Lost', NULL, 'storm')");
    auto hits = search_index(conn, "storm", {});
    ASSERT_EQ(hits.size(), 3u);
    for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i - 1].rank, hits[i].rank);
    EXPECT_LT(hits[0].rank, 0.0);
    for (const auto& h : hits) {
        if (h.ulid == "A") {
            EXPECT_EQ(h.title, "Alpha renamed");
            EXPECT_EQ(h.disk_path, "Part/a.md");
            EXPECT_EQ(h.snippet, "x &amp; y &lt;<b>storm</b>&gt; &#39;q&#39; &quot;z&quot;");
        } else if (h.ulid == "ORPHAN") {
            EXPECT_EQ(h.title, "Lost");
            EXPECT_EQ(h.disk_path, "");
        }
    }
    // A hit by title alone has no bold marks (and no body text here).
    doc("C", "c.md", "Lighthouse", "");
    auto by_title = search_index(conn, "lighthouse", {});
    ASSERT_EQ(by_title.size(), 1u);
    EXPECT_EQ(by_title[0].snippet, "");
}

TEST_F(SearchTest, FiltersNarrowByNodeFieldsAndLimit) {
    for (int i = 0; i < 60; ++i) {
        NodeRow r = make_node("D" + std::to_string(100 + i), "d" + std::to_string(i) + ".md", "", "document");
        r.label = i % 2 ? "red" : "blue";
        r.status = i % 3 ? "draft" : "";
        r.language = i < 10 ? "fr" : "en";
        upsert_node(conn, r);
        update_fts_body(conn, r.ulid, "common words");
    }
    conn.exec("INSERT INTO doc_fts(ulid, title, synopsis, body) VALUES ('ORPHAN', '', NULL, 'common')");
    auto count = [&](SearchFilters f) { return search_index(conn, "common", f).size(); };
    EXPECT_EQ(count({}), 50u);
    EXPECT_EQ(count({.limit = 0}), 0u);
    EXPECT_EQ(count({.limit = 1000}), 61u);
    // Beyond the signed 64-bit range the limit is clamped, not wrapped.
    EXPECT_EQ(count({.limit = std::numeric_limits<std::uint64_t>::max()}), 61u);
    EXPECT_EQ(count({.limit = std::uint64_t{1} << 63}), 61u);
    EXPECT_EQ(count({.label = "red", .limit = 1000}), 30u);  // the orphan row has no node row: excluded
    EXPECT_EQ(count({.label = "Red", .limit = 1000}), 0u);   // exact, case-sensitive
    EXPECT_EQ(count({.status = "", .limit = 1000}), 20u);    // an empty filter requires an empty value
    EXPECT_EQ(count({.label = "blue", .status = "draft", .language = "fr", .limit = 1000}), 3u);
}

TEST_F(SearchTest, FolderFilterWalksTheSubtreeAndListsOnlyDocuments) {
    doc("ROOT", "Book", "Book storm", "", std::nullopt, "folder");
    doc("D1", "Book/d1.md", "", "storm one", "ROOT");
    doc("SUB", "Book/Sub", "storm folder", "", "ROOT", "folder");
    doc("D2", "Book/Sub/d2.md", "", "storm two", "SUB");
    doc("DD", "Book/Sub/d2/inner.md", "", "storm inner", "D2");  // a document under a document
    doc("CV", "Book/board.flow.json", "storm canvas", "", "ROOT", "canvas");
    doc("OUT", "out.md", "", "storm outside");
    doc("EMPTY", "Empty", "", "", std::nullopt, "folder");
    doc("ONLYSUB", "OnlySub", "", "", std::nullopt, "folder");
    doc("INNER", "OnlySub/Inner", "", "", "ONLYSUB", "folder");

    EXPECT_EQ(ulids("storm"), (std::vector<std::string>{"CV", "D1", "D2", "DD", "OUT", "ROOT", "SUB"}));
    EXPECT_EQ(ulids("storm", {.folder = "ROOT"}), (std::vector<std::string>{"D1", "D2", "DD"}));
    EXPECT_EQ(ulids("storm", {.folder = "SUB"}), (std::vector<std::string>{"D2", "DD"}));
    for (const char* folder : {"NOPE", "EMPTY", "ONLYSUB", "OUT"}) {
        SCOPED_TRACE(folder);
        EXPECT_TRUE(ulids("storm", {.folder = folder}).empty());
    }
    // Parent links that form a cycle are walked once.
    conn.exec("UPDATE node SET parent_ulid = 'D2' WHERE ulid = 'ROOT'");
    EXPECT_EQ(ulids("storm", {.folder = "ROOT"}), (std::vector<std::string>{"D1", "D2", "DD"}));
}

TEST_F(SearchTest, EngineFailuresAreSqliteErrors) {
    doc("A", "a.md", "", "storm");
    conn.exec("DROP TABLE doc_fts");
    try {
        search_index(conn, "storm", {});
        FAIL();
    } catch (const IndexError& e) {
        EXPECT_EQ(e.kind(), IndexError::Kind::Sqlite);
        EXPECT_EQ(std::string(e.what()), "SQLite error: no such table: doc_fts");
    }
}
