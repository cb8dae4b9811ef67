// The retrieval store, its search, passage cutting and the document walk.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/assistant/indexing.hpp"
#include "vantrel/assistant/rag.hpp"
#include "vantrel/ollama/error.hpp"

namespace fs = std::filesystem;

namespace vantrel::assistant {
namespace {

// Keeps the order of the results, so comparing names also checks the ranking.
std::vector<std::string> sources(const std::vector<RetrievedChunk>& r) {
    std::vector<std::string> out;
    for (const auto& c : r) out.push_back(c.source);
    return out;
}

TEST(RagStore, OpenCreatesTheFolderAndMetaAndResetBehave) {
    test_support::TempDir dir("vantrel-rag");
    auto store = RagStore::open(dir.path() / "assistant");
    EXPECT_TRUE(fs::exists(dir.path() / "assistant" / "index" / "rag.db"));
    EXPECT_EQ(store.chunk_count(), 0);
    EXPECT_EQ(store.get_meta("embedding_model"), std::nullopt);
    store.set_meta("embedding_model", "a");
    // Writing a key again replaces its value.
    store.set_meta("embedding_model", "b");
    store.set_meta("embedding_dim", "3");
    store.set_meta("schema_version", "1");
    EXPECT_EQ(store.get_meta("embedding_model"), "b");
    // Two passages of one source share a hash, since it belongs to the whole document and not to
    // the passage.
    store.insert_chunk({"one.md", "first", {1, 0, 0}}, "h1");
    store.insert_chunk({"one.md", "second", {0, 1, 0}}, "h1");
    store.insert_chunk({"two.md", "third", {0, 0, 1}}, "h2");
    EXPECT_EQ(store.chunk_count(), 3);
    EXPECT_EQ(store.stored_content_hash("one.md"), "h1");
    EXPECT_EQ(store.stored_content_hash("nope.md"), std::nullopt);
    store.delete_source_chunks("one.md");
    EXPECT_EQ(store.list_indexed_sources(), std::vector<std::string>{"two.md"});
    // The cascade removed the vectors too.
    sqlite3* db = nullptr;
    // Looks at the file through a connection of its own, because the store's public calls count
    // passages and wouldn't show vectors left behind.
    ASSERT_EQ(sqlite3_open((dir.path() / "assistant" / "index" / "rag.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM embeddings", -1, &st, nullptr);
    sqlite3_step(st);
    // Two of the three vectors belonged to one.md.
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
    store.reset_index();
    EXPECT_EQ(store.chunk_count(), 0);
    EXPECT_EQ(store.get_meta("embedding_model"), std::nullopt);
    EXPECT_EQ(store.get_meta("embedding_dim"), std::nullopt);
    // A reset forgets which model and dimension built the index, but the schema version describes
    // the tables, which remain.
    EXPECT_EQ(store.get_meta("schema_version"), "1");
}

// The distance is 1 minus the cosine: 0 for the same direction, 1 for a right angle or a score of
// 0, 2 for the opposite direction.
TEST(RagStore, SearchRanksByCosineKeepsScanOrderOnTiesAndSkipsBadBlobs) {
    test_support::TempDir dir("vantrel-rag");
    auto store = RagStore::open(dir.path());
    store.insert_chunk({"a", "x", {1, 0}}, "h");
    store.insert_chunk({"b", "x", {0, 1}}, "h");
    store.insert_chunk({"c", "x", {2, 0}}, "h");     // same direction as a: a tie, a first
    store.insert_chunk({"d", "x", {1, 0, 0}}, "h");  // another length: score 0
    store.insert_chunk({"e", "x", {0, 0}}, "h");     // zero norm: score 0
    store.insert_chunk({"f", "x", {-1, 0}}, "h");
    {
        sqlite3* db = nullptr;
        sqlite3_open((dir.path() / "index" / "rag.db").c_str(), &db);
        // One vector of six bytes, not a multiple of four, and one of no bytes. Both rows must be
        // missing from the results, not merely ranked last.
        sqlite3_exec(db,
                     "INSERT INTO chunks(source,content,content_hash) VALUES('six','x','h'),('none','x','h');"
                     "INSERT INTO embeddings(chunk_id, embedding) VALUES((SELECT id FROM chunks WHERE source='six'), x'000000000000');"
                     "INSERT INTO embeddings(chunk_id, embedding) VALUES((SELECT id FROM chunks WHERE source='none'), x'');",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    auto r = store.query_similar_chunks({3, 0}, 10);
    // b, d and e all score 0 and so keep the order of insertion; f has cosine -1 and comes last.
    EXPECT_EQ(sources(r), (std::vector<std::string>{"a", "c", "b", "d", "e", "f"}));
    EXPECT_DOUBLE_EQ(r[0].distance, 0.0);
    EXPECT_DOUBLE_EQ(r[3].distance, 1.0);
    EXPECT_DOUBLE_EQ(r[5].distance, 2.0);
    EXPECT_EQ(store.query_similar_chunks({3, 0}, 2).size(), 2u);
    EXPECT_TRUE(store.query_similar_chunks({3, 0}, 0).empty());
    EXPECT_TRUE(store.query_similar_chunks({}, 5).empty());
    // A zero query has no direction to compare, so nothing is returned, unlike a stored zero
    // vector, which is ranked with score 0.
    EXPECT_TRUE(store.query_similar_chunks({0, 0}, 5).empty());
}

TEST(RagStore, APassageWithUnreadableTextIsPassedOverForTheNextBest) {
    test_support::TempDir dir("vantrel-rag");
    auto store = RagStore::open(dir.path());
    // Against the query {1, 0} the cosines are about 0.995 for near, 0 for far and 0.894 for
    // middle.
    store.insert_chunk({"near", "x", {1, 0.1f}}, "h");
    store.insert_chunk({"far", "x", {0, 1}}, "h");
    store.insert_chunk({"middle", "x", {1, 0.5f}}, "h");
    {
        // The closest passage of all, with text that is not UTF-8.
        sqlite3* db = nullptr;
        sqlite3_open((dir.path() / "index" / "rag.db").c_str(), &db);
        // The byte ff can't occur in UTF-8. The vector is {1, 0}, an exact match, so this row
        // would lead the results if its text were readable.
        sqlite3_exec(db,
                     "INSERT INTO chunks(source,content,content_hash) VALUES('broken', CAST(x'ff41' AS TEXT), 'h');"
                     "INSERT INTO embeddings(chunk_id, embedding) VALUES((SELECT id FROM chunks WHERE source='broken'), x'0000803f00000000');",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // The limit still yields two results: a passage that is skipped must not use up a place.
    EXPECT_EQ(sources(store.query_similar_chunks({1, 0}, 2)), (std::vector<std::string>{"near", "middle"}));
    EXPECT_EQ(sources(store.query_similar_chunks({1, 0}, 5)), (std::vector<std::string>{"near", "middle", "far"}));
}

TEST(RagStore, SearchesSeeEveryChangeMadeSinceTheLastOne) {
    // Searches keep the vectors in memory between calls: each change must still show.
    test_support::TempDir dir("vantrel-rag"), other("vantrel-rag-other");
    auto store = RagStore::open(dir.path());
    store.insert_chunk({"a", "x", {1, 1}}, "h");
    store.insert_chunk({"b", "x", {0, 1}}, "h");
    // The first search loads the vectors, so the steps below test whether the copy in memory is
    // refreshed.
    EXPECT_EQ(sources(store.query_similar_chunks({1, 0}, 1)), (std::vector<std::string>{"a"}));

    store.insert_chunk({"c", "x", {1, 0}}, "h");
    EXPECT_EQ(sources(store.query_similar_chunks({1, 0}, 1)), (std::vector<std::string>{"c"}));
    // Removing the best match must bring back the previous one, with a at a cosine of about 0.707.
    store.delete_source_chunks("c");
    EXPECT_EQ(sources(store.query_similar_chunks({1, 0}, 1)), (std::vector<std::string>{"a"}));

    const auto raw = [&](const char* sql) {
        sqlite3* db = nullptr;
        sqlite3_open((dir.path() / "index" / "rag.db").c_str(), &db);
        // SQLite sets foreign keys per connection, and without this the delete below would leave
        // the vector row behind.
        sqlite3_exec(db, "PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    // Another connection adds a closer passage, then takes it away again.
    raw("INSERT INTO chunks(source,content,content_hash) VALUES('d','x','h');"
        "INSERT INTO embeddings(chunk_id, embedding) VALUES((SELECT id FROM chunks WHERE source='d'), x'0000803f00000000');");
    auto fresh = RagStore::open(dir.path());
    EXPECT_EQ(sources(fresh.query_similar_chunks({1, 0}, 2)), (std::vector<std::string>{"d", "a"}));
    raw("DELETE FROM chunks WHERE source='d';");
    // This store has already searched, so it must notice a change made by a connection it knows
    // nothing of.
    EXPECT_EQ(sources(fresh.query_similar_chunks({1, 0}, 2)), (std::vector<std::string>{"a", "b"}));

    // Another store has vectors of its own.
    auto second = RagStore::open(other.path());
    second.insert_chunk({"z", "x", {0, 1}}, "h");
    EXPECT_EQ(sources(second.query_similar_chunks({1, 0}, 5)), (std::vector<std::string>{"z"}));
    // Shows that filling the second store's vectors did not replace those of the first.
    EXPECT_EQ(sources(store.query_similar_chunks({1, 0}, 5)), (std::vector<std::string>{"a", "b"}));
    store.reset_index();
    EXPECT_TRUE(store.query_similar_chunks({1, 0}, 5).empty());
}

TEST(RagStore, VectorsAreLittleEndianFloat32) {
    // The length is given because the bytes include zeros, at which a plain C string would end.
    EXPECT_EQ(encode_vector({1.0f}), std::string("\x00\x00\x80\x3f", 4));
    EXPECT_EQ(decode_vector(std::string("\x00\x00\x80\x3f\x00\x00\x00\xc0", 8)), (std::vector<float>{1.0f, -2.0f}));
    EXPECT_EQ(decode_vector(""), std::nullopt);
    // Six bytes are one float and a half; the whole blob is refused instead of decoding the first
    // four.
    EXPECT_EQ(decode_vector("abcdef"), std::nullopt);
}

TEST(ChunkText, WindowsBreaksAndOverlap) {
    // 799 characters: one passage, trimmed.
    EXPECT_EQ(chunk_text("  " + std::string(797, 'a')), std::vector<std::string>{std::string(797, 'a')});
    // A text this short gives no passage at all.
    EXPECT_TRUE(chunk_text(std::string(40, 'a')).empty());
    // No sentence end: passages of 800 starting at 0, 600, 1200, ...
    std::string plain;
    // The repeating alphabet makes windows at different offsets differ, so a wrong start would
    // show.
    for (int i = 0; i < 2100; ++i) plain.push_back(static_cast<char>('a' + i % 26));
    auto p = chunk_text(plain);
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0], plain.substr(0, 800));
    EXPECT_EQ(p[1], plain.substr(600, 800));
    EXPECT_EQ(p[2], plain.substr(1200, 800));
    // Each window starts 200 characters before the previous end, and the last one takes the
    // remaining 300.
    EXPECT_EQ(p[3], plain.substr(1800));
    // A full stop at 805 followed by a space ends the first passage at 807; the next starts at 607.
    std::string sentence(2000, 'x');
    // The stop lies past the 800 mark, so a passage may grow beyond its normal size to end with a
    // sentence.
    sentence[805] = '.';
    sentence[806] = ' ';
    p = chunk_text(sentence);
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(p[0], sentence.substr(0, 806));  // the trailing blank is trimmed
    // The overlap is measured from the moved end, before trimming: 807 - 200 = 607.
    EXPECT_EQ(p[1], sentence.substr(607, 800));
    // A full stop at end - 1 is no break: the pair at end - 1, end is not examined.
    std::string edge(1000, 'y');
    edge[799] = '.';
    edge[800] = ' ';
    EXPECT_EQ(chunk_text(edge)[0].size(), 800u);
    // Counted in characters, not bytes.
    std::string accents;
    for (int i = 0; i < 900; ++i) accents += "é";
    p = chunk_text(accents);
    // 800 characters of two bytes each. Cutting by bytes would give 800 and could split a letter.
    EXPECT_EQ(p[0].size(), 1600u);
}

TEST(Walk, FindsTextFilesSkipsHiddenAndBuildFoldersAndSurvivesLinkLoops) {
    test_support::TempDir dir("vantrel-walk");
    const auto root = dir.path() / "proj";
    // Extensions are matched in lower case and exactly, so D.MD, e.TXT and f.markdown are left out
    // along with the hidden and build entries.
    for (const char* f : {"a.md", "b.txt", "c.html", "D.MD", "e.TXT", "f.markdown", "sub/g.md", ".hidden/h.md",
                          "node_modules/i.md", "build/j.md", "dist/k.md", "Trash/l.md", "target/m.md", "sub/.n.md"}) {
        fs::create_directories((root / f).parent_path());
        test_support::write_file(root / f, std::string("text of ") + f);
    }
    // Has the right extension but isn't valid UTF-8, so the walk must drop it and carry on.
    test_support::write_file(root / "bad.md", std::string("\xff\xfe", 2));
    // The link leads back to the root; following it would list the same files again under
    // sub/loop.
    fs::create_directory_symlink(root, root / "sub" / "loop");
    auto docs = walk_documents(root);
    std::vector<std::string> names;
    for (const auto& d : docs) names.push_back(d.source);
    // Directory order isn't defined, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.md", "b.txt", "c.html", "sub/g.md"}));
}

TEST(IndexDocuments, UnchangedSkippedVanishedRemovedAndNothingEmbeddedFails) {
    test_support::TempDir dir("vantrel-idx");
    auto store = RagStore::open(dir.path());
    // Long enough to give a passage and short enough to give just one, so calls counts embedded
    // documents.
    const std::string text(300, 'w');
    int calls = 0;
    auto embed = [&](const std::string&) {
        ++calls;
        return std::vector<float>{1, 2, 3};
    };
    index_documents(store, {{"a.md", text}, {"b.md", text + "b"}}, "m", embed);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(store.get_meta("embedding_dim"), "3");
    EXPECT_EQ(store.get_meta("embedding_model"), "m");
    index_documents(store, {{"a.md", text}, {"c.md", text + "b"}}, "m", embed);  // b.md renamed to c.md
    // a.md is unchanged and skipped. c.md is embedded although its text equals that of b.md, since
    // hashes are looked up by source name.
    EXPECT_EQ(calls, 3);
    auto names = store.list_indexed_sources();
    std::sort(names.begin(), names.end());
    // b.md is gone because it was not in the list passed in; each call must name every document
    // that should stay.
    EXPECT_EQ(names, (std::vector<std::string>{"a.md", "c.md"}));

    auto failing = [](const std::string&) -> std::vector<float> { throw ollama::AssistantError::http("refused"); };
    try {
        // The text has to change, or a.md would be skipped and the failing function never called.
        index_documents(store, {{"a.md", text + "changed"}}, "m", failing);
        // Reached only if indexing wrongly succeeds.
        ADD_FAILURE();
    } catch (const ollama::AssistantError& e) {
        // The message must keep the cause of the embedding failure, so the user learns why nothing
        // was indexed.
        EXPECT_STREQ(e.what(), "Internal error: no passages could be embedded: HTTP error: refused");
    }
    // The failed document keeps no passages and is embedded again next time.
    EXPECT_EQ(store.stored_content_hash("a.md"), std::nullopt);
}

}  // namespace
}  // namespace vantrel::assistant
