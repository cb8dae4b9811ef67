/*
 * Tests the settings calls and the store behind them against a real settings.json in a temporary
 * folder, and host_spawn on its own. Values go in through settings_set or directly through an
 * opened store, and the file or the map is then read back and compared. A change made through
 * settings_set or settings_remove must be on disk when the call returns, while a direct change to
 * a store may land later and is polled for.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/command_api/app_context.hpp"
#include "vantrel/command_api/settings.hpp"

using namespace vantrel::command_api;
namespace fs = std::filesystem;
using nlohmann::json;
using vantrel::test_support::eventually;
using vantrel::test_support::read_file;

namespace {

json read_json(const fs::path& p) { return json::parse(read_file(p)); }

// dir is declared first because the initializer of file uses it.
struct SettingsFixture : ::testing::Test {
    vantrel::test_support::TempDir dir;
    fs::path file = dir / "settings.json";
};

}  // namespace

TEST_F(SettingsFixture, MissingOrInvalidFileOpensEmpty) {
    AppContext app(dir.path());
    EXPECT_FALSE(settings_get(app, "mcp.enabled").has_value());

    // The temporary stream closes at the end of this statement, so the broken bytes are on disk
    // before the next AppContext opens the file.
    std::ofstream(file) << "{ not json";
    AppContext other(dir.path());
    EXPECT_TRUE(other.settings.open("settings.json")->keys().empty());
    // The next save replaces the broken file with the current map.
    settings_set(other, "mcp.enabled", true);
    EXPECT_EQ(read_json(file), json({{"mcp.enabled", true}}));
    EXPECT_EQ(other.settings.open("settings.json")->keys(), std::vector<std::string>{"mcp.enabled"});
}

TEST_F(SettingsFixture, SetAndRemoveSaveAtOnce) {
    std::ofstream(file) << R"({"cloudSync.remoteName":"gdrive","popupGeometry":{"w":3}})";
    AppContext app(dir.path());
    EXPECT_EQ(settings_get_string(app, "cloudSync.remoteName"), "gdrive");
    EXPECT_FALSE(settings_get_string(app, "popupGeometry").has_value());  // not a string

    settings_set(app, "cloudSync.remoteBase", "Vantrel");
    EXPECT_EQ(read_json(file)["cloudSync.remoteBase"], "Vantrel");  // on disk before settings_set returns

    settings_set(app, "assistant.chatModel", nullptr);
    auto held = settings_get(app, "assistant.chatModel");
    ASSERT_TRUE(held.has_value());  // a key holding null answers null, not absent
    EXPECT_TRUE(held->is_null());

    settings_remove(app, "cloudSync.remoteName");
    EXPECT_FALSE(read_json(file).contains("cloudSync.remoteName"));
    EXPECT_FALSE(settings_get(app, "cloudSync.remoteName").has_value());

    // Removing an absent key still rewrites the file.
    fs::remove(file);
    settings_remove(app, "never.set");
    ASSERT_TRUE(fs::exists(file));
    // The file is rebuilt from the map in memory, so popupGeometry, which came only from the first
    // file, is back, and the null value is written as null.
    EXPECT_EQ(read_json(file), json({{"assistant.chatModel", nullptr}, {"cloudSync.remoteBase", "Vantrel"},
                                     {"popupGeometry", {{"w", 3}}}}));
}

TEST_F(SettingsFixture, OneStorePerFileSharedByEveryOpener) {
    AppContext app(dir.path());
    // Three spellings of one file: a bare name, one with a leading ./ and the full path. All must
    // lead to the same store, or two openers could save diverging maps over each other.
    auto a = app.settings.open("settings.json");
    auto b = app.settings.open("./settings.json");
    auto c = app.settings.open((dir / "settings.json").string());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_NE(a, app.settings.open("recent-projects.json"));
    // A value set natively is seen by the window's opener at once, without reloading the file.
    settings_set(app, "assistant.mascot.enabled", true);
    EXPECT_EQ(a->get("assistant.mascot.enabled"), json(true));
    // And the other way round.
    a->set("mascotGeometry", {{"x", 1}});
    EXPECT_EQ(settings_get(app, "mascotGeometry"), json({{"x", 1}}));
}

TEST_F(SettingsFixture, ChangesThroughTheStoreAreSavedAutomatically) {
    AppContext app(dir.path());
    auto store = app.settings.open("settings.json");
    store->set("readAloud.rate", 1.5);
    EXPECT_TRUE(eventually([&] { return fs::exists(file) && read_file(file).find("readAloud.rate") != std::string::npos; }));
    // A save between these calls may still hold a, so the poll below waits for the exact final
    // map, with a gone and b at 2.
    store->set("a", 1);
    store->set("b", 2);
    store->remove("a");
    EXPECT_TRUE(eventually([&] {
        return fs::exists(file) && read_json(file) == json({{"b", 2}, {"readAloud.rate", 1.5}});
    }));
}

TEST_F(SettingsFixture, AFailedSaveKeepsTheValueInMemory) {
    fs::create_directory(file);  // the store's file cannot be replaced
    // A folder with something in it cannot be replaced by renaming a file over it.
    std::ofstream(file / "blocker") << "x";
    AppContext app(dir.path());
    EXPECT_NO_THROW(settings_set(app, "mcp.enabled", false));
    EXPECT_EQ(settings_get(app, "mcp.enabled"), json(false));
    EXPECT_NO_THROW(settings_remove(app, "mcp.enabled"));
    EXPECT_FALSE(settings_get(app, "mcp.enabled").has_value());
}

TEST_F(SettingsFixture, ConcurrentChangesEndWithTheLastMapOnDisk) {
    AppContext app(dir.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread writes only its own key, so the final map is the same for every
            // interleaving: key0 to key7, all at 9.
            for (int i = 0; i < 10; ++i) settings_set(app, "key" + std::to_string(t), i);
        });
    for (auto& th : threads) th.join();
    // No save may land after a save of a newer map: the file holds every thread's last value.
    json disk = read_json(file);
    // A stale save landing last could leave 8 for a key whose value in memory is 9.
    for (int t = 0; t < 8; ++t) EXPECT_EQ(disk["key" + std::to_string(t)], 9);
}

TEST(HostSpawn, RunsTheTaskFromTheMainThreadWithoutWaiting) {
    std::promise<std::thread::id> ran_on;
    std::promise<void> release;
    auto released = release.get_future().share();
    // released is captured by value, so the task keeps its own handle on the shared state. If
    // host_spawn ran the task inline, the wait would never end, as release is set only further
    // down.
    host_spawn([&, released] {
        ran_on.set_value(std::this_thread::get_id());
        released.wait();  // host_spawn has already returned while the task still runs
    });
    auto f = ran_on.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(f.get(), std::this_thread::get_id());
    release.set_value();
}
