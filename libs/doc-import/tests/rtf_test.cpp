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
        {R"({\rtf1 {\b bold }next\par})", "**bold **next"},           // the space stays inside the marks
        {R"({\rtf1 {\b    }x\par})", "x"},                             // a blank run gets no marks
        {R"({\rtf1 \b on\plain\pard still\b0  off\par})", "**onstill** off"},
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
        {R"({\rtf1 \{braces\} \\ \~x\-y\par})", "{braces} \\ xy"},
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
    EXPECT_EQ(d->dropped, (std::vector<std::string>{"unsupported image", "unsupported image"}));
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
