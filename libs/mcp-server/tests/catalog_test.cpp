// The tool catalog, the argument readers and the input schemas.
#include <gtest/gtest.h>

#include "vantrel/mcp_server/catalog.hpp"

using namespace vantrel::mcp_server;
using nlohmann::json;

namespace {

TEST(Catalog, OrderClassesAndExactLookup) {
    const auto& cat = tool_catalog();
    // The assert ends the test here if the size is wrong, because the indexing below relies on
    // these entries being there.
    ASSERT_EQ(cat.size(), 38u);
    EXPECT_EQ(cat.front().name, "vantrel_status");
    // Position is part of what is checked: a tool inserted ahead of this one fails the test even
    // when its own entry is right.
    EXPECT_EQ(cat[2].name, "open_project");
    EXPECT_EQ(cat.back().name, "create_snapshot");
    int counts[3] = {0, 0, 0};
    // The values of ToolAccess serve as indexes, so they have to stay within 0 to 2. The expected
    // counts 18 + 4 + 16 add up to the 38 tools.
    for (const auto& t : cat) counts[static_cast<int>(t.access)]++;
    EXPECT_EQ(counts[0], 18);
    EXPECT_EQ(counts[1], 4);
    EXPECT_EQ(counts[2], 16);
    EXPECT_EQ(find_tool("open_project")->access, ToolAccess::write);
    EXPECT_EQ(find_tool("run_command")->access, ToolAccess::ui);
    // Lookup goes by exact bytes, so a different case, a trailing space, a trailing NUL and an
    // empty view find nothing. The explicit length 7 keeps the NUL in the view; without it the
    // view would end before the NUL and be plain "search".
    for (std::string_view name : {std::string_view("Search"), std::string_view("search "), std::string_view("search\0", 7), std::string_view()})
        EXPECT_EQ(find_tool(name), nullptr) << name;
    EXPECT_EQ(&tool_catalog(), &cat);  // built once
    EXPECT_NE(find_tool("list_bible_entries")->description.find("scenes\u2026)"), std::string::npos);
    for (const auto& t : cat) {
        EXPECT_FALSE(t.input_schema.contains("$schema")) << t.name;
        // contains() looks at the top level of the schema alone, so a nested object may still
        // carry the key, as `fields` of update_bible_entry does.
        EXPECT_FALSE(t.input_schema.contains("additionalProperties")) << t.name;
        if (t.record->name == "ItemArgs") {
            EXPECT_EQ(t.input_schema["required"], json::array({"item"})) << t.name;
        }
    }
}

TEST(Catalog, StoredSchemas) {
    // nlohmann::json keeps object keys sorted and dump() adds no spaces, so the expected strings
    // must list keys alphabetically and without gaps. The lookup result is dereferenced directly,
    // so a name passed here has to be in the catalog.
    auto schema = [](const char* tool) { return find_tool(tool)->input_schema.dump(); };
    EXPECT_EQ(schema("vantrel_status"), R"({"title":"NoArgs","type":"object"})");
    // An optional number allows null in its type, defaults to null and is not listed as required.
    // The boolean of list_binder below also has a default, but its type leaves null out, which
    // agrees with the reader refusing null for it.
    EXPECT_EQ(schema("compile_preview"),
              R"({"properties":{"limit":{"default":null,"description":"Maximum characters to return. Default 40000.","format":"uint","minimum":0,"type":["integer","null"]}},"title":"CompilePreviewArgs","type":"object"})");
    EXPECT_EQ(schema("list_binder"),
              R"({"properties":{"include_trashed":{"default":false,"description":"Include items in the Trash. Default false.","type":"boolean"}},"title":"ListBinderArgs","type":"object"})");
    // The enum is kept under $defs and referred to by $ref. Only panel is required, since visible
    // falls back to null.
    EXPECT_EQ(schema("show_panel"),
              R"({"$defs":{"Panel":{"enum":["inspector","search","statistics","compile","snapshots"],"type":"string"}},"properties":{"panel":{"$ref":"#/$defs/Panel"},"visible":{"default":null,"description":"Show (true, default) or hide (false).","type":["boolean","null"]}},"required":["panel"],"title":"ShowPanelArgs","type":"object"})");
    json insert = find_tool("insert_text")->input_schema;
    EXPECT_EQ(insert["required"], json::array({"item", "text"}));
    // An optional enum cannot put null into a type list beside a $ref, so it becomes an anyOf of
    // the reference and the null type.
    EXPECT_EQ(insert["properties"]["at"]["anyOf"], json::parse(R"([{"$ref":"#/$defs/InsertAt"},{"type":"null"}])"));
    EXPECT_EQ(insert["properties"]["at"]["default"], nullptr);
    // The length stands in for the full text. size() counts bytes, so a non-ASCII character in a
    // description counts more than once.
    EXPECT_EQ(insert["properties"]["at"]["description"].get<std::string>().size(), 85u);
    EXPECT_EQ(insert["$defs"]["InsertAt"], json::parse(R"({"enum":["start","end"],"type":"string"})"));
    json rel = find_tool("set_relationships")->input_schema;
    EXPECT_EQ(rel["required"], json::array({"item", "relationships"}));
    EXPECT_EQ(rel["properties"]["relationships"]["items"], json::parse(R"({"$ref":"#/$defs/RelationshipArg"})"));
    // A required list gets no default, and a record nested under $defs gets no title, unlike the
    // record at the top level.
    EXPECT_FALSE(rel["properties"]["relationships"].contains("default"));
    EXPECT_EQ(rel["$defs"]["RelationshipArg"]["required"], json::array({"target", "rel_type"}));
    EXPECT_FALSE(rel["$defs"]["RelationshipArg"].contains("title"));
    json update = find_tool("update_bible_entry")->input_schema;
    // The entries of `fields` are free-form, so this nested object says outright that it accepts
    // further keys of whatever type.
    EXPECT_EQ(update["properties"]["fields"]["additionalProperties"], true);
    EXPECT_EQ(update["properties"]["tags"]["type"], json::array({"array", "null"}));
    EXPECT_EQ(find_tool("write_document")->input_schema["properties"]["expected_hash"]["description"].get<std::string>().size(),
              139u);
    EXPECT_EQ(find_tool("read_document")->input_schema["properties"]["item"]["description"].get<std::string>().size(), 86u);
    EXPECT_EQ(find_tool("rename_item")->input_schema["required"], json::array({"item", "title"}));
}

// One row of the reader table. The first character of result picks the expected outcome: a record
// dumps as an object and so starts with '{', while the messages in the table start with a letter.
struct ReadCase {
    const char* record;
    const char* args;
    const char* result;  // the read record, or the message after "invalid arguments: "
};

// A record can be read from an object by field name or from an array by position. Trailing
// optional fields may be left off the array, so ["snapshots"] is a full ShowPanelArgs, but the
// message for too short an array counts the optional ones too: [] expects 2 elements. An unknown
// key is skipped, so "Item" ends as a missing `item`. Null reads as absent for an optional field
// and is an error for a boolean with a default.
TEST(ArgumentReaders, ShapesTypesAndMessages) {
    // Rows with two mistakes fix which one is reported. Object keys are visited in sorted order,
    // so {"offset":"x","limit":-1} complains about limit, and does so before the missing item.
    // Array values are read before the length is checked, so ["a",-1,10,1] reports the -1 and not
    // the fourth element. A float is refused for an integer even when whole, and 1e3 is reported
    // as 1000.0. For u32, 4294967295 is the last value that fits.
    const ReadCase cases[] = {
        {"ListBinderArgs", "null", R"({"include_trashed":false})"},
        {"ListBinderArgs", "{}", R"({"include_trashed":false})"},
        {"ListBinderArgs", "[]", R"({"include_trashed":false})"},
        {"ListBinderArgs", "[true]", R"({"include_trashed":true})"},
        {"ListBinderArgs", R"({"include_trashed":null})", "invalid type: null, expected a boolean"},
        {"ListBinderArgs", R"({"include_trashed":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {"ReadDocumentArgs", "null", "missing field `item`"},
        {"ReadDocumentArgs", R"({"Item":"a"})", "missing field `item`"},
        {"ReadDocumentArgs", R"({"item":"a","offset":null})", R"({"item":"a"})"},
        {"ReadDocumentArgs", R"(["a",100])", R"({"item":"a","offset":100})"},
        {"ReadDocumentArgs", R"(["a",0,10,1])", "invalid length 4, expected fewer elements in array"},
        {"ReadDocumentArgs", R"(["a",-1,10,1])", "invalid value: integer `-1`, expected usize"},
        {"ReadDocumentArgs", R"({"item":1,"limit":-1})", "invalid type: integer `1`, expected a string"},
        {"ReadDocumentArgs", R"({"offset":"x","limit":-1})", "invalid value: integer `-1`, expected usize"},
        {"ReadDocumentArgs", R"({"item":"a","limit":10.0})", "invalid type: floating point `10.0`, expected usize"},
        {"ReadDocumentArgs", R"({"item":"a","limit":1e3})", "invalid type: floating point `1000.0`, expected usize"},
        {"ReadDocumentArgs", R"({"item":"a","limit":100.5})", "invalid type: floating point `100.5`, expected usize"},
        {"ReadDocumentArgs", R"({"item":"a","limit":18446744073709551615})", R"({"item":"a","limit":18446744073709551615})"},
        {"ReadDocumentArgs", R"({"item":null})", "invalid type: null, expected a string"},
        {"SearchArgs", R"("abc")", "invalid type: string \"abc\", expected struct SearchArgs"},
        {"SearchArgs", "7", "invalid type: integer `7`, expected struct SearchArgs"},
        {"SearchArgs", "true", "invalid type: boolean `true`, expected struct SearchArgs"},
        {"SearchArgs", R"(["dragon",null,null,"Manuscript",10])", R"({"folder":"Manuscript","limit":10,"query":"dragon"})"},
        {"SearchArgs", R"({"query":5,"limit":-1})", "invalid value: integer `-1`, expected usize"},
        {"SnapshotArgs", "[]", "invalid length 0, expected struct SnapshotArgs with 1 element"},
        {"SnapshotArgs", R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
        {"CompilePreviewArgs", "[1,2]", "invalid length 2, expected fewer elements in array"},
        {"ShowPanelArgs", R"(["snapshots"])", R"({"panel":"snapshots"})"},
        {"ShowPanelArgs", R"({"panel":{"search":null}})", R"({"panel":"search"})"},
        {"ShowPanelArgs", R"({"panel":{"search":1}})", "invalid type: integer `1`, expected unit"},
        {"ShowPanelArgs", R"({"panel":{}})", "invalid value: map, expected map with a single key"},
        {"ShowPanelArgs", R"({"panel":{"search":null,"compile":null}})", "invalid value: map, expected map with a single key"},
        {"ShowPanelArgs", R"({"panel":3})", "invalid type: integer `3`, expected string or map"},
        {"ShowPanelArgs", R"({"panel":"Search"})",
         "unknown variant `Search`, expected one of `inspector`, `search`, `statistics`, `compile`, `snapshots`"},
        {"ShowPanelArgs", "[]", "invalid length 0, expected struct ShowPanelArgs with 2 elements"},
        {"ShowPanelArgs", R"(["search",true,1])", "invalid length 3, expected fewer elements in array"},
        {"InsertTextArgs", R"({"item":"a","text":"t","at":"Start"})", "unknown variant `Start`, expected `start` or `end`"},
        {"InsertTextArgs", R"({"item":"a","text":"t","at":null})", R"({"item":"a","text":"t"})"},
        {"CreateItemArgs", R"(["T",null,true])", R"({"folder":true,"title":"T"})"},
        {"CreateItemArgs", R"({"title":"","folder":null})", "invalid type: null, expected a boolean"},
        {"SetMetadataArgs", R"({"item":"a","target":4294967295})", R"({"item":"a","target":4294967295})"},
        {"SetMetadataArgs", R"({"item":"a","target":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {"SetMetadataArgs", R"({"item":"a","target":1500.0})", "invalid type: floating point `1500.0`, expected u32"},
        {"SetMetadataArgs", "[]", "invalid length 0, expected struct SetMetadataArgs with 5 elements"},
        {"CreateBibleEntryArgs", R"(["Character"])", "invalid length 1, expected struct CreateBibleEntryArgs with 3 elements"},
        {"UpdateBibleEntryArgs", R"({"item":"a","tags":[],"fields":{"n":1,"l":["x"],"z":null}})",
         R"({"fields":{"l":["x"],"n":1,"z":null},"item":"a","tags":[]})"},
        {"UpdateBibleEntryArgs", R"({"item":"a","tags":["x",2]})", "invalid type: integer `2`, expected a string"},
        {"SetRelationshipsArgs", R"({"item":"a","relationships":[null]})", "invalid type: null, expected struct RelationshipArg"},
        {"SetRelationshipsArgs", R"({"item":"a","relationships":[["b","family"]]})",
         R"({"item":"a","relationships":[{"rel_type":"family","target":"b"}]})"},
        {"SetRelationshipsArgs", R"({"item":"a","relationships":[{"target":"b"}]})", "missing field `rel_type`"},
    };
    for (const auto& c : cases) {
        const ArgRecord* r = find_record(c.record);
        // The assert guards the dereference of r in the next statement.
        ASSERT_NE(r, nullptr) << c.record;
        auto got = read_args(*r, json::parse(c.args));
        if (c.result[0] == '{') {
            // The streamed text is evaluated only when the assertion fails, so error() is called
            // here only if there is no value. The assert below uses dump() the opposite way for
            // the same reason.
            ASSERT_TRUE(got) << c.record << " " << c.args << ": " << got.error().message;
            EXPECT_EQ(got->dump(), c.result) << c.record << " " << c.args;
        } else {
            ASSERT_FALSE(got) << c.record << " " << c.args << " read " << got->dump();
            EXPECT_EQ(got.error().kind, AgentErrorKind::invalid_input);
            EXPECT_EQ(got.error().message, std::string("invalid arguments: ") + c.result) << c.record << " " << c.args;
            // Argument errors consist of kind and message, with no data attached.
            EXPECT_FALSE(got.error().data);
        }
    }
}

}  // namespace
