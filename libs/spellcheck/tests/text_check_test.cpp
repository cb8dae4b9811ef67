#include <gtest/gtest.h>
#include <sqlite3.h>

#include "spell_fixtures.hpp"
#include "temp_dir.hpp"
#include "vantrel/spellcheck/error.hpp"
#include "vantrel/spellcheck/text_check.hpp"

using namespace vantrel::spellcheck;
namespace fs = std::filesystem;
using vantrel::test_support::TempDir;
using vantrel::test_support::write_file;

namespace {

std::vector<std::tuple<std::size_t, std::size_t, std::string>> spans(const std::vector<Misspelling>& ms) {
    std::vector<std::tuple<std::size_t, std::size_t, std::string>> out;
    for (const auto& m : ms) out.emplace_back(m.start, m.end, m.word);
    return out;
}

// The record as start-up leaves it with only the build's resource dictionaries.
SpellcheckData resources_only() {
    SpellcheckData d;
    d.resource_dir = vantrel::test_support::resource_dictionaries();
    return d;
}

std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const SpellcheckError& e) {
        return e.display();
    }
    return "";
}

}  // namespace

TEST(SpellWords, ScanFindsWordsByCodePointAfterNormalisation) {
    using S = std::vector<std::tuple<std::size_t, std::size_t, std::string>>;
    struct Case {
        std::string text;
        S expected;
    };
    const std::vector<Case> cases = {
        // Letters joined to digits are not words to check: "3d" gives nothing.
        {"Ça va, 'bonjour' l'ami 3d rock'n'roll",
         {{0, 2, "Ça"}, {3, 5, "va"}, {8, 15, "bonjour"}, {17, 22, "l'ami"}, {26, 37, "rock'n'roll"}}},
        // The typographic apostrophe joins a word as the typewriter one does.
        {"don\u2019t \u2018quoted\u2019", {{0, 5, "don\u2019t"}, {7, 13, "quoted"}}},
        {"the 2nd and 21st of May, mp3 H2O 1990s x86 4\u00ba", {{0, 3, "the"}, {8, 11, "and"}, {17, 19, "of"}, {20, 23, "May"}}},
        // Web and mail addresses, with the punctuation around them, are passed over whole.
        {"see https://www.exampel.com/pathh?q=wordz, or (www.exampel.org) now",
         {{0, 3, "see"}, {43, 45, "or"}, {64, 67, "now"}}},
        {"mail ana.perez@exampel.org or ftp://host/x, not me@home nor @name",
         {{0, 4, "mail"}, {27, 29, "or"}, {44, 47, "not"}, {48, 50, "me"}, {51, 55, "home"}, {56, 59, "nor"}, {61, 65, "name"}}},
        {"'' ''' x", {{7, 8, "x"}}},
        {"snake_case well-known", {{0, 5, "snake"}, {6, 10, "case"}, {11, 15, "well"}, {16, 21, "known"}}},
        {"e\u0301te\u0301", {{0, 3, "\u00e9t\u00e9"}}},
        {"\U0001D400b c", {{0, 2, "\U0001D400b"}, {3, 4, "c"}}},  // a mathematical letter is one position
        {"ªº µ 42", {{0, 2, "ªº"}, {3, 4, "µ"}}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(spans(scan_words(nfc(c.text))), c.expected) << c.text;
}

TEST(SpellWords, LowerCaseIsFullAndKeepsTheFinalSigma) {
    EXPECT_EQ(lower("COLOUR"), "colour");
    EXPECT_EQ(lower("ΟΔΟΣ"), "οδος");
    EXPECT_EQ(lower("İ"), "i\u0307");
}

TEST(SpellCheckText, EnglishAndSpanishResourceDictionaries) {
    SpellcheckData d = resources_only();
    EXPECT_EQ(spans(check_text(d, "The quick brwn fox jumpd over the lazy dog.", "en")),
              (std::vector<std::tuple<std::size_t, std::size_t, std::string>>{{10, 14, "brwn"}, {19, 24, "jumpd"}}));
    EXPECT_EQ(spans(check_text(d, "El niño comió una manzána roja.", "es")),
              (std::vector<std::tuple<std::size_t, std::size_t, std::string>>{{18, 25, "manzána"}}));
    EXPECT_EQ(d.checkers.size(), 2u);
    Checker* en = d.checkers.at("en").get();
    check_text(d, "again", "en");
    EXPECT_EQ(d.checkers.at("en").get(), en) << "a second check made a new checker";
    EXPECT_TRUE(check_text(d, "", "en").empty());
}

// Names and words with an inner apostrophe are asked whole first ("O'Higgins" is in the
// dictionary whole, with either apostrophe); refused whole, only the part that is wrong is marked.
// Ordinals, codes and addresses are not marked at all.
TEST(SpellCheckText, ApostrophesDigitsAndAddresses) {
    SpellcheckData d = resources_only();
    using S = std::vector<std::tuple<std::size_t, std::size_t, std::string>>;
    const std::vector<std::tuple<std::string, std::string, S>> cases = {
        {"en", "O'Higgins and O\u2019Higgins don\u2019t", {}},
        {"en", "O'Higgnis came", {{2, 9, "Higgnis"}}},
        {"en", "The 2nd time, 3rd row, see https://www.example.com or write to ana@example.org.", {}},
        {"en", "Visit www.wikipedia.org, then the 21st chapter", {}},
        {"es", "Bernardo O'Higgins nació en 1778, el 2\u00ba piso", {}},
    };
    for (const auto& [lang, text, want] : cases) EXPECT_EQ(spans(check_text(d, text, lang)), want) << text;
}

TEST(SpellCheckText, CustomWordsHideExactOrLowerCaseSpellings) {
    SpellcheckData d = resources_only();
    d.custom_words = {"zorblax", "Quenth"};
    EXPECT_EQ(spans(check_text(d, "Zorblax ZORBLAX zorblax Quenth quenth QUENTH", "en")),
              (std::vector<std::tuple<std::size_t, std::size_t, std::string>>{{31, 37, "quenth"}, {38, 44, "QUENTH"}}));
}

TEST(SpellCheckText, UnknownLanguagesAndCodesThatAreNoFolderNames) {
    SpellcheckData d = resources_only();
    for (const char* code : {"fr", "EN", "en-US", "../en", "en/../en", ""}) {
        EXPECT_EQ(error_text([&] { check_text(d, "", code); }),
                  std::string("Dictionary not found for language '") + code + "'");
    }
    EXPECT_TRUE(d.checkers.empty()) << "a failed lookup cached something";
}

TEST(SpellLookup, DownloadedBeforeResourceAndCatalogNamesBeforeNothing) {
    TempDir dl;
    SpellcheckData d = resources_only();
    d.downloads_dir = dl.path();
    // A downloaded "en" that only knows "flibber": it wins over the resource dictionary.
    vantrel::test_support::write_tiny_dictionary(dl / "en", "index", {"flibber"});
    write_installed_meta(dl / "en", InstalledMeta{"2", "index.aff", "index.dic", "", ""});
    EXPECT_EQ(spans(check_text(d, "flibber house", "en")),
              (std::vector<std::tuple<std::size_t, std::size_t, std::string>>{{8, 13, "house"}}));

    // meta.json names a word list that is missing; the catalog's names are both present.
    vantrel::test_support::write_tiny_dictionary(dl / "nl", "cat", {"kaas"});
    write_file(dl / "nl" / "meta.aff", "SET UTF-8\n");
    write_installed_meta(dl / "nl", InstalledMeta{"1", "meta.aff", "missing.dic", "", ""});
    d.catalog = std::vector<CatalogEntry>{{"nl", "Dutch", "", "nl", "cat.aff", "cat.dic", "1", "", "", 0},
                                          {"nl", "Dutch", "", "nl", "other.aff", "other.dic", "1", "", "", 0}};
    EXPECT_TRUE(check_text(d, "kaas", "nl").empty());

    // Only the first catalog entry of a code is tried.
    vantrel::test_support::write_tiny_dictionary(dl / "da", "other", {"ost"});
    d.catalog->push_back({"da", "Danish", "", "da", "first.aff", "first.dic", "1", "", "", 0});
    d.catalog->push_back({"da", "Danish", "", "da", "other.aff", "other.dic", "1", "", "", 0});
    EXPECT_EQ(error_text([&] { check_text(d, "ost", "da"); }), "Dictionary not found for language 'da'");

    // A record whose file names lead out of the folder counts as no record.
    vantrel::test_support::write_tiny_dictionary(dl / "sv", "index", {"ost"});
    write_installed_meta(dl / "sv", InstalledMeta{"1", "../en/index.aff", "../en/index.dic", "", ""});
    EXPECT_EQ(error_text([&] { check_text(d, "ost", "sv"); }), "Dictionary not found for language 'sv'");
}

TEST(SpellLookup, CachedCheckerOutlivesItsFilesUntilEvicted) {
    TempDir dl;
    SpellcheckData d = resources_only();
    d.downloads_dir = dl.path();
    vantrel::test_support::write_tiny_dictionary(dl / "es", "index", {"flibber"});
    write_installed_meta(dl / "es", InstalledMeta{"2", "index.aff", "index.dic", "", ""});
    EXPECT_TRUE(check_text(d, "flibber", "es").empty());
    fs::remove_all(dl / "es");
    EXPECT_TRUE(check_text(d, "flibber", "es").empty()) << "the cached checker should keep serving";
    evict(d, "es");
    evict(d, "es");  // evicting twice is no error
    // Now the resource es_ANY pair serves.
    EXPECT_EQ(check_text(d, "flibber casa", "es").size(), 1u);
}

TEST(SpellLookup, DeletingADownloadRemovesItsFolderAndThenItsChecker) {
    TempDir dl;
    TempDir elsewhere;
    SpellcheckData d = resources_only();
    d.downloads_dir = dl.path();
    vantrel::test_support::write_tiny_dictionary(dl / "es", "index", {"flibber"});
    write_installed_meta(dl / "es", InstalledMeta{"2", "index.aff", "index.dic", "", ""});
    EXPECT_TRUE(check_text(d, "flibber", "es").empty());

    delete_downloaded_dictionary(d, "es");
    EXPECT_FALSE(fs::exists(dl / "es"));
    // The cached checker went with the folder: the resource es_ANY pair serves now.
    EXPECT_EQ(check_text(d, "flibber casa", "es").size(), 1u);
    // Nothing downloaded any more: nothing to do.
    delete_downloaded_dictionary(d, "es");

    // A link in the downloads folder goes; what it points to stays.
    vantrel::test_support::write_tiny_dictionary(elsewhere / "nl", "index", {"kaas"});
    fs::create_directory_symlink(elsewhere / "nl", dl / "nl");
    delete_downloaded_dictionary(d, "nl");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dl / "nl")));
    EXPECT_TRUE(fs::exists(elsewhere / "nl" / "index.dic"));

    // Codes that are not plain folder names, and a record without a downloads folder, touch nothing.
    vantrel::test_support::write_tiny_dictionary(dl / "en", "index", {"flibber"});
    for (const std::string code : {"../en", "", "en/..", "."})
        EXPECT_EQ(error_text([&] { delete_downloaded_dictionary(d, code); }),
                  "Dictionary not found for language '" + code + "'");
    SpellcheckData without = resources_only();
    EXPECT_EQ(error_text([&] { delete_downloaded_dictionary(without, "en"); }),
              "Dictionary not found for language 'en'");
    EXPECT_TRUE(fs::exists(dl / "en" / "index.dic"));
}

TEST(SpellLookup, DictionariesInAnotherEncodingAreConverted) {
    TempDir dir;
    SpellcheckData d;
    d.downloads_dir = dir.path();
    fs::create_directories(dir / "fr");
    // "café", "garçon" and "élève" in ISO-8859-1 bytes.
    write_file(dir / "fr" / "index.aff", "SET ISO8859-1\nTRY esianrtolcdugmphb\xe9\xe7\n");
    write_file(dir / "fr" / "index.dic", "3\ncaf\xe9\ngar\xe7on\n\xe9l\xe8ve\n");
    write_installed_meta(dir / "fr", InstalledMeta{"1", "index.aff", "index.dic", "", ""});
    EXPECT_EQ(spans(check_text(d, "café garçon élève cafe", "fr")),
              (std::vector<std::tuple<std::size_t, std::size_t, std::string>>{{18, 22, "cafe"}}));
    EXPECT_EQ(d.checkers.at("fr")->encoding(), "ISO8859-1");
    std::vector<std::string> s = suggest(d, "cafe", "fr");
    EXPECT_NE(std::find(s.begin(), s.end(), "café"), s.end()) << testing::PrintToString(s);
    // A word the encoding cannot hold is simply unknown.
    EXPECT_EQ(check_text(d, "ŝi", "fr").size(), 1u);
}

TEST(SpellSuggest, SuggestsNormalisedWordsAndNothingForTheHopeless) {
    SpellcheckData d = resources_only();
    std::vector<std::string> s = suggest(d, "recieve", "en");
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.front(), "receive");
    EXPECT_TRUE(suggest(d, "qqqqqqqqqqxzxzxzqqq", "en").empty());
    EXPECT_TRUE(suggest(d, std::string("ab\0cd", 5), "en").empty());
    EXPECT_FALSE(suggest(d, "canción", "es").empty());
    EXPECT_EQ(check_text(d, "house", "en").size(), 0u) << "the state must stay usable";
    EXPECT_EQ(error_text([&] { suggest(d, "x", "fr"); }), "Dictionary not found for language 'fr'");
}

TEST(SpellThesaurus, CrosscheckRemovesWordsTheThesaurusKnows) {
    TempDir dir;
    const fs::path db = dir / "en.db";
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(c,
                           "CREATE TABLE senses(word TEXT NOT NULL); CREATE TABLE relations(word TEXT NOT NULL);"
                           "INSERT INTO senses VALUES('Gloaming'); INSERT INTO relations VALUES('wyrd');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(c);
    std::vector<Misspelling> in = {{0, 8, "gloaming"}, {9, 13, "wyrd"}, {14, 18, "zorp"}, {19, 27, "gloaming"},
                                   {28, 32, "WYRD"}};
    EXPECT_EQ(spans(thesaurus_crosscheck(db, in)),
              (std::vector<std::tuple<std::size_t, std::size_t, std::string>>{{14, 18, "zorp"}}));

    // Anything that fails leaves the list whole; a missing database is never created.
    EXPECT_EQ(thesaurus_crosscheck(dir / "es.db", in), in);
    EXPECT_FALSE(fs::exists(dir / "es.db"));
    ASSERT_EQ(sqlite3_open((dir / "broken.db").c_str(), &c), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(c, "CREATE TABLE senses(word TEXT NOT NULL);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(c);
    EXPECT_EQ(thesaurus_crosscheck(dir / "broken.db", in), in);
}
