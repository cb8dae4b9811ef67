// The manuscript assembly over projects on disk, the compile tokens and the preview text.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "vantrel/compile_service/assembly.hpp"
#include "vantrel/compile_service/pipeline.hpp"
#include "vantrel/compile_service/separators.hpp"

using namespace vantrel::compile_service;
using fixture::doc;
using fixture::folder;
using B = ManuscriptBlock;
namespace fs = std::filesystem;

namespace {

// Blocks written compactly: H2:text, M:text, S:text, I:id, P.
std::string show(const std::vector<ManuscriptBlock>& blocks) {
    // Joins the blocks with " | " so that one string comparison checks order, kind, level and text
    // together. Pictures attached to a block do not show.
    std::string out;
    for (const auto& b : blocks) {
        if (!out.empty()) out += " | ";
        switch (b.kind) {
            case B::Kind::Heading: out += "H" + std::to_string(b.level) + ":" + b.text; break;
            case B::Kind::Markdown: out += "M:" + b.text; break;
            case B::Kind::SeparatorText: out += "S:" + b.text; break;
            case B::Kind::SeparatorImage: out += "I:" + b.text; break;
            case B::Kind::PageBreak: out += "P"; break;
        }
    }
    return out;
}

// GoogleTest makes a new fixture object for each test, so no test sees another's project files.
struct AssemblyTest : ::testing::Test {
    fixture::Project p;
    ManuscriptMeta meta{.title = "My Novel", .author = "Ann"};

    std::string assemble(const std::vector<ProjectNode>& nodes, CompileRequest request = {}) {
        return show(assemble_manuscript(p.root, nodes, request, meta));
    }
};

// Leaves the rest of the request at its defaults, so a test that uses it varies the format alone.
CompileRequest with_format(CompileFormat f) {
    CompileRequest r;
    r.format = std::move(f);
    return r;
}

}  // namespace

// Shows what a request without a format gives: bodies trimmed at both ends, no titles, and a
// separator before each document marked as a scene. The two documents in the folder have no such
// mark, so none stands between them.
TEST_F(AssemblyTest, PlainFlowAndSceneSeparators) {
    p.write_folder("Part", "Part One");
    p.write_doc("Part/a.md", "A", "  Alpha text.\n\n");
    p.write_doc("Part/b.md", "B", "Beta");
    p.write_doc("c.md", "C", "Gamma");
    p.write_doc("d.md", "D", "Delta");
    auto c = doc("C", "c.md");
    auto d = doc("D", "d.md");
    c.section_type = "scene";
    d.section_type = "scene";
    std::vector<ProjectNode> nodes{folder("F", "Part", {doc("A", "Part/a.md"), doc("B", "Part/b.md")}), c, d};
    EXPECT_EQ(assemble(nodes), "M:Alpha text. | M:Beta | S:* * * | M:Gamma | S:* * * | M:Delta");
    // Naming the plain flow format must change nothing against naming no format.
    EXPECT_EQ(assemble(nodes, with_format(plain_flow_format())), assemble(nodes));
}

TEST_F(AssemblyTest, TitlesLevelsAndPageBreaks) {
    p.write_folder("Part", "Part One");
    p.write_folder("Part/Sub");
    // The title carries the path, so the expected text shows which file a heading came from.
    for (const char* f : {"Part/a.md", "Part/b.md", "Part/Sub/c.md", "top.md"}) p.write_doc(f, std::string("T-") + f, "x");
    std::vector<ProjectNode> nodes{
        doc("0", "top.md"),
        folder("F", "Part", {doc("A", "Part/a.md"), doc("B", "Part/b.md"), folder("S", "Part/Sub", {doc("C", "Part/Sub/c.md")})})};
    // Documents are chapters (level 1, page break except first in a list); folders are scenes.
    EXPECT_EQ(assemble(nodes, with_format(document_titles_format())),
              "H1:T-top.md | M:x | H1:Part One | H1:T-Part/a.md | M:x | P | H1:T-Part/b.md | M:x | H2:Sub | H1:T-Part/Sub/c.md | M:x");

    // Without a fixed level a document's heading follows its depth: H2 at the top, H3 inside Part,
    // H4 inside Sub. The number in the prefix does not follow the depth: it runs on from 1 to 4
    // through the folders.
    CompileFormat f = document_titles_format();
    f.section_layouts[1].title.mode.level.reset();  // chapters take their depth
    f.section_layouts[0].title.mode.level = 0;       // a folder at level 0 is bold text
    f.section_layouts[1].title.prefix = "Chapter <$n>: ";
    f.section_layouts[1].page_break_before = false;
    EXPECT_EQ(assemble(nodes, with_format(f)),
              "H2:Chapter 1: T-top.md | M:x | M:**Part One** | H3:Chapter 2: T-Part/a.md | M:x | H3:Chapter 3: T-Part/b.md | M:x | "
              "M:**Sub** | H4:Chapter 4: T-Part/Sub/c.md | M:x");
}

// Two documents differ only in the case of their status, so the first check shows that statuses
// are compared exactly. The story bible folder stays out of the default scope.
TEST_F(AssemblyTest, ExclusionsScopesAndStoryBible) {
    p.write_doc("a.md", "A", "one", "Draft");
    p.write_doc("b.md", "B", "two", "draft");
    p.write_doc("StoryBible/x.md", "X", "bible");
    p.write_folder("F");
    p.write_doc("F/c.md", "C", "three");
    std::vector<ProjectNode> nodes{doc("A", "a.md"), doc("B", "b.md"), folder("SB", "StoryBible", {doc("X", "StoryBible/x.md")}),
                                   folder("F", "F", {doc("C", "F/c.md")})};
    CompileRequest r;
    r.excluded_statuses = {"Draft"};
    EXPECT_EQ(assemble(nodes, r), "M:two | M:three");
    // Excluding a folder takes out what lies under it, so c.md goes as well.
    r.excluded_ulids = {"F"};
    EXPECT_EQ(assemble(nodes, r), "M:two");
    // A fresh request without exclusions: naming the story bible folder as the scope does bring
    // its text in.
    CompileRequest folder_scope;
    folder_scope.scope = {CompileScope::Kind::Folder, "SB"};
    EXPECT_EQ(assemble(nodes, folder_scope), "M:bible");
    // An unknown folder id falls back to the whole manuscript instead of giving an empty one.
    folder_scope.scope.ulid = "missing";
    EXPECT_EQ(assemble(nodes, folder_scope), "M:one | M:two | M:three");
    CompileRequest docs;
    // Listed documents come in the order of the list and as often as they are listed, so B appears
    // twice. The folder id and the unknown id give nothing.
    docs.scope = {CompileScope::Kind::Documents, "", {"F", "nope", "B", "B"}};
    EXPECT_EQ(assemble(nodes, docs), "M:two | M:two");
}

TEST_F(AssemblyTest, PathsOutsideTheProjectAreSkipped) {
    // Binder paths come from project.json, which arrives by sync and import: a path that leaves
    // the project must never be read into the manuscript.
    fixture::fs::path outside = p.dir.path() / "secret.md";
    vantrel::test_support::write_file(outside, "---\ntitle: S\n---\nsecret words");
    p.write_doc("ok.md", "Ok", "fine");
    // The link lies inside the project but leads to the folder that holds secret.md, so looking at
    // the path text alone would not be enough.
    fs::create_directory_symlink(p.dir.path(), p.root / "link");
    std::vector<ProjectNode> nodes{doc("1", "../secret.md"), doc("2", outside.string()), doc("3", "link/secret.md"),
                                   doc("4", "ok.md"), folder("5", "../", {doc("6", "ok.md")})};
    // The three ways out (through "..", an absolute path, a link) give no text. "fine" comes twice
    // because ok.md is listed at the top and again under node 5: the folder's bad path does not
    // take its child away.
    EXPECT_EQ(assemble(nodes), "M:fine | M:fine");
}

// Covers a document with an empty title and one whose body is only white space.
TEST_F(AssemblyTest, FolderWithoutContentAndEmptyBodies) {
    p.write_folder("Empty");
    p.write_doc("Empty/blank.md", "Blank", "  \n \n");
    p.write_doc("a.md", "", "x");
    CompileFormat f = document_titles_format();
    std::vector<ProjectNode> nodes{doc("A", "a.md"), folder("E", "Empty", {doc("B", "Empty/blank.md")})};
    // The untitled document still gets its heading; the blank one a heading but no body, and
    // its folder a heading because it holds that.
    EXPECT_EQ(assemble(nodes, with_format(f)), "H1: | M:x | H1:Empty | H1:Blank");
    // With no section layouts a fallback is used that prints bodies only, so the blank document
    // and its folder leave nothing behind.
    CompileFormat none = f;
    none.section_layouts.clear();
    EXPECT_EQ(assemble(nodes, with_format(none)), "M:x");
    EXPECT_EQ(layout_for_section(none, "chapter").id, "_fallback_plain_body");
}

// The checks build on each other through the one set of counters in c, so their order matters.
TEST(CompileTokens, Table) {
    ManuscriptMeta meta{.title = "T", .author = "Ann", .subtitle = "Sub", .publisher = "Pub"};
    TokenCounters c;
    // Roman, digit and word tokens draw on one shared counter, which is why the four uses read I,
    // 2, three, iv.
    EXPECT_EQ(expand_tokens("Part <$R>, Chapter <$n>", c, meta), "Part I, Chapter 2");
    EXPECT_EQ(expand_tokens("<$w> <$r>", c, meta), "three iv");
    // A named counter starts at 1 on its own. A colon with no name after it means the shared
    // counter, which stands at 4 and so gives 5.
    EXPECT_EQ(expand_tokens("<$n:part> <$n:part> <$n:>", c, meta), "1 2 5");
    const std::pair<const char*, const char*> same[] = {
        {"<$p> of <$total>", "<$p> of <$total>"}, {"<$author", "<$author"}, {"<$>", "<$>"}, {"<$ n>", "<$ n>"},
        {"<$<$n>>", "<$<$n>>"}, {"a > b", "a > b"}, {"<$N><$Author>", "<$N><$Author>"},
        {"<$author>/<$authorsort>/<$projecttitle>/<$subtitle>/<$publisher>/<$copyright>", "Ann/Ann/T/Sub/Pub/"},
    };
    for (auto [in, out] : same) EXPECT_EQ(expand_tokens(in, c, meta), out) << in;
    EXPECT_EQ(c[""], 5u);  // none of those advanced the counter
    // Twenty uses bring a new counter to 20; the next number, 21, is written in digits instead of
    // words.
    TokenCounters words;
    for (int i = 0; i < 20; ++i) expand_tokens("<$w>", words, meta);
    EXPECT_EQ(expand_tokens("<$w>", words, meta), "21");
    // Values past the usual Roman range still give text: 4000 repeats the m four times and 0 gives
    // "n".
    EXPECT_EQ(roman_numeral(1994, true), "MCMXCIV");
    EXPECT_EQ(roman_numeral(4000, false), "mmmm");
    EXPECT_EQ(roman_numeral(0, false), "n");
    // At the 32-bit maximum the counter wraps to 0.
    TokenCounters wrap{{"", 0xFFFFFFFFu}};
    EXPECT_EQ(next_counter(wrap, ""), 0u);
}

// Only comments that begin exactly with "<!--c:" or "<!--/c:" are removed; the text between such a
// pair stays. A space before the c, a missing colon or an ordinary note keeps the comment, while
// an empty id or a line break inside the anchor does not.
TEST(CommentAnchors, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"one <!--c:1-->two<!--/c:1--> three", "one two three"},
        {"<!-- c:1-->", "<!-- c:1-->"},
        {"<!--c-->", "<!--c-->"},
        {"<!-->", "<!-->"},
        {"<!--c:-->", ""},
        {"<!--/c-->", "<!--/c-->"},
        {"<!--c:x\ny-->z", "z"},
        {"<!--note-->", "<!--note-->"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(strip_comment_anchors(in), out) << in;
}

// Pins the exact spacing of the preview. Blocks are parted by one empty line, and separators and
// page breaks get one more in front. Inside Markdown text two line feeds shrink to one and four to
// two, while a carriage return pair is kept. A picture separator and a page break both read "---",
// and level 0 leaves the space without a number sign.
TEST(Preview, TextForm) {
    std::vector<ManuscriptBlock> blocks{{B::Kind::Heading, "Arrival", 2},
                                        {B::Kind::Markdown, "It rained.\nWe waited."},
                                        {B::Kind::SeparatorText, "* * *"},
                                        {B::Kind::Markdown, "A\n\nB\n\n\n\nC\r\nD"},
                                        {B::Kind::PageBreak},
                                        {B::Kind::Heading, "Zero", 0},
                                        {B::Kind::SeparatorImage, "modern-rule"}};
    EXPECT_EQ(preview_text(blocks), "## Arrival\n\nIt rained.\nWe waited.\n\n\n* * *\n\nA\nB\n\nC\r\nD\n\n\n---\n\n Zero\n\n\n---");
    EXPECT_EQ(preview_text({}), "");
}

// The second text holds a no-break space, which parts words like a plain space: "**Prologue**",
// "-" and "x" are three words, and with "One two." that makes five. Headings and separators add
// nothing, and each Markdown block counts as one document.
TEST(Counts, MarkdownBlocksOnly) {
    std::vector<ManuscriptBlock> blocks{{B::Kind::Heading, "Not counted"}, {B::Kind::Markdown, "One two."},
                                        {B::Kind::Markdown, "**Prologue** -\u00A0x"}, {B::Kind::SeparatorText, "* * *"}};
    auto c = count_manuscript(blocks);
    EXPECT_EQ(c.documents, 2u);
    EXPECT_EQ(c.words, 5u);
}

// The nodes stand in the reverse order on purpose: the output order must come from the matter
// lists and not from the tree. The unknown id is ignored, and matter folders are not repeated in
// the main part.
TEST_F(AssemblyTest, MatterFirstAndLast) {
    p.write_folder("Front");
    p.write_doc("Front/f.md", "F", "front");
    p.write_folder("Back");
    p.write_doc("Back/b.md", "B", "back");
    p.write_doc("m.md", "M", "main");
    std::vector<ProjectNode> nodes{folder("BK", "Back", {doc("b", "Back/b.md")}), doc("m", "m.md"),
                                   folder("FR", "Front", {doc("f", "Front/f.md")})};
    CompileRequest r;
    r.front_matter_ulids = {"FR"};
    r.back_matter_ulids = {"BK", "nope"};
    EXPECT_EQ(show(assemble_with_matter(p.root, nodes, r)), "M:front | M:main | M:back");
}

// A document's pictures are read only from regular PNG and JPEG files inside the project: never
// through "..", an absolute path, a link that leads out, or a scheme; anything else stays text.
TEST_F(AssemblyTest, PicturesAreReadOnlyFromInsideTheProject) {
    // A built-in separator serves as a real PNG whose size is already known.
    const auto* asset = separator_asset("modern-rule");
    ASSERT_NE(asset, nullptr);
    const std::string png(asset->png.begin(), asset->png.end());
    // The length is given because the data holds zero bytes; without it the string would end at
    // the first one.
    const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC0\x00\x11\x08\x00\x10\x00\x20\x03\x00\x00\x00\x00\x00", 23);
    fs::create_directories(p.root / "StoryBible/assets");
    vantrel::test_support::write_file(p.root / "StoryBible/assets/m.png", png);
    vantrel::test_support::write_file(p.root / "j.jpg", jpeg);
    vantrel::test_support::write_file(p.root / "notes.png", "not a picture");
    vantrel::test_support::write_file(p.dir.path() / "out.png", png);
    fs::create_symlink(p.dir.path() / "out.png", p.root / "StoryBible/assets/link.png");
    const std::string abs = (p.dir.path() / "out.png").string();
    p.write_doc("a.md", "A",
                "![A map](StoryBible/assets/m.png)\nText ![o](../out.png) ![a](" + abs + ") ![l](StoryBible/assets/link.png) "
                "![t](notes.png) ![j](j.jpg) ![w](https://example.com/x.png) ![again](StoryBible/assets/m.png) ![d](StoryBible)");
    auto blocks = assemble_manuscript(p.root, {doc("A", "a.md")}, {}, meta);
    // The line break and the picture marks do not split the text: the pictures hang on a single
    // block.
    ASSERT_EQ(blocks.size(), 1u);
    std::vector<std::string> got;
    for (const ManuscriptPicture& pic : blocks[0].pictures)
        got.push_back(pic.path + " " + (pic.jpeg ? "jpeg " : "png ") + std::to_string(pic.width) + "x" + std::to_string(pic.height));
    // Of the nine picture marks only two give an entry. The second mention of m.png adds no
    // further one, and notes.png fails because its content, not its name, decides. The PNG height
    // must equal the one typed into the separator table.
    EXPECT_EQ(got, (std::vector<std::string>{"StoryBible/assets/m.png png 600x" + std::to_string(asset->height), "j.jpg jpeg 32x16"}));
    EXPECT_EQ(blocks[0].pictures[0].bytes, png);
}
