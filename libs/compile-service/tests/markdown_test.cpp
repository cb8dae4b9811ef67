// The Markdown dialect: runs and blocks, from tables of inputs.
#include <gtest/gtest.h>

#include "vantrel/compile_service/markdown.hpp"

using namespace vantrel::compile_service;
using K = MarkdownElement::Kind;

namespace {

// Runs written compactly: text with its switches as a suffix, "b", "i", "s", "c".
std::string show(const std::vector<InlineRun>& runs) {
    std::string out;
    for (const InlineRun& r : runs) {
        out += "[" + r.text;
        // Text is not escaped, so a literal bracket shows as a doubled one: "[[a]]" is a single
        // run holding "[a]". Note labels and image paths are not shown; the tests that need them
        // read the run directly.
        if (r.bold || r.italic || r.strike || r.code) out += "|";
        if (r.bold) out += "b";
        if (r.italic) out += "i";
        if (r.strike) out += "s";
        if (r.code) out += "c";
        out += "]";
    }
    return out;
}

}  // namespace

TEST(MarkdownRuns, Table) {
    // Marks work as switches: "**" turns bold on and "__" may turn it off, and a mark left open
    // lasts to the end of the text, as in "a `b". In "_lead_ x_ _y" the third underscore switches
    // italic on and the fourth off, leaving just the space italic. Emphasis marks inside a link
    // label stay as text. A bracket that turns out not to be a link starts a run of its own.
    const std::pair<const char*, const char*> cases[] = {
        {"Hello **big** world", "[Hello ][big|b][ world]"},
        {"a *b* c", "[a ][b|i][ c]"},
        {"a _b_ c", "[a ][b|i][ c]"},
        {"***x***", "[x|bi]"},
        {"**a__ b", "[a|b][ b]"},
        {"x ~y~ z", "[x ~y~ z]"},
        {"x ~~y~~ z", "[x ][y|s][ z]"},
        {"`a*b`", "[a*b|c]"},
        {"a `b", "[a ][b|c]"},
        {"see [the site](target) now", "[see ][the site][ now]"},
        {"[a]", "[[a]]"},
        {"[a](b", "[[a](b]"},
        {"x [a] y", "[x ][[a] y]"},
        {"[](x)", "[]"},
        {"[**x**](t)", "[**x**]"},
        {"a ![A map](StoryBible/assets/m.png) b", "[a ][[A map]][ b]"},  // a picture, never a stray "!"
        {"![](x.png)![*b*](<y z.jpg> \"t\")!", "[][[*b*]][!]"},
        {"wow! [a](b) ![c]", "[wow! ][a][ !][[c]]"},
        {"**[a](b)**", "[a|b]"},
        {"snake_case and package__name caf\u00e9_x", "[snake_case and package__name caf\u00e9_x]"},  // inside a word
        {"_lead_ x_ _y", "[lead|i][ x][ |i][y]"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(show(parse_runs(in)), out) << in;
    // Angle brackets and titles are stripped from the path. The first picture has an empty label
    // but must still yield a run, or its path would be lost.
    const auto pictures = parse_runs("![](a/b.png) and ![x](<c d.jpg> \"title\") ![y](e.png \"t\")");
    std::vector<std::string> paths;
    for (const InlineRun& r : pictures)
        if (!r.image.empty()) paths.push_back(r.image);
    EXPECT_EQ(paths, (std::vector<std::string>{"a/b.png", "c d.jpg", "e.png"}));
}

// A backslash before ASCII punctuation stands for that character (not in code), so escaped text
// prints as written; an italic run closed and opened again around a space reads as one run.
TEST(MarkdownRuns, BackslashEscapesAndSplitEmphasis) {
    // A backslash before a letter, as in \q, or at the end of the text stays in the output. The
    // doubled marks in "*being** **created*" leave no bold behind, while in "*a **b** c*" they do
    // switch bold on inside the italic.
    const std::pair<const char*, const char*> cases[] = {
        {"\\# not a heading", "[# not a heading]"},
        {"a\\*b\\_c \\`x\\` \\~\\~s\\~\\~", "[a*b_c `x` ~~s~~]"},
        {"package\\_name and snake\\_case", "[package_name and snake_case]"},
        {"\\\\ and \\q", "[\\ and \\q]"},
        {"end\\", "[end\\]"},
        {"`a\\*b`", "[a\\*b|c]"},
        {"\\[a\\](b)", "[[a](b)]"},
        {"[a \\] b\\_c](t) x", "[a ] b_c][ x]"},
        {"*being** **created*", "[being created|i]"},
        {"_being__ __created_", "[being created|i]"},
        {"*a **b** c*", "[a |i][b|bi][ c|i]"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(show(parse_runs(in)), out) << in;

    // Escaped line starts are paragraphs, their text without the backslash.
    for (const char* line : {"\\# x", "\\- x", "1\\. x", "+1\\. x", "\\+ x", "\\> q", "\\---", "\\* \\* \\*",
                             "\\`\\`\\`", "\\<!--align:center-->"}) {
        auto e = parse_inline(line);
        // Later lines read e[0], so an empty result has to stop the test first.
        ASSERT_EQ(e.size(), 1u) << line;
        EXPECT_EQ(e[0].kind, K::ParagraphLine) << line;
    }
    EXPECT_EQ(show(parse_inline("1\\. x")[0].runs), "[1. x]");
    // Once escaped, the alignment comment is printed as text instead of being consumed as an
    // instruction for the next line.
    EXPECT_EQ(show(parse_inline("\\<!--align:center-->")[0].runs), "[<!--align:center-->]");
}

TEST(MarkdownBlocks, Table) {
    struct Case {
        const char* in;
        std::vector<K> kinds;
    };
    // Close calls between block kinds. Seven hashes, or a hash with no space after it, make a
    // paragraph. "***" is a scene break, but "* * *" starts with a bullet marker and becomes an
    // item. One blank line merely separates paragraphs and yields no element, while three in a row
    // yield a single BlankGap. A fence that is never closed still gives a code block.
    const Case cases[] = {
        {"# Title", {K::HeadingLine}},
        {"####### x\n#x", {K::ParagraphLine, K::ParagraphLine}},
        {"***", {K::SceneBreak}},
        {"-----\n*** ***\n---***", {K::SceneBreak, K::SceneBreak, K::SceneBreak}},
        {"* * *", {K::BulletItem}},
        {"- - -", {K::BulletItem}},
        {"3. Mr. Smith\n1.5 kg\n-1. x", {K::NumberedItem, K::ParagraphLine, K::ParagraphLine}},
        {">> x", {K::QuoteLine}},
        {"a\n\n\n\nb", {K::ParagraphLine, K::BlankGap, K::ParagraphLine}},
        {"a\n\nb", {K::ParagraphLine, K::ParagraphLine}},
        {"```js\ncode\n\n# not\n```\nafter", {K::CodeBlock, K::ParagraphLine}},
        {"```\nopen\n\n", {K::CodeBlock}},
        {"text\n", {K::ParagraphLine}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<K> kinds;
        for (const auto& e : parse_inline(c.in)) kinds.push_back(e.kind);
        EXPECT_EQ(kinds, c.kinds) << c.in;
    }
}

TEST(MarkdownBlocks, PayloadsAndAlignment) {
    // A lone hash is a heading of level 1 with no runs, so code handling headings must cope with
    // an empty run list.
    auto e = parse_inline("#");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].level, 1);
    EXPECT_TRUE(e[0].runs.empty());

    EXPECT_EQ(show(parse_inline("3. Mr. Smith")[0].runs), "[Mr. Smith]");
    // One ">" is taken as the marker; a second stays in the text.
    EXPECT_EQ(show(parse_inline(">> x")[0].runs), "[> x]");
    EXPECT_EQ(show(parse_inline("- - -")[0].runs), "[- -]");
    // Removing the bullet marker leaves "* *", whose two stars switch italic on and off around the
    // space.
    EXPECT_EQ(show(parse_inline("* * *")[0].runs), "[ |i]");
    EXPECT_EQ(show(parse_inline("  spaced  ")[0].runs), "[  spaced  ]");
    // A carriage return alone does not end a line; it is dropped when a newline follows, as the
    // next check shows.
    EXPECT_EQ(show(parse_inline("a\rb")[0].runs), "[a\rb]");
    EXPECT_EQ(parse_inline("x\r\n")[0].runs[0].text, "x");

    auto code = parse_inline("```\n  keep  \n\n```");
    // Code lines keep their spaces, and the blank line before the closing fence counts as a line.
    EXPECT_EQ(code[0].lines, (std::vector<std::string>{"  keep  ", ""}));

    auto aligned = parse_inline("<!--align:center-->\nMiddle\nNext");
    ASSERT_EQ(aligned.size(), 2u);
    EXPECT_EQ(aligned[0].align, ParagraphAlign::Center);
    // The alignment covers the next paragraph line and is then used up. A blank line or a heading
    // in between also cancels it, and of two in a row the later wins.
    EXPECT_FALSE(aligned[1].align);
    EXPECT_FALSE(parse_inline("<!--align:right-->\n\nFar")[0].align);
    EXPECT_FALSE(parse_inline("<!--align:right-->\n# H\nFar")[1].align);
    EXPECT_EQ(parse_inline("<!--align:left-->\n<!--align:justify-->\nX")[0].align, ParagraphAlign::Justify);
    // The comment must match exactly: with spaces inside it is ordinary text.
    auto spaced = parse_inline("<!-- align:center -->");
    ASSERT_EQ(spaced.size(), 1u);
    EXPECT_EQ(spaced[0].kind, K::ParagraphLine);
}

// "[^label]" is a note mark (kept as written, its label beside it); "[^label]: text" at a line's
// start, with the indented lines under it, is the note's text.
TEST(MarkdownNotes, MarksAndDefinitions) {
    // A label that is empty or contains a space makes no mark. A mark wins over a link, so
    // "[^a](target)" keeps "(target)" as text.
    const std::pair<const char*, const char*> marks[] = {
        {"word[^1] next", "[word][[^1]>1][ next]"},
        {"*it[^n2]*", "[it|i][[^n2]|i>n2]"},
        {"[^] [^a b] [^x", "[[^] ][[^a b] [^x]"},
        {"[^a](target)", "[[^a]>a][(target)]"},
        {"\\[^a]", "[[^a]]"},
    };
    for (const auto& [in, out] : marks) {
        std::string shown;
        for (const InlineRun& r : parse_runs(in)) {
            std::vector<InlineRun> one{r};
            std::string s = show(one);
            // show() ends in "]", so inserting at size() - 1 puts the label just inside the
            // bracket: "[[^1]]" becomes "[[^1]>1]".
            if (!r.note.empty()) s.insert(s.size() - 1, ">" + r.note);
            shown += s;
        }
        EXPECT_EQ(shown, out) << in;
    }

    // The four-space line joins note a with one space between. The two-space "[^b]:x" starts a new
    // note rather than continuing the first, and needs no space after the colon. Without a colon
    // "[^c]" opens a paragraph, and the indented line after the blank one is a paragraph too.
    auto e = parse_inline("Text[^a].\n[^a]: The *note*\n    goes on.\n  [^b]:x\n[^c] not a definition\n\n    code-like");
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].kind, K::ParagraphLine);
    EXPECT_EQ(e[1].kind, K::NoteDefinition);
    EXPECT_EQ(e[1].label, "a");
    EXPECT_EQ(show(e[1].runs), "[The ][note|i][ goes on.]");
    EXPECT_EQ(e[2].kind, K::NoteDefinition);
    EXPECT_EQ(show(e[2].runs), "[x]");
    EXPECT_EQ(e[3].kind, K::ParagraphLine);
    EXPECT_EQ(e[4].kind, K::ParagraphLine);
}
