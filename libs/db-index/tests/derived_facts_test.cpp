/*
 * Exercises the facts the index keeps about a node beside its row: keywords, story links,
 * relationships, craft links and scaffolds. A test first enters nodes, then writes facts through
 * the replace calls, which swap out what one source node held of that kind, and reads them back
 * through the library's lookups or raw SQL. Trashed nodes are entered next to live ones with the
 * same facts, so a lookup that forgot to leave them out would give a larger result. Every test
 * starts with an empty index.
 */
#include "index_fixture.hpp"
#include "vantrel/db_index/derived_facts.hpp"

using namespace vantrel::db_index;
using namespace vantrel::db_index::testing;

namespace {

struct FactsTest : IndexTest {
    // Writes the node row that facts hang on, and must run before replace_keywords for that ulid,
    // because the keyword rows have a foreign key to the node. The scope defaults to "bible", so
    // manuscript nodes have to say so.
    void entry(const std::string& ulid, const std::string& path, const std::string& title = "",
               const std::string& kind = "document", const std::string& scope = "bible") {
        NodeRow r = make_node(ulid, path, title, kind);
        r.scope = scope;
        upsert_node(conn, r);
    }
};

// Takes a copy so that a lookup's result can be passed straight in; used where the order of the
// rows is not part of what is tested.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST_F(FactsTest, KeywordsReplaceCountAndMatch) {
    entry("A", "StoryBible/a.md");
    entry("B", "StoryBible/b.md");
    entry("C", "StoryBible/c.md");
    entry("M", "m.md", "", "document", "manuscript");
    entry("T", "StoryBible/t", "", "trash");
    replace_keywords(conn, "A", {"hero", "Sea", "hero"});
    replace_keywords(conn, "B", {"hero", "apple"});
    // With "sand" and "zeal" present, "Sea" has to land between them. A plain byte order would put
    // "Sea" ahead of "apple", since capitals sort before small letters.
    replace_keywords(conn, "C", {"sand", "zeal"});
    replace_keywords(conn, "M", {"hero", "Moon"});
    replace_keywords(conn, "T", {"hero", "sea"});

    // Three keywords went in for A, but "hero" twice, so two rows are stored.
    EXPECT_EQ(count_of(conn, "SELECT COUNT(*) FROM node_keyword WHERE node_ulid = 'A'"), 2);
    // Most used first; ties by keyword without regard to ASCII case; trash not counted.
    EXPECT_EQ(keyword_counts(conn, "bible"),
              (std::vector<KeywordCount>{{"hero", 2}, {"apple", 1}, {"sand", 1}, {"Sea", 1}, {"zeal", 1}}));
    // Counts by node list cross scopes: A is in the bible and M in the manuscript, and both add to
    // the 2 for "hero".
    EXPECT_EQ(keyword_counts_for_nodes(conn, {"A", "M"}),
              (std::vector<KeywordCount>{{"hero", 2}, {"Moon", 1}, {"Sea", 1}}));
    EXPECT_TRUE(keyword_counts_for_nodes(conn, {}).empty());

    // The expected ulids must be written in ascending order, as the result is sorted before it is
    // compared.
    struct Case {
        std::vector<std::string> keywords;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{}, {}},
        {{"hero"}, {"A", "B"}},
        {{"hero", "Sea"}, {"A"}},             // both needed; manuscript and trash nodes never count
        {{"hero", "hero"}, {"A", "B"}},       // a repeated keyword counts once
        {{"hero", "Sea", "hero"}, {"A"}},
        {{"hero", "missing"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.keywords));
        EXPECT_EQ(sorted(nodes_with_keywords(conn, c.keywords)), c.expected);
    }

    // An empty list clears the node's keywords instead of leaving the old ones.
    replace_keywords(conn, "A", {});
    EXPECT_EQ(count_of(conn, "SELECT COUNT(*) FROM node_keyword WHERE node_ulid = 'A'"), 0);
}

TEST_F(FactsTest, StoryLinksKeepNullLocationDuplicates) {
    entry("S", "s.md");
    // Four links go in and three come out: the two without a location both stay, while the two for
    // "ch1" become one. T has no node row, so a link may name a target that does not exist.
    replace_story_links(conn, "S", {{"T", std::nullopt}, {"T", std::nullopt}, {"T", "ch1"}, {"T", "ch1"}});
    auto links = story_links_to(conn, "T");
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links[0].src_ulid, "S");
    EXPECT_EQ(links[2].location, "ch1");
    // Replacing goes by source: the new list for S names only U, so its three links to T go as
    // well.
    replace_story_links(conn, "S", {{"U", std::nullopt}});
    EXPECT_TRUE(story_links_to(conn, "T").empty());
    EXPECT_EQ(story_links_to(conn, "U").size(), 1u);
}

TEST_F(FactsTest, RelationshipsAndFulfillsAreReplacedApart) {
    entry("A", "StoryBible/a.md");
    entry("B", "StoryBible/b.md");
    entry("C", "StoryBible/c.md");
    replace_relationships(conn, "A", {{"B", "ally", "helps", "helped by"}, {"C", "rival", std::nullopt, std::nullopt}});
    replace_fulfills(conn, "A", {"B", "C"});
    // Both kinds share one table, told apart by the type "fulfills". This call drops B:ally and
    // C:rival but must leave the two fulfills rows; the empty replace_fulfills below does the
    // reverse.
    replace_relationships(conn, "A", {{"C", "ally", std::nullopt, std::nullopt}});
    EXPECT_EQ(sorted(rows_of(conn, "SELECT to_ulid || ':' || type FROM story_relationship")),
              (std::vector<std::string>{"B:fulfills", "C:ally", "C:fulfills"}));
    replace_fulfills(conn, "A", {});
    EXPECT_EQ(rows_of(conn, "SELECT to_ulid || ':' || type FROM story_relationship"),
              (std::vector<std::string>{"C:ally"}));

    // Lookups by pair work in either direction.
    auto found = find_relationship(conn, "C", "A", "ally");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->from_ulid, "A");
    EXPECT_FALSE(find_relationship(conn, "C", "A", "rival").has_value());
    // The row is stored as A to C and is changed in place when asked for as C to A; the result is
    // the number of rows changed.
    EXPECT_EQ(update_relationship_pair(conn, "C", "A", "ally", "friend", "likes", std::nullopt), 1);
    EXPECT_EQ(find_relationship(conn, "A", "C", "friend")->forward_label, "likes");
    EXPECT_EQ(delete_relationship_pair(conn, "C", "A", "friend"), 1);
    EXPECT_EQ(count_of(conn, "SELECT COUNT(*) FROM story_relationship"), 0);

    // The same type twice in one direction is refused by the unique constraint.
    replace_relationships(conn, "A", {{"B", "ally", std::nullopt, std::nullopt}, {"B", "rival", std::nullopt, std::nullopt}});
    EXPECT_THROW(update_relationship_pair(conn, "A", "B", "rival", "ally", std::nullopt, std::nullopt), IndexError);
}

TEST_F(FactsTest, RelationshipsOfANodeLeaveOutTrashAndMissingEnds) {
    entry("A", "StoryBible/a.md");
    entry("B", "StoryBible/b.md");
    entry("TR", "trash/old.md");  // under the Trash whatever the case
    entry("TK", "StoryBible/k", "", "trash");
    // Four links leave A but only the one to B is expected back. TR is trash by its path although
    // its kind is "document", TK by its kind although its path is elsewhere, and GONE has no node.
    replace_relationships(conn, "A", {{"B", "ally", std::nullopt, std::nullopt},
                                      {"TR", "ally", std::nullopt, std::nullopt},
                                      {"TK", "ally", std::nullopt, std::nullopt},
                                      {"GONE", "ally", std::nullopt, std::nullopt}});
    // An incoming link is listed too, and keeps its stored direction, B to A.
    replace_relationships(conn, "B", {{"A", "rival", std::nullopt, std::nullopt}});
    std::vector<std::string> got;
    for (const auto& r : relationships_of_node(conn, "A")) got.push_back(r.from_ulid + ">" + r.to_ulid + ":" + r.type);
    EXPECT_EQ(sorted(got), (std::vector<std::string>{"A>B:ally", "B>A:rival"}));
}

TEST_F(FactsTest, CraftLinksAndScaffolds) {
    entry("S1", "s1.md", "beta scene", "document", "manuscript");
    entry("S2", "s2.md", "Alpha scene", "document", "manuscript");
    entry("ST", "Trash/s3.md", "trashed", "trash", "manuscript");
    // The "beat" link must not show up among the themes, while a theme without a node, such as
    // GONE, still does.
    replace_craft_links(conn, "S1", {{"theme", "TH", "hope"}, {"beat", "B1", std::nullopt}, {"theme", "GONE", std::nullopt}});
    replace_craft_links(conn, "S2", {{"theme", "TH", std::nullopt}});
    replace_craft_links(conn, "ST", {{"theme", "TH", "x"}});

    auto themes = theme_links_for_scene(conn, "S1");
    std::sort(themes.begin(), themes.end());
    EXPECT_EQ(themes, (std::vector<std::pair<std::string, std::optional<std::string>>>{{"GONE", std::nullopt},
                                                                                     {"TH", "hope"}}));
    EXPECT_TRUE(theme_links_for_scene(conn, "ST").empty());
    // Three scenes link to TH and the trashed ST drops out. S2 comes first because "Alpha scene"
    // sorts before "beta scene", although S1 was entered earlier.
    auto scenes = scenes_for_theme(conn, "TH");
    ASSERT_EQ(scenes.size(), 2u);
    EXPECT_EQ(std::get<0>(scenes[0]), "S2");
    EXPECT_EQ(std::get<2>(scenes[1]), "hope");

    // Scaffolds: the latest created non-trash entry of each family wins.
    entry("P1", "StoryBible/p1.md");
    entry("P2", "StoryBible/p2.md");
    entry("C1", "StoryBible/c1.md");
    entry("PT", "StoryBible/pt", "", "trash");
    // Fixed times decide the winner, whatever the order of entry. For "plot", PT is newest but
    // trashed, so P2 from 2021 beats P1 from 2020.
    conn.exec("UPDATE node SET created_at = '2020-01-01T00:00:00Z' WHERE ulid IN ('P1', 'C1')");
    conn.exec("UPDATE node SET created_at = '2021-01-01T00:00:00Z' WHERE ulid = 'P2'");
    conn.exec("UPDATE node SET created_at = '2022-01-01T00:00:00Z' WHERE ulid = 'PT'");
    replace_craft_scaffold(conn, "P1", std::pair<std::string, std::string>{"plot", "three-act"});
    replace_craft_scaffold(conn, "P2", std::pair<std::string, std::string>{"plot", "hero-journey"});
    replace_craft_scaffold(conn, "PT", std::pair<std::string, std::string>{"plot", "trashed-method"});
    replace_craft_scaffold(conn, "C1", std::pair<std::string, std::string>{"character", "wound"});
    EXPECT_EQ(applied_scaffold_families(conn), (std::vector<std::pair<std::string, std::string>>{
                                                   {"character", "wound"}, {"plot", "hero-journey"}}));
    // Removing the winner's scaffold uncovers the older one: "plot" falls back to P1's
    // "three-act".
    replace_craft_scaffold(conn, "P2", std::nullopt);
    replace_craft_scaffold(conn, "P2", std::nullopt);  // nothing left to remove: still fine
    EXPECT_EQ(applied_scaffold_families(conn)[1].second, "three-act");
    replace_craft_scaffold(conn, "C1", std::pair<std::string, std::string>{"character", "arc"});
    EXPECT_EQ(applied_scaffold_families(conn)[0].second, "arc");
}
