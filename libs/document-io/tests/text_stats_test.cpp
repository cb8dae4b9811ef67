#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "vantrel/document_io/text_stats.hpp"

using namespace vantrel::document_io;

TEST(TextStats, PlainTextTable) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"---\ntitle: x\n---\nHello *world*", "\nHello world\n"},
        {"---\nid: x\n---", ""},
        {"---\nid: x\n---\n", "\n"},
        {"a\n\nb", "a\n\nb\n"},
        {"a\r\nb\r\n", "a\nb\n"},
        {"---\nno close", "\nno close\n"},
        {"---\nthematic\nkept\n---\nafter", "\nafter\n"},
        {"```\ncode *x*\n~~~\ntext", "\n\n\ntext\n"},
        {"```js\nx\n```\ny", "\n\n\ny\n"},
        // A fence that is never closed is text: a "~~~" scene break does not end the count.
        {"One.\n~~~\nTwo *words*.\n\nThree.", "One.\n\nTwo words.\n\nThree.\n"},
        {"```\nhidden\n```\nshown\n~~~\nstill shown", "\n\n\nshown\n\nstill shown\n"},
        {"a\n~~~\nb\n~~~\nc\n~~~\nd", "a\n\n\n\nc\n\nd\n"},
        {"## Chapter One", "Chapter One\n"},
        {"#", "\n"},
        {"#hashtag", "hashtag\n"},
        {"## Title ##", "Title ##\n"},
        {"===\n-\n--\n---", "\n\n\n\n"},
        {"x\n- -", "x\n-\n"},
        {"x\n- - -\n***\n_ _ _", "x\n\n\n\n"},
        // A break's marks may be parted by any white space; one other character makes it text.
        {"x\n-\xC2\xA0-\xC2\xA0-\n*\xE3\x80\x80*\xE3\x80\x80*\n_\t_ _ \xE2\x80\x83\n- -\xC2\x85-", "x\n\n\n\n\n"},
        {"x\n- * -\n- - - x", "x\n -\n- - x\n"},
        {"snake_case and **bold**", "snakecase and bold\n"},
        {"See [the map](maps/one.md) and ![a fox](fox.png).", "See the map and a fox.\n"},
        {"[unclosed", "unclosed\n"},
        {"[text](no closing", "text\n"},
        {"[[Name]]", "[Name]\n"},
        {"[*kept*](x)", "*kept*\n"},
        {"Use `x = 1` here", "Use  here\n"},
        {"it`s late", "it\n"},
        {"``a `b`` c", " c\n"},
        // The marks of quotes and list items are not the writer's words.
        {"> quoted\n- item\n* item", "quoted\nitem\nitem\n"},
        {"> > nested\n>\n12. twelfth\n3) third\n-dash\n1984 was\n3.14 pi", "nested\n\ntwelfth\nthird\n-dash\n1984 was\n3.14 pi\n"},
        // The editor's markers: comments vanish, a wiki link reads as its title, an alignment
        // line is no text; anything merely shaped like a marker stays.
        {"wow! <!--wl:01J9ZQ4V7C2D8K3M5N6P7R8S9T|x-->", "wow! x\n"},
        {"a <!--c:01AB-->b<!--/c:01AB--> c", "a b c\n"},
        {"<!--align:center-->\nmiddle", "\nmiddle\n"},
        {"<!--wl:short|x--> <!--c:-->d <!--align:up-->", "<!--wl:short|x--> <!--c:-->d <!--align:up-->\n"},
        {"  indented  \t", "indented\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(plain_text_for_stats(c.in), c.out) << c.in;
}

TEST(TextStats, WordCounts) {
    struct Case {
        std::string in;
        std::uint64_t words;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"---\nid: x\n---\n", 0},
        {"one  two\tthree\nfour", 4},
        {"a\xC2\xA0" "b", 2},
        {"a\xE2\x80\x8B" "b", 1},
        {"a\xE3\x80\x80" "b\xE2\x80\xA9" "c", 3},
        {"# Title", 1},
        {"---\nid: x\n---\n## Two **words**", 2},
        {"x - y", 3},
        {"---\ntitle: many words here\n---\nbody words", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(count_words(c.in), c.words) << c.in;
    EXPECT_EQ(find_front_matter_end("---\na\n---"), 5u);
    EXPECT_EQ(find_front_matter_end("none"), std::nullopt);
}

// Words are counted as each line is cleaned: a mark dropped between two letters joins them into
// one word, whatever the letters' width in bytes, and one dropped beside a space (ASCII or not)
// splits nothing.
TEST(TextStats, WordsJoinAcrossDroppedMarks) {
    struct Case {
        std::string in;
        std::uint64_t words;
    };
    const std::vector<Case> cases = {
        {"caf\xC3\xA9**au**\xC3\xA9t\xC3\xA9", 1},
        {"\xC3\xA9 *\xC3\xA9* \xC3\xA9", 3},
        {"a\xE3\x80\x80_b_\xE3\x80\x80" "c", 3},
        {"x\xC2\xA0[\xC2\xA0](y)\xC2\xA0z", 2},
        {"\xE6\x97\xA5[\xE6\x9C\xAC](x)\xE8\xAA\x9E", 1},
        {"wow!<!--c:01AB-->\xC3\xA9 and!", 2},
        {"a<!--wl:01J9ZQ4V7C2D8K3M5N6P7R8S9T|Two Words-->b", 2},
        {"<b>bold</b> text", 2},
        {"`code` after `open", 1},
        {"> - **Lead** in \xE2\x80\x94 then on", 5},
        // Not UTF-8: counted over each cleaned line as a whole, as before.
        {"\xC3*\xA9 x", 2},
        {"\xFF **a** \xFE", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(count_words(c.in), c.words) << c.in;
}

// The cases the front-end's count is tested against too: every view counts a document this way.
TEST(TextStats, SharedWordCountCases) {
    const char* source = std::getenv("VANTREL_SOURCE_DIR");
    const std::filesystem::path file =
        std::filesystem::path(source ? source : "../..") / "tests" / "fixtures" / "word-counts.json";
    std::ifstream in(file);
    ASSERT_TRUE(in) << file;
    const auto cases = nlohmann::json::parse(in).at("cases");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const std::string body = c.at("body");
        const std::uint64_t words = c.at("words");
        const std::string name = c.at("name");
        EXPECT_EQ(count_words(body), words) << name;
        EXPECT_EQ(count_words("---\nid: x\n---\n" + body), words) << name << " (with front matter)";
    }
}

// Long lines go through the cleaning and the count sixteen bytes at a time: a mark or a word's
// edge at any place of a long line is met as in a short one.
TEST(TextStats, LongLinesAreCleanedAndCountedAsShortOnes) {
    struct Case {
        std::string in, out;
        std::uint64_t words;
    };
    const std::vector<Case> cases = {
        {"Hello *world*", "Hello world", 2},
        {"see [the map](m.md) now", "see the map now", 4},
        {"a`code`b and\tthen", "ab and\tthen", 3},
        {"caf\xC3\xA9 **au** lait\xC2\xA0" "x", "caf\xC3\xA9 au lait\xC2\xA0" "x", 4},
        {"wow! <!--c:01AB-->b", "wow! b", 2},
        {"snake_case", "snakecase", 1},
    };
    const std::string lead = "The harbour lights came on one by one along the quay ";
    for (std::size_t n = 0; n <= lead.size(); ++n) {
        // The lead ends inside a word or on a space, at every place against the blocks of sixteen.
        const std::string part = lead.substr(0, n);
        std::uint64_t lead_words = 0;
        for (std::size_t i = 0; i < part.size(); ++i) lead_words += part[i] != ' ' && (i == 0 || part[i - 1] == ' ');
        const bool joins = !part.empty() && part.back() != ' ';
        for (const Case& c : cases) {
            SCOPED_TRACE(part + "|" + c.in);
            EXPECT_EQ(plain_text_for_stats(part + c.in), part + c.out + "\n");
            EXPECT_EQ(count_words(part + c.in), lead_words + c.words - (joins ? 1 : 0));
        }
    }
}

// The count agrees with the runs of non-white-space in the cleaned text, for any mix of letters,
// marks and white space of one and more bytes.
TEST(TextStats, WordCountIsTheRunsOfTheCleanedText) {
    const std::vector<std::string> pieces = {"a", "b", "Z", "7", " ", "  ", "\t", "\v", "\f", "\r", "\n", "*", "_", "[", "]",
                                             "(", ")", "`", "<", "!", "#", "-", ">", ".", "\xC3\xA9", "\xE2\x80\x99",
                                             "\xC2\xA0", "\xE3\x80\x80", "<!--c:01AB-->", "word", "longerword"};
    const auto is_space = [](std::string_view s, std::size_t& i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            return c == ' ' || (c >= 0x09 && c <= 0x0D);
        }
        if (s.substr(i, 2) == "\xC2\xA0") return i += 2, true;
        if (s.substr(i, 3) == "\xE3\x80\x80") return i += 3, true;
        i += c >= 0xE0 ? 3 : 2;
        return false;
    };
    std::uint32_t seed = 12345;
    const auto next = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const std::size_t count = next() % 90;
        for (std::size_t k = 0; k < count; ++k) text += pieces[next() % pieces.size()];
        const std::string plain = plain_text_for_stats(text);
        std::uint64_t runs = 0;
        bool in_word = false;
        for (std::size_t i = 0; i < plain.size();) {
            const bool ws = is_space(plain, i);
            runs += !ws && !in_word;
            in_word = !ws;
        }
        ASSERT_EQ(count_words(text), runs) << text;
    }
}
