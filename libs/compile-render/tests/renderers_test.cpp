// The three renderers, read back with the tools a reader of the files would use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "page_check.hpp"
#include "tools.hpp"
#include "vantrel/compile_render/renderers.hpp"
#include "vantrel/compile_service/separators.hpp"

using namespace vantrel::compile_service;
using namespace vantrel::compile_render;
using vantrel::test_support::read_file;
using vantrel::test_support::write_file;
using B = ManuscriptBlock::Kind;
namespace fs = std::filesystem;

namespace {

// One of everything the assembly hands a renderer, with text that XML must escape or drop.
std::vector<ManuscriptBlock> sample_blocks() {
    // The list order is what the read-back tests compare against. The page break splits the book
    // into two PDF pages, level 9 has to come out as level 6, the unknown picture has to be left
    // out, and the last heading has no text and level 0, so an empty title also passes through
    // each renderer. The text holds U+0001 and U+FFFE, which XML cannot carry.
    return {
        {B::Heading, "Chapter <One> & \"Two\"", 1},
        {B::Markdown, "Plain **bold** *italic* ~~gone~~ `code` words.\n<!--align:center-->\nCentred line.\n> A quote\n"
                      "- first bullet\n- second bullet\n1. numbered one\n2. numbered two\n```\nlet x = 1;\n```\n"
                      "Bad \x01 control \xEF\xBF\xBE end."},
        {B::SeparatorText, "* * *"},
        {B::Markdown, "After the scene break."},
        {B::SeparatorImage, "classic-rule"},
        {B::SeparatorImage, "no-such-picture"},
        {B::PageBreak},
        {B::Heading, "Second Chapter", 9},
        {B::Markdown, "Second text."},
        {B::Heading, "", 0},
    };
}

// The header uses the "<$p>" spelling and the footer the "{page}" spelling, so both placeholder
// forms go through every renderer that draws them. Tests that look for "1 of 2" or "Page 1 of 2"
// depend on these strings.
CompileFormat sample_format() {
    CompileFormat f = resolve_compile_format();
    f.page_settings.header.center = "<$p> of <$total>";
    f.page_settings.footer.left = "{title} by {author}";
    f.page_settings.footer.right = "Page {page} of {total}";
    return f;
}

// The language is left unset here, which is why the EPUB test expects "en" as the fallback.
ManuscriptMeta sample_meta() { return {.title = "The Book", .author = "Ann Writer"}; }

// The style sheet is built from the same page settings that the renderer gets, so the two cannot
// disagree. The default format is built anew for each call, so a test can change its own copy
// freely.
std::string render(const ManuscriptRenderer& r, const std::vector<ManuscriptBlock>& blocks, const CompileFormat& f = sample_format()) {
    return r.render(blocks, f, sample_meta(), build_style_sheet(f.page_settings), {});
}

// GoogleTest constructs a new fixture for each test, so each test has its own TempDir object.
struct RendererTest : ::testing::Test {
    vantrel::test_support::TempDir dir{"render-test"};
    fs::path save(const std::string& name, const std::string& bytes) {
        fs::path p = dir.path() / name;
        write_file(p, bytes);
        return p;
    }
    // The quotes keep a path with spaces as one argument when the command line goes through a
    // shell.
    std::string q(const fs::path& p) { return "'" + p.string() + "'"; }
};

}  // namespace

TEST(RendererChoice, KindsAndTheOneInstanceEach) {
    // The numbers are pinned as plain integers, so reordering the enumerators fails here even when
    // the names still match.
    EXPECT_EQ(static_cast<int>(render_docx().kind()), 0);
    EXPECT_EQ(static_cast<int>(render_pdf().kind()), 1);
    EXPECT_EQ(static_cast<int>(render_epub().kind()), 2);
    // Addresses are compared, not kinds: the lookup must hand back the very object that the named
    // function returns.
    EXPECT_EQ(&renderer_for(OutputKind::Pdf), &render_pdf());
    EXPECT_EQ(&renderer_for(OutputKind::Epub), &render_epub());
    EXPECT_EQ(&renderer_for(OutputKind::Docx), &render_docx());
}

TEST(TextWidth, AdvancesAndMissingGlyphs) {
    // Only "a" and U+00E9 have an advance. Everything else reports 0, which stands for a glyph the
    // font lacks, and `upem` can be changed to try a font with no usable scale.
    struct Fake : FontMetrics {
        std::uint32_t upem = 1000;
        std::uint32_t units_per_em() const override { return upem; }
        std::uint32_t advance(char32_t c) override { return c == 'a' ? 500 : c == 'b' ? 0 : c == 0x00E9 ? 250 : 0; }
    } face;
    EXPECT_FLOAT_EQ(text_width_mm(face, "", 12), 0.0f);
    // Two advances of 500 in an em of 1000 make 1 em, so 10 pt, and at 0.352778 mm a point that is
    // about 3.53 mm.
    EXPECT_NEAR(text_width_mm(face, "aa", 10), 10 * 0.352778, 1e-4);  // 2 x 0.5 em at 10 pt
    // U+00E9 adds 0.25 em. The expected total of 0.75 em therefore means that "b", whose advance
    // is 0, is counted as half an em and not as nothing.
    EXPECT_NEAR(text_width_mm(face, "b\u00E9", 10), 0.75 * 10 * 0.352778, 1e-4);
    face.upem = 0;
    // An em of 0 must count as 1 and not be divided by: 500 / 1 em at 1 pt gives about 176.4 mm.
    // The tolerance is wider because the value is larger.
    EXPECT_NEAR(text_width_mm(face, "a", 1), 500 * 0.352778, 1e-2);
}

TEST_F(RendererTest, DocxReadsBackInOrder) {
    fs::path file = save("book.docx", render(render_docx(), sample_blocks()));
    fs::path x = dir.path() / "x";
    // An assertion, since every later check reads the unpacked parts.
    ASSERT_EQ(tools::run("unzip -q -o " + q(file) + " -d " + q(x)).status, 0);
    for (const char* part : {"[Content_Types].xml", "_rels/.rels", "word/document.xml", "word/_rels/document.xml.rels",
                             "word/styles.xml", "word/header1.xml", "word/footer1.xml", "docProps/core.xml"}) {
        ASSERT_TRUE(fs::exists(x / part)) << part;
        // xmllint is optional, so its absence drops only the well-formedness check and the rest of
        // the test goes on.
        if (tools::have("xmllint")) {
            EXPECT_EQ(tools::run("xmllint --noout " + q(x / part)).status, 0) << part;
        }
    }
    EXPECT_TRUE(fs::exists(x / "word/media/classic-rule.png"));
    std::string styles = read_file(x / "word/styles.xml");
    EXPECT_NE(styles.find("w:styleId=\"VantrelsSceneSeparator\""), std::string::npos);
    // With the "auto" rule the line value counts 240ths of a line, so 360 is a line height of 1.5.
    // The indent is in twentieths of a point: 720 is 36 pt, half an inch.
    EXPECT_NE(styles.find("<w:spacing w:after=\"0\" w:line=\"360\" w:lineRule=\"auto\"/><w:ind w:firstLine=\"720\"/>"), std::string::npos);
    // Word keeps two lines of a paragraph on each side of a page break and a heading with what
    // follows it: every style asks for widow control, every heading style to keep with the next.
    const auto styles_of = [&](const std::string& needle) {
        // Counts the places where the needle starts. The search resumes one character after each
        // hit, so it ends when `find` returns npos.
        std::size_t n = 0;
        for (auto at = styles.find(needle); at != std::string::npos; at = styles.find(needle, at + 1)) ++n;
        return n;
    };
    // The blank after "<w:style" keeps the enclosing "<w:styles" element out of the count. A new
    // style without widow control makes the two numbers differ.
    EXPECT_EQ(styles_of("<w:widowControl/>"), styles_of("<w:style "));
    // The outline level marks the heading styles, so each one must come with the pair of keep
    // settings, written in exactly this order.
    EXPECT_EQ(styles_of("<w:keepNext/><w:keepLines/>"), styles_of("<w:outlineLvl "));
    // Without this minimum the comparison above would also hold for a sheet with no heading
    // styles, as 0 equals 0.
    EXPECT_GE(styles_of("<w:outlineLvl "), 3u);
    std::string header = read_file(x / "word/header1.xml");
    EXPECT_TRUE(tools::in_order(header, {"PAGE", " of ", "NUMPAGES"})) << header;
    // Finding the whole phrase shows that both metadata values and the literal " by " end up next
    // to each other, with no markup between them.
    EXPECT_NE(read_file(x / "word/footer1.xml").find("The Book by Ann Writer"), std::string::npos);
    std::string doc = read_file(x / "word/document.xml");
    EXPECT_NE(doc.find("<w:br w:type=\"page\"/>"), std::string::npos);
    // The second chapter was given level 9, and only the clamp to 1..6 turns that into Heading6.
    EXPECT_NE(doc.find("Heading6"), std::string::npos);
    EXPECT_EQ(doc.find('\x01'), std::string::npos);
    EXPECT_EQ(doc.find("\xEF\xBF\xBE"), std::string::npos);
    // GTEST_SKIP returns from the test, so it stands after all the checks that need no pandoc. A
    // failure above is still reported.
    if (!tools::have("pandoc")) GTEST_SKIP() << "pandoc is not installed";
    // Wrapping is turned off because a line break inside a paragraph could split one of the
    // phrases searched for below.
    auto text = tools::run("pandoc -f docx -t plain --wrap=none " + q(file));
    ASSERT_EQ(text.status, 0) << text.output;
    EXPECT_TRUE(tools::in_order(text.output, {"Chapter <One> & \"Two\"", "Plain", "bold", "italic", "gone", "code", "Centred line.",
                                              "A quote", "first bullet", "2.", "numbered two", "let x = 1;", "Bad", "control",
                                              "* * *", "After the scene break.", "Second Chapter", "Second text."}))
        << text.output;
}

TEST_F(RendererTest, EpubPassesTheChecker) {
    fs::path file = save("book.epub", render(render_epub(), sample_blocks()));
    // The verbose zipinfo listing shows how each entry is stored. The EPUB container rules want
    // "mimetype" as the first entry, uncompressed and without an extra field, so that the type can
    // be read at a fixed offset.
    auto listing = tools::run("unzip -Z -v " + q(file));
    ASSERT_EQ(listing.status, 0) << listing.output;
    auto first = listing.output.find("Central directory entry #1:");
    ASSERT_NE(first, std::string::npos);
    // The cut keeps the searches close to the first entry. `substr` stops at the end of the
    // listing if it is shorter.
    std::string entry1 = listing.output.substr(first, 1500);
    EXPECT_NE(entry1.find("mimetype"), std::string::npos);
    EXPECT_NE(entry1.find("compression method:                             none (stored)"), std::string::npos) << entry1;
    EXPECT_NE(entry1.find("length of extra field:                          0 bytes"), std::string::npos) << entry1;
    // A zip local header takes 30 bytes. The 8 letters of the name and the 20 of the content
    // follow it directly, 28 in all, which holds only when nothing lies between them.
    EXPECT_EQ(read_file(file).substr(30, 28), "mimetypeapplication/epub+zip");
    EXPECT_NE(tools::run("unzip -p " + q(file) + " OEBPS/content.opf").output.find("<dc:language>en</dc:language>"), std::string::npos);
    ManuscriptMeta spanish = sample_meta();
    spanish.language = "es-ES";
    // Calls the renderer directly because the `render` helper fixes the metadata. It also passes
    // an empty style sheet, which the renderer has to accept.
    fs::path es = save("es.epub", render_epub().render(sample_blocks(), sample_format(), spanish, {}, {}));
    EXPECT_NE(tools::run("unzip -p " + q(es) + " OEBPS/content.opf").output.find("<dc:language>es-ES</dc:language>"), std::string::npos);
    // A plain condition and not a skip, since the epubcheck part below must still run when pandoc
    // is missing.
    if (tools::have("pandoc")) {
        auto text = tools::run("pandoc -f epub -t plain --wrap=none " + q(file));
        EXPECT_TRUE(tools::in_order(text.output, {"Chapter <One> & \"Two\"", "bold", "Centred line.", "first bullet", "let x = 1;",
                                                  "After the scene break.", "Second Chapter", "Second text."}))
            << text.output;
    }
    const std::string epubcheck = tools::epubcheck();
    if (epubcheck.empty()) GTEST_SKIP() << "epubcheck is not installed";
    auto check = tools::run(epubcheck + " -q " + q(file));
    EXPECT_EQ(check.status, 0) << check.output;
    // A book without any blocks must still give an EPUB that the checker accepts. The resolved
    // format is used as it is, without the sample header and footer.
    fs::path empty = save("empty.epub", render(render_epub(), {}, resolve_compile_format()));
    check = tools::run(epubcheck + " -q " + q(empty));
    EXPECT_EQ(check.status, 0) << check.output;
}

TEST_F(RendererTest, PdfChecksAndReadsBack) {
    // Rendering comes before the tool check, so a crash in the renderer shows even on a machine
    // that has neither tool.
    fs::path file = save("book.pdf", render(render_pdf(), sample_blocks()));
    if (!tools::have("qpdf") || !tools::have("pdftotext")) GTEST_SKIP() << "qpdf or poppler-utils is not installed";
    auto check = tools::run("qpdf --check " + q(file));
    EXPECT_EQ(check.status, 0) << check.output;
    // The closing "-" sends the text to standard output, and -layout keeps it in the order it has
    // on the page: header, body, footer.
    auto text = tools::run("pdftotext -layout " + q(file) + " -");
    ASSERT_EQ(text.status, 0);
    // The total of 2 comes from the one page break. Dropping the two bad characters leaves pairs
    // of blanks in the source text, yet "Bad control end." is expected with single ones. The scene
    // separator is looked up as a lone "*", so the gaps between its stars do not matter.
    EXPECT_TRUE(tools::in_order(text.output, {"1 of 2", "Chapter <One> & \"Two\"", "Plain bold italic gone code words.", "Centred line.",
                                              "A quote", "first bullet", "1.", "numbered one", "let x = 1;", "Bad control end.", "*",
                                              "After the scene break.", "The Book by Ann Writer", "Page 1 of 2", "2 of 2",
                                              "Second Chapter", "Second text.", "Page 2 of 2"}))
        << text.output;
    // The sample format names no family of its own, so this pins the Liberation face that the
    // default settings lead to.
    EXPECT_NE(tools::run("pdffonts " + q(file)).output.find("Liberation"), std::string::npos);
}

// A book of chapters whose paragraphs run from one to a dozen lines: wherever a page breaks, at
// least two lines of a paragraph stay on each side, no heading is a page's last line and no page
// holds a single line. Every word of a paragraph names it ("p12w"), so the lines read back say
// where each one belongs.
TEST_F(RendererTest, PdfPagesKeepParagraphsAndHeadingsTogether) {
    if (!tools::have("pdftotext")) GTEST_SKIP() << "poppler-utils is not installed";
    std::vector<ManuscriptBlock> blocks;
    // The fixed seed makes the same book on every run, so a page break that fails can be
    // reproduced.
    unsigned seed = 7, id = 0;
    // A linear congruential step. Unsigned overflow wraps by definition, the comma returns the
    // second expression, and the upper bits give a number from 0 to 99. Adding or removing a call
    // changes everything generated after it.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) % 100; };
    for (int chapter = 1; chapter <= 24; ++chapter) {
        if (chapter > 1) blocks.push_back({B::PageBreak});
        blocks.push_back({B::Heading, "Chapter " + std::to_string(chapter), 1});
        std::string md;
        // Gives 6 to 19 paragraphs in a chapter.
        const int paragraphs = 6 + static_cast<int>(next() % 14);
        for (int k = 0; k < paragraphs; ++k) {
            // About 8 in 100 paragraphs after the first get a heading before them. The heading
            // carries the number of the paragraph before it, and since `id` grows with each
            // paragraph, no two headings read the same.
            if (k > 0 && next() < 8) md += "## Part " + std::to_string(id) + "\n\n";
            const std::string word = "p" + std::to_string(++id) + "w";
            // About a quarter of the paragraphs have 1 to 9 words and mostly fill one line. The
            // others have 12 to 111 words, so breaks fall at many different line counts.
            const unsigned words = next() < 25 ? 1 + next() % 9 : 12 + next() % 130;
            // Every third word, from the first on, is the longer form: "p12word p12w p12w
            // p12word". Line ends vary that way, while every word still starts with the
            // paragraph's name.
            for (unsigned w = 0; w < words; ++w) md += (w ? " " : "") + word + (w % 3 ? "" : "ord");
            md += "\n\n";
        }
        blocks.push_back({B::Markdown, md});
    }
    CompileFormat f = resolve_compile_format();
    fs::path file = save("pages.pdf", render(render_pdf(), blocks, f));
    auto text = tools::run("pdftotext -layout " + q(file) + " -");
    ASSERT_EQ(text.status, 0);
    const auto pages = page_check::pages_of(text.output);
    // Each chapter starts a page, so 24 pages come for free. Asking for more than 40 makes sure
    // that there are plenty of breaks inside chapters to examine.
    ASSERT_GT(pages.size(), 40u);
    const auto faults = page_check::faults(pages, [](const std::string& line) -> std::optional<page_check::LineOf> {
        // `pages_of` drops blank lines, so there is a character to find and `start` is a valid
        // index.
        const auto start = line.find_first_not_of(' ');
        // A heading is its own key, as its whole line is unique in the book.
        if (line.compare(start, 8, "Chapter ") == 0 || line.compare(start, 5, "Part ") == 0) return page_check::LineOf{line, true};
        // Lines that start with anything but a lower-case "p", such as a bare page number, belong
        // to no paragraph and are left out of the line counts.
        if (line[start] != 'p') return std::nullopt;
        // The key runs up to the first "w", so "p12word" and "p12w" both give "p12", which cannot
        // be mistaken for "p1".
        return page_check::LineOf{line.substr(start, line.find('w', start) - start), false};
    });
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

// A picture separator used twice on one page (and again on the next): every page names each
// picture it shows once in its resources, so the file reads as well-formed, and every use is drawn.
TEST_F(RendererTest, PdfPictureUsedTwiceOnOnePage) {
    const std::vector<ManuscriptBlock> blocks{
        {B::Markdown, "One."},         {B::SeparatorImage, "classic-rule"}, {B::Markdown, "Two."},
        {B::SeparatorImage, "classic-rule"}, {B::Markdown, "Three."},      {B::SeparatorImage, "classic-rule"},
        {B::PageBreak},                {B::Markdown, "Four."},              {B::SeparatorImage, "classic-rule"},
        {B::Markdown, "Five."},        {B::SeparatorImage, "classic-rule"},
    };
    fs::path file = save("twice.pdf", render(render_pdf(), blocks));
    if (!tools::have("qpdf") || !tools::have("pdfimages")) GTEST_SKIP() << "qpdf or poppler-utils is not installed";
    auto check = tools::run("qpdf --check " + q(file));
    EXPECT_EQ(check.status, 0) << check.output;
    // Checked apart from the exit status, so that the message names the cause: the same picture
    // entered twice in one page's resources.
    EXPECT_EQ(check.output.find("duplicated key"), std::string::npos) << check.output;
    // "pdfimages -list": two header lines, then one line per picture drawn (and one per
    // transparency mask, of type "smask"), its page first.
    auto listed = tools::run("pdfimages -list " + q(file));
    ASSERT_EQ(listed.status, 0) << listed.output;
    std::vector<int> pages;
    std::istringstream lines(listed.output);
    std::string line;
    for (int i = 0; std::getline(lines, line); ++i) {
        std::istringstream fields(line);
        int page = 0, num = 0;
        std::string type;
        // The two header lines are passed over by index, and a line whose fields do not parse adds
        // nothing.
        if (i >= 2 && (fields >> page >> num >> type) && type == "image") pages.push_back(page);
    }
    // Three uses stand before the page break and two after it. The exact list fails both when a
    // repeated use is not drawn and when it lands on another page.
    EXPECT_EQ(pages, (std::vector<int>{1, 1, 1, 2, 2})) << listed.output;
}

TEST_F(RendererTest, PdfSetsTheFamiliesTheApplicationShips) {
    // The window's own font files, made known to the renderer the way the application does at start.
    const char* source = std::getenv("VANTREL_SOURCE_DIR");
    fs::path files = fs::path(source ? source : ".") / "frontend/node_modules/@fontsource/literata/files";
    if (!fs::exists(files)) GTEST_SKIP() << "the front-end's font packages are not installed";
    if (!tools::have("pdffonts")) GTEST_SKIP() << "poppler-utils is not installed";
    fs::path fonts = dir.path() / "fonts";
    fs::create_directories(fonts);
    // The packages hold WOFF2 files, so each is unpacked to TrueType and written under its own
    // name into the folder that is registered below.
    for (const char* name : {"literata-latin-400-normal", "literata-latin-700-normal"}) {
        auto ttf = woff2_to_truetype(read_file(files / (std::string(name) + ".woff2")));
        ASSERT_TRUE(ttf) << name;
        write_file(fonts / (std::string(name) + ".ttf"), *ttf);
    }
    // Input that only begins like a WOFF2 file must give an empty result and not a broken font.
    EXPECT_FALSE(woff2_to_truetype("wOF2 but not really a font"));
    // Registration has to come before rendering, which looks the family up by name.
    ASSERT_TRUE(add_font_folder(fonts));
    CompileFormat f = sample_format();
    f.page_settings.font_family = "Literata";
    fs::path file = save("literata.pdf", render(render_pdf(), sample_blocks(), f));
    auto listed = tools::run("pdffonts " + q(file)).output;
    // A fallback to another family would still give a valid PDF, so the font's name in the listing
    // is what proves the match.
    EXPECT_NE(listed.find("Literata"), std::string::npos) << listed;
}

TEST_F(RendererTest, PageSettingsThatMakeNoSenseStillEnd) {
    // Long words, zero and negative sizes, margins wider than the page, values that are not
    // finite: every renderer still ends with a readable file.
    std::string word(3000, 'w');
    std::vector<ManuscriptBlock> blocks{{B::Markdown, word + " tail"}, {B::Heading, "H", 3}, {B::Markdown, "x"}};
    const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
    // Each row holds font size, line height, then the top, bottom, left and right margins. The
    // last row has an ordinary size and line height, so only its margins are out of range.
    const float settings[][6] = {{0, 0, 0, 0, 0, 0},      {-5, -1, -3, -3, -3, -3},    {1e30f, 1e30f, 1e30f, 1e30f, 1e30f, 1e30f},
                                 {nan, nan, nan, inf, -inf, nan}, {12, 1.5, 20, 20, 20, 20}};
    for (const auto& s : settings) {
        CompileFormat f = resolve_compile_format();
        auto& p = f.page_settings;
        p.font_size_pt = s[0];
        p.line_height = s[1];
        p.margin_top_cm = s[2];
        p.margin_bottom_cm = s[3];
        p.margin_left_cm = s[4];
        p.margin_right_cm = s[5];
        p.font_family = "No Such Family Anywhere";
        std::string pdf = render(render_pdf(), blocks, f);
        ASSERT_TRUE(pdf.starts_with("%PDF-")) << s[0];
        std::string docx = render(render_docx(), blocks, f);
        // "PK" opens every zip file that has entries, and a DOCX is one.
        ASSERT_TRUE(docx.starts_with("PK")) << s[0];
        // Goes on to the next row and does not skip the test, so the PDF and DOCX start checks
        // still run for all the settings.
        if (!tools::have("pdftotext") || !tools::have("qpdf")) continue;
        fs::path file = save("odd.pdf", pdf);
        EXPECT_EQ(tools::run("qpdf --check " + q(file)).status, 0) << s[0];
        // Where lines do not overlap, every letter of the split word is on a page.
        if (!(s[1] >= 1)) continue;
        auto text = tools::run("pdftotext " + q(file) + " -");
        // No other block contains a "w", so the number is exactly the 3000 letters of the long
        // word. A lost or doubled piece changes it.
        std::size_t letters = std::count(text.output.begin(), text.output.end(), 'w');
        EXPECT_EQ(letters, 3000u) << s[0] << " " << s[4];
    }
}

// A document with two notes (one defined before its mark, one after, on two lines) and a mark
// nothing defines, in each format: every mark is a note reference, every note text is there once,
// no definition is body text and the unmatched mark prints as written.
TEST_F(RendererTest, NotesInEveryFormat) {
    // The label "2" is defined in the first document only, so the mark after the page break
    // matches nothing. Marks are numbered by place: "first" becomes 1 and "2" becomes 2.
    const std::vector<ManuscriptBlock> blocks{
        {B::Heading, "Notes Chapter", 1},
        {B::Markdown, "[^first]: Alpha note text.\nThe body cites one[^first] and two[^2] and stray[^x] here.\n\n"
                      "[^2]: Beta note\n    text goes on."},
        {B::PageBreak},
        {B::Markdown, "Later[^2] text."}};
    const auto count = [](const std::string& hay, const std::string& needle) {
        std::size_t n = 0;
        for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
        return n;
    };
    // Works on text from any of the formats. The counts are exact, so a note that is missing and
    // one that is printed twice both fail.
    const auto no_raw_marks = [&](const std::string& text, const char* format) {
        // A leftover "]:" would mean that a definition was printed as body text.
        for (const char* raw : {"[^first]", "]:"}) EXPECT_EQ(count(text, raw), 0u) << format << " " << raw << "\n" << text;
        EXPECT_EQ(count(text, "stray[^x]"), 1u) << format;
        // The single "[^2]" allowed is the one in "Later[^2]", which the next check places. The
        // mark after "two" must have become a reference.
        EXPECT_EQ(count(text, "[^2]"), 1u) << format;
        EXPECT_EQ(count(text, "Later[^2]"), 1u) << format;  // its label belongs to another document
        EXPECT_EQ(count(text, "Alpha note text."), 1u) << format;
        // The definition goes on over an indented second line, and the two parts must be joined by
        // a single blank.
        EXPECT_EQ(count(text, "Beta note text goes on."), 1u) << format;
    };

    fs::path epub = save("notes.epub", render(render_epub(), blocks));
    std::string xhtml = tools::run("unzip -p " + q(epub) + " OEBPS/text/c0001.xhtml").output;
    // The text after the page break is in the second chapter file, so both are joined before
    // counting.
    no_raw_marks(xhtml + tools::run("unzip -p " + q(epub) + " OEBPS/text/c0002.xhtml").output, "epub");
    // The links go both ways: the mark points to "note-1" and carries the id "noteref-1", which
    // the number in the note points back to. Both ids must agree, or one direction leads nowhere.
    EXPECT_TRUE(tools::in_order(xhtml, {"one<sup><a epub:type=\"noteref\" href=\"#note-1\" id=\"noteref-1\">1</a></sup>",
                                        "two<sup><a epub:type=\"noteref\" href=\"#note-2\" id=\"noteref-2\">2</a></sup>",
                                        "<aside epub:type=\"footnote\" id=\"note-1\"", "<a href=\"#noteref-1\">1.</a> Alpha",
                                        "<aside epub:type=\"footnote\" id=\"note-2\"", "Beta note text goes on."}))
        << xhtml;

    fs::path docx = save("notes.docx", render(render_docx(), blocks));
    std::string doc = tools::run("unzip -p " + q(docx) + " word/document.xml").output;
    std::string notes = tools::run("unzip -p " + q(docx) + " word/footnotes.xml").output;
    std::string words;  // the text of both parts without their markup
    bool in_tag = false;
    for (char c : doc + notes) {
        // "<" starts a tag and ">" ends it, and neither is copied. Text from neighbouring runs
        // closes up, so a phrase split over several runs can still be found.
        if (c == '<' || c == '>') in_tag = c == '<';
        else if (!in_tag) words += c;
    }
    no_raw_marks(words, "docx");
    EXPECT_TRUE(tools::in_order(doc, {"one</w:t>", "<w:footnoteReference w:id=\"1\"/>", "two</w:t>", "<w:footnoteReference w:id=\"2\"/>"}))
        << doc;
    // Both note texts contain "note text", so this shows that they are kept in the footnotes part
    // only.
    EXPECT_EQ(count(doc, "note text"), 0u);
    EXPECT_TRUE(tools::in_order(notes, {"<w:footnote w:id=\"1\">", "<w:footnoteRef/>", "Alpha note text.", "<w:footnote w:id=\"2\">",
                                        "Beta note text goes on."}))
        << notes;
    // A DOCX part has to be declared in the content types and linked from the document's
    // relationships. The backslashes stop unzip from reading the brackets as a pattern, and the
    // single quotes keep them from the shell.
    EXPECT_NE(tools::run("unzip -p " + q(docx) + " '\\[Content_Types\\].xml'").output.find("/word/footnotes.xml"), std::string::npos);
    EXPECT_NE(tools::run("unzip -p " + q(docx) + " word/_rels/document.xml.rels").output.find("Target=\"footnotes.xml\""),
              std::string::npos);
    if (tools::have("xmllint")) {
        EXPECT_EQ(tools::run("unzip -p " + q(docx) + " word/footnotes.xml | xmllint --noout -").status, 0);
    }
    if (tools::have("pandoc")) {
        // pandoc writes notes with its own numbers, so "[^1]" here is a real footnote read back
        // and not the source mark.
        auto text = tools::run("pandoc -f docx -t markdown --wrap=none " + q(docx));
        EXPECT_TRUE(tools::in_order(text.output, {"one[^1]", "two[^2]", "[^1]: Alpha note text.", "[^2]: Beta note text goes on."}))
            << text.output;
    }

    fs::path pdf = save("notes.pdf", render(render_pdf(), blocks));
    if (tools::have("pdftotext")) {
        std::string text = tools::run("pdftotext " + q(pdf) + " -").output;
        no_raw_marks(text, "pdf");
        // In the PDF the marks are the superscript digits themselves, and the notes start with
        // plain numbers.
        EXPECT_TRUE(tools::in_order(text, {"one\u00B9 and two\u00B2 and stray[^x] here.", "1. Alpha note text.", "2. Beta note"}))
            << text;
    }

    const std::string epubcheck = tools::epubcheck();
    if (epubcheck.empty()) GTEST_SKIP() << "epubcheck is not installed";
    auto check = tools::run(epubcheck + " -q " + q(epub));
    EXPECT_EQ(check.status, 0) << check.output;
}

// A document's picture is embedded where it stands in each format (a picture its block could not
// read prints as its alternative text in brackets, never with a stray "!").
TEST_F(RendererTest, DocumentPicturesAreEmbedded) {
    const auto* asset = separator_asset("classic-rule");
    ASSERT_NE(asset, nullptr);
    // A separator picture that the library ships serves as the document's picture, which gives
    // real PNG bytes with known dimensions.
    const std::string png(asset->png.begin(), asset->png.end());
    ManuscriptBlock md{B::Markdown, "Before ![A small map](m.png) after.\n\nGone ![Lost one](missing.png) here."};
    // The name equals the link target in the text, which is how the two are matched. "missing.png"
    // gets no entry, so it takes the path of a picture that could not be read.
    md.pictures.push_back({"m.png", png, false, asset->width, asset->height});
    const std::vector<ManuscriptBlock> blocks{{B::Heading, "Pictures", 1}, md};

    fs::path epub = save("pictures.epub", render(render_epub(), blocks));
    std::string xhtml = tools::run("unzip -p " + q(epub) + " OEBPS/text/c0001.xhtml").output;
    // The chapter lies in OEBPS/text and the picture in OEBPS/images, hence the "../" in the
    // address.
    EXPECT_TRUE(tools::in_order(xhtml, {"Before", "<img src=\"../images/picture1.png\" alt=\"A small map\"/>", "after.",
                                        "Gone [Lost one] here."}))
        << xhtml;
    EXPECT_EQ(xhtml.find("!["), std::string::npos);
    // Comparing all the bytes shows that the picture is stored as it came and not encoded again.
    EXPECT_EQ(tools::run("unzip -p " + q(epub) + " OEBPS/images/picture1.png").output, png);
    EXPECT_NE(tools::run("unzip -p " + q(epub) + " OEBPS/content.opf").output.find("href=\"images/picture1.png\" media-type=\"image/png\""),
              std::string::npos);

    fs::path docx = save("pictures.docx", render(render_docx(), blocks));
    std::string doc = tools::run("unzip -p " + q(docx) + " word/document.xml").output;
    EXPECT_TRUE(tools::in_order(doc, {"Before", "descr=\"A small map\"", "r:embed=\"rIdImgpicture1\"", "after.", "[Lost one]"})) << doc;
    // The DOCX, too, must hold the original bytes, and the relationship checked next must point to
    // this same part.
    EXPECT_EQ(tools::run("unzip -p " + q(docx) + " word/media/picture1.png").output, png);
    EXPECT_NE(tools::run("unzip -p " + q(docx) + " word/_rels/document.xml.rels").output.find("Target=\"media/picture1.png\""),
              std::string::npos);

    fs::path pdf = save("pictures.pdf", render(render_pdf(), blocks));
    if (tools::have("pdfimages") && tools::have("pdftotext")) {
        auto images = tools::run("pdfimages -list " + q(pdf));
        // The listing gives sizes in pixels, so finding the original width shows that the picture
        // was not scaled down. The blanks around it keep a longer number from matching.
        EXPECT_NE(images.output.find(" " + std::to_string(asset->width) + " "), std::string::npos) << images.output;
        std::string text = tools::run("pdftotext " + q(pdf) + " -").output;
        EXPECT_TRUE(tools::in_order(text, {"Before", "after.", "Gone [Lost one] here."})) << text;
        // Nothing in these blocks or the sample metadata has an exclamation mark except the
        // picture syntax, so any that shows up is left over from it.
        EXPECT_EQ(text.find("!"), std::string::npos) << text;
    }
    const std::string epubcheck = tools::epubcheck();
    if (epubcheck.empty()) GTEST_SKIP() << "epubcheck is not installed";
    // The checker also looks at what the text searches cannot, such as whether each file the
    // chapters refer to is listed in the package.
    auto check = tools::run(epubcheck + " -q " + q(epub));
    EXPECT_EQ(check.status, 0) << check.output;
}
