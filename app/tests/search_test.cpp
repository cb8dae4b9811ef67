/*
 * Sends search_documents through the dispatcher and checks the JSON it answers: hits, refused
 * arguments and database errors. The fixture starts an application with no project open, and a
 * test puts an index connection into the search state itself, where the command finds it. That
 * connection sits behind a lock, which the tests hold only while they swap or alter it and release
 * before the next search. The last test replaces the index file twice and compares each answer
 * with the same search run on a single reader.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include "dispatch.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "vantrel/command_api/search_state.hpp"
#include "vantrel/db_index/index_db.hpp"
#include "vantrel/db_index/node_registry.hpp"

using namespace vantrel;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// `dir` stands before `application`, so the folder outlives the application that keeps its data in
// it. d() and state() hand out references into the application and are valid only as long as the
// fixture.
struct SearchCommand : ::testing::Test {
    test_support::TempDir dir{"vantrel-search"};
    std::unique_ptr<app::Application> application = app::make_application(dir.path());
    app::Dispatcher& d() { return *application->dispatcher; }
    command_api::SearchState& state() { return application->context->states.search; }

    // Stores a connection in the search state, as the project activation does, and seeds it.
    void open_project() {
        auto conn = db_index::open_index(dir / "index.sqlite");
        // Title, path and label go into the node row; the searchable body is stored separately
        // under the same ulid.
        auto add = [&](const char* ulid, const char* path, const char* title, const char* body, const char* label) {
            db_index::NodeRow r;
            r.ulid = ulid;
            r.kind = "document";
            r.disk_path = path;
            r.title = title;
            r.label = label;
            db_index::upsert_node(conn, r);
            db_index::update_fts_body(conn, ulid, body);
        };
        add("01J0000000000000000000000A", "Manuscript/One.md", "One", "The tower & the <sea>", "red");
        // Matches "tow*" three times (towel, tower, tower) against once in the first document,
        // which is why it is expected to rank first.
        add("01J0000000000000000000000B", "Manuscript/Two.md", "Two", "A towel by the tower, the tower", "blue");
        *state().connection.lock() = std::move(conn);
    }

    app::Answer search(json args) { return d().call("search_documents", std::move(args)); }
};

}  // namespace

TEST_F(SearchCommand, WithoutAnOpenProjectEveryQueryAnswersNoProjectOpen) {
    for (const char* q : {"tower", "", "  \u3000"}) {
        auto a = search({{"query", q}});
        EXPECT_FALSE(a.ok);
        // Comparing the dumped text fixes the order of the keys as well as their values.
        EXPECT_EQ(a.value.dump(), R"({"kind":"internal","message":"No project open"})");
    }
    // The refusal leaves the state usable.
    open_project();
    auto after = search({{"query", "tower"}});
    EXPECT_TRUE(after.ok) << after.value.dump();
}

TEST_F(SearchCommand, AnswersHitsInRankOrderWithEscapedSnippets) {
    open_project();
    // The prefix query finds both "towel" and "tower"; null filters count as no filters.
    auto a = search({{"query", "tow*"}, {"filters", nullptr}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    ASSERT_EQ(a.value.size(), 2u);
    const auto& first = a.value[0];
    std::vector<std::string> keys;
    // The answer is an ordered_json, so iterating gives the keys in the order the command wrote
    // them.
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ulid", "title", "disk_path", "snippet", "rank"}));
    // A smaller rank is a better match, so ranks rise down the list.
    EXPECT_LE(a.value[0]["rank"].get<double>(), a.value[1]["rank"].get<double>());
    EXPECT_EQ(first["ulid"], "01J0000000000000000000000B");
    // The document's own & and < are escaped while the <b> marks stay markup, so a snippet can be
    // shown as HTML without its text turning into tags.
    EXPECT_EQ(a.value[1]["snippet"], "The <b>tower</b> &amp; the &lt;sea&gt;");
    EXPECT_EQ(a.value[1]["disk_path"], "Manuscript/One.md");

    EXPECT_EQ(search({{"query", " \t "}}).value, ordered_json::array());
    EXPECT_EQ(search({{"query", "tower"}, {"filters", {{"label", "red"}}}}).value.size(), 1u);
    EXPECT_EQ(search({{"query", "tower"}, {"filters", {{"limit", 0}}}}).value, ordered_json::array());
    // This is the largest u64 and does not fit a signed 64-bit integer; it must still act as a
    // very high limit and give both hits.
    EXPECT_EQ(search({{"query", "tower"}, {"filters", {{"limit", 18446744073709551615ull}}}}).value.size(), 2u);
    // Unknown keys are ignored and a null filter restricts nothing, so only the limit of 1 cuts
    // the two hits down.
    EXPECT_EQ(search({{"query", "tower"}, {"filters", {{"limit", 1}, {"unknown", true}, {"status", nullptr}}}})
                  .value.size(),
              1u);
    // The array form: label, status, language, folder, limit.
    EXPECT_EQ(search({{"query", "tower"}, {"filters", {"blue", nullptr, nullptr, nullptr, 5}}}).value.size(), 1u);
}

TEST_F(SearchCommand, BadArgumentsAreRefusedBeforeSearching) {
    open_project();
    const std::string prefix = "invalid args `filters` for command `search_documents`: ";
    struct Case {
        json filters;
        std::string cause;
    };
    // Each case pairs one bad filter with the exact end of its message. A whole number written as
    // 5.0 is refused as floating point, and the array form needs exactly five elements, so two and
    // six both fail.
    const Case cases[] = {
        {{{"label", 5}}, "invalid type: integer `5`, expected a string"},
        {{{"folder", true}}, "invalid type: boolean `true`, expected a string"},
        {{{"status", {1}}}, "invalid type: sequence, expected a string"},
        {{{"language", json::object()}}, "invalid type: map, expected a string"},
        {{{"limit", -1}}, "invalid value: integer `-1`, expected u64"},
        {{{"limit", 1.5}}, "invalid type: floating point `1.5`, expected u64"},
        {{{"limit", 5.0}}, "invalid type: floating point `5.0`, expected u64"},
        {{{"limit", "10"}}, "invalid type: string \"10\", expected u64"},
        {"x", "invalid type: string \"x\", expected struct SearchFilters"},
        {7, "invalid type: integer `7`, expected struct SearchFilters"},
        {json::array({nullptr, nullptr}), "invalid length 2, expected struct SearchFilters with 5 elements"},
        {json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}),
         "invalid length 6, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filters.dump());
        auto a = search({{"query", "tower"}, {"filters", c.filters}});
        EXPECT_FALSE(a.ok);
        // A refused argument answers a plain string, not the record with kind and message that a
        // failed search gives.
        EXPECT_EQ(a.value, prefix + c.cause);
    }
    // One request lacks the query and the other has a number for it. Only the start of the message
    // is compared.
    for (json args : {json{{"filters", nullptr}}, json{{"query", 3}}}) {
        auto a = search(args);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value.get<std::string>().rfind("invalid args `query` for command `search_documents`: ", 0), 0u);
    }
}

TEST_F(SearchCommand, IndexFailuresAreDatabaseErrors) {
    open_project();
    {
        // The inner block releases the lock before the search below needs the connection.
        auto guard = state().connection.lock();
        (*guard)->exec("DROP TABLE doc_fts");
    }
    auto a = search({{"query", "tower"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value.dump(), R"({"kind":"database","message":"Database error: SQLite error: no such table: doc_fts"})");
    // A failed search does not poison the state.
    EXPECT_FALSE(state().connection.is_poisoned());
    // A blank query is answered without reading the dropped table, and getting an answer at all
    // shows that the state can still be locked.
    EXPECT_EQ(search({{"query", " "}}).value, ordered_json::array());
}

// With many hits the snippets are made side by side on extra readers of the index file: the answer
// is the one a single connection gives, and the readers follow the connection to another file.
TEST_F(SearchCommand, ManyHitsAnswerAsOneConnectionDoes) {
    // Every `unplain`-th body holds a letter only the engine's tokenizer folds, so its excerpt
    // is the engine's, made on the extra readers.
    auto seed = [&](const fs::path& file, const std::string& word, int unplain = 0) {
        auto conn = db_index::open_index(file);
        for (int i = 0; i < 60; ++i) {
            db_index::NodeRow r;
            // Three padded digits keep the ids the same length and in the order of i.
            r.ulid = fmt::format("01J00000000000000000000{:03}", i);
            r.kind = "document";
            r.disk_path = fmt::format("Manuscript/{}.md", i);
            r.title = std::to_string(i);
            db_index::upsert_node(conn, r);
            std::string body;
            // The word stands at (i * 13) % 40, below the smallest count of 40 pieces, so it
            // occurs in every body. For i = 4 that is place 12 of 68; the shifting place and
            // length make the excerpts differ.
            for (int w = 0; w < 40 + i * 7; ++w) body += (w == (i * 13) % 40 ? word + " " : "and the sea ");
            // Testing `unplain` first avoids a remainder by zero; with 2, thirty of the sixty
            // bodies get the letter.
            if (unplain && i % unplain == 0) body += "by the Stra\u00DFe ";
            db_index::update_fts_body(conn, r.ulid, body + word + "s at the end.");
        }
        return conn;
    };
    auto expect_same = [&](const fs::path& file, const std::string& query) {
        auto a = search({{"query", query}, {"filters", {{"limit", 100}}}});
        ASSERT_TRUE(a.ok) << a.value.dump();
        // A separate reader on the same file gives the reference answer, with the same query and
        // limit as the command.
        auto alone = db_index::Connection::open_reader(file);
        db_index::SearchFilters filters;
        filters.limit = 100;
        auto hits = db_index::search_index(alone, query, filters);
        ASSERT_EQ(a.value.size(), hits.size());
        // All sixty documents must match; the limit of 100 cuts nothing off.
        ASSERT_EQ(hits.size(), 60u);
        for (std::size_t i = 0; i < hits.size(); ++i) {
            EXPECT_EQ(a.value[i]["ulid"], hits[i].ulid);
            EXPECT_EQ(a.value[i]["snippet"], hits[i].snippet);
            // Without this, two equally unmarked snippets would pass as the same.
            EXPECT_NE(hits[i].snippet.find("<b>"), std::string::npos) << hits[i].snippet;
        }
    };
    *command_api::lock_index(state()) = seed(dir / "first.sqlite", "lantern");
    expect_same(dir / "first.sqlite", "lant*");
    // Another index file in place of the first, as opening another project does.
    *command_api::lock_index(state()) = seed(dir / "second.sqlite", "harbour");
    expect_same(dir / "second.sqlite", "harb*");
    *command_api::lock_index(state()) = seed(dir / "third.sqlite", "tide", 2);
    expect_same(dir / "third.sqlite", "tid*");
    // "lantern" occurs only in the first file, so a reader still attached to it would show up here
    // as a hit.
    EXPECT_EQ(search({{"query", "lantern"}}).value, ordered_json::array());
}
