#include <gtest/gtest.h>

#include "vantrel/doc_import/blocks.hpp"

using namespace vantrel::doc_import;
using K = DocInline::Kind;

namespace {
DocInline T(std::string s) { return DocInline::make_text(std::move(s)); }
DocBlock P(std::string s) { return DocBlock::paragraph({T(std::move(s))}); }
}  // namespace

TEST(EmitMarkdown, ParagraphStartAndTextEscapes) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"1. one", "1\\. one\n"},
        {"12. x", "12\\. x\n"},
        {"1.5 x", "1.5 x\n"},
        {"# x", "\\# x\n"},
        {"#", "\\#\n"},
        {"#x", "#x\n"},
        {"####### x", "####### x\n"},
        {"-1", "\\-1\n"},
        {"> q", "\\> q\n"},
        {"+ a", "\\+ a\n"},
        {"+1", "+1\n"},
        {"snake_case", "snake\\_case\n"},  // the manuscript reads every "_" as emphasis
        {"_lead and trail_", "\\_lead and trail\\_\n"},
        {"a * b", "a \\* b\n"},
        {"[x] `c` ~s~ \\", "\\[x\\] \\`c\\` \\~s\\~ \\\\\n"},
        {"caf\u00e9_\u00e9t\u00e9", "caf\u00e9\\_\u00e9t\u00e9\n"},
        // Every line start is guarded: the manuscript reads each line as a block.
        {"a\n- b\n  # c\n12) d\n+1. e\n<!--align:center-->", "a\n\\- b\n  \\# c\n12\\) d\n\\+1. e\n\\<!--align:center-->\n"},
        {"1.", "1\\.\n"},
        {"a\n===\nb", "a\n\\===\nb\n"},
        // References and tags that the text only names stay text.
        {"AT&T &amp; &#42; a|b <b> <!--x--> <http://e.org> 1 < 2 & 3", "AT&T \\&amp; \\&#42; a\\|b \\<b> \\<!--x--> \\<http://e.org> 1 < 2 & 3\n"},
        {"#\u00a0x", "\\#\u00a0x\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(emit_markdown({P(c.in)}), c.out) << c.in;
}

TEST(EmitMarkdown, Blocks) {
    EXPECT_EQ(emit_markdown({}), "");
    EXPECT_EQ(emit_markdown({DocBlock::rule()}), "---\n");
    EXPECT_EQ(emit_markdown({DocBlock::heading(0, {T("a")}), DocBlock::heading(9, {T("b")}), DocBlock::heading(2, {})}),
              "# a\n\n###### b\n\n## \n");
    // Heading text gets no paragraph-start escapes.
    EXPECT_EQ(emit_markdown({DocBlock::heading(1, {T("1. x")})}), "# 1. x\n");
    // Inline kinds, nested, and link targets with parentheses.
    EXPECT_EQ(emit_markdown({DocBlock::paragraph(
                  {DocInline::wrap(K::Bold, {DocInline::wrap(K::Italic, {DocInline::wrap(K::Strike, {T("x")})})}),
                   T(" "), DocInline::wrap(K::Bold, {T("a")}), DocInline::wrap(K::Bold, {T("b")}), T(" "),
                   DocInline::link("http://e.org/a_(b)", {T("l*nk")}), DocInline::image("s_1", "a*t")})}),
              "***~~x~~*** **ab** [l\\*nk](http://e.org/a_\\(b\\))![a*t](s_1)\n");
    // A first inline that is not text: no start escapes for what follows.
    EXPECT_EQ(emit_markdown({DocBlock::paragraph({DocInline::wrap(K::Bold, {T("- x")}), T("- y")})}), "**- x**- y\n");
    // Trailing line feeds collapse to one.
    EXPECT_EQ(emit_markdown({P("a\n\n")}), "a\n");
    // An empty list between two paragraphs writes nothing.
    EXPECT_EQ(emit_markdown({P("a"), DocBlock::list(false, {}), P("b")}), "a\n\n\nb\n");
}

TEST(EmitMarkdown, ListsAndQuotes) {
    std::vector<std::vector<DocBlock>> ten;
    for (int i = 1; i <= 10; ++i) ten.push_back({P("i" + std::to_string(i))});
    ten[0].push_back(P("second"));
    std::string md = emit_markdown({DocBlock::list(true, ten)});
    EXPECT_TRUE(md.starts_with(" 1. i1\n\n    second\n 2. i2\n")) << md;
    EXPECT_TRUE(md.ends_with(" 9. i9\n10. i10\n")) << md;

    DocBlock nested = DocBlock::list(false, {{P("a"), DocBlock::list(false, {{P("b")}, {P("c")}})}, {}});
    EXPECT_EQ(emit_markdown({nested}), "- a\n\n  - b\n  - c\n- \n");

    EXPECT_EQ(emit_markdown({DocBlock::quote({P("one"), P("two")})}), "> one\n>\n> two\n");
    EXPECT_EQ(emit_markdown({DocBlock::quote({})}), ">\n");
    EXPECT_EQ(emit_markdown({DocBlock::image("p", "")}), "![](p)\n");
}

// Runs of one emphasis side by side are written as one, the spaces at their edges outside the
// marks; emphasis of white space alone is plain.
TEST(EmitMarkdown, NeighbouringEmphasisIsOne) {
    auto I = [](std::vector<DocInline> c) { return DocInline::wrap(K::Italic, std::move(c)); };
    auto B = [](std::vector<DocInline> c) { return DocInline::wrap(K::Bold, std::move(c)); };
    const std::pair<std::vector<DocInline>, const char*> cases[] = {
        {{I({T("being")}), I({T(" ")}), I({T("created")})}, "*being created*\n"},
        {{T("x "), I({T("being ")}), I({T("created")}), T(".")}, "x *being created*.\n"},
        {{I({T(" lead")}), T("|"), B({T("trail \n")}), T("z")}, " *lead*\\|**trail** \nz\n"},
        {{T("a"), B({T(" ")}), T("b"), I({B({T("x")})}), I({B({T("y")})})}, "a b***xy***\n"},
        {{I({}), T("plain")}, "plain\n"},
    };
    for (const auto& [inlines, md] : cases) EXPECT_EQ(emit_markdown({DocBlock::paragraph(inlines)}), md) << md;
}

// A paragraph of three or more asterisks and spaces alone is a scene break, written as the
// manuscript's rule; asterisks beside other text stay text.
TEST(FinishDocument, AsteriskLinesAreSceneBreaks) {
    auto doc = finish_document({P("One."), P("* * * * *"), DocBlock::paragraph({DocInline::wrap(K::Italic, {T("***")})}),
                                P("* *"), P("* * * x")},
                               {}, {});
    ASSERT_TRUE(doc);
    EXPECT_EQ(emit_markdown(doc.doc->blocks), "One.\n\n---\n\n---\n\n\\* \\*\n\n\\* \\* \\* x\n");
    EXPECT_EQ(doc.doc->report.paragraphs, 3u);
}

TEST(LiftAndCount, ImagesLeaveParagraphs) {
    std::vector<DocBlock> in = {
        DocBlock::paragraph({T("a"), DocInline::image("x", ""), T("b")}),
        DocBlock::paragraph({DocInline::wrap(K::Bold, {DocInline::image("y", "")})}),
        DocBlock::heading(1, {DocInline::image("z", "")}),
        DocBlock::paragraph({}),
        DocBlock::list(false, {{P("i"), DocBlock::list(true, {{P("j")}})}, {DocBlock::paragraph({DocInline::image("w", "")})}}),
        DocBlock::quote({P("q")}),
    };
    auto out = lift_images(in);
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[0], P("a"));
    EXPECT_EQ(out[1], DocBlock::image("x", ""));
    EXPECT_EQ(out[2], P("b"));
    EXPECT_EQ(out[3].kind, DocBlock::Kind::Paragraph);  // the image inside bold stays inline
    EXPECT_EQ(out[4].kind, DocBlock::Kind::Heading);
    EXPECT_EQ(out[5].items[1], std::vector<DocBlock>{DocBlock::image("w", "")});
    ImportReport r;
    count_blocks(r, out);
    EXPECT_EQ(r.headings, 1u);
    EXPECT_EQ(r.paragraphs, 6u);  // a, b, bold, i, j, q
    EXPECT_EQ(r.lists, 2u);
    EXPECT_EQ(r.images, 3u);  // x, the one in bold, w; not the heading's

    auto empty = finish_document({DocBlock::paragraph({})}, {}, {DroppedKind::Table});
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.error.text(), "the document contains no content that could be imported");
    EXPECT_EQ(DocImportError::invalid("odt", "missing content.xml").text(), "not a valid odt file: missing content.xml");
    EXPECT_EQ(DocImportError::io("boom").text(), "io error: boom");
    EXPECT_EQ(dropped_kind_names({DroppedKind::Table, DroppedKind::Table, DroppedKind::Footnote}),
              (std::vector<std::string>{"table", "table", "footnote"}));
    EXPECT_EQ(image_placeholder(10), "placeholder:10\u27E7");
}
