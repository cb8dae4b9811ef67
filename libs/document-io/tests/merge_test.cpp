/*
 * Tests the three-way merge in layers: merging texts line by line, the numbering of text pieces
 * and the diff of number sequences, and merging whole documents, where revision vectors decide
 * whether the bodies are merged at all. Tables hold the expected outcomes, while single tests look
 * at marked text, joined vectors and untouched inputs. Documents come from one builder with a
 * fixed id, so they differ only in body, vector and title unless a test sets another field.
 */
#include <gtest/gtest.h>

#include <random>

#include "vantrel/document_io/merge.hpp"
#include "vantrel/document_io/store.hpp"

using namespace vantrel::document_io;

namespace {

using Kind = DocumentMergeOutcome::Kind;
// The id handed to each document merge, whose counter a clean merge raises by one.
const std::string kMe = "MEAAAAAA";

// ---- line merge ----

struct TextCase {
    // Becomes part of the test name, so it must be unique and made of letters and digits.
    const char* name;
    std::string base, ours, theirs;
    std::string expected;
    bool conflicted;
};

class TextMergeTable : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextMergeTable, MergesLineByLine) {
    const TextCase& c = GetParam();
    TextMerge m = merge_text_three_way(c.base, c.ours, c.theirs);
    EXPECT_EQ(m.text, c.expected);
    EXPECT_EQ(m.conflicted, c.conflicted);
}

// Lines keep their line feed, and the texts are split where all three share a line. A stretch
// changed on one side takes that side, one changed alike on both is taken once, and one changed
// differently is written out as ours, original and theirs between markers. In EmptyBase nothing is
// shared, so both whole texts stand in conflict.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextMergeTable,
    ::testing::Values(
        TextCase{"NothingChanged", "a\nb\n", "a\nb\n", "a\nb\n", "a\nb\n", false},
        TextCase{"OursOnly", "a\nb\nc\n", "a\nB\nc\n", "a\nb\nc\n", "a\nB\nc\n", false},
        TextCase{"TheirsOnly", "a\nb\nc\n", "a\nb\nc\n", "a\nb\nC\n", "a\nb\nC\n", false},
        TextCase{"DifferentParagraphs", "one\n\ntwo\n\nthree\n", "ONE\n\ntwo\n\nthree\n", "one\n\ntwo\n\nTHREE\n",
                 "ONE\n\ntwo\n\nTHREE\n", false},
        TextCase{"SameChangeBothSidesTakenOnce", "a\nb\nc\n", "a\nX\nc\n", "a\nX\nc\n", "a\nX\nc\n", false},
        TextCase{"DeletionOnOneSide", "a\nb\nc\nd\n", "a\nd\n", "a\nb\nc\nd\n", "a\nd\n", false},
        TextCase{"InsertionsAtBothEnds", "m\n", "top\nm\n", "m\nbottom\n", "top\nm\nbottom\n", false},
        TextCase{"SameLineChangedDifferently", "a\nb\nc\n", "a\nX\nc\n", "a\nY\nc\n",
                 "a\n<<<<<<< ours\nX\n||||||| original\nb\n=======\nY\n>>>>>>> theirs\nc\n", true},
        // Changes that touch without a common line between them cannot be told apart.
        TextCase{"TouchingRegionsConflict", "a\nb\nc\nd\n", "a\nB\nc\nd\n", "a\nb\nC\nd\n",
                 "a\n<<<<<<< ours\nB\nc\n||||||| original\nb\nc\n=======\nb\nC\n>>>>>>> theirs\nd\n", true},
        TextCase{"BothInsertAtTheSamePlace", "a\nz\n", "a\nours\nz\n", "a\ntheirs\nz\n",
                 "a\n<<<<<<< ours\nours\n||||||| original\n=======\ntheirs\n>>>>>>> theirs\nz\n", true},
        TextCase{"EmptyBase", "", "mine\n", "yours\n",
                 "<<<<<<< ours\nmine\n||||||| original\n=======\nyours\n>>>>>>> theirs\n", true},
        // No line feed is added before a marker: a last line without one runs into the marker.
        TextCase{"LastLinesWithoutLineFeed", "a\nb", "a\nX", "a\nY",
                 "a\n<<<<<<< ours\nX||||||| original\nb=======\nY>>>>>>> theirs\n", true},
        // A last line that only lost or gained its line feed is a changed line.
        TextCase{"LineFeedAddedOnOneSide", "a\nb", "a\nb\n", "a\nb", "a\nb\n", false},
        TextCase{"CleanMergeKeepsMissingFinalLineFeed", "a\nb\nc", "A\nb\nc", "a\nb\nC", "A\nb\nC", false},
        TextCase{"ConflictInTheMiddleKeepsTheRest", "1\n2\n3\n4\n5\n", "1\n2\nx\n4\n5\n", "1\n2\ny\n4\n5\n",
                 "1\n2\n<<<<<<< ours\nx\n||||||| original\n3\n=======\ny\n>>>>>>> theirs\n4\n5\n", true},
        TextCase{"OneSideEmptiesTheText", "a\nb\n", "", "a\nb\n", "", false}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST(TextMerge, CleanMergesOfRandomEditsKeepBothSidesEdits) {
    // Edits to lines far apart always merge cleanly and the result holds both.
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::string> base;
        for (int i = 0; i < 200; ++i) base.push_back("line " + std::to_string(i) + "\n");
        auto ours = base, theirs = base;
        // a is at most 89 and b at least 110, so at least the 20 lines from 90 to 109 stay
        // unchanged between the edits and keep them in separate stretches.
        std::size_t a = rng() % 90, b = 110 + rng() % 90;
        ours[a] = "ours edit\n";
        theirs[b] = "theirs edit\n";
        theirs.insert(theirs.begin() + static_cast<long>(b) + 1, "theirs insert\n");
        auto join = [](const std::vector<std::string>& v) {
            std::string s;
            for (auto& l : v) s += l;
            return s;
        };
        auto expected = ours;
        expected[b] = "theirs edit\n";
        expected.insert(expected.begin() + static_cast<long>(b) + 1, "theirs insert\n");
        TextMerge m = merge_text_three_way(join(base), join(ours), join(theirs));
        EXPECT_FALSE(m.conflicted);
        EXPECT_EQ(m.text, join(expected)) << "round " << round;
    }
}

// Numbers follow the order pieces are first seen, also once the table has grown past the size
// it was made for; long pieces that differ only between the bytes their hash samples stay apart.
TEST(TextNumbering, EqualPiecesShareANumberInOrderOfFirstSight) {
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i) texts.push_back("piece " + std::to_string(i) + "\n");
    // 100 bytes each, differing only at byte 30 (between the head and the middle samples).
    for (char c = 'a'; c <= 'z'; ++c) texts.push_back(std::string(30, '=') + c + std::string(69, '='));
    // The views point into texts, so texts must not grow or change from here on: a moved short
    // string would leave its view dangling.
    std::vector<std::string_view> pieces(texts.begin(), texts.end());
    const std::size_t distinct = pieces.size();
    // The list is 3026 distinct pieces, then every third one again: the repeat at index 3026 + n
    // is texts[3n] and must get number 3n.
    for (std::size_t i = 0; i < distinct; i += 3) pieces.push_back(texts[i]);  // seen again
    // Sizes 0 and 4 make the table grow while numbering; the full size asks for the room from the
    // start.
    for (std::size_t expected : {std::size_t{0}, std::size_t{4}, pieces.size()}) {
        TextNumbering numbering(expected);
        const std::vector<int> ids = numbering.number(pieces);
        ASSERT_EQ(ids.size(), pieces.size());
        for (std::size_t i = 0; i < distinct; ++i) ASSERT_EQ(ids[i], static_cast<int>(i)) << "expected " << expected;
        for (std::size_t k = distinct; k < pieces.size(); ++k)
            ASSERT_EQ(ids[k], static_cast<int>(3 * (k - distinct))) << "expected " << expected;
        // A second call goes on from the same table.
        EXPECT_EQ(numbering.number({texts[7], "new\n"}), (std::vector<int>{7, static_cast<int>(distinct)}));
    }
}

TEST(SequenceDiff, MarksAMinimalEditScript) {
    struct Case {
        std::vector<int> a, b;
        std::size_t changes;
    };
    // Changes count deletions plus insertions. For 1 2 1 2 1 against 2 1 2 1 2, dropping the first
    // 1 and adding a 2 at the end is enough, which gives 2.
    for (const Case& c : std::vector<Case>{{{}, {}, 0},
                                           {{1, 2, 3}, {1, 2, 3}, 0},
                                           {{1, 2, 3}, {}, 3},
                                           {{}, {4, 5}, 2},
                                           {{1, 2, 3, 4}, {1, 3, 4, 5}, 2},
                                           {{1, 2, 1, 2, 1}, {2, 1, 2, 1, 2}, 2},
                                           {{1, 2, 3}, {4, 5, 6}, 6}}) {
        std::vector<char> del, ins;
        // Both mark lists go in empty and must come out with one mark per element, nonzero for
        // deleted or inserted.
        diff_sequences(c.a, c.b, del, ins);
        std::size_t changes = 0, kept_a = 0, kept_b = 0;
        std::vector<int> common_a, common_b;
        for (std::size_t i = 0; i < c.a.size(); ++i) {
            changes += del[i] != 0;
            if (!del[i]) common_a.push_back(c.a[i]), ++kept_a;
        }
        for (std::size_t j = 0; j < c.b.size(); ++j) {
            changes += ins[j] != 0;
            if (!ins[j]) common_b.push_back(c.b[j]), ++kept_b;
        }
        EXPECT_EQ(changes, c.changes);
        // Equal kept elements show that the script is valid, and the change count above shows that
        // it is as short as it can be.
        EXPECT_EQ(common_a, common_b) << "kept elements must form a common subsequence";
    }
}

TEST(SequenceDiff, RunsOfEqualElementsChangeAtTheirLastPlace) {
    // Several scripts are minimal here; the changed runs are moved as far down as they can go, so
    // both sides of a merge mark blank lines between paragraphs the same way.
    std::vector<char> del, ins;
    // Either 2 of the new sequence could be the inserted one; the later is marked. The same two
    // lists serve the next call, so old marks must not survive into it.
    diff_sequences({1, 2}, {2, 2}, del, ins);
    EXPECT_EQ(del, (std::vector<char>{1, 0}));
    EXPECT_EQ(ins, (std::vector<char>{0, 1}));
    // One 0 is kept. Deleting 0 1 and deleting 1 0 cost the same, and the lower run is chosen, so
    // the first 0 survives.
    diff_sequences({0, 1, 0}, {2, 0}, del, ins);
    EXPECT_EQ(del, (std::vector<char>{0, 1, 1}));
    EXPECT_EQ(ins, (std::vector<char>{1, 0}));
}

// ---- document merge ----

Document doc(const std::string& body, RevVector rev, const std::string& title = "Title") {
    Document d;
    d.meta.id = "01J9ZQ4V7C2D8K3M5N6P7R8S9T";
    d.meta.title = title;
    d.meta.rev = std::move(rev);
    d.body = body;
    // Taken after title, vector and body are set. The hash ignores the vector and the suffix adds
    // only its size, so equal texts under two different one-entry vectors share a hash, while an
    // empty and a one-entry vector give different ones.
    d.hash = content_hash_ignoring_rev(d.meta, d.body) + "-" + std::to_string(d.meta.rev.size());
    return d;
}

// Ours changes the first paragraph and theirs the third; the unchanged second one between them
// lets the two edits merge cleanly.
const std::string kBaseBody = "First paragraph.\n\nSecond paragraph.\n\nThird paragraph.\n";
const std::string kOursEdit = "First paragraph, edited here.\n\nSecond paragraph.\n\nThird paragraph.\n";
const std::string kTheirsEdit = "First paragraph.\n\nSecond paragraph.\n\nThird paragraph, edited there.\n";

struct ClassCase {
    const char* name;
    std::optional<Document> base;
    Document ours, theirs;
    Kind kind;
    // Expects a conflict body, which is there only when the bodies went through the line merge.
    bool has_text;
    std::string winner_body;  // Winner only
};

class MergeClassTable : public ::testing::TestWithParam<ClassCase> {};

TEST_P(MergeClassTable, Classifies) {
    const ClassCase& c = GetParam();
    DocumentMergeOutcome out = merge_documents(c.base ? &*c.base : nullptr, c.ours, c.theirs, kMe);
    EXPECT_EQ(static_cast<int>(out.kind), static_cast<int>(c.kind));
    EXPECT_EQ(out.conflict_body.has_value(), c.has_text);
    if (c.kind == Kind::Winner) {
        EXPECT_EQ(out.winner.body, c.winner_body);
    }
}

// Equal content is Unchanged whatever the vectors say. Otherwise an empty vector, or two equal
// ones, gives no usable order and ends in Conflict without a body. One side ahead wins if the
// other still has the base's text. {AAAAAAAA: 2} against {AAAAAAAA: 1, BBBBBBBB: 1} is concurrent,
// since each is higher in one counter; then a base is needed to merge, and differing metadata
// turns even a clean merge into a conflict.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeClassTable,
    ::testing::Values(
        ClassCase{"OnlyTheVectorsDiffer", std::nullopt, doc(kBaseBody, {{"AAAAAAAA", 1}}),
                  doc(kBaseBody, {{"BBBBBBBB", 7}}), Kind::Unchanged, false, ""},
        ClassCase{"EmptyVectorSameText", std::nullopt, doc(kBaseBody, {}), doc(kBaseBody, {{"BBBBBBBB", 1}}),
                  Kind::Unchanged, false, ""},
        ClassCase{"EmptyVectorDifferentText", doc(kBaseBody, {}), doc(kOursEdit, {}),
                  doc(kTheirsEdit, {{"BBBBBBBB", 1}}), Kind::Conflict, false, ""},
        ClassCase{"EqualVectorsDifferentTexts", doc(kBaseBody, {{"AAAAAAAA", 1}}), doc(kOursEdit, {{"AAAAAAAA", 2}}),
                  doc(kTheirsEdit, {{"AAAAAAAA", 2}}), Kind::Conflict, false, ""},
        ClassCase{"EqualVectorsDifferentTextsNoBase", std::nullopt, doc(kOursEdit, {{"AAAAAAAA", 2}}),
                  doc(kTheirsEdit, {{"AAAAAAAA", 2}}), Kind::Conflict, false, ""},
        ClassCase{"TheirsAheadOursUnedited", doc(kBaseBody, {{"AAAAAAAA", 1}}), doc(kBaseBody, {{"AAAAAAAA", 1}}),
                  doc(kTheirsEdit, {{"AAAAAAAA", 1}, {"BBBBBBBB", 1}}), Kind::Winner, false, kTheirsEdit},
        ClassCase{"OursAhead", doc(kBaseBody, {{"AAAAAAAA", 1}}), doc(kOursEdit, {{"AAAAAAAA", 2}}),
                  doc(kBaseBody, {{"AAAAAAAA", 1}}), Kind::Winner, false, kOursEdit},
        // Ours carries the base's vector but was edited: the order cannot be trusted, so the
        // bodies are merged.
        ClassCase{"TheirsAheadOursEditedWithBaseVector", doc(kBaseBody, {{"AAAAAAAA", 1}}),
                  doc(kOursEdit, {{"AAAAAAAA", 1}}), doc(kTheirsEdit, {{"AAAAAAAA", 1}, {"BBBBBBBB", 1}}), Kind::Merged,
                  false, ""},
        ClassCase{"ConcurrentWithoutBase", std::nullopt, doc(kOursEdit, {{"AAAAAAAA", 2}}),
                  doc(kTheirsEdit, {{"AAAAAAAA", 1}, {"BBBBBBBB", 1}}), Kind::Conflict, false, ""},
        ClassCase{"ConcurrentCleanBodies", doc(kBaseBody, {{"AAAAAAAA", 1}}), doc(kOursEdit, {{"AAAAAAAA", 2}}),
                  doc(kTheirsEdit, {{"AAAAAAAA", 1}, {"BBBBBBBB", 1}}), Kind::Merged, false, ""},
        ClassCase{"ConcurrentOverlappingBodies", doc(kBaseBody, {{"AAAAAAAA", 1}}),
                  doc("First paragraph, mine.\n\nSecond paragraph.\n\nThird paragraph.\n", {{"AAAAAAAA", 2}}),
                  doc("First paragraph, yours.\n\nSecond paragraph.\n\nThird paragraph.\n",
                      {{"AAAAAAAA", 1}, {"BBBBBBBB", 1}}),
                  Kind::Conflict, true, ""},
        ClassCase{"ConcurrentCleanBodiesButTitleChanged", doc(kBaseBody, {{"AAAAAAAA", 1}}),
                  doc(kOursEdit, {{"AAAAAAAA", 2}}, "New title"), doc(kTheirsEdit, {{"AAAAAAAA", 1}, {"BBBBBBBB", 1}}),
                  Kind::Conflict, true, ""},
        // A zero counter against a missing id: the vectors dominate each other, yet the texts
        // differ. Taking that for "unchanged" would drop an edit.
        ClassCase{"ZeroCounterAgainstMissingIdDifferentTexts", doc(kBaseBody, {{"AAAAAAAA", 1}}),
                  doc(kOursEdit, {{"AAAAAAAA", 1}, {"BBBBBBBB", 0}}), doc(kTheirsEdit, {{"AAAAAAAA", 1}}),
                  Kind::Conflict, false, ""},
        ClassCase{"ZeroCounterAgainstMissingIdSameText", std::nullopt,
                  doc(kOursEdit, {{"AAAAAAAA", 1}, {"BBBBBBBB", 0}}), doc(kOursEdit, {{"AAAAAAAA", 1}}),
                  Kind::Unchanged, false, ""}),
    [](const ::testing::TestParamInfo<ClassCase>& info) { return std::string(info.param.name); });

TEST(MergeDocuments, CleanMergeKeepsOursMetadataAndAdvancesTheJoinedVector) {
    Document base = doc(kBaseBody, {{"AAAAAAAA", 3}});
    // The joined vector takes the larger count per id, then adds one for the merging side:
    // AAAAAAAA max(3, 5) = 5, BBBBBBBB 1, MEAAAAAA 2 + 1 = 3.
    Document ours = doc(kOursEdit, {{"AAAAAAAA", 3}, {kMe, 2}});
    Document theirs = doc(kTheirsEdit, {{"AAAAAAAA", 5}, {"BBBBBBBB", 1}});
    // Both sides gained the same extra that the base lacks. It does not stand in the way of a
    // clean merge, since the two sides agree.
    ours.meta.extra["mood"] = YamlValue::string("calm");
    theirs.meta.extra["mood"] = YamlValue::string("calm");
    DocumentMergeOutcome out = merge_documents(&base, ours, theirs, kMe);
    ASSERT_EQ(out.kind, Kind::Merged);
    EXPECT_EQ(out.body, "First paragraph, edited here.\n\nSecond paragraph.\n\nThird paragraph, edited there.\n");
    EXPECT_EQ(out.meta, ours.meta);  // vector included: still ours'
    // meta does not carry the joined vector, so it has to be taken from here.
    EXPECT_EQ(out.merged_rev, (RevVector{{"AAAAAAAA", 5}, {"BBBBBBBB", 1}, {kMe, 3}}));
}

TEST(MergeDocuments, OverlappingEditsCarryTheMarkedBody) {
    Document base = doc("a\nb\nc\n", {{"AAAAAAAA", 1}});
    Document ours = doc("a\nmine\nc\n", {{"AAAAAAAA", 2}});
    Document theirs = doc("a\nyours\nc\n", {{"AAAAAAAA", 1}, {"BBBBBBBB", 1}});
    DocumentMergeOutcome out = merge_documents(&base, ours, theirs, kMe);
    ASSERT_EQ(out.kind, Kind::Conflict);
    EXPECT_EQ(out.conflict_body.value(),
              "a\n<<<<<<< ours\nmine\n||||||| original\nb\n=======\nyours\n>>>>>>> theirs\nc\n");
}

TEST(MergeDocuments, ChangedFrontMatterGivesTheCleanBodyWithoutMarkers) {
    Document base = doc(kBaseBody, {{"AAAAAAAA", 1}});
    Document ours = doc(kOursEdit, {{"AAAAAAAA", 2}});
    Document theirs = doc(kTheirsEdit, {{"AAAAAAAA", 1}, {"BBBBBBBB", 1}});
    // Only theirs changes this field, yet it is not merged into ours: the one difference makes the
    // result a conflict, with the cleanly merged body attached.
    theirs.meta.status = "draft";
    DocumentMergeOutcome out = merge_documents(&base, ours, theirs, kMe);
    ASSERT_EQ(out.kind, Kind::Conflict);
    EXPECT_EQ(out.conflict_body.value(),
              "First paragraph, edited here.\n\nSecond paragraph.\n\nThird paragraph, edited there.\n");
}

TEST(MergeDocuments, InputsAreNotChanged) {
    Document base = doc(kBaseBody, {{"AAAAAAAA", 1}});
    Document ours = doc(kOursEdit, {{"AAAAAAAA", 2}});
    Document theirs = doc(kTheirsEdit, {{"AAAAAAAA", 1}, {"BBBBBBBB", 1}});
    const Document b0 = base, o0 = ours, t0 = theirs;
    (void)merge_documents(&base, ours, theirs, kMe);
    EXPECT_EQ(base.meta, b0.meta);
    EXPECT_EQ(ours.meta, o0.meta);
    EXPECT_EQ(theirs.meta, t0.meta);
    EXPECT_EQ(ours.body, o0.body);
}

}  // namespace
