/*
 * Follows a thesaurus from compressed JSON lines to answered lookups. Texts are gzipped in memory,
 * parsed into entries, written to a SQLite file and read back in two ways: with raw SQL for the
 * stored rows and with lookup_in_db for the merged answer. Error texts are compared by prefix or
 * in full, so their wording is part of what is checked. Each database test owns a temporary
 * directory, and since lookups keep their connection, the thesaurus is closed before its files are
 * deleted.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "temp_dir.hpp"
#include "vantrel/language_packs/pack_status.hpp"
#include "vantrel/language_packs/pack_writer.hpp"
#include "vantrel/language_packs/thesaurus.hpp"

using namespace vantrel::language_packs;
namespace fs = std::filesystem;

namespace {

// Returns "(read)" when parsing succeeds, so a text that should have been refused shows up as a
// mismatch. Only PackError is turned into text; another exception type would escape and fail the
// test.
std::string source_error(const std::string& text) {
    try {
        read_thesaurus_source(gzip_compress(text));
    } catch (const PackError& e) {
        return e.what();
    }
    return "(read)";
}

// Opens a connection of its own, so it sees what the build committed to the file. Each row becomes
// one string with "|" between columns and NULL spelled out, as in "happy|0|adj|NULL". A failing
// query reports nothing itself; the comparison with the expected rows does.
std::vector<std::string> query_column(const fs::path& db, const std::string& sql) {
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    std::vector<std::string> out;
    sqlite3_exec(
        h, sql.c_str(),
        [](void* o, int n, char** v, char**) {
            std::string row;
            for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(v[i] ? v[i] : "NULL");
            static_cast<std::vector<std::string>*>(o)->push_back(row);
            // Zero tells SQLite to go on to the next row; any other value would abort the query.
            return 0;
        },
        &out, nullptr);
    sqlite3_close(h);
    return out;
}

}  // namespace

TEST(ThesaurusSource, LinesAndTheirErrors) {
    // The blank first line, the surrounding spaces, the "\r" and the absent final newline must all
    // be tolerated, and the unknown "examples" field is skipped whatever it holds.
    auto entries = read_thesaurus_source(gzip_compress(
        "\n  {\"word\": \"Happy\", \"examples\": [1, {\"x\": null}], \"senses\": [{\"pos\": null, \"synonyms\": [\"glad\"]}]}  \r\n"
        "{\"word\": \"sad\"}"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].word, "Happy");
    // An explicit null reads the same as an absent field.
    EXPECT_FALSE(entries[0].senses[0].pos);
    EXPECT_TRUE(entries[1].senses.empty());

    struct Case {
        std::string text;
        std::string start;
        std::string contains;
    } cases[] = {
        {"\n\n{\"senses\": []}", "JSON parse error on line 3: missing field `word`", ""},
        {"{\"word\": \"a\", \"word\": \"b\"}", "JSON parse error on line 1: duplicate field `word`", ""},
        {"{\"word\": \"a\", \"senses\": [{\"synonyms\": null}]}", "JSON parse error on line 1: invalid type: null", ""},
        {"{\"word\": \"a\"} {\"word\": \"b\"}", "JSON parse error on line 1: trailing characters", ""},
        {"\"a\"", "JSON parse error on line 1: invalid type: string \"a\", expected struct JsonlEntry", ""},
        {"{\"word\": \"a\", \"senses\": [3]}", "JSON parse error on line 1: invalid type: integer `3`, expected struct JsonlSense", ""},
        {"{\"word\": \"\xff\"}", "I/O error: stream did not contain valid UTF-8", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(source_error(c.text).rfind(c.start, 0), 0u) << source_error(c.text);

    // Takes the bytes as they are, unlike source_error, so the gzip layer itself can be damaged.
    auto gz_error = [](std::string bytes) {
        try {
            read_thesaurus_source(bytes);
        } catch (const PackError& e) {
            return std::string(e.what());
        }
        return std::string("(read)");
    };
    std::string good = gzip_compress("{\"word\": \"a\"}\n");
    EXPECT_EQ(gz_error("not gzip at all"), "I/O error: invalid gzip header");
    // A gzip member ends in an 8-byte trailer, so dropping 12 bytes also removes the last 4 bytes
    // of deflate data.
    EXPECT_EQ(gz_error(good.substr(0, good.size() - 12)), "I/O error: incomplete deflate stream");
    std::string bad_crc = good;
    // The CRC fills the first four trailer bytes, from size - 8 to size - 5, so this changes the
    // checksum and leaves the data and the length alone.
    bad_crc[bad_crc.size() - 6] ^= 0x55;
    EXPECT_EQ(gz_error(bad_crc), "I/O error: corrupt gzip stream does not have a matching checksum");
    // Bytes after the first member are ignored.
    EXPECT_EQ(read_thesaurus_source(good + "trailing junk").size(), 1u);
}

TEST(ThesaurusDb, BuildRowsAndLookups) {
    vantrel::test_support::TempDir dir;
    const fs::path db = dir.path() / "en.db";
    // The first entry mixes the awkward cases: the word itself, its capitalised spelling, an empty
    // string, a repeated synonym and an empty sense in the middle.
    build_thesaurus_db(db, read_thesaurus_source(gzip_compress(
        R"({"word": "happy", "senses": [{"pos": "adj", "synonyms": ["glad", "happy", "Happy", "", "glad"], "antonyms": ["sad"]}, {}, {"synonyms": ["felicitous"]}]}
{"word": "Happy", "senses": [{"pos": "noun", "definition": "a name", "synonyms": ["Hap"]}]}
{"word": "défini", "senses": [{"definition": "only a definition"}]}
{"word": "cold", "senses": [{"antonyms": ["hot"]}]}
)")));
    // WAL mode is stored in the database file, which is why a fresh connection reports it.
    EXPECT_EQ(query_column(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    // Only senses with a part of speech or a definition get a row here, so "cold" and the third
    // sense of "happy" are missing.
    EXPECT_EQ(query_column(db, "SELECT word, sense_idx, pos, definition FROM senses ORDER BY rowid"),
              (std::vector<std::string>{"happy|0|adj|NULL", "Happy|0|noun|a name", "défini|0|NULL|only a definition"}));
    // The exact word and the empty string are dropped, while "Happy" and the second "glad" stay;
    // duplicates are removed at lookup. The empty sense still uses up number 1, so "felicitous"
    // carries 2.
    EXPECT_EQ(query_column(db, "SELECT related, kind, sense_idx, pos FROM relations WHERE word = 'happy' ORDER BY rowid"),
              (std::vector<std::string>{"glad|syn|0|adj", "Happy|syn|0|adj", "glad|syn|0|adj", "sad|ant|0|adj",
                                        "felicitous|syn|2|NULL"}));
    EXPECT_EQ(query_column(db, "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
              (std::vector<std::string>{"idx_senses_word", "idx_word"}));

    // Both spellings merge by sense number; "Happy" itself is kept only up to case.
    ThesaurusResult r = lookup_in_db(db, "HAPPY");
    // The answer carries the stored spelling, not the one asked for; a word that is not found
    // comes back as given.
    EXPECT_EQ(r.word, "happy");
    ASSERT_EQ(r.senses.size(), 2u);
    EXPECT_EQ(r.senses[0].pos, "adj");
    EXPECT_EQ(r.senses[0].synonyms, (std::vector<std::string>{"glad", "Happy", "Hap"}));
    EXPECT_EQ(r.senses[0].antonyms, std::vector<std::string>{"sad"});
    // Position in the result is not the sense number: sense 2 lands at index 1 because sense 1
    // stored nothing.
    EXPECT_EQ(r.senses[1].synonyms, std::vector<std::string>{"felicitous"});
    EXPECT_FALSE(r.senses[1].pos);

    ThesaurusResult only_senses = lookup_in_db(db, "DÉFINI");  // NOCASE folds ASCII only
    EXPECT_TRUE(only_senses.senses.empty());
    ThesaurusResult def = lookup_in_db(db, "défini");
    ASSERT_EQ(def.senses.size(), 1u);
    EXPECT_EQ(def.senses[0].definition, "only a definition");
    EXPECT_FALSE(def.has_relations());
    // Relations alone are enough to produce a sense, even without a row in the senses table.
    ThesaurusResult ant = lookup_in_db(db, "cold");
    ASSERT_EQ(ant.senses.size(), 1u);
    EXPECT_TRUE(ant.senses[0].synonyms.empty());
    EXPECT_EQ(ant.senses[0].antonyms, std::vector<std::string>{"hot"});
    ThesaurusResult none = lookup_in_db(db, "Zorbles");
    EXPECT_EQ(none.word, "Zorbles");
    EXPECT_TRUE(none.senses.empty());

    try {
        // sqlite3_open creates an absent file by default, so a lookup has to refuse one explicitly
        // instead of answering from an empty database.
        lookup_in_db(dir.path() / "missing.db", "happy");
        ADD_FAILURE() << "a missing database was opened";
    } catch (const PackError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("SQLite error: ", 0), 0u);
    }
}

// Lookups keep their connection between calls; a database renamed over the one in use, or one
// removed, must be seen at the very next lookup.
TEST(ThesaurusDb, LookupsFollowTheFileAtThePath) {
    vantrel::test_support::TempDir dir;
    const fs::path db = dir.path() / "en.db";
    const auto build = [](const fs::path& p, const std::string& line) {
        build_thesaurus_db(p, read_thesaurus_source(gzip_compress(line + "\n")));
    };
    build(db, R"({"word": "happy", "senses": [{"synonyms": ["glad"]}]})");
    ASSERT_EQ(lookup_in_db(db, "happy").senses.at(0).synonyms, std::vector<std::string>{"glad"});

    const fs::path next = dir.path() / "en.db.tmp";
    build(next, R"({"word": "happy", "senses": [{"synonyms": ["joyful"]}]})");
    // After the rename an open connection still refers to the replaced file and would keep
    // answering "glad", so the lookup has to notice that the path now names another file.
    fs::rename(next, db);
    EXPECT_EQ(lookup_in_db(db, "happy").senses.at(0).synonyms, std::vector<std::string>{"joyful"});

    // Another thesaurus in between, then back: each answers from its own file.
    const fs::path es = dir.path() / "es.db";
    build(es, R"({"word": "feliz", "senses": [{"synonyms": ["contento"]}]})");
    EXPECT_EQ(lookup_in_db(es, "feliz").senses.at(0).synonyms, std::vector<std::string>{"contento"});
    EXPECT_EQ(lookup_in_db(db, "happy").senses.at(0).synonyms, std::vector<std::string>{"joyful"});

    close_thesaurus(db);
    // The -wal and -shm files may already be gone after the close; fs::remove returns false for an
    // absent file and does not throw.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(db.string() + suffix));
    EXPECT_THROW(lookup_in_db(db, "happy"), PackError);
}
