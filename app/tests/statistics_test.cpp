// The statistics commands over a temporary project, through the dispatch.
#include <gtest/gtest.h>

#include "dispatch.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/project_manager/layout.hpp"

using namespace vantrel;
using nlohmann::json;
namespace fs = std::filesystem;
namespace pm = project_manager;

namespace {

// Runs the statistics commands on a small project written straight to disk and compares the
// figures they answer. The fixture writes three Markdown files and a layout that names them, then
// puts the project root into the shared snapshot state, where the project commands look for the
// open project. These ids tie each file's front matter to its layout node. Two documents lie at
// the root and one in StoryBible, which lets the tests tell the whole manuscript, without the
// story bible, from a selection that names it.
const std::string kA = "01AAAAAAAAAAAAAAAAAAAAAAAA", kB = "01BBBBBBBBBBBBBBBBBBBBBBBB", kS = "01SSSSSSSSSSSSSSSSSSSSSSSS";

// The path is relative to the project root; fields not set here keep the node's defaults.
pm::ProjectNode doc_node(const std::string& id, const std::string& path) {
    pm::ProjectNode n;
    n.ulid = id;
    n.path = path;
    return n;
}

struct StatisticsCommandsTest : ::testing::Test {
    // Declared first because the project root and the application's data folder are both derived
    // from it.
    test_support::TempDir dir;
    fs::path root = dir.path() / "Novel";
    std::unique_ptr<app::Application> application = app::make_application(dir.path() / "data");

    StatisticsCommandsTest() {
        fs::create_directories(root / "StoryBible");
        // The expected figures come from these bodies: One has 5 words and 2 sentences, Two has 2
        // words and no sentence end, and Ann has 2 words.
        test_support::write_file(root / "One.md", "---\nid: " + kA + "\ntitle: One\n---\nIt was late. She left!\n");
        test_support::write_file(root / "Two.md", "---\nid: " + kB + "\ntitle: Two\n---\nThe end\n");
        test_support::write_file(root / "StoryBible/Ann.md", "---\nid: " + kS + "\ntitle: Ann\n---\nA character.\n");
        pm::ProjectLayout layout = pm::default_project_layout();
        layout.nodes = {doc_node(kA, "One.md"), doc_node(kB, "Two.md"), doc_node(kS, "StoryBible/Ann.md")};
        pm::save_project_layout(root, layout);
        // The lock is a temporary that ends with this statement, so it is free again when a
        // command needs the state.
        command_api::lock_state(application->context->states.snapshot.inner)->project_root = root;
    }
    app::Answer call(const std::string& name, json args) {
        return application->dispatcher->call(name, std::move(args));
    }
};

}  // namespace

TEST_F(StatisticsCommandsTest, WholeManuscriptAndSelection) {
    // The ulids given with "whole" are ignored: counting Ann would make 9 words instead of 5 + 2 =
    // 7.
    auto whole = call("project_statistics_cmd", {{"scope", {{"kind", "whole"}, {"ulids", {kS}}}}, {"lang", "en"}});
    ASSERT_TRUE(whole.ok) << whole.value.dump();
    EXPECT_EQ(whole.value["scopeIsSelection"], false);
    EXPECT_EQ(whole.value["wordCount"], 7);
    EXPECT_EQ(whole.value["documentCount"], 2);
    EXPECT_EQ(whole.value["sentenceCount"], 2);  // "The end" has no terminator
    EXPECT_TRUE(whole.value["posCounts"].is_null());
    // Pins the number of fields, so adding one to the answer means changing this line.
    EXPECT_EQ(whole.value.size(), 18u);

    // A repeated id is counted each time: Ann, Two and Ann again give 3 documents and 2 + 2 + 2 =
    // 6 words. The unknown language does not fail the call.
    auto some = call("project_statistics_cmd", {{"scope", {{"kind", "documents"}, {"ulids", {kS, kB, kS}}}}, {"lang", "xx"}});
    ASSERT_TRUE(some.ok) << some.value.dump();
    EXPECT_EQ(some.value["scopeIsSelection"], true);
    EXPECT_EQ(some.value["documentCount"], 3);
    EXPECT_EQ(some.value["wordCount"], 6);

    // An empty selection stays a selection of nothing and does not fall back to the whole
    // manuscript.
    auto none = call("project_statistics_cmd", {{"scope", {{"kind", "documents"}, {"ulids", json::array()}}}, {"lang", "en"}});
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(none.value["scopeIsSelection"], true);
    EXPECT_EQ(none.value["wordCount"], 0);
    EXPECT_EQ(none.value["wordFrequency"], json::array());
}

TEST_F(StatisticsCommandsTest, ScopeArgumentsAreChecked) {
    // In turn: no kind, an unknown kind, documents without ids, an id that is a number, and a
    // scope that is not an object.
    for (const json& scope : {json{{"ulids", json::array()}}, json{{"kind", "folder"}}, json{{"kind", "documents"}},
                              json{{"kind", "documents"}, {"ulids", {1}}}, json("whole")}) {
        auto a = call("project_statistics_cmd", {{"scope", scope}, {"lang", "en"}});
        ASSERT_FALSE(a.ok) << scope.dump();
        EXPECT_TRUE(a.value.get<std::string>().starts_with("invalid args `scope` for command `project_statistics_cmd`"))
            << a.value.dump();
    }
    auto no_lang = call("project_statistics_cmd", {{"scope", {{"kind", "whole"}}}});
    ASSERT_FALSE(no_lang.ok);
    EXPECT_TRUE(no_lang.value.get<std::string>().starts_with("invalid args `lang`")) << no_lang.value.dump();
}

TEST_F(StatisticsCommandsTest, ErrorsAreInternal) {
    // Breaks the layout after the fixture saved it; the command reads it from disk on the call and
    // so meets the error.
    test_support::write_file(root / "project.json", "{");
    auto a = call("project_statistics_cmd", {{"scope", {{"kind", "whole"}}}, {"lang", "en"}});
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value["kind"], "internal");
    EXPECT_TRUE(a.value["message"].get<std::string>().starts_with("JSON error in ")) << a.value.dump();
    command_api::lock_state(application->context->states.snapshot.inner)->project_root.reset();
    // project.json is still broken here, so this answer also shows that the open project is
    // checked before the layout is read.
    auto b = call("project_statistics_cmd", {{"scope", {{"kind", "whole"}}}, {"lang", "en"}});
    EXPECT_EQ(b.value.dump(), R"({"kind":"internal","message":"No project open"})");
}

TEST_F(StatisticsCommandsTest, QuickStatisticsOfAnyFolder) {
    // With no project open, the figures below can come only from the path argument.
    command_api::lock_state(application->context->states.snapshot.inner)->project_root.reset();
    auto a = call("home_project_quick_stats_cmd", {{"path", root.string()}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value.dump(), R"({"wordCount":7,"documentCount":2})");
    // A folder that does not exist counts as an empty project, not as an error.
    auto missing = call("home_project_quick_stats_cmd", {{"path", (dir.path() / "missing").string()}});
    EXPECT_EQ(missing.value.dump(), R"({"wordCount":0,"documentCount":0})");
    auto bad = call("home_project_quick_stats_cmd", {{"path", 5}});
    ASSERT_FALSE(bad.ok);
    EXPECT_TRUE(bad.value.get<std::string>().starts_with("invalid args `path`")) << bad.value.dump();
}
