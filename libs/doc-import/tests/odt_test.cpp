/*
 * Feeds small hand-written ODT bodies through the reader and compares the Markdown that comes out,
 * along with the counts, pictures and dropped items kept beside it. A test normally supplies only
 * body XML: the helpers wrap it in a content.xml with a shared set of styles, zip it, read it and
 * print the blocks as Markdown, so one string comparison covers structure and formatting together.
 * Failures are checked on the result's error text instead. Archives are made by running python3,
 * and two tests also run pandoc, so both programs must be on the path.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "vantrel/doc_import/readers.hpp"

using namespace vantrel::doc_import;
using doc_import_test::make_zip;

namespace {

// Both arguments are pasted in unescaped, so they must be well-formed XML that uses only the
// prefixes declared here. The table prefix is bound to the placeholder "t", so the tests that
// expect a dropped table hold without the real namespace address.
std::string content(const std::string& styles, const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content )"
           R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
           R"(xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" )"
           R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
           R"(xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" )"
           R"(xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" )"
           R"(xmlns:xlink="http://www.w3.org/1999/xlink" xmlns:table="t">)"
           "<office:automatic-styles>" + styles + "</office:automatic-styles><office:body><office:text>" + body +
           "</office:text></office:body></office:document-content>";
}

// The literals join into one string of sibling style elements. L1 has bullets at level 1 and
// numbers at level 2, so a nested list shows which level was looked up. PB is bold but belongs to
// the paragraph family, which lets a test check that a span naming it stays plain.
const char* kStyles =
    R"(<style:style style:name="B" style:family="text"><style:text-properties fo:font-weight="bold"/></style:style>)"
    R"(<style:style style:name="I" style:family="text"><style:text-properties fo:font-style="italic"/></style:style>)"
    R"(<style:style style:name="S" style:family="text"><style:text-properties style:text-line-through-style="solid"/></style:style>)"
    R"(<style:style style:name="PB" style:family="paragraph"><style:text-properties fo:font-weight="bold"/></style:style>)"
    R"(<text:list-style style:name="L1"><text:list-level-style-bullet text:level="1"/>)"
    R"(<text:list-level-style-number text:level="2"/></text:list-style>)"
    R"(<text:list-style style:name="N"><text:list-level-style-number text:level="1"/></text:list-style>)";

// Entries in `more` follow the two standard ones, which is how picture files get into the archive.
// No styles.xml is added, so tests that use this helper also show that a document reads without
// one.
DocReadResult read(const std::string& body, std::vector<std::pair<std::string, std::string>> more = {}) {
    std::vector<std::pair<std::string, std::string>> entries = {{"mimetype", "application/vnd.oasis.opendocument.text"},
                                                                {"content.xml", content(kStyles, body)}};
    for (auto& e : more) entries.push_back(std::move(e));
    return read_odt_document(make_zip(entries));
}

// EXPECT_TRUE records a failure but does not stop the test, so the empty string keeps a failed
// read from dereferencing a missing document here.
std::string md(const DocReadResult& r) {
    EXPECT_TRUE(r) << r.error.text();
    return r ? emit_markdown(r.doc->blocks) : "";
}

}  // namespace

TEST(OdtReader, HeadingsSpansLinksAndBreaks) {
    // The heading levels cover the edges: a missing or non-numeric level makes an ordinary
    // paragraph, 0 is raised to 1, 9 is lowered to 6, and "+3" is read as 3.
    auto r = read(
        R"(<text:h text:outline-level="2">Two</text:h><text:h>No level</text:h><text:h text:outline-level="abc">abc</text:h>)"
        R"(<text:h text:outline-level="0">Zero</text:h><text:h text:outline-level="9">Nine</text:h><text:h text:outline-level="+3">Plus</text:h>)"
        R"(<text:p>plain <text:span text:style-name="B">bold <text:span text:style-name="I">ital</text:span> again</text:span> end</text:p>)"
        R"(<text:p><text:span text:style-name="PB">para style</text:span> <text:span text:style-name="S">gone</text:span></text:p>)"
        R"(<text:p>See <text:a xlink:href="http://e.org/x">here</text:a> now &amp; &#233;</text:p>)"
        R"(<text:p><text:a>no target</text:a>a<text:s/>b<text:tab/>c<text:line-break/>d</text:p><text:p/><text:p></text:p>)");
    EXPECT_EQ(md(r),
              "## Two\n\nNo level\n\nabc\n\n# Zero\n\n###### Nine\n\n### Plus\n\n"
              "plain **bold *ital* again** end\n\npara style ~~gone~~\n\nSee [here](http://e.org/x) now & \u00e9\n\n"
              "no targetabc\nd\n");
    // Two, Zero, Nine and Plus count as headings.
    EXPECT_EQ(r.doc->report.headings, 4u);
    // "No level" and "abc" count here with the four text:p elements that hold text; the two empty
    // ones add neither a block nor a count.
    EXPECT_EQ(r.doc->report.paragraphs, 6u);
}

TEST(OdtReader, NestedListsAndTables) {
    // The inner list names no style, so it takes L1 from the list around it and, being at level 2,
    // is numbered. In list N, a paragraph before the first item becomes an item of its own, while
    // one after an item joins that item. An unknown style name falls back to bullets.
    auto r = read(
        R"(<text:list text:style-name="L1"><text:list-item><text:p>outer</text:p>)"
        R"(<text:list><text:list-item><text:p>inner 1</text:p></text:list-item><text:list-item><text:p>inner 2</text:p></text:list-item></text:list>)"
        R"(</text:list-item><text:list-item><text:p>outer 2</text:p></text:list-item></text:list>)"
        R"(<text:list text:style-name="N"><text:p>before item</text:p><text:list-item><text:p>n1</text:p></text:list-item><text:p>joins</text:p></text:list>)"
        R"(<table:table><table:table-row><table:table-cell><text:p>cell</text:p><table:table/></table:table-cell></table:table-row></table:table>)"
        R"(<text:list text:style-name="Unknown"><text:list-item><text:p>u</text:p></text:list-item></text:list>)");
    EXPECT_EQ(md(r), "- outer\n\n  1. inner 1\n  2. inner 2\n- outer 2\n\n1. before item\n2. n1\n\n   joins\n\n- u\n");
    // L1, the unnamed list inside it, N and Unknown make four.
    EXPECT_EQ(r.doc->report.lists, 4u);
    // The inner table is skipped together with the outer one, so only one entry is reported.
    EXPECT_EQ(dropped_kind_names(r.doc->report.dropped), std::vector<std::string>{"table"});

    // A dropped table leaves no blocks behind, so a document holding nothing else is an error, not
    // an empty success.
    auto only_table = read(R"(<table:table><table:table-row><table:table-cell><text:p>x</text:p></table:table-cell></table:table-row></table:table>)");
    ASSERT_FALSE(only_table);
    EXPECT_EQ(only_table.error.text(), "the document contains no content that could be imported");
}

// A note stands inside the paragraph that cites it and holds paragraphs of its own: the citing
// paragraph stays whole with its formatting, the note's citation and body are left out, and each
// note is reported once.
TEST(OdtReader, FootnotesAreLeftOutAndTheirParagraphKept) {
    auto r = read(
        R"(<text:p>Forty stones, <text:span text:style-name="B">and the daughter<text:note text:id="ftn1" text:note-class="footnote">)"
        R"(<text:note-citation>1</text:note-citation><text:note-body><text:p>The sea wall was built in 1802.</text:p>)"
        R"(<text:p>Second note paragraph.</text:p></text:note-body></text:note> counted</text:span> them.</text:p>)"
        R"(<text:p>End<text:note text:note-class="endnote"><text:note-citation>i</text:note-citation><text:note-body>)"
        R"(<text:list><text:list-item><text:p>listed</text:p></text:list-item></text:list></text:note-body></text:note>.</text:p>)");
    EXPECT_EQ(md(r), "Forty stones, **and the daughter counted** them.\n\nEnd.\n");
    // Only the two citing paragraphs count; the paragraphs and the list inside the notes must not
    // reach the totals.
    EXPECT_EQ(r.doc->report.paragraphs, 2u);
    EXPECT_EQ(r.doc->report.lists, 0u);
    // The endnote is reported under the same name as the footnote. The extra parentheses keep the
    // macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(dropped_kind_names(r.doc->report.dropped), (std::vector<std::string>{"footnote", "footnote"}));

    // The same through a real writer of the format.
    auto p = read_odt_document(doc_import_test::pandoc_bytes(
        "The daughter counted them.[^1] She went on.\n\n[^1]: The sea wall was built in 1802.\n",
        "markdown", "odt"));
    const std::string out = md(p);
    EXPECT_NE(out.find("The daughter counted them. She went on."), std::string::npos) << out;
    // The year occurs only in the note's body, so finding it would mean that note text leaked into
    // the output.
    EXPECT_EQ(out.find("1802"), std::string::npos) << out;
    EXPECT_EQ(dropped_kind_names(p.doc->report.dropped), std::vector<std::string>{"footnote"});
}

TEST(OdtReader, Pictures) {
    const std::string png = doc_import_test::tiny_png();
    // Only the first picture should survive: its leading "./" is ignored when the entry is looked
    // up. One target points outside the archive, one names no entry, and two.jpg exists but holds
    // four letters instead of JPEG data.
    auto r = read(
        R"(<text:p>a<draw:frame><draw:image xlink:href="./Pictures/one.PNG"/></draw:frame>b</text:p>)"
        R"(<text:p><draw:image xlink:href="../outside.png"/><draw:image xlink:href="Pictures/missing.png"/>c</text:p>)"
        R"(<text:p><draw:image xlink:href="Pictures/two.jpg"></draw:image>d</text:p>)",
        {{"Pictures/one.PNG", png}, {"Pictures/two.jpg", "JPEG"}});
    // A picture is a block of its own, so it splits its paragraph into "a" and "b". Pictures that
    // are not kept leave no placeholder, and the text beside them stays.
    EXPECT_EQ(md(r), "a\n\n![](placeholder:0\u27E7)\n\nb\n\nc\n\nd\n");
    ASSERT_EQ(r.doc->images.size(), 1u);
    // The entry's name ends in upper-case "PNG", but the extension is given in lower case.
    EXPECT_EQ(r.doc->images[0].extension, "png");
    EXPECT_EQ(r.doc->images[0].bytes, png);
    EXPECT_EQ(r.doc->report.images, 1u);
}

TEST(OdtReader, Failures) {
    auto not_zip = read_odt_document("nope");
    ASSERT_FALSE(not_zip);
    // Only the start is compared, since the rest is detail about the broken archive.
    EXPECT_TRUE(not_zip.error.text().starts_with("not a valid odt file: "));
    auto missing = read_odt_document(make_zip({{"mimetype", "x"}}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error.text(), "not a valid odt file: missing content.xml");
    // The mismatched tags are in content.xml, yet the message speaks of styles, because the pass
    // that collects styles meets the error before the body is read.
    auto bad = read_odt_document(make_zip({{"content.xml", "<a><b></a>"}}));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error.text().starts_with("not a valid odt file: styles xml: ")) << bad.error.text();
}

// Checks fragments instead of the whole output, so details of pandoc's writer that do not matter
// here cannot break the test. The nested item is indented four spaces in the source but comes back
// with two.
TEST(OdtReader, PandocDocument) {
    std::string bytes = doc_import_test::pandoc_bytes(
        "# Heading\n\nSome *emphasis* and **strong** text.\n\n1. one\n2. two\n\n- a\n    - nested\n", "markdown", "odt");
    auto r = read_odt_document(bytes);
    std::string out = md(r);
    EXPECT_NE(out.find("# Heading\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Some *emphasis* and **strong** text."), std::string::npos) << out;
    EXPECT_NE(out.find("1. one\n2. two\n"), std::string::npos) << out;
    EXPECT_NE(out.find("- a\n\n  - nested\n"), std::string::npos) << out;
}

// Emphasis through named styles of styles.xml (the common office suite's "Emphasis"), through
// automatic styles whose parent is a named style, and through a paragraph's own style; a span's
// style that sets the property off wins over its paragraph's.
TEST(OdtReader, NamedAndAutomaticStylesGiveEmphasis) {
    // Strong_20_Emphasis uses the numeric weight 700, which must count as bold just as the word
    // does.
    const std::string named =
        R"(<?xml version="1.0"?><office:document-styles xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
        R"(xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0">)"
        R"(<office:styles><style:style style:name="Emphasis" style:family="text"><style:text-properties fo:font-style="italic"/></style:style>)"
        R"(<style:style style:name="Strong_20_Emphasis" style:family="text"><style:text-properties fo:font-weight="700"/></style:style>)"
        R"(<style:style style:name="Quotations" style:family="paragraph"><style:text-properties fo:font-style="italic"/></style:style>)"
        R"(<style:style style:name="Heading_20_1" style:family="paragraph"><style:text-properties fo:font-weight="bold"/></style:style>)"
        R"(</office:styles></office:document-styles>)";
    // The parents named here are defined in the other XML string, so inheritance has to work
    // across the two files. T9 adds bold to the italic of Emphasis and gives "***this***"; P9 sets
    // nothing itself and is italic only through Quotations.
    const std::string automatic =
        R"(<style:style style:name="T9" style:family="text" style:parent-style-name="Emphasis"><style:text-properties fo:font-weight="bold"/></style:style>)"
        R"(<style:style style:name="Plain" style:family="text"><style:text-properties fo:font-style="normal"/></style:style>)"
        R"(<style:style style:name="P9" style:family="paragraph" style:parent-style-name="Quotations"/>)";
    const std::string body =
        R"(<text:h text:style-name="Heading_20_1" text:outline-level="1">One</text:h>)"
        R"(<text:p>She <text:span text:style-name="Emphasis">never</text:span> knew <text:span text:style-name="T9">this</text:span> )"
        R"(or <text:span text:style-name="Strong_20_Emphasis">that</text:span></text:p>)"
        R"(<text:p text:style-name="P9">Quoted <text:span text:style-name="Plain">plain</text:span></text:p><text:p>after</text:p>)";
    // The archive is built by hand because the automatic styles must go inside content.xml, which
    // the shared helper fills with its fixed set alone.
    auto r = read_odt_document(make_zip({{"mimetype", "application/vnd.oasis.opendocument.text"},
                                         {"styles.xml", named},
                                         {"content.xml", content(kStyles + automatic, body)}}));
    // The heading's bold style adds no marks to "# One". The space after "Quoted" is italic in the
    // source but is moved outside the closing mark, and the last paragraph shows that P9's italic
    // does not carry over.
    EXPECT_EQ(md(r), "# One\n\nShe *never* knew ***this*** or **that**\n\n*Quoted* plain\n\nafter\n");
}
