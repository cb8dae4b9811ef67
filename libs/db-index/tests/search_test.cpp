#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <limits>

#include "index_fixture.hpp"
#include "prose_fixture.hpp"
#include "vantrel/db_index/excerpt.hpp"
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

// Replaced bytes at either end, side by side and alone, runs of plain bytes between them, and
// bytes that look like neither (a NUL, other control bytes, the bytes of a letter beyond ASCII).
TEST(SearchSnippet, ReplacesEveryMarkedByteWhereverItStands) {
    using namespace std::string_literals;
    const struct {
        std::string excerpt, shown;
    } cases[] = {
        {"\x01", "<b>"},
        {"&", "&amp;"},
        {"plain words only", "plain words only"},
        {"\x01\x02&<>\"'", "<b></b>&amp;&lt;&gt;&quot;&#39;"},
        {"<a", "&lt;a"},
        {"a>", "a&gt;"},
        {"ab&&cd", "ab&amp;&amp;cd"},
        {"\x01w\x02 \x01x\x02", "<b>w</b> <b>x</b>"},
        {"a\0b&\x03\x7F"s, "a\0b&amp;\x03\x7F"s},
        {"\xC3\xA9t\xC3\xA9 <\xE2\x80\xA6>", "\xC3\xA9t\xC3\xA9 &lt;\xE2\x80\xA6&gt;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.excerpt);
        EXPECT_EQ(escape_snippet(c.excerpt), c.shown);
    }
}

namespace {

struct SearchTest : IndexTest {
    void doc(const std::string& ulid, const std::string& path, const std::string& title, const std::string& body,
             std::optional<std::string> parent = std::nullopt, const std::string& kind = "document") {
        upsert_node(conn, make_node(ulid, path, title, kind, parent));
        if (!body.empty()) update_fts_body(conn, ulid, body);
    }
    // Each hit's excerpt by its id: ours (from search_index) and the engine's snippet() of the row.
    std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> excerpts_by_id(
        const std::string& query) {
        std::map<std::string, std::string> ours, engine;
        for (const auto& h : search_index(conn, query, {.limit = 1000})) ours[h.ulid] = h.snippet;
        auto st = conn.prepare(
            "SELECT ulid, snippet(doc_fts, 3, char(1), char(2), '\xE2\x80\xA6', 16) FROM doc_fts\n"
            "WHERE doc_fts MATCH ?1");
        st.bind(1, search_match_text(query));
        while (st.step()) engine[st.text(0)] = escape_snippet(st.text(1));
        return {ours, engine};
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

namespace {

// A generated project for comparing searches with the plain statement that ranks and excerpts in
// one go: words from a small vocabulary sharing prefixes, bodies of very different lengths, some
// bodies repeated word for word (equal ranks), empty bodies matched by title alone, punctuation,
// accents, a folder tree, labels, and a text row without a node row.
struct GeneratedProjectSearch : SearchTest {
    static constexpr int kDocs = 320;

    void SetUp() override {
        // Most bodies are plain ASCII; every fourth one also holds accented words.
        const std::vector<std::string> vocab = {
            "storm",   "stormy",  "storms",  "stone",      "stonework", "stop",   "tower",    "towel",
            "towing",  "town",    "harbour", "harbor",     "hare",      "harp",   "cafe",     "creek",
            "night",   "nightly", "north",   "don't",      "it's",      "sea-wall", "lantern", "lane",
            "lamp",    "light",   "lighthouse", "bay",     "bayou",     "a",      "end.start", "(aside)",
            "Storm",   "NIGHT",   "x2",      "2nd",        "under_score", "a-a",  "sea",      "wall",
        };
        const std::vector<std::string> accented = {"café", "Crème", "naïve", "Ångström"};
        const std::vector<std::string> gaps = {
            " ", " ", " ", " ", ". ", ": ", ".\n\n", " - ", "  ", ",\t", ".", "?! ",
            // Punctuation and spaces beyond ASCII.
            "\u2014", " \u201C", "\u201D ", "\u2019", "\u2026 ", ".\u00A0", " \u00AB", "\u00BB ", " \u00BF", "\u00A1",
            "\u2009", ".\u202F",
        };
        std::uint32_t seed = 12345;
        auto next = [&] {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) & 0xFFFFFF;
        };
        doc("ROOT", "Book", "Book", "", std::nullopt, "folder");
        doc("SUB", "Book/Sub", "Sub", "", "ROOT", "folder");
        std::string repeated;
        for (int i = 0; i < kDocs; ++i) {
            std::string id = "G" + std::to_string(1000 + i);
            std::string body;
            if (i % 17 == 0) {
                body = "";  // found by title only, if at all
            } else if (i % 11 == 0 && !repeated.empty()) {
                body = repeated;  // the same words: the same rank
            } else {
                const std::size_t words = 1 + next() % (i % 5 == 0 ? 400 : 40);
                if (i % 13 == 1) body += "...  ";  // text before the first word
                for (std::size_t w = 0; w < words; ++w) {
                    if (w) body += gaps[next() % gaps.size()];
                    body += i % 4 == 0 && next() % 6 == 0 ? accented[next() % accented.size()]
                                                          : vocab[next() % vocab.size()];
                }
                if (i % 13 == 2) body += " ... :";  // and after the last
                if (i % 7 == 3) body += " <b>&amp;</b> \"quoted\" 'single'";
                if (repeated.empty() && words > 10) repeated = body;
            }
            const std::string title = vocab[next() % vocab.size()] + " " + std::to_string(i);
            const std::string parent = i % 3 == 0 ? "SUB" : "ROOT";
            NodeRow r = make_node(id, "Book/" + id + ".md", title, "document", parent, i);
            r.label = i % 2 ? "red" : "blue";
            r.status = i % 4 ? "draft" : "done";
            upsert_node(conn, r);
            if (!body.empty()) update_fts_body(conn, id, body);
        }
        conn.exec("INSERT INTO doc_fts(ulid, title, synopsis, body) VALUES "
                  "('ORPHAN', 'Lost storm', NULL, 'storm over the stone tower')");
    }

    // The plain statement: the full-text table ranks, joins the node by its own id column and
    // makes every excerpt itself.
    std::vector<SearchHit> plain(std::string_view query, const SearchFilters& f) {
        std::string sql =
            "SELECT f.ulid, COALESCE(n.title, f.title), COALESCE(n.disk_path, ''), f.rank,\n"
            "       snippet(doc_fts, 3, char(1), char(2), '\xE2\x80\xA6', 16)\n"
            "FROM doc_fts f LEFT JOIN node n ON n.ulid = f.ulid\n"
            "WHERE doc_fts MATCH ?1";
        if (f.label) sql += " AND n.label = ?2";
        if (f.status) sql += " AND n.status = ?3";
        if (f.folder) sql += " AND n.parent_ulid = ?4";  // the generated tree is one level deep
        sql += "\nORDER BY rank LIMIT ?5";
        auto st = conn.prepare(sql);
        st.bind(1, search_match_text(query));
        if (f.label) st.bind(2, *f.label);
        if (f.status) st.bind(3, *f.status);
        if (f.folder) st.bind(4, *f.folder);
        st.bind(5, static_cast<std::int64_t>(f.limit.value_or(kDefaultSearchLimit)));
        std::vector<SearchHit> out;
        while (st.step()) {
            SearchHit h;
            h.ulid = st.text(0);
            h.title = st.text(1);
            h.disk_path = st.text(2);
            h.rank = st.real(3);
            h.snippet = escape_snippet(st.text(4));
            out.push_back(std::move(h));
        }
        return out;
    }

    static std::vector<std::string> lines(const std::vector<SearchHit>& hits) {
        std::vector<std::string> out;
        char rank[64];
        for (const auto& h : hits) {
            std::snprintf(rank, sizeof rank, "%a", h.rank);  // the exact double
            out.push_back(h.ulid + "|" + h.title + "|" + h.disk_path + "|" + rank + "|" + h.snippet);
        }
        return out;
    }
};

}  // namespace

TEST_F(GeneratedProjectSearch, AnswersAreThoseOfThePlainStatement) {
    struct Case {
        std::string query;
        SearchFilters filters;
    };
    const Case cases[] = {
        {"st*", {}},
        {"st*", {.limit = 1000}},  // more hits than one look-up takes
        {"\u2014st*", {.limit = 1000}},  // the same words, every excerpt the engine's
        {"\u2014storm", {.limit = 1000}},  // whole words, every excerpt the engine's
        {"\u2014sea wall", {}},
        {"storm", {}},
        {"sea wall", {.limit = 1000}},
        {"sea-wall", {.limit = 1000}},
        {"a-a", {.limit = 1000}},
        {"x2 2nd", {}},
        {"under_score*", {}},
        {"end.start", {}},
        {"17", {}},   // in a title only
        {"1*", {}},
        {"storm*", {.limit = 7}},  // a short list cut among equal ranks
        {"tow* night", {.limit = 1000}},
        {"l* h*", {.limit = 1000}},
        {"cafe", {}},
        {"creme*", {}},
        {"naive", {.limit = 1000}},
        {"ångström", {}},
        {"don't", {}},
        {"sea-wall*", {}},
        {"a", {.limit = 1000}},
        {"quoted b", {}},
        {"st*", {.label = "red", .limit = 200}},
        {"storm*", {.label = "blue", .status = "done"}},
        {"l*", {.folder = "SUB", .limit = 1000}},
        {"zebra*", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query + " limit " + std::to_string(c.filters.limit.value_or(kDefaultSearchLimit)));
        const auto expected = plain(c.query, c.filters);
        EXPECT_EQ(lines(search_index(conn, c.query, c.filters)), lines(expected));
        // Excerpts shared out among several runs, as side-by-side readers do, come out the same,
        // with the details read at ranking or with the excerpts, in one step or in two.
        for (std::size_t step : {2u, 3u, 7u})
            for (bool defer : {false, true})
                for (bool two_steps : {false, true}) {
                    RankedHits ranked = rank_search_hits(conn, c.query, c.filters, defer);
                    if (two_steps) {
                        std::vector<std::size_t> left;
                        for (std::size_t first = 0; first < step; ++first) {
                            auto mine = fill_plain_snippets(conn, ranked, first, step);
                            left.insert(left.end(), mine.begin(), mine.end());
                        }
                        std::sort(left.begin(), left.end());
                        for (std::size_t first = 0; first < step; ++first) fill_engine_snippets(conn, ranked, left, first, step);
                    } else {
                        for (std::size_t first = 0; first < step; ++first) fill_snippets(conn, ranked, first, step);
                    }
                    finish_hits(ranked);
                    EXPECT_EQ(lines(ranked.hits), lines(expected)) << "step " << step << " defer " << defer << " two steps " << two_steps;
                }
    }
    // The generated text really has equal ranks, excerpts and long lists to compare.
    const auto many = plain("st*", {.limit = 1000});
    EXPECT_GT(many.size(), 256u);
    std::size_t ties = 0;
    for (std::size_t i = 1; i < many.size(); ++i) ties += many[i].rank == many[i - 1].rank;
    EXPECT_GT(ties, 5u);
}

namespace {

// The same comparison on real prose: bodies of consecutive paragraphs, where common words hit
// almost every document and rare ones a few; some bodies hold characters the excerpts of plain
// text leave to the engine.
struct ProseProjectSearch : GeneratedProjectSearch {
    static constexpr int kDocs = 300;

    void SetUp() override {
        const auto& paragraphs = prose_paragraphs();
        std::uint32_t seed = 777;
        auto next = [&] {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) & 0xFFFFFF;
        };
        for (int i = 0; i < kDocs; ++i) {
            std::string body;
            const std::size_t count = 1 + next() % 8;
            std::size_t at = next() % paragraphs.size();
            for (std::size_t k = 0; k < count; ++k, at = (at + 1) % paragraphs.size()) {
                if (k) body += "\n\n";
                body += paragraphs[at];
            }
            if (i % 9 == 4) body.insert(body.size() / 2, " \u00A9 \u2500\u2500 ");  // left to the engine
            if (i % 5 == 2)
                for (std::size_t dash; (dash = body.find(" -- ")) != std::string::npos;) body.replace(dash, 4, "\u2014");
            const std::string id = "P" + std::to_string(1000 + i);
            upsert_node(conn, make_node(id, "Book/" + id + ".md", "Chapter " + std::to_string(i), "document", std::nullopt, i));
            update_fts_body(conn, id, body);
        }
    }
};

}  // namespace

TEST_F(ProseProjectSearch, AnswersAreThoseOfThePlainStatement) {
    const std::pair<std::string, std::uint64_t> cases[] = {
        {"the", 50},        {"the", 1000},     {"of which", 50}, {"th*", 50},       {"th*", 1000},
        {"wh* the", 50},    {"meerschaum", 50}, {"faubourg*", 50}, {"atmos*", 1000}, {"\u2014the", 50},
        {"\u2014th*", 50}, {"observer intently", 50},
    };
    for (const auto& [query, limit] : cases) {
        SCOPED_TRACE(query + " limit " + std::to_string(limit));
        const SearchFilters filters{.limit = limit};
        const auto expected = plain(query, filters);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(lines(search_index(conn, query, filters)), lines(expected));
        for (std::size_t step : {2u, 3u}) {
            RankedHits ranked = rank_search_hits(conn, query, filters, true);
            for (std::size_t first = 0; first < step; ++first) fill_snippets(conn, ranked, first, step);
            finish_hits(ranked);
            EXPECT_EQ(lines(ranked.hits), lines(expected)) << "step " << step;
        }
    }
    // Common words hit almost every document.
    EXPECT_GT(plain("the", {.limit = 1000}).size(), 290u);
}

TEST_F(GeneratedProjectSearch, AHitWhoseRowIsGoneBeforeItsDetailsAreReadIsDropped) {
    const auto expected = plain("st*", {});
    RankedHits ranked = rank_search_hits(conn, "st*", {}, true);
    ASSERT_TRUE(ranked.details_pending);
    ASSERT_EQ(ranked.hits.size(), expected.size());
    for (std::size_t i : {std::size_t{2}, expected.size() - 1})
        conn.exec("DELETE FROM doc_fts WHERE rowid = " + std::to_string(ranked.rows[i]));
    fill_snippets(conn, ranked);
    finish_hits(ranked);
    std::vector<std::string> kept = lines(expected);
    kept.erase(kept.end() - 1);
    kept.erase(kept.begin() + 2);
    EXPECT_EQ(lines(ranked.hits), kept);
}

TEST_F(GeneratedProjectSearch, RanksFollowEveryChangeToTheIndex) {
    // Ranks come from the rows' lengths kept between searches; each change below must reach them.
    // Each step changes the index, then every query is compared with the plain statement.
    Connection other = Connection::open(path);  // another connection, as another process would be
    const std::vector<std::string> queries = {"st*", "storm", "tow* night", "l*"};
    struct Step {
        const char* what;
        std::function<void()> change;
    };
    // Rows changed in place keep their row ids, so only what the index says of its changes tells
    // that their lengths moved.
    const Step steps[] = {
        {"nothing changed", [] {}},
        {"a body grows in place on this connection",
         [&] { conn.exec("UPDATE doc_fts SET body = body || ' ' || body || ' storm' WHERE ulid = 'G1001'"); }},
        {"a title grows on another connection",
         [&] { upsert_node(other, make_node("G1002", "Book/G1002.md", "storm tower night lamp lane storm")); }},
        {"a row is added elsewhere", [&] {
             upsert_node(other, make_node("NEW1", "Book/NEW1.md", "storm new"));
             update_fts_body(other, "NEW1", "storm tower lamp");
         }},
        {"a row is deleted here", [&] { conn.exec("DELETE FROM node WHERE ulid = 'G1003'"); }},
        {"a change rolled back", [&] {
             Savepoint sp(conn, "undone");
             conn.exec("UPDATE doc_fts SET body = body || ' ' || body || ' storm lamp' WHERE ulid = 'G1004'");
             // Inside the caller's transaction the search sees its own change.
             for (const auto& q : queries) EXPECT_EQ(lines(search_index(conn, q, {.limit = 1000})), lines(plain(q, {.limit = 1000}))) << q;
         }},
        {"the table rebuilt", [&] { conn.exec("INSERT INTO doc_fts(doc_fts) VALUES('rebuild')"); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        for (const auto& q : queries) EXPECT_EQ(lines(search_index(conn, q, {.limit = 1000})), lines(plain(q, {.limit = 1000}))) << q;
    }
}

TEST_F(GeneratedProjectSearch, AHitWhoseRowIsGoneKeepsAnEmptyExcerpt) {
    const auto expected = plain("st*", {});
    RankedHits ranked = rank_search_hits(conn, "st*", {});
    ASSERT_EQ(ranked.hits.size(), expected.size());
    // Two rows vanish between ranking and excerpts: one inside the span of row ids, the last one.
    const std::size_t gone_inner = 3;
    const std::size_t gone_last =
        std::max_element(ranked.rows.begin(), ranked.rows.end()) - ranked.rows.begin();
    for (std::size_t i : {gone_inner, gone_last})
        conn.exec("DELETE FROM doc_fts WHERE rowid = " + std::to_string(ranked.rows[i]));
    fill_snippets(conn, ranked);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const bool gone = i == gone_inner || i == gone_last;
        EXPECT_EQ(ranked.hits[i].snippet, gone ? "" : expected[i].snippet);
    }
}

TEST_F(SearchTest, ExcerptsOfPlainTextAreThoseOfTheEngine) {
    auto words = [](int n, const std::string& w) {
        std::string out;
        for (int i = 0; i < n; ++i) out += (i ? " " : "") + w + std::to_string(i);
        return out;
    };
    struct Case {
        std::string body;
        std::string query;
    };
    const Case cases[] = {
        {"", "zz"},
        {"just a few words", "few"},
        {"  ...leading and trailing marks! ", "leading"},
        {words(30, "w") + " storm " + words(30, "v"), "storm"},
        {words(5, "w") + " storm " + words(10, "v") + " storm " + words(3, "u"), "storm"},
        // A sentence that starts before the match is shown from its start.
        {words(20, "w") + ". Then " + words(4, "v") + " storm " + words(20, "u"), "storm"},
        {words(20, "w") + ":\tThen " + words(4, "v") + " storm " + words(20, "u"), "storm"},
        {words(20, "w") + ".Then " + words(4, "v") + " storm " + words(20, "u"), "storm"},  // no space: no sentence
        {"Lamp one. " + words(3, "w") + " lamp " + words(13, "v") + " lamp " + words(20, "u"), "lamp"},
        // Phrases of several words, next to and inside one another.
        {words(30, "w") + " sea. wall lamp lamp " + words(30, "v"), "sea-wall lamp"},
        {words(30, "w") + " sea wall top " + words(30, "v"), "sea sea-wall-top"},
        {words(30, "w") + " a a a a " + words(30, "v"), "a-a"},
        // A long phrase late in the fragment pushes its start into an earlier phrase.
        {words(30, "w") + " one two three " + words(12, "v") + " b1 b2 b3 b4 b5 " + words(20, "u"),
         "one-two-three b1-b2-b3-b4-b5"},
        {words(30, "w") + " one two three four " + words(10, "v") + " b1 b2 b3 b4 b5 b6 " + words(20, "u"),
         "one-two-three-four b1-b2-b3-b4-b5-b6"},
        // The end of the body within the fragment, and a match on the last word.
        {words(40, "w") + " storm", "storm"},
        {words(40, "w") + " storms.", "storm*"},
        {"<b>&amp;</b> \"quoted\" " + words(20, "w"), "quoted"},
        // Punctuation and spaces beyond ASCII separate words; an accented letter leaves the
        // excerpt to the engine.
        {words(20, "w") + "\u2026\u00A0Then \u201Cstorm\u201D\u2014night, don\u2019t \u00BFqu\u00A1 " + words(20, "u"), "storm"},
        {words(20, "w") + ".\u2003Then \u00ABstorm\u00BB " + words(20, "u"), "then storm"},
        {words(20, "w") + ". Then caf\u00E9 storm " + words(20, "u"), "storm"},
        {words(20, "w") + ". Then \u00AAstorm\u00B2 storm " + words(20, "u"), "storm"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query + " in: " + c.body);
        const std::string id = "X" + std::to_string(n++);
        doc(id, id + ".md", "title zz", c.body);
        auto st = conn.prepare(
            "SELECT snippet(doc_fts, 3, char(1), char(2), '\xE2\x80\xA6', 16) FROM doc_fts\n"
            "WHERE doc_fts MATCH ?1 AND ulid = ?2");
        st.bind(1, search_match_text(c.query));
        st.bind(2, id);
        ASSERT_TRUE(st.step());
        const std::string engine = escape_snippet(st.text(0));
        st.reset();
        std::string ours = "<not found>";
        for (const auto& h : search_index(conn, c.query, {.limit = 1000}))
            if (h.ulid == id) ours = h.snippet;
        EXPECT_EQ(ours, engine);
        conn.exec("DELETE FROM node WHERE ulid = '" + id + "'");
    }
}

TEST(PlainExcerpt, LeavesToTheEngineWhatItCannotTokenizeAlike) {
    // Match texts: only the form search_match_text writes, its letters ASCII or folding to ASCII,
    // every phrase with a word.
    struct MatchCase {
        std::string match;
        bool plain;
    };
    const MatchCase matches[] = {
        {search_match_text("storm tow* sea-wall"), true},
        {search_match_text(R"(say"hi" a"b*)"), true},
        {search_match_text("café Ñandú"), true},
        {search_match_text("æther"), false},  // a letter left to the engine
        {search_match_text("*"), false},     // a phrase without a word
        {search_match_text("storm ..."), false},
        {"storm", false},                    // not quoted
        {R"("storm"  "night")", false},      // two spaces
        {R"("storm)", false},                // not closed
        {"", false},
    };
    for (const auto& c : matches) {
        SCOPED_TRACE(c.match);
        EXPECT_EQ(plain_match_phrases(c.match).has_value(), c.plain);
    }
    const auto phrases = *plain_match_phrases(search_match_text("storm"));
    ASSERT_EQ(phrases.size(), 1u);
    EXPECT_EQ(phrases[0].tokens, std::vector<std::string>{"storm"});

    // Bodies: ASCII, with known separators or folding letters beyond it, or not plain at all.
    struct BodyCase {
        std::string body;
        std::optional<std::string> excerpt;
    };
    const BodyCase bodies[] = {
        {"the Storm came", "the \x01Storm\x02 came"},
        {"\u201CStorm\u201D\u2014came", "\u201C\x01Storm\x02\u201D\u2014came"},
        {"the St\u00F6rm\u00A0caf\u00E9", "the \x01St\u00F6rm\x02\u00A0caf\u00E9"},  // accents fold away
        {"the storm \u00E6ther", std::nullopt},      // a letter left to the engine
        {"the storm \u00D7 2", std::nullopt},        // a sign of Latin-1
        {"the storm \xE2\x80", std::nullopt},         // a character cut short
        {"the storm \xC2\xA0\xA0", std::nullopt},     // a stray continuation byte
        {"the storm \xE0\x82\xA0", std::nullopt},     // an overlong encoding of a separator
        {"the storm \xF0\x9F\x98\x80", std::nullopt}, // outside the separators known
    };
    for (const auto& c : bodies) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(plain_excerpt(c.body, phrases, 16), c.excerpt);
    }
    EXPECT_EQ(plain_excerpt("storm", phrases, 0), std::nullopt);
    EXPECT_EQ(plain_excerpt("storm", {MatchPhrase{}}, 16), std::nullopt);
    EXPECT_EQ(plain_excerpt("storm", {MatchPhrase{{""}, true}}, 16), std::nullopt);
}

TEST_F(SearchTest, EqualRanksKeepTheOrderOfThePlainStatement) {
    // Hundreds of rows of one score, others above and below them, and lists cut inside the tie.
    Savepoint batch(conn, "fill");
    for (int i = 0; i < 600; ++i) {
        const std::string id = "E" + std::to_string(10000 + (i * 7919) % 600);  // ids out of row order
        const std::string body = i % 100 == 0 ? "storm storm" : i % 50 == 0 ? "storm one two three four" : "storm two";
        doc(id, id + ".md", "t", body);
    }
    batch.release();
    for (std::int64_t limit : {1, 5, 150, 599, 1000}) {
        SCOPED_TRACE(limit);
        std::vector<std::string> expected;
        auto st = conn.prepare("SELECT ulid FROM doc_fts WHERE doc_fts MATCH '\"storm\"' ORDER BY rank LIMIT ?1");
        st.bind(1, limit);
        while (st.step()) expected.push_back(st.text(0));
        std::vector<std::string> got;
        for (const auto& h : search_index(conn, "storm", {.limit = static_cast<std::uint64_t>(limit)})) got.push_back(h.ulid);
        EXPECT_EQ(got, expected);
    }
}

TEST_F(SearchTest, EveryKnownSeparatorSplitsWordsAsTheEngineDoes) {
    std::vector<char32_t> separators = {0xA0, 0xA1, 0xA7, 0xAB, 0xB6, 0xB7, 0xBB, 0xBF, 0x202F, 0x3000};
    for (char32_t c = 0x2000; c <= 0x200A; ++c) separators.push_back(c);
    for (char32_t c = 0x2010; c <= 0x2029; ++c) separators.push_back(c);
    for (char32_t c = 0x2030; c <= 0x203E; ++c) separators.push_back(c);
    auto utf8 = [](char32_t c) {
        std::string s;
        if (c < 0x800) {
            s += static_cast<char>(0xC0 | (c >> 6));
        } else {
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        }
        s += static_cast<char>(0x80 | (c & 0x3F));
        return s;
    };
    Savepoint batch(conn, "fill");
    for (char32_t c : separators) {
        const std::string sep = utf8(c);
        std::string body = "one two three four five six seven eight nine ten.";
        body += sep + "Then" + sep + "storm" + sep + "x" + sep + " " + sep + "lamp" + sep;
        body += " eleven twelve thirteen fourteen fifteen sixteen seventeen eighteen nineteen";
        const std::string id = "S" + std::to_string(static_cast<unsigned>(c));
        doc(id, id + ".md", "t", body);
    }
    batch.release();
    for (const char* query : {"storm", "then*", "x lamp", "storm-x"}) {
        SCOPED_TRACE(query);
        const auto [ours, engine] = excerpts_by_id(query);
        EXPECT_EQ(ours.size(), separators.size());
        EXPECT_EQ(ours, engine);
    }
}

TEST_F(SearchTest, EveryFoldedLetterMatchesAndSplitsAsTheEngineDoes) {
    // Each Latin-1 letter the plain excerpts fold, small and capital, inside, before and after a
    // word, found by its plain form and by itself, second and first in a word of the query.
    const std::string letters[] = {
        "\u00C0", "\u00C1", "\u00C2", "\u00C3", "\u00C4", "\u00C5", "\u00C7", "\u00C8", "\u00C9", "\u00CA", "\u00CB",
        "\u00CC", "\u00CD", "\u00CE", "\u00CF", "\u00D1", "\u00D2", "\u00D3", "\u00D4", "\u00D5", "\u00D6", "\u00D9",
        "\u00DA", "\u00DB", "\u00DC", "\u00DD", "\u00E0", "\u00E1", "\u00E2", "\u00E3", "\u00E4", "\u00E5", "\u00E7",
        "\u00E8", "\u00E9", "\u00EA", "\u00EB", "\u00EC", "\u00ED", "\u00EE", "\u00EF", "\u00F1", "\u00F2", "\u00F3",
        "\u00F4", "\u00F5", "\u00F6", "\u00F9", "\u00FA", "\u00FB", "\u00FC", "\u00FD", "\u00FF",
    };
    Savepoint batch(conn, "fill");
    int n = 0;
    for (const auto& l : letters) {
        const std::string id = "L" + std::to_string(n++);
        doc(id, id + ".md", "t",
            "one two three four five six seven eight nine ten. Then st" + l + "rm " + l + "x x" + l + " " + l +
                ". zz eleven twelve thirteen fourteen fifteen sixteen seventeen");
    }
    batch.release();
    std::vector<std::string> queries = {"storm", "st*", "zz", "x*", "then storm"};
    for (const auto& l : letters) queries.push_back("st" + l + "rm " + l + "*");
    // The letter second in a word of the query and first: the words are looked for by their first
    // two letters.
    for (const auto& l : letters) {
        queries.push_back("x" + l);
        queries.push_back(l + "x*");
    }
    for (const auto& query : queries) {
        SCOPED_TRACE(query);
        const auto [ours, engine] = excerpts_by_id(query);
        EXPECT_FALSE(ours.empty());
        EXPECT_EQ(ours, engine);
    }
}

TEST_F(SearchTest, WordsAndSentencesAcrossTheBlocksOfTheBodyAreFoundAsTheEngineFindsThem) {
    // The body is read sixteen and sixty-four bytes at a time: a match, an accented letter and a
    // sentence break are put at every offset around those edges, and at the very end.
    Savepoint batch(conn, "fill");
    int n = 0;
    for (const char* piece : {"storm", "st\u00F6rm", ". Storm", ":\n\nstorm", " caf\u00E9 storm"})
        for (std::size_t at : {0u, 1u, 14u, 15u, 16u, 17u, 30u, 47u, 60u, 62u, 63u, 64u, 65u, 126u, 127u, 128u, 129u, 190u}) {
            std::string body;
            while (body.size() < at) body += body.size() % 7 == 6 ? ' ' : 'w';
            body += piece;
            std::string tail = n % 3 ? " and then lamps. Lamp light over the sea wall" : "";
            doc("B" + std::to_string(n), "B" + std::to_string(n) + ".md", "t", body + tail);
            ++n;
        }
    batch.release();
    for (const char* query : {"storm", "st*", "lamp*", "caf*", "w*"}) {
        SCOPED_TRACE(query);
        const auto [ours, engine] = excerpts_by_id(query);
        EXPECT_FALSE(ours.empty());
        EXPECT_EQ(ours, engine);
    }
}

TEST_F(SearchTest, ExcerptsOfTextBeyondPlainLettersAreThoseOfTheEngine) {
    // Letters, signs and marks the quick pass does not read (or reads once the tokenizer has said
    // what they are), in the body, next to the match, in the words of the query and between
    // sentences; bytes that are not UTF-8; a token longer than the engine keeps whole.
    const std::string filler = "one two three four five six seven eight nine ten eleven twelve thirteen.";
    const std::string bodies[] = {
        filler + " Then the \u00E6ther storm \u00A9 \u2500\u2500 over " + filler,
        filler + " \u03C1\u03BF\u03AE storm \u03B1\u03B2\u03B3. Storm " + filler,
        "\u6771\u4EAC storm \u6771\u4EAC\u90FD " + filler + " " + filler,
        filler + " stra\u00DFe storm \u00F8re \u00DEorn " + filler,
        filler + " caf\u0065\u0301 storm, cafe\u0301s " + filler,  // combining accents
        filler + " storm\U0001F600storm \U0001F600 " + filler,
        filler + " \u2212 storm \u2265 \u00B0 \u00BD\u27E8storm\u27E9 " + filler,
        filler + " storm \xFF\xFE broken \xC3 storm " + filler,
        filler + " \u00E6ther. \u2500 Storm \u00E6ther: \u00E6thers " + filler,
        filler + " storm " + std::string(40000, 'q') + " \u00E6ther storm " + filler,
        "storm \u00E6ther",
        "\u00E6ther",
        // Letters beyond Latin-1 that fold to ASCII ones, first, second and inside a word.
        filler + " d\u0159evo \u0159eka dvo\u0159\u00E1k \u0142\u00F3d\u017A storm \u0159\u0159 " + filler,
    };
    Savepoint batch(conn, "fill");
    int n = 0;
    for (const auto& body : bodies) {
        const std::string id = "U" + std::to_string(n++);
        doc(id, id + ".md", "t", body);
    }
    batch.release();
    for (const char* query : {"storm", "st*", "\u00E6ther", "\u00C6th*", "\u03C1\u03BF\u03AE", "\u03B1*", "\u6771\u4EAC",
                              "strasse", "stra\u00DFe*", "cafe", "caf\u00E9*", "storm \u00E6ther", "storm-\u00E6ther",
                              "then*", "\u00F8re", "q*", "drevo", "dr*", "reka", "re*", "r*", "dvorak", "dvo*",
                              "lodz", "lo*", "rr"}) {
        SCOPED_TRACE(query);
        const auto [ours, engine] = excerpts_by_id(query);
        EXPECT_EQ(ours, engine);
    }
    const auto [ours, engine] = excerpts_by_id("storm");
    EXPECT_GE(ours.size(), 10u);
}

TEST_F(SearchTest, ExcerptsOfBodiesWithSignsTheTokenizerSeparatesAreThoseOfTheEngine) {
    // Bodies whose only characters beyond the quick pass's are signs the tokenizer separates at
    // (learned by asking it, then read by the quick pass), beside bodies where such a sign sits
    // with one it does not separate at: a number sign, a letter, a combining accent (part of the
    // token it follows, passed over at a token's start), U+FFFD.
    const std::string filler = "one two three four five six seven eight nine ten eleven twelve thirteen.";
    const std::string bodies[] = {
        filler + " the storm \u00A9 \u2500\u2500 over the storms " + filler,
        filler + " \u2212 storm \u2265 \u00B0 \u27E8storm\u27E9 \u2606storm\u2606 " + filler,
        "\u2514\u2500 storm \u2502 the \u25BA storm: \u25C0 " + filler + " \u00B4storm\u00B4 " + filler,
        filler + " storm\u00ADstorm \u0086storm\u0087 \u21D0 storm\uFE0F " + filler,
        filler + " \u00A9 storm \u00BD storm\u00BDstorm " + filler,       // a number sign: part of a token
        filler + " \u00A9 storm \u03B1storm \u00E6storm " + filler,       // letters
        filler + " \u00A9 storm \u0301storm storm\u0301s " + filler,      // a combining accent
        filler + " \u00A9 storm \uFFFD storm\uFFFDstorm " + filler,
        filler + " \u00A9 storm \xFF broken " + filler,
        "\u2500storm\u2500",
        "storm\u2606",
    };
    Savepoint batch(conn, "fill");
    int n = 0;
    for (const auto& body : bodies) {
        const std::string id = "S" + std::to_string(n++);
        doc(id, id + ".md", "t", body);
    }
    batch.release();
    // Twice each: the second time with the separators learned the first time.
    for (int round = 0; round < 2; ++round)
        for (const char* query : {"storm", "st*", "storms", "storm storm", "the storm", "storm\u00BDstorm", "\u00BD*"}) {
            SCOPED_TRACE(query);
            const auto [ours, engine] = excerpts_by_id(query);
            EXPECT_EQ(ours, engine);
        }
    EXPECT_EQ(excerpts_by_id("storm").first.size(), std::size(bodies));
    EXPECT_EQ(unplain_characters("caf\u00E9 \u2014 \u00E6 \u2500\u00E6\u00A9"), (std::vector<char32_t>{0xA9, 0xE6, 0x2500}));
    EXPECT_EQ(unplain_characters("storm \xFF"), std::nullopt);
}

TEST(TokenExcerpt, RefusesTokensThatDoNotFitTheBody) {
    const std::vector<MatchPhrase> phrases = {MatchPhrase{{"storm"}, false}};
    TextTokens cut;
    cut.folded = "thestorm";
    cut.tokens = {{0, 3, 0, 3}, {4, 9, 3, 8}};
    EXPECT_EQ(token_excerpt("the storm", cut, phrases, 16), "the \x01storm\x02");
    EXPECT_EQ(token_excerpt("the storm", cut, phrases, 0), std::nullopt);
    EXPECT_EQ(token_excerpt("the storm", cut, {MatchPhrase{{""}, false}}, 16), std::nullopt);
    EXPECT_EQ(token_excerpt("the stor", cut, phrases, 16), std::nullopt);  // past the end
    TextTokens overlapping = cut;
    overlapping.tokens[1].start = 2;
    EXPECT_EQ(token_excerpt("the storm", overlapping, phrases, 16), std::nullopt);
    TextTokens empty = cut;
    empty.tokens[1].end = empty.tokens[1].start;
    EXPECT_EQ(token_excerpt("the storm", empty, phrases, 16), std::nullopt);
}

namespace {

// Thousands of documents of real prose, where a common word and a four-letter prefix hit most of
// them, and the best-ranked documents share one short body (equal ranks), scattered among the
// others so that the list of fifty is cut inside the tie.
struct ThousandsOfProseDocuments : GeneratedProjectSearch {
    static constexpr int kDocs = 2500;
    static constexpr int kTied = 80;

    void SetUp() override {
        const auto& paragraphs = prose_paragraphs();
        std::uint32_t seed = 4242;
        auto next = [&] {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) & 0xFFFFFF;
        };
        Savepoint batch(conn, "fill");
        for (int i = 0; i < kDocs; ++i) {
            std::string body;
            if (i % (kDocs / kTied) == 7) {
                body = "That the thing, that thatch: the end.";
            } else {
                const std::size_t count = 1 + next() % 8;
                std::size_t at = next() % paragraphs.size();
                for (std::size_t k = 0; k < count; ++k, at = (at + 1) % paragraphs.size()) {
                    if (k) body += "\n\n";
                    body += paragraphs[at];
                }
            }
            const std::string id = "T" + std::to_string(10000 + (i * 7919) % kDocs);  // ids out of row order
            upsert_node(conn, make_node(id, "Book/" + id + ".md", "Chapter " + std::to_string(i), "document", std::nullopt, i));
            update_fts_body(conn, id, body);
        }
        batch.release();
    }
};

}  // namespace

TEST_F(ThousandsOfProseDocuments, AnswersAreThoseOfThePlainStatementAcrossTiesAtTheCut) {
    for (const char* query : {"that", "that*", "the", "thin*"}) {
        SCOPED_TRACE(query);
        const auto all = plain(query, {.limit = 100000});
        // The query hits most documents, and the fiftieth place is inside a run of equal ranks.
        EXPECT_GT(all.size(), static_cast<std::size_t>(kDocs) / 2);
        ASSERT_GT(all.size(), 50u);
        EXPECT_EQ(all[48].rank, all[49].rank);
        EXPECT_EQ(all[49].rank, all[50].rank);
        for (std::uint64_t limit : {std::uint64_t{50}, std::uint64_t{49}, std::uint64_t{kTied}, std::uint64_t{kTied + 1}, std::uint64_t{1000}}) {
            SCOPED_TRACE(limit);
            const SearchFilters filters{.limit = limit};
            const auto expected = plain(query, filters);
            EXPECT_EQ(lines(search_index(conn, query, filters)), lines(expected));
            RankedHits ranked = rank_search_hits(conn, query, filters, true);
            for (std::size_t first = 0; first < 3; ++first) fill_snippets(conn, ranked, first, 3);
            finish_hits(ranked);
            EXPECT_EQ(lines(ranked.hits), lines(expected));
        }
    }
}
