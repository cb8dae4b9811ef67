// The text readers of the project import: RTF, XHTML, DOCX paragraphs, the package document,
// the bundle binder, and the naming rules of the tree writer. Pure functions over small inputs.
#include <gtest/gtest.h>

#include "vantrel/project_import/project_import.hpp"
#include "vantrel/project_import/rtf.hpp"
#include "vantrel/project_import/import_task.hpp"
#include "vantrel/project_import/tree_writer.hpp"

using namespace vantrel::project_import;

namespace {

std::vector<std::string> texts(const std::vector<ImportParagraph>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.is_heading ? "h" + std::to_string(p.level) + ":" + p.text : p.text);
    return out;
}

using V = std::vector<std::string>;

}  // namespace

TEST(RtfToText, ConvertsTheDocumentedCases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({\rtf1\ansi{\fonttbl\f0 Arial;}\f0\pard Hello \b World\b0 !\par})", "Hello **World**!"},
        {R"(a{\i b}c)", "a*b*c"},
        {R"({\b\i x})", "***x***"},
        {"\\b  \\b0", ""},  // only white space, unwrapped, then trimmed away
        {R"(x\b  \b0 y)", "x y"},
        {R"({\*\generator Writer 1.0;}Text)", "Text"},
        {R"({\info{\title T}}Body)", "Body"},
        {R"(One\par\par Two\line Three)", "One\n\nTwo\n\nThree"},
        {R"(caf\'e9)", "caf\xC3\xA9"},
        {R"(\'93quoted\'94)", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
        {R"(a\'zzb)", "ab"},
        {R"(end\'4)", "end4"},
        {R"(\u8217\'92s)", "\xE2\x80\x99s"},
        {R"(\uc0\u8217 s)", "\xE2\x80\x99s"},
        {R"(\u-3913 ?)", "\xEF\x82\xB7"},
        {R"(\{literal\} \\)", "{literal} \\\\"},  // the backslash is escaped for the Markdown
        // A non-breaking space and hyphen stay; an optional hyphen and raw line ends go.
        {"Mr.\\~Darcy a\\_b\\-c\r\nd\\tab e", "Mr.\u00A0Darcy a-bcd\te"},
        // "plain" ends the character formatting of a heading written without a group of its own.
        {R"(\pard\plain\b Chapter\par\pard\plain Text \i it\plain  not\par)", "**Chapter**\n\nText *it* not"},
        {R"({\b a\plain b}c)", "**a**bc"},
        {"", ""},
        {R"({\fonttbl{\f0 Arial;}}{\colortbl;\red0;})", ""},
        {"\xC3\xA9", "\xC3\x83\xC2\xA9"},  // UTF-8 bytes read one by one
        {"}}}a{{{", "a"},                  // unbalanced groups never fail
        {R"(\u-10179?\u-8704?x)", "x"},    // surrogate halves append nothing
        {R"({\pict abc}\par{\stylesheet{s}}ok)", "ok"},
        {"trailing\\", "trailing"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(rtf_to_text(in), want) << in;
}

// What the source says is what the body says: the characters Markdown would read as markup are
// escaped, a line of asterisks standing alone is a scene break, and emphasis keeps the spaces at
// its edges outside its marks.
TEST(ReadersEscapeMarkdown, RtfXhtmlAndDocx) {
    const std::vector<std::pair<std::string, std::string>> rtf = {
        {R"(a*b package_name `x` [y] ~z\par # not\par 1. no\par - no\par > no\par * * * * *\par {\i ***}\par * * x)",
         "a\\*b package\\_name \\`x\\` \\[y\\] \\~z\n\n\\# not\n\n1\\. no\n\n\\- no\n\n\\> no\n\n---\n\n---\n\n\\* \\* x"},
        // Neighbouring runs of one emphasis are marked once, whatever groups cut them.
        {R"({\i being }{\i created}.)", "*being created*."},
        {R"({\i being}{\i created}{\b  }{\i on} \i x\i0\i  y)", "*beingcreated* *on* *x y*"},
    };
    for (const auto& [in, want] : rtf) EXPECT_EQ(rtf_to_text(in), want) << in;

    const std::vector<std::pair<std::string, V>> xhtml = {
        {"<p>a*b package_name</p><p># not</p><p>* * *</p><p>2. no</p>", {"a\\*b package\\_name", "\\# not", "---", "2\\. no"}},
        {"<ul><li>- dash</li></ul><blockquote>- q</blockquote><h2>#1 *h*</h2>", {"- \\- dash", "> \\- q", "h2:#1 \\*h\\*"}},
        {"<p><i>being </i><i>created</i></p>", {"*being* *created*"}},
        {"<pre>a*b_c\n# d</pre>", {"```\na*b_c\n# d\n```"}},
    };
    for (const auto& [in, want] : xhtml) EXPECT_EQ(texts(read_xhtml_paragraphs(in)), want) << in;

    const std::string docx = R"(<w:document xmlns:w="x"><w:body>)"
                             R"(<w:p><w:r><w:t>- a_b*</w:t></w:r></w:p><w:p><w:r><w:t>*  *  *</w:t></w:r></w:p>)"
                             R"(<w:p><w:r><w:t>x</w:t><w:br/><w:t># y</w:t></w:r></w:p></w:body></w:document>)";
    EXPECT_EQ(texts(read_docx_paragraphs(docx)), (V{"\\- a\\_b\\*", "---", "x\n\\# y"}));
}

TEST(RtfToText, NonUtf8BytesAreWindows1252) {
    // A file written in Windows-1252: curly quotes and an e acute as raw bytes.
    EXPECT_EQ(rtf_to_text("\x93Hi\x94 caf\xE9"), "\xE2\x80\x9CHi\xE2\x80\x9D caf\xC3\xA9");
    EXPECT_EQ(windows1252_char(0x80), U'\u20AC');
    EXPECT_EQ(windows1252_char(0x81), U'\u0081');
    EXPECT_EQ(windows1252_char(0x9D), U'\u009D');
    EXPECT_EQ(windows1252_char(0x9F), U'\u0178');
    EXPECT_EQ(windows1252_char(0xFF), U'\u00FF');
}

TEST(XhtmlParagraphs, FollowsTheReadingRules) {
    const std::vector<std::pair<std::string, V>> cases = {
        {"<p>Hello <b>world</b>!</p>", {"Hello **world**!"}},
        {"<p><i> spaced </i>out</p>", {"*spaced* out"}},
        {"<h2>Scene</h2>", {"h2:Scene"}},
        {"<h2></h2>", {}},
        {"<ol><li>a</li><li>b</li></ol><ul><li>c</li></ul>", {"1. a", "2. b", "- c"}},
        {"<ol><li>a<ol><li>x</li></ol></li><li>b</li></ol>", {"1. a", "1. x", "2. b"}},
        {"<li></li>", {"-"}},
        {"<li><p>x</p></li>", {"- x"}},
        {"<ul><li><div><p>x</p><p>y</p></div></li><li>z</li></ul>", {"- x", "y", "- z"}},
        {"<blockquote>Quoted</blockquote>", {"> Quoted"}},
        {"<blockquote><p>Quoted</p></blockquote>", {"Quoted"}},
        {"<p>a<br/>b</p>", {"a\nb"}},
        {"<p>a<br>b</p>", {"ab"}},
        {"<p>one</p><hr/><p>two</p>", {"one", "---", "two"}},
        {"<html><head><title>T</title></head><body><p>x</p></body></html>", {"x"}},
        // Words at the edges of blocks stay apart.
        {"<div>a</div><div>b</div>", {"a", "b"}},
        {"<dl><dt>term</dt><dd>meaning</dd></dl>", {"term", "meaning"}},
        {"<table><tr><td>red</td><td>red</td></tr></table>", {"red", "red"}},
        {"<div>6.2.7.<span>Next</span></div><section>Sec</section>", {"6.2.7.Next", "Sec"}},
        // Preformatted text is a code block, its lines and spaces as written.
        {"<pre>\nint  a;\n<b>b</b>();\n</pre><p>after</p>", {"```\nint  a;\nb();\n```", "after"}},
        {"<p>x</p><P>Text</P> more", {"x", "Text more"}},
        {"<p>Tom &amp; Jerry</p><p>don&#8217;t</p><p>a&nbsp;b</p>", {"Tom & Jerry", "don\xE2\x80\x99t", "a\u00A0b"}},
        {"<p>Mr.&nbsp;Darcy &mdash; caf&eacute; &hellip;</p><p>&nbsp;</p><p>&nosuch;x</p>",
         {"Mr.\u00A0Darcy \u2014 caf\u00E9 \u2026", "x"}},
        {"<p>ok</p><p>bad & worse</p><p>never</p>", {"ok"}},
        {"<p>\xC2\xA0 a \xC2\xA0</p>", {"a"}},
        {"<b>one <i>two</i></b>", {"**one** ***two***"}},
        {"<p>x</div></span></p>", {"x"}},
        {"", {}},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(texts(read_xhtml_paragraphs(in)), want) << in;

    // An HTML page with thousands of unclosed void elements is read to its end.
    std::string page = "<html><body><p>start</p>";
    for (int i = 0; i < 3000; ++i) page += "<p>line<br>more<img src=\"x\"></p>";
    page += "<p>the end</p></body></html>";
    const auto ps = read_xhtml_paragraphs(page);
    ASSERT_FALSE(ps.empty());
    EXPECT_EQ(ps.back().text, "the end");
}

// A book whose emphasis and headings are classes of its style sheet, as the common office suite
// writes one: italic and bold classes give markers, paragraphs set wholly in a large class are
// headings ranked by size, and a heading's own weight gives no markers.
TEST(XhtmlParagraphs, StyleSheetClassesGiveEmphasisAndHeadings) {
    CssClasses classes;
    read_css_classes("/* sheet */ .para0 { margin: 0 } .span0 { font-size: 24.0000pt; font-weight: bold; }\n"
                     ".span4{font-family:'Liberation Serif';font-size:18pt;font-weight:bold}\n"
                     ".span2 { font-style: italic } span.span3, .strong { font-weight: 700 }\n"
                     ".plain { font-style: normal } .big { font-size: 150% } p .nested { font-style: italic }\n"
                     "@media print { .span2 { font-weight: bold } }",
                     classes);
    rank_css_headings(classes);
    EXPECT_EQ(classes["span0"].heading, 1);
    EXPECT_EQ(classes["span4"].heading, 2);
    EXPECT_FALSE(classes.contains("nested"));
    const std::vector<std::pair<std::string, V>> cases = {
        {R"(<p class="para0"><span class="span0">Chapter One</span></p>)", {"h1:Chapter One"}},
        {R"(<p><span class="span4">A Part</span></p><p><span class="big">Big</span></p>)", {"h2:A Part", "h2:Big"}},
        {R"(<p><span class="span1">It was </span><span class="span2">never</span> the <span class="span3">same</span>.</p>)",
         {"It was *never* the **same**."}},
        {R"(<p class="span2">All <span class="plain">but</span> this</p>)", {"*All* but *this*"}},
        {R"(<p><span class="span0">Half</span> heading</p>)", {"Half heading"}},
        {R"(<p><span class="x strong">two classes</span><br>after</p>)", {"**two classes**after"}},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(texts(read_xhtml_paragraphs(in, classes)), want) << in;
    // Without the sheet the same text is plain.
    EXPECT_EQ(texts(read_xhtml_paragraphs(cases[2].first)), V{"It was never the same."});
}

TEST(DocxParagraphs, ReadsStylesRunsAndBreaks) {
    auto doc = [](const std::string& body) {
        return R"(<w:document xmlns:w="x"><w:body>)" + body + "</w:body></w:document>";
    };
    auto para = [](const std::string& style, const std::string& runs) {
        std::string ppr = style.empty() ? "" : R"(<w:pPr><w:pStyle w:val=")" + style + R"("/></w:pPr>)";
        return "<w:p>" + ppr + runs + "</w:p>";
    };
    auto run = [](const std::string& props, const std::string& text) {
        return "<w:r><w:rPr>" + props + "</w:rPr><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
    };
    const std::vector<std::pair<std::string, V>> cases = {
        {para("Heading2", run("", "Scene")), {"h2:Scene"}},
        {para("Title", run("", "Book")) + para("Heading1", run("", "One")), {"h1:Book", "h1:One"}},
        {para("heading 12", run("", "Deep")), {"h6:Deep"}},
        {para("Heading", run("", "Plain")), {"Plain"}},
        {para("Heading0", run("", "Zero")), {"h1:Zero"}},
        {para("", run("<w:b/>", "Hello") + run("", " world")), {"**Hello** world"}},
        {para("", run("<w:b w:val=\"0\"/>", "a") + run("<w:b w:val=\"false\"/>", "b") + run("<w:b w:val=\"off\"/>", "c") +
                      run("<w:b w:val=\"none\"/>", "d") + run("<w:b w:val=\"1\"/>", "e") + run("<w:b w:val=\"False\"/>", "f")),
         {"abcd**ef**"}},  // neighbouring bold runs are marked once
        {para("", run("<w:i/>", "being ") + run("<w:i/>", "created") + run("", ".")), {"*being created*."}},
        {para("", run("<w:b/><w:i/>", "x") + run("<w:b/>", "   ")), {"***x***"}},
        {para("", "<w:r><w:t>a</w:t><w:br w:type=\"page\"/><w:t>b</w:t><w:tab/><w:cr/><w:t>c</w:t></w:r>"), {"a\nb\tc"}},
        {para("", "<w:r><w:delText>gone</w:delText><w:instrText>PAGE</w:instrText><w:t>kept</w:t></w:r>"), {"kept"}},
        {para("", "<w:hyperlink><w:r><w:t>link</w:t></w:r></w:hyperlink><w:ins><w:r><w:t> ins</w:t></w:r></w:ins>"),
         {"link ins"}},
        {para("", run("", "  lead  ")) + para("", ""), {"  lead", ""}},
        // A deleted word that the writer struck through stays marked as struck, never as kept.
        {para("", run("", "kept ") + run("<w:strike/>", "struck") + run("<w:strike w:val=\"0\"/>", " plain") +
                      run("<w:b/><w:strike/>", "both")),
         {"kept ~~struck~~ plain**~~both~~**"}},
    };
    for (const auto& [body, want] : cases) EXPECT_EQ(texts(read_docx_paragraphs(doc(body))), want) << body;
    EXPECT_THROW(read_docx_paragraphs("<w:document><w:p></w:r></w:document>"), std::runtime_error);
}

// The emphasis of character and paragraph styles reaches the paragraph text as markers, as the
// single-document import reads it; headings keep their text unmarked.
TEST(DocxParagraphs, StylesGiveEmphasis) {
    const auto styles = vantrel::doc_import::read_docx_styles(
        R"(<w:styles xmlns:w="x"><w:style w:type="character" w:styleId="Emphasis"><w:rPr><w:i/></w:rPr></w:style>)"
        R"(<w:style w:type="character" w:styleId="MyEm"><w:basedOn w:val="Emphasis"/></w:style>)"
        R"(<w:style w:type="paragraph" w:styleId="Quote"><w:rPr><w:i/></w:rPr></w:style>)"
        R"(<w:style w:type="paragraph" w:styleId="Heading1"><w:rPr><w:b/></w:rPr></w:style></w:styles>)");
    const std::string text =
        R"(<w:document xmlns:w="x"><w:body><w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:t>One</w:t></w:r></w:p>)"
        R"(<w:p><w:r><w:t xml:space="preserve">a </w:t></w:r><w:r><w:rPr><w:rStyle w:val="MyEm"/></w:rPr><w:t>b</w:t></w:r></w:p>)"
        R"(<w:p><w:pPr><w:pStyle w:val="Quote"/></w:pPr><w:r><w:t>q</w:t></w:r></w:p></w:body></w:document>)";
    EXPECT_EQ(texts(read_docx_paragraphs(text, styles)), (V{"h1:One", "a *b*", "*q*"}));
    EXPECT_EQ(texts(read_docx_paragraphs(text)), (V{"h1:One", "a b", "q"}));
}

// A text box comes as alternate content: the drawing (the choice) and the same text again for
// older readers (the fallback), both inside a run of the paragraph that anchors it. The box is
// read once, as its own paragraph, and the anchoring paragraph keeps its words on both sides.
TEST(DocxParagraphs, TextBoxIsReadOnceAndKeepsItsAnchorWhole) {
    const std::string box =
        "<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wp:anchor><a:graphic><a:graphicData>"
        "<wps:wsp><wps:txbx><w:txbxContent><w:p><w:r><w:t>Box text</w:t></w:r></w:p></w:txbxContent></wps:txbx>"
        "</wps:wsp></a:graphicData></a:graphic></wp:anchor></w:drawing></mc:Choice><mc:Fallback><w:pict><v:shape>"
        "<v:textbox><w:txbxContent><w:p><w:r><w:t>Box text</w:t></w:r></w:p></w:txbxContent></v:textbox></v:shape>"
        "</w:pict></mc:Fallback></mc:AlternateContent></w:r>";
    const std::string xml =
        R"(<w:document xmlns:w="w" xmlns:mc="mc" xmlns:wp="wp" xmlns:a="a" xmlns:wps="wps" xmlns:v="v"><w:body>)"
        "<w:p><w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr><w:r><w:t xml:space=\"preserve\">Before </w:t></w:r>" + box +
        "<w:r><w:rPr><w:b/></w:rPr><w:t>after</w:t></w:r></w:p><w:p><w:r><w:t>Next</w:t></w:r></w:p></w:body></w:document>";
    EXPECT_EQ(texts(read_docx_paragraphs(xml)), (V{"Box text", "h2:Before **after**", "Next"}));
}

TEST(DocxSplit, CutsAtLevelOneHeadings) {
    auto P = [](std::string t, int level = 0) { return ImportParagraph{std::move(t), level != 0, level}; };
    auto titles = [](const std::vector<ImportNode>& nodes) {
        V out;
        for (const auto& n : nodes) out.push_back(n.title + "|" + n.body);
        return out;
    };
    EXPECT_EQ(titles(split_docx_paragraphs({}, "Book")), V{"Book|"});
    EXPECT_EQ(titles(split_docx_paragraphs({P("a"), P(""), P("b")}, "Book")), V{"Book|a\n\n\n\nb"});
    EXPECT_EQ(titles(split_docx_paragraphs({P("intro"), P("Part One", 1), P("text")}, "Book")),
              (V{"Book 1|intro", "Part One|text"}));
    EXPECT_EQ(titles(split_docx_paragraphs({P("A", 1), P("B", 1), P("x"), P("Scene", 2), P("Deep", 6)}, "Book")),
              (V{"A|", "B|x\n\n## Scene\n\n###### Deep"}));
    EXPECT_EQ(titles(split_docx_paragraphs({P("  "), P("A", 1), P("t")}, "Book")), V{"A|t"});
    // A heading's text is escaped Markdown; the title made of it is the text itself.
    EXPECT_EQ(titles(split_docx_paragraphs({P("Part\\_One \\*", 1), P("t")}, "Book")), V{"Part_One *|t"});
}

TEST(EpubPackage, ReadsManifestSpineAndTitle) {
    const std::string opf = R"(<?xml version="1.0"?>
<package xmlns="http://www.idpf.org/2007/opf"><metadata xmlns:dc="dc"><dc:title> Pride &amp; Prejudice </dc:title>
<dc:title>Sub</dc:title></metadata><manifest><item id="a" href="one.xhtml"/><item id="b" href="two.xhtml"/>
<item id="a" href="later.xhtml"/><item id="noref"/><item href="noid.xhtml"/></manifest>
<spine><itemref idref="a"/><itemref idref="b"/><itemref idref="a"/></spine></package>)";
    OpfPackage pkg = parse_epub_opf(opf);
    EXPECT_EQ(pkg.title, "Pride & Prejudice Sub");
    EXPECT_EQ(pkg.manifest.size(), 2u);
    EXPECT_EQ(pkg.manifest["a"], "later.xhtml");
    EXPECT_EQ(pkg.spine, (V{"a", "b", "a"}));
    // Broken off inside the manifest: no spine.
    EXPECT_TRUE(parse_epub_opf(R"(<package><manifest><item id="a" href="x"/><item id=)").spine.empty());
    EXPECT_EQ(opf_base_dir("OEBPS/content.opf"), "OEBPS/");
    EXPECT_EQ(opf_base_dir("content.opf"), "");
    EXPECT_EQ(normalized_entry_name("OEBPS/Text/Chapter%20One.xhtml"), "OEBPS/Text/Chapter One.xhtml");
    EXPECT_EQ(normalized_entry_name("OEBPS/../Text/./ch1.xhtml"), "Text/ch1.xhtml");
    EXPECT_EQ(normalized_entry_name("../../etc/passwd"), std::nullopt);
    EXPECT_EQ(normalized_entry_name("plain.xhtml"), std::nullopt);
}

TEST(EpubPackage, BodyLeavesOutOnlyTheTitleHeading) {
    auto P = [](std::string t, int level = 0) { return ImportParagraph{std::move(t), level != 0, level}; };
    std::vector<ImportParagraph> ps = {P("Prologue", 1), P("x"), P("Prologue", 2)};
    EXPECT_EQ(texts(collect_body_paragraphs(ps, "Prologue", true)), (V{"x", "h2:Prologue"}));
    EXPECT_EQ(texts(collect_body_paragraphs(ps, "Chapter 3", false)).size(), 3u);
}

TEST(ScrivxBinder, ReadsNormalizesAndKeepsOnlyFinishedItems) {
    const std::string scrivx = R"(<?xml version="1.0"?><Project><Binder>
<BinderItem UUID="D1" Type="DraftFolder"><Title>Manuscript</Title><Children>
  <BinderItem UUID="T1" Type="Text"><Title>  Scene  </Title></BinderItem>
  <BinderItem ID="T2" Type="TEXT"><Title></Title><Title>Second</Title></BinderItem>
  <BinderItem UUID="P1" Type="Image"><Title>Map</Title></BinderItem>
  <BinderItem UUID="E"/>
  <BinderItem UUID="T3"><Title>   </Title></BinderItem>
</Children></BinderItem>
<BinderItem UUID="R" Type="researchfolder"><Title>Research</Title></BinderItem>
<BinderItem UUID="X" Type="TrashFolder"><Title>trash</Title><BinderItem UUID="gone"><Title>Gone</Title></BinderItem></BinderItem>
<BinderItem UUID="Y" Type="TrashFolder"><Title>Papelera</Title></BinderItem>
<BinderItem UUID="Z" Type="Text"><Title>Cut)";
    auto items = normalize_scrivener_items(read_scrivx_binder(scrivx));
    ASSERT_EQ(items.size(), 3u);  // the trash is gone; the item open at the cut is lost
    EXPECT_EQ(items[0].title, "Manuscript");
    EXPECT_TRUE(items[0].is_folder);
    ASSERT_EQ(items[0].children.size(), 4u);
    EXPECT_EQ(items[0].children[3].title, "Untitled");
    EXPECT_EQ(items[0].children[0].title, "Scene");
    EXPECT_EQ(items[0].children[1].uuid, "T2");
    EXPECT_EQ(items[0].children[1].title, "Second");  // the first non-empty title counts
    EXPECT_TRUE(items[0].children[1].is_text);
    EXPECT_FALSE(items[0].children[2].is_text);
    EXPECT_EQ(items[1].title, "Research");
    EXPECT_EQ(items[2].title, "Papelera");
}

TEST(ScrivxBinder, UuidMustBeOnePlainComponent) {
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b", std::string("a\0b", 3), "/abs"})
        EXPECT_FALSE(is_plain_uuid_component(bad)) << bad;
    EXPECT_TRUE(is_plain_uuid_component("9A1B-22C3"));
    EXPECT_TRUE(is_plain_uuid_component("..x"));
}

TEST(TreeNames, SanitizeAndUnique) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"Chapter 1: The Storm?", "Chapter 1  The Storm"},
        {"", "Untitled"},
        {"   ", "Untitled"},
        {"...", "Untitled"},
        {" . ", "Untitled"},
        {"..Prologue..", "Prologue"},
        {"a/b\\c", "a b c"},
        {"tab\there\x7F", "tab here"},
        {"\xC2\x85x", "x"},  // U+0085 is a control character and white space
    };
    for (const auto& [in, want] : names) EXPECT_EQ(sanitize_file_name(in), want) << in;
    // A paragraph-long title still makes a valid file name, cut at a character boundary.
    std::string long_title;
    for (int i = 0; i < 150; ++i) long_title += "\xC3\xA9";  // 300 bytes
    const std::string cut = sanitize_file_name(long_title);
    EXPECT_EQ(cut.size(), 200u);
    EXPECT_EQ(cut, long_title.substr(0, 200));

    TakenNames taken;
    EXPECT_EQ(unique_sibling_name("Scene", "", taken), "Scene");
    EXPECT_EQ(unique_sibling_name("Scene", "", taken), "Scene 2");
    EXPECT_EQ(unique_sibling_name("scene", "", taken), "scene 3");
    EXPECT_EQ(unique_sibling_name("Scene", "Part", taken), "Scene");
    EXPECT_EQ(unique_sibling_name("\xC3\x89t\xC3\xA9", "", taken), "\xC3\x89t\xC3\xA9");
    EXPECT_EQ(unique_sibling_name("\xC3\xA9t\xC3\xA9", "", taken), "\xC3\xA9t\xC3\xA9 2");  // full lower-casing
    TakenNames full;
    full.insert("/x");
    for (int n = 2; n <= 9999; ++n) full.insert("/x " + std::to_string(n));
    const std::string a = unique_sibling_name("X", "", full), b = unique_sibling_name("X", "", full);
    EXPECT_EQ(a.size(), 2u + 26u);
    EXPECT_NE(a, b);
    EXPECT_EQ(join_rel_path("", "a"), "a");
    EXPECT_EQ(join_rel_path("p/q", "a"), "p/q/a");
}

TEST(ImportTask, DurationsInShortForm) {
    using namespace std::chrono;
    EXPECT_EQ(format_duration(milliseconds(1500)), "1.5s");
    EXPECT_EQ(format_duration(milliseconds(250)), "250ms");
    EXPECT_EQ(format_duration(nanoseconds(12300)), "12.3\xC2\xB5s");
    EXPECT_EQ(format_duration(nanoseconds(7)), "7ns");
    EXPECT_EQ(format_duration(seconds(2)), "2s");
    EXPECT_EQ(format_duration(nanoseconds(1'000'000'001)), "1.000000001s");
}
