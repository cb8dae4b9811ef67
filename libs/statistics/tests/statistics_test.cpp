/*
 * Checks the project statistics at two levels. The first tests hand text blocks straight to the
 * counting code and compare words, characters, paragraphs, sentences, word ranking and tagger
 * totals with figures worked out by hand, or with a second count of the same text. The later ones
 * write a small project into a temporary folder and go through the saved layout, so the choice and
 * order of documents are tested too. Expected character counts include two line breaks per
 * document, one from the text extraction and one from the counter.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "temp_dir.hpp"
#include "vantrel/project_manager/errors.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/statistics/statistics.hpp"

using namespace vantrel::statistics;
using vantrel::test_support::TempDir;
namespace pm = vantrel::project_manager;
namespace fs = std::filesystem;

namespace {

// Joins n copies of w with single spaces and no trailing one, so the text has exactly n tokens and
// no sentence end; n = 0 gives an empty string.
std::string words(std::size_t n, const std::string& w = "word") {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += (i ? " " : "") + w;
    return s;
}

// Without a tagger the default is an empty function, which tests false in statistics_of_blocks, so
// pos_counts stays unset.
ProjectStatistics stats(const std::vector<std::string>& blocks, const PosTagger& tagger = {}) {
    return statistics_of_blocks(blocks, tagger, false);
}

}  // namespace

// With no documents the averages must not divide: the document figures are skipped when there are
// none, and the paragraph and sentence averages fall back to 0 when their counts are 0. The
// sentence count is 0 rather than the usual minimum of 1 because nothing but blank text was seen.
TEST(Statistics, NoTextGivesZerosEverywhere) {
    ProjectStatistics s = stats({});
    auto j = statistics_to_json(s);
    for (const char* key : {"wordCount", "charCount", "charCountNoSpaces", "paragraphCount", "sentenceCount",
                            "avgParagraphWords", "avgSentenceWords", "documentCount", "avgDocumentWords",
                            "longestDocumentWords", "shortestDocumentWords", "paperbackPages", "printedPages",
                            "readingTimeSeconds"})
        EXPECT_EQ(j[key], 0) << key;
    EXPECT_EQ(j["wordFrequency"], nlohmann::ordered_json::array());
    EXPECT_EQ(j["wordFrequencyTruncated"], false);
    EXPECT_TRUE(j["posCounts"].is_null());
}

// Compares the dumped string, not parsed JSON, so a changed key order fails as well as a changed
// value. The 12 characters of the text and its two line breaks give charCount 14; reading time is
// (60 * 2 + 124) / 250 = 0. The tagger returns default tokens, so posCounts is an object of zeros
// instead of null.
TEST(Statistics, JsonKeysInOrder) {
    ProjectStatistics s = stats({"Hello there."}, [](const auto& sentences) {
        std::vector<std::vector<TaggedToken>> out;
        for (auto& sentence : sentences) out.emplace_back(sentence.size());
        return out;
    });
    s.scope_is_selection = true;
    EXPECT_EQ(statistics_to_json(s).dump(),
              R"({"scopeIsSelection":true,"wordCount":2,"charCount":14,"charCountNoSpaces":11,"paragraphCount":1,)"
              R"("sentenceCount":1,"avgParagraphWords":2,"avgSentenceWords":2,"documentCount":1,"avgDocumentWords":2,)"
              R"("longestDocumentWords":2,"shortestDocumentWords":2,"paperbackPages":1,"printedPages":1,)"
              R"("readingTimeSeconds":0,"wordFrequency":[{"word":"hello","count":1},{"word":"there","count":1}],)"
              R"("wordFrequencyTruncated":false,"posCounts":{"adjectiveCount":0,"adverbCount":0,"gerundCount":0}})");
}

// Each row isolates one rule of the counter. In "3.50" the full stop is followed by a digit, not
// white space, so it ends nothing, while "Wait..." is one run of terminators and counts once. In
// "Stop!" with its closing quote the mark is skipped before the white space is looked for. Text
// with words but no sentence end still reports one sentence, as the headings show.
TEST(Statistics, CountsTable) {
    struct Case {
        const char* name;
        std::vector<std::string> blocks;
        std::uint64_t words, chars, chars_no_spaces, paragraphs, sentences;
    };
    // The two one-line documents stay two paragraphs: the extraction's line feed leaves an empty
    // last line in the first, so its text does not run on into the second.
    for (const Case& c : std::vector<Case>{
             // The extraction's line feed and the one added after the document both count.
             {"two letters", {"ab"}, 1, 4, 2, 1, 1},
             {"no terminator", {"two words"}, 2, 11, 8, 1, 1},
             {"headings only", {"# One", "## Two"}, 2, 10, 6, 2, 1},
             {"initials passed over", {"J. R. wrote it."}, 4, 17, 12, 1, 1},
             {"decimal number", {"It cost 3.50 today. Then more."}, 6, 32, 25, 1, 2},
             {"closing quote after exclamation", {"\"Stop!\" He left."}, 3, 18, 14, 1, 2},
             {"ellipsis then question", {"Wait... what?"}, 2, 15, 12, 1, 2},
             {"full stop before a letter", {"One.Two three."}, 2, 16, 13, 1, 1},
             {"horizontal ellipsis", {"So\u2026 yes"}, 2, 9, 6, 1, 1},
             {"two one-line documents", {"One.", "Two."}, 2, 12, 8, 2, 2},
             {"paragraphs in one document", {"a\n\nb\nc\n\n\nd"}, 4, 12, 4, 3, 1},
             {"no-break space separates", {"Ünïcödé\u00A0café"}, 2, 14, 11, 1, 1},
             {"markup removed", {"---\nid: x\n---\n**Bold** and [a link](http://x) `code`"}, 4, 19, 12, 1, 1},
             {"blank text", {"   "}, 0, 2, 0, 0, 0},
         }) {
        ProjectStatistics s = stats(c.blocks);
        EXPECT_EQ(s.word_count, c.words) << c.name;
        EXPECT_EQ(s.char_count, c.chars) << c.name;
        EXPECT_EQ(s.char_count_no_spaces, c.chars_no_spaces) << c.name;
        EXPECT_EQ(s.paragraph_count, c.paragraphs) << c.name;
        EXPECT_EQ(s.sentence_count, c.sentences) << c.name;
    }
}

// The rows sit on both sides of each rounding step. Pages round up, at 350 words for a paperback
// and 280 for print, so 281 words need a second printed page. Reading time is (60 * words + 124) /
// 250 in whole numbers, which rounds to the nearest second: 2 words give 244 / 250 = 0, and 3 give
// 304 / 250 = 1.
TEST(Statistics, PagesReadingTimeAndAverages) {
    struct Case {
        std::size_t words;
        std::uint64_t paperback, printed, reading;
    };
    for (const Case& c : std::vector<Case>{{2, 1, 1, 0},
                                           {3, 1, 1, 1},
                                           {250, 1, 1, 60},
                                           {280, 1, 1, 67},
                                           {281, 1, 2, 67},
                                           {350, 1, 2, 84},
                                           {351, 2, 2, 84}}) {
        ProjectStatistics s = stats({words(c.words)});
        EXPECT_EQ(s.paperback_pages, c.paperback) << c.words;
        EXPECT_EQ(s.printed_pages, c.printed) << c.words;
        EXPECT_EQ(s.reading_time_seconds, c.reading) << c.words;
    }
    // The empty block still counts as a document, so it sets the shortest length to 0 and enters
    // the average: 18 / 4 = 4, rounded down. No word here ends a sentence, so the sentence count
    // is raised to 1 and its average is all 18 words.
    ProjectStatistics s = stats({words(10), words(3), "", words(5)});
    EXPECT_EQ(s.document_count, 4u);
    EXPECT_EQ(s.word_count, 18u);
    EXPECT_EQ(s.avg_document_words, 4u);
    EXPECT_EQ(s.longest_document_words, 10u);
    EXPECT_EQ(s.shortest_document_words, 0u);
    EXPECT_EQ(s.avg_paragraph_words, 18u / s.paragraph_count);
    EXPECT_EQ(s.avg_sentence_words, 18u);
}

// Entries are ranked by count, highest first, then by the bytes of the word. Case and outer
// punctuation are dropped before counting, so the three spellings of "word" share one entry.
TEST(Statistics, WordFrequency) {
    auto freq = [](const std::string& text) { return stats({text}).word_frequency; };
    using E = std::vector<WordFrequencyEntry>;
    EXPECT_EQ(freq("word Word WORD."), (E{{"word", 3}}));
    EXPECT_EQ(freq("beta alpha"), (E{{"alpha", 1}, {"beta", 1}}));
    EXPECT_EQ(freq("b a b c c c"), (E{{"c", 3}, {"b", 2}, {"a", 1}}));
    // Punctuation standing alone counts as a word but has no entry.
    ProjectStatistics dash = stats({"one \u2014 two"});
    // The dash is a token and so a word, but trimming leaves nothing of it to add to the table.
    EXPECT_EQ(dash.word_count, 3u);
    EXPECT_EQ(dash.word_frequency, (E{{"one", 1}, {"two", 1}}));
    // Trimmed to letters and numbers at both ends, inner marks kept.
    EXPECT_EQ(freq("(1984) \"don't\" ½."), (E{{"1984", 1}, {"don't", 1}, {"½", 1}}));
    // Full lower-casing: a final capital sigma becomes the final small sigma.
    EXPECT_EQ(freq("ΟΔΟΣ"), (E{{"οδος", 1}}));
    // UTF-8 byte order: "z" before "é".
    EXPECT_EQ(freq("é z"), (E{{"z", 1}, {"é", 1}}));
}

// The list is cut only when there are more than 500 distinct words, so exactly 500 must not set
// the flag.
TEST(Statistics, WordFrequencyTruncation) {
    auto distinct = [](std::size_t n) {
        std::string s;
        // The space after each word also keeps the last one apart from the "extra" appended below.
        for (std::size_t i = 0; i < n; ++i) s += "w" + std::to_string(i) + " ";
        return s;
    };
    ProjectStatistics at = stats({distinct(500)});
    EXPECT_EQ(at.word_frequency.size(), 500u);
    EXPECT_FALSE(at.word_frequency_truncated);
    // Makes 501 distinct words. "extra" occurs twice and ranks first, which leaves 499 places for
    // the 500 words that occur once.
    ProjectStatistics over = stats({distinct(500) + "extra extra"});
    EXPECT_EQ(over.word_frequency.size(), 500u);
    EXPECT_TRUE(over.word_frequency_truncated);
    EXPECT_EQ(over.word_frequency.front(), (WordFrequencyEntry{"extra", 2}));
    // Ties are ordered by bytes, so w0, w1, w10, w100, ... and w99 is the one left out.
    EXPECT_EQ(over.word_frequency.back().word, "w98");
}

// The tagger is a stub that records its input and marks words by simple endings, so both the
// sentence splitting and the adding up can be checked by hand.
TEST(Statistics, PartOfSpeechCountsFromTheTagger) {
    std::vector<std::vector<std::string>> seen;
    PosTagger tagger = [&](const std::vector<std::vector<std::string>>& sentences) {
        seen = sentences;
        std::vector<std::vector<TaggedToken>> out;
        for (const auto& sentence : sentences) {
            std::vector<TaggedToken> tagged;
            for (const auto& w : sentence) {
                // The endings match because the text is cut at '.', '!' and '?' before it is split
                // into tokens: "singing!" arrives as "singing". A comma does not cut, so "Old,"
                // keeps its own.
                TaggedToken t{w, std::nullopt, w.ends_with("ly"), w.ends_with("ing")};
                if (w == "red" || w == "Old,") t.upos = "ADJ";  // tokens keep their punctuation
                tagged.push_back(t);
            }
            out.push_back(tagged);
        }
        return out;
    };
    ProjectStatistics s = stats({"The red fox ran quickly. Old, singing!", "Slowly?!"}, tagger);
    ASSERT_TRUE(s.pos_counts);
    // Adjectives are "red" and "Old,", adverbs "quickly" and "Slowly", and the gerund is
    // "singing".
    EXPECT_EQ(*s.pos_counts, (PosCounts{2, 2, 1}));
    // The empty piece between '?' and '!' in "Slowly?!" has no tokens and is not passed on as a
    // sentence.
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{
                        {"The", "red", "fox", "ran", "quickly"}, {"Old,", "singing"}, {"Slowly"}}));
    // Zeros, not an unset value: a tagger was given, but with no sentences it is not called.
    ProjectStatistics none = stats({}, tagger);
    EXPECT_EQ(none.pos_counts, (PosCounts{0, 0, 0}));
}

// The documents are counted as one text, each followed by a line break: figures at the edges of
// documents (lines, paragraphs, sentence ends, initials, white space, broken UTF-8, letters beyond
// ASCII) come out as they do over that one text.
TEST(Statistics, DocumentsCountAsOneText) {
    struct Figures {
        std::uint64_t words, chars, chars_no_spaces, paragraphs, sentences;
        // Lets one EXPECT_EQ compare the five figures together.
        bool operator==(const Figures&) const = default;
    };
    struct Case {
        const char* name;
        std::vector<std::string> blocks;
        Figures expected;
    };
    // Some rows worked through: in the first, "Mr." ends a sentence because only a single capital
    // letter is taken as an initial, giving "line.", "line.", "Mr." and "went.", four in all. In
    // the broken UTF-8 row each stray byte is one character, so the first document has 18 and the
    // second 8, plus two line breaks each: 30. A lone carriage return is white space, so the line
    // holding it is blank and separates paragraphs.
    const std::vector<Case> cases = {
        {"lines on both sides of a document's end",
         {"First line.\nSecond line", "Third line. Mr. X went."},
         {9, 50, 39, 2, 4}},
        {"a blank line ends a document", {"Ends with a blank line.\n\n", "Starts fresh."}, {7, 41, 31, 2, 2}},
        {"a document of one line after one ending in a break", {"One.\n", "Two.", "Three"}, {3, 19, 13, 3, 2}},
        {"only white space", {"", "   ", "\u00A0\n\u2003"}, {0, 6, 0, 0, 0}},
        {"white space then words", {" \n ", "Words at last."}, {3, 19, 12, 1, 1}},
        {"carriage returns",
         {"CRLF line.\r\n\r\nNext para!\r\n", "\"Quoted?\" she asked\u2026 and left."},
         {9, 56, 44, 3, 5}},
        {"letters beyond ASCII",
         {"\u0130STANBUL \u039F\u0394\u039F\u03A3 stra\u00DFe.",
          "\u00DCn\u00EFc\u00F6d\u00E9 words: na\u00EFve caf\u00E9; (1984) \u2014 end"},
         {10, 64, 52, 2, 1}},
        {"initials", {"J. R. R. wrote it", "A. B"}, {7, 25, 16, 2, 1}},
        {"no sentence end", {"no terminator", "still none"}, {4, 27, 21, 2, 1}},
        {"broken UTF-8", {"caf\xC3 \xFF\xFEword\xE2\x80 end.", "\xF0\x9F\x98\x80 smile!"}, {5, 30, 23, 2, 2}},
        // List-item and quote marks are not words (nor characters the writer typed as text).
        {"markdown",
         {"# Title\n\n*Emphasis* and **strong** [a link](http://x.org).\n\n- item one\n- item two", "> quoted. text"},
         {12, 69, 53, 4, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProjectStatistics s = stats(c.blocks);
        EXPECT_EQ((Figures{s.word_count, s.char_count, s.char_count_no_spaces, s.paragraph_count, s.sentence_count}),
                  c.expected);
    }
    using E = std::vector<WordFrequencyEntry>;
    EXPECT_EQ(stats(cases[6].blocks).word_frequency,
              (E{{"1984", 1}, {"caf\u00E9", 1}, {"end", 1}, {"i\u0307stanbul", 1}, {"na\u00EFve", 1},
                 {"stra\u00DFe", 1}, {"words", 1}, {"\u00FCn\u00EFc\u00F6d\u00E9", 1},
                 {"\u03BF\u03B4\u03BF\u03C2", 1}}));
    // The replacement characters are neither letters nor numbers, so they are trimmed off "caf"
    // and "word", and the emoji on its own gets no entry.
    EXPECT_EQ(stats(cases[9].blocks).word_frequency, (E{{"caf", 1}, {"end", 1}, {"smile", 1}, {"word", 1}}));
}

// Many documents are counted on several threads: every figure and the whole word frequency (ties
// and the cut at 500 words included) equal those of the same text counted as one document (each
// document's plain text ends its last line, and the count adds a line break after it, so the
// documents read as if a blank line stood between them).
TEST(Statistics, ManyDocumentsCountAsTheirJoinedText) {
    const std::vector<std::string> pieces = {
        "The", "fox,", "FOX", "ran.", "Mr.", "J.", "\u00C9l\u00E8ve", "na\u00EFve", "\u201CQuoted?\u201D", "(1984)",
        "\u2014", "*strong*", "caf\u00E9;", "end!", "\u0130stanbul", "\u03A3\u039F\u03A6\u039F\u03A3", "it's", "again\u2026"};
    std::vector<std::string> blocks;
    std::string joined;
    // A fixed seed makes the same documents on each run, so a failure can be repeated.
    std::uint32_t seed = 7;
    // The comma operator stores the new seed first and then returns 15 of its upper bits, 0 to
    // 32767; the low bits of such a generator repeat with short periods.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    for (int d = 0; d < 400; ++d) {
        std::string block;
        // At least one word, so no document is empty.
        const int n = 1 + static_cast<int>(next() % 120);
        for (int w = 0; w < n; ++w) {
            // One draw picks both the separator and the kind of word; the separator tests run in
            // order, so a multiple of both 23 and 11 gives the blank line.
            const unsigned r = next();
            if (w) block += r % 23 == 0 ? "\n\n" : r % 11 == 0 ? "\n" : r % 17 == 0 ? "\u00A0" : " ";
            // About 1,500 distinct words, many of them with equal counts.
            block += r % 3 == 0 ? "w" + std::to_string(next() % 1500) : pieces[r % pieces.size()];
        }
        // The two line feeds stand for the two breaks each document gets: "a" and "b" apart count
        // (1 + 2) + (1 + 2) = 6 characters, and "a", two line feeds and "b" count 4 + 2 = 6. This
        // must come before the move below, which gives the block away.
        joined += (d ? "\n\n" : "") + block;
        blocks.push_back(std::move(block));
    }
    const ProjectStatistics many = stats(blocks), one = stats({joined});
    EXPECT_EQ(many.document_count, 400u);
    EXPECT_GT(many.word_count, 10'000u);
    EXPECT_EQ(many.word_count, one.word_count);
    EXPECT_EQ(many.char_count, one.char_count);
    EXPECT_EQ(many.char_count_no_spaces, one.char_count_no_spaces);
    EXPECT_EQ(many.paragraph_count, one.paragraph_count);
    EXPECT_EQ(many.sentence_count, one.sentence_count);
    // Guards the comparison after it: without more than 500 distinct words the cut would not be
    // exercised.
    EXPECT_TRUE(many.word_frequency_truncated);
    EXPECT_EQ(many.word_frequency, one.word_frequency);
    std::uint64_t longest = 0, shortest = UINT64_MAX;
    // Counting each document alone gives the expected extremes without relying on the run over all
    // of them.
    for (const auto& b : blocks) {
        const std::uint64_t n = stats({b}).word_count;
        longest = std::max(longest, n);
        shortest = std::min(shortest, n);
    }
    EXPECT_EQ(many.longest_document_words, longest);
    EXPECT_EQ(many.shortest_document_words, shortest);
    // The tagger gets the documents' sentences in the documents' order.
    std::vector<std::vector<std::string>> seen_many, seen_each;
    // Builds a tagger that appends what it receives to `seen`, held by reference, so the vector
    // must outlive the tagger. It returns one empty token list per sentence, which adds nothing to
    // the counts.
    auto recorder = [](std::vector<std::vector<std::string>>& seen) {
        return PosTagger([&seen](const std::vector<std::vector<std::string>>& sentences) {
            seen.insert(seen.end(), sentences.begin(), sentences.end());
            return std::vector<std::vector<TaggedToken>>(sentences.size());
        });
    };
    // One call over the whole set against one call per document: the lists match only if sentences
    // are gathered by document index, not in the order in which threads finish.
    stats(blocks, recorder(seen_many));
    for (const auto& b : blocks) stats({b}, recorder(seen_each));
    EXPECT_GT(seen_many.size(), 400u);
    EXPECT_EQ(seen_many, seen_each);
}

// An anchor opens with exactly "<!--c:" or "<!--/c:" and runs to the next "-->", across line
// breaks if need be. The text between a pair of anchors stays. A space before the "c:", an
// ordinary comment or an anchor that is never closed leaves the input unchanged.
TEST(CommentAnchors, Stripped) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : std::vector<Case>{
             {"a<!--c:1-->b<!--/c:1-->c", "abc"},
             {"<!--c:-->x", "x"},
             {"<!--/c:-->x", "x"},
             {"<!-->x<!--->", "<!-->x<!--->"},
             {"<!-- c:1-->x", "<!-- c:1-->x"},
             {"<!--note-->x", "<!--note-->x"},
             {"<!--c:multi\nline-->x", "x"},
             {"<!--c:open but never closed", "<!--c:open but never closed"},
         })
        EXPECT_EQ(strip_comment_anchors(c.in), c.out) << c.in;
}

// ---- over a project folder ----

namespace {

// Binary mode keeps line feeds as written on platforms that would translate them. An existing file
// is replaced, which the unreadable layout test uses to overwrite the saved one.
void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// Puts front matter before the body; the status line is left out when the status is empty.
std::string doc(const std::string& id, const std::string& body, const std::string& status = "") {
    return "---\nid: " + id + "\ntitle: T\n" + (status.empty() ? "" : "status: " + status + "\n") + "---\n" + body;
}

pm::ProjectNode node(const std::string& id, pm::NodeKind kind, const std::string& path,
                     std::vector<pm::ProjectNode> children = {}) {
    pm::ProjectNode n;
    n.ulid = id;
    n.kind = kind;
    n.path = path;
    n.children = std::move(children);
    return n;
}

// X is given to no node of the layout, so it serves as the unknown id; G belongs to a folder, not
// a document.
const std::string A = "01AAAAAAAAAAAAAAAAAAAAAAAA", B = "01BBBBBBBBBBBBBBBBBBBBBBBB", C = "01CCCCCCCCCCCCCCCCCCCCCCCC",
                  D = "01DDDDDDDDDDDDDDDDDDDDDDDD", E = "01EEEEEEEEEEEEEEEEEEEEEEEE", F = "01FFFFFFFFFFFFFFFFFFFFFFFF",
                  G = "01GGGGGGGGGGGGGGGGGGGGGGGG", X = "01XXXXXXXXXXXXXXXXXXXXXXXX";

// A small project on disk, built afresh for each test, so one test may damage its files without
// affecting the next. `dir` must stay declared before `root`, whose initializer uses it.
struct ProjectFixture : ::testing::Test {
    TempDir dir;
    fs::path root = dir.path() / "Novel";
    ProjectFixture() {
        put(root / "Manuscript/One.md", doc(A, "One two three."));
        // Only white space and comment anchors: blank once the anchors are stripped.
        put(root / "Manuscript/Blank.md", doc(B, "  \n<!--c:1--><!--/c:1-->\n"));
        put(root / "Manuscript/Part/Two.md", doc(C, "# Heading\n\nFour five.", "draft"));
        put(root / "StoryBible/Entry.md", doc(D, "Bible words never count."));
        put(root / "Loose.md", doc(E, "Six"));
        put(dir.path() / "Outside.md", doc(F, "secret words from outside"));
        pm::ProjectLayout layout = pm::default_project_layout();
        // Besides ordinary documents the tree holds cases to pass over: an image, a document whose
        // file does not exist and one whose path leads out of the project folder.
        layout.nodes = {
            node(G, pm::NodeKind::Folder, "Manuscript",
                 {node(A, pm::NodeKind::Document, "Manuscript/One.md"),
                  node(B, pm::NodeKind::Document, "Manuscript/Blank.md"),
                  node("01PPPPPPPPPPPPPPPPPPPPPPPP", pm::NodeKind::Folder, "Manuscript/Part",
                       {node(C, pm::NodeKind::Document, "Manuscript/Part/Two.md")}),
                  node("01IIIIIIIIIIIIIIIIIIIIIIII", pm::NodeKind::Image, "Manuscript/pic.png"),
                  node("01MMMMMMMMMMMMMMMMMMMMMMMM", pm::NodeKind::Document, "Manuscript/Missing.md")}),
            node("01SSSSSSSSSSSSSSSSSSSSSSSS", pm::NodeKind::Folder, "StoryBible",
                 {node(D, pm::NodeKind::Document, "StoryBible/Entry.md")}),
            node(E, pm::NodeKind::Document, "Loose.md"),
            node(F, pm::NodeKind::Document, "../Outside.md"),
        };
        // Saved to disk because the functions under test take the project folder and load the
        // layout from it themselves.
        pm::save_project_layout(root, layout);
    }
};

}  // namespace

// Documents come in the order of the tree, nested folders included, without their front matter.
// The blank document, the story bible, the image, the missing file and the file outside the root
// give no block. The words are 3 + 3 + 1 = 7, as the mark of the heading is not a word.
TEST_F(ProjectFixture, WholeManuscriptInBinderOrder) {
    auto blocks = assemble_text_blocks(root, pm::load_layout(root).nodes, std::nullopt);
    EXPECT_EQ(blocks, (std::vector<std::string>{"One two three.", "# Heading\n\nFour five.", "Six"}));
    ProjectStatistics s = compute_statistics(root, std::nullopt, {}, false);
    EXPECT_EQ(s.document_count, 3u);
    EXPECT_EQ(s.word_count, 7u);
    EXPECT_FALSE(s.scope_is_selection);
}

// Unlike the whole manuscript, a list is followed as given: C appears twice and counts twice, and
// the blank B stays as an empty block. Of six ids, X and G drop out, which leaves four documents.
TEST_F(ProjectFixture, ListedDocumentsKeepOrderDuplicatesAndBlanks) {
    StatisticsScope scope = std::vector<std::string>{C, B, C, X, G, D};
    auto blocks = assemble_text_blocks(root, pm::load_layout(root).nodes, scope);
    // The story bible counts when listed; unknown ids and folders are skipped.
    EXPECT_EQ(blocks, (std::vector<std::string>{"# Heading\n\nFour five.", "", "# Heading\n\nFour five.",
                                                "Bible words never count."}));
    ProjectStatistics s = compute_statistics(root, scope, {}, true);
    EXPECT_EQ(s.document_count, 4u);
    EXPECT_EQ(s.shortest_document_words, 0u);
    EXPECT_TRUE(s.scope_is_selection);
    // An empty list means no documents, whereas std::nullopt means the whole manuscript.
    ProjectStatistics empty = compute_statistics(root, std::vector<std::string>{}, {}, true);
    EXPECT_EQ(empty.document_count, 0u);
    EXPECT_EQ(empty.word_count, 0u);
}

// The quick count skips the full figures but takes the same blocks and the same rule for tokens,
// so it must agree with the 7 words and 3 documents of the full count.
TEST_F(ProjectFixture, QuickStatisticsMatchTheFullCount) {
    QuickProjectStats q = quick_project_stats(root);
    EXPECT_EQ(q.word_count, 7u);
    EXPECT_EQ(q.document_count, 3u);
    EXPECT_EQ(quick_stats_to_json(q).dump(), R"({"wordCount":7,"documentCount":3})");
    // A folder that is no project, or does not exist: zeros.
    EXPECT_EQ(quick_project_stats(dir.path() / "nothing here").document_count, 0u);
    fs::create_directories(dir.path() / "empty");
    EXPECT_EQ(quick_project_stats(dir.path() / "empty").word_count, 0u);
}

// A layout that exists but cannot be parsed must throw instead of passing for an empty project, as
// a missing one does. Both entry points load the layout before they read a document.
TEST_F(ProjectFixture, UnreadableLayoutIsAnError) {
    put(root / "project.json", "{ not json");
    EXPECT_THROW(compute_statistics(root, std::nullopt, {}, false), pm::FileError);
    EXPECT_THROW(quick_project_stats(root), pm::FileError);
}

// The statistics count a document as the stored counts and the editor do (cases shared with them).
TEST(Statistics, WordCountsOfTheSharedCases) {
    // Without the variable the path is taken relative to the working directory, two levels up. If
    // the file cannot be opened, the ASSERT ends the test before anything is parsed.
    const char* source = std::getenv("VANTREL_SOURCE_DIR");
    std::ifstream in(fs::path(source ? source : "../..") / "tests" / "fixtures" / "word-counts.json");
    ASSERT_TRUE(in);
    for (const auto& c : nlohmann::json::parse(in).at("cases")) {
        const std::string body = c.at("body");
        // The front matter in front of each body must not add to its words.
        EXPECT_EQ(stats({"---\nid: x\n---\n" + body}).word_count, c.at("words").get<std::uint64_t>())
            << c.at("name").get<std::string>();
    }
}
