/*
 * Checks what the language list, the catalog rows and the status of a single dictionary report
 * when built-in languages, downloaded folders and a catalog are combined. Each test fills a
 * SpellcheckData by hand, with temporary directories as its folders, and compares the results
 * mostly as JSON. No dictionary is loaded: the versions come from records, the catalog or the
 * built-in defaults.
 */
#include <gtest/gtest.h>

#include "spell_fixtures.hpp"
#include "temp_dir.hpp"
#include "vantrel/spellcheck/listing.hpp"

using namespace vantrel::spellcheck;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using vantrel::test_support::TempDir;
using vantrel::test_support::write_file;

namespace {

// Takes the rows of either listing, as to_json is chosen by the row type. An ordered_json keeps
// its keys in insertion order and compares them in that order, so the expected texts fix the key
// order as well.
ordered_json rows_json(const auto& rows) {
    ordered_json out = ordered_json::array();
    for (const auto& r : rows) out.push_back(to_json(r));
    return out;
}

CatalogEntry entry(const std::string& code, const std::string& name, const std::string& version,
                   std::uint64_t size = 100) {
    return CatalogEntry{code, name, "MIT", code, "index.aff", "index.dic", version, "", "", size};
}

// The catalog is left unset here; a test that needs one assigns it, and the others see the state
// without a catalog.
struct Listing : ::testing::Test {
    TempDir resources;
    TempDir downloads;
    SpellcheckData d;
    void SetUp() override {
        d.resource_dir = resources.path();
        d.downloads_dir = downloads.path();
    }
    // A download is just a folder with a record in it. No .aff or .dic file is written, so the
    // listings must go by the record alone.
    void download(const std::string& code, const std::string& version) {
        fs::create_directories(downloads / code);
        write_installed_meta(downloads / code, InstalledMeta{version, "index.aff", "index.dic", "", ""});
    }
};

}  // namespace

TEST_F(Listing, ResourceLanguagesAloneWithoutCatalogOrDownloads) {
    // Both folders are still empty, so English and Spanish must be listed with their labels and
    // versions without any file on disk.
    EXPECT_EQ(rows_json(language_list(d)), ordered_json::parse(R"j([
      {"code":"en","label":"English","bundled":true,"downloaded":false,"version":"bundled-en-1.0","updateAvailable":false},
      {"code":"es","label":"Spanish","bundled":true,"downloaded":false,"version":"bundled-es-1.0","updateAvailable":false}])j"));
    // With no catalog entry to draw on, the license is empty and the size 0, and the bundled
    // version fills both version fields.
    EXPECT_EQ(rows_json(catalog_rows(d)), ordered_json::parse(R"j([
      {"code":"en","name":"English","license":"","version":"bundled-en-1.0","sizeBytes":0,"installed":true,
       "downloaded":false,"bundled":true,"updateAvailable":false,"installedVersion":"bundled-en-1.0"},
      {"code":"es","name":"Spanish","license":"","version":"bundled-es-1.0","sizeBytes":0,"installed":true,
       "downloaded":false,"bundled":true,"updateAvailable":false,"installedVersion":"bundled-es-1.0"}])j"));
    // A record beside a resource dictionary gives its version.
    fs::create_directories(resources / "es");
    write_installed_meta(resources / "es", InstalledMeta{"2.8", "es_ANY.aff", "es_ANY.dic", "", ""});
    EXPECT_EQ(to_json(*dictionary_status(d, "es")),
              ordered_json::parse(R"j({"code":"es","installedVersion":"2.8","source":"bundled","updateAvailable":false})j"));
}

TEST_F(Listing, StatusComparesVersionsAsPlainText) {
    d.catalog = std::vector<CatalogEntry>{entry("en", "English", "2.0"), entry("fr", "French", "1.9"),
                                          entry("de", "German", "3.0.0")};
    // "bundled-en-1.0" sorts after "2.0" as text and still counts as outdated, so the test is for
    // a difference, not for order.
    EXPECT_EQ(to_json(*dictionary_status(d, "en")), ordered_json::parse(
        R"j({"code":"en","installedVersion":"bundled-en-1.0","source":"bundled","updateAvailable":true})j"));
    download("fr", "1.10");
    download("de", "3.0.0");
    // Installed 1.10 against 1.9 in the catalog: the texts differ, so an update is reported
    // although 1.10 would be the later number.
    EXPECT_EQ(to_json(*dictionary_status(d, "fr")), ordered_json::parse(
        R"j({"code":"fr","installedVersion":"1.10","source":"downloaded","updateAvailable":true})j"));
    EXPECT_FALSE(dictionary_status(d, "de")->updateAvailable);
    // Codes are matched with their case, so "EN" does not find "en".
    EXPECT_FALSE(dictionary_status(d, "EN").has_value());
    EXPECT_FALSE(dictionary_status(d, "it").has_value());
    EXPECT_FALSE(dictionary_status(d, "../de").has_value());
    // The folder stays but its record is gone, and with it the download.
    fs::remove(downloads / "fr" / "meta.json");
    EXPECT_FALSE(dictionary_status(d, "fr").has_value());
}

TEST_F(Listing, DownloadedFoldersNeedAReadableRecord) {
    // The two "fr" entries differ in name, version and size, so the rows below show which entry
    // each field comes from.
    d.catalog = std::vector<CatalogEntry>{entry("en", "English (US)", "2.0"), entry("fr", "French", "1.0"),
                                          entry("fr", "French again", "9.0", 5)};
    download("en", "2.0");
    download("de", "3.0.0");  // not in the catalog
    download("fr", "1.0");
    fs::create_directories(downloads / "nl");  // no record
    fs::create_directories(downloads / "it");
    write_file(downloads / "it" / "meta.json", "{broken");
    write_file(downloads / "sv", "a plain file");
    download("bad name", "1");  // not a usable code

    // The rows come sorted by code. "de" has no catalog entry and falls back to its code as the
    // label; "en" reports the downloaded 2.0 in place of the bundled version.
    EXPECT_EQ(rows_json(language_list(d)), ordered_json::parse(R"j([
      {"code":"de","label":"de","bundled":false,"downloaded":true,"version":"3.0.0","updateAvailable":false},
      {"code":"en","label":"English (US)","bundled":true,"downloaded":true,"version":"2.0","updateAvailable":false},
      {"code":"es","label":"Spanish","bundled":true,"downloaded":false,"version":"bundled-es-1.0","updateAvailable":false},
      {"code":"fr","label":"French","bundled":false,"downloaded":true,"version":"1.0","updateAvailable":false}])j"));

    ordered_json rows = rows_json(catalog_rows(d));
    std::vector<std::string> codes;
    for (auto& r : rows) codes.push_back(r["code"]);
    EXPECT_EQ(codes, (std::vector<std::string>{"en", "es", "fr", "fr"}));  // "de" is not a catalog row
    EXPECT_EQ(rows[0]["downloaded"], true);
    // A catalog row drops the bundled flag once a download exists, while the language list above
    // keeps both flags true for "en".
    EXPECT_EQ(rows[0]["bundled"], false);
    EXPECT_EQ(rows[2]["name"], "French");
    EXPECT_EQ(rows[3]["name"], "French again");
    EXPECT_EQ(rows[3]["installedVersion"], "1.0");
    EXPECT_EQ(rows[3]["updateAvailable"], false);  // compared with the first entry of the code
    EXPECT_EQ(rows[3]["sizeBytes"], 5);
}

TEST_F(Listing, NotInstalledCatalogRowsAndUnsetFolders) {
    d.catalog = std::vector<CatalogEntry>{entry("pt_BR", "Portuguese (Brazil)", "1.0", 42)};
    ordered_json rows = rows_json(catalog_rows(d));
    // The built-in "en" and "es" take the first two rows although the catalog does not name them.
    // A language that is not installed has null, not an empty string, as its installed version.
    EXPECT_EQ(rows[2], ordered_json::parse(R"j({"code":"pt_BR","name":"Portuguese (Brazil)","license":"MIT",
      "version":"1.0","sizeBytes":42,"installed":false,"downloaded":false,"bundled":false,"updateAvailable":false,
      "installedVersion":null})j"));
    // With neither folder set and no catalog, the two built-in languages must still be there.
    SpellcheckData empty;
    EXPECT_EQ(language_list(empty).size(), 2u);
    EXPECT_EQ(resource_version(empty, "en"), "bundled-en-1.0");
}
