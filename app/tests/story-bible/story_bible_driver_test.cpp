// The story bible end to end through the test driver process: a project is created, its story
// bible filled and linked, a canvas saved, and everything read back by a second run of the driver
// that opens the project again.
#include <gtest/gtest.h>

#include <sstream>

#include "driver_process.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/platform/ulid.hpp"

using nlohmann::json;
namespace fs = std::filesystem;
using vantrel::test_support::read_file;
using vantrel::test_support::write_file;

namespace {

// Runs the driver over the request lines and answers its non-event lines.
std::vector<json> run_driver(const fs::path& data_home, const std::vector<json>& requests, const fs::path& work) {
    vantrel::test_support::DriverProcess driver(data_home, work, "driver", requests);
    EXPECT_TRUE(driver.started());
    auto answers = driver.wait<json>();
    EXPECT_TRUE(driver.exited_cleanly());
    return answers;
}

json cmd(const std::string& name, json args = json::object()) { return {{"cmd", name}, {"args", std::move(args)}}; }
json rec(json record) { return {{"args", std::move(record)}}; }

}  // namespace

TEST(StoryBibleThroughTheDriver, EntriesRelationshipsCanvasAndMethodology) {
    ASSERT_TRUE(fs::exists(vantrel::test_support::invoke_path())) << vantrel::test_support::invoke_path() << " is not built";
    vantrel::test_support::TempDir dir{"vantrel-bible"};
    const fs::path data_home = dir / "data", root = dir / "Saga.vantrel";
    const std::string canvas = vantrel::platform::new_ulid();

    auto first = run_driver(
        data_home,
        {
            cmd("create_project_cmd", {{"path", root.string()}, {"name", "Saga"}}),
            cmd("ensure_story_bible_cmd"),
            cmd("create_story_entry_cmd", rec({{"entryType", "Character"}, {"title", "Ada"}, {"parentPath", "StoryBible/Characters"}})),
            cmd("create_story_entry_cmd", rec({{"entryType", "Character"}, {"title", "Bea"}, {"parentPath", "StoryBible/Characters"}})),
            cmd("list_story_entries_cmd", {{"entryType", "character"}}),
            cmd("storybible_save_canvas_cmd", rec({{"canvasId", canvas}, {"json", "{\"nodes\":[]}"}})),
            cmd("apply_methodology_cmd", rec({{"methodologyId", "scene-sequel"}})),
            cmd("get_applied_methodologies_cmd"),
            cmd("read_story_entry_cmd", {{"path", "../outside.md"}}),
        },
        dir.path());
    ASSERT_EQ(first.size(), 9u);
    for (std::size_t i = 0; i + 1 < first.size(); ++i) ASSERT_TRUE(first[i].contains("ok")) << i << ": " << first[i].dump();
    const std::string ada = first[2]["ok"]["ulid"], bea = first[3]["ok"]["ulid"];
    EXPECT_EQ(first[2]["ok"]["relPath"], "StoryBible/Characters/ada.md");
    EXPECT_EQ(first[4]["ok"].size(), 2u);
    EXPECT_EQ(first[6]["ok"]["createdNodes"].size(), 3u);
    EXPECT_EQ(first[7]["ok"].dump(), R"([{"family":"scene","methodologyId":"scene-sequel"}])");
    EXPECT_EQ(first[8]["err"]["kind"], "invalid_input");

    // A second process opens the project again: the binder, the index and the files hold it all.
    auto second = run_driver(
        data_home,
        {
            cmd("open_project_cmd", {{"path", root.string()}}),
            cmd("set_relationships_cmd",
                rec({{"fromUlid", ada}, {"relationships", {{{"toUlid", bea}, {"relType", "friendship"}, {"forwardLabel", "mentor of"}}}}})),
            cmd("get_relationships_cmd", rec({{"ulid", bea}})),
            cmd("get_relationships_cmd", rec({{"ulid", ada}})),
            cmd("storybible_load_canvas_cmd", rec({{"canvasId", canvas}, {"diskPath", nullptr}})),
            cmd("list_entries_for_autocomplete_cmd"),
            cmd("get_applied_methodologies_cmd"),
        },
        dir.path());
    ASSERT_EQ(second.size(), 7u);
    for (const auto& a : second) ASSERT_TRUE(a.contains("ok")) << a.dump();
    ASSERT_EQ(second[2]["ok"].size(), 1u);
    EXPECT_EQ(second[2]["ok"][0]["toTitle"], "Ada");
    EXPECT_EQ(second[2]["ok"][0]["outbound"], false);
    EXPECT_EQ(second[3]["ok"][0]["forwardLabel"], "mentor of");
    EXPECT_EQ(second[4]["ok"], "{\"nodes\":[]}");
    EXPECT_EQ(second[5]["ok"].size(), 5u);  // Ada, Bea and the scaffold's note and two scenes
    EXPECT_EQ(second[6]["ok"].size(), 1u);
    EXPECT_NE(read_file(root / "StoryBible/Characters/ada.md").find("mentor of"), std::string::npos);
}
