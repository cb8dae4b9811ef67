#include "vantrel/db_index/excerpt.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace vantrel::db_index {

namespace {

// Characters beyond ASCII that prose uses between words and that the tokenizer takes for
// separators (punctuation and spaces): no-break and typographic spaces, inverted marks, guillemets,
// the middle dot, dashes, curly quotes, daggers, bullets, the ellipsis, line and paragraph
// separators, per mille and single guillemets.
bool is_known_separator(char32_t c) {
    switch (c) {
        case 0xA0: case 0xA1: case 0xA7: case 0xAB: case 0xB6: case 0xB7: case 0xBB: case 0xBF:
        case 0x202F: case 0x3000:
            return true;
        default:
            return (c >= 0x2000 && c <= 0x200A) || (c >= 0x2010 && c <= 0x2029) || (c >= 0x2030 && c <= 0x203E);
    }
}

// The letter a Latin-1 letter written C3 xx folds to (case and accent removed: "É" and "é" to
// "e"), or 0 for one that is left to the engine (Æ, Ð, Ø, Þ, ß and their small forms) and for the
// signs × and ÷.
char fold_latin1(unsigned char second) {
    static constexpr char kFold[64 + 1] =
        "aaaaaa\0ceeeeiiii\0nooooo\0\0uuuuy\0\0"   // C0-DF: À..Å Æ Ç È..Ë Ì..Ï Ð Ñ Ò..Ö × Ø Ù..Ü Ý Þ ß
        "aaaaaa\0ceeeeiiii\0nooooo\0\0uuuuy\0y";  // E0-FF: à..å æ ç è..ë ì..ï ð ñ ò..ö ÷ ø ù..ü ý þ ÿ
    return second >= 0x80 && second <= 0xBF ? kFold[second - 0x80] : 0;
}

// True when every character of `s` outside ASCII is a well-formed known separator or a Latin-1
// letter that folds to an ASCII one.
bool words_are_plain(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Eight ASCII bytes at a time.
        std::uint64_t eight;
        if (i + 8 <= s.size() && (std::memcpy(&eight, s.data() + i, 8), (eight & 0x8080808080808080ull) == 0)) {
            i += 8;
            continue;
        }
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 0;  // separators need at most 3
        if (len == 0 || i + len > s.size()) return false;
        char32_t c = len == 2 ? (b & 0x1F) : (b & 0x0F);
        for (std::size_t k = 1; k < len; ++k) {
            const auto cb = static_cast<unsigned char>(s[i + k]);
            if ((cb & 0xC0) != 0x80) return false;
            c = (c << 6) | (cb & 0x3F);
        }
        const bool letter = b == 0xC3 && fold_latin1(static_cast<unsigned char>(s[i + 1])) != 0;
        if ((len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (!letter && !is_known_separator(c))) return false;
        i += len;
    }
    return true;
}

// The tokenizer's word characters among ASCII: letters and digits; everything else separates (a
// byte of a character beyond ASCII too, where that character is a known separator).
constexpr bool is_word_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct Span {
    int start;  // byte offsets in the text
    int end;
};

struct Tokens {
    std::vector<Span> spans;
    /// The first token of each sentence: the first token, and any token that white space
    /// separates from a full stop or colon before it.
    std::vector<int> sentence_starts;
};

Tokens plain_tokens(std::string_view text) {
    static constexpr auto kWord = [] {
        std::array<bool, 256> t{};
        for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = is_word_char(static_cast<char>(c));
        return t;
    }();
    const std::size_t n = text.size();
    // The length in bytes of the word character at `i`, or 0 for a separator's byte.
    auto word = [&](std::size_t i) -> std::size_t {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) return kWord[b];
        return b == 0xC3 && i + 1 < n && fold_latin1(static_cast<unsigned char>(text[i + 1])) ? 2 : 0;
    };
    Tokens out;
    out.spans.reserve(text.size() / 5 + 1);
    std::size_t i = 0;
    while (i < n) {
        const std::size_t gap = i;
        while (i < n && !word(i)) ++i;
        if (i >= n) break;
        const auto index = static_cast<int>(out.spans.size());
        if (index == 0) {
            out.sentence_starts.push_back(0);
        } else if (i > gap && is_space(text[i - 1])) {
            std::size_t k = i - 1;
            while (k > gap && is_space(text[k - 1])) --k;
            if (k > gap && (text[k - 1] == '.' || text[k - 1] == ':')) out.sentence_starts.push_back(index);
        }
        const std::size_t start = i;
        while (i < n)
            if (const std::size_t len = word(i)) i += len;
            else break;
        out.spans.push_back({static_cast<int>(start), static_cast<int>(i)});
    }
    return out;
}

// The token at `span` folded (lower case, accents removed): one letter or digit a character.
// Runs over the characters of the token from byte `p` on; returns 0 at its end.
char folded_at(std::string_view text, Span span, std::size_t& p) {
    if (p >= static_cast<std::size_t>(span.end)) return 0;
    const auto b = static_cast<unsigned char>(text[p]);
    if (b < 0x80) {
        ++p;
        return lower(static_cast<char>(b));
    }
    const char c = fold_latin1(static_cast<unsigned char>(text[p + 1]));
    p += 2;
    return c;
}

// True when the token at `span`, folded, is `term`, or starts with it when `prefix`.
bool token_matches(std::string_view text, Span span, const std::string& term, bool prefix) {
    std::size_t p = static_cast<std::size_t>(span.start);
    for (char t : term)
        if (folded_at(text, span, p) != t) return false;
    return prefix || p == static_cast<std::size_t>(span.end);
}

std::string folded(std::string_view text, Span span) {
    std::string out;
    std::size_t p = static_cast<std::size_t>(span.start);
    while (char c = folded_at(text, span, p)) out += c;
    return out;
}

struct Instance {
    int offset;  // the position of its first token
    int phrase;
};

struct Scored {
    int score = 0;
    int start = 0;
};

// The score of the fragment of `max_tokens` tokens from `from`: 1000 for each phrase seen in it, 1
// for each further instance; with `adjust`, also where the fragment is better started so that the
// instances it holds sit in its middle, kept within the body.
Scored score_fragment(const std::vector<Instance>& insts, const std::vector<MatchPhrase>& phrases, int doc_size,
                      int from, int max_tokens, bool adjust) {
    std::vector<char> seen(phrases.size(), 0);
    const std::int64_t end = static_cast<std::int64_t>(from) + max_tokens;
    Scored out;
    int first = -1;
    int last = 0;
    for (const Instance& in : insts) {
        if (in.offset < from || in.offset >= end) continue;
        out.score += seen[static_cast<std::size_t>(in.phrase)] ? 1 : 1000;
        seen[static_cast<std::size_t>(in.phrase)] = 1;
        if (first < 0) first = in.offset;
        last = in.offset + static_cast<int>(phrases[static_cast<std::size_t>(in.phrase)].tokens.size());
    }
    if (adjust) {
        std::int64_t start = first - (max_tokens - (last - first)) / 2;
        if (start + max_tokens > doc_size) start = doc_size - max_tokens;
        if (start < 0) start = 0;
        out.start = static_cast<int>(start);
    }
    return out;
}

}  // namespace

std::optional<std::vector<MatchPhrase>> plain_match_phrases(std::string_view match) {
    if (!words_are_plain(match)) return std::nullopt;
    std::vector<MatchPhrase> phrases;
    std::size_t i = 0;
    while (i < match.size()) {
        if (!phrases.empty()) {
            if (match[i] != ' ') return std::nullopt;
            ++i;
        }
        if (i >= match.size() || match[i] != '"') return std::nullopt;
        ++i;
        std::string text;
        bool closed = false;
        while (i < match.size()) {
            if (match[i] == '"') {
                if (i + 1 < match.size() && match[i + 1] == '"') {
                    text += '"';
                    i += 2;
                    continue;
                }
                ++i;
                closed = true;
                break;
            }
            text += match[i++];
        }
        if (!closed) return std::nullopt;
        MatchPhrase phrase;
        if (i < match.size() && match[i] == '*') {
            phrase.prefix = true;
            ++i;
        }
        for (Span s : plain_tokens(text).spans) phrase.tokens.push_back(folded(text, s));
        if (phrase.tokens.empty()) return std::nullopt;
        phrases.push_back(std::move(phrase));
    }
    if (phrases.empty()) return std::nullopt;
    return phrases;
}

std::optional<std::string> plain_excerpt(std::string_view body, const std::vector<MatchPhrase>& phrases,
                                         int max_tokens) {
    if (max_tokens <= 0 || !words_are_plain(body)) return std::nullopt;
    for (const MatchPhrase& phrase : phrases)
        if (phrase.tokens.empty() ||
            std::any_of(phrase.tokens.begin(), phrase.tokens.end(), [](const std::string& t) { return t.empty(); }))
            return std::nullopt;
    const Tokens tokenized = plain_tokens(body);
    const std::vector<Span>& tokens = tokenized.spans;
    const std::vector<int>& sentence_starts = tokenized.sentence_starts;
    const int doc_size = static_cast<int>(tokens.size());

    // Every instance of every phrase, by position and then by phrase.
    std::vector<Instance> insts;
    for (std::size_t p = 0; p < phrases.size(); ++p) {
        const auto& words = phrases[p].tokens;
        const int len = static_cast<int>(words.size());
        const char first_char = words.front().front();
        for (int at = 0; at + len <= doc_size; ++at) {
            std::size_t from = static_cast<std::size_t>(tokens[static_cast<std::size_t>(at)].start);
            if (folded_at(body, tokens[static_cast<std::size_t>(at)], from) != first_char) continue;
            bool all = true;
            for (int k = 0; k < len && all; ++k)
                all = token_matches(body, tokens[static_cast<std::size_t>(at + k)], words[static_cast<std::size_t>(k)],
                                    phrases[p].prefix && k == len - 1);
            if (all) insts.push_back({at, static_cast<int>(p)});
        }
    }
    std::sort(insts.begin(), insts.end(), [](const Instance& a, const Instance& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.phrase < b.phrase;
    });

    // The best fragment: around each instance, or from the start of its sentence (which earns a
    // little more, and most at the body's start).
    int best_score = 0;
    int best_start = 0;
    for (const Instance& in : insts) {
        Scored around = score_fragment(insts, phrases, doc_size, in.offset, max_tokens, true);
        if (around.score > best_score) {
            best_score = around.score;
            best_start = around.start;
        }
        if (!sentence_starts.empty() && doc_size > max_tokens) {
            std::size_t j = 0;
            for (; j + 1 < sentence_starts.size(); ++j)
                if (sentence_starts[j + 1] > in.offset) break;
            if (sentence_starts[j] < in.offset) {
                Scored sentence = score_fragment(insts, phrases, doc_size, sentence_starts[j], max_tokens, false);
                sentence.score += sentence_starts[j] == 0 ? 120 : 100;
                if (sentence.score > best_score) {
                    best_score = sentence.score;
                    best_start = sentence_starts[j];
                }
            }
        }
    }

    // Instances that overlap or touch are marked as one run.
    struct Run {
        int start = -1;
        int end = -1;  // the position of its last token
    };
    std::size_t next_inst = 0;
    auto next_run = [&] {
        Run r;
        while (next_inst < insts.size()) {
            const Instance& in = insts[next_inst];
            const int end = in.offset - 1 + static_cast<int>(phrases[static_cast<std::size_t>(in.phrase)].tokens.size());
            if (r.start < 0) {
                r = {in.offset, end};
            } else if (in.offset <= r.end) {
                r.end = std::max(r.end, end);
            } else {
                break;
            }
            ++next_inst;
        }
        return r;
    };

    static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
    static constexpr std::string_view kOpen = "\x01";
    static constexpr std::string_view kClose = "\x02";
    const int range_start = best_start;
    const int range_end = best_start + max_tokens - 1;
    std::string out;
    if (best_start > 0) out += kEllipsis;
    // A run that starts before the fragment is not marked, even where it reaches into it.
    Run run = next_run();
    while (run.start >= 0 && run.start < range_start) run = next_run();
    int off = 0;
    auto copy_to = [&](int to) { out.append(body.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(to - off))); };
    for (int pos = range_start; pos <= range_end && pos < doc_size; ++pos) {
        const Span tok = tokens[static_cast<std::size_t>(pos)];
        if (range_start && pos == range_start) off = tok.start;
        if (pos == run.start) {
            copy_to(tok.start);
            out += kOpen;
            off = tok.start;
        }
        if (pos == run.end) {
            copy_to(tok.end);
            out += kClose;
            off = tok.end;
            run = next_run();
        }
        if (pos == range_end) {
            copy_to(tok.end);
            off = tok.end;
            if (pos >= run.start && pos < run.end) out += kClose;
        }
    }
    if (range_end >= doc_size - 1) {
        copy_to(static_cast<int>(body.size()));
    } else {
        out += kEllipsis;
    }
    return out;
}

}  // namespace vantrel::db_index
