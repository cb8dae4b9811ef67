#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vantrel/snapshot_service/diff.hpp"
#include "vantrel/snapshot_service/text.hpp"

using namespace vantrel::snapshot_service;

namespace {

std::vector<std::string> toks(std::string_view s) {
    std::vector<std::string> out;
    for (auto t : word_tokens(s)) out.emplace_back(t);
    return out;
}

// Length of the longest common subsequence of two token lists (reference for minimality).
std::size_t lcs(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j)
            t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
    return t[a.size()][b.size()];
}

void expect_diff_properties(const std::string& a, const std::string& b) {
    auto ops = diff_words(a, b);
    std::string old_side, new_side;
    std::size_t changes = 0;
    bool seen_insert_in_stretch = false;
    for (const auto& op : ops) {
        if (op.op != DiffTag::Insert) old_side += op.text;
        if (op.op != DiffTag::Delete) new_side += op.text;
        if (op.op != DiffTag::Equal) ++changes;
        if (op.op == DiffTag::Equal) seen_insert_in_stretch = false;
        if (op.op == DiffTag::Insert) seen_insert_in_stretch = true;
        if (op.op == DiffTag::Delete) {
            EXPECT_FALSE(seen_insert_in_stretch) << "a delete follows an insert";
        }
    }
    EXPECT_EQ(old_side, a);
    EXPECT_EQ(new_side, b);
    auto ta = toks(a), tb = toks(b);
    EXPECT_EQ(changes, ta.size() + tb.size() - 2 * lcs(ta, tb)) << "not minimal for «" << a << "» → «" << b << "»";
}

}  // namespace

TEST(WordTokens, CutAfterEveryWhiteSpaceCharacter) {
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"a b", {"a ", "b"}},
        {"one  two", {"one ", " ", "two"}},
        {"a\r\nb", {"a\r", "\n", "b"}},
        {"trailing ", {"trailing "}},
        {"no\u00A0break", {"no\u00A0", "break"}},
        {"ideo\u3000graphic\u2003em", {"ideo\u3000", "graphic\u2003", "em"}},
        // Zero-width space is not White_Space.
        {"zero\u200Bwidth", {"zero\u200Bwidth"}},
        {"\t\v\f", {"\t", "\v", "\f"}},
    };
    for (const auto& c : cases) EXPECT_EQ(toks(c.text), c.tokens) << c.text;
}

// Long runs of printable ASCII are passed several bytes at a time: a white-space character or a
// byte outside that range must stop the run wherever it falls, next to any neighbour.
TEST(WordTokens, StopsAtEveryPlaceInALongWord) {
    // The same cut, one byte at a time, as the reference.
    auto reference = [](std::string_view text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t ws = white_space_len(text, i);
            i += ws ? ws : 1;
            if (ws) out.emplace_back(text.substr(start, i - start)), start = i;
        }
        if (start < text.size()) out.emplace_back(text.substr(start));
        return out;
    };
    // White space of one, two and three bytes; bytes that are not white space but lie at the
    // ends of the printable range or beyond it, alone or in a character that is not white space.
    const std::vector<std::string> breaks = {" ",  "\t", "\r", "\x1F", "\u00A0", "\u0085", "\u2028", "\u3000",
                                             "!",  "~",  "\x7F", "\u00E9", "\u200B", "\u2030", std::string(1, '\0')};
    const std::string run = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (const auto& br : breaks)
        for (std::size_t at = 0; at <= run.size(); ++at) {
            const std::string text = run.substr(0, at) + br + run.substr(at) + br + br + run;
            EXPECT_EQ(toks(text), reference(text)) << "break " << testing::PrintToString(br) << " at " << at;
        }
}

TEST(DiffWords, ExactOpsForSmallCases) {
    EXPECT_EQ(serialize_snapshot_diff(diff_words("a b", "a c")),
              R"({"ops":[{"op":"equal","text":"a "},{"op":"delete","text":"b"},{"op":"insert","text":"c"}]})");
    EXPECT_EQ(serialize_snapshot_diff(diff_words("", "")), R"({"ops":[]})");
    EXPECT_EQ(serialize_snapshot_diff(diff_words("", "a b")),
              R"({"ops":[{"op":"insert","text":"a "},{"op":"insert","text":"b"}]})");
    auto same = diff_words("x y z", "x y z");
    ASSERT_EQ(same.size(), 3u);
    for (const auto& op : same) EXPECT_EQ(op.op, DiffTag::Equal);
    // A replacement in the middle: deletes first, then inserts, each token its own op.
    auto rep = diff_words("keep one two keep", "keep three four keep");
    std::vector<DiffOp> expected = {{DiffTag::Equal, "keep "},  {DiffTag::Delete, "one "}, {DiffTag::Delete, "two "},
                                    {DiffTag::Insert, "three "}, {DiffTag::Insert, "four "}, {DiffTag::Equal, "keep"}};
    EXPECT_EQ(rep, expected);
}

TEST(DiffWords, KeepsTextMinimalityAndOrderOnVariedInputs) {
    const std::vector<std::pair<std::string, std::string>> fixed = {
        {"a b c d e", "e d c b a"},
        {"the cat sat on the mat", "the dog sat on a mat today"},
        {"a\r\nb\r\nc", "a\nb\r\nc d"},
        {"x x x x", "x x"},
        {"one  two", "one two"},
        {"---\nrev: 1\n---\nbody", "---\nrev: 2\n---\nbody changed"},
    };
    for (const auto& [a, b] : fixed) expect_diff_properties(a, b);

    // Random texts over a tiny vocabulary, so that many alignments are possible.
    std::mt19937 rng(20240611);
    const char* vocab[] = {"a ", "b ", "c ", "a\n", "  ", "d"};
    for (int round = 0; round < 300; ++round) {
        std::string a, b;
        int na = static_cast<int>(rng() % 14), nb = static_cast<int>(rng() % 14);
        for (int i = 0; i < na; ++i) a += vocab[rng() % 6];
        for (int i = 0; i < nb; ++i) b += vocab[rng() % 6];
        expect_diff_properties(a, b);
    }
}
