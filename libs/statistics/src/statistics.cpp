#include "vantrel/statistics/statistics.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "vantrel/platform/parallel.hpp"
#include "unicode.hpp"
#include "vantrel/platform/utf8.hpp"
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
            ws = platform::utf8::is_white_space(unicode::next(text, i));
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

// Sentence ends in `cps`: a run of terminators (and closing marks) followed by white space or the
// end. A full stop after a single upper-case letter is an initial.
std::uint64_t count_sentence_ends(const char32_t* cps, std::size_t n) {
    std::uint64_t count = 0;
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
        if (k == n || platform::utf8::is_white_space(cps[k])) ++count;
        i = k;
    }
    return count;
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

namespace {

// Word counts in one open-addressed table of 16-byte slots: the words' bytes live in one arena,
// so counting a word seen before allocates nothing and a probe touches one cache line.
class WordTable {
public:
    static std::uint32_t hash(std::string_view w) { return static_cast<std::uint32_t>(std::hash<std::string_view>{}(w)); }

    /// Counts `w` (of hash `h`) `times` more.
    void add(std::string_view w, std::uint32_t h, std::uint32_t times) {
        if (2 * (used_ + 1) > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.count == 0) {
                if (arena_.size() + w.size() > UINT32_MAX) throw std::length_error("too many distinct words to count");
                slot = {h, times, static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(w.size())};
                arena_.append(w);
                ++used_;
                return;
            }
            if (slot.hash == h && slot.len == w.size() && std::string_view(arena_).substr(slot.offset, slot.len) == w) {
                slot.count += times;
                return;
            }
        }
    }

    /// Calls f(word, hash, count) for every word.
    template <class F>
    void for_each(F&& f) const {
        for (const Slot& slot : slots_)
            if (slot.count) f(std::string_view(arena_).substr(slot.offset, slot.len), slot.hash, slot.count);
    }

    std::size_t size() const { return used_; }

private:
    struct Slot {
        std::uint32_t hash;
        std::uint32_t count;  // 0: free; a count cannot pass the number of words, each two bytes at least
        std::uint32_t offset;
        std::uint32_t len;
    };

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(std::max<std::size_t>(512, old.size() * 2), Slot{0, 0, 0, 0});
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (!slot.count) continue;
            std::size_t i = slot.hash & mask;
            while (slots_[i].count) i = (i + 1) & mask;
            slots_[i] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
    std::string arena_;
};

// The words one thread found, kept in parts by hash (each word as its hash, its length and its
// bytes), so that the words of every thread can be counted part by part on several threads, each
// part in a table of its own: every word is counted once, in a table small enough to stay near.
class WordBatches {
public:
    static constexpr unsigned kParts = 16;

    void add(std::string_view w) {
        const std::uint32_t h = WordTable::hash(w);
        std::string& part = parts_[h >> 28];
        const std::uint32_t head[2] = {h, static_cast<std::uint32_t>(w.size())};
        part.append(reinterpret_cast<const char*>(head), sizeof head);
        part.append(w);
    }
    /// Counts the words of part `p` into `table`.
    void count_part(unsigned p, WordTable& table) const {
        const std::string& part = parts_[p];
        for (std::size_t at = 0; at < part.size();) {
            std::uint32_t head[2];
            std::memcpy(head, part.data() + at, sizeof head);
            at += sizeof head;
            table.add(std::string_view(part).substr(at, head[1]), head[0], 1);
            at += head[1];
        }
    }

private:
    std::string parts_[kParts];
};

// The figures of one document. The documents are counted as one text, each followed by a line
// break, so the paragraph that the last line of one document and the first line of the next make
// together is counted once when the figures are added up.
struct BlockFigures {
    std::uint64_t words = 0;
    std::uint64_t chars = 0;
    std::uint64_t chars_no_spaces = 0;
    std::uint64_t paragraphs = 0;
    std::uint64_t sentence_ends = 0;
    bool blank = true;  // nothing but white space
    bool first_line_blank = true;
    bool last_line_blank = true;
    std::vector<std::vector<std::string>> tagging;
};

// What is kept from one document to the next while they are counted.
struct Counter {
    WordBatches words;
    std::unique_ptr<char32_t[]> cps;
    std::size_t cps_room = 0;
    std::string word;

    void add_word(std::string_view token, bool ascii) {
        if (ascii) {
            // Lower-casing ASCII keeps letters letters, so trimming first gives the same word.
            auto alnum = [](char c) {
                return (c >= '0' && c <= '9') || (static_cast<unsigned char>(c | 0x20) >= 'a' && (c | 0x20) <= 'z');
            };
            std::size_t b = 0, e = token.size();
            while (b < e && !alnum(token[b])) ++b;
            while (e > b && !alnum(token[e - 1])) --e;
            if (b == e) return;
            word.assign(token.data() + b, e - b);
            for (char& c : word)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        } else {
            word = frequency_word(token);
            if (word.empty()) return;
        }
        words.add(word);
    }

    // One pass over the bytes: code points (ASCII taken as it is), white space, tokens and their
    // words; then the sentence ends over the code points and the paragraphs over the lines.
    BlockFigures count(std::string_view plain, bool tagging) {
        BlockFigures f;
        if (cps_room < plain.size() + 1) {
            cps_room = std::max(plain.size() + 1, 2 * cps_room);
            cps.reset(new char32_t[cps_room]);
        }
        std::size_t n = 0, start = 0;
        bool in_token = false, token_ascii = true;
        for (std::size_t i = 0; i < plain.size();) {
            const std::size_t at = i;
            const auto b = static_cast<unsigned char>(plain[i]);
            char32_t c;
            bool ascii = b < 0x80;
            if (ascii) {
                c = b;
                ++i;
            } else {
                c = unicode::next(plain, i);
            }
            cps[n++] = c;
            const bool ws = ascii ? (b == ' ' || (b >= '\t' && b <= '\r')) : platform::utf8::is_white_space(c);
            if (ws) {
                if (in_token) {
                    ++f.words;
                    add_word(plain.substr(start, at - start), token_ascii);
                }
                in_token = false;
            } else {
                ++f.chars_no_spaces;
                if (!in_token) {
                    in_token = true;
                    token_ascii = true;
                    start = at;
                }
                token_ascii = token_ascii && ascii;
            }
        }
        if (in_token) {
            ++f.words;
            add_word(plain.substr(start), token_ascii);
        }
        f.blank = f.chars_no_spaces == 0;
        cps[n++] = U'\n';
        f.chars = n;
        f.sentence_ends = count_sentence_ends(cps.get(), n);

        // Lines: every line of the text is ended by a line break (the last one by the break that
        // follows the document); a paragraph begins at a line that is not blank after one that is.
        bool previous_blank = true, first = true;
        for (std::size_t from = 0;;) {
            const std::size_t nl = plain.find('\n', from);
            const std::string_view line =
                plain.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
            const bool blank = platform::utf8::trim(line).empty();
            if (!blank && previous_blank) ++f.paragraphs;
            if (first) f.first_line_blank = blank;
            first = false;
            previous_blank = blank;
            if (nl == std::string_view::npos) break;
            from = nl + 1;
        }
        f.last_line_blank = previous_blank;
        if (tagging) add_sentences_for_tagging(plain, f.tagging);
        return f;
    }
};

}  // namespace

ProjectStatistics statistics_of_blocks(const std::vector<std::string>& blocks, const PosTagger& tagger,
                                       bool scope_is_selection) {
    ProjectStatistics s;
    s.scope_is_selection = scope_is_selection;
    // Each thread counts the documents it takes with a table of its own; the tables are added up
    // after, so the figures do not depend on which thread counted which document.
    std::vector<BlockFigures> figures(blocks.size());
    const unsigned threads = platform::threads_for(blocks.size());
    std::vector<Counter> counters(threads);
    platform::for_each_index(blocks.size(), threads, [&](std::size_t i, unsigned t) {
        figures[i] = counters[t].count(document_io::plain_text_for_stats(blocks[i]), static_cast<bool>(tagger));
    });
    std::vector<WordTable> counts(WordBatches::kParts);
    platform::for_each_index(WordBatches::kParts, threads, [&](std::size_t p, unsigned) {
        for (const Counter& c : counters) c.words.count_part(static_cast<unsigned>(p), counts[p]);
    });

    bool all_blank = true;
    std::uint64_t sentence_ends = 0;
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const BlockFigures& f = figures[i];
        s.word_count += f.words;
        s.char_count += f.chars;
        s.char_count_no_spaces += f.chars_no_spaces;
        s.paragraph_count += f.paragraphs;
        if (i > 0 && !figures[i - 1].last_line_blank && !f.first_line_blank) --s.paragraph_count;
        sentence_ends += f.sentence_ends;
        all_blank = all_blank && f.blank;
    }

    if (tagger) {
        std::vector<std::vector<std::string>> sentences;
        for (BlockFigures& f : figures)
            for (auto& sentence : f.tagging) sentences.push_back(std::move(sentence));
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

    s.document_count = figures.size();
    if (!figures.empty()) {
        s.avg_document_words = s.word_count / s.document_count;
        auto by_words = [](const BlockFigures& a, const BlockFigures& b) { return a.words < b.words; };
        s.longest_document_words = std::max_element(figures.begin(), figures.end(), by_words)->words;
        s.shortest_document_words = std::min_element(figures.begin(), figures.end(), by_words)->words;
    }
    s.sentence_count = all_blank ? 0 : std::max<std::uint64_t>(sentence_ends, 1);
    s.avg_paragraph_words = s.paragraph_count ? s.word_count / s.paragraph_count : 0;
    s.avg_sentence_words = s.sentence_count ? s.word_count / s.sentence_count : 0;
    s.paperback_pages = ceil_div(s.word_count, 350);
    s.printed_pages = ceil_div(s.word_count, 280);
    s.reading_time_seconds = (60 * s.word_count + 124) / 250;

    // Ranked as views into the tables; only the words kept are copied.
    std::vector<std::pair<std::string_view, std::uint32_t>> entries;
    std::size_t distinct = 0;
    for (const WordTable& part : counts) distinct += part.size();
    entries.reserve(distinct);
    for (const WordTable& part : counts)
        part.for_each([&](std::string_view w, std::uint32_t, std::uint32_t n) { entries.emplace_back(w, n); });
    auto by_rank = [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; };
    s.word_frequency_truncated = entries.size() > kFrequencyLimit;
    if (s.word_frequency_truncated) {
        std::partial_sort(entries.begin(), entries.begin() + kFrequencyLimit, entries.end(), by_rank);
        entries.resize(kFrequencyLimit);
    } else {
        std::sort(entries.begin(), entries.end(), by_rank);
    }
    s.word_frequency.reserve(entries.size());
    for (const auto& [w, n] : entries) s.word_frequency.push_back({std::string(w), n});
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
