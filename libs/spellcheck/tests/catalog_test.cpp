/*
 * Checks how dictionary catalogs and the meta.json records of installed dictionaries are parsed,
 * and which codes and file names are accepted. Most catalog texts are built by entry_object, so a
 * case changes one property of an otherwise valid entry, and error_of turns a rejection into its
 * message. Catalog failures are expected as exceptions with a kind, while an unusable installed
 * record is expected as an empty optional.
 */
#include <gtest/gtest.h>

#include "spell_fixtures.hpp"
#include "temp_dir.hpp"
#include "vantrel/spellcheck/catalog.hpp"
#include "vantrel/spellcheck/error.hpp"

using namespace vantrel::spellcheck;
using vantrel::test_support::read_file;
using vantrel::test_support::TempDir;
using vantrel::test_support::write_file;

namespace {

// A SHA-256 digest in hex has 64 digits; the tests need that shape, not the digest of real bytes.
const std::string kDigest(64, 'a');

// The size is pasted in as raw JSON, so a caller can pass null, a fraction or a quoted string; an
// empty size drops the sizeBytes key altogether. The extra text goes in just before the closing
// brace and has to bring its own leading comma.
std::string entry_object(const std::string& code, const std::string& size = "10", const std::string& extra = "") {
    return R"({"code":")" + code + R"(","name":"N","license":"L","upstreamDir":"d","aff":"index.aff","dic":"index.dic",)"
           R"("version":"1.0","affSha256":")" + kDigest + R"(","dicSha256":")" + kDigest + R"(")" +
           (size.empty() ? "" : R"(,"sizeBytes":)" + size) + extra + "}";
}

// Returns an empty string when the text parses, which then fails the caller's check for the
// message prefix. That is how a wrongly accepted catalog shows up.
std::string error_of(const std::string& text) {
    try {
        parse_catalog(text);
    } catch (const SpellcheckError& e) {
        EXPECT_EQ(e.kind(), SpellcheckError::Kind::CatalogParse);
        return e.display();
    }
    return "";
}

}  // namespace

TEST(SpellCatalog, AcceptsObjectsArraysAndExtraKeysInFileOrder) {
    // The array form has no keys: its ten values are told apart by position, in the same order as
    // the members of CatalogEntry compared below.
    const std::string array_form =
        R"(["de","German","GPL","de","a.aff","a.dic","3.0",")" + kDigest + R"(",")" + kDigest + R"(",1137393])";
    // The space before and the newline after the array must be accepted too. The sizes 10 and 0
    // tell the two "fr" entries apart in the lookup.
    auto entries = parse_catalog(" [" + entry_object("fr", "10", R"(,"homepage":"x")") + "," + array_form + "," +
                                 entry_object("fr", "0") + "]\n");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].code, "fr");
    EXPECT_EQ(entries[0].sizeBytes, 10u);
    EXPECT_EQ(entries[1], (CatalogEntry{"de", "German", "GPL", "de", "a.aff", "a.dic", "3.0", kDigest, kDigest, 1137393}));
    // Two entries with one code: the first is the one every lookup uses.
    std::optional<std::vector<CatalogEntry>> catalog = entries;
    EXPECT_EQ(find_entry(catalog, "fr")->sizeBytes, 10u);
    EXPECT_EQ(find_entry(std::nullopt, "fr"), nullptr);
    EXPECT_TRUE(parse_catalog("[]").empty());
}

TEST(SpellCatalog, OneBadEntryRejectsTheWholeCatalog) {
    struct Case {
        std::string text;
        std::string fragment;
    };
    // Each fragment must occur in the message. An empty one matches any message, so those two rows
    // test just the prefix. The array row has nine values and must be told that 10 are needed;
    // "entry 1" is the second entry, as counting starts at zero.
    const std::vector<Case> cases = {
        {"[" + entry_object("fr", "") + "]", "sizeBytes"},
        {"[" + entry_object("fr", "null") + "]", "sizeBytes"},
        {"[" + entry_object("fr", "-1") + "]", "sizeBytes"},
        {"[" + entry_object("fr", "1.5") + "]", "sizeBytes"},
        {"[" + entry_object("fr", R"("12")") + "]", "sizeBytes"},
        {"[" + entry_object("fr", "1", R"(,"code":"de")") + "]", "code"},
        {R"([["de","German","GPL","de","a.aff","a.dic","3.0","x","y"]])", "10"},
        {"[" + entry_object("fr") + R"(,{"code":1}])", "entry 1"},
        {"{}", "array"},
        {"", ""},
        {"[" + entry_object("fr") + "] x", ""},
    };
    for (const Case& c : cases) {
        std::string message = error_of(c.text);
        // Searching backwards from position 0 can match at the very start alone, so this is a
        // prefix test.
        EXPECT_EQ(message.rfind("Catalog parse error: ", 0), 0u) << c.text;
        EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
    }
}

TEST(SpellCatalog, LoadReportsUnreadableFileAsIoError) {
    TempDir dir;
    try {
        load_catalog(dir / "missing.json");
        FAIL() << "no error";
    } catch (const SpellcheckError& e) {
        EXPECT_EQ(e.kind(), SpellcheckError::Kind::Io);
        EXPECT_EQ(e.display().rfind("I/O error: ", 0), 0u);
    }
    write_file(dir / "catalog.json", "[" + entry_object("nl") + "]");
    EXPECT_EQ(load_catalog(dir / "catalog.json").at(0).code, "nl");
}

TEST(SpellCatalog, InstalledMetaBytesAndReading) {
    TempDir dir;
    InstalledMeta meta{"3.0.0", "index.aff", "index.dic", "ab", "cd"};
    write_installed_meta(dir.path(), meta);
    // Compares the exact bytes: two-space indent, this key order and no newline at the end.
    EXPECT_EQ(read_file(dir / "meta.json"),
              "{\n  \"version\": \"3.0.0\",\n  \"aff\": \"index.aff\",\n  \"dic\": \"index.dic\",\n"
              "  \"aff_sha256\": \"ab\",\n  \"dic_sha256\": \"cd\"\n}");
    EXPECT_EQ(read_installed_meta(dir.path()), meta);

    EXPECT_EQ(parse_installed_meta(R"(["1","a","d","x","y"])"), (InstalledMeta{"1", "a", "d", "x", "y"}));
    EXPECT_EQ(parse_installed_meta(R"({"version":"1","aff":"a","dic":"d","aff_sha256":"x","dic_sha256":"y","z":1})"),
              (InstalledMeta{"1", "a", "d", "x", "y"}));
    // Every key is required, even the digests no reader uses; no key twice; strings only.
    for (const char* bad : {R"({"version":"1","aff":"a","dic":"d","aff_sha256":"x"})",
                            R"({"version":"1","version":"2","aff":"a","dic":"d","aff_sha256":"x","dic_sha256":"y"})",
                            R"({"version":1,"aff":"a","dic":"d","aff_sha256":"x","dic_sha256":"y"})",
                            R"(["1","a","d","x"])", "", "null"})
        EXPECT_FALSE(parse_installed_meta(bad).has_value()) << bad;
    EXPECT_FALSE(read_installed_meta(dir / "nowhere").has_value());
}

TEST(SpellCatalog, CodesAndFileNamesThatMayBecomePathComponents) {
    // The last code has 32 characters and is the longest accepted here; the same text with one
    // more digit is refused below.
    for (const char* ok : {"en", "pt_BR", "sr-Latn", "tlh_Latn", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"})
        EXPECT_TRUE(is_valid_code(ok)) << ok;
    for (const char* bad : {"", "..", ".", "../de", "de/x", "de\\x", "C:", "d e", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456",
                            "ñ", "de\n"})
        EXPECT_FALSE(is_valid_code(bad)) << bad;
    EXPECT_TRUE(is_plain_file_name("index.aff"));
    for (const char* bad : {"", ".", "..", "../x.aff", "a/b", "a\\b", "c:x"}) EXPECT_FALSE(is_plain_file_name(bad)) << bad;
}
