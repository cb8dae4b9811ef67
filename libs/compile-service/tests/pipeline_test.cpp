// The compile pipeline with a recording renderer: counts, the style sheet, the output file and
// what a failure leaves behind; the compile arguments; the separator table.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "vantrel/compile_service/args.hpp"
#include "vantrel/compile_service/pipeline.hpp"
#include "vantrel/compile_service/separators.hpp"

using namespace vantrel::compile_service;
using fixture::doc;
namespace fs = std::filesystem;
using vantrel::test_support::read_file;
using vantrel::test_support::write_file;

namespace {

// Stands in for a real renderer and keeps what the pipeline passed to it. render() is const in the
// interface, so the captured values are mutable.
struct Recorder : ManuscriptRenderer {
    mutable std::vector<ManuscriptBlock> blocks;
    mutable ManuscriptMeta meta;
    mutable std::vector<CompileStyle> styles;
    bool fail = false;
    std::string output = "BYTES";
    OutputKind kind() const override { return OutputKind::Docx; }
    std::string render(const std::vector<ManuscriptBlock>& b, const CompileFormat&, const ManuscriptMeta& m,
                       const std::vector<CompileStyle>& s, const ProgressFn&) const override {
        // Throws before anything is stored, so a failed run leaves the captures of the previous
        // one in place.
        if (fail) throw CompileError::docx_render("broken");
        blocks = b;
        meta = m;
        styles = s;
        return output;
    }
};

struct PipelineTest : ::testing::Test {
    fixture::Project p;
    Recorder recorder;
    // The written return type matters: a deduced one would return a copy of the recorder, and the
    // tests would then inspect one that was never filled. The kind asked for is ignored.
    RendererFor pick = [this](OutputKind) -> const ManuscriptRenderer& { return recorder; };
};

}  // namespace

TEST_F(PipelineTest, CountsMetadataAndOutput) {
    p.write_doc("a.md", "Prologue", "One two.");
    p.write_doc("b.md", "B", "Three");
    p.save_layout({doc("A", "a.md"), doc("B", "b.md")});
    write_file(p.root / "settings.json", R"({"version":2,"name":"Book","author":"Ann"})");
    // Neither out nor deep exists yet, so the run has to create the output's parent folders
    // itself.
    fs::path out = p.dir.path() / "out" / "deep" / "book.docx";
    CompileResult r = run_compile_task({}, p.root, out, pick);
    EXPECT_EQ(r.document_count, 2u);
    // "One two." gives two words and "Three" one; the titles are not shown by the default format
    // and are not counted.
    EXPECT_EQ(r.word_count, 3u);
    EXPECT_EQ(r.out_path, out);
    EXPECT_EQ(read_file(out), "BYTES");
    EXPECT_EQ(recorder.meta.title, "Book");
    EXPECT_EQ(recorder.meta.author, "Ann");

    // Showing the titles as bold paragraphs raises both counts: "Prologue" and "B" add two words
    // (3 to 5) and two to document_count (2 to 4). That count therefore follows what is put into
    // the manuscript, not the number of files.
    CompileFormat bold = plain_flow_format();
    for (auto& l : bold.section_layouts) {
        l.title.show = true;
        l.title.mode.bold_paragraph = true;
    }
    CompileRequest req;
    req.format = bold;
    r = run_compile_task(req, p.root, out, pick);
    EXPECT_EQ(r.document_count, 4u);
    EXPECT_EQ(r.word_count, 5u);
}

TEST_F(PipelineTest, FailuresLeaveTheOutputAlone) {
    p.write_doc("a.md", "A", "words");
    p.save_layout({doc("A", "a.md")});
    fs::path out = p.dir.path() / "book.docx";
    // Existing content makes an early truncation visible: the output may be replaced after a
    // successful render, not before.
    write_file(out, "OLD");
    recorder.fail = true;
    try {
        run_compile_task({}, p.root, out, pick);
        // Reached when nothing was thrown; FAIL() also returns from the test, so later steps do
        // not run on a wrong state.
        FAIL();
    } catch (const CompileError& e) {
        EXPECT_EQ(std::string(e.what()), "docx render error: broken");
    }
    EXPECT_EQ(read_file(out), "OLD");
    recorder.fail = false;
    // A plain file stands where the output's folder should be, so the folder cannot be created.
    // Just the prefix is checked, as the rest depends on the platform's error text.
    write_file(p.dir.path() / "file", "x");
    try {
        run_compile_task({}, p.root, p.dir.path() / "file" / "book.docx", pick);
        FAIL();
    } catch (const CompileError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("write error: ")) << e.what();
    }
    // A missing layout file is a read failure, yet it is reported under the same "write error: "
    // prefix, followed by the I/O detail. The next step does the same with a layout that exists
    // but is not valid JSON.
    fs::remove(p.root / "project.json");
    try {
        run_compile_task({}, p.root, out, pick);
        FAIL();
    } catch (const CompileError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("write error: I/O error at ")) << e.what();
    }
    write_file(p.root / "project.json", "{");
    try {
        run_compile_task({}, p.root, out, pick);
        FAIL();
    } catch (const CompileError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("write error: JSON error in ")) << e.what();
    }
    EXPECT_EQ(read_file(out), "OLD");
    // project.json is still broken at this point: the preview answers with an empty string where
    // the compile throws.
    EXPECT_EQ(run_preview_task({}, p.root), "");
}

// A compile whose output cannot be written whole (its disk full) names the output, keeps the old
// file and takes its temporary file with it: the writer's folder is never swept.
TEST_F(PipelineTest, AWriteCutShortLeavesNoTemporaryOutput) {
    p.write_doc("a.md", "A", "words");
    p.save_layout({doc("A", "a.md")});
    fs::path folder = p.dir.path() / "exports";
    fs::path out = folder / "book.docx";
    fs::create_directories(folder);
    write_file(out, "OLD");
    // 200 << 10 is 204800 bytes against a limit of 64 << 10, or 65536, so the write starts and
    // then fails partway instead of being refused at once.
    recorder.output = std::string(200 << 10, 'x');
    std::string text;
    {
        // The inner block ends the limit's lifetime before the checks below, which is why the
        // message is copied into text first.
        vantrel::test_support::FileSizeLimit limit(64 << 10);
        try {
            run_compile_task({}, p.root, out, pick);
            // Unlike FAIL(), this does not return, so the folder is still examined when the
            // expected error is missing.
            ADD_FAILURE() << "expected a failure";
        } catch (const CompileError& e) {
            text = e.what();
        }
    }
    EXPECT_EQ(text, "write error: I/O error writing " + out.string() + ": File too large");
    EXPECT_EQ(read_file(out), "OLD");
    // Listing the folder catches a leftover under any name, so the test need not know how the
    // temporary file is called.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"book.docx"});
}

TEST_F(PipelineTest, EmptyProjectStillRenders) {
    p.save_layout({});
    CompileResult r = run_compile_task({}, p.root, p.dir.path() / "e.docx", pick);
    EXPECT_EQ(r.document_count, 0u);
    // The recorder's list starts out empty as well, so this alone would not prove that rendering
    // ran; the bytes in the file do.
    EXPECT_TRUE(recorder.blocks.empty());
    EXPECT_EQ(read_file(p.dir.path() / "e.docx"), "BYTES");
}

TEST(StyleSheet, Values) {
    auto s = build_style_sheet(PagedProfile{});
    ASSERT_EQ(s.size(), 8u);
    // The order is part of the contract here, since the checks below pick styles by index.
    const char* ids[] = {"Normal", "Heading1", "Heading2", "Heading3", "Title", "Quote", "VantrelBoldTitle", "VantrelsSceneSeparator"};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(s[i].id, ids[i]);
    // Sizes are in half points, so 12 pt gives 24. The Heading1 values fit a factor of 1.7 rounded
    // to nearest: 24 × 1.7 = 40.8 gives 41 here, and 22 × 1.7 = 37.4 gives 37 for the 11 pt
    // profile below. Line spacing is 240 per line: 1.5 gives 360 and 2 gives 480.
    EXPECT_EQ(*s[0].size_half_points, 24u);
    EXPECT_EQ(*s[1].size_half_points, 41u);
    EXPECT_EQ(*s[2].size_half_points, 34u);
    EXPECT_EQ(*s[3].size_half_points, 29u);
    EXPECT_EQ(*s[4].size_half_points, 48u);
    EXPECT_EQ(*s[0].line_spacing, 360u);
    EXPECT_EQ(*s[0].first_line_indent, 720);
    // The separator style sets neither font nor size, so these fields have to be tested before
    // they are dereferenced.
    EXPECT_FALSE(s[7].font_family);
    EXPECT_FALSE(s[7].size_half_points);
    PagedProfile p;
    p.font_size_pt = 11;
    p.line_height = 2;
    s = build_style_sheet(p);
    EXPECT_EQ(*s[0].size_half_points, 22u);
    EXPECT_EQ(*s[1].size_half_points, 37u);
    EXPECT_EQ(*s[2].size_half_points, 31u);
    EXPECT_EQ(*s[3].size_half_points, 26u);
    EXPECT_EQ(*s[4].size_half_points, 44u);
    EXPECT_EQ(*s[0].line_spacing, 480u);
    // Sizes and spacing that make no sense saturate instead of wrapping around.
    p.font_size_pt = -5;
    p.line_height = -2;
    s = build_style_sheet(p);
    EXPECT_EQ(*s[0].size_half_points, 0u);
    EXPECT_EQ(*s[0].line_spacing, 0u);
    // 3e38 still fits in a float, but its double does not fit in 32 bits, so the size stops at
    // 4294967295. A line height that is not a number becomes 0, as a negative one does; converting
    // either directly to an unsigned integer would be undefined behaviour.
    p.font_size_pt = 3e38f;
    p.line_height = std::nanf("");
    s = build_style_sheet(p);
    EXPECT_EQ(*s[0].size_half_points, 4294967295u);
    EXPECT_EQ(*s[0].line_spacing, 0u);
}

TEST(CompileArgs, ReadingMessages) {
    using nlohmann::json;
    // Malformed JSON is not caught here, just as in the format tests, so each row has to parse.
    auto error = [](const char* text) -> std::string {
        try {
            read_compile_args(json::parse(text));
        } catch (const FormatReadError& e) {
            return e.what();
        }
        return "(read)";
    };
    // Unlike a format record, the arguments have no required field, so both {} and [] are
    // accepted. In the row with a bad scope and a bad outputKind the message is about outputKind,
    // although scope is written first: nlohmann::json keeps object keys sorted, so the order in
    // the text is gone before reading starts.
    const std::pair<const char*, const char*> cases[] = {
        {"{}", "(read)"},
        {"[]", "(read)"},
        {R"({"outputKind":"PDF"})", "unknown variant `PDF`, expected one of `docx`, `pdf`, `epub`"},
        {R"({"outputKind":{"epub":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"outputKind":{}})", "invalid value: map, expected map with a single key"},
        {R"({"outputKind":null})", "invalid type: null, expected string or map"},
        {R"({"scope":"whole"})", R"(invalid type: string "whole", expected internally tagged enum CompileScopeDto)"},
        {R"({"scope":{"kind":"folder"}})", "missing field `ulid`"},
        {R"({"scope":{"ulid":"X"}})", "missing field `kind`"},
        {R"({"scope":{"kind":"documents"}})", "unknown variant `documents`, expected `whole` or `folder`"},
        {R"({"scope":["folder"]})", "invalid length 0, expected struct variant CompileScopeDto::Folder with 1 element"},
        {R"({"excludedStatuses":null})", "invalid type: null, expected a sequence"},
        {R"({"excludedStatuses":["Revised",3]})", "invalid type: integer `3`, expected a string"},
        {R"({"scope":"x","outputKind":"odt"})", "unknown variant `odt`, expected one of `docx`, `pdf`, `epub`"},
        {R"([{"kind":"whole"},[],null,null,"docx",[],[],[],1])", "invalid length 9, expected fewer elements in array"},
        {"3", "invalid type: integer `3`, expected struct CompileArgsDto"},
    };
    for (auto [text, message] : cases) EXPECT_EQ(error(text), message) << text;
    CompileArgs a = read_compile_args(json::parse(R"({"outPath":"","extra":1,"scope":{"kind":"folder","ulid":"F"},
        "outputKind":{"epub":null},"excludedUlids":["x","x"]})"));
    // An empty path is kept as a given value, while null further down counts as no path at all.
    // Callers have to tell the two apart.
    EXPECT_EQ(a.out_path, std::optional<std::string>(""));
    EXPECT_EQ(a.request.scope.kind, CompileScope::Kind::Folder);
    EXPECT_EQ(a.request.scope.ulid, "F");
    EXPECT_EQ(a.request.output_kind, OutputKind::Epub);
    // Repeated ulids are not merged while reading.
    EXPECT_EQ(a.request.excluded_ulids.size(), 2u);
    EXPECT_FALSE(read_compile_args(json::parse(R"({"outPath":null})")).out_path);
    // A ulid beside "whole" is tolerated rather than refused.
    EXPECT_EQ(read_compile_args(json::parse(R"({"scope":{"kind":"whole","ulid":"X"}})")).request.scope.kind, CompileScope::Kind::Whole);
}

TEST(SeparatorAssets, Table) {
    auto all = separator_assets();
    ASSERT_EQ(all.size(), 12u);
    EXPECT_EQ(all.front().id, "modern-rule");
    EXPECT_EQ(all.back().id, "ornate-sarawak");
    // Heights follow the order of the asset table, so adding, removing or moving an asset means
    // changing this list and the count above.
    const std::uint32_t heights[] = {4, 60, 12, 21, 345, 59, 58, 194, 351, 307, 32, 298};
    for (std::size_t i = 0; i < all.size(); ++i) {
        const SeparatorAsset& a = all[i];
        EXPECT_EQ(a.label_key, "compile.separator.asset." + std::string(a.id));
        EXPECT_EQ(a.height, heights[i]) << a.id;
        // 33 bytes are the 8-byte signature plus the 25-byte IHDR chunk, so the fixed offsets read
        // below, up to 28, are in range.
        ASSERT_GT(a.png.size(), 33u);
        // IHDR: width, height, depth 8, colour type 4 (grey + alpha), not interlaced.
        auto be32 = [&](std::size_t at) { return (a.png[at] << 24) | (a.png[at + 1] << 16) | (a.png[at + 2] << 8) | a.png[at + 3]; };
        EXPECT_EQ(be32(16), 600u);
        EXPECT_EQ(be32(20), a.height);
        EXPECT_EQ(a.png[24], 8);
        EXPECT_EQ(a.png[25], 4);
        EXPECT_EQ(a.png[28], 0);
        std::string svg(a.svg.begin(), a.svg.end());
        EXPECT_TRUE(svg.starts_with("<svg ")) << a.id;
        // Compares addresses: the lookup must return the table's own entry, not a copy, which also
        // means that the list returned above refers to that same table.
        EXPECT_EQ(separator_asset(a.id), &a);
    }
    // Ids are matched with regard to case, and an unknown one gives a null pointer that callers
    // have to check.
    EXPECT_EQ(separator_asset("Modern-rule"), nullptr);
    // One, two and three bytes cover the cases of two, one and no padding characters. They are
    // arrays rather than string literals because a literal's terminating zero would be encoded
    // too. For 'M' (01001101) the first six bits give 19, "T", and the last two, filled with
    // zeros, give 16, "Q".
    const unsigned char one[] = {'M'}, two[] = {'M', 'a'}, three[] = {'M', 'a', 'n'};
    EXPECT_EQ(base64_encode(one), "TQ==");
    EXPECT_EQ(base64_encode(two), "TWE=");
    EXPECT_EQ(base64_encode(three), "TWFu");
}
