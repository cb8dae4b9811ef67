#pragma once
// Three-way merge of documents: how two diverged versions of one document relate (by their
// revision vectors and contents, given the version they last agreed on), and the line-based
// diff3 merge of their bodies. Pure: no file, no lock, no log. Thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/document_io/format.hpp"

namespace vantrel::document_io {

/// Marks a minimal set of changed elements between two sequences: del[i] for a[i] not kept,
/// ins[j] for b[j] not taken from a (Myers' algorithm, linear space). `del` and `ins` are resized
/// to the sequences' lengths. Elements are numbers given to the values compared (a table of
/// them sized to their range is made), so equal values must have equal numbers.
void diff_sequences(const std::vector<int>& a, const std::vector<int>& b, std::vector<char>& del,
                    std::vector<char>& ins);

/// Gives pieces of text numbers for diff_sequences: equal pieces get equal numbers, counted from 0
/// in the order they are first seen. Holds views: the texts must outlive it.
class TextNumbering {
public:
    /// `expected`: about how many pieces will be numbered in all.
    explicit TextNumbering(std::size_t expected);
    std::vector<int> number(const std::vector<std::string_view>& pieces);

private:
    struct Slot {
        std::uint32_t tag;
        int id;  // -1: empty
    };
    int number_of(std::string_view piece, std::size_t hash);
    void grow();
    std::vector<Slot> slots_;
    std::vector<std::string_view> keys_;
};

/// The text split into lines, each with its line feed; a last line without one is kept as it is.
std::vector<std::string_view> split_lines_keep_ends(std::string_view text);

/// The result of merging three texts line by line.
struct TextMerge {
    std::string text;
    /// True when at least one region was changed differently on both sides.
    bool conflicted = false;
};

/// Merges `ours` and `theirs` against their ancestor `base`, line by line. A region changed on one
/// side takes that side; a region changed identically on both is taken once; regions changed
/// differently (overlapping or touching) are written as
///   "<<<<<<< ours\n" ours' lines "||||||| original\n" base's lines "=======\n" theirs' lines
///   ">>>>>>> theirs\n"
/// with no line feed added before a marker: a side whose last line has none runs into the next
/// marker line.
TextMerge merge_text_three_way(std::string_view base, std::string_view ours, std::string_view theirs);

/// How two versions relate and what to keep.
struct DocumentMergeOutcome {
    enum class Kind {
        Unchanged,  // the versions render the same apart from their vectors
        Winner,     // one side supersedes the other: `winner`
        Merged,     // merged cleanly: `meta` (ours', its vector untouched), `body`, `merged_rev`
        Conflict,   // no automatic merge; `conflict_body` when the bodies could be merged three ways
    };
    Kind kind = Kind::Unchanged;
    Document winner;
    DocumentMeta meta;
    std::string body;
    RevVector merged_rev;
    std::optional<std::string> conflict_body;
};

/// Classifies and merges `ours` and `theirs` given their last agreed version `base` (or none).
/// Versions whose vectors dominate each other without being equal (a zero counter against a
/// missing id) but whose contents differ are a Conflict, never Unchanged, so neither is lost.
/// `installer_id` is the id whose counter a merge advances. Never fails; inputs are not changed.
DocumentMergeOutcome merge_documents(const Document* base, const Document& ours, const Document& theirs,
                                     const std::string& installer_id);

}  // namespace vantrel::document_io
