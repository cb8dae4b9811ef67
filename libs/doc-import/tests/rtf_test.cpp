#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "vantrel/doc_import/readers.hpp"
#include "vantrel/doc_import/text.hpp"

using namespace vantrel::doc_import;

namespace {

std::string body(const std::string& rtf) {
    auto d = read_rtf_document(rtf);
    EXPECT_TRUE(d) << rtf;
    return d ? d->body : "<none>";
}

}  // namespace

TEST(RtfReader, TextTable) {
    struct Case {
        const char* rtf;
        const char* body;
    } cases[] = {
        {R"({\rtf1 {\b bold} plain\par})", "**bold** plain"},
        {R"({\rtf1 {\b\i both}\par})", "***both***"},
        {R"({\rtf1 {\b bold }next\par})", "**bold** next"},           // the space goes outside the marks
        {R"({\rtf1 {\i being }{\i created}.\par})", "*being created*."},  // one emphasis, marked once
        {R"({\rtf1 {\b    }x\par})", "x"},                             // a blank run gets no marks
        // "plain" puts the character formatting back to the defaults, as the office suite's
        // headings rely on; "pard" leaves it alone.
        {R"({\rtf1 \b on\plain  off\par})", "**on** off"},
        {R"({\rtf1 \pard\plain\b Title\par\pard\plain Text\par})", "**Title**\n\nText"},
        {R"({\rtf1 \i on\pard still\i0  off\par})", "*onstill* off"},
        // Headings: a paragraph style the style sheet names "heading N" (or "Title"), as the office
        // suite writes them, or an outline level, as pandoc does; "pard" ends them, and a heading's
        // own weight gives no bold marks.
        {R"({\rtf1{\stylesheet{\s0 Normal;}{\s1\b\fs48 heading 1;}{\s2 Heading 2;}{\s3 Title;}{\*\cs15 Emphasis;}})"
         R"(\pard\plain\s1\b Chapter\par\pard\plain\s0 Text \b bold\par\pard\s2 Sub\par\pard\s3 Top\par\pard\s15 cs\par})",
         "# Chapter\n\nText **bold**\n\n## Sub\n\n# Top\n\n**cs**"},
        {R"({\rtf1{\pard \outlinelevel0 \b \fs36 Chapter 1\par}{\pard Body\par}{\pard\outlinelevel2 Deep\par}{\pard\outlinelevel9 Nine\par}})",
         "# Chapter 1\n\nBody\n\n### Deep\n\nNine"},
        {R"({\rtf1 {\b a\plain b}c\par})", "**a**bc"},
        {R"({\rtf1{\fonttbl{\f0 Times;}}{\colortbl;\red0;}{\stylesheet{x}}{\info{\title T}}{\*\generator G;}Body\par})",
         "Body"},
        {R"({\rtf1 a\u8212?b\par})", "a\u2014b"},
        {R"({\rtf1\uc0 a\u8212 b\par})", "a\u2014b"},
        {R"({\rtf1\uc2 a\u8212\'3f\'3fb\par})", "a\u2014b"},
        {R"({\rtf1 \u-4064?\par})", "\uF020"},
        {R"({\rtf1 \u-10179?\u-8704?x\par})", "x"},                  // a surrogate pair is lost
        {R"({\rtf1 caf\'e9 \'93q\'94 \'80 \'81\'zz!\par})", "caf\u00e9 \u201cq\u201d \u20ac \u0081!"},
        {R"({\rtf1 a\line b\par c})", "a\n\nb\n\nc"},
        {"{\\rtf1 one\r\ntwo\\tab three\\par}", "onetwo\tthree"},
        // A non-breaking space and hyphen stay between their words; an optional hyphen goes.
        {R"({\rtf1 \{braces\} \\ Mr.\~Darcy x\-y well\_known\par})", "{braces} \\\\ Mr.\u00a0Darcy xy well-known"},
        {R"({\rtf1 \ul under\ulnone  \fs24 size\par})", "under size"},
        {R"({\rtf1 trunc\)", "trunc"},
        {R"({\rtf1 end\'4)", "end4"},
        {R"(}}{\b x)", "**x**"},
    };
    for (const auto& c : cases) EXPECT_EQ(body(c.rtf), c.body) << c.rtf;
}

TEST(RtfReader, RawEightBitBytesAreWindows1252) {
    // A file that is not UTF-8: every byte is one Windows-1252 character.
    EXPECT_EQ(body("{\\rtf1 caf\xe9 \x93quoted\x94\\par}"), "caf\u00e9 \u201cquoted\u201d");
}

// In a UTF-8 file, a "\'" that is no number and splits a character takes the rest of the
// character with it, so no stray byte of it turns into a Windows-1252 character; in a file that
// is not UTF-8 every byte stays a character of its own.
TEST(RtfReader, BadHexEscapeInUtf8TakesTheSplitCharacter) {
    const std::pair<std::string, std::string> cases[] = {
        {"{\\rtf1 a\\'\xE2\x82\xAC" "b\\par}", "ab"},                // the euro sign's third byte goes too
        {"{\\rtf1 a\\'\xC3\xA9" "b\\par}", "ab"},                    // a two-byte character is taken whole
        {"{\\rtf1 a\\'x\xC3\xA9" "b\\par}", "ab"},                   // a character begun inside the pair
        {"{\\rtf1 a\\'xy\xC3\xA9" "b\\par}", "a\xC3\x83\xC2\xA9" "b"},  // one after it: bytes one by one
        {"{\\rtf1 a\\'\xE2\x82\xAC\xFF" "b\\par}", "a\xC2\xAC\xC3\xBF" "b"},  // not UTF-8: bytes one by one
    };
    for (const auto& [rtf, want] : cases) EXPECT_EQ(body(rtf), want) << rtf;
}

// The text reading gives the words alone: no picture placeholders, no headings, and a footnote's
// text where it stands; the document reading keeps all three apart.
TEST(RtfReader, TextReadingKeepsTheWordsAlone) {
    const std::string rtf =
        R"({\rtf1{\stylesheet{\s1 heading 1;}}\pard\s1 Chapter\par\pard\outlinelevel1 Sub\par\pard )"
        R"(Text{\footnote Note.} end{\pict\pngblip 89504e47}\par})";
    auto text = read_rtf_document(rtf, RtfReading::Text);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->body, "Chapter\n\nSub\n\nTextNote. end");
    EXPECT_TRUE(text->images.empty());
    EXPECT_TRUE(text->dropped.empty());
    auto whole = read_rtf_document(rtf);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body.substr(0, 24), "# Chapter\n\n## Sub\n\nText ");
    EXPECT_EQ(whole->images.size(), 1u);
    EXPECT_EQ(whole->dropped, std::vector<std::string>{"footnote"});
    EXPECT_FALSE(read_rtf_document(R"({\rtf1{\pict\pngblip 89504e47}})", RtfReading::Text));
}

TEST(RtfReader, PicturesAndCounts) {
    const std::string png = doc_import_test::tiny_png();
    std::string hex;
    for (unsigned char c : png) {
        static const char* d = "0123456789abcdef";
        hex += d[c >> 4];
        hex += d[c & 15];
        if (hex.size() % 64 == 0) hex += "\r\n";
    }
    std::string rtf = "{\\rtf1 Before {\\b {\\pict\\pngblip\\picw1\\pich1 " + hex + "}}after\\par"
                      "{\\*\\shppict{\\pict\\jpegblip ffd8ff}}{\\nonshppict{\\pict\\wmetafile8 0102}}"
                      "{\\pict\\emfblip\\pngblip abc}{\\pict\\pngblip\\emfblip 00}"
                      "{\\pict\\jpegblip\\bin3 {}x}\\par Tail\\par}";
    auto d = read_rtf_document(rtf);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->body,
              "Before **![](placeholder:0\u27E7)**after\n\n![](placeholder:1\u27E7)![](placeholder:2\u27E7)"
              "![](placeholder:3\u27E7)\n\nTail");
    ASSERT_EQ(d->images.size(), 4u);
    EXPECT_EQ(d->images[0].bytes, png);
    EXPECT_EQ(d->images[0].extension, "png");
    EXPECT_EQ(d->images[1].bytes, "\xff\xd8\xff");
    EXPECT_EQ(d->images[1].extension, "jpg");
    EXPECT_EQ(d->images[2].bytes, std::string("\xab", 1));  // odd last digit ignored
    EXPECT_EQ(d->images[3].bytes, "{}x");                 // raw bytes after \bin, braces nested
    // The metafile in "nonshppict" is the copy of the JPEG before it: passed over, not reported.
    EXPECT_EQ(d->dropped, (std::vector<std::string>{"unsupported image"}));
    EXPECT_EQ(d->paragraphs, 3u);

    // A picture cut off by the end of the input is unsupported and ends the text.
    auto cut = read_rtf_document("{\\rtf1 Text\\par {\\pict\\pngblip 89504e47 more text");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->body, "Text");
    EXPECT_EQ(cut->dropped, std::vector<std::string>{"unsupported image"});

    // Only a picture: still a document.
    auto only = read_rtf_document("{\\rtf1{\\pict\\pngblip 00}}");
    ASSERT_TRUE(only);
    EXPECT_EQ(only->paragraphs, 1u);
}

TEST(RtfReader, NothingToImport) {
    EXPECT_FALSE(read_rtf_document(R"({\rtf1{\fonttbl{\f0 Arial;}}\par\par  \par})"));
    EXPECT_FALSE(read_rtf_document(""));
    EXPECT_FALSE(read_rtf_document("{\\rtf1{\\pict\\emfblip 00}}"));
}

TEST(RtfReader, Windows1252Table) {
    EXPECT_EQ(windows1252_char(0x80), U'\u20AC');
    EXPECT_EQ(windows1252_char(0x96), U'\u2013');
    EXPECT_EQ(windows1252_char(0x97), U'\u2014');
    EXPECT_EQ(windows1252_char(0x9D), U'\u009D');
    EXPECT_EQ(windows1252_char(0x8F), U'\u008F');
    EXPECT_EQ(windows1252_char(0xE9), U'\u00E9');
    EXPECT_EQ(windows1252_char('a'), U'a');
}

TEST(RtfReader, PandocDocument) {
    std::string rtf = doc_import_test::pandoc_bytes("Para *one* and **two**.\n\nSecond paragraph \u2014 caf\u00e9.\n",
                                                   "markdown", "rtf", "-s");
    auto d = read_rtf_document(rtf);
    ASSERT_TRUE(d) << rtf;
    EXPECT_EQ(d->body, "Para *one* and **two**.\n\nSecond paragraph \u2014 caf\u00e9.");
    EXPECT_EQ(d->paragraphs, 2u);
}

// The picture's data is the hexadecimal text of the picture group itself: the words of its
// properties group and of the blip's id are no part of it, and a fall-back copy in
// "nonshppict" (also one that is not of a kept kind) is neither taken nor reported.
TEST(RtfReader, PictureDataIsTheGroupsOwn) {
    const std::string png = doc_import_test::tiny_png();
    std::string hex;
    for (unsigned char c : png) {
        static const char* d = "0123456789abcdef";
        hex += d[c >> 4];
        hex += d[c & 15];
    }
    const std::string rtf = "{\\rtf1 x{\\*\\shppict{\\pict{\\*\\picprop{\\sp{\\sn wzDescription}{\\sv a bad cafe}}}"
                            "{\\*\\blipuid 0123abcd}\\picw1\\pngblip\r\n" + hex +
                            "}}{\\nonshppict{\\pict{\\*\\picprop{\\sp{\\sn wzName}{\\sv Fade}}}\\wmetafile8 0100}}"
                            "{\\nonshppict{\\pict\\emfblip 0100}} y\\par}";
    auto d = read_rtf_document(rtf);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->images.size(), 1u);
    EXPECT_EQ(d->images[0].bytes, png);
    EXPECT_EQ(d->body, "x![](placeholder:0\u27E7) y");
    EXPECT_TRUE(d->dropped.empty());
}

// Footnotes are left out of the body and reported, in document order with the other items left
// out; a footnote inside another skipped group is not counted.
TEST(RtfReader, FootnotesAreReported) {
    auto d = read_rtf_document(
        "{\\rtf1 One{\\super\\chftn}{\\*\\footnote\\chftn\\pard\\plain The note.} two"
        "{\\pict\\emfblip 00}{\\footnote Bare note.} three{\\*\\ignored{\\footnote inner}}\\par}");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->body, "One two three");
    EXPECT_EQ(d->dropped, (std::vector<std::string>{"footnote", "unsupported image", "footnote"}));
}

// A book saved as RTF by the office suite (see fixtures/make-office-rtf.sh): the heading is a
// heading and its bold ends with it, the non-breaking space stays, literal markup characters stay literal, the one
// picture is whole and its fall-back copy is not reported, the footnote is.
TEST(RtfReader, OfficeSuiteBook) {
    const auto dir = std::filesystem::path(std::getenv("VANTREL_SOURCE_DIR") ? std::getenv("VANTREL_SOURCE_DIR") : "../..") /
                     "libs/doc-import/tests/fixtures";
    auto d = read_rtf_document(vantrel::test_support::read_file(dir / "office-book.rtf"));
    ASSERT_TRUE(d);
    EXPECT_NE(d->body.find("# Chapter One\n\nIt was Mr.\u00a0Darcy who spoke, and *being created* was **odd**.\n\n"),
              std::string::npos)
        << d->body;
    // What Markdown would read as markup is escaped; the line of asterisks is a scene break.
    EXPECT_NE(d->body.find("A star a\\*b, a package\\_name and a \\`tick\\`.\n\n---\n\n\\# not a heading\n\n"
                           "A footnote here. After the note.\n\n![](placeholder:0\u27E7)\n\n*a dot*"),
              std::string::npos)
        << d->body;
    ASSERT_EQ(d->images.size(), 1u);
    EXPECT_EQ(d->images[0].extension, "png");
    EXPECT_EQ(d->images[0].bytes, vantrel::test_support::read_file(dir / "dot.png"));
    EXPECT_EQ(d->dropped, std::vector<std::string>{"footnote"});
}
