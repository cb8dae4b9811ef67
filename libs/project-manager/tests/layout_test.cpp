/*
 * Pins how a project layout is read from JSON, written back and kept in project.json, down to
 * exact messages, columns and bytes. The reader tests parse literal text and compare the error or
 * the resulting layout. The writer tests change a layout, compare the output and in several cases
 * parse it again to prove nothing was lost. The file tests send the same codec through a temporary
 * folder and check the kind of FileError and what is left on disk.
 */
#include <gtest/gtest.h>


#include "file_helpers.hpp"
#include "temp_dir.hpp"
#include "vantrel/project_manager/layout.hpp"

using namespace vantrel::project_manager;
namespace fs = std::filesystem;

namespace {

// Only JsonError is caught, so an exception of another type fails the test by itself. The text
// returned after a successful parse matches no expected message, so input that is wrongly accepted
// shows up in the comparison.
std::string read_error(std::string_view text) {
    try {
        deserialize_project_layout(text);
    } catch (const JsonError& e) {
        return e.what();
    }
    return "<no error>";
}

// A chain of `levels` nested nodes; the deepest optionally carries an empty children array.
std::string node_chain(int levels, bool empty_children_at_bottom) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
        open += R"({"ulid":"u","kind":"folder","path":"p")";
        if (i + 1 < levels) {
            open += R"(,"children":[)";
            // A parent's closing "]}" is collected separately and the deepest node closes itself.
            // With two levels, `open` holds the parent up to its "[" plus the complete child, and
            // `close` holds a single "]}".
            close = "]}" + close;
        } else {
            open += empty_children_at_bottom ? R"(,"children":[]})" : "}";
        }
    }
    return R"({"version":1,"nodes":[)" + open + close + "]}";
}

// The whole text a default layout is written as: two-space indent, no newline at the end, and six
// labels and four statuses spelled out. Members still at their defaults, such as the font or the
// writing mode, do not appear.
constexpr const char* kDefaultLayoutFile = R"({
  "version": 1,
  "nodes": [],
  "labels": [
    {
      "id": "red",
      "name": "Red",
      "color": "#e74c3c"
    },
    {
      "id": "orange",
      "name": "Orange",
      "color": "#e67e22"
    },
    {
      "id": "yellow",
      "name": "Yellow",
      "color": "#f1c40f"
    },
    {
      "id": "green",
      "name": "Green",
      "color": "#2ecc71"
    },
    {
      "id": "blue",
      "name": "Blue",
      "color": "#3498db"
    },
    {
      "id": "purple",
      "name": "Purple",
      "color": "#9b59b6"
    }
  ],
  "statuses": [
    {
      "id": "outline",
      "name": "Outline"
    },
    {
      "id": "draft",
      "name": "Draft"
    },
    {
      "id": "revised",
      "name": "Revised"
    },
    {
      "id": "done",
      "name": "Done"
    }
  ]
})";

}  // namespace

TEST(LayoutReader, BadInputAnswersTheExactMessageAndPosition) {
    struct Case {
        std::string input;
        std::string error;
    };
    // This prefix is 22 bytes long, so whatever follows it starts at column 23, as the case with a
    // bare 5 shows.
    const std::string n = R"({"version":1,"nodes":[)";
    // Columns count bytes, and a bad number is reported at its last one: -1 ends at column 13, 1.5
    // at column 14. A repeated key is reported after the blanks behind it, so `"version" :` ends
    // at 22 but gives 23. A record may also be an array in field order; with 12 elements the
    // parser stops after the eleventh. The byte 0xFF sits at column 30 but is reported at 31, the
    // closing quote.
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"{}", "missing field `version` at line 1 column 2"},
        {R"({"nodes":[]})", "missing field `version` at line 1 column 12"},
        {R"({"version":1})", "missing field `nodes` at line 1 column 13"},
        {"{\n  \"version\": 1\n}", "missing field `nodes` at line 3 column 1"},
        {"null", "invalid type: null, expected struct ProjectLayout at line 1 column 4"},
        {"\"x\"", "invalid type: string \"x\", expected struct ProjectLayout at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"({"version":1,"nodes":[]} x)", "trailing characters at line 1 column 26"},
        {R"({"version":1,"nodes":[],"nodes":[]})", "duplicate field `nodes` at line 1 column 31"},
        {R"({"version":1,"version" :1,"nodes":[]})", "duplicate field `version` at line 1 column 23"},
        {"[]", "invalid length 0, expected struct ProjectLayout with 11 elements at line 1 column 2"},
        {"[1]", "invalid length 1, expected struct ProjectLayout with 11 elements at line 1 column 3"},
        {R"([1,[],[],[],null,null,null,{},{"preset_id":"block"},{},{},5])", "trailing characters at line 1 column 59"},
        {R"({"version":-1,"nodes":[]})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        {R"({"version":1.5,"nodes":[]})", "invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
        {R"({"version":4294967296,"nodes":[]})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        {R"({"version":"1","nodes":[]})", "invalid type: string \"1\", expected u32 at line 1 column 14"},
        {R"({"version":1,"nodes":{}})", "invalid type: map, expected a sequence at line 1 column 21"},
        {n + R"({"ulid":"a","kind":"Folder","path":"p"}]})",
         "unknown variant `Folder`, expected one of `document`, `folder`, `canvas`, `image` at line 1 column 49"},
        {n + R"({"ulid":"a","kind":"folder","path":"p","children":null}]})",
         "invalid type: null, expected a sequence at line 1 column 76"},
        {n + R"({"ulid":"a","kind":"folder"}]})", "missing field `path` at line 1 column 50"},
        {n + R"(5]})", "invalid type: integer `5`, expected struct ProjectNode at line 1 column 23"},
        {R"({"version":1,"nodes":[],"labels":[{"id":"r","name":"R"}]})",
         "missing field `color` at line 1 column 55"},
        {R"({"version":1,"nodes":[],"font":["Serif"]})",
         "invalid length 1, expected struct ProjectFont with 2 elements at line 1 column 40"},
        {R"({"version":1,"nodes":[],"font":{"family":"S","source":"System"}})",
         "unknown variant `System`, expected one of `bundled`, `system`, `stack` at line 1 column 62"},
        {R"({"version":1,"nodes":[],"writing_mode":{"df_content_width":680.5}})",
         "invalid type: floating point `680.5`, expected u32 at line 1 column 64"},
        {R"({"version":1,"nodes":[],"writing_mode":{"df_content_width":-1}})",
         "invalid value: integer `-1`, expected u32 at line 1 column 61"},
        {R"({"version":1,"nodes":[],"writing_mode":{"focus_unit":"Paragraph"}})",
         "unknown variant `Paragraph`, expected one of `off`, `sentence`, `paragraph` at line 1 column 64"},
        {R"({"version":1,"nodes":[],"writing_mode":{"focus":null}})",
         "invalid type: null, expected a boolean at line 1 column 52"},
        {R"({"version":1,"nodes":[],"typography":{}})", "missing field `preset_id` at line 1 column 39"},
        {R"({"version":1,"nodes":[],"typography":[]})",
         "invalid length 0, expected struct TypographySettings with 2 elements at line 1 column 39"},
        {R"({"version":1,"nodes":[],"typography":{"preset_id":"block","font_scale":null}})",
         "invalid type: null, expected f32 at line 1 column 75"},
        {R"({"version":1,"nodes":[],"compile_options":5})",
         "invalid type: integer `5`, expected struct CompileOptions at line 1 column 43"},
        {R"({"version":1,"nodes":[],"compile_options":{"overrides":1e400}})", "number out of range at line 1 column 60"},
        {R"({"version":1,"nodes":[],"rev":{"a":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 37"},
        {R"({"version":1,"nodes":[],"rev":[]})", "invalid type: sequence, expected a map at line 1 column 30"},
        {R"({"version":1,"nodes":[],"x":[1,]})", "trailing comma at line 1 column 32"},
        {R"({"version":1,"nodes":[],"x":[1,}]})", "expected value at line 1 column 32"},
        {R"({"version":1,"nodes":[],"x":tru})", "expected ident at line 1 column 32"},
        {R"({"version":1,"nodes":[],})", "trailing comma at line 1 column 25"},
        {R"({"version":1 "nodes":[]})", "expected `,` or `}` at line 1 column 14"},
        {R"({"version":1,"nodes":[],"x":"a)", "EOF while parsing a string at line 1 column 30"},
        {"{\"version\":1,\"nodes\":[],\"x\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 31"},
        {"{\"version\":1,\"nodes\":[],\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 31"},
        {R"({"version":1,"nodes":[],"x":"\q"})", "invalid escape at line 1 column 31"},
        {R"({"version":01,"nodes":[]})", "invalid number at line 1 column 13"},
        {node_chain(64, false), "recursion limit exceeded at line 1 column 3235"},
    };
    // EXPECT lets the loop go on after a mismatch, and the printed input tells which case failed.
    for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.error) << c.input;
}

// Depth counts objects and arrays alike, and 127 is the deepest allowed. The outer object and
// "nodes" take two, and a node adds one for itself and one for its children array, so node 63 sits
// at depth 127.
TEST(LayoutReader, NestingStopsAtSixtyThreeNodeLevels) {
    ProjectLayout deep = deserialize_project_layout(node_chain(63, false));
    int levels = 0;
    // The loop has no condition of its own: it ends at the first node without children, and that
    // test runs before children[0] is evaluated.
    for (const ProjectNode* n = &deep.nodes[0];; n = &n->children[0]) {
        ++levels;
        if (n->children.empty()) break;
    }
    EXPECT_EQ(levels, 63);
    // Even an empty children array on node 63 opens depth 128 and is refused.
    EXPECT_EQ(read_error(node_chain(63, true)).rfind("recursion limit exceeded at", 0), 0u);
    // A 64th node fails before it is reached, at the children bracket of node 63. A parent takes
    // 51 bytes up to that bracket, so the column in the table above is 22 + 63 * 51 = 3235.
    EXPECT_EQ(read_error(node_chain(64, false)).rfind("recursion limit exceeded at", 0), 0u);
    // Unknown values count towards the same limit.
    std::string deep_unknown = R"({"version":1,"nodes":[],"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    EXPECT_EQ(read_error(deep_unknown).rfind("recursion limit exceeded at", 0), 0u);
    // The outer object takes one level, so 126 brackets reach exactly 127 and pass, while 127
    // brackets reach 128 and fail.
    std::string ok_unknown = R"({"version":1,"nodes":[],"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_NO_THROW(deserialize_project_layout(ok_unknown));
}

TEST(LayoutReader, MinimalFileTakesEveryDefault) {
    // The same layout in three spellings: an object, an array that stops after the two required
    // fields, and an object with its keys swapped and blanks around it.
    for (std::string text : {R"({"version":1,"nodes":[]})", "[1,[]]", " {\"nodes\":[],\"version\":1} \r\n\t"}) {
        ProjectLayout l = deserialize_project_layout(text);
        EXPECT_EQ(l, default_project_layout()) << text;
        // Comparing the written text as well shows that the labels and statuses filled in by the
        // reader are real content and get saved.
        EXPECT_EQ(write_project_layout_json(l), kDefaultLayoutFile) << text;
    }
}

TEST(LayoutReader, OptionalValuesKeepTheirOwnState) {
    // An empty list is not a missing one: the labels and statuses given as [] stay empty instead
    // of taking the defaults.
    ProjectLayout l = deserialize_project_layout(
        R"({"version":2,"nodes":[],"labels":[],"statuses":[],"font":null,"word_target":0,"word_deadline":"",
            "compile_options":{"overrides":null},"writing_mode":{},"unknown":{"deep":[1,2,{"a":null}]}})");
    EXPECT_EQ(l.version, 2u);
    EXPECT_TRUE(l.labels.empty());
    EXPECT_TRUE(l.statuses.empty());
    EXPECT_FALSE(l.font);
    // An absent optional does not compare equal to 0, so this also proves that the value is
    // present.
    EXPECT_EQ(l.word_target, 0u);
    EXPECT_EQ(l.word_deadline, "");
    EXPECT_TRUE(l.compile_options.is_default());
    // Zero and the empty string are written because they were set. The null font, the compile
    // options still at their defaults and the unknown member leave no trace.
    EXPECT_EQ(write_project_layout_json(l), "{\n  \"version\": 2,\n  \"nodes\": [],\n  \"labels\": [],\n  \"statuses\": [],\n"
                                            "  \"word_target\": 0,\n  \"word_deadline\": \"\"\n}");

    // For these two members null means the same as leaving the key out.
    ProjectLayout nulls = deserialize_project_layout(R"({"version":1,"nodes":[],"word_target":null,"word_deadline":null})");
    EXPECT_FALSE(nulls.word_target);
    EXPECT_FALSE(nulls.word_deadline);
}

TEST(LayoutReader, NodeTreeFormsAndEnumForms) {
    // Covers the accepted node forms: an object with its keys in any order, or an array of ulid,
    // kind, path, children and section type. A kind may be a plain string or an object with the
    // name as its key and null as its value.
    ProjectLayout l = deserialize_project_layout(R"({"version":1,"nodes":[
        {"ulid":"A","kind":"folder","path":"Draft","children":[
            {"ulid":"B","kind":{"image":null},"path":"Draft/pic.png","children":[],"section_type":null},
            ["C","document","Draft/c.md",[],""]
        ],"old_field":true},
        {"kind":"canvas","path":"board","ulid":"D"}]})");
    // ASSERT stops the test here, because the lines below index into these vectors.
    ASSERT_EQ(l.nodes.size(), 2u);
    const ProjectNode& a = l.nodes[0];
    ASSERT_EQ(a.children.size(), 2u);
    EXPECT_EQ(a.children[0].kind, NodeKind::Image);
    // Null gives no section type, while the empty string of the next child is kept as a value and
    // written out again.
    EXPECT_FALSE(a.children[0].section_type);
    EXPECT_EQ(a.children[1].ulid, "C");
    EXPECT_EQ(a.children[1].section_type, "");
    EXPECT_EQ(l.nodes[1].kind, NodeKind::Canvas);
    // Whatever form was read, the writer gives one: objects in field order, the kind as a string,
    // and no member for empty children or an absent section type.
    std::string out = write_project_layout_json(l);
    const char* expected_nodes = R"(  "nodes": [
    {
      "ulid": "A",
      "kind": "folder",
      "path": "Draft",
      "children": [
        {
          "ulid": "B",
          "kind": "image",
          "path": "Draft/pic.png"
        },
        {
          "ulid": "C",
          "kind": "document",
          "path": "Draft/c.md",
          "section_type": ""
        }
      ]
    },
    {
      "ulid": "D",
      "kind": "canvas",
      "path": "board"
    }
  ],)";
    EXPECT_NE(out.find(expected_nodes), std::string::npos) << out;
    EXPECT_EQ(out.find("old_field"), std::string::npos);
    // A second read gives an equal layout, so the normalised text carries everything the first
    // read kept.
    EXPECT_EQ(deserialize_project_layout(out), l);
}

// Each case changes one part of a default layout and names the exact text this adds. Where a case
// changes nothing, nothing may follow the statuses.
TEST(LayoutWriter, SparseRecordsAndTheirOmissionRules) {
    struct Case {
        std::string name;
        std::function<void(ProjectLayout&)> change;
        std::string tail;  // what follows the statuses member; empty when nothing is written
    };
    // The writing mode and compile options list only the members that changed, but typography
    // repeats its preset_id even when just the scale differs. Preset names are case sensitive, so
    // "Block" is not the default "block". Revision keys come out in byte order, which puts "B"
    // (0x42) before "a" (0x61), and the largest 64-bit count must keep all its digits.
    const std::vector<Case> cases = {
        {"default writing mode", [](ProjectLayout&) {}, ""},
        {"width 681", [](ProjectLayout& l) { l.writing_mode.df_content_width = 681; },
         "  \"writing_mode\": {\n    \"df_content_width\": 681\n  }"},
        {"width 0", [](ProjectLayout& l) { l.writing_mode.df_content_width = 0; },
         "  \"writing_mode\": {\n    \"df_content_width\": 0\n  }"},
        {"focus only", [](ProjectLayout& l) { l.writing_mode.focus = true; }, "  \"writing_mode\": {\n    \"focus\": true\n  }"},
        {"unit without focus", [](ProjectLayout& l) { l.writing_mode.focus_unit = FocusUnit::Sentence; },
         "  \"writing_mode\": {\n    \"focus_unit\": \"sentence\"\n  }"},
        {"block at 1.25", [](ProjectLayout& l) { l.typography.font_scale = 1.25f; },
         "  \"typography\": {\n    \"preset_id\": \"block\",\n    \"font_scale\": 1.25\n  }"},
        {"Block at 1.0", [](ProjectLayout& l) { l.typography.preset_id = "Block"; },
         "  \"typography\": {\n    \"preset_id\": \"Block\"\n  }"},
        {"scale 1.1", [](ProjectLayout& l) { l.typography.font_scale = 1.1f; },
         "  \"typography\": {\n    \"preset_id\": \"block\",\n    \"font_scale\": 1.1\n  }"},
        {"font", [](ProjectLayout& l) { l.font = ProjectFont{"Literata", FontSource::Stack}; },
         "  \"font\": {\n    \"family\": \"Literata\",\n    \"source\": \"stack\"\n  }"},
        {"compile options",
         [](ProjectLayout& l) {
             l.compile_options.format_id = "pdf";
             l.compile_options.excluded_ulids = {"X"};
         },
         "  \"compile_options\": {\n    \"format_id\": \"pdf\",\n    \"excluded_ulids\": [\n      \"X\"\n    ]\n  }"},
        {"rev in byte order", [](ProjectLayout& l) { l.rev = {{"b", 2}, {"B", 1}, {"a", 18446744073709551615ull}}; },
         "  \"rev\": {\n    \"B\": 1,\n    \"a\": 18446744073709551615,\n    \"b\": 2\n  }"},
    };
    for (const auto& c : cases) {
        ProjectLayout l = default_project_layout();
        // Emptying both lists keeps the expected text short. They still have to be written as [],
        // since a missing key would bring the default labels and statuses back on the next read.
        l.labels.clear();
        l.statuses.clear();
        c.change(l);
        std::string head = "{\n  \"version\": 1,\n  \"nodes\": [],\n  \"labels\": [],\n  \"statuses\": []";
        // The comma belongs to the tail, so a case that adds nothing must not leave one behind the
        // statuses.
        std::string expected = head + (c.tail.empty() ? "" : ",\n" + c.tail) + "\n}";
        std::string out = write_project_layout_json(l);
        EXPECT_EQ(out, expected) << c.name;
        // Parsing the sparse text again proves that the reader's defaults restore exactly what the
        // writer left out.
        EXPECT_EQ(deserialize_project_layout(out), l) << c.name;
    }
}

TEST(LayoutWriter, OverridesAreWrittenSortedWithNumbersInTheirForms) {
    ProjectLayout l = deserialize_project_layout(
        R"({"version":1,"nodes":[],"labels":[],"statuses":[],"compile_options":{"overrides":
           {"b":1,"a":{"z":5,"y":5.0,"x":1e2,"w":-3,"v":"q\"/\u00e9\u0001","u":[true,null,1e20,1e-7,0.5]},"b":2}}})");
    EXPECT_EQ(write_project_layout_json(l),
              "{\n  \"version\": 1,\n  \"nodes\": [],\n  \"labels\": [],\n  \"statuses\": [],\n"
              "  \"compile_options\": {\n    \"overrides\": {\n      \"a\": {\n"
              "        \"u\": [\n          true,\n          null,\n          1e20,\n          1e-7,\n          0.5\n        ],\n"
              "        \"v\": \"q\\\"/\xC3\xA9\\u0001\",\n        \"w\": -3,\n        \"x\": 100.0,\n        \"y\": 5.0,\n"
              "        \"z\": 5\n      },\n      \"b\": 2\n    }\n  }\n}");
}

TEST(LayoutWriter, StringsUseTheStandardEscapes) {
    ProjectLayout l;
    // Holds the characters with short escapes, one control character without (0x1F), and two cases
    // that need none: 0x7F and a three-byte UTF-8 character.
    l.nodes.push_back({"id", NodeKind::Document, "a\"b\\c/\b\f\n\r\t\x1f\x7f\xE2\x80\x94", {}, {}});
    std::string out = layout_content_bytes(l);
    // The expected text joins two literals: the raw one holds the escapes as they are spelled in
    // the JSON, the ordinary one the bytes that pass through unchanged. The slash is not escaped
    // either.
    EXPECT_NE(out.find(R"("path":"a\"b\\c/\b\f\n\r\t\u001f)" "\x7f\xE2\x80\x94\""), std::string::npos) << out;
}

TEST(LayoutWriter, NonFiniteScaleIsNeverWritten) {
    // 1e39 fits a double but is beyond the largest float, about 3.4e38, so reading it gives
    // infinity. The reader refuses only numbers too large for a double, such as the 1e400 in the
    // error table.
    ProjectLayout l = deserialize_project_layout(R"({"version":1,"nodes":[],"typography":{"preset_id":"a","font_scale":1e39}})");
    EXPECT_TRUE(std::isinf(l.typography.font_scale));
    EXPECT_THROW(write_project_layout_json(l), JsonError);
    // The compact form reports the same failure as an empty string instead of throwing, so callers
    // have to check for that.
    EXPECT_EQ(layout_content_bytes(l), "");
    l.typography.font_scale = std::numeric_limits<float>::quiet_NaN();
    // If NaN counted as the default, typography would be left out and the bad value would vanish
    // without an error.
    EXPECT_FALSE(l.typography.is_default());
    EXPECT_THROW(write_project_layout_json(l), JsonError);
}

TEST(LayoutContentBytes, CompactWithoutRevision) {
    ProjectLayout a = default_project_layout();
    ProjectNode n{"U1", NodeKind::Document, "Draft/one two.md", {}, std::nullopt};
    a.nodes.push_back(n);
    // The copy is taken before the revisions are set, so `a` and `b` differ in nothing else.
    ProjectLayout b = a;
    a.rev = {{"install-a", 3}};
    b.rev = {{"install-b", 9}};
    EXPECT_EQ(layout_content_bytes(a), layout_content_bytes(b));
    std::string bytes = layout_content_bytes(a);
    EXPECT_EQ(bytes.find("\"rev\""), std::string::npos);
    // The text is on one line without indentation, unlike the form written to project.json.
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
    EXPECT_EQ(bytes.rfind(R"({"version":1,"nodes":[{"ulid":"U1","kind":"document","path":"Draft/one two.md"}],"labels":[{"id":"red")", 0), 0u);
    // The counterpart of the check above: a change to real content has to change the bytes.
    b.labels[0].color = "#ff0000";
    EXPECT_NE(layout_content_bytes(a), layout_content_bytes(b));
    EXPECT_TRUE(a.rev.size() == 1);  // the caller's layout is untouched
}

TEST(LayoutFile, LoadAndSaveThroughTheProjectFolder) {
    vantrel::test_support::TempDir dir;
    // Absent: the default layout, and nothing is created.
    EXPECT_EQ(load_layout(dir.path()), default_project_layout());
    EXPECT_FALSE(fs::exists(dir / "project.json"));

    ProjectLayout l = default_project_layout();
    l.nodes.push_back({"U1", NodeKind::Folder, "Draft", {{"U2", NodeKind::Document, "Draft/a.md", {}, {}}}, {}});
    l.rev = {{"z", 1}, {"a", 2}};
    save_project_layout(dir.path(), l);
    // The file holds exactly the writer's text, with no newline or other byte added.
    EXPECT_EQ(read_all(dir / "project.json"), write_project_layout_json(l));
    EXPECT_EQ(load_layout(dir.path()), l);
    // A save must not leave a temporary file beside project.json.
    for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "project.json");
}

TEST(LayoutFile, OnlyAMissingFileReadsAsAbsent) {
    vantrel::test_support::TempDir dir;
    // Checks that a load fails with an I/O error that does not count as "not found". ADD_FAILURE
    // only records the problem, so the remaining cases still run. The reason at the end of the
    // message comes from the system, so just the part up to the path is compared.
    auto expect_io = [](const fs::path& root, const std::string& what) {
        try {
            load_layout(root);
            ADD_FAILURE() << what << ": no error";
        } catch (const FileError& e) {
            EXPECT_EQ(e.kind(), FileError::Kind::Io) << what;
            EXPECT_FALSE(e.is_not_found()) << what;
            EXPECT_EQ(std::string(e.what()).rfind("I/O error at " + (root / "project.json").string() + ": ", 0), 0u)
                << e.what();
        }
    };
    fs::create_directories(dir / "folder/project.json");
    expect_io(dir / "folder", "a folder named project.json");
    fs::create_directories(dir / "dangling");
    // The link exists though its target does not. Treating this as an absent file would answer a
    // default layout and hide the broken link.
    fs::create_symlink(dir / "nowhere.json", dir / "dangling/project.json");
    expect_io(dir / "dangling", "a dangling link");
    fs::create_directories(dir / "loop");
    // The link points at itself, so following it can never reach a file.
    fs::create_symlink(dir / "loop/project.json", dir / "loop/project.json");
    expect_io(dir / "loop", "a link to itself");

    // A root that is gone, or is a file, has no project.json.
    EXPECT_EQ(load_layout(dir / "gone"), default_project_layout());
    // Here the parent of project.json is a regular file, which the system reports differently from
    // a missing folder; both count as absent.
    write_all(dir / "plain", "x");
    EXPECT_EQ(load_layout(dir / "plain"), default_project_layout());

    // A link to a real file is followed.
    fs::create_directories(dir / "linked");
    write_all(dir / "real.json", R"({"version":1,"nodes":[],"labels":[]})");
    fs::create_symlink(dir / "real.json", dir / "linked/project.json");
    // The default layout has six labels, so an empty list proves that the linked file was really
    // read.
    EXPECT_TRUE(load_layout(dir / "linked").labels.empty());
}

TEST(LayoutFile, BadContentIsAJsonErrorAndIsLeftAlone) {
    vantrel::test_support::TempDir dir;
    // Just the final brace is missing: the text is 23 bytes long, and the error is reported at its
    // end, column 23.
    write_all(dir / "project.json", "{\"version\":1,\"nodes\":[]");
    try {
        load_layout(dir.path());
        FAIL();
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), FileError::Kind::Json);
        EXPECT_EQ(std::string(e.what()),
                  "JSON error in " + (dir / "project.json").string() + ": EOF while parsing an object at line 1 column 23");
    }
    // A failed load must not replace the file with defaults, because the user may still be able to
    // repair it.
    EXPECT_EQ(read_all(dir / "project.json"), "{\"version\":1,\"nodes\":[]");
}

TEST(LayoutFile, FailedSaveNamesThePathAndKeepsTheOldFile) {
    vantrel::test_support::TempDir dir;
    try {
        // Saving does not create the project folder; a missing one is an error.
        save_project_layout(dir / "missing", default_project_layout());
        FAIL();
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), FileError::Kind::Io);
        // The cause is a missing folder, yet the error must not read as "not found", which stands
        // for an absent file on loading.
        EXPECT_FALSE(e.is_not_found());
        // The failure names the file being written, not its temporary name.
        EXPECT_EQ(std::string(e.what()), "I/O error at " + (dir / "missing/project.json").string() +
                                             ": I/O error writing " + (dir / "missing/project.json").string() +
                                             ": No such file or directory");
    }
    // The rename fails when project.json is a non-empty folder; the folder stays as it was.
    fs::create_directories(dir / "p/project.json/keep");
    try {
        save_project_layout(dir / "p", default_project_layout());
        FAIL();
    } catch (const FileError& e) {
        std::string prefix = "I/O error at " + (dir / "p/project.json").string() + ": I/O error writing " +
                             (dir / "p/project.json").string() + ": ";
        // The reason for a failed rename depends on the system, so the comparison stops before it.
        EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
    EXPECT_TRUE(fs::is_directory(dir / "p/project.json/keep"));

    // A layout that cannot be serialised is a JSON error and the file keeps its bytes.
    save_project_layout(dir.path(), default_project_layout());
    std::string before = read_all(dir / "project.json");
    ProjectLayout bad = default_project_layout();
    // Infinity has no JSON form, so the writer throws on this layout.
    bad.typography.font_scale = std::numeric_limits<float>::infinity();
    try {
        save_project_layout(dir.path(), bad);
        FAIL();
    } catch (const FileError& e) {
        // The kind is Json although the call was a save: the failure happens while the text is
        // being made, before the file is touched.
        EXPECT_EQ(e.kind(), FileError::Kind::Json);
    }
    EXPECT_EQ(read_all(dir / "project.json"), before);
}

// Matching is exact, so "Stack" is refused although "stack" is known. The message ends without a
// line and column, which the layout reader adds when the same error occurs inside a file.
TEST(FontSourceMatcher, ExactNamesOnly) {
    EXPECT_EQ(parse_font_source("bundled"), FontSource::Bundled);
    EXPECT_EQ(parse_font_source("stack"), FontSource::Stack);
    try {
        parse_font_source("Stack");
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_STREQ(e.what(), "unknown variant `Stack`, expected one of `bundled`, `system`, `stack`");
    }
}
