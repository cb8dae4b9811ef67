// The facts a story-bible document gives the index, written into a real index file: relationships,
// fulfilled beats, theme links merged per scene, scaffold markers; and the relationship list of an
// owner rewritten from the index.
#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/db_index/derived_facts.hpp"
#include "vantrel/db_index/index_db.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/story_bible/craft.hpp"
#include "vantrel/story_bible/relationships.hpp"

using namespace vantrel;
using namespace vantrel::story_bible;
namespace fs = std::filesystem;
namespace dio = vantrel::document_io;
using dio::YamlValue;

namespace {

std::string id(char c) { return "01HZZZZZZZZZZZZZZZZZZZZZ" + std::string(2, c); }

YamlValue str(const std::string& s) { return YamlValue::string(s); }
YamlValue map(std::vector<std::pair<std::string, YamlValue>> kv) {
    std::vector<YamlValue::Entry> e;
    for (auto& [k, v] : kv) e.push_back({str(k), std::move(v)});
    return YamlValue::mapping(std::move(e));
}

struct CraftIndex : ::testing::Test {
    test_support::TempDir dir;
    db_index::Connection conn = db_index::open_index(dir.path() / "index.db");

    void node(const std::string& ulid, const std::string& title, const std::string& path = "",
              const std::string& kind = "document") {
        db_index::NodeRow r;
        r.ulid = ulid;
        r.kind = kind;
        r.title = title;
        r.disk_path = path.empty() ? "StoryBible/" + title + ".md" : path;
        r.scope = "bible";
        db_index::upsert_node(conn, r);
    }
    std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> craft_rows(const std::string& scene) {
        auto st = conn.prepare("SELECT kind, target_id, meaning FROM craft_link WHERE source_ulid = ?1 ORDER BY rowid");
        st.bind(1, scene);
        std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> out;
        while (st.step()) out.emplace_back(st.text(0), st.text(1), st.opt_text(2));
        return out;
    }
    std::optional<std::pair<std::string, std::string>> scaffold(const std::string& ulid) {
        auto st = conn.prepare("SELECT family, methodology_id FROM craft_scaffold WHERE node_ulid = ?1");
        st.bind(1, ulid);
        if (!st.step()) return std::nullopt;
        return std::make_pair(st.text(0), st.text(1));
    }
    static BibleFacts facts(const dio::ExtraMap& e) { return derive_bible_facts(e); }
    dio::ExtraMap theme(std::vector<std::pair<YamlValue, YamlValue>> appearances) {
        dio::ExtraMap e;
        e["type"] = str("Theme");
        std::vector<YamlValue> items;
        for (auto& [scene, meaning] : appearances) items.push_back(map({{"scene", scene}, {"meaning", meaning}}));
        e["appears_in"] = YamlValue::sequence(std::move(items));
        return e;
    }
};

}  // namespace

TEST(CraftFacts, TypeTestAndMarkers) {
    auto with = [](const char* key, YamlValue v) {
        dio::ExtraMap e;
        e[key] = std::move(v);
        return e;
    };
    EXPECT_TRUE(type_is(with("type", str("SCENE")), "scene"));
    EXPECT_TRUE(type_is(with("type", YamlValue::tagged("!x", str("Scene"))), "scene"));
    EXPECT_FALSE(type_is(with("type", str(" scene")), "scene"));
    EXPECT_FALSE(type_is(with("type", str("Scenes")), "scene"));

    // A marker that names no methodology gives no row: the row follows the file, as a rebuild
    // from an empty index would derive it.
    using Marker = std::optional<std::pair<std::string, std::string>>;
    struct Case {
        std::optional<YamlValue> value;
        Marker marker;
    };
    const Case cases[] = {
        {str("plot:three-act"), std::make_pair("plot", "three-act")},
        {str("three-act"), std::make_pair("plot", "three-act")},
        {str("gmc"), std::make_pair("character", "gmc")},
        {str("plot:"), std::nullopt},
        {str(":three-act"), std::nullopt},
        {str("no-such-method"), std::nullopt},
        {str(""), std::nullopt},
        {YamlValue::integer(std::int64_t{3}), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        dio::ExtraMap e;
        if (c.value) e["scaffolded_by"] = *c.value;
        EXPECT_EQ(scaffold_marker(e), c.marker) << (c.value ? emit_yaml(*c.value) : "<none>");
    }
}

TEST_F(CraftIndex, SceneFulfilsAndRelationshipsFollowTheFile) {
    node(id('S'), "scene");
    node(id('B'), "beat");
    dio::ExtraMap scene;
    scene["type"] = str("scene");
    scene["beats_fulfilled"] = YamlValue::sequence({str(id('B')), str("<!--wl:" + id('C') + "|Climax-->"), str("short")});
    scene["relationships"] = YamlValue::sequence({map({{"target", str(id('B'))}, {"type", str("family")}})});
    apply_bible_facts(conn, id('S'), derive_bible_facts(scene));
    auto rows = db_index::relationships_of_node(conn, id('S'));
    ASSERT_EQ(rows.size(), 2u);  // family to B, fulfills to B (C has no node row)
    auto st = conn.prepare("SELECT COUNT(*) FROM story_relationship WHERE from_ulid = ?1 AND type = 'fulfills'");
    st.bind(1, id('S'));
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.integer(0), 2);

    // The same document as a character fulfils nothing; without relationships it has no rows.
    scene["type"] = str("Character");
    EXPECT_TRUE(derive_bible_facts(scene).fulfils.empty());
    scene.erase("relationships");
    apply_bible_facts(conn, id('S'), derive_bible_facts(scene));
    EXPECT_TRUE(db_index::relationships_of_node(conn, id('S')).empty());
}

TEST_F(CraftIndex, ThemeSaveLeavesWhatARebuildDerives) {
    node(id('1'), "scene one");
    node(id('2'), "scene two");
    node(id('T'), "theme t");
    node(id('U'), "theme u");
    // Another theme U links both scenes.
    apply_bible_facts(conn, id('U'), facts(theme({{str(id('1')), str("u1")}, {str(id('2')), str("u2")}})));
    // T names scene 1 twice (the first meaning wins) and scene 2 as a wiki link.
    apply_bible_facts(conn, id('T'), facts(theme({{str(id('1')), str("first")},
                                           {str(id('1')), str("second")},
                                           {str("<!--wl:" + id('2') + "|Two-->"), str("")}})));
    using Row = std::tuple<std::string, std::string, std::optional<std::string>>;
    EXPECT_EQ(craft_rows(id('1')), (std::vector<Row>{{"theme", id('U'), "u1"}, {"theme", id('T'), "first"}}));
    EXPECT_EQ(craft_rows(id('2')), (std::vector<Row>{{"theme", id('U'), "u2"}, {"theme", id('T'), std::nullopt}}));

    // T saved again with a new meaning for scene 1 and scene 2 gone: U's rows stay untouched.
    apply_bible_facts(conn, id('T'), facts(theme({{str(id('1')), str("changed")}})));
    EXPECT_EQ(craft_rows(id('1')), (std::vector<Row>{{"theme", id('U'), "u1"}, {"theme", id('T'), "changed"}}));
    EXPECT_EQ(craft_rows(id('2')), (std::vector<Row>{{"theme", id('U'), "u2"}}));

    // A scene not indexed yet gets no row (it has no node to hang on) until the theme is applied
    // again once it is.
    apply_bible_facts(conn, id('T'), facts(theme({{str(id('1')), str("changed")}, {str(id('3')), str("late")}})));
    EXPECT_TRUE(craft_rows(id('3')).empty());
    node(id('3'), "scene three");
    apply_bible_facts(conn, id('T'), facts(theme({{str(id('1')), str("changed")}, {str(id('3')), str("late")}})));
    EXPECT_EQ(craft_rows(id('3')), (std::vector<Row>{{"theme", id('T'), "late"}}));

    // A trashed scene named by T still keeps U's link.
    node(id('1'), "scene one", "Trash/scene one.md");
    apply_bible_facts(conn, id('T'), facts(theme({{str(id('1')), str("again")}})));
    EXPECT_EQ(craft_rows(id('1')), (std::vector<Row>{{"theme", id('U'), "u1"}, {"theme", id('T'), "again"}}));
}

TEST_F(CraftIndex, ScaffoldRowAndAppliedMethodologies) {
    node(id('A'), "a");
    node(id('B'), "b");
    dio::ExtraMap e;
    e["scaffolded_by"] = str("plot:three-act");
    apply_bible_facts(conn, id('A'), derive_bible_facts(e));
    EXPECT_EQ(scaffold(id('A')), std::make_pair(std::string("plot"), std::string("three-act")));
    e["scaffolded_by"] = str("save-the-cat");
    apply_bible_facts(conn, id('A'), derive_bible_facts(e));
    apply_bible_facts(conn, id('B'), derive_bible_facts(e));
    // Created in the same second: the later ulid wins.
    EXPECT_EQ(applied_methodologies(conn),
              (std::vector<std::pair<std::string, std::string>>{{"plot", "save-the-cat"}}));
    e["scaffolded_by"] = str("plot:");  // a marker naming nothing: no row
    apply_bible_facts(conn, id('A'), derive_bible_facts(e));
    EXPECT_FALSE(scaffold(id('A')));
    node(id('B'), "b", "Trash/b.md");
    EXPECT_TRUE(applied_methodologies(conn).empty());
}

TEST_F(CraftIndex, OwnerRewriteKeepsEveryStoredRow) {
    const fs::path root = dir.path() / "project";
    fs::create_directories(root / "StoryBible");
    node(id('A'), "a", "StoryBible/a.md");
    node(id('B'), "b", "StoryBible/b.md");
    dio::DocumentMeta meta;
    meta.id = id('A');
    meta.title = "a";
    meta.extra["type"] = str("Character");
    dio::write_document(root / "StoryBible/a.md", meta, "Body\n", "");
    // Rows to a live entry, to one in no node row, and a fulfils row of its own.
    db_index::replace_relationships(conn, id('A'), {{id('B'), "family", "sister", std::nullopt},
                                                    {id('Z'), "rivalry", std::nullopt, ""}});
    db_index::replace_fulfills(conn, id('A'), {id('B')});
    rewrite_relationships_from_index(conn, root, id('A'));
    dio::Document doc = dio::read_document(root / "StoryBible/a.md");
    const YamlValue& list = doc.meta.extra.at("relationships");
    ASSERT_EQ(list.items().size(), 2u);
    EXPECT_EQ(list.items()[1], map({{"target", str(id('Z'))}, {"type", str("rivalry")}, {"reverseLabel", str("")}}));
    EXPECT_EQ(doc.body, "Body\n");

    // A path the index holds that leads out of the project is never written.
    node(id('B'), "b", "../b.md");
    rewrite_relationships_from_index(conn, root, id('B'));
    EXPECT_FALSE(fs::exists(dir.path() / "b.md"));
    // Nor is an image given as an entry.
    node(id('I'), "pic", "StoryBible/pic.png", "image");
    test_support::write_file(root / "StoryBible/pic.png", "\x89PNG");
    db_index::replace_relationships(conn, id('I'), {{id('A'), "family", std::nullopt, std::nullopt}});
    rewrite_relationships_from_index(conn, root, id('I'));
    EXPECT_EQ(test_support::read_file(root / "StoryBible/pic.png"), "\x89PNG");
}
