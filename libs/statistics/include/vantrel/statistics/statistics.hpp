#pragma once
// Writing statistics of a project's manuscript: words, characters, paragraphs, sentences,
// per-document figures, page and reading-time estimates, the most frequent words and, when a
// part-of-speech tagger is given, adjective, adverb and gerund counts. Every request reads the
// layout and the documents again; nothing is kept between requests. Thread-safe.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/statistics/assembly.hpp"

namespace vantrel::statistics {

struct WordFrequencyEntry {
    std::string word;
    std::uint64_t count = 0;
    bool operator==(const WordFrequencyEntry&) const = default;
};

struct PosCounts {
    std::uint64_t adjective_count = 0;
    std::uint64_t adverb_count = 0;
    std::uint64_t gerund_count = 0;
    bool operator==(const PosCounts&) const = default;
};

struct ProjectStatistics {
    bool scope_is_selection = false;
    std::uint64_t word_count = 0;
    std::uint64_t char_count = 0;
    std::uint64_t char_count_no_spaces = 0;
    std::uint64_t paragraph_count = 0;
    std::uint64_t sentence_count = 0;
    std::uint64_t avg_paragraph_words = 0;
    std::uint64_t avg_sentence_words = 0;
    std::uint64_t document_count = 0;
    std::uint64_t avg_document_words = 0;
    std::uint64_t longest_document_words = 0;
    std::uint64_t shortest_document_words = 0;
    std::uint64_t paperback_pages = 0;
    std::uint64_t printed_pages = 0;
    std::uint64_t reading_time_seconds = 0;
    /// At most 500, most frequent first; equal counts by word in UTF-8 byte order.
    std::vector<WordFrequencyEntry> word_frequency;
    /// True when the text had more than 500 distinct words.
    bool word_frequency_truncated = false;
    /// Present only when a tagger was used.
    std::optional<PosCounts> pos_counts;
};

/// One token as a part-of-speech tagger answers it.
struct TaggedToken {
    std::string word;
    /// The universal part-of-speech tag, when the model gave one.
    std::optional<std::string> upos;
    bool is_adverb_heuristic = false;
    bool is_gerund = false;
};

/// Tags sentences (each a list of token texts); answers per sentence its tagged tokens in order.
using PosTagger = std::function<std::vector<std::vector<TaggedToken>>(const std::vector<std::vector<std::string>>&)>;

/// The statistics of Markdown text blocks (one per document). `tagger` may be empty.
ProjectStatistics statistics_of_blocks(const std::vector<std::string>& blocks, const PosTagger& tagger,
                                       bool scope_is_selection);

/// Reads <root>/project.json (a missing file is an empty layout), assembles the scope and counts.
/// Throws project_manager::FileError when project.json cannot be read or parsed.
ProjectStatistics compute_statistics(const std::filesystem::path& root, const StatisticsScope& scope,
                                     const PosTagger& tagger, bool scope_is_selection);

/// The JSON record: keys scopeIsSelection, wordCount, charCount, charCountNoSpaces,
/// paragraphCount, sentenceCount, avgParagraphWords, avgSentenceWords, documentCount,
/// avgDocumentWords, longestDocumentWords, shortestDocumentWords, paperbackPages, printedPages,
/// readingTimeSeconds, wordFrequency ([{word, count}]), wordFrequencyTruncated, posCounts
/// ({adjectiveCount, adverbCount, gerundCount} or null).
nlohmann::ordered_json statistics_to_json(const ProjectStatistics& stats);

/// The home view's figures for any project folder, read from disk.
struct QuickProjectStats {
    std::uint64_t word_count = 0;
    std::uint64_t document_count = 0;
};
/// Word and document counts of the whole manuscript, as compute_statistics counts them. A folder
/// without project.json (or one that does not exist) answers zeros. Throws
/// project_manager::FileError when project.json exists but cannot be read or parsed.
QuickProjectStats quick_project_stats(const std::filesystem::path& root);
/// {"wordCount", "documentCount"}.
nlohmann::ordered_json quick_stats_to_json(const QuickProjectStats& stats);

/// The number of runs of characters that are not Unicode White_Space.
std::uint64_t count_whitespace_tokens(std::string_view text);

}  // namespace vantrel::statistics
