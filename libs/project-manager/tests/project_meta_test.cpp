/*
 * Pins down how project metadata is read from JSON arguments, rendered in two JSON forms and
 * stored in a project folder. The rendering and file tests share one sample value, so the two
 * outputs can be compared field by field: project_meta_reply keeps declaration order,
 * project_meta_to_json sorts the keys. The argument tests start from JSON text instead, and the
 * last test feeds revision maps to the layout parser. A change to the sample means changing the
 * expected strings of both rendering tests.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "temp_dir.hpp"
#include "vantrel/project_manager/project_meta.hpp"

using namespace vantrel::project_manager;
using nlohmann::json;

namespace {

// Font, word_target and word_deadline stay unset here, so each rendering test sets the ones it
// wants and shows that the others leave no key behind.
ProjectMeta sample_meta() {
    ProjectMeta m;
    m.labels = {{"red", "Red", "#e74c3c"}};
    m.statuses = {{"draft", "Draft"}};
    m.typography = {"block", 1.1f};
    m.writing_mode.focus_unit = FocusUnit::Paragraph;
    m.identity.name = "Harbour";
    m.identity.keywords = {"sea"};
    // The keys arrive as b before a and z before y. nlohmann::json keeps object keys sorted, so
    // both renderings print a before b and y before z, even the reply that otherwise follows
    // declaration order.
    m.compile_options.overrides = json::parse(R"({"b":[1,2.5],"a":{"z":null,"y":true}})");
    return m;
}

}  // namespace

TEST(ProjectMetaArgs, OnlyRequiredKeysGiveTheArgumentDefaults) {
    SetProjectMetaArgs a = read_set_project_meta_args(json::parse(R"({"labels":[],"statuses":[]})"));
    EXPECT_FALSE(a.font);
    EXPECT_FALSE(a.word_target);
    EXPECT_FALSE(a.word_deadline);
    EXPECT_EQ(a.writing_mode, (WritingMode{false, false, FocusUnit::Off, false, 0}));
    EXPECT_EQ(a.typography.preset_id, "");
    EXPECT_EQ(a.typography.font_scale, 1.0f);
    EXPECT_EQ(a.default_language, "en");
    EXPECT_EQ(a.identity, ProjectIdentity{});
    EXPECT_TRUE(a.compile_options.is_default());

    // An explicit null is accepted for the optional values, the unknown key "extra" is skipped,
    // and a label may come as an array of its fields in order. The status is matched by key, so
    // name before id still fills the right fields.
    SetProjectMetaArgs b = read_set_project_meta_args(json::parse(
        R"({"labels":[["i","n","c"]],"statuses":[{"name":"N","id":"I","extra":1}],"font":null,"word_target":null,
            "word_deadline":null,"writing_mode":{},"typography":{"preset_id":"p"},"compile_options":{"overrides":null}})"));
    EXPECT_EQ(b.labels[0], (Label{"i", "n", "c"}));
    EXPECT_EQ(b.statuses[0], (ProjectStatus{"I", "N"}));
    // An empty writing_mode object gives width 680, while a writing_mode that is absent altogether
    // gives 0, as checked above. The two defaults must stay apart.
    EXPECT_EQ(b.writing_mode.df_content_width, 680u);
    EXPECT_EQ(b.typography.font_scale, 1.0f);
    EXPECT_FALSE(b.compile_options.overrides);

    // An array in place of the record, trailing optional values left off.
    SetProjectMetaArgs c = read_set_project_meta_args(json::parse(R"([[],[],{"family":"F","source":"stack"},12])"));
    // The positions are labels, statuses, font, word_target, so 12 lands in word_target. The array
    // ends before writing_mode, which then gets width 0 like an absent key.
    EXPECT_EQ(c.font, (ProjectFont{"F", FontSource::Stack}));
    EXPECT_EQ(c.word_target, 12u);
    EXPECT_EQ(c.writing_mode.df_content_width, 0u);
}

TEST(ProjectMetaArgs, ScaleBeyondSinglePrecisionReadsAsInfinite) {
    // 1e39 fits a double but lies above the largest float, about 3.4e38, so it parses without
    // error and becomes infinite when narrowed.
    SetProjectMetaArgs a = read_set_project_meta_args(
        json::parse(R"({"labels":[],"statuses":[],"typography":{"preset_id":"b","font_scale":1e39}})"));
    EXPECT_TRUE(std::isinf(a.typography.font_scale));
    // The dumped text is compared because JSON has no infinity and nlohmann::json writes a
    // non-finite number as null.
    EXPECT_EQ(project_meta_reply(a)["typography"]["font_scale"].dump(), "null");
    EXPECT_EQ(project_meta_to_json(a)["typography"]["font_scale"].dump(), "null");
}

TEST(ProjectMetaReply, DeclarationOrderAndShortestScale) {
    ProjectMeta m = sample_meta();
    // An empty deadline is still a set value and is printed as "", unlike an unset one.
    m.word_deadline = "";
    EXPECT_EQ(project_meta_reply(m).dump(),
              R"({"labels":[{"id":"red","name":"Red","color":"#e74c3c"}],"statuses":[{"id":"draft","name":"Draft"}],)"
              R"("word_deadline":"",)"
              R"("writing_mode":{"distraction_free":false,"focus":false,"focus_unit":"paragraph","typewriter":false,"df_content_width":680},)"
              R"("typography":{"preset_id":"block","font_scale":1.1},"default_language":"en",)"
              R"("identity":{"name":"Harbour","author":"","subtitle":"","author_full_name":"","author_sort":"","publisher":"",)"
              R"("description":"","copyright":"","keywords":["sea"],"created":""},)"
              R"("compile_options":{"format_id":"","output_kind":"","excluded_statuses":[],"last_output_path":"",)"
              R"("overrides":{"a":{"y":true,"z":null},"b":[1,2.5]},"excluded_ulids":[]}})");
}

TEST(ProjectMetaAgentJson, SortedKeysAndWidenedScale) {
    ProjectMeta m = sample_meta();
    m.font = ProjectFont{"Serif", FontSource::System};
    m.word_target = 50000;
    // The float nearest to 1.1, widened to double, prints as 1.100000023841858, whereas the reply
    // prints 1.1 for the same field.
    EXPECT_EQ(project_meta_to_json(m).dump(),
              R"({"compile_options":{"excluded_statuses":[],"excluded_ulids":[],"format_id":"","last_output_path":"",)"
              R"("output_kind":"","overrides":{"a":{"y":true,"z":null},"b":[1,2.5]}},"default_language":"en",)"
              R"("font":{"family":"Serif","source":"system"},)"
              R"("identity":{"author":"","author_full_name":"","author_sort":"","copyright":"","created":"","description":"",)"
              R"("keywords":["sea"],"name":"Harbour","publisher":"","subtitle":""},)"
              R"("labels":[{"color":"#e74c3c","id":"red","name":"Red"}],"statuses":[{"id":"draft","name":"Draft"}],)"
              R"("typography":{"font_scale":1.100000023841858,"preset_id":"block"},"word_target":50000,)"
              R"("writing_mode":{"df_content_width":680,"distraction_free":false,"focus":false,"focus_unit":"paragraph",)"
              R"("typewriter":false}})");
    m.compile_options.overrides.reset();
    EXPECT_TRUE(project_meta_to_json(m)["compile_options"]["overrides"].is_null());
    EXPECT_TRUE(project_meta_reply(m)["compile_options"]["overrides"].is_null());
}

TEST(ProjectMetaFiles, ApplyThenReadGivesTheValuesBack) {
    vantrel::test_support::TempDir dir;
    SetProjectMetaArgs args;
    // Assigning through the base reference fills just the ProjectMeta part of the arguments.
    static_cast<ProjectMeta&>(args) = sample_meta();
    args.identity.name = "";
    apply_project_meta(dir.path(), args);
    ProjectMeta back = read_project_meta(dir.path());
    ProjectMeta expected = sample_meta();
    expected.identity.name = dir.path().filename().string();  // a name sent empty keeps the stored one
    EXPECT_EQ(back, expected);
    EXPECT_EQ(load_settings(dir.path()).name, dir.path().filename().string());
}

TEST(LayoutRevision, RepeatedKeysKeepTheLastValue) {
    ProjectLayout l = deserialize_project_layout(R"({"version":1,"nodes":[],"rev":{"a":1,"a":2,"\u0062":18446744073709551615}})");
    EXPECT_EQ(l.rev, (RevisionVector{{"a", 2}, {"b", 18446744073709551615ull}}));
    EXPECT_TRUE(deserialize_project_layout(R"({"version":1,"nodes":[],"rev":{}})").rev.empty());
}
