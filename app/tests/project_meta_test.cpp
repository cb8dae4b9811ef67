/*
 * Drives get_project_meta and set_project_meta through an in-process application's dispatcher and
 * checks both the answers and what is left in project.json and settings.json. The fixture gives
 * each test an empty project folder and marks it open by writing the snapshot state directly, so
 * no open command runs and neither file exists until a test or a command writes it. Tests arrange
 * the files, call a command and read the disk again. Failures have two shapes: an object with kind
 * and message from the command itself, and a plain string when the arguments do not parse.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "dispatch.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/project_manager/settings.hpp"

using namespace vantrel;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace pm = vantrel::project_manager;

namespace {

// A file that cannot be opened reads as an empty string, so tests about absence ask fs::exists
// instead.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole file and bypasses the project_manager writers, which is how the tests plant
// malformed JSON. The parent folder must exist.
void write_all(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// Member order matters: application is built from app_dir and root from projects, so both folders
// are declared first and outlive what uses them.
struct ProjectMetaCommands : ::testing::Test {
    test_support::TempDir app_dir;
    test_support::TempDir projects;
    std::unique_ptr<app::Application> application = app::make_application(app_dir.path());
    fs::path root = projects / "Harbour.vantrel";

    // Makes only the folder; a test that needs settings.json or project.json saves it itself.
    void SetUp() override {
        fs::create_directories(root);
        open_project(root);
    }
    // Sets the root the commands look up, with nullopt meaning that no project is open. The guard
    // is released on return, before a command needs the same state.
    void open_project(const std::optional<fs::path>& r) {
        auto g = command_api::lock_state(application->context->states.snapshot.inner);
        g->project_root = r;
    }
    app::Answer call(const std::string& name, json args = json::object()) {
        return application->dispatcher->call(name, std::move(args));
    }
    // The command takes one parameter that is itself called args, so {"labels":[]} is sent as
    // {"args":{"labels":[]}}.
    app::Answer set(json args) { return call("set_project_meta", {{"args", std::move(args)}}); }
    // The smallest arguments that parse: labels and statuses are required, and the other fields
    // have defaults.
    static json minimal() { return {{"labels", json::array()}, {"statuses", json::array()}}; }
    // An ASSERT here leaves only this helper, not the calling test. The object check precedes the
    // lookups because indexing a JSON string by key throws.
    void expect_error(const app::Answer& a, const std::string& kind, const std::string& message_prefix) {
        ASSERT_FALSE(a.ok) << a.value.dump();
        ASSERT_TRUE(a.value.is_object()) << a.value.dump();
        EXPECT_EQ(a.value["kind"], kind) << a.value.dump();
        // rfind from position 0 is a starts-with test; the rest of the message may be system or
        // parser text that is not pinned.
        EXPECT_EQ(a.value["message"].get<std::string>().rfind(message_prefix, 0), 0u) << a.value.dump();
        EXPECT_FALSE(a.value.contains("details"));
    }
};

}  // namespace

TEST_F(ProjectMetaCommands, NoProjectOpen) {
    open_project(std::nullopt);
    for (const char* name : {"get_project_meta", "set_project_meta"}) {
        // set gets valid arguments, so the refusal comes from the missing project and not from the
        // argument parser.
        auto a = std::string(name) == "get_project_meta" ? call(name) : set(minimal());
        expect_error(a, "internal", "No project open");
    }
}

TEST_F(ProjectMetaCommands, DefaultsOfAProjectWithoutLayoutFile) {
    pm::save_settings(root, pm::new_project_settings("Harbour"));
    auto a = call("get_project_meta");
    ASSERT_TRUE(a.ok) << a.value.dump();
    // Comparing the dump pins key order and number form (1.0, not 1) as well as the values. With
    // no font, word target or deadline set, those keys are left out rather than answered as null.
    EXPECT_EQ(a.value.dump(),
              R"({"labels":[{"id":"red","name":"Red","color":"#e74c3c"},{"id":"orange","name":"Orange","color":"#e67e22"},)"
              R"({"id":"yellow","name":"Yellow","color":"#f1c40f"},{"id":"green","name":"Green","color":"#2ecc71"},)"
              R"({"id":"blue","name":"Blue","color":"#3498db"},{"id":"purple","name":"Purple","color":"#9b59b6"}],)"
              R"("statuses":[{"id":"outline","name":"Outline"},{"id":"draft","name":"Draft"},{"id":"revised","name":"Revised"},)"
              R"({"id":"done","name":"Done"}],)"
              R"("writing_mode":{"distraction_free":false,"focus":false,"focus_unit":"off","typewriter":false,"df_content_width":680},)"
              R"("typography":{"preset_id":"block","font_scale":1.0},"default_language":"en",)"
              R"("identity":{"name":"Harbour","author":"","subtitle":"","author_full_name":"","author_sort":"","publisher":"",)"
              R"("description":"","copyright":"","keywords":[],"created":""},)"
              R"("compile_options":{"format_id":"","output_kind":"","excluded_statuses":[],"last_output_path":"",)"
              R"("overrides":null,"excluded_ulids":[]}})");
    // Reading answers defaults for a missing layout without creating the file.
    EXPECT_FALSE(fs::exists(root / "project.json"));
}

// The steps build on each other: the settings.json saved for the second case is still there for
// the third.
TEST_F(ProjectMetaCommands, UnreadableFilesAnswerIoAndChangeNothing) {
    // settings.json missing: get fails, nothing is created.
    expect_error(call("get_project_meta"), "io", "I/O error at " + (root / "settings.json").string() + ": ");
    EXPECT_FALSE(fs::exists(root / "settings.json"));

    // project.json malformed: both commands fail and neither file changes.
    pm::save_settings(root, pm::new_project_settings("Harbour"));
    write_all(root / "project.json", "{\"version\":1,");
    std::string settings_before = read_all(root / "settings.json");
    expect_error(call("get_project_meta"), "io", "JSON error in " + (root / "project.json").string() + ": ");
    expect_error(set(minimal()), "io", "JSON error in " + (root / "project.json").string() + ": ");
    EXPECT_EQ(read_all(root / "project.json"), "{\"version\":1,");
    EXPECT_EQ(read_all(root / "settings.json"), settings_before);

    // A dangling link named project.json is an I/O error, never an empty binder written over it.
    fs::remove(root / "project.json");
    // An existence check follows the link and reports no file, which would otherwise mean a
    // default layout. The command has to tell a broken link from a missing file.
    fs::create_symlink(projects / "elsewhere.json", root / "project.json");
    expect_error(set(minimal()), "io", "I/O error at " + (root / "project.json").string() + ": ");
    // The link was not replaced by a regular file, and the next check shows that nothing was
    // written through it to its target.
    EXPECT_TRUE(fs::is_symlink(root / "project.json"));
    EXPECT_FALSE(fs::exists(projects / "elsewhere.json"));
}

TEST_F(ProjectMetaCommands, SetWritesBothFilesAndKeepsTheTree) {
    pm::ProjectLayout layout = pm::default_project_layout();
    // The command has no argument for nodes or rev, so both can survive only if the stored layout
    // is loaded and changed in place.
    layout.nodes.push_back({"N1", pm::NodeKind::Folder, "Draft", {{"N2", pm::NodeKind::Document, "Draft/a.md", {}, {}}}, {}});
    layout.rev = {{"machine-a", 7}};
    pm::save_project_layout(root, layout);
    pm::ProjectSettings settings = pm::new_project_settings("Stored Name");
    settings.backup_dir = "/b";
    settings.backup_keep_count = 3;
    pm::save_settings(root, settings);

    // Values at the edges of what is accepted: two labels with the same id, an empty label name, a
    // colour that is a word, the largest u32, a focus unit in its object form, and an unknown key,
    // rev, that is ignored.
    json args = {
        {"labels", {{{"id", "x"}, {"name", ""}, {"color", "red"}}, {{"id", "x"}, {"name", "Again"}, {"color", "#000"}}}},
        {"statuses", {{{"id", "s"}, {"name", "S"}}}},
        {"font", {{"family", "Literata"}, {"source", "bundled"}}},
        {"word_target", 4294967295u},
        {"word_deadline", "2025-01-01"},
        {"writing_mode", {{"focus", true}, {"focus_unit", {{"sentence", nullptr}}}}},
        {"typography", {{"preset_id", "book"}, {"font_scale", 1.1}}},
        {"default_language", "de"},
        {"identity", {{"name", ""}, {"author", "Ann"}, {"keywords", {"sea", "salt"}}}},
        {"compile_options", {{"format_id", "epub"}, {"overrides", {{"b", 1}, {"a", 5.0}}}}},
        {"rev", {{"ignored", 1}}},
    };
    auto a = set(args);
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_TRUE(a.value.is_null());

    pm::ProjectLayout after = pm::load_layout(root);
    EXPECT_EQ(after.nodes, layout.nodes);
    EXPECT_EQ(after.rev, layout.rev);
    EXPECT_EQ(after.labels.size(), 2u);
    // A writing_mode that is sent without a width gets 680. Leaving out writing_mode altogether
    // gives 0, as the next test shows.
    EXPECT_EQ(after.writing_mode.df_content_width, 680u);
    // A json object keeps its keys sorted, so a comes before b although b is listed first above;
    // 5.0 must stay a floating-point number.
    EXPECT_NE(read_all(root / "project.json").find("\"overrides\": {\n      \"a\": 5.0,\n      \"b\": 1\n    }"),
              std::string::npos);
    pm::ProjectSettings s = pm::load_settings(root);
    // An empty identity name leaves the stored name alone, while the author and language beside it
    // are replaced.
    EXPECT_EQ(s.name, "Stored Name");
    EXPECT_EQ(s.author, "Ann");
    EXPECT_EQ(s.default_language, "de");
    EXPECT_EQ(s.backup_dir, "/b");
    EXPECT_EQ(s.backup_keep_count, 3u);

    auto g = call("get_project_meta");
    ASSERT_TRUE(g.ok);
    // The scale has single precision, and 1.1 widened to double would print as
    // 1.10000002384185791; the answer must show the short form.
    EXPECT_EQ(g.value["typography"].dump(), R"({"preset_id":"book","font_scale":1.1})");
    EXPECT_EQ(g.value["word_target"], 4294967295u);
    EXPECT_EQ(g.value["writing_mode"]["focus_unit"], "sentence");
    EXPECT_EQ(g.value["identity"]["name"], "Stored Name");
    EXPECT_EQ(g.value["compile_options"]["overrides"].dump(), R"({"a":5.0,"b":1})");
    EXPECT_EQ(g.value["labels"][1]["name"], "Again");
}

// An absent field does not mean unchanged: the font, word target, format, author and language
// stored here are all replaced by defaults, and only the name and the backup settings stay.
TEST_F(ProjectMetaCommands, AbsentArgumentFieldsWriteTheirArgumentDefaults) {
    pm::ProjectLayout layout = pm::default_project_layout();
    layout.font = pm::ProjectFont{"Serif", pm::FontSource::System};
    layout.word_target = 5;
    layout.compile_options.format_id = "pdf";
    pm::save_project_layout(root, layout);
    pm::ProjectSettings settings = pm::new_project_settings("Kept");
    settings.author = "Someone";
    settings.default_language = "fr";
    pm::save_settings(root, settings);

    ASSERT_TRUE(set(minimal()).ok);
    // Absent sections are written with 0 and an empty preset, not the 680 and "block" of a new
    // layout. Fields that are unset or at their default are left out of the file.
    EXPECT_EQ(read_all(root / "project.json"),
              "{\n  \"version\": 1,\n  \"nodes\": [],\n  \"labels\": [],\n  \"statuses\": [],\n"
              "  \"writing_mode\": {\n    \"df_content_width\": 0\n  },\n  \"typography\": {\n    \"preset_id\": \"\"\n  }\n}");
    EXPECT_EQ(read_all(root / "settings.json"),
              "{\n  \"version\": 2,\n  \"name\": \"Kept\",\n  \"author\": \"\",\n  \"default_language\": \"en\",\n"
              "  \"backup_enabled\": true,\n  \"backup_interval_mins\": 30,\n  \"backup_keep_count\": 10\n}");
}

TEST_F(ProjectMetaCommands, MissingSettingsAreCreatedFromTheFolderName) {
    ASSERT_TRUE(set(minimal()).ok);
    pm::ProjectSettings s = pm::load_settings(root);
    // The folder name is used whole, with its extension. Reading fails with an io error in the
    // same situation; only writing creates the settings.
    EXPECT_EQ(s.name, "Harbour.vantrel");
    EXPECT_TRUE(s.backup_enabled);
    EXPECT_EQ(s.backup_interval_mins, 30u);
    EXPECT_TRUE(fs::exists(root / "project.json"));
}

// The layout is saved before the settings are loaded, so a failure in the second step leaves the
// new labels on disk and settings.json as it was.
TEST_F(ProjectMetaCommands, BadSettingsFailAfterTheLayoutIsWritten) {
    write_all(root / "settings.json", "{\"version\":2}");
    json args = minimal();
    args["labels"] = {{{"id", "new"}, {"name", "New"}, {"color", "#111"}}};
    expect_error(set(args), "io", "JSON error in " + (root / "settings.json").string() + ": missing field `name`");
    EXPECT_EQ(pm::load_layout(root).labels[0].id, "new");
    EXPECT_EQ(read_all(root / "settings.json"), "{\"version\":2}");
}

TEST_F(ProjectMetaCommands, ArgumentErrorsComeFromTheDispatcher) {
    struct Case {
        json args;
        std::string cause;
    };
    const std::string prefix = "invalid args `args` for command `set_project_meta`: ";
    // Each pair is the content of args and the text after the prefix. Variants are case-sensitive,
    // 680.0 is no integer though it is whole, and null differs from absent. Structs may also come
    // as arrays, where the length must fit. Those rows use json::parse because a braced
    // {{"a","b"}} would build an object, not nested arrays.
    const std::vector<Case> cases = {
        {json::object(), "missing field `labels`"},
        {{{"statuses", json::array()}}, "missing field `labels`"},
        {{{"labels", json::array()}}, "missing field `statuses`"},
        {{{"labels", json::array()}, {"statuses", json::array()}, {"typography", json::object()}}, "missing field `preset_id`"},
        {{{"labels", json::array()}, {"statuses", json::array()}, {"font", {{"family", "F"}}}}, "missing field `source`"},
        {{{"labels", json::array()}, {"statuses", json::array()}, {"font", {{"family", "F"}, {"source", "Bundled"}}}},
         "unknown variant `Bundled`, expected one of `bundled`, `system`, `stack`"},
        {{{"labels", json::array()}, {"statuses", json::array()}, {"word_target", -1}},
         "invalid value: integer `-1`, expected u32"},
        {{{"labels", json::array()}, {"statuses", json::array()}, {"word_target", 4294967296u}},
         "invalid value: integer `4294967296`, expected u32"},
        {{{"labels", json::array()}, {"statuses", json::array()}, {"word_target", 1.5}},
         "invalid type: floating point `1.5`, expected u32"},
        {{{"labels", json::array()}, {"statuses", json::array()}, {"writing_mode", {{"df_content_width", 680.0}}}},
         "invalid type: floating point `680.0`, expected u32"},
        {{{"labels", json::array()}, {"statuses", json::array()}, {"writing_mode", {{"focus_unit", "Sentence"}}}},
         "unknown variant `Sentence`, expected one of `off`, `sentence`, `paragraph`"},
        {{{"labels", json::array()}, {"statuses", json::array()}, {"default_language", nullptr}},
         "invalid type: null, expected a string"},
        {{{"labels", {{{"id", "a"}, {"name", "b"}}}}, {"statuses", json::array()}}, "missing field `color`"},
        {json::parse(R"({"labels":[["a","b"]],"statuses":[]})"),
         "invalid length 2, expected struct LabelDto with 3 elements"},
        {json::parse(R"({"labels":[["a","b","c","d"]],"statuses":[]})"),
         "invalid length 4, expected fewer elements in array"},
        {{{"labels", "x"}, {"statuses", json::array()}}, "invalid type: string \"x\", expected a sequence"},
        {json::array({json::array()}), "invalid length 1, expected struct SetProjectMetaArgs with 10 elements"},
        {5, "invalid type: integer `5`, expected struct SetProjectMetaArgs"},
    };
    for (const auto& c : cases) {
        auto a = set(c.args);
        ASSERT_FALSE(a.ok) << c.args.dump();
        EXPECT_EQ(a.value, prefix + c.cause) << c.args.dump();
    }
    // Parsing comes before the command runs, so none of the cases touched the project.
    EXPECT_FALSE(fs::exists(root / "project.json"));
    EXPECT_FALSE(fs::exists(root / "settings.json"));

    // Goes around set so that the outer args key itself is missing, which is worded differently
    // from a missing field inside it.
    auto missing = call("set_project_meta", json::object());
    EXPECT_EQ(missing.value, "invalid args `args` for command `set_project_meta`: command set_project_meta missing required key args");
}

TEST_F(ProjectMetaCommands, NonFiniteNumbersAreRefusedAndNeverWritten) {
    pm::save_settings(root, pm::new_project_settings("Harbour"));
    json big_scale = minimal();
    // 1e39 is finite as a double but exceeds the single-precision maximum of about 3.4028235e38,
    // so it would become infinity when narrowed.
    big_scale["typography"] = {{"preset_id", "block"}, {"font_scale", 1e39}};
    expect_error(set(big_scale), "invalid_input", "font_scale must be a finite number");
    json inf_override = minimal();
    // The infinity sits in an array inside an object, so the check has to descend. JSON cannot
    // express it, and the library would write null in its place.
    inf_override["compile_options"] = {{"overrides", {{"x", {std::numeric_limits<double>::infinity()}}}}};
    expect_error(set(inf_override), "invalid_input", "compile_options.overrides");
    EXPECT_FALSE(fs::exists(root / "project.json"));
    // The largest single-precision value is fine and reads back.
    json max_scale = minimal();
    // This double is exactly the single-precision maximum; the answer prints it in the shortest
    // form that still reads back as the same float.
    max_scale["typography"] = {{"preset_id", "block"}, {"font_scale", 3.4028234663852886e38}};
    ASSERT_TRUE(set(max_scale).ok);
    EXPECT_EQ(call("get_project_meta").value["typography"]["font_scale"].dump(), "3.4028235e+38");
}
