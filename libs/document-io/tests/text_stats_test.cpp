#include <gtest/gtest.h>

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
        {"x\n- -", "x\n- -\n"},
        {"x\n- - -\n***\n_ _ _", "x\n\n\n\n"},
        {"snake_case and **bold**", "snakecase and bold\n"},
        {"See [the map](maps/one.md) and ![a fox](fox.png).", "See the map and a fox.\n"},
        {"[unclosed", "unclosed\n"},
        {"[text](no closing", "text\n"},
        {"[[Name]]", "[Name]\n"},
        {"[*kept*](x)", "*kept*\n"},
        {"Use `x = 1` here", "Use  here\n"},
        {"it`s late", "it\n"},
        {"``a `b`` c", " c\n"},
        {"> quoted\n- item\n* item", "> quoted\n- item\n item\n"},
        {"wow! <!--wl:01J9ZQ4V7C2D8K3M5N6P7R8S9T|x-->", "wow! <!--wl:01J9ZQ4V7C2D8K3M5N6P7R8S9T|x-->\n"},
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
        {"# Title", 2},
        {"x - y", 3},
        {"---\ntitle: many words here\n---\nbody words", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(count_words(c.in), c.words) << c.in;
    EXPECT_EQ(find_front_matter_end("---\na\n---"), 5u);
    EXPECT_EQ(find_front_matter_end("none"), std::nullopt);
}
