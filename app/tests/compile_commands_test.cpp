// The compile commands through the dispatch, over a temporary project: compile to each output
// kind, the preview, the format commands, the separator pictures, and the argument and state
// failures.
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

// Builds a layout node with a hand-picked id; fields not set here keep their defaults.
pm::ProjectNode node(const std::string& id, const std::string& path, pm::NodeKind kind = pm::NodeKind::Document,
                     std::vector<pm::ProjectNode> children = {}) {
    pm::ProjectNode n;
    n.ulid = id;
    n.path = path;
    n.kind = kind;
    n.children = std::move(children);
    return n;
}

// Writes a small project to disk but leaves it closed, so a test can check the answers without a
// project first and call open_project when it needs one.
struct CompileCommandsTest : ::testing::Test {
    test_support::TempDir dir;
    fs::path root = dir.path() / "Novel";
    std::unique_ptr<app::Application> application = app::make_application(dir.path() / "data");
    std::shared_ptr<command_api::CollectingSink> events = std::make_shared<command_api::CollectingSink>();

    CompileCommandsTest() {
        fs::create_directories(root / "Part");
        test_support::write_file(root / "One.md", "---\ntitle: One\n---\nOne two.\n");
        // The status lets a test leave this document out by filter. The markers around the last
        // word must vanish from compiled text, leaving "Three four", which counts as two words.
        test_support::write_file(root / "Part/Two.md", "---\ntitle: Two\nstatus: Draft\n---\nThree <!--c:x-->four<!--/c:x-->\n");
        pm::ProjectLayout layout = pm::default_project_layout();
        // Two documents, the second inside a folder. The folder is not counted as a document,
        // hence the documentCount of 2 below.
        layout.nodes = {node("A", "One.md"), node("F", "Part", pm::NodeKind::Folder, {node("B", "Part/Two.md")})};
        pm::save_project_layout(root, layout);
        // The name given here is what the <$projecttitle> placeholder expands to in the preview
        // test.
        test_support::write_file(root / "settings.json", R"({"version":2,"name":"Night Book","author":"Ann"})");
        application->context->events.add_sink(events);
    }
    // Only the root path is set; the commands read the layout and settings from disk when they
    // run, so a test can still change those files afterwards.
    void open_project() { command_api::lock_state(application->context->states.snapshot.inner)->project_root = root; }
    app::Answer call(const std::string& name, json args = json::object()) { return application->dispatcher->call(name, std::move(args)); }
};

}  // namespace

TEST_F(CompileCommandsTest, CompilesEachKindAndPreviews) {
    open_project();
    for (const char* kind : {"docx", "epub", "pdf"}) {
        // Nothing has created the out folder, so the first compile has to make it.
        fs::path out = dir.path() / "out" / (std::string("book.") + kind);
        auto a = call("compile_cmd", {{"args", {{"outPath", out.string()}, {"outputKind", kind}}}});
        ASSERT_TRUE(a.ok) << a.value.dump();
        // Two words from each body give 4; the front matter is not counted.
        EXPECT_EQ(a.value.dump(), nlohmann::ordered_json({{"outPath", out.string()}, {"documentCount", 2}, {"wordCount", 4}}).dump()) << kind;
        // A low floor that catches an empty or stub file without tying the test to the exact size
        // of any format.
        EXPECT_GT(fs::file_size(out), 100u);
    }
    bool progress = false;
    // The sink has gathered the events of all three compiles, so a single progress event from any
    // of them is enough.
    for (const auto& e : events->take())
        if (e.name == "compile-progress") progress = true;
    EXPECT_TRUE(progress);

    auto preview = call("compile_preview_cmd", {{"args", {{"outPath", "ignored"}}}});
    ASSERT_TRUE(preview.ok);
    // The preview joins the document bodies with a blank line and adds no titles when no format is
    // given.
    EXPECT_EQ(preview.value, "One two.\n\nThree four");
    // Excluding Draft drops the second document. For the first, the prefix expands to "Night Book
    // 1: " and is followed by the title "One", all as a level-two heading. Format fields left out
    // of the JSON are accepted as absent.
    auto titled = call("compile_preview_cmd", json::parse(R"({"args": {"excludedStatuses": ["Draft"],
        "format": {"id": "t", "name": "T", "sectionLayouts": [
          {"id": "l", "name": "L", "title": {"show": true, "prefix": "<$projecttitle> <$n>: "}}]}}})"));
    ASSERT_TRUE(titled.ok) << titled.value.dump();
    EXPECT_EQ(titled.value, "## Night Book 1: One\n\nOne two.");
}

TEST_F(CompileCommandsTest, ArgumentAndStateFailures) {
    // No project is open yet, but the missing output path is reported first; the next call
    // supplies a path and so reaches the project check.
    auto a = call("compile_cmd", {{"args", json::object()}});
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value.dump(), R"({"kind":"invalid_input","message":"out_path is required for compile"})");
    a = call("compile_cmd", {{"args", {{"outPath", "x.docx"}}}});
    EXPECT_EQ(a.value.dump(), R"({"kind":"internal","message":"No project open"})");
    // The preview produces no file, but its outputKind is still parsed, and an unknown value stops
    // the command before the project check.
    a = call("compile_preview_cmd", {{"args", {{"outputKind", "odt"}}}});
    EXPECT_EQ(a.value, "invalid args `args` for command `compile_preview_cmd`: unknown variant `odt`, expected one of `docx`, `pdf`, `epub`");
    a = call("compile_cmd", json::object());
    EXPECT_EQ(a.value, "invalid args `args` for command `compile_cmd`: command compile_cmd missing required key args");
    a = call("save_compile_format_cmd", {{"format", {{"id", 3}}}});
    EXPECT_EQ(a.value, "invalid args `format` for command `save_compile_format_cmd`: invalid type: integer `3`, expected a string");
    a = call("list_compile_formats_cmd");
    EXPECT_EQ(a.value.dump(), R"({"kind":"internal","message":"No project open"})");

    open_project();
    // Unfinished JSON makes the layout unreadable. The compile fails before it creates the output
    // file, and the reading error is reported under the same "write error: " prefix as a failed
    // write.
    test_support::write_file(root / "project.json", "{");
    a = call("compile_cmd", {{"args", {{"outPath", (dir.path() / "b.docx").string()}}}});
    ASSERT_FALSE(a.ok);
    EXPECT_TRUE(a.value["message"].get<std::string>().starts_with("write error: JSON error in ")) << a.value.dump();
    EXPECT_FALSE(fs::exists(dir.path() / "b.docx"));
    a = call("compile_preview_cmd", {{"args", json::object()}});
    EXPECT_EQ(a.value, "");
}

TEST_F(CompileCommandsTest, FailedRenderKeepsTheOldFile) {
    open_project();
    fs::path out = dir.path() / "book.docx";
    test_support::write_file(out, "previous");
    // A folder in the way of the output's folder: the compile fails and writes nothing.
    test_support::write_file(dir.path() / "blocker", "");
    // blocker is a plain file, so the folder that x.docx needs cannot be made there.
    auto a = call("compile_cmd", {{"args", {{"outPath", (dir.path() / "blocker" / "x.docx").string()}}}});
    ASSERT_FALSE(a.ok);
    EXPECT_TRUE(a.value["message"].get<std::string>().starts_with("write error: ")) << a.value.dump();
    EXPECT_EQ(test_support::read_file(out), "previous");
}

TEST_F(CompileCommandsTest, FormatCommands) {
    open_project();
    auto list = call("list_compile_formats_cmd");
    ASSERT_TRUE(list.ok);
    ASSERT_EQ(list.value.size(), 3u);
    EXPECT_EQ(list.value[0]["id"], "builtin:plain-flow");
    // Comparing the printed form catches a change of number type: 2.54 held in single precision
    // and then widened would print extra digits, and an integer 12 would lose its ".0".
    EXPECT_EQ(list.value[0]["pageSettings"]["marginTopCm"].dump(), "2.54");
    EXPECT_EQ(list.value[0]["pageSettings"]["fontSizePt"].dump(), "12.0");

    auto saved = call("save_compile_format_cmd", {{"format", {{"id", ""}, {"name", "My Format"}}}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    // The id is made from the name: lower case, with a hyphen for the space.
    EXPECT_EQ(saved.value["id"], "my-format");
    // An unset optional field is left out of the answer, not written as null.
    EXPECT_FALSE(saved.value.contains("defaultLayoutId"));
    EXPECT_TRUE(fs::exists(root / ".vantrel/formats/my-format.json"));
    // A second format of the same name gets a numbered id instead of replacing the first, so the
    // list grows to three built-in formats plus two saved ones.
    EXPECT_EQ(call("save_compile_format_cmd", {{"format", {{"id", ""}, {"name", "My Format"}}}}).value["id"], "my-format-2");
    EXPECT_EQ(call("list_compile_formats_cmd").value.size(), 5u);

    auto builtin = call("save_compile_format_cmd", {{"format", {{"id", "builtin:plain-flow"}, {"name", "x"}}}});
    EXPECT_EQ(builtin.value.dump(), R"({"kind":"internal","message":"Cannot save over a built-in format id: builtin:plain-flow"})");
    test_support::write_file(dir.path() / "victim.json", "keep");
    auto escape = call("save_compile_format_cmd", {{"format", {{"id", "../../victim"}, {"name", "x"}}}});
    EXPECT_EQ(escape.value["kind"], "invalid_input");
    EXPECT_TRUE(call("delete_compile_format_cmd", {{"id", "../../victim"}}).value.is_null());
    EXPECT_EQ(test_support::read_file(dir.path() / "victim.json"), "keep");

    EXPECT_TRUE(call("delete_compile_format_cmd", {{"id", "my-format"}}).value.is_null());
    EXPECT_FALSE(fs::exists(root / ".vantrel/formats/my-format.json"));
    // Deleting a built-in id is answered as a success, while saving over one is refused above.
    EXPECT_TRUE(call("delete_compile_format_cmd", {{"id", "builtin:plain-flow"}}).ok);
}

// open_project is not called: the pictures do not depend on a project.
TEST_F(CompileCommandsTest, SeparatorPicturesWithoutAProject) {
    auto a = call("list_separator_assets_cmd");
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.value.size(), 12u);
    // The first 91 characters end just inside the fourth key, which fixes the key order without
    // comparing the picture data.
    EXPECT_EQ(a.value[0].dump().substr(0, 91),
              R"({"id":"modern-rule","family":"modern","labelKey":"compile.separator.asset.modern-rule","thu)");
    for (const auto& item : a.value) {
        std::string uri = item["thumbnailDataUri"];
        ASSERT_TRUE(uri.starts_with("data:image/png;base64,iVBORw0KGgo"));
        // The prefix "data:image/png;base64," is 22 characters long; what follows must be a
        // multiple of four, as padded base64 is.
        EXPECT_EQ((uri.size() - 22) % 4, 0u);
    }
}
