/*
 * Checks how docx packages become document blocks, by reading small archives built in memory and
 * comparing the markdown written from the result. Most tests compose runs with r, paragraphs with
 * p and a package with docx, then pass the bytes through markdown_of, which reads them and emits
 * the blocks. The report and the extracted images are checked beside the text where they matter.
 * The failure cases call the reader directly to look at its error, and two inputs come from the
 * Python and pandoc helpers instead of handwritten XML.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "vantrel/doc_import/readers.hpp"

using namespace vantrel::doc_import;
using doc_import_test::make_zip;

namespace {

// Declared once on the root element, so snippets can use the w, r and a prefixes freely; the text
// box test declares its further prefixes on the elements that need them.
const char* kNs =
    R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
    R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")";

// The body goes in as raw XML, so a test must write its own escapes, such as &amp; for an
// ampersand.
std::string document(const std::string& body) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document ") + kNs +
           "><w:body>" + body + "</w:body></w:document>";
}

std::string rels(const std::string& items) {
    return "<?xml version=\"1.0\"?><Relationships "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
           items + "</Relationships>";
}

// The relationships part is written only when rel_items is not empty, which lets a test read the
// same body with and without it. Further parts, such as pictures or styles, come in through more
// under their full entry names.
std::string docx(const std::string& body, const std::string& rel_items = "",
                 std::vector<std::pair<std::string, std::string>> more = {}) {
    std::vector<std::pair<std::string, std::string>> entries = {{"word/document.xml", document(body)}};
    if (!rel_items.empty()) entries.emplace_back("word/_rels/document.xml.rels", rels(rel_items));
    for (auto& e : more) entries.push_back(std::move(e));
    return make_zip(entries);
}

std::string p(const std::string& inner, const std::string& ppr = "") {
    return "<w:p>" + (ppr.empty() ? "" : "<w:pPr>" + ppr + "</w:pPr>") + inner + "</w:p>";
}
// The text is not escaped here. The xml:space attribute marks spaces at the edges as significant,
// and many tests rely on them to separate neighbouring runs.
std::string r(const std::string& text, const std::string& rpr = "") {
    return "<w:r>" + (rpr.empty() ? "" : "<w:rPr>" + rpr + "</w:rPr>") + "<w:t xml:space=\"preserve\">" + text +
           "</w:t></w:r>";
}

// Uses EXPECT and an early return because the fatal ASSERT macros work only in functions returning
// void. On failure the result is an empty string and out stays untouched, so the caller's own
// comparisons fail as well.
std::string markdown_of(const std::string& bytes, DocumentRead* out = nullptr) {
    auto res = read_docx_document(bytes);
    EXPECT_TRUE(res) << res.error.text();
    if (!res) return "";
    if (out) *out = *res.doc;
    return emit_markdown(res.doc->blocks);
}

}  // namespace

TEST(DocxReader, RunsStylesListsAndToggles) {
    std::string body =
        p(r("Title text"), "<w:pStyle w:val=\"Title\"/>") +
        p(r("Sub"), "<w:pStyle w:val=\"HEADING2\"/>") +
        p(r("Not a heading"), "<w:pStyle w:val=\"Subtitle\"/>") +
        p("", "<w:pStyle w:val=\"Heading3\"/>") +  // an empty heading still counts
        p(r("bold", "<w:b/>") + r(" off", "<w:b w:val=\"off\"/>") + r(" On", "<w:b w:val=\"Off\"/>") +
          r("all", "<w:b/><w:i/><w:strike/>")) +
        p("<w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:tab/><w:t>c &amp; d &#233;&nbsp;</w:t></w:r>") +
        p("") +  // an empty plain paragraph leaves nothing
        p(r("one"), "<w:numPr><w:ilvl w:val=\"0\"/></w:numPr>") + p(r("two"), "<w:numPr/>") + p("") +
        p(r("three"), "<w:numPr/>") + p(r("after")) +
        p(r("heading wins"), "<w:pStyle w:val=\"heading1\"/><w:numPr/>");
    DocumentRead doc;
    std::string md = markdown_of(docx(body), &doc);
    // The off value is matched by exact case: "off" ends bold, but "Off" leaves it on. So " On" is
    // bold and shares one pair of marks with the bold run after it, its leading space moved
    // outside. The &nbsp; reference, which XML does not predefine, leaves nothing, and the empty
    // paragraph between "two" and "three" does not split the list.
    EXPECT_EQ(md,
              "# Title text\n\n## Sub\n\nNot a heading\n\n### \n\n**bold** off **On*~~all~~***\n\n"
              "a\nb\tc & d \u00e9\n\n- one\n- two\n- three\n\nafter\n\n# heading wins\n");
    // Title, Sub, the empty Heading3 and "heading wins"; the last also has list properties but is
    // not counted as a list item.
    EXPECT_EQ(doc.report.headings, 4u);
    EXPECT_EQ(doc.report.lists, 1u);
    EXPECT_EQ(doc.report.paragraphs, 7u);  // 4 plain + 3 list items
    EXPECT_TRUE(doc.report.dropped.empty());
}

// Case is ignored, and so are a space before the digit and words after it. Small numbers are
// clamped to 1 through 6, so 0 gives 1 and 12 gives 6, yet 300 yields no level at all. A bare
// "heading" has no level either, while "title" needs no number.
TEST(DocxReader, HeadingLevelsOfStyles) {
    EXPECT_EQ(heading_level_of_style("Heading2"), 2);
    EXPECT_EQ(heading_level_of_style("heading0"), 1);
    EXPECT_EQ(heading_level_of_style("heading12"), 6);
    EXPECT_EQ(heading_level_of_style("TITLE"), 1);
    EXPECT_EQ(heading_level_of_style("Heading 4 Char"), 4);
    EXPECT_FALSE(heading_level_of_style("heading"));
    EXPECT_FALSE(heading_level_of_style("headingabc"));
    EXPECT_FALSE(heading_level_of_style("heading300"));
    EXPECT_FALSE(heading_level_of_style("Subtitle"));
}

// Dropped content leaves an entry in the report for each occurrence, in document order. Inserted
// text is left out just like deleted text, so one insertion and one deletion make two tracked
// changes. A table inside a table adds no entry of its own, and an endnote is reported under the
// footnote kind, giving three footnotes from two footnote references and one endnote reference.
TEST(DocxReader, DropsTablesTrackedChangesAndNotes) {
    std::string body =
        p(r("before ") + "<w:ins><w:r><w:t>inserted</w:t></w:r></w:ins>" + r("after") +
          "<w:del><w:r><w:delText>gone</w:delText></w:r></w:del>") +
        "<w:tbl><w:tr><w:tc>" + p(r("cell")) + "<w:tbl><w:tr><w:tc>" + p(r("inner")) +
        "</w:tc></w:tr></w:tbl></w:tc></w:tr></w:tbl>" +
        p(r("x") + "<w:r><w:footnoteReference w:id=\"1\"/></w:r><w:r><w:footnoteReference w:id=\"2\"/></w:r>"
                   "<w:r><w:endnoteReference w:id=\"1\"/></w:r>");
    DocumentRead doc;
    EXPECT_EQ(markdown_of(docx(body), &doc), "before after\n\nx\n");
    EXPECT_EQ(dropped_kind_names(doc.report.dropped),
              (std::vector<std::string>{"tracked change", "tracked change", "table", "footnote", "footnote", "footnote"}));

    // A body that is a table only: nothing left.
    auto only_table = read_docx_document(docx("<w:tbl><w:tr><w:tc>" + p(r("cell")) + "</w:tc></w:tr></w:tbl>"));
    ASSERT_FALSE(only_table);
    EXPECT_EQ(only_table.error.text(), "the document contains no content that could be imported");
}

// A text box comes as alternate content: the drawing (the choice) and the same text again for
// older readers (the fallback), inside a run of the paragraph that anchors it. Its text is read
// once, as a paragraph of its own, and the anchoring paragraph keeps its words and formatting.
TEST(DocxReader, TextBoxIsReadOnceAndKeepsItsAnchorWhole) {
    // The same paragraph stands in both the choice and the fallback, so reading both branches
    // would show "Box text" twice.
    const std::string box_paragraph = p(r("Box text", "<w:i/>"));
    const std::string box =
        "<w:r><mc:AlternateContent xmlns:mc=\"mc\"><mc:Choice Requires=\"wps\"><w:drawing><wp:anchor xmlns:wp=\"wp\">"
        "<a:graphic><a:graphicData><wps:wsp xmlns:wps=\"wps\"><wps:txbx><w:txbxContent>" + box_paragraph +
        "</w:txbxContent></wps:txbx></wps:wsp></a:graphicData></a:graphic></wp:anchor></w:drawing></mc:Choice>"
        "<mc:Fallback><w:pict><v:shape xmlns:v=\"v\"><v:textbox><w:txbxContent>" + box_paragraph +
        "</w:txbxContent></v:textbox></v:shape></w:pict></mc:Fallback></mc:AlternateContent></w:r>";
    const std::string body = p(r("Before ") + box + r("after", "<w:b/>"), "<w:pStyle w:val=\"Heading2\"/>") +
                             p(r("Next"));
    DocumentRead doc;
    // The box's paragraph comes out ahead of the heading that anchors it. The heading stays one
    // block although the box sits between its two runs, and the italic of the box does not spread
    // to them.
    EXPECT_EQ(markdown_of(docx(body), &doc), "*Box text*\n\n## Before **after**\n\nNext\n");
    EXPECT_EQ(doc.report.headings, 1u);
    EXPECT_EQ(doc.report.paragraphs, 2u);
}

TEST(DocxReader, LinksAndPictures) {
    const std::string png = doc_import_test::tiny_png();
    // The four targets cover different ways to resolve: an external address with an escaped
    // ampersand, a path relative to the word folder, a path that climbs out of that folder to an
    // entry the package does not hold, and a path from the package root.
    std::string rel_items =
        R"x(<Relationship Id="rId1" Type="hyperlink" Target="http://example.org/?a=1&amp;b=(2)" TargetMode="External"/>)x"
        R"(<Relationship Id="rId2" Type="image" Target="media/image1.PNG"/>)"
        R"(<Relationship Id="rId3" Type="image" Target="../outside.png"/>)"
        R"(<Relationship Id="rId4" Type="image" Target="/word/media/noext"/>)";
    auto blip = [](const char* id) {
        return std::string("<w:r><w:drawing><a:graphic><a:blip r:embed=\"") + id + "\"/></a:graphic></w:drawing></w:r>";
    };
    // Holds a link around text and a picture, a link with only an internal anchor, which becomes
    // plain text, and a link with no content, which is still written with empty brackets. The
    // paragraph with only the unresolved rId3 picture leaves nothing behind.
    std::string body = p(r("See ") + "<w:hyperlink r:id=\"rId1\">" + r("here") + blip("rId2") + "</w:hyperlink>" +
                         "<w:hyperlink w:anchor=\"x\">" + r(" anchor") + "</w:hyperlink>" +
                         "<w:hyperlink r:id=\"rId1\"></w:hyperlink>") +
                       p(blip("rId3")) + p(r("a") + blip("rId4") + r("b"));
    auto bytes = docx(body, rel_items, {{"word/media/image1.PNG", png}, {"word/media/noext", "GIF89a"}});
    DocumentRead doc;
    std::string md = markdown_of(bytes, &doc);
    // The unresolved rId3 takes no number, so the rId4 picture gets placeholder 1 and the numbers
    // match positions in doc.images. The picture inside the link stays inline, while the one
    // directly in a paragraph splits it into three blocks. Parentheses in the target are escaped
    // so they cannot end the link early.
    EXPECT_EQ(md,
              "See [here![](placeholder:0\u27E7)](http://example.org/?a=1&b=\\(2\\)) anchor[](http://example.org/?a=1&b=\\(2\\))\n\n"
              "a\n\n![](placeholder:1\u27E7)\n\nb\n");
    ASSERT_EQ(doc.images.size(), 2u);
    EXPECT_EQ(doc.images[0].bytes, png);
    // The extension is lower-cased from the entry name image1.PNG.
    EXPECT_EQ(doc.images[0].extension, "png");
    // The fallback is png even though these bytes begin with a GIF signature: the content does not
    // decide the extension.
    EXPECT_EQ(doc.images[1].extension, "png");  // no extension in the entry name
    EXPECT_EQ(doc.images[1].bytes, "GIF89a");
    EXPECT_EQ(doc.report.images, 2u);  // the one inside the link and the lifted one

    // Without the relationships part, links are plain text and pictures fall away.
    EXPECT_EQ(markdown_of(docx(body)), "See here anchor\n\nab\n");
}

// A picture drawn inside a run stands between the run's text before it and after it.
TEST(DocxReader, PictureInsideARunKeepsItsPlace) {
    const std::string png = doc_import_test::tiny_png();
    // This local string hides the rels helper within the test; docx still calls the helper to wrap
    // it in the root element.
    const std::string rels = R"(<Relationship Id="rId2" Type="image" Target="media/a.png"/>)";
    // One italic run holds text, picture and text, so the formatting must be applied to both
    // halves separately. Neither text element sets xml:space, yet the spaces beside the picture
    // are kept, outside the emphasis marks.
    const std::string body = p("<w:r><w:rPr><w:i/></w:rPr><w:t>before </w:t><w:drawing><a:graphic>"
                               "<a:blip r:embed=\"rId2\"/></a:graphic></w:drawing><w:t> after</w:t></w:r>");
    EXPECT_EQ(markdown_of(docx(body, rels, {{"word/media/a.png", png}})),
              "*before* \n\n![](placeholder:0\u27E7)\n\n *after*\n");  // the picture is lifted out of its paragraph
}

TEST(DocxReader, Failures) {
    // Errors fall into two families by their prefix: input that is not a proper docx, and io
    // errors. Where the rest of the message comes from a lower layer, only the prefix is compared.
    auto not_zip = read_docx_document("plain text");
    ASSERT_FALSE(not_zip);
    EXPECT_TRUE(not_zip.error.text().starts_with("not a valid docx file: ")) << not_zip.error.text();

    auto missing = read_docx_document(make_zip({{"word/other.xml", "<a/>"}}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error.text(), "not a valid docx file: missing word/document.xml");

    // The body element is still open when the document element closes, so the package is sound but
    // its XML is not.
    auto mismatch = read_docx_document(make_zip({{"word/document.xml", "<w:document><w:body></w:document>"}}));
    ASSERT_FALSE(mismatch);
    EXPECT_TRUE(mismatch.error.text().starts_with("not a valid docx file: xml: ")) << mismatch.error.text();

    // Byte E9 is an accented e in Latin-1, but in UTF-8 it starts a three-byte sequence that the
    // following "<" breaks. Bad encoding is reported as an io error, unlike the XML faults around
    // it.
    auto latin = read_docx_document(make_zip({{"word/document.xml", "<w:document>caf\xe9</w:document>"}}));
    ASSERT_FALSE(latin);
    EXPECT_TRUE(latin.error.text().starts_with("io error: ")) << latin.error.text();

    // Nesting beyond the reader's depth bound is refused rather than followed.
    std::string deep = "<w:document>";
    for (int i = 0; i < 300; ++i) deep += "<w:sdt>";
    auto too_deep = read_docx_document(make_zip({{"word/document.xml", deep}}));
    ASSERT_FALSE(too_deep);
    EXPECT_TRUE(too_deep.error.text().starts_with("not a valid docx file: xml: ")) << too_deep.error.text();

    // An entity declared in a document type is never expanded.
    auto dtd = read_docx_document(make_zip(
        {{"word/document.xml", "<!DOCTYPE d [<!ENTITY x \"EXPANDED\">]><w:document><w:body><w:p><w:r><w:t>a&x;b</w:t>"
                               "</w:r></w:p></w:body></w:document>"}}));
    // The reference does not make the read fail; it vanishes and the text on either side joins up,
    // turning "a&x;b" into "ab".
    ASSERT_TRUE(dtd) << dtd.error.text();
    EXPECT_EQ(emit_markdown(dtd.doc->blocks), "ab\n");

    // A bomb: the main part inflates far beyond any real document's ratio.
    std::string bomb = doc_import_test::python_bytes(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('word/document.xml', '<w:document>' + ' ' * (8 << 20) + '</w:document>')
)");
    // The script writes 8 << 20, or 8,388,608, spaces, which deflate shrinks roughly a
    // thousandfold. The refusal must appear as an invalid docx, not as an io error.
    auto b = read_docx_document(bomb);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error.text().starts_with("not a valid docx file: ")) << b.error.text();
}

// Reads a package made by a real converter instead of the minimal ones above. The text is searched
// for fragments, not compared whole, so details of the converter's output can vary; the link is
// matched without its closing parenthesis for the same reason. The table and the note must still
// be reported as dropped.
TEST(DocxReader, PandocDocument) {
    std::string md_in =
        "# Chapter One\n\nIt was a *dark* and **stormy** night.\n\n- first\n- second\n\n"
        "A [link](http://example.org).\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nNote.[^1]\n\n[^1]: The note.\n";
    std::string bytes = doc_import_test::pandoc_bytes(md_in, "markdown", "docx");
    DocumentRead doc;
    std::string md = markdown_of(bytes, &doc);
    EXPECT_NE(md.find("# Chapter One\n"), std::string::npos) << md;
    EXPECT_NE(md.find("It was a *dark* and **stormy** night."), std::string::npos) << md;
    EXPECT_NE(md.find("- first\n- second\n"), std::string::npos) << md;
    EXPECT_NE(md.find("[link](http://example.org"), std::string::npos) << md;
    EXPECT_EQ(dropped_kind_names(doc.report.dropped), (std::vector<std::string>{"table", "footnote"}));
}

// Emphasis written as a character style (the common office suite's way) or through a paragraph
// style: the styles' properties, with their basedOn chains, reach the runs; a run's own property
// wins over its style's, and a heading's style does not make its text bold.
TEST(DocxReader, CharacterAndParagraphStylesGiveEmphasis) {
    // Strong names its base before that base is defined, so chains can be resolved only once all
    // styles are known. Deep has no properties of its own and gets italic purely by inheritance.
    // LoopA and LoopB are based on each other, so following a chain must stop at a style already
    // seen or at some bound. Quotations rests on Normal, which is not defined here, and must keep
    // its own italic regardless.
    const std::string styles =
        std::string("<?xml version=\"1.0\"?><w:styles ") + kNs + ">"
        "<w:style w:type=\"character\" w:styleId=\"Emphasis\"><w:rPr><w:i/></w:rPr></w:style>"
        "<w:style w:type=\"character\" w:styleId=\"Strong\"><w:basedOn w:val=\"Base\"/><w:rPr><w:b/></w:rPr></w:style>"
        "<w:style w:type=\"character\" w:styleId=\"Base\"><w:rPr><w:strike/></w:rPr></w:style>"
        "<w:style w:type=\"character\" w:styleId=\"Deep\"><w:basedOn w:val=\"Emphasis\"/></w:style>"
        "<w:style w:type=\"character\" w:styleId=\"LoopA\"><w:basedOn w:val=\"LoopB\"/><w:rPr><w:i/></w:rPr></w:style>"
        "<w:style w:type=\"character\" w:styleId=\"LoopB\"><w:basedOn w:val=\"LoopA\"/></w:style>"
        "<w:style w:type=\"paragraph\" w:styleId=\"Quotations\"><w:basedOn w:val=\"Normal\"/><w:rPr><w:i/></w:rPr></w:style>"
        "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:rPr><w:b/></w:rPr></w:style>"
        "</w:styles>";
    const std::string body =
        p(r("She ") + r("never", "<w:rStyle w:val=\"Emphasis\"/>") + r(" knew ") + r("it", "<w:rStyle w:val=\"Deep\"/>") +
          r(" and ") + r("this", "<w:rStyle w:val=\"Strong\"/>") + r(" but ") +
          r("not", "<w:rStyle w:val=\"Emphasis\"/><w:i w:val=\"0\"/>") + r(" or ") +
          r("loop", "<w:rStyle w:val=\"LoopB\"/>") + r(" or ") + r("unknown", "<w:rStyle w:val=\"Nope\"/>")) +
        p(r("Quoted ") + r("plain", "<w:i w:val=\"false\"/>"), "<w:pStyle w:val=\"Quotations\"/>") +
        p(r("Chapter"), "<w:pStyle w:val=\"Heading1\"/>");
    // "this" combines Strong's own bold with the strike inherited from Base, and "loop" gets its
    // italic from LoopA through LoopB. An explicit "0" or "false" on a run cancels the italic of
    // its character or paragraph style, and an unknown style name changes nothing.
    EXPECT_EQ(markdown_of(docx(body, "", {{"word/styles.xml", styles}})),
              "She *never* knew *it* and **~~this~~** but not or *loop* or unknown\n\n*Quoted* plain\n\n# Chapter\n");
    // Without the styles part the same runs are plain.
    EXPECT_EQ(markdown_of(docx(body)), "She never knew it and this but not or loop or unknown\n\nQuoted plain\n\n# Chapter\n");
}
