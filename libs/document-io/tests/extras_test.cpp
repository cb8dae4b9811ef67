/*
 * Checks how ids, relationships and reference lists are pulled out of extra front-matter values,
 * and how the quick scans pick a block, an id or one field out of raw text. Two short builders
 * make the YAML values, and one 26-character id runs through the tests. Bad entries are expected
 * to be skipped or to give an empty result, not to throw.
 */
#include <gtest/gtest.h>

#include "vantrel/document_io/extras.hpp"

using namespace vantrel::document_io;

namespace {
const std::string kId = "01J9ZQ4V7C2D8K3M5N6P7R8S9T";
YamlValue s(const std::string& x) { return YamlValue::string(x); }
YamlValue map(std::vector<std::pair<std::string, YamlValue>> kv) {
    std::vector<YamlValue::Entry> e;
    for (auto& [k, v] : kv) e.push_back({s(k), v});
    return YamlValue::mapping(std::move(e));
}
}  // namespace

TEST(FrontMatterExtras, StripWikiLinkMarker) {
    struct Case {
        YamlValue value;
        std::optional<std::string> want;
    };
    // A bare string passes by its length: 26 characters are kept as they are, even with a leading
    // space, and 27 are refused. Inside a marker the text is trimmed, cut at the bar, and needs
    // the closing arrow. A tag around the value is looked through.
    const std::vector<Case> cases = {
        {s("<!--wl:" + kId + "|Old Mill-->"), kId},
        {s("<!--wl: " + kId + " -->"), kId},
        {s("<!--wl:" + kId + "-->trailing text"), kId},
        {s("<!--wl:" + kId), std::nullopt},
        {s("<!--wl:short-->"), std::nullopt},
        {s(kId), kId},
        {s(kId + "X"), std::nullopt},
        {s(" " + kId.substr(1)), " " + kId.substr(1)},  // bare texts are not trimmed
        {YamlValue::integer(std::uint64_t{5}), std::nullopt},
        {YamlValue::tagged("!t", s("<!--wl:" + kId + "-->")), kId},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_wl_marker(c.value), c.want) << emit_yaml(c.value);
}

TEST(FrontMatterExtras, RelationshipsAndReferenceLists) {
    ExtraMap extra;
    extra["relationships"] = YamlValue::sequence({
        map({{"target", s(kId)}, {"type", s("ally")}, {"forwardLabel", s("helps")}, {"reverseLabel", s("")}}),
        map({{"target", s(kId)}}),                             // no type
        map({{"target", s(kId)}, {"type", s("")}}),            // empty type
        s("just a string"),                                    //
        map({{"target", s("short")}, {"type", s("x")}}),       // no id
        YamlValue::tagged("!r", map({{"target", s("<!--wl:" + kId + "|L-->")}, {"type", s("rival")}})),
    });
    // Two of the six entries survive. An empty reverseLabel reads as no label, while an empty type
    // drops its entry.
    auto rels = relationships_from_meta(extra);
    ASSERT_EQ(rels.size(), 2u);
    EXPECT_EQ(rels[0], (FrontMatterRelationship{kId, "ally", "helps", std::nullopt}));
    EXPECT_EQ(rels[1], (FrontMatterRelationship{kId, "rival", std::nullopt, std::nullopt}));

    extra["relationships"] = map({{"target", s(kId)}, {"type", s("ally")}});
    EXPECT_TRUE(relationships_from_meta(extra).empty());

    extra["beats_fulfilled"] = YamlValue::sequence({s(kId), s("x"), s("<!--wl:" + kId + "-->"), YamlValue::null()});
    EXPECT_EQ(ref_list_from_meta(extra, "beats_fulfilled"), (std::vector<std::string>{kId, kId}));
    // A tag around the list itself hides it, unlike the tag around a single relationship entry
    // above.
    extra["tagged_list"] = YamlValue::tagged("!l", YamlValue::sequence({s(kId)}));
    EXPECT_TRUE(ref_list_from_meta(extra, "tagged_list").empty());
    EXPECT_TRUE(ref_list_from_meta(extra, "missing").empty());
    ASSERT_NE(extra_value(extra, "beats_fulfilled"), nullptr);
    EXPECT_EQ(extra_value(extra, "Beats_fulfilled"), nullptr);
}

TEST(FrontMatterExtras, QuickScans) {
    EXPECT_EQ(front_matter_block("---\nid: X\n---\nbody"), "id: X");
    EXPECT_EQ(front_matter_block("---\n\n---\n"), "");
    EXPECT_EQ(front_matter_block("---\r\nid: X\r\n---\r\n"), std::nullopt);
    EXPECT_EQ(front_matter_block("---\n---\n"), std::nullopt);
    // The search for the end starts after the opening fence and needs only a line feed and three
    // dashes, so the second line is content and the four dashes close the block.
    EXPECT_EQ(front_matter_block("---\n---\nx\n---- later\n"), "---\nx");
    EXPECT_EQ(front_matter_block("---\nid: X\n" + std::string(3000, 'a') + "\n---\n"), std::nullopt);

    // The first id line has 25 characters and is passed over, as is the empty status line; both
    // scans go on to a later line.
    std::string file = "---\nid: " + kId.substr(1) + "\n  id: " + kId + "\nid:  " + kId + " \nstatus:\n"
                       "status: \"final\"\n---\n";
    EXPECT_EQ(quick_id(file), kId);
    EXPECT_EQ(quick_id("---\nid: \"" + kId + "\"\n---\n"), std::nullopt);
    EXPECT_EQ(quick_field(file, "status:"), "final");
    EXPECT_EQ(quick_field("---\nstatus:\n---\n", "status:"), std::nullopt);
    EXPECT_EQ(quick_field("---\nlabel: a\\tb\n---\n", "label:"), "a\\tb");
    EXPECT_EQ(quick_field("---\nLabel: a\n---\n", "label:"), std::nullopt);

    // The head stops before a character cut at byte 2048.
    std::string head(2047, 'a');
    // The two bytes of this character sit at indexes 2047 and 2048, so a cut at 2048 would keep
    // only half of it.
    head += "\xC3\xA9";
    EXPECT_EQ(head_text(head), std::string(2047, 'a'));
    EXPECT_EQ(head_text("ok\xFFmore"), "ok");
}

TEST(FrontMatterExtras, WikiLinkTargetsInABody) {
    std::string body = "See <!--wl: " + kId + " |Old Mill--> and <!--wl:abc-->, again <!--wl:" + kId +
                       "-->, then <!--wl:" + kId + " never closed";
    EXPECT_EQ(wiki_link_targets(body), (std::vector<std::string>{kId, kId}));
    EXPECT_TRUE(wiki_link_targets("no links").empty());
}
