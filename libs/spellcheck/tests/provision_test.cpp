/*
 * Runs provision_dictionary against a local HTTP server and a temporary data folder, then checks
 * the progress events, the files left on disk and the number of eviction callbacks. The fixture
 * serves a matching affix file and word list before each test. A test may then alter the catalog
 * entry, the served content or the server address, and calls run(). Events and evictions add up
 * over repeated runs within one test.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "file_server.hpp"
#include "spell_fixtures.hpp"
#include "temp_dir.hpp"
#include "vantrel/platform/hash.hpp"
#include "vantrel/spellcheck/provision.hpp"
#include "vantrel/spellcheck/text_check.hpp"

using namespace vantrel::spellcheck;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using vantrel::platform::sha256_hex;
using vantrel::test_support::FileServer;
using vantrel::test_support::read_file;
using vantrel::test_support::ScopedEnv;
using vantrel::test_support::TempDir;

namespace {

const std::string kAff = "SET UTF-8\nTRY abcdefghijklmnopqrstuvwxyz\n";
const std::string kDic = "2\nflibber\nquenth\n";

struct Provision : ::testing::Test {
    FileServer server;
    TempDir data;
    std::vector<std::pair<std::string, ordered_json>> events;
    int evictions = 0;
    // Digests and total size are computed from the same constants SetUp serves, so an unchanged
    // entry verifies. To provoke a mismatch, change only one side.
    CatalogEntry entry{"xx", "Test", "MIT", "xx", "index.aff", "index.dic", "1.0", sha256_hex(kAff), sha256_hex(kDic),
                       kAff.size() + kDic.size()};

    void SetUp() override {
        server.put("/xx/index.aff", kAff);
        server.put("/xx/index.dic", kDic);
    }
    // The address travels through an environment variable, so the guard has to stay alive until
    // provision_dictionary returns.
    void run(const std::string& base) {
        ScopedEnv env("VANTREL_DICTIONARY_SOURCE", base.c_str());
        provision_dictionary(entry.code, data.path(), entry,
                             [&](const std::string& name, const ordered_json& payload) {
                                 EXPECT_EQ(name, "dictionary_progress_xx");
                                 events.emplace_back(name, payload);
                             },
                             [&] { ++evictions; });
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (auto& [n, p] : events) out.push_back(p["kind"]);
        return out;
    }
    // A missing folder gives an empty list through the error code instead of throwing. Sorting is
    // needed because directory order is unspecified.
    std::vector<fs::path> folder_files() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(data / "xx", ec)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST_F(Provision, InstallsBothFilesAndTheRecordWithProgressEvents) {
    run(server.base());
    // Each file reports its start, its full size and then its verification. Both "installed"
    // events come last, after both files have passed.
    EXPECT_EQ(kinds(), (std::vector<std::string>{"downloading", "downloading", "verifying", "downloading", "downloading",
                                                 "verifying", "installed", "installed"}));
    // Comparing the dumped text also pins the key order. The total is this file's own 41 bytes,
    // not the 58 of the pair.
    EXPECT_EQ(events[0].second.dump(), R"({"kind":"downloading","downloaded":0,"total":)" + std::to_string(kAff.size()) + "}");
    EXPECT_EQ(events[1].second["downloaded"], kAff.size());
    EXPECT_EQ(events[3].second["downloaded"], 0) << "the word list starts again at 0";
    EXPECT_EQ(events[4].second["downloaded"], kDic.size());
    EXPECT_EQ(evictions, 1);
    EXPECT_EQ(folder_files(), (std::vector<fs::path>{"index.aff", "index.dic", "meta.json"}));
    EXPECT_EQ(read_file(data / "xx" / "index.dic"), kDic);
    EXPECT_EQ(read_installed_meta(data / "xx"), (InstalledMeta{"1.0", "index.aff", "index.dic", entry.affSha256, entry.dicSha256}));

    // No resource folder is set, so only the new download can answer: it knows two of the words,
    // and "house" is the one miss.
    SpellcheckData d;
    d.downloads_dir = data.path();
    EXPECT_EQ(check_text(d, "flibber quenth house", "xx").size(), 1u);
}

TEST_F(Provision, AnErrorPageFailsTheDigestAndFetchesNothingMore) {
    // Nothing is served under this folder, so the body of the 404 reply is what gets hashed.
    entry.upstreamDir = "missing";
    run(server.base());
    EXPECT_EQ(kinds(), (std::vector<std::string>{"downloading", "downloading", "error"}));
    EXPECT_EQ(events.back().second.dump(), R"({"kind":"error","message":"Checksum mismatch: expected )" + entry.affSha256 +
                                               ", got " + sha256_hex("404: Not Found") + R"("})");
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/missing/index.aff"}));
    EXPECT_TRUE(folder_files().empty()) << "no part file stays behind";
    EXPECT_EQ(evictions, 0);
}

TEST_F(Provision, AWordListMismatchKeepsTheInstalledPairAndRecord) {
    run(server.base());
    // Only the events are reset. The eviction count stays at 1 from the first install, so 1 at the
    // end means the failed update evicted nothing.
    events.clear();
    // An update whose new affix file is fine but whose word list does not match its digest.
    const std::string new_aff = kAff + "# new\n";
    server.put("/xx/index.aff", new_aff);
    entry.affSha256 = sha256_hex(new_aff);
    entry.dicSha256 = std::string(64, '0');
    entry.version = "2.0";
    run(server.base());
    EXPECT_EQ(kinds().back(), "error");
    EXPECT_EQ(read_file(data / "xx" / "index.aff"), kAff) << "a new affix file beside the old word list";
    EXPECT_EQ(read_installed_meta(data / "xx")->version, "1.0");
    EXPECT_EQ(folder_files(), (std::vector<fs::path>{"index.aff", "index.dic", "meta.json"}));
    EXPECT_EQ(evictions, 1);
}

TEST_F(Provision, DigestsAreCompared64LowercaseHexExactly) {
    // The digest keeps its value and changes only in letter case, which is enough to be refused.
    for (char& c : entry.affSha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    run(server.base());
    EXPECT_EQ(kinds().back(), "error");
    EXPECT_NE(events.back().second["message"].get<std::string>().find("Checksum mismatch: expected "), std::string::npos);
}

TEST_F(Provision, AResponseWithoutLengthReportsNoTotal) {
    // A chunked reply announces no length, so both affix events carry a null total. The word list
    // is still served normally and reports its 17 bytes.
    server.put("/xx/index.aff", kAff, /*chunked=*/true);
    run(server.base());
    ASSERT_EQ(kinds().back(), "installed");
    for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(events[i].second["total"].is_null()) << events[i].second.dump();
    EXPECT_EQ(events[3].second["total"], kDic.size());
}

TEST_F(Provision, TransportFailureIsADownloadFailure) {
    std::string dead;
    {
        // The address is taken from a live server that is destroyed at the closing brace, so the
        // connection fails before any "downloading" event.
        FileServer gone;
        dead = gone.base();
    }
    run(dead);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"error"}));
    // rfind from position 0 tests for a prefix; the rest of the message depends on the transport
    // error.
    EXPECT_EQ(events[0].second["message"].get<std::string>().rfind("Download failed: ", 0), 0u) << events[0].second.dump();
    EXPECT_TRUE(folder_files().empty());
}
