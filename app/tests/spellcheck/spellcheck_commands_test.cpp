// The spellcheck commands through the real dispatch, with the build's resource folder (Debian's
// English and Spanish dictionaries, the catalog) and dictionary downloads served from 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "file_server.hpp"
#include "dispatch.hpp"
#include "spell_fixtures.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "vantrel/command_api/project_ops.hpp"
#include "vantrel/command_api/spellcheck_state.hpp"

using namespace vantrel;
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using test_support::read_file;
using test_support::TempDir;

namespace {

// Drives the spellcheck commands by name through the application's dispatcher and checks the JSON
// they answer, the files left behind and the events sent. Each test gets its own data folder,
// projects folder and application, and SetUp attaches the sink and configures the spellcheck state
// before the first command. An install command answers null, and its outcome reaches the test as
// progress events, which wait_install gathers from the shared sink until the run ends. Tests that
// need another configuration build a second application over the same data folder.
struct SpellcheckCommands : ::testing::Test {
    TempDir app_dir;
    TempDir projects;
    // Members are built in declaration order and destroyed in reverse, so app_dir exists before
    // the application is made from it and outlives it.
    std::unique_ptr<app::Application> application = app::make_application(app_dir.path());
    std::shared_ptr<command_api::CollectingSink> sink = std::make_shared<command_api::CollectingSink>();

    void SetUp() override {
        // The fixture keeps its own reference to the sink, so a test can take the events while the
        // application goes on delivering to it.
        application->context->events.add_sink(sink);
        // The first folder receives downloads, under dictionaries/ and the language code; the
        // second supplies the bundled dictionaries and the catalog. Either may be nullopt, as the
        // later tests show.
        command_api::configure_spellcheck(application->context->states.spellcheck, app_dir.path(),
                                          test_support::build_dir());
    }
    // Runs before the members are destroyed, so a watcher on a project under the projects folder
    // is stopped while that folder and the application still exist.
    void TearDown() override { command_api::stop_project_watcher(*application->context); }
    // Hands the answer back unjudged, for calls that are expected to fail.
    app::Answer call(const std::string& name, json args = json::object()) {
        return application->dispatcher->call(name, std::move(args));
    }
    // Uses EXPECT because ASSERT cannot leave a function that returns a value. After a failed call
    // the test therefore goes on with the error value, and later checks may fail as a consequence.
    ordered_json ok(const std::string& name, json args = json::object()) {
        app::Answer a = call(name, std::move(args));
        EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
        return a.value;
    }
    // Compares the whole value, so an extra field fails as well as a wrong text. ASSERT_FALSE
    // leaves only this helper, not the calling test.
    void expect_error(const app::Answer& a, const std::string& kind, const std::string& message) {
        ASSERT_FALSE(a.ok) << a.value.dump();
        EXPECT_EQ(a.value, (ordered_json{{"kind", kind}, {"message", message}}));
    }
    // The code's progress events, once the last one is "installed" twice or "error".
    std::vector<ordered_json> wait_install(const std::string& code) {
        // Collected over all polls, because the end of the run is judged on the entire list and
        // not on the latest batch.
        std::vector<ordered_json> got;
        // The steady clock keeps the limit at 60 seconds even if the system time is changed
        // meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            for (auto& e : sink->take())
                if (e.name == "dictionary_progress_" + code) got.push_back(e.payload);
            std::size_t installed = 0;
            // The comparison yields a bool that adds 0 or 1, so a list with one progress event and
            // two installed events counts 0 + 1 + 1 = 2.
            for (auto& p : got) installed += p["kind"] == "installed";
            // The emptiness check must come before back(), which is undefined on an empty vector.
            // A single "installed" does not end the wait.
            if (installed == 2 || (!got.empty() && got.back()["kind"] == "error")) {
                // the run clears its mark right after its last event
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return got;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Records the failure without leaving, so callers still get the partial list and must
        // check that it is not empty before they use back().
        ADD_FAILURE() << "no end of the install of " << code;
        return got;
    }
    // Drops the offsets and keeps the order of the answer, for tests that care only about which
    // words were reported.
    static std::vector<std::string> words_of(const ordered_json& misspellings) {
        std::vector<std::string> out;
        for (auto& m : misspellings) out.push_back(m["word"]);
        return out;
    }
};

}  // namespace

TEST_F(SpellcheckCommands, ChecksEnglishAndSpanishAndSuggests) {
    // Offsets count from 0 and the end is exclusive: "A" and a space take 0 and 1, "smal" takes 2
    // to 5 and so ends at 6, and "wizrds" takes 16 to 21 and ends at 22.
    EXPECT_EQ(ok("check_text", {{"text", "A smal story of wizrds."}, {"lang", "en"}}).dump(),
              R"([{"start":2,"end":6,"word":"smal"},{"start":16,"end":22,"word":"wizrds"}])");
    // The same word stands here without and with its accent, and only the unaccented one may be
    // reported.
    EXPECT_EQ(words_of(ok("check_text", {{"text", "La cancion del viento y la canción del mar."},
                                         {"lang", "es"}, {"thesaurusCrosscheck", true}})),
              (std::vector<std::string>{"cancion"}));
    // Only the presence of the accented form is checked, so the ranking of suggestions may change
    // without breaking this.
    ordered_json s = ok("suggest", {{"word", "cancion"}, {"lang", "es"}});
    EXPECT_NE(std::find(s.begin(), s.end(), "canción"), s.end()) << s.dump();

    // The language is looked up even when there is no text to check, so an empty text does not
    // hide a missing dictionary.
    expect_error(call("check_text", {{"text", ""}, {"lang", "fr"}}), "internal", "Dictionary not found for language 'fr'");
    expect_error(call("suggest", {{"word", "x"}, {"lang", "../en"}}), "internal",
                 "Dictionary not found for language '../en'");
    // A missing argument is answered with a plain string instead of a kind and message object.
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    app::Answer missing = call("check_text", {{"lang", "en"}});
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.value.get<std::string>().rfind("invalid args `text` for command `check_text`", 0), 0u)
        << missing.value.dump();
}

TEST_F(SpellcheckCommands, ProjectDictionaryFollowsTheOpenProject) {
    // Without a project there is no file to hold the word, so adding fails, whereas listing just
    // answers an empty array.
    expect_error(call("add_to_dictionary", {{"word", "Quenth"}}), "internal", "I/O error: No project open");
    EXPECT_EQ(ok("list_dictionary"), ordered_json::array());

    const fs::path root = projects / "Harbour.vantrel";
    // Creating a project also opens it, which is why the next command can add a word without an
    // open call.
    ok("create_project_cmd", {{"path", root.string()}, {"name", "Harbour"}, {"language", "en"}});
    EXPECT_EQ(ok("add_to_dictionary", {{"word", "quenth"}}), nullptr);
    EXPECT_EQ(read_file(root / ".vantrel" / "custom-dictionary.dic"), "quenth\n");
    // The stored lower-case word covers the capitalised and the all-capitals spelling; "Zarnoth"
    // shows that unknown names are still reported.
    EXPECT_EQ(words_of(ok("check_text", {{"text", "Quenth and QUENTH met Zarnoth."}, {"lang", "en"}})),
              (std::vector<std::string>{"Zarnoth"}));

    const fs::path other = projects / "Other.vantrel";
    // Creating the second project switches to it, and its list must start empty even though the
    // first project's word is still on disk.
    ok("create_project_cmd", {{"path", other.string()}, {"name", "Other"}});
    EXPECT_EQ(ok("list_dictionary"), ordered_json::array());
    ok("open_project_cmd", {{"path", root.string()}});
    EXPECT_EQ(ok("list_dictionary"), ordered_json::array({"quenth"}));
}

TEST_F(SpellcheckCommands, ListsLanguagesCatalogAndStatus) {
    ordered_json langs = ok("available_languages");
    // With nothing downloaded, only the two bundled languages are available.
    ASSERT_EQ(langs.size(), 2u) << langs.dump();
    EXPECT_EQ(langs[0]["code"], "en");
    EXPECT_EQ(langs[0]["bundled"], true);
    ordered_json catalog = ok("spellcheck_catalog");
    // The count depends on the build's catalog and resource languages, so a change to those must
    // be followed here, as with the German size below.
    EXPECT_EQ(catalog.size(), 86u);
    auto de = std::find_if(catalog.begin(), catalog.end(), [](const ordered_json& r) { return r["code"] == "de"; });
    // Has to stop the test, because dereferencing the end iterator below would be undefined.
    ASSERT_NE(de, catalog.end());
    EXPECT_EQ((*de)["installed"], false);
    EXPECT_EQ((*de)["sizeBytes"], 1137393);
    EXPECT_EQ(ok("spellcheck_dictionary_status", {{"code", "es"}})["source"], "bundled");
    // German is in the catalog but not installed, and that is answered with null and not with an
    // error.
    EXPECT_EQ(ok("spellcheck_dictionary_status", {{"code", "de"}}), nullptr);
}

TEST_F(SpellcheckCommands, InstallsGermanFromTheServerAndRefusesAMismatchedFile) {
    const fs::path npm = test_support::npm_dictionary("de");
    if (!fs::exists(npm / "index.dic")) GTEST_SKIP() << "scripts/deps installs the npm fixture " << npm;
    test_support::FileServer server;
    // Declared after the server, so the variable's scope ends before the server does.
    test_support::ScopedEnv env("VANTREL_DICTIONARY_SOURCE", server.base().c_str());

    // A word list that does not match its digest: nothing is installed.
    server.put("/de/index.aff", read_file(npm / "index.aff"));
    // One added line is enough to change the digest, while the affix file served beside it stays
    // intact.
    server.put("/de/index.dic", read_file(npm / "index.dic") + "Zusatz\n");
    // The command succeeds although the install will fail: the mismatch is reported only through
    // the events.
    EXPECT_EQ(ok("spellcheck_install_dictionary", {{"code", "de"}}), nullptr);
    std::vector<ordered_json> events = wait_install("de");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["kind"], "error");
    EXPECT_EQ(events.back()["message"].get<std::string>().rfind("Checksum mismatch: expected b5c781a0", 0), 0u);
    // The affix file was served unchanged, yet it must not stay behind alone: a failed install
    // leaves neither a dictionary file nor its metadata.
    EXPECT_FALSE(fs::exists(app_dir / "dictionaries" / "de" / "index.aff"));
    EXPECT_FALSE(fs::exists(app_dir / "dictionaries" / "de" / "meta.json"));
    expect_error(call("check_text", {{"text", "Haus"}, {"lang", "de"}}), "internal",
                 "Dictionary not found for language 'de'");

    // The npm package's files are the catalog's: a working German checker.
    server.put("/de/index.dic", read_file(npm / "index.dic"));
    // Update also installs a dictionary that is not there yet. It starts only if the failed run
    // has cleared its mark for "de", which is why wait_install pauses before it returns.
    EXPECT_EQ(ok("spellcheck_update_dictionary", {{"code", "de"}}), nullptr);
    events = wait_install("de");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["kind"], "installed");
    // "läuft" and "über" pass, so words with umlauts are matched correctly, while the spelling
    // "Strasse" is reported along with the plain error.
    EXPECT_EQ(words_of(ok("check_text", {{"text", "Der Hund läuft über die Strasse und das Hauz."}, {"lang", "de"}})),
              (std::vector<std::string>{"Strasse", "Hauz"}));
    EXPECT_EQ(ok("spellcheck_dictionary_status", {{"code", "de"}}).dump(),
              R"({"code":"de","installedVersion":"3.0.0","source":"downloaded","updateAvailable":false})");
    ordered_json langs = ok("available_languages");
    // The downloaded language now comes first, where English stood when only the bundled ones were
    // listed.
    EXPECT_EQ(langs[0]["code"], "de");
    EXPECT_EQ(langs[0]["label"], "German");

    EXPECT_EQ(ok("spellcheck_delete_dictionary", {{"code", "de"}}), nullptr);
    EXPECT_FALSE(fs::exists(app_dir / "dictionaries" / "de"));
    // German was checked successfully a moment ago, so this also shows that a checker already in
    // use does not go on answering after its files are deleted.
    expect_error(call("check_text", {{"text", "Haus"}, {"lang", "de"}}), "internal",
                 "Dictionary not found for language 'de'");
}

TEST_F(SpellcheckCommands, InstallRefusalsAndOneRunPerCode) {
    // Install and update refuse an unknown code as invalid input, while delete below answers a
    // malformed one with an internal error.
    expect_error(call("spellcheck_install_dictionary", {{"code", "xx"}}), "invalid_input", "unknown dictionary code: xx");
    expect_error(call("spellcheck_update_dictionary", {{"code", "../de"}}), "invalid_input",
                 "unknown dictionary code: ../de");
    EXPECT_EQ(ok("spellcheck_delete_dictionary", {{"code", "fr"}}), nullptr);  // never installed
    // Codes that could act as a path or part of one: the parent folder, nothing at all, either
    // separator, and a drive's colon. The plain code "fr" above passes although nothing is
    // installed for it.
    for (const char* bad : {"..", "", "a/b", "de\\x", "c:"})
        expect_error(call("spellcheck_delete_dictionary", {{"code", bad}}), "internal",
                     std::string("Dictionary not found for language '") + bad + "'");

    // A server that never answers keeps the first run going: a second request starts nothing.
    test_support::FileServer server;
    std::string base = server.base();
    test_support::ScopedEnv env("VANTREL_DICTIONARY_SOURCE", (base + "slow/").c_str());
    {
        auto g = application->context->states.spellcheck.inner.lock();
        // The braces release the lock before the next command, which needs the same state to see
        // the mark.
        g->installing.insert("it");  // as if a run for "it" were going
    }
    // Answers null just as a started install does, so only the silent server and sink below prove
    // that nothing ran.
    EXPECT_EQ(ok("spellcheck_install_dictionary", {{"code", "it"}}), nullptr);
    expect_error(call("spellcheck_delete_dictionary", {{"code", "it"}}), "internal",
                 "The dictionary for language 'it' is still being installed");
    // Absence cannot be waited for, so a wrongly started run gets 100 ms to make a request or send
    // an event.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(sink->take().empty());

    // Without a data folder nothing can be installed, and nothing deleted.
    auto bare = app::make_application(app_dir.path());
    // The second application gets no data folder for spellcheck, although its other state lives
    // under app_dir.
    command_api::configure_spellcheck(bare->context->states.spellcheck, std::nullopt, test_support::build_dir());
    app::Answer a = bare->dispatcher->call("spellcheck_install_dictionary", {{"code", "de"}});
    expect_error(a, "internal", "spellcheck data directory not configured");
    expect_error(bare->dispatcher->call("spellcheck_delete_dictionary", {{"code", "de"}}), "internal",
                 "Dictionary not found for language 'de'");
}

TEST_F(SpellcheckCommands, StartUpWithoutResourcesOrWithABrokenCatalog) {
    TempDir res;
    fs::create_directories(res / "dictionary-catalog");
    // Valid JSON, but the row has only a code. The catalog then contributes no rows, so "de" is
    // unknown to the install below.
    test_support::write_file(res / "dictionary-catalog" / "catalog.json", R"([{"code":"de"}])");
    auto other = app::make_application(app_dir.path());
    command_api::configure_spellcheck(other->context->states.spellcheck, app_dir.path(), res.path());
    json rows = other->dispatcher->call("spellcheck_catalog").value;
    // The two resource languages are listed even though this folder holds no dictionaries for
    // them, so being listed does not mean that a check will work.
    EXPECT_EQ(rows.size(), 2u) << "only the resource languages: " << rows.dump();
    expect_error(other->dispatcher->call("spellcheck_install_dictionary", {{"code", "de"}}), "invalid_input",
                 "unknown dictionary code: de");
    // No resource dictionaries in that folder: English is not available for checking.
    expect_error(other->dispatcher->call("check_text", {{"text", "x"}, {"lang", "en"}}), "internal",
                 "Dictionary not found for language 'en'");

    auto none = app::make_application(app_dir.path());
    command_api::configure_spellcheck(none->context->states.spellcheck, app_dir.path(), std::nullopt);
    // A missing resource folder gives the same two rows as a catalog that cannot be used.
    EXPECT_EQ(none->dispatcher->call("spellcheck_catalog").value.size(), 2u);
}
