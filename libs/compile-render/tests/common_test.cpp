// The pieces every renderer shares: XML text, header and footer placeholders, the page clamps and
// the paragraph model.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common.hpp"

using namespace vantrel::compile_render;
using vantrel::compile_service::PagedProfile;
using B = ManuscriptBlock::Kind;

TEST(XmlText, EscapesAndDropsWhatXmlCannotHold) {
    const std::pair<std::string, std::string> cases[] = {
        {"a < b & \"c\" > d", "a &lt; b &amp; &quot;c&quot; &gt; d"},
        {"tab\tline\nret\r", "tab\tline\nret\r"},
        {std::string("nul\0x", 5), "nulx"},
        {"bell\x07 esc\x1B", "bell esc"},
        {"\xEF\xBF\xBE\xEF\xBF\xBF|\xEF\xBF\xBD", "|\xEF\xBF\xBD"},  // U+FFFE, U+FFFF dropped; U+FFFD kept
        {"\xED\xA0\x80 lone surrogate", " lone surrogate"},
        {"bad \xC3 byte", "bad  byte"},
        {"caf\xC3\xA9 \xF0\x9F\x93\x96", "caf\xC3\xA9 \xF0\x9F\x93\x96"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(xml_escape(in), out) << in;
}

TEST(Zones, PlaceholdersAndMetadata) {
    ManuscriptMeta meta{.title = "T", .author = "A", .author_sort = "", .publisher = "P"};
    auto show = [&](std::string_view zone) {
        std::string out;
        for (const ZonePiece& p : zone_pieces(zone, meta))
            out += p.kind == ZonePiece::Kind::Page ? "[P]" : p.kind == ZonePiece::Kind::Total ? "[T]" : p.text;
        return out;
    };
    EXPECT_EQ(show("<$p> / <$total>"), "[P] / [T]");
    EXPECT_EQ(show("Page {page} of {total}"), "Page [P] of [T]");
    EXPECT_EQ(show("{title} by {author}{date}"), "T by A");
    EXPECT_EQ(show("<$projecttitle>, <$authorsort>, <$publisher>"), "T, A, P");
    EXPECT_EQ(show("<$n> {other} <$p"), "<$n> {other} <$p");
}

TEST(PageGeometry, ClampsEveryValue) {
    PagedProfile p;
    PageGeometry g = page_geometry(p);
    EXPECT_NEAR(g.left, 72.0, 0.01);
    EXPECT_NEAR(g.font_size, 12.0, 1e-9);
    const float inf = std::numeric_limits<float>::infinity();
    for (float v : {0.0f, -3.0f, 1e30f, inf, -inf, std::nanf("")}) {
        p.font_size_pt = p.line_height = v;
        p.margin_top_cm = p.margin_bottom_cm = p.margin_left_cm = p.margin_right_cm = v;
        g = page_geometry(p);
        EXPECT_GE(g.left, 0.0);
        EXPECT_GE(g.text_width(), 28.0) << v;  // at least 10 mm of text
        EXPECT_GE(g.text_height(), 28.0) << v;
        EXPECT_GE(g.font_size, 1.0);
        EXPECT_LE(g.font_size * 1.15 * g.line_height, g.text_height()) << v;
        EXPECT_GT(g.line_height, 0.0);
    }
}

TEST(Paragraphs, FromBlocks) {
    std::vector<ManuscriptBlock> blocks{{B::Heading, "H", 0},     {B::Heading, "Deep", 200},
                                        {B::Markdown, "1. a\n2. b\n\n\nx\n3. c\n***"},
                                        {B::SeparatorImage, "nope"}, {B::SeparatorImage, "modern-rule"}};
    auto paras = paragraphs_of(blocks);
    std::vector<std::string> kinds;
    for (const Para& p : paras) {
        std::string k = std::to_string(static_cast<int>(p.kind));
        if (p.kind == Para::Kind::Heading) k += "h" + std::to_string(p.level);
        if (p.kind == Para::Kind::Numbered) k += "n" + std::to_string(p.number);
        kinds.push_back(k);
    }
    // Levels clamp to 1..6; numbers restart after anything else; unknown pictures are left out.
    EXPECT_EQ(kinds, (std::vector<std::string>{"1h1", "1h6", "4n1", "4n2", "7", "0", "4n1", "6", "9"}));
}

TEST(LanguageTag, PlainTagsOnly) {
    const std::pair<const char*, const char*> cases[] = {{"es", "es"}, {"pt-BR", "pt-BR"}, {"", "en"}, {"e", "en"},
                                                         {"en\"><x", "en"}, {"1a", "en"}};
    for (auto [in, out] : cases) EXPECT_EQ(language_tag(ManuscriptMeta{.language = in}), out) << in;
}

// Marks take the numbers of their notes in the order the marks come, through the whole book;
// labels belong to their document; an unmatched mark and a definition's own mark stay as written, and a
// definition no mark takes (or a label's second one) is still a note, last.
TEST(Paragraphs, NotesFollowTheirDocument) {
    std::vector<ManuscriptBlock> blocks{
        {B::Markdown, "[^z]: Zed.\nOne[^a] two[^z] three[^a] four[^none].\n[^a]: Ay [^z].\n[^a]: Second ay.\n[^lone]: Alone."},
        {B::Markdown, "Again[^a]."},
        {B::Markdown, "Last[^a].\n\n[^a]: Other ay."}};
    std::vector<std::string> got;
    for (const Para& p : paragraphs_of(blocks)) {
        std::string s = std::to_string(p.block) + (p.kind == Para::Kind::Note ? " note " + std::to_string(p.number) + ":" : " ");
        for (const InlineRun& r : p.runs) s += r.note.empty() ? r.text : "<" + r.note + ">";
        got.push_back(s);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"0 One<1> two<2> three<1> four[^none].", "0 note 1:Ay [^z].", "0 note 2:Zed.",
                                             "0 note 3:Second ay.", "0 note 4:Alone.", "1 Again[^a].", "2 Last<5>.",
                                             "2 note 5:Other ay."}));
}
