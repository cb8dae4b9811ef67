// The shared UTF-8 helpers: ill-formed input, replacement counts, encoding limits and trimming.
#include <gtest/gtest.h>

#include "vantrel/platform/utf8.hpp"

namespace u = vantrel::platform::utf8;

namespace {

std::u32string decode_all(std::string_view s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) out += u::decode(s, i);
    return out;
}

}  // namespace

TEST(Utf8, DecodesAndReplacesEachMaximalIllFormedPrefixOnce) {
    const char32_t R = 0xFFFD;
    struct Case {
        const char* name;
        std::string bytes;
        std::u32string chars;
        std::size_t valid_prefix;
    } cases[] = {
        {"well-formed, one to four bytes", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00E9\u20AC\U0001F600", 10},
        {"a cut-off character counts once", "\xE2\x82" "A", {R, U'A'}, 0},
        {"a cut-off character at the end", "ok\xF0\x9F\x98", {U'o', U'k', R}, 2},
        {"overlong two-byte form", "\xC0\x80", {R, R}, 0},
        {"overlong three-byte form", "\xE0\x80\xAF", {R, R, R}, 0},
        {"a surrogate", "\xED\xA0\x80", {R, R, R}, 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}, 0},
        {"a lone continuation byte", "x\x80y", {U'x', R, U'y'}, 1},
        {"the replacement character itself is well-formed", "\xEF\xBF\xBD", {R}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_all(c.bytes), c.chars);
        EXPECT_EQ(u::valid_prefix_len(c.bytes), c.valid_prefix);
        EXPECT_EQ(u::valid(c.bytes), c.valid_prefix == c.bytes.size());
        std::string expected;
        for (char32_t ch : c.chars) u::append(expected, ch);
        EXPECT_EQ(u::lossy(c.bytes), expected);
        // char_length agrees with the decoder: the bytes of a well-formed character, 0 where it
        // answers U+FFFD for an ill-formed sequence.
        for (std::size_t i = 0; i < c.bytes.size();) {
            const std::size_t n = u::char_length(c.bytes, i), at = i;
            const char32_t ch = u::decode(c.bytes, i);
            if (n == 0) {
                EXPECT_EQ(ch, R) << at;
            } else {
                EXPECT_EQ(i - at, n) << at;
            }
        }
    }
    EXPECT_EQ(u::char_length("\xEF\xBF\xBD", 0), 3u);
    EXPECT_EQ(u::char_length("\xE2\x82" "A", 0), 0u);
    EXPECT_EQ(u::char_length("\xE2\x82" "A", 2), 1u);
}

TEST(Utf8, FindsAnIllFormedByteWhereverItSitsInALongAsciiRun) {
    // Long runs of ASCII are checked several bytes at a time: a bad byte at any place within or
    // after such a block must still end the valid prefix exactly there.
    for (std::size_t at = 0; at < 26; ++at) {
        for (const std::string bad : {"\x80", "\xC3", "\xE2\x82"}) {
            std::string text(at, 'a');
            text += bad;
            text += std::string(19, 'b');
            SCOPED_TRACE(at);
            EXPECT_EQ(u::valid_prefix_len(text), at);
            EXPECT_FALSE(u::valid(text));
        }
        std::string fine(at, 'a');
        fine += "\xC3\xA9";  // é
        fine += std::string(17, 'b');
        EXPECT_TRUE(u::valid(fine));
    }
}

TEST(Utf8, AppendEncodesCharactersOnly) {
    std::string out;
    for (char32_t c : {char32_t(0x24), char32_t(0x7FF), char32_t(0xFFFF), char32_t(0x10FFFF)}) u::append(out, c);
    EXPECT_EQ(out, "$\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF");
    std::string none;
    for (char32_t c : {char32_t(0xD800), char32_t(0xDFFF), char32_t(0x110000)}) u::append(none, c);
    EXPECT_EQ(none, "");
}

TEST(Utf8, Latin1BytesBecomeTheCharactersOfTheSameNumber) {
    EXPECT_EQ(u::from_latin1(""), "");
    EXPECT_EQ(u::from_latin1("caf\xE9 na\xEFve\n"), "caf\u00E9 na\u00EFve\n");
    EXPECT_EQ(u::from_latin1(std::string("\x00\x7F\x80\xFF", 4)), std::string("\x00\x7F\u0080\u00FF", 6));
    // UTF-8 bytes are read as Latin-1 too: the caller asked for that reading.
    EXPECT_EQ(u::from_latin1("\xC3\xA9"), "\u00C3\u00A9");
}

TEST(Utf8, OnlyContinuationBytesCannotStartACharacter) {
    const struct {
        unsigned char byte;
        bool continuation;
    } cases[] = {
        {0x00, false}, {0x41, false}, {0x7F, false},  // ASCII
        {0x80, true},  {0x9F, true},  {0xBF, true},   // 10xxxxxx
        {0xC0, false}, {0xC2, false}, {0xDF, false},  // lead bytes, overlong ones included
        {0xE0, false}, {0xEF, false}, {0xF0, false}, {0xF4, false},
        {0xF5, false}, {0xFE, false}, {0xFF, false},  // never in UTF-8, yet no continuation
    };
    for (const auto& c : cases)
        EXPECT_EQ(u::is_continuation(static_cast<char>(c.byte)), c.continuation) << std::hex << int(c.byte);
    // Counting the other bytes counts the characters of well-formed text.
    const std::string_view text = "a\u00E9\u20AC\U0001F600";
    std::size_t starts = 0;
    for (char b : text) starts += u::is_continuation(b) ? 0 : 1;
    EXPECT_EQ(starts, 4u);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(u::trim("\xC2\xA0\t Dawn \xE3\x80\x80\n"), "Dawn");
    EXPECT_EQ(u::trim_start("  a b  "), "a b  ");
    EXPECT_EQ(u::trim_end("  a b  "), "  a b");
    EXPECT_EQ(u::trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x") << "a zero-width space is not white space";
    EXPECT_EQ(u::trim(" \x80 "), "\x80") << "an ill-formed byte is kept";
    EXPECT_EQ(u::trim_end("a\xE2\x80\x80\x80 "), "a\xE2\x80\x80\x80") << "an en quad followed by a stray byte is kept";
    EXPECT_EQ(u::trim_end("a\xE2\x80\x80 "), "a");
    EXPECT_EQ(u::trim("   "), "");
}
