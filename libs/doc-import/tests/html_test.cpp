#include <gtest/gtest.h>

#include <optional>

#include "vantrel/doc_import/readers.hpp"

using namespace vantrel::doc_import;

namespace {

std::string md(const std::string& html, DocumentRead* out = nullptr) {
    auto r = read_html_document(html);
    EXPECT_TRUE(r) << html;
    if (!r) return "";
    if (out) *out = *r.doc;
    return emit_markdown(r.doc->blocks);
}

}  // namespace

TEST(HtmlReader, BlocksAndInlines) {
    struct Case {
        const char* html;
        const char* md;
    } cases[] = {
        {"<p>Hello <b>world</b>!</p>", "Hello **world**!\n"},
        {"<h2>Scene</h2><h2></h2><p></p>", "## Scene\n"},
        {"Loose text <b>bold</b> tail", "Loose text\n\n**bold**\n\ntail\n"},
        {"<p>   </p>", "   \n"},
        {"<b></b>", ""},
        {"<p><b><i>both</i></b> <s>x</s><del>y</del><strike>z</strike></p>", "***both*** ~~xyz~~\n"},
        {"<p>a<br>b</p>", "a\nb\n"},
        {"<p><span><b>only</b></span> <span>t <b>b</b></span> <u>under</u></p>", "**only** t b under\n"},
        // An anchor without a target is no link, also when the parser lets it run to the end of
        // the paragraph; one with an empty target still is.
        {"<p><a href=\"http://e.org/(x)\">go</a> <a>none</a> <a href=\"\">e</a></p>", "[go](http://e.org/\\(x\\)) none [e]()\n"},
        {"<p>Before <a id=\"sec\"/>the rest <i>of it</i>.</p>", "Before the rest *of it*.\n"},
        {"<a id=\"top\"></a><a name=\"n\">Loose</a>", "Loose\n"},
        // Preformatted text is a code block, its lines, spaces and markup characters as written.
        {"<pre>\nint  a*b;\n  # x_y\n</pre><p>after</p>", "```\nint  a*b;\n  # x_y\n```\n\nafter\n"},
        {"<ul><li><p>one</p><pre>c</pre></li></ul>", "- one\n\n  ```\n  c\n  ```\n"},
        {"<ul><li>a</li><li><p>p</p><ul><li>n</li></ul></li></ul><ol><li>1</li></ol>", "- a\n- p\n\n  - n\n\n1. 1\n"},
        {"<ul>text<span>x</span></ul><ol><li></li></ol>", "1. \n"},
        {"<ul><li><div>inline</div> div</li></ul>", "- inline div\n"},
        {"<li>stray</li>", "stray\n"},  // an item outside a list is an unsupported construct
        {"<blockquote><p>q1</p><p>q2</p></blockquote><hr>", "> q1\n>\n> q2\n\n---\n"},
        {"<head><title>T</title><script>var x;</script><style>p{}</style></head><p>body</p>", "body\n"},
        {"<p>a<script>no</script>b</p>", "ab\n"},
        {"<img src=\"http://e.org/p.png\" alt=\"alt\"><p>x<img src=\"\">y</p>", "![alt](http://e.org/p.png)\n\nx\n\n![]()\n\ny\n"},
        {"<p>Tom &amp; Jerry&nbsp;&#8217;s</p>", "Tom & Jerry\u00a0\u2019s\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(md(c.html), c.md) << c.html;
}

TEST(HtmlReader, UnsupportedConstructsAndCounts) {
    DocumentRead doc;
    EXPECT_EQ(md("<table><tr><td>c1</td><td>c2</td></tr></table><h7>seven</h7><pre>code</pre>", &doc),
              "c1\n\nc2\n\nseven\n\n```\ncode\n```\n");
    // table, tbody (added by the parser), tr, td, td, h7 (the preformatted text is a code block)
    EXPECT_EQ(doc.report.dropped.size(), 6u);
    for (auto k : doc.report.dropped) EXPECT_EQ(k, DroppedKind::UnsupportedConstruct);

    EXPECT_EQ(md("<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul><h1>H</h1>", &doc), "- a\n\n  - b\n- c\n\n# H\n");
    EXPECT_EQ(doc.report.lists, 2u);
    EXPECT_EQ(doc.report.headings, 1u);
    EXPECT_EQ(doc.report.paragraphs, 3u);

    auto empty = read_html_document("<html><head><title>x</title></head><body> <p></p> </body></html>");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error.text(), "the document contains no content that could be imported");
}

TEST(HtmlReader, DataUrlPictures) {
    DocumentRead doc;
    std::string html =
        "<p>a<img src=\"data:image/png;base64,iVBORw0KGgo=\" alt=\"first\">b</p>"
        "<img src=\"data:image/jpeg;base64,/9j/\">"
        "<img src=\"data:image/svg+xml;base64,PHN2Zz4=\">"
        "<img src=\"data:image/png;base64,iVBO\nRw0K\">"   // wrapped: refused
        "<img src=\"data:image/png;base64,QQ=\">"           // bad length
        "<img src=\"data:image/png;base64,QR==\">"          // leftover bits
        "<img src=\"data:image/png,raw\">"                  // not Base64: a reference
        "<img src=\"data:nocomma\">"
        "<img>";
    std::string out = md(html, &doc);
    EXPECT_EQ(out,
              "a\n\n![first](placeholder:0\u27E7)\n\nb\n\n![](placeholder:1\u27E7)\n\n![](placeholder:2\u27E7)\n\n"
              "![](data:image/png,raw)\n");
    ASSERT_EQ(doc.images.size(), 3u);
    EXPECT_EQ(doc.images[0].extension, "png");
    EXPECT_EQ(doc.images[0].bytes, "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(doc.images[1].extension, "jpg");
    EXPECT_EQ(doc.images[1].bytes, "\xff\xd8\xff");
    EXPECT_EQ(doc.images[2].extension, "png");
    EXPECT_EQ(doc.images[2].bytes, "<svg>");
    EXPECT_EQ(doc.report.images, 4u);
}

TEST(HtmlReader, DeepNestingIsReadFlat) {
    std::string html;
    for (int i = 0; i < 20000; ++i) html += "<div>";
    html += "deep <b>text</b>";
    std::string inl = "<p>";
    for (int i = 0; i < 20000; ++i) inl += "<span>";
    inl += "inline";
    DocumentRead doc;
    std::string out = md(html + "</div><p>after</p>" + inl, &doc);
    EXPECT_NE(out.find("deep text"), std::string::npos) << out.substr(0, 200);
    EXPECT_NE(out.find("inline"), std::string::npos);
}

// Before parsing, nesting deeper than the bound is taken out tag by tag, text kept; what cannot
// pile up (paragraphs, list items, cells, void elements), comments and script text pass as they are.
TEST(HtmlNestingBound, TakesOutOnlyTheTagsBeyondTheBound) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const std::vector<Case> cases = {
        {"<div><div>a</div></div>", std::nullopt},
        {"<div><span><b>a</b>b</span>c</div>", "<div><span>ab</span>c</div>"},
        {"<DIV><Div class='x>y'><I>a</I></div></DIV>", "<DIV><Div class='x>y'>a</div></DIV>"},
        {"<div><div><p>a<p>b<li>c<br><img src=x><td>d</div></div>", std::nullopt},
        {"<div><div><!-- <b> --><script>if (a<b) x = '<i>';</script>t</div></div>", std::nullopt},
        {"<div><div><b/>x</div></div>", std::nullopt},
        // An end tag without an open element of its name goes once the bound is reached.
        {"<div><div><b>x</i></b></div></div>", "<div><div>x</div></div>"},
        {"<div></i></div>", std::nullopt},
        // An end tag closes what was left open inside its element, so siblings do not pile up.
        {"<div><span>a</div><div><span>b</div><div><span>c</div>", std::nullopt},
        // Once the open elements are closed again, a stray end tag is left to the parser.
        {"<!DOCTYPE html><div><div><div>deep</div></div></div>", "<!DOCTYPE html><div><div>deep</div></div></div>"},
        {"<div><div>x<b", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(bound_html_nesting(c.in, 2), c.out) << c.in;
}

// A document nested 100,000 levels deep reads in proportion to its length: every word is kept.
TEST(HtmlReader, HundredThousandLevelsKeepTheirText) {
    std::string html = "<p>first</p>";
    for (int i = 0; i < 100000; ++i) html += i % 2 ? "<div>" : "<b>";
    html += "middle";
    for (int i = 0; i < 100000; ++i) html += i % 2 ? "</b>" : "</div>";
    html += "<p>last</p>";
    DocumentRead doc;
    const std::string out = md(html, &doc);
    EXPECT_TRUE(out.starts_with("first\n")) << out.substr(0, 200);
    EXPECT_NE(out.find("middle"), std::string::npos) << out.substr(0, 200);
    EXPECT_TRUE(out.ends_with("last\n")) << out.substr(out.size() > 200 ? out.size() - 200 : 0);
}

TEST(HtmlReader, InvalidUtf8IsReplaced) {
    EXPECT_EQ(md("<p>caf\xe9</p>"), "caf\xEF\xBF\xBD\n");
}
