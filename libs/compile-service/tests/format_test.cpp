// Compile format records: reading with defaults and exact messages, the stored and compact
// written forms, and the built-in formats.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vantrel/compile_service/format.hpp"

using namespace vantrel::compile_service;
using nlohmann::json;

namespace {

// Returns the reader's message, or "(read)" when the record was accepted, so a row that
// unexpectedly succeeds shows up as a plain text mismatch. Malformed JSON throws nlohmann's own
// exception type, which is not caught here and fails the test, so rows must be valid JSON.
std::string read_error(const std::string& text) {
    try {
        read_compile_format(json::parse(text));
    } catch (const FormatReadError& e) {
        return e.what();
    }
    return "(read)";
}

}  // namespace

// Pins the defaults for the smallest accepted record, since id and name are the two fields without
// one.
TEST(CompileFormat, IdAndNameAloneTakeEveryDefault) {
    CompileFormat f = read_compile_format(json::parse(R"({"id":"a","name":"A"})"));
    EXPECT_EQ(f.version, 1u);
    EXPECT_EQ(f.output_kinds, std::vector<OutputKind>{OutputKind::Docx});
    EXPECT_TRUE(f.section_layouts.empty());
    EXPECT_FALSE(f.default_layout_id);
    EXPECT_EQ(f.page_settings, PagedProfile{});
    EXPECT_EQ(f.page_settings.margin_left_cm, 2.54f);
    // The written form spells out the defaults, yet leaves out defaultLayoutId because it is
    // unset. Margins print as 2.54 although the float widened to double is 2.5399999618..., so the
    // writer has to format at float precision.
    EXPECT_EQ(write_compile_format_compact(f),
              R"({"id":"a","name":"A","version":1,"outputKinds":["docx"],"sectionLayouts":[],"layoutAssignment":{},)"
              R"("pageSettings":{"fontFamily":"Times New Roman","fontSource":"system","fontSizePt":12.0,"lineHeight":1.5,)"
              R"("marginTopCm":2.54,"marginBottomCm":2.54,"marginLeftCm":2.54,"marginRightCm":2.54,)"
              R"("header":{"left":"","center":"","right":""},"footer":{"left":"","center":"","right":""}}})");
}

// Messages are compared whole, so rewording one in the reader breaks its row here.
TEST(CompileFormat, ReadingMessages) {
    // A record may also be given as an array in field order: ["x"] stops at length 1 of 8, and a
    // ninth element is refused. For a tagged value in array form the tag is not counted, so
    // ["custom"] has length 0 and ["page_break","x"] has length 1. Integer fields refuse 1.0 and
    // 2.0 by type although the values are whole, and 256 by range for a u8. 1e39 is refused
    // because a float ends near 3.4e38.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"name":"A"})", "missing field `id`"},
        {R"({"id":"a"})", "missing field `name`"},
        {R"({"id":"a","name":"A","version":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"id":"a","name":"A","version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"id":"a","name":"A","version":1.0})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"id":"a","name":"A","version":"1"})", R"(invalid type: string "1", expected u32)"},
        {R"({"id":"a","name":"A","outputKinds":["PDF"]})", "unknown variant `PDF`, expected one of `docx`, `pdf`, `epub`"},
        {R"({"id":"a","name":"A","outputKinds":null})", "invalid type: null, expected a sequence"},
        {R"({"id":"a","name":"A","pageSettings":null})", "invalid type: null, expected struct PagedProfileDto"},
        {R"({"id":"a","name":"A","layoutAssignment":null})", "invalid type: null, expected a map"},
        {R"({"id":"a","name":"A","layoutAssignment":{"scene":null}})", "invalid type: null, expected a string"},
        {R"({"id":"a","name":"A","pageSettings":{"fontSizePt":"11"}})", R"(invalid type: string "11", expected f32)"},
        {R"({"id":"a","name":"A","pageSettings":{"fontSizePt":1e39}})", "invalid value: floating point `1e+39`, expected f32"},
        {R"({"id":"a","name":"A","pageSettings":{"fontSource":"System"}})", "unknown variant `System`, expected one of `bundled`, `system`, `stack`"},
        {R"({"id":"a","name":"A","pageSettings":{"fontSource":{"stack":1}}})", "invalid type: integer `1`, expected unit"},
        {R"({"id":"a","name":"A","pageSettings":{"fontSource":{}}})", "invalid value: map, expected map with a single key"},
        {R"({"id":"a","name":"A","pageSettings":{"header":null}})", "invalid type: null, expected struct HeaderFooterZonesDto"},
        {R"(["x"])", "invalid length 1, expected struct CompileFormatDto with 8 elements"},
        {R"(["x","y",1,[],[],{},null,{},9])", "invalid length 9, expected fewer elements in array"},
        {R"("x")", R"(invalid type: string "x", expected struct CompileFormatDto)"},
        {R"({"id":"a","name":"A","sectionLayouts":[{"id":"l"}]})", "missing field `name`"},
        {R"({"id":"a","name":"A","sectionLayouts":[["l"]]})", "invalid length 1, expected struct SectionLayoutDto with 6 elements"},
        {R"({"id":"a","name":"A","sectionLayouts":[{"id":"l","name":"L","title":null}]})", "invalid type: null, expected struct SectionLayoutTitleDto"},
        {R"({"id":"a","name":"A","sectionLayouts":[{"id":"l","name":"L","title":{"mode":"heading"}}]})",
         R"(invalid type: string "heading", expected internally tagged enum TitleModeDto)"},
        {R"({"id":"a","name":"A","sectionLayouts":[{"id":"l","name":"L","title":{"mode":{}}}]})", "missing field `mode`"},
        {R"({"id":"a","name":"A","sectionLayouts":[{"id":"l","name":"L","title":{"mode":{"mode":"plain"}}}]})",
         "unknown variant `plain`, expected `heading` or `bold_paragraph`"},
        {R"({"id":"a","name":"A","sectionLayouts":[{"id":"l","name":"L","title":{"mode":{"mode":"heading","level":256}}}]})",
         "invalid value: integer `256`, expected u8"},
        {R"({"id":"a","name":"A","sectionLayouts":[{"id":"l","name":"L","title":{"mode":{"mode":"heading","level":2.0}}}]})",
         "invalid type: floating point `2.0`, expected u8"},
        {R"({"id":"a","name":"A","sectionLayouts":[{"id":"l","name":"L","separators":{"sameLayout":{"kind":"dotted"}}}]})",
         "unknown variant `dotted`, expected one of `single_return`, `blank_line`, `custom`, `page_break`, `image`"},
        {R"({"id":"a","name":"A","sectionLayouts":[{"id":"l","name":"L","separators":{"sameLayout":{"kind":"image"}}}]})",
         "missing field `id`"},
        {R"({"id":"a","name":"A","sectionLayouts":[{"id":"l","name":"L","separators":{"sameLayout":["custom"]}}]})",
         "invalid length 0, expected struct variant SeparatorDto::Custom with 1 element"},
        {R"({"id":"a","name":"A","sectionLayouts":[{"id":"l","name":"L","separators":{"sameLayout":["page_break","x"]}}]})",
         "invalid length 1, expected 0 elements in sequence"},
        {R"({"id":"a","name":"A","sectionLayouts":[{"id":"l","name":"L","separators":{"sameLayout":{"kind":1}}}]})",
         "invalid type: integer `1`, expected variant identifier"},
        {R"({"id":"a","name":"A","sectionLayouts":[{"id":"l","name":"L","separators":{"sameLayout":"blank_line"}}]})",
         R"(invalid type: string "blank_line", expected internally tagged enum SeparatorDto)"},
    };
    // The JSON is streamed into the failure text because the rows have no names of their own.
    for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
}

TEST(CompileFormat, LenientForms) {
    // Unknown keys are ignored at every level and not written back; enumerations in their map
    // form; positional records; tags anywhere in their object.
    CompileFormat f = read_compile_format(json::parse(
        R"({"id":"x","name":"y","color":1,"outputKinds":["pdf","pdf"],"defaultLayoutId":null,
            "pageSettings":{"fontSource":{"stack":null},"fontSizePt":11,"header":{"center":"c","odd":1}},
            "layoutAssignment":{"scene":"a","chapter":"b"},
            "sectionLayouts":[["s","S"],{"id":"t","name":"T","title":{"mode":{"level":null,"mode":"heading"}},
              "separators":{"sameLayout":{"text":"~","kind":"custom"},"differentLayout":{"kind":"page_break","text":"z"}}}]})"));
    // Repeated kinds are kept in the order given; the reader does not merge them.
    EXPECT_EQ(f.output_kinds, (std::vector<OutputKind>{OutputKind::Pdf, OutputKind::Pdf}));
    EXPECT_EQ(f.page_settings.font_source, FontSource::Stack);
    // Zones that are not named stay empty, and the unknown key "odd" has no effect.
    EXPECT_EQ(f.page_settings.header, (HeaderFooterZones{"", "c", ""}));
    ASSERT_EQ(f.section_layouts.size(), 2u);
    // The positional record ["s","S"] supplies id and name, and the fields after them fall back to
    // their defaults, which is why body.include is true below.
    EXPECT_EQ(f.section_layouts[0].id, "s");
    EXPECT_TRUE(f.section_layouts[0].body.include);
    // The level stands before the mode tag in the input and is null, so this covers both finding
    // the tag later in the object and reading null as unset.
    EXPECT_FALSE(f.section_layouts[1].title.mode.level);
    EXPECT_EQ(f.section_layouts[1].separators.same_layout, (Separator{SeparatorKind::Custom, "~"}));
    // A page break carries no value, so the "text":"z" given beside it is dropped and the value
    // stays empty.
    EXPECT_EQ(f.section_layouts[1].separators.different_layout, (Separator{SeparatorKind::PageBreak, ""}));
    std::string compact = write_compile_format_compact(f);
    // The input lists scene before chapter; the output is sorted by key, so the same assignments
    // give the same text whatever order they came in.
    EXPECT_NE(compact.find(R"("layoutAssignment":{"chapter":"b","scene":"a"})"), std::string::npos) << compact;
    // Read as {"stack":null} and 11, written as a plain string and 11.0: the writer has one form
    // for each value even where the reader takes several.
    EXPECT_NE(compact.find(R"("fontSource":"stack","fontSizePt":11.0)"), std::string::npos);
    EXPECT_EQ(compact.find("color"), std::string::npos);
    // A null default layout reads as unset, and an unset one is left out rather than written as
    // null.
    EXPECT_EQ(compact.find("defaultLayoutId"), std::string::npos);
    // Comparing the records, not the texts, shows that normalising the form loses nothing the
    // record holds.
    EXPECT_EQ(read_compile_format(json::parse(compact)), f);
    // An explicit empty list stays empty; the docx default applies when the key is absent.
    EXPECT_TRUE(read_compile_format(json::parse(R"({"id":"x","name":"y","outputKinds":[]})")).output_kinds.empty());
    // An empty string counts as a set id, unlike null, so the optional can be dereferenced here.
    EXPECT_EQ(*read_compile_format(json::parse(R"({"id":"x","name":"y","defaultLayoutId":""})")).default_layout_id, "");
}

TEST(CompileFormat, StoredFileForm) {
    CompileFormat f;
    f.id = "mine";
    f.name = "Say \"hi\"\nCafé/x\x01";
    f.section_layouts.push_back({.id = "l", .name = "L"});
    // Just sameLayout is set, and the expected text has no differentLayout key at all.
    f.section_layouts[0].separators.same_layout = {SeparatorKind::Image, "modern-rule"};
    // The pair is the bold-paragraph switch and the level, so {false, 2} is written as the tagged
    // object with mode "heading" and level 2.
    f.section_layouts[0].title.mode = {false, 2};
    // Keys sort by byte value, not alphabetically without regard to case: "Z" (0x5A) comes before
    // "scene" (0x73 first).
    f.layout_assignment = {{"scene", "l"}, {"Z", "l"}};
    f.page_settings.font_size_pt = 12;
    // The exact stored text, with two-space indents and no newline after the last brace. A change
    // in key order or spacing fails here even if the result still reads back equal.
    const std::string expected = R"({
  "id": "mine",
  "name": "Say \"hi\"\nCafé/x\u0001",
  "version": 1,
  "outputKinds": [
    "docx"
  ],
  "sectionLayouts": [
    {
      "id": "l",
      "name": "L",
      "title": {
        "show": false,
        "prefix": "",
        "suffix": "",
        "mode": {
          "mode": "heading",
          "level": 2
        }
      },
      "body": {
        "include": true,
        "prefix": "",
        "suffix": ""
      },
      "pageBreakBefore": false,
      "separators": {
        "sameLayout": {
          "kind": "image",
          "id": "modern-rule"
        }
      }
    }
  ],
  "layoutAssignment": {
    "Z": "l",
    "scene": "l"
  },
  "pageSettings": {
    "fontFamily": "Times New Roman",
    "fontSource": "system",
    "fontSizePt": 12.0,
    "lineHeight": 1.5,
    "marginTopCm": 2.54,
    "marginBottomCm": 2.54,
    "marginLeftCm": 2.54,
    "marginRightCm": 2.54,
    "header": {
      "left": "",
      "center": "",
      "right": ""
    },
    "footer": {
      "left": "",
      "center": "",
      "right": ""
    }
  }
})";
    EXPECT_EQ(write_compile_format_pretty(f), expected);
    EXPECT_EQ(parse_compile_format(expected), f);
}

// These rules need the raw text. Once json::parse has built an object it holds one value per key,
// so read_compile_format could not see a repeated field.
TEST(CompileFormat, FileTextRules) {
    // Layout assignments are a map with free keys, and there a repeated key is accepted with the
    // last value winning. Repeated fields of a record are refused, as the list below shows.
    EXPECT_EQ(parse_compile_format(R"({"id":"a","name":"A","layoutAssignment":{"scene":"x","scene":"y"}})").layout_assignment.at("scene"),
              "y");
    // In order: a UTF-8 byte order mark, text after the closing brace, then a field given twice at
    // the top level, inside a section layout and inside the page settings. The duplicate check
    // therefore has to reach nested records, not just the root.
    const char* bad[] = {
        "\xEF\xBB\xBF{\"id\":\"a\",\"name\":\"A\"}",
        R"({"id":"a","name":"A"} x)",
        R"({"id":"a","id":"b","name":"A"})",
        R"({"id":"a","name":"A","sectionLayouts":[{"id":"l","name":"L","title":{},"title":{}}]})",
        R"({"id":"a","name":"A","pageSettings":{"fontSizePt":1,"fontSizePt":2}})",
    };
    for (const char* text : bad) EXPECT_THROW(parse_compile_format(text), FormatReadError) << text;
    // Whitespace around the object is accepted, so a file ending in a newline still reads.
    EXPECT_NO_THROW(parse_compile_format(" \t\r\n{\"id\":\"a\",\"name\":\"A\"}\n "));
}

TEST(CompileFormat, FloatsAreWrittenShortest) {
    // Whole values gain ".0" so that they still look like floats in the file, while 1e+20 is
    // already marked by its exponent and gets no suffix. 0.1f must print as 0.1, not as the longer
    // digits of its double value.
    const std::pair<float, const char*> cases[] = {{12.0f, "12.0"}, {2.54f, "2.54"}, {1.5f, "1.5"}, {0.1f, "0.1"},
                                                   {-3.0f, "-3.0"}, {1e20f, "1e+20"}};
    for (auto [v, text] : cases) EXPECT_EQ(format_f32(v), text);
    // JSON has no number for infinity, so null is written in its place.
    EXPECT_EQ(format_f32(std::numeric_limits<float>::infinity()), "null");
}

TEST(CompileFormat, BuiltIns) {
    auto all = builtin_formats();
    // The checks below index into the list, so a wrong size stops the test here.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, "builtin:plain-flow");
    EXPECT_EQ(all[1].id, "builtin:document-titles");
    EXPECT_EQ(all[2].id, "builtin:novel-manuscript");
    // With no arguments the resolver returns the first built-in, so reordering the list would
    // change the default format.
    EXPECT_EQ(all[0], resolve_compile_format());
    EXPECT_EQ(all[0].section_layouts[0].separators.same_layout, (Separator{SeparatorKind::Custom, "* * *"}));
    EXPECT_EQ(all[1].section_layouts[1].title.mode.level, std::optional<std::uint8_t>(1));
    // An unset level is a state of its own, distinct from the level 1 on the other layout.
    EXPECT_FALSE(all[1].section_layouts[0].title.mode.level);
    EXPECT_TRUE(all[1].section_layouts[1].page_break_before);
    EXPECT_EQ(all[2].page_settings.font_family, "Courier New");
    EXPECT_EQ(all[2].page_settings.line_height, 2.0f);
    EXPECT_EQ(all[2].section_layouts[0].separators.different_layout.value, "#");
    for (const auto& f : all) {
        // Ties the built-ins to their layout order: the first layout is the default and the second
        // is assigned to "chapter". The comparison also fails if default_layout_id is unset.
        EXPECT_EQ(f.default_layout_id, f.section_layouts[0].id);
        EXPECT_EQ(f.layout_assignment.at("chapter"), f.section_layouts[1].id);
        // A built-in must survive being written and read back, so a new field has to be added to
        // both the writer and the reader.
        EXPECT_EQ(read_compile_format(json::parse(write_compile_format_compact(f))), f);
    }
}
