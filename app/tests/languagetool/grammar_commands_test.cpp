// The grammar commands through the test driver, with the stand-in archive served from 127.0.0.1
// through the engine-descriptor file: status, install, start, check, stop, and the server's end
// with the driver.
#include <gtest/gtest.h>

#include <thread>

#include "file_server.hpp"
#include "live_driver.hpp"
#include "lt_fixtures.hpp"
#include "vantrel/platform/hash.hpp"

using nlohmann::json;
using vantrel::test_support::FileServer;
using vantrel::test_support::LiveDriver;
using vantrel::test_support::TempDir;
namespace ts = vantrel::test_support;
namespace fs = std::filesystem;

namespace {

// The object test comes first because json::value throws on any other type; an object without a
// kind compares as an empty string and does not match.
bool is_kind(const json& p, const std::string& kind) { return p.is_object() && p.value("kind", "") == kind; }

// A driver whose LanguageTool archive comes from `server` (descriptor file in `tmp`).
std::unique_ptr<LiveDriver> driver_with_descriptors(const TempDir& tmp, const json& descriptors) {
    ts::write_file(tmp / "descriptors.json", descriptors.dump());
    // This local is destroyed only after the return value has been built, so the variable is still
    // set while the LiveDriver is constructed.
    ts::ScopedEnv env("VANTREL_ENGINE_DESCRIPTORS", (tmp / "descriptors.json").c_str());
    fs::create_directories(tmp / "home");
    return std::make_unique<LiveDriver>(tmp.path(), tmp / "home");
}

}  // namespace

TEST(GrammarCommands, InstallStartCheckAndTheServerEndsWithTheDriver) {
    TempDir tmp("lt-commands");
    FileServer server;
    const std::string archive = ts::lt_archive();
    server.put("/LanguageTool-6.6.zip", archive);
    // The digest is computed from the same bytes the server hands out, so the pin matches and the
    // install can go through.
    const json descriptors = {{"languagetool", {{"url", server.url("/LanguageTool-6.6.zip")},
                                                {"sha256", vantrel::platform::sha256_hex(archive)}}},
                              {"jre", {{"url", ""}}}};
    const fs::path lt_dir = tmp / "com.vantrel.app" / "languagetool";
    {
        // Declared before the driver and so destroyed after it: the variable stays set for the
        // driver's whole life, including its shutdown at the end of this block.
        ts::ScopedEnv mark("VANTREL_LT_STANDIN_QUIT_MARK", (tmp / "quit-asked").c_str());
        auto d = driver_with_descriptors(tmp, descriptors);
        EXPECT_EQ(d->ok("lt_get_status"), json({{"kind", "not_installed"}}));
        EXPECT_EQ(d->ok("check_grammar", {{"text", "the the"}, {"lang", "en"}}), json::array()) << "nothing to check with";
        // The command itself answers null even though the start is refused; the failure is
        // reported only through the lt_status event.
        EXPECT_EQ(d->ok("lt_start"), nullptr);
        auto refused = d->wait_event("lt_status");
        ASSERT_TRUE(refused);
        EXPECT_EQ(*refused, json({{"kind", "error"}, {"message", "provisioning failed: call provision() before start()"}}));
        EXPECT_EQ(d->ok("lt_get_status"), json({{"kind", "not_installed"}})) << "a refused start changes nothing";

        // The wait below also accepts an error, and the refused start has already sent one; the
        // mark separates that event from those of the install.
        d->mark();
        EXPECT_EQ(d->ok("lt_install"), nullptr);
        // Either final kind ends the wait, so a failed install shows its message in the comparison
        // below instead of running into a timeout.
        auto done = d->wait_event("lt_status", [](const json& p) { return is_kind(p, "ready") || is_kind(p, "error"); });
        ASSERT_TRUE(done);
        EXPECT_EQ(*done, json({{"kind", "ready"}, {"using_system_java", true}}));
        const auto events = d->events_named("lt_status");
        // Guards the two indexes below: with fewer than two events, size() - 2 would wrap around.
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events[events.size() - 2], json({{"kind", "installing"}}));
        EXPECT_EQ(events[1], json({{"kind", "downloading"}, {"downloaded", 0}, {"total", archive.size()}}));
        // The install ends with a ready event, yet the status is stopped: the files are in place
        // but no server runs until lt_start.
        EXPECT_EQ(d->ok("lt_get_status"), json({{"kind", "stopped"}}));
        EXPECT_TRUE(fs::exists(lt_dir / "version.json"));

        d->mark();
        EXPECT_EQ(d->ok("lt_start"), nullptr);
        auto ready = d->wait_event("lt_status");
        ASSERT_TRUE(ready);
        EXPECT_EQ(*ready, json({{"kind", "ready"}, {"using_system_java", true}}));
        EXPECT_EQ(d->ok("lt_get_status"), json({{"kind", "ready"}, {"using_system_java", true}}));
        // Offsets count from 0 and the end is exclusive: the first "the" begins at 8, the second
        // ends at 14, so the range is 8 to 15.
        EXPECT_EQ(d->ok("check_grammar", {{"text", "This is the the test."}, {"lang", "en"}}),
                  json::parse(R"([{"start":8,"end":15,"original":"the the","suggestion":"the"}])"));
        EXPECT_EQ(d->ok("check_grammar", {{"text", "Nothing wrong here."}, {"lang", "en"}}), json::array());
        // An HTTP failure from the server comes back as an internal error with no details key, so
        // the message prefix is what identifies it.
        const json refused_lang = d->call("check_grammar", {{"text", "x"}, {"lang", "xx"}});
        ASSERT_TRUE(refused_lang.contains("err")) << refused_lang.dump();
        EXPECT_EQ(refused_lang["err"]["kind"], "internal");
        EXPECT_TRUE(refused_lang["err"]["message"].get<std::string>().starts_with("HTTP error: ")) << refused_lang.dump();
        EXPECT_FALSE(refused_lang["err"].contains("details"));
        // A missing argument is an error whose text names both the argument and the command.
        const json missing = d->call("check_grammar", {{"text", "x"}});
        ASSERT_TRUE(missing.contains("err"));
        EXPECT_NE(missing["err"].dump().find("lang"), std::string::npos) << missing.dump();
        EXPECT_NE(missing["err"].dump().find("check_grammar"), std::string::npos) << missing.dump();
        // Exactly one process must match here; otherwise the check for an empty list after the
        // block could pass without any server having run.
        ASSERT_EQ(ts::processes_naming(lt_dir.string()).size(), 1u) << "the server runs";
    }  // the driver's input ends: it stops the server before it leaves
    EXPECT_TRUE(ts::processes_naming(lt_dir.string()).empty()) << "no Java process left behind";
    // The process list would be empty after a kill as well; only this file shows that the quit
    // request reached the server.
    EXPECT_TRUE(fs::exists(tmp / "quit-asked")) << "asked to quit, not only killed with the driver";

    // A later start of the application finds LanguageTool installed and stopped; a stop of
    // nothing reports stopped.
    auto d = driver_with_descriptors(tmp, descriptors);
    EXPECT_EQ(d->ok("lt_get_status"), json({{"kind", "stopped"}}));
    d->mark();
    EXPECT_EQ(d->ok("lt_stop"), nullptr);
    auto stopped = d->wait_event("lt_status");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, json({{"kind", "stopped"}}));
}

TEST(GrammarCommands, AnUnpinnedArchiveIsRefusedBeforeAnyRequest) {
    TempDir tmp("lt-unpinned");
    FileServer server;
    // The file is really served, so the empty request list at the end shows a refusal before
    // downloading and not a download that failed.
    server.put("/LanguageTool-6.6.zip", "whatever");
    auto d = driver_with_descriptors(tmp, {{"languagetool", {{"url", server.url("/LanguageTool-6.6.zip")}, {"sha256", ""}}}});
    // The status says at once that this build cannot install it, so nothing offers the install.
    EXPECT_EQ(d->ok("lt_get_status"), json({{"kind", "not_installed"}, {"installable", false}, {"reason", "not_pinned"}}));
    EXPECT_EQ(d->ok("lt_install"), nullptr);
    auto done = d->wait_event("lt_status", [](const json& p) { return is_kind(p, "ready") || is_kind(p, "error"); });
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, json({{"kind", "error"},
                           {"message", "provisioning failed: no pinned SHA-256 digest is configured for LanguageTool 6.6; "
                                       "refusing to install an archive that cannot be verified"}}));
    EXPECT_TRUE(server.requests().empty());
    // Unlike the refused start in the test above, a failed install replaces not_installed with
    // error, while installable stays false.
    const json failed = d->ok("lt_get_status");
    EXPECT_EQ(failed["kind"], "error");
    EXPECT_EQ(failed["installable"], false);
}
