#include "vantrel/statistics/statistics.hpp"

#include <algorithm>
#include <unordered_map>

#include "unicode.hpp"
#include "vantrel/document_io/text_stats.hpp"
#include "vantrel/project_manager/layout.hpp"

namespace vantrel::statistics {

namespace {

constexpr std::size_t kFrequencyLimit = 500;

bool is_terminator(char32_t c) { return c == U'.' || c == U'?' || c == U'!' || c == U'\u2026'; }
bool is_closing_mark(char32_t c) {
    return c == U'"' || c == U'\'' || c == U')' || c == U']' || c == U'\u201C' || c == U'\u201D' ||
           c == U'\u2018' || c == U'\u2019';
}

// Calls f(token) for every maximal run of non-White_Space characters.
template <class F>
void for_each_token(std::string_view text, F f) {
    std::size_t i = 0, start = 0;
    bool in_token = false;
    while (i < text.size()) {
        std::size_t at = i;
        bool ws;
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            const char ch = text[i++];
            ws = ch == ' ' || (ch >= '\t' && ch <= '\r');
        } else {
            ws = unicode::is_white_space(unicode::next(text, i));
        }
        if (ws) {
            if (in_token) f(text.substr(start, at - start));
            in_token = false;
        } else if (!in_token) {
            in_token = true;
            start = at;
        }
    }
    if (in_token) f(text.substr(start));
}

std::uint64_t count_paragraphs(std::string_view text) {
    std::uint64_t count = 0;
    bool previous_blank = true;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        const bool blank = trim_white_space(line).empty();
        if (!blank && previous_blank) ++count;
        previous_blank = blank;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return count;
}

std::uint64_t count_sentences(const std::u32string& cps, bool blank) {
    if (blank) return 0;
    std::uint64_t count = 0;
    const std::size_t n = cps.size();
    std::size_t i = 0;
    while (i < n) {
        const char32_t c = cps[i];
        if (!is_terminator(c)) {
            ++i;
            continue;
        }
        if (c == U'.') {
            // A single upper-case letter before the full stop is an initial, not a sentence end.
            std::size_t j = i;
            while (j > 0 && unicode::is_alphabetic(cps[j - 1])) --j;
            if (i - j == 1 && unicode::is_uppercase(cps[i - 1])) {
                ++i;
                continue;
            }
        }
        std::size_t k = i + 1;
        while (k < n && (is_terminator(cps[k]) || is_closing_mark(cps[k]))) ++k;
        if (k == n || unicode::is_white_space(cps[k])) ++count;
        i = k;
    }
    return count == 0 ? 1 : count;
}

// The token lower-cased, without leading and trailing characters that are not alphanumeric.
std::string frequency_word(std::string_view token) {
    std::string lower = unicode::to_lower(token);
    std::size_t begin = 0, end = lower.size();
    std::size_t i = 0;
    bool found = false;
    while (i < lower.size()) {
        std::size_t at = i;
        if (unicode::is_alphanumeric(unicode::next(lower, i))) {
            if (!found) begin = at;
            found = true;
            end = i;
        }
    }
    if (!found) return {};
    return lower.substr(begin, end - begin);
}

void add_sentences_for_tagging(std::string_view plain, std::vector<std::vector<std::string>>& out) {
    std::size_t start = 0;
    for (;;) {
        std::size_t cut = plain.find_first_of(".!?", start);
        std::string_view piece = plain.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
        std::vector<std::string> tokens;
        for_each_token(piece, [&](std::string_view t) { tokens.emplace_back(t); });
        if (!tokens.empty()) out.push_back(std::move(tokens));
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

std::uint64_t count_whitespace_tokens(std::string_view text) {
    std::uint64_t n = 0;
    for_each_token(text, [&](std::string_view) { ++n; });
    return n;
}

ProjectStatistics statistics_of_blocks(const std::vector<std::string>& blocks, const PosTagger& tagger,
                                       bool scope_is_selection) {
    ProjectStatistics s;
    s.scope_is_selection = scope_is_selection;
    std::vector<std::uint64_t> per_document;
    std::vector<std::vector<std::string>> sentences;
    std::string combined;
    for (const std::string& block : blocks) {
        std::string plain = document_io::plain_text_for_stats(block);
        per_document.push_back(count_whitespace_tokens(plain));
        if (tagger) add_sentences_for_tagging(plain, sentences);
        combined += plain;
        combined += '\n';
    }

    if (tagger) {
        PosCounts pos;
        if (!sentences.empty()) {
            for (const auto& sentence : tagger(sentences)) {
                for (const TaggedToken& t : sentence) {
                    pos.adjective_count += t.upos && *t.upos == "ADJ";
                    pos.adverb_count += t.is_adverb_heuristic;
                    pos.gerund_count += t.is_gerund;
                }
            }
        }
        s.pos_counts = pos;
    }

    s.document_count = per_document.size();
    for (auto w : per_document) s.word_count += w;
    if (!per_document.empty()) {
        s.avg_document_words = s.word_count / s.document_count;
        s.longest_document_words = *std::max_element(per_document.begin(), per_document.end());
        s.shortest_document_words = *std::min_element(per_document.begin(), per_document.end());
    }

    std::u32string cps;
    cps.reserve(combined.size());
    for (std::size_t i = 0; i < combined.size();) {
        char32_t c = unicode::next(combined, i);
        cps.push_back(c);
        s.char_count_no_spaces += !unicode::is_white_space(c);
    }
    s.char_count = cps.size();
    s.paragraph_count = count_paragraphs(combined);
    s.sentence_count = count_sentences(cps, trim_white_space(combined).empty());
    s.avg_paragraph_words = s.paragraph_count ? s.word_count / s.paragraph_count : 0;
    s.avg_sentence_words = s.sentence_count ? s.word_count / s.sentence_count : 0;
    s.paperback_pages = ceil_div(s.word_count, 350);
    s.printed_pages = ceil_div(s.word_count, 280);
    s.reading_time_seconds = (60 * s.word_count + 124) / 250;

    std::unordered_map<std::string, std::uint64_t> counts;
    counts.reserve(combined.size() / 16);
    for_each_token(combined, [&](std::string_view token) {
        std::string word = frequency_word(token);
        if (!word.empty()) ++counts[std::move(word)];
    });
    std::vector<WordFrequencyEntry> entries;
    entries.reserve(counts.size());
    for (auto& [word, count] : counts) entries.push_back({word, count});
    auto by_rank = [](const WordFrequencyEntry& a, const WordFrequencyEntry& b) {
        return a.count != b.count ? a.count > b.count : a.word < b.word;
    };
    s.word_frequency_truncated = entries.size() > kFrequencyLimit;
    if (s.word_frequency_truncated) {
        std::partial_sort(entries.begin(), entries.begin() + kFrequencyLimit, entries.end(), by_rank);
        entries.resize(kFrequencyLimit);
    } else {
        std::sort(entries.begin(), entries.end(), by_rank);
    }
    s.word_frequency = std::move(entries);
    return s;
}

ProjectStatistics compute_statistics(const std::filesystem::path& root, const StatisticsScope& scope,
                                     const PosTagger& tagger, bool scope_is_selection) {
    project_manager::ProjectLayout layout = project_manager::load_layout(root);
    return statistics_of_blocks(assemble_text_blocks(root, layout.nodes, scope), tagger, scope_is_selection);
}

nlohmann::ordered_json statistics_to_json(const ProjectStatistics& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["scopeIsSelection"] = s.scope_is_selection;
    j["wordCount"] = s.word_count;
    j["charCount"] = s.char_count;
    j["charCountNoSpaces"] = s.char_count_no_spaces;
    j["paragraphCount"] = s.paragraph_count;
    j["sentenceCount"] = s.sentence_count;
    j["avgParagraphWords"] = s.avg_paragraph_words;
    j["avgSentenceWords"] = s.avg_sentence_words;
    j["documentCount"] = s.document_count;
    j["avgDocumentWords"] = s.avg_document_words;
    j["longestDocumentWords"] = s.longest_document_words;
    j["shortestDocumentWords"] = s.shortest_document_words;
    j["paperbackPages"] = s.paperback_pages;
    j["printedPages"] = s.printed_pages;
    j["readingTimeSeconds"] = s.reading_time_seconds;
    nlohmann::ordered_json freq = nlohmann::ordered_json::array();
    for (const auto& e : s.word_frequency) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["word"] = e.word;
        entry["count"] = e.count;
        freq.push_back(std::move(entry));
    }
    j["wordFrequency"] = std::move(freq);
    j["wordFrequencyTruncated"] = s.word_frequency_truncated;
    if (s.pos_counts) {
        nlohmann::ordered_json pos = nlohmann::ordered_json::object();
        pos["adjectiveCount"] = s.pos_counts->adjective_count;
        pos["adverbCount"] = s.pos_counts->adverb_count;
        pos["gerundCount"] = s.pos_counts->gerund_count;
        j["posCounts"] = std::move(pos);
    } else {
        j["posCounts"] = nullptr;
    }
    return j;
}

QuickProjectStats quick_project_stats(const std::filesystem::path& root) {
    project_manager::ProjectLayout layout = project_manager::load_layout(root);
    QuickProjectStats q;
    for (const std::string& block : assemble_text_blocks(root, layout.nodes, std::nullopt)) {
        ++q.document_count;
        q.word_count += count_whitespace_tokens(document_io::plain_text_for_stats(block));
    }
    return q;
}

nlohmann::ordered_json quick_stats_to_json(const QuickProjectStats& stats) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["wordCount"] = stats.word_count;
    j["documentCount"] = stats.document_count;
    return j;
}

}  // namespace vantrel::statistics
