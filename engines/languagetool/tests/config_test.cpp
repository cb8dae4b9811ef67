// The install record, the installed check, the build's descriptor and its overrides, and the
// reading of `java -version`.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/languagetool/config.hpp"
#include "vantrel/languagetool/engine.hpp"
#include "vantrel/languagetool/error.hpp"

using namespace vantrel::languagetool;
using vantrel::test_support::TempDir;
using vantrel::test_support::write_file;
namespace fs = std::filesystem;

namespace {
// Has the length and lower-case form of a SHA-256 hex digest, and the tests below compare it as
// plain text without hashing anything.
const std::string kPin(64, 'a');
}

TEST(VersionRecord, WrittenPrettyInOrderWithoutFinalNewline) {
    // The whole text is compared, so key order, the two-space indent and the missing final newline
    // are all fixed. The substr() trick in InstalledCheck also relies on the text ending in the
    // closing brace.
    EXPECT_EQ(version_json_text({"6.6", kPin, "java", true}),
              "{\n  \"lt_version\": \"6.6\",\n  \"lt_sha256\": \"" + kPin +
                  "\",\n  \"java_path\": \"java\",\n  \"using_system_java\": true\n}");
    // The second record turns both Java fields round, so a parser that filled in the first
    // record's values would fail here.
    const VersionJson r = parse_version_json(version_json_text({"6.6", kPin, "/opt/jre/bin/java", false}));
    EXPECT_EQ(r.java_path, "/opt/jre/bin/java");
    EXPECT_FALSE(r.using_system_java);
}

TEST(VersionRecord, InstalledCheck) {
    TempDir tmp;
    // lt_version is left at its default, which has to be 6.6 for the good record below to match.
    LtConfig cfg;
    cfg.dir = tmp.path() / "languagetool";
    cfg.zip_sha256 = kPin;
    const auto record = [&](const std::string& text) { write_file(cfg.dir / "version.json", text); };
    const std::string good = version_json_text({"6.6", kPin, "java", true});
    fs::create_directories(cfg.dir);
    record(good);
    EXPECT_FALSE(is_lt_installed(cfg)) << "a record without the jar";
    fs::create_directories(server_jar_path(cfg.dir, "6.6").parent_path());
    write_file(server_jar_path(cfg.dir, "6.6"), "jar");
    EXPECT_EQ(server_jar_path(cfg.dir, "6.6"), cfg.dir / "dist" / "LanguageTool-6.6" / "languagetool-server.jar");
    // The jar stays in place while each case rewrites version.json, so the verdict hangs on the
    // record's text. An extra key is accepted, but another version, a digest differing even in
    // letter case, a missing or doubled key, a string for the boolean or plain non-JSON means not
    // installed, without an exception.
    struct Case {
        std::string text;
        bool installed;
    } cases[] = {
        {good, true},
        {good.substr(0, good.size() - 1) + ",\n  \"extra\": 1}", true},
        {version_json_text({"6.5", kPin, "java", true}), false},
        {version_json_text({"6.6", std::string(64, 'A'), "java", true}), false},
        {version_json_text({"6.6", std::string(64, 'b'), "java", true}), false},
        {R"({"lt_version":"6.6","lt_sha256":")" + kPin + R"(","java_path":"java"})", false},
        {R"({"lt_version":"6.6","lt_version":"6.6","lt_sha256":")" + kPin + R"(","java_path":"java","using_system_java":true})",
         false},
        {R"({"lt_version":"6.6","lt_sha256":")" + kPin + R"(","java_path":"java","using_system_java":"yes"})", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        record(c.text);
        EXPECT_EQ(is_lt_installed(cfg), c.installed) << c.text;
    }
    fs::remove(cfg.dir / "version.json");
    EXPECT_FALSE(is_lt_installed(cfg));
}

TEST(Descriptors, BuildDefaultsAndOverrides) {
    const LtConfig pinned = pinned_config();
    EXPECT_EQ(pinned.lt_version, "6.6");
    EXPECT_TRUE(pinned.zip_url.ends_with("/LanguageTool-6.6.zip")) << pinned.zip_url;
    EXPECT_EQ(pinned.startup_timeout, std::chrono::seconds(30));
    EXPECT_EQ(pinned.dir, fs::path("__unconfigured__") / "languagetool");

    LtConfig c = pinned;
    // Overrides are applied in place. The empty sha256 replaces the built-in pin instead of being
    // skipped, and an install with an empty pin is refused.
    apply_descriptor_overrides(c, nlohmann::json::parse(
                                      R"({"languagetool":{"url":"http://127.0.0.1:1/lt.zip","sha256":"","startup_timeout_secs":5},)"
                                      R"("jre":{"url":"http://127.0.0.1:1/jre.tar.gz","sha256":"bb"}})"));
    EXPECT_EQ(c.zip_url, "http://127.0.0.1:1/lt.zip");
    EXPECT_EQ(c.zip_sha256, "");
    EXPECT_EQ(c.startup_timeout, std::chrono::seconds(5));
    EXPECT_EQ(c.jre_url, "http://127.0.0.1:1/jre.tar.gz");
    EXPECT_EQ(c.jre_sha256, "bb");

    // An empty jre url clears the location and its digest as a pair: "bb" goes although this
    // document names no jre sha256.
    apply_descriptor_overrides(c, nlohmann::json::parse(R"({"jre":{"url":""},"languagetool":{"url":7}})"));
    EXPECT_FALSE(c.jre_url);
    EXPECT_FALSE(c.jre_sha256);
    EXPECT_EQ(c.zip_url, "http://127.0.0.1:1/lt.zip") << "a member of the wrong type changes nothing";
    // A top-level value that is not an object is ignored, so the 5 seconds set earlier remain.
    apply_descriptor_overrides(c, nlohmann::json::array());
    EXPECT_EQ(c.startup_timeout, std::chrono::seconds(5));
}

TEST(JavaVersion, ReadsTheFirstQuotedToken) {
    // A leading 1 means the second number counts, so 1.8.0_392 gives 8 and a bare 1 gives nothing.
    // Both quotes must be on one line, the number must be digits apart from a leading plus, and
    // 99999999999 does not fit in 32 bits.
    struct Case {
        std::string text;
        std::optional<std::uint32_t> major;
    } cases[] = {
        {"openjdk version \"17.0.13\" 2024-10-15\nOpenJDK Runtime", 17},
        {"java version \"1.8.0_392\"\r\n", 8},
        {"openjdk version \"21\" 2023-09-19", 21},
        {"openjdk version \"+21.0.2\"", 21},
        {"openjdk version \"17-ea\"", std::nullopt},
        {"no quotes here\nopenjdk version \"11.0.2\"", 11},
        {"only \"one quote\nand \"another", std::nullopt},
        {"version \"1\"", std::nullopt},
        {"version \"1.x\"", std::nullopt},
        {"version \"99999999999.0\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_java_major(c.text), c.major) << c.text;
    EXPECT_GE(java_major_version("java"), 17u) << "the build machine's Java";
    // A program that cannot be run reports 0 and does not throw.
    EXPECT_EQ(java_major_version("/nonexistent/java"), 0u);
}
