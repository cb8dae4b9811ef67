// The derivation of a document's index rows and their replacement in the index.
#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.hpp"
#include "vantrel/db_index/index_db.hpp"
#include "vantrel/document_io/extras.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/index_facts/document_facts.hpp"
#include "vantrel/util_io/util_io.hpp"

using namespace vantrel;
using index_facts::derive_document_facts;
namespace fs = std::filesystem;

namespace {

const std::string kId = "01J9ZQ4V7C2D8K3M5N6P7R8S9T";
const std::string kScene = "01J9ZQ4V7C2D8K3M5N6P7R8SSC";
const std::string kBeat = "01J9ZQ4V7C2D8K3M5N6P7R8SBT";

std::vector<std::string> column(db_index::Connection& conn, const std::string& sql, const std::string& arg) {
    auto st = conn.prepare(sql);
    st.bind(1, arg);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
}

// An index holding the scene kScene, in the story bible.
db_index::Connection index_with_scene(const fs::path& dir) {
    db_index::Connection conn = db_index::open_index(dir / "index.sqlite");
    const std::string scene_text = "---\nid: " + kScene + "\ntitle: Storm\ntype: scene\n---\nWaves.\n";
    index_facts::apply_document_facts(conn, kScene, derive_document_facts("StoryBible/Storm.md", scene_text));
    return conn;
}

// The theme kId with a row of every kind a document owns: a keyword, a relationship to kScene, a
// scaffold, an appearance in kScene and a wiki link to it.
const std::string kThemeEntry = "---\nid: " + kId + "\ntitle: Loss\ntype: theme\ntags: grief\nscaffolded_by: a:b\n"
                                "relationships:\n  - target: " + kScene + "\n    type: haunts\nappears_in:\n  - scene: " +
                                kScene + "\n    meaning: grief\n---\nSee <!--wl:" + kScene + "-->.\n";

}  // namespace

TEST(DeriveDocumentFacts, NodeRowFromPathAndBytes) {
    struct Case {
        const char* name;
        std::string rel, bytes;
        std::string ulid, title, scope;
        std::optional<std::string> synopsis, status, entry_type, body;
        std::int64_t words;
    };
    const Case cases[] = {
        {"front matter", "Part/One.md", "---\nid: " + kId + "\ntitle: \"Chapter \\\"One\\\"\"\nsynopsis: Opening\nstatus: Draft\n---\nTwo words.\n",
         kId, "Chapter \"One\"", "manuscript", "Opening", "Draft", std::nullopt, "Two words.\n", 2},
        {"heading when no title line", "One.md", "---\nid: " + kId + "\n---\n# The Heading\nText.\n", kId, "The Heading",
         "manuscript", std::nullopt, std::nullopt, std::nullopt, "# The Heading\nText.\n", 3},  // "#" is no word
        {"file name last", "Notes/Loose end.md", "Just text.\n", "", "Loose end", "manuscript", std::nullopt,
         std::nullopt, std::nullopt, "Just text.\n", 2},
        {"story bible entry", "StoryBible/Characters/Ann.md", "---\nid: " + kId + "\ntitle: Ann\ntype: character\n---\nTall.\n",
         kId, "Ann", "bible", std::nullopt, std::nullopt, "character", "Tall.\n", 1},
        {"front matter that does not parse", "Broken.md",
         "---\nid: " + kId + "\ntitle: Broken one\nstatus: [unclosed\n---\nBody.\n", kId, "Broken one", "manuscript",
         std::nullopt, "[unclosed", std::nullopt, "Body.\n", 1},
        {"not UTF-8", "Raw.md", "---\nid: " + kId + "\ntitle: Raw\n---\n\xFF\xFE\n", kId, "Raw", "manuscript",
         std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto f = derive_document_facts(c.rel, c.bytes);
        EXPECT_EQ(f.node.kind, "document") << c.name;
        EXPECT_EQ(f.node.ulid, c.ulid) << c.name;
        EXPECT_EQ(f.node.title, c.title) << c.name;
        EXPECT_EQ(f.node.disk_path, c.rel) << c.name;
        EXPECT_EQ(f.node.scope, c.scope) << c.name;
        EXPECT_EQ(f.node.synopsis, c.synopsis) << c.name;
        EXPECT_EQ(f.node.status, c.status) << c.name;
        EXPECT_EQ(f.node.entry_type, c.entry_type) << c.name;
        EXPECT_EQ(f.body, c.body) << c.name;
        EXPECT_EQ(f.node.word_count, c.words) << c.name;
        EXPECT_EQ(f.node.content_hash, util_io::content_hash(c.bytes)) << c.name;
    }
}

// The body and links the index takes are the reader's, whether the bytes are lent or given up
// (then the body is cut from them in place).
TEST(DeriveDocumentFacts, BytesGivenUpGiveTheReadersBodyAndLinks) {
    const std::string link = "<!--wl:" + kScene + "|the storm-->";
    const std::string cases[] = {
        "---\nid: " + kId + "\ntitle: A\n---\nBody " + link + ".\n",
        "---\nid: " + kId + "\n---\n\n\nTwo blank lines first.\n",
        "---\nid: " + kId + "\n---\n",
        "---\nid: " + kId + "\n---\n\n",
        "---\n---\nEmpty front matter.\n",
        "---\r\nid: " + kId + "\r\ntitle: Crlf\r\n---\r\n\r\nLine " + link + "\r\nnext\r\n",
        "---\nid: " + kId + "\nno closing marker\n",
        "No front matter " + link + "\n",
        "---",
        "",
    };
    for (const std::string& bytes : cases) {
        const document_io::Document doc = document_io::parse_document_bytes(bytes);
        const auto lent = derive_document_facts("A.md", bytes);
        const auto given = derive_document_facts("A.md", std::string(bytes));
        for (const auto* f : {&lent, &given}) {
            EXPECT_EQ(f->body, doc.body) << bytes;
            EXPECT_EQ(f->links, document_io::wiki_link_targets(doc.body)) << bytes;
            EXPECT_EQ(f->node.content_hash, util_io::content_hash(bytes)) << bytes;
        }
    }
}

TEST(DeriveDocumentFacts, StoryBibleFactsOnlyInsideTheStoryBible) {
    const std::string scene = "---\nid: " + kScene + "\ntitle: Storm\ntype: Scene\ntags: [sea, night]\n"
                              "beats_fulfilled:\n  - " + kBeat + "\nrelationships:\n  - target: " + kId +
                              "\n    type: rivals\nscaffolded_by: \"three-act:classic\"\n---\nSee <!--wl:" + kId +
                              "|Ann--> and <!--wl:short-->.\n";
    auto bible = derive_document_facts("StoryBible/Scenes/Storm.md", scene);
    EXPECT_EQ(bible.links, std::vector<std::string>{kId});
    EXPECT_EQ(bible.keywords, (std::vector<std::string>{"sea", "night"}));
    EXPECT_EQ(bible.bible.fulfils, std::vector<std::string>{kBeat});
    ASSERT_EQ(bible.bible.relationships.size(), 1u);
    EXPECT_EQ(bible.bible.relationships[0].to_ulid, kId);
    EXPECT_EQ(bible.bible.scaffold, std::make_pair(std::string("three-act"), std::string("classic")));

    // The same file in the manuscript: links only.
    auto manuscript = derive_document_facts("Storm.md", scene);
    EXPECT_EQ(manuscript.links, std::vector<std::string>{kId});
    EXPECT_TRUE(manuscript.keywords.empty());
    EXPECT_TRUE(manuscript.bible.fulfils.empty());
    EXPECT_TRUE(manuscript.bible.relationships.empty());
    EXPECT_FALSE(manuscript.bible.scaffold);

    // A theme names its scenes; the first item naming a scene wins; an empty marker is no
    // scaffold, a bare methodology id of the catalogue is one with its family.
    const std::string theme = "---\nid: " + kId + "\ntitle: Loss\ntype: theme\nscaffolded_by: \"\"\nappears_in:\n"
                              "  - scene: \"<!--wl:" + kScene + "|Storm-->\"\n    meaning: grief\n  - scene: " + kScene +
                              "\n    meaning: other\n---\n";
    auto t = derive_document_facts("StoryBible/Themes/Loss.md", theme);
    ASSERT_EQ(t.bible.theme_scenes.size(), 1u);
    EXPECT_EQ(t.bible.theme_scenes[0], (story_bible::ThemeAppearance{kScene, "grief"}));
    EXPECT_FALSE(t.bible.scaffold);
    std::string bare = theme;
    bare.replace(bare.find("scaffolded_by: \"\""), 17, "scaffolded_by: three-act");
    EXPECT_EQ(derive_document_facts("StoryBible/Themes/Loss.md", bare).bible.scaffold,
              std::make_pair(std::string("plot"), std::string("three-act")));
}

TEST(ApplyDocumentFacts, ReplacesEveryRowTheDocumentOwns) {
    test_support::TempDir dir;
    db_index::Connection conn = index_with_scene(dir.path());
    const std::string& entry = kThemeEntry;
    auto in_bible = derive_document_facts("StoryBible/Loss.md", entry);
    index_facts::apply_document_facts(conn, kId, in_bible);
    // Applying twice changes nothing.
    index_facts::apply_document_facts(conn, kId, in_bible);
    auto count = [&](const char* sql) { return column(conn, sql, kId).size(); };
    EXPECT_EQ(count("SELECT keyword FROM node_keyword WHERE node_ulid = ?1"), 1u);
    EXPECT_EQ(count("SELECT to_ulid FROM story_relationship WHERE from_ulid = ?1"), 1u);
    EXPECT_EQ(count("SELECT family FROM craft_scaffold WHERE node_ulid = ?1"), 1u);
    EXPECT_EQ(count("SELECT source_ulid FROM craft_link WHERE kind = 'theme' AND target_id = ?1"), 1u);
    EXPECT_EQ(count("SELECT target_ulid FROM story_link WHERE src_ulid = ?1"), 1u);

    // Moved out of the story bible: only what a manuscript document has is left.
    auto moved = derive_document_facts("Loss.md", entry);
    index_facts::apply_document_facts(conn, kId, moved);
    EXPECT_EQ(count("SELECT keyword FROM node_keyword WHERE node_ulid = ?1"), 0u);
    EXPECT_EQ(count("SELECT to_ulid FROM story_relationship WHERE from_ulid = ?1"), 0u);
    EXPECT_EQ(count("SELECT family FROM craft_scaffold WHERE node_ulid = ?1"), 0u);
    EXPECT_EQ(count("SELECT source_ulid FROM craft_link WHERE kind = 'theme' AND target_id = ?1"), 0u);
    EXPECT_EQ(count("SELECT target_ulid FROM story_link WHERE src_ulid = ?1"), 1u);
    auto row = db_index::get_node(conn, kId);
    EXPECT_EQ(row.scope, "manuscript");
    EXPECT_EQ(row.disk_path, "Loss.md");
}

TEST(ResolveDocumentUlid, APathsRowThenTheLayoutThenAFreeFrontMatterId) {
    test_support::TempDir dir;
    db_index::Connection conn = db_index::open_index(dir.path() / "index.sqlite");
    const std::string text = "---\nid: " + kId + "\ntitle: One\n---\nText.\n";
    auto facts = derive_document_facts("One.md", text);

    // Nothing known: the front matter's id.
    EXPECT_EQ(index_facts::resolve_document_ulid(conn, dir.path(), facts, std::nullopt), kId);
    // The binder names the path: its id.
    EXPECT_EQ(index_facts::resolve_document_ulid(conn, dir.path(), facts, kScene), kScene);
    index_facts::apply_document_facts(conn, kId, facts);
    // The path's own row wins over everything.
    EXPECT_EQ(index_facts::resolve_document_ulid(conn, dir.path(), facts, kScene), kId);

    // A copy that kept the id, while the original's file exists: an id of its own.
    test_support::TempDir project;
    std::ofstream(project.path() / "One.md") << text;
    auto copy = derive_document_facts("One copy.md", text);
    const std::string copy_id = index_facts::resolve_document_ulid(conn, project.path(), copy, std::nullopt);
    EXPECT_NE(copy_id, kId);
    EXPECT_EQ(copy_id.size(), 26u);
    // Once the original's file is gone, its id moves with the document.
    fs::remove(project.path() / "One.md");
    EXPECT_EQ(index_facts::resolve_document_ulid(conn, project.path(), copy, std::nullopt), kId);
}

// A document whose row is new gets every row its facts bring, and a theme's links on its scenes,
// which name the theme only as their target and so outlive the theme's row, are replaced as well.
TEST(ApplyDocumentFacts, ANewRowGetsItsRowsAndReplacesThemeLinksNamingIt) {
    test_support::TempDir dir;
    db_index::Connection conn = index_with_scene(dir.path());
    const std::string& entry = kThemeEntry;
    auto count = [&](const char* sql) { return column(conn, sql, kId).size(); };
    const char* kTheme = "SELECT source_ulid FROM craft_link WHERE kind = 'theme' AND target_id = ?1";
    const std::vector<const char*> owned = {"SELECT keyword FROM node_keyword WHERE node_ulid = ?1",
                                            "SELECT to_ulid FROM story_relationship WHERE from_ulid = ?1",
                                            "SELECT family FROM craft_scaffold WHERE node_ulid = ?1",
                                            "SELECT target_ulid FROM story_link WHERE src_ulid = ?1"};
    // Each time the theme's row is gone first: the rows keyed on it go with it, its scene's link stays.
    for (const auto& [path, rows] : {std::pair{"StoryBible/Loss.md", 1u}, std::pair{"Loss.md", 0u}}) {
        index_facts::apply_document_facts(conn, kId, derive_document_facts("StoryBible/Loss.md", entry));
        ASSERT_EQ(count(kTheme), 1u);
        db_index::delete_node_row(conn, kId);
        for (const char* sql : owned) ASSERT_EQ(count(sql), 0u) << sql;
        ASSERT_EQ(count(kTheme), 1u);

        index_facts::apply_document_facts(conn, kId, derive_document_facts(path, entry));
        for (const char* sql : owned)
            EXPECT_EQ(count(sql), std::string_view(sql).find("story_link") != std::string_view::npos ? 1u : rows)
                << path << ": " << sql;
        EXPECT_EQ(count(kTheme), rows) << path;
    }
}
