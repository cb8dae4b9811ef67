// Paths holding a NUL character, sent to the commands that take a path: the system calls would end
// each path at the NUL and write or read another file than the one named, so every such call is
// refused with kind "invalid_input" before anything is written.
#include <gtest/gtest.h>

#include <map>

#include "dispatch.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"

using namespace vantrel;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct PathNulTest : ::testing::Test {
    test_support::TempDir dir;
    fs::path root = dir.path() / "Novel";
    std::unique_ptr<app::Application> application = app::make_application(dir.path() / "data");
    app::Answer call(const std::string& name, json args) { return application->dispatcher->call(name, std::move(args)); }
};

// Every file below `at`, with its bytes: what a refused call must leave as it was.
std::map<std::string, std::string> files_below(const fs::path& at) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(at))
        out[e.path().string()] = e.is_regular_file() ? test_support::read_file(e.path()) : "<folder>";
    return out;
}

}  // namespace

TEST_F(PathNulTest, EveryPathArgumentRefusesNulBeforeAnythingIsWritten) {
    auto created = call("create_project_cmd", {{"path", root.string()}, {"name", "Novel"}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    test_support::write_file(dir.path() / "in" / "story.html", "<html><body><h1>One</h1><p>Text.</p></body></html>");
    const std::string nul("\0", 1);
    const std::string settings = (root / "settings.json").string();
    const std::string html = (dir.path() / "in" / "story.html").string();
    const std::string fresh = (dir.path() / "fresh").string();

    const std::vector<std::pair<std::string, json>> cases = {
        // Cut at the NUL, the output would overwrite the project's settings.
        {"compile_cmd", {{"args", {{"outPath", settings + nul + ".docx"}, {"outputKind", "docx"}}}}},
        {"compile_cmd", {{"args", json::array({{{"kind", "whole"}}, json::array(), settings + nul + ".docx", nullptr, "docx"})}}},
        // Cut at the NUL, the import would create and open other folders and files.
        {"import_project_cmd", {{"sourcePath", html}, {"destPath", fresh + nul + "/elsewhere"}, {"name", "N"}}},
        {"import_project_cmd", {{"sourcePath", html + nul + ".epub"}, {"destPath", fresh}, {"name", "N"}}},
        {"create_project_cmd", {{"path", fresh + nul + "x"}, {"name", "P"}}},
        {"open_project_cmd", {{"path", root.string() + nul + "/../other"}}},
        {"restore_backup_cmd", {{"args", {{"zip_path", "/nowhere.zip"}, {"destination", fresh + nul}}}}},
        {"restore_backup_cmd", {{"args", json::array({"/nowhere.zip" + nul, fresh})}}},
        {"set_project_backup_dir", {{"dir", fresh + nul + "x"}}},
        {"import_project_archive_cmd", {{"archivePath", "/nowhere.vanl"}, {"destDir", fresh + nul}}},
        {"import_document_cmd", {{"args", json::array({json::array({120}), "a.md", "Note", nullptr, "StoryBible" + nul})}}},
        {"import_document_cmd", {{"args", {{"bytes", json::array({120})}, {"filename", "a.md"}, {"entryType", "Note"},
                                           {"parentPath", "StoryBible/Notes" + nul + "/../.."}}}}},
        {"write_document_cmd", {{"args", {{"path", "One.md" + nul + ".txt"}, {"meta", {{"id", "01J9ZQ4V7C2D8K3M5N6P7R8S9T"}, {"title", "T"}}},
                                          {"body", "x"}, {"expected_hash", ""}}}}},
    };
    // The application's own folder (its logs) is left out: it changes by itself.
    const auto before = files_below(root);
    for (const auto& [command, args] : cases) {
        SCOPED_TRACE(command + " " + args.dump(-1, ' ', false, json::error_handler_t::replace));
        app::Answer a = call(command, args);
        ASSERT_FALSE(a.ok) << a.value.dump();
        ASSERT_TRUE(a.value.is_object()) << a.value.dump();
        EXPECT_EQ(a.value["kind"], "invalid_input");
        EXPECT_NE(a.value["message"].get<std::string>().find("NUL"), std::string::npos) << a.value.dump();
    }
    EXPECT_EQ(files_below(root), before);
    EXPECT_FALSE(fs::exists(fresh));
}
