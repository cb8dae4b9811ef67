// The ambient-sound commands: the bundle's install, status and uninstall with their events (in
// process, so each step can wait for its event), and the answers of every command through the
// test driver.
#include <gtest/gtest.h>

#include "ambient_bundle_fixture.hpp"
#include "dispatch.hpp"
#include "driver_process.hpp"
#include "file_server.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/command_api/audio_state.hpp"
#include "vantrel/platform/hash.hpp"
#include "vantrel/platform/ulid.hpp"

using namespace vantrel;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// Tests the ambient-sound commands against a small bundle served by a local file server, and again
// through the driver process. The fixture publishes the zip, sets its address and hash in the
// environment, and then builds the application. An install command answers at once while its
// outcome arrives as status events, so tests drain the sink until a status other than
// "downloading" appears. The driver test instead hands over a list of commands and compares the
// answers by position.
json cmd(const std::string& name, json args = json::object()) { return {{"cmd", name}, {"args", std::move(args)}}; }

}  // namespace

// The order of the members matters: zip is made inside dir, and the application, declared after
// env and server, is destroyed before the environment is restored and the server goes away.
struct AmbientCommands : ::testing::Test {
    test_support::TempDir dir{"vantrel-ambient-cmd"};
    test_support::FileServer server;
    // Holds the bytes of the bundle, not a path, so they can be served, hashed and measured. Names
    // exist for one sound and one preset; whatever has no name shows its id.
    std::string zip = ambient_sounds::test::make_zip(
        dir.path(), ambient_sounds::test::catalog_entries(R"({"sounds":{"en":{"river":"River"},"es":{"river":"Río"}},
                                                               "presets":{"es":{"rainy_night":"Noche lluviosa"}}})"));
    test_support::ScopedEnv env;
    std::unique_ptr<app::Application> application;
    std::shared_ptr<command_api::CollectingSink> events = std::make_shared<command_api::CollectingSink>();
    fs::path folder = dir / "data" / "ambient-sounds";

    void SetUp() override {
        server.put("/bundle.zip", zip);
        env.set("VANTREL_AMBIENT_BUNDLE_URL", server.url("/bundle.zip").c_str());
        // The hash comes from the same bytes that are served, so the download verifies until a
        // test swaps the served body.
        env.set("VANTREL_AMBIENT_BUNDLE_SHA256", platform::sha256_hex(zip).c_str());
        application = app::make_application(dir / "data");
        // Points the engine at the folder the tests inspect, before a command can touch it.
        application->context->states.focus_noise.engine->set_data_dir(folder);
        application->context->events.add_sink(events);
    }
    app::Answer call(const std::string& name, json args = json::object()) {
        return application->dispatcher->call(name, std::move(args));
    }
    // The status events so far, as compact JSON texts.
    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        // take() empties the sink, so each call returns just what arrived since the last one. That
        // is what lets a test show that a step sent no event.
        for (const auto& e : events->take()) {
            EXPECT_EQ(e.name, "ambient_sounds_status");
            out.push_back(e.payload.dump());
        }
        return out;
    }
    // Returns the progress events along with the closing one. Each poll drains the sink, so the
    // statuses have to be collected in seen or they would be lost between polls.
    std::vector<std::string> wait_for_closing_status() {
        std::vector<std::string> seen;
        EXPECT_TRUE(test_support::eventually([&] {
            for (auto& s : statuses()) seen.push_back(std::move(s));
            // Compares a prefix because the downloading status goes on with its byte counts.
            // "ready" and "error" both end the wait.
            return !seen.empty() && !seen.back().starts_with(R"({"kind":"downloading")");
        }));
        return seen;
    }
};

TEST_F(AmbientCommands, InstallReportsProgressThenReadyAndAgainOnlyReady) {
    EXPECT_EQ(call("ambient_sounds_get_status").value.dump(), R"({"kind":"not_installed"})");
    // The null answer means the install was started; whether it worked shows in the events.
    EXPECT_EQ(call("ambient_sounds_install").value, nullptr);
    auto seen = wait_for_closing_status();
    // Guards the index seen.size() - 2 below, which would wrap around with fewer than two entries.
    ASSERT_GE(seen.size(), 2u);
    const std::string n = std::to_string(zip.size());
    // The total is known from the first event on, when no byte has been counted yet.
    EXPECT_EQ(seen.front(), R"({"kind":"downloading","downloaded":0,"total":)" + n + "}");
    // The last progress event reports the full size before "ready" follows.
    EXPECT_EQ(seen[seen.size() - 2], R"({"kind":"downloading","downloaded":)" + n + R"(,"total":)" + n + "}");
    EXPECT_EQ(seen.back(), R"({"kind":"ready"})");
    EXPECT_EQ(call("ambient_sounds_get_status").value.dump(), R"({"kind":"ready"})");

    // Installed and current: exactly one "ready", nothing downloaded.
    EXPECT_EQ(call("ambient_sounds_install").value, nullptr);
    EXPECT_EQ(wait_for_closing_status(), std::vector<std::string>{R"({"kind":"ready"})"});
    // The one request is that of the first install.
    EXPECT_EQ(server.requests().size(), 1u);

    // The names came with the bundle.
    auto catalog = call("ambient_sounds_get_catalog", {{"lang", "es"}}).value;
    EXPECT_EQ(catalog[0].dump(), R"({"id":"river","displayName":"Río","category":"nature","license":"CC0","author":")" +
                                     std::string(ambient_sounds::SOUND_CATALOG[0].author) + R"("})");
    // The preset's name follows the requested language too.
    EXPECT_EQ(call("ambient_sounds_get_presets", {{"lang", "es"}}).value[0]["name"], "Noche lluviosa");

    // Uninstall: not_installed at once, no event, the writer's mixes kept.
    const std::string id = call("ambient_mix_save", {{"name", "Mine"}, {"sounds", json::array()}}).value;
    EXPECT_EQ(call("ambient_sounds_uninstall").value, nullptr);
    EXPECT_EQ(call("ambient_sounds_get_status").value.dump(), R"({"kind":"not_installed"})");
    EXPECT_TRUE(statuses().empty());
    // The sounds go while mixes.json in the same folder stays, as loading the saved mix shows.
    EXPECT_FALSE(fs::exists(folder / "nature"));
    EXPECT_EQ(call("ambient_mix_load", {{"id", id}}).value["name"], "Mine");
    // With the bundle's names gone the id takes their place. The small first letter tells it from
    // the English name "River".
    EXPECT_EQ(call("ambient_sounds_get_catalog", {{"lang", "es"}}).value[0]["displayName"], "river");
}

// The served body changes while the expected hash stays that of the real zip, so the download
// completes and fails at the check.
TEST_F(AmbientCommands, AFailedInstallIsAnErrorStatusAndEvent) {
    server.put("/bundle.zip", "not the bundle");
    EXPECT_EQ(call("ambient_sounds_install").value, nullptr);
    auto seen = wait_for_closing_status();
    const std::string expected = R"({"kind":"error","message":"SHA-256 mismatch: expected )" + platform::sha256_hex(zip) +
                                 ", got " + platform::sha256_hex("not the bundle") + R"("})";
    EXPECT_EQ(seen.back(), expected);
    // The error is kept as the current status, so a window that missed the event can still ask for
    // it.
    EXPECT_EQ(call("ambient_sounds_get_status").value.dump(), expected);
    // The partly written download is removed after the failure.
    EXPECT_FALSE(fs::exists(folder / "bundle.zip.part"));
}

TEST_F(AmbientCommands, ABuildThatPinsNoBundleSaysItCannotInstallOne) {
    // One variable is blanked at a time while the fixture's value for the other stays set, so
    // lacking either is enough.
    for (const char* missing : {"VANTREL_AMBIENT_BUNDLE_SHA256", "VANTREL_AMBIENT_BUNDLE_URL"}) {
        test_support::ScopedEnv unpinned(missing, "");
        // A second application with its own folder is built while the variable is blank, because
        // the fixture's was built with both set.
        auto other = app::make_application(dir / "unpinned");
        other->context->states.focus_noise.engine->set_data_dir(dir / "unpinned" / "ambient-sounds");
        EXPECT_EQ(other->dispatcher->call("ambient_sounds_get_status", json::object()).value.dump(),
                  R"({"kind":"not_installed","installable":false,"reason":"not_pinned"})")
            << missing;
    }
}

TEST_F(AmbientCommands, MixSaveRefusesBadArgumentsAndWritesNothing) {
    // The volume 1e39 fits a double but exceeds the largest float, about 3.4e38, hence "out of
    // range" and not a type error. The id may be left out, as other saves do, but must be a text
    // when given.
    const struct {
        json args;
        const char* cause;  // the end of the invalid-args answer
    } cases[] = {
        {{{"name", "x"}, {"sounds", {{{"id", "river"}, {"volume", 1e39}}}}}, "out of range"},
        {{{"name", "x"}, {"sounds", {{{"id", "river"}}}}}, "missing field `volume`"},
        {{{"name", "x"}, {"sounds", {{{"id", 3}, {"volume", 1}}}}}, "expected a string"},
        {{{"name", "x"}, {"sounds", {{{"id", "river"}, {"volume", "loud"}}}}}, "expected f64"},
        {{{"name", "x"}, {"sounds", "river"}}, "expected a sequence"},
        {{{"sounds", json::array()}}, "missing required key name"},
        {{{"id", 5}, {"name", "x"}, {"sounds", json::array()}}, "expected a string"},
    };
    for (const auto& c : cases) {
        auto a = call("ambient_mix_save", c.args);
        ASSERT_FALSE(a.ok) << c.args.dump();
        // Argument errors are plain texts, unlike the records with kind and message that a failing
        // command gives.
        ASSERT_TRUE(a.value.is_string()) << a.value.dump();
        EXPECT_TRUE(a.value.get<std::string>().starts_with("invalid args `")) << a.value.dump();
        EXPECT_NE(a.value.get<std::string>().find(c.cause), std::string::npos) << a.value.dump();
    }
    EXPECT_FALSE(fs::exists(folder / "mixes.json"));
}

TEST(AmbientThroughTheDriver, CommandsAnswerTheirRecords) {
    ASSERT_TRUE(fs::exists(test_support::invoke_path())) << test_support::invoke_path() << " is not built";
    test_support::TempDir dir{"vantrel-ambient-driver"};
    const fs::path folder = dir / "data" / "com.vantrel.app" / "ambient-sounds";
    fs::create_directories(folder);
    // Written before the driver starts, so the driver finds a mix already stored. Its extra field
    // "x" tests how unknown keys are treated.
    write_file(folder / "mixes.json", R"([{"id":"old","name":"Old","sounds":[{"id":"river","volume":1}],"x":1}])");
    test_support::DriverProcess driver(
        dir / "data", dir.path(), "driver",
        {cmd("ambient_sounds_get_status"), cmd("ambient_sounds_get_catalog", {{"lang", "en"}}),
         cmd("ambient_sounds_get_presets", {{"lang", "en"}}), cmd("ambient_mix_list"),
         cmd("ambient_mix_save", {{"name", "Evening"}, {"sounds", {{{"id", "heavy_rain"}, {"volume", 0.8}}}}}),
         cmd("ambient_mix_save", {{"id", "old"}, {"name", "Renamed"}, {"sounds", json::array()}}),
         cmd("ambient_mix_load", {{"id", "rainy_night"}}), cmd("ambient_mix_delete", {{"id", "old"}}),
         cmd("ambient_mix_delete", {{"id", "old"}}), cmd("ambient_mix_list"), cmd("ambient_sounds_get_catalog")});
    // ordered_json keeps the keys as they were printed, so the dumps below also check their order.
    auto out = driver.wait<ordered_json>();
    ASSERT_TRUE(driver.exited_cleanly());
    // One answer for each command; the fixed indexes below rely on it.
    ASSERT_EQ(out.size(), 11u);
    // This build pins no bundle, so the status says it cannot install one.
    EXPECT_EQ(out[0].dump(), R"({"ok":{"kind":"not_installed","installable":false,"reason":"not_pinned"}})");
    // The catalog is complete without an installed bundle. Index 48 is the last of the 49 entries,
    // and its name is its id.
    ASSERT_EQ(out[1]["ok"].size(), 49u);
    EXPECT_EQ(out[1]["ok"][48]["id"], "air_tone_noise");
    EXPECT_EQ(out[1]["ok"][48]["displayName"], "air_tone_noise");
    ASSERT_EQ(out[2]["ok"].size(), 10u);
    EXPECT_EQ(out[2]["ok"][0].dump(),
              R"({"id":"rainy_night","name":"rainy_night","sounds":[{"id":"heavy_rain","volume":0.8},{"id":"wind_forest","volume":0.25}]})");
    EXPECT_EQ(out[2]["ok"][6].dump(), R"({"id":"deep_focus_noise","name":"deep_focus_noise","sounds":[{"id":"brown_noise","volume":0.5}]})");
    // The unknown field is dropped, and the whole volume prints as 1, not 1.0.
    EXPECT_EQ(out[3].dump(), R"({"ok":[{"id":"old","name":"Old","sounds":[{"id":"river","volume":1}]}]})");
    const std::string id = out[4]["ok"];
    // Saving without an id creates a mix under a new ULID, while the next save names "old" and
    // gets that id back.
    EXPECT_TRUE(platform::is_valid_ulid(id)) << id;
    EXPECT_EQ(out[5].dump(), R"({"ok":"old"})");
    // Presets are not mixes: an id from the preset list cannot be loaded as one.
    EXPECT_EQ(out[6].dump(), R"({"err":{"kind":"internal","message":"unknown mix: rainy_night"}})");
    EXPECT_EQ(out[7].dump(), R"({"ok":null})");
    // Deleting the same mix twice is an error the second time.
    EXPECT_EQ(out[8].dump(), R"({"err":{"kind":"internal","message":"unknown mix: old"}})");
    EXPECT_EQ(out[9].dump(), R"({"ok":[{"id":")" + id + R"(","name":"Evening","sounds":[{"id":"heavy_rain","volume":0.8}]}]})");
    EXPECT_EQ(out[10].dump(), R"({"err":"invalid args `lang` for command `ambient_sounds_get_catalog`: command )"
                              R"(ambient_sounds_get_catalog missing required key lang"})");
    // The file is rewritten with two-space indents and no newline at the end, and holds just the
    // mix that is left.
    EXPECT_EQ(read_file(folder / "mixes.json"), "[\n  {\n    \"id\": \"" + id +
                                                    "\",\n    \"name\": \"Evening\",\n    \"sounds\": [\n      {\n"
                                                    "        \"id\": \"heavy_rain\",\n        \"volume\": 0.8\n      }\n    ]\n  }\n]");
}
