#include "vantrel/db_index/excerpt.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "vantrel/platform/text.hpp"
#include "vantrel/platform/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VANTREL_WIDE_VECTORS 1
#endif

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

// Whether `c` is one of `more` (ascending), never U+FFFD: an ill-formed sequence reads as that.
bool is_more_separator(char32_t c, const std::vector<char32_t>* more) {
    return more && c != 0xFFFD && std::binary_search(more->begin(), more->end(), c);
}

// The entry of `c` among `more` (ascending), or null.
const MoreLetter* more_letter(char32_t c, const std::vector<MoreLetter>* more) {
    if (!more || c == 0xFFFD) return nullptr;
    const auto it = std::lower_bound(more->begin(), more->end(), c,
                                     [](const MoreLetter& l, char32_t x) { return l.c < x; });
    return it != more->end() && it->c == c ? &*it : nullptr;
}

// A letter beyond ASCII in a text: where it starts, its length in bytes and what it folds to (an
// ASCII letter or digit, or kBeyondAscii).
struct Letter {
    std::uint32_t at;
    std::uint8_t length;
    char folded;
};

// What a letter folding to a form beyond ASCII reads as: no word of a plain query holds it.
constexpr char kBeyondAscii = '\x7F';

// The characters of `s` beyond ASCII, each from the byte `next(i)` answers (the first byte
// beyond ASCII at or after `i`, or the size of `s` when there is none): true when each is a
// well-formed known separator, one of `more`, a Latin-1 letter that folds to an ASCII one or one
// of `more_letters`. With `letters`, each such letter is added.
template <typename Next>
bool plain_beyond_ascii(std::string_view s, Next&& next, std::vector<Letter>* letters,
                        const std::vector<char32_t>* more, const std::vector<MoreLetter>* more_letters) {
    for (std::size_t i = next(0); i < s.size(); i = next(i)) {
        // An ill-formed sequence reads as U+FFFD: neither a letter nor a known separator.
        const std::size_t at = i;
        const char32_t c = platform::utf8::decode(s, i);
        const char latin1 = c >= 0xC0 && c <= 0xFF ? fold_latin1(static_cast<unsigned char>(s[at + 1])) : 0;
        if (latin1) {
            if (letters) letters->push_back({static_cast<std::uint32_t>(at), 2, latin1});
            continue;
        }
        if (is_known_separator(c) || is_more_separator(c, more)) continue;
        const MoreLetter* learned = more_letter(c, more_letters);
        if (!learned) return false;
        if (letters)
            letters->push_back({static_cast<std::uint32_t>(at), static_cast<std::uint8_t>(i - at),
                                learned->folded ? learned->folded : kBeyondAscii});
    }
    return true;
}

// True when every character of `s` outside ASCII is a well-formed known separator, one of `more`,
// a Latin-1 letter that folds to an ASCII one or one of `more_letters`. With `letters`, each such
// letter is added.
bool words_are_plain(std::string_view s, std::vector<Letter>* letters = nullptr,
                     const std::vector<char32_t>* more = nullptr, const std::vector<MoreLetter>* more_letters = nullptr) {
    const auto next = [s](std::size_t i) {
        while (i < s.size()) {
            // Eight ASCII bytes at a time.
            std::uint64_t eight;
            if (i + 8 <= s.size() && (std::memcpy(&eight, s.data() + i, 8), (eight & 0x8080808080808080ull) == 0)) {
                i += 8;
                continue;
            }
            if (static_cast<unsigned char>(s[i]) >= 0x80) return i;
            ++i;
        }
        return s.size();
    };
    return plain_beyond_ascii(s, next, letters, more, more_letters);
}

// The tokenizer's word characters among ASCII: letters and digits; everything else separates (a
// byte of a character beyond ASCII too, where that character is a known separator).
constexpr bool is_word_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct Span {
    int start;  // byte offsets in the text
    int end;
};

// The tokens of a short text (a match's phrase), as spans.
std::vector<Span> plain_tokens(std::string_view text) {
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
    std::vector<Span> out;
    std::size_t i = 0;
    while (i < n) {
        while (i < n && !word(i)) ++i;
        if (i >= n) break;
        const std::size_t start = i;
        while (i < n)
            if (const std::size_t len = word(i)) i += len;
            else break;
        out.push_back({static_cast<int>(start), static_cast<int>(i)});
    }
    return out;
}

// The token at `span` folded (lower case, accents removed): one letter or digit a character, a
// letter of `more` as it folds (kBeyondAscii for a form beyond ASCII). Runs over the characters
// of the token from byte `p` on; returns 0 at its end.
char folded_at(std::string_view text, Span span, std::size_t& p, const std::vector<MoreLetter>* more = nullptr) {
    if (p >= static_cast<std::size_t>(span.end)) return 0;
    const auto b = static_cast<unsigned char>(text[p]);
    if (b < 0x80) {
        ++p;
        return lower(static_cast<char>(b));
    }
    if (b == 0xC3)
        if (const char c = fold_latin1(static_cast<unsigned char>(text[p + 1]))) {
            p += 2;
            return c;
        }
    const MoreLetter* learned = more_letter(platform::utf8::decode(text, p), more);
    return learned && learned->folded ? learned->folded : kBeyondAscii;
}

// True when the token at `span`, folded, is `term`, or starts with it when `prefix`.
bool token_matches(std::string_view text, Span span, const std::string& term, bool prefix,
                   const std::vector<MoreLetter>* more = nullptr) {
    std::size_t p = static_cast<std::size_t>(span.start);
    for (char t : term)
        if (folded_at(text, span, p, more) != t) return false;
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
    std::uint32_t at;  // the byte its first token starts at
};

struct Scored {
    int score = 0;
    int start = 0;
};

// The score of the fragment of `max_tokens` tokens from `from`: 1000 for each phrase seen in it, 1
// for each further instance; with `adjust`, also where the fragment is better started so that the
// instances it holds sit in its middle, kept within the body. `insts` is sorted by position, and
// insts[first] is the first instance at or after `from` (or `first` is their count).
Scored score_fragment(const std::vector<Instance>& insts, std::size_t first_inst, const std::vector<MatchPhrase>& phrases,
                      int doc_size, int from, int max_tokens, bool adjust) {
    // Which phrases the fragment has shown so far: on the stack for the few phrases of a query.
    std::array<char, 32> few{};
    std::vector<char> many;
    char* seen = few.data();
    if (phrases.size() > few.size()) {
        many.assign(phrases.size(), 0);
        seen = many.data();
    }
    const std::int64_t end = static_cast<std::int64_t>(from) + max_tokens;
    Scored out;
    int first = -1;
    int last = 0;
    for (auto in = insts.begin() + static_cast<std::ptrdiff_t>(first_inst); in != insts.end() && in->offset < end; ++in) {
        out.score += seen[static_cast<std::size_t>(in->phrase)] ? 1 : 1000;
        seen[static_cast<std::size_t>(in->phrase)] = 1;
        if (first < 0) first = in->offset;
        last = in->offset + static_cast<int>(phrases[static_cast<std::size_t>(in->phrase)].tokens.size());
    }
    if (adjust) {
        std::int64_t start = first - (max_tokens - (last - first)) / 2;
        if (start + max_tokens > doc_size) start = doc_size - max_tokens;
        if (start < 0) start = 0;
        out.start = static_cast<int>(start);
    }
    return out;
}

#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define VANTREL_WITH_POPCNT __attribute__((target_clones("popcnt", "default")))
#endif
#endif
#ifndef VANTREL_WITH_POPCNT
#define VANTREL_WITH_POPCNT
#endif

// Marks where tokens start (a word byte after a byte that is not one) and counts them: the count
// before each block of 64 bytes, and the whole count. Made twice, with and without the processor's
// own bit count, which is not part of the baseline instruction set; the loader picks.
VANTREL_WITH_POPCNT int mark_token_starts(const std::uint64_t* word, std::uint64_t* start, int* before,
                                          std::size_t blocks) {
    std::uint64_t carry = 0;  // whether the byte before the block is a word byte
    int count = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        start[b] = word[b] & ~((word[b] << 1) | carry);
        carry = word[b] >> 63;
        before[b] = count;
        count += __builtin_popcountll(start[b]);
    }
    return count;
}

#if defined(VANTREL_WIDE_VECTORS)
// Whether the processor has 32-byte integer vectors, which are not part of the baseline
// instruction set: asked once.
bool has_wide_vectors() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// The word bytes (ASCII letters and digits) of the 32 bytes at `p`, one bit a byte; their full
// stops and colons go to `stops`, and the bytes beyond ASCII to `high`.
__attribute__((target("avx2"))) inline std::uint64_t wide_word_bytes(const unsigned char* p, std::uint64_t& stops,
                                                                      std::uint64_t& high) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i low = _mm256_or_si256(v, _mm256_set1_epi8(0x20));
    // Signed comparisons: bytes beyond ASCII are negative and never in range.
    const __m256i letter = _mm256_and_si256(_mm256_cmpgt_epi8(low, _mm256_set1_epi8('a' - 1)),
                                            _mm256_cmpgt_epi8(_mm256_set1_epi8('z' + 1), low));
    const __m256i digit = _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8('0' - 1)),
                                           _mm256_cmpgt_epi8(_mm256_set1_epi8('9' + 1), v));
    high = static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
    stops = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('.')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8(':')))));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(letter, digit)));
}

// The word bytes, the full stops and colons and the bytes beyond ASCII of every whole block of 64
// bytes of the `n` bytes at `p`, 32 bytes at a time, into `word`, `stops` and `high`. Answers the
// bytes done.
__attribute__((target("avx2"))) std::size_t wide_word_blocks(const unsigned char* p, std::size_t n, std::uint64_t* word,
                                                              std::uint64_t* stops, std::uint64_t* high) {
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        std::uint64_t first_stops = 0, second_stops = 0, first_high = 0, second_high = 0;
        const std::uint64_t first = wide_word_bytes(p + i, first_stops, first_high);
        const std::uint64_t second = wide_word_bytes(p + i + 32, second_stops, second_high);
        word[i / 64] = first | second << 32;
        stops[i / 64] = first_stops | second_stops << 32;
        high[i / 64] = first_high | second_high << 32;
    }
    return i;
}

// The bytes equal to `lower` or `upper` of the 32 bytes at `p`, one bit a byte; with `next`, also
// those equal to `lower2` or `upper2` or beyond ASCII.
__attribute__((target("avx2"))) inline std::uint64_t wide_letter_bytes(const unsigned char* p, __m256i lower,
                                                                        __m256i upper, __m256i lower2, __m256i upper2,
                                                                        std::uint64_t* next) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    if (next)
        *next = static_cast<std::uint32_t>(_mm256_movemask_epi8(
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, lower2), _mm256_cmpeq_epi8(v, upper2)), v)));
    return static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(v, lower), _mm256_cmpeq_epi8(v, upper))));
}

// The bytes equal to `lower` or `upper` of every whole block of 64 bytes of the `n` bytes at `p`,
// 32 bytes at a time, into `same`, and when `second`, those equal to `lower2` or `upper2` or beyond
// ASCII into `next`. Answers the bytes done.
__attribute__((target("avx2"))) std::size_t wide_letter_blocks(const unsigned char* p, std::size_t n, unsigned char lower,
                                                                unsigned char upper, unsigned char lower2,
                                                                unsigned char upper2, bool second, std::uint64_t* same,
                                                                std::uint64_t* next) {
    const __m256i lo = _mm256_set1_epi8(static_cast<char>(lower)), up = _mm256_set1_epi8(static_cast<char>(upper));
    const __m256i lo2 = _mm256_set1_epi8(static_cast<char>(lower2)), up2 = _mm256_set1_epi8(static_cast<char>(upper2));
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        std::uint64_t next_first = 0, next_second = 0;
        const std::uint64_t first = wide_letter_bytes(p + i, lo, up, lo2, up2, second ? &next_first : nullptr);
        const std::uint64_t rest = wide_letter_bytes(p + i + 32, lo, up, lo2, up2, second ? &next_second : nullptr);
        same[i / 64] = first | rest << 32;
        if (second) next[i / 64] = next_first | next_second << 32;
    }
    return i;
}
#endif

// Where the tokens of a plain body are, one bit a byte: which bytes belong to a token and which
// start one, with the count of tokens before each block of 64 bytes. ASCII is classified 32
// bytes at a time where the processor has the wider vectors, else sixteen; the letters beyond ASCII (all their bytes) are added from their offsets.
class WordMap {
public:
    explicit WordMap(std::string_view text, const std::vector<char32_t>* more_separators = nullptr,
                     const std::vector<MoreLetter>* more_letters = nullptr)
        : n_(text.size()),
          blocks_(text.size() / 64 + 1),
          word_(blocks_, 0),
          start_(blocks_, 0),
          sentence_(blocks_, 0),
          before_(blocks_, 0) {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        std::size_t i = 0;
        // The bytes beyond ASCII, one bit a byte, are marked where the token starts go later: the
        // two are never needed at once.
        std::vector<std::uint64_t>& high = start_;
#if defined(__SSE2__)
        const __m128i a_minus = _mm_set1_epi8('a' - 1), z_plus = _mm_set1_epi8('z' + 1);
        const __m128i zero_minus = _mm_set1_epi8('0' - 1), nine_plus = _mm_set1_epi8('9' + 1);
        const __m128i case_bit = _mm_set1_epi8(0x20);
        const __m128i full_stop = _mm_set1_epi8('.'), colon = _mm_set1_epi8(':');
        // The word bytes of sixteen bytes from `at`; their full stops and colons go to `stops`.
        auto chunk = [&](std::size_t at, std::uint64_t& stops) -> std::uint64_t {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
            const __m128i low = _mm_or_si128(v, case_bit);
            // Signed comparisons: bytes beyond ASCII are negative and never in range.
            const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(low, a_minus), _mm_cmpgt_epi8(z_plus, low));
            const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, zero_minus), _mm_cmpgt_epi8(nine_plus, v));
            high[at / 64] |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v))) << (at % 64);
            stops |= static_cast<std::uint64_t>(static_cast<unsigned>(
                         _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, full_stop), _mm_cmpeq_epi8(v, colon)))))
                     << (at % 64);
            return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(letter, digit)));
        };
#if defined(VANTREL_WIDE_VECTORS)
        if (has_wide_vectors()) i = wide_word_blocks(p, n_, word_.data(), sentence_.data(), high.data());
#endif
        for (; i + 64 <= n_; i += 64) {
            std::uint64_t& stops = sentence_[i / 64];
            word_[i / 64] = chunk(i, stops) | chunk(i + 16, stops) << 16 | chunk(i + 32, stops) << 32 |
                            chunk(i + 48, stops) << 48;
        }
        for (; i + 16 <= n_; i += 16) word_[i / 64] |= chunk(i, sentence_[i / 64]) << (i % 64);
#endif
        for (; i < n_; ++i) {
            if (p[i] & 0x80) high[i / 64] |= std::uint64_t{1} << (i % 64);
            if (is_word_char(static_cast<char>(p[i]))) word_[i / 64] |= std::uint64_t{1} << (i % 64);
            if (p[i] == '.' || p[i] == ':') sentence_[i / 64] |= std::uint64_t{1} << (i % 64);
        }
        // Each character beyond ASCII is read from its first byte, found from the marks.
        const auto next_high = [&](std::size_t at) {
            std::size_t b = at / 64;
            if (b >= blocks_) return n_;
            std::uint64_t rest = high[b] & (~std::uint64_t{0} << (at % 64));
            while (!rest) {
                if (++b == blocks_) return n_;
                rest = high[b];
            }
            return b * 64 + static_cast<std::size_t>(std::countr_zero(rest));
        };
        plain_ = plain_beyond_ascii(text, next_high, &letters_, more_separators, more_letters);
        if (!plain_) return;
        for (const Letter& l : letters_)
            for (std::size_t k = l.at; k < l.at + std::size_t{l.length}; ++k) word_[k / 64] |= std::uint64_t{1} << (k % 64);
        tokens_ = mark_token_starts(word_.data(), start_.data(), before_.data(), blocks_);
        // Sentences: a token that white space separates from a full stop or colon before it
        // starts one. The stops found above make way for the tokens they begin; the blocks are
        // taken from the last, so that a token marked beyond its stop is never read as a stop.
        for (std::size_t b = blocks_; b-- > 0;) {
            std::uint64_t stops = sentence_[b];
            sentence_[b] = 0;
            while (stops) {
                const std::size_t q = b * 64 + static_cast<std::size_t>(std::countr_zero(stops));
                stops &= stops - 1;
                std::size_t r = q + 1;
                while (r < n_ && platform::is_blank_or_line_end(text[r])) ++r;
                if (r > q + 1 && r < n_ && (start_[r / 64] >> (r % 64) & 1)) sentence_[r / 64] |= std::uint64_t{1} << (r % 64);
            }
        }
    }

    /// Whether the text is plain (see words_are_plain); nothing else is to be asked when not.
    bool plain() const { return plain_; }

    int tokens() const { return tokens_; }

    /// The token number of the token starting at byte `at`.
    int index_of(std::size_t at) const {
        const std::uint64_t below = (std::uint64_t{1} << (at % 64)) - 1;
        return before_[at / 64] + ones(start_[at / 64] & below);
    }

    /// The first byte of token number `index` (which exists).
    std::size_t start_of(int index) const {
        const auto b = static_cast<std::size_t>(
            std::upper_bound(before_.begin(), before_.end(), index) - before_.begin() - 1);
        std::uint64_t bits = start_[b];
        for (int k = index - before_[b]; k > 0; --k) bits &= bits - 1;
        return b * 64 + static_cast<std::size_t>(std::countr_zero(bits));
    }

    /// One past the last byte of the token starting at `at`.
    std::size_t end_of(std::size_t at) const {
        std::size_t b = at / 64;
        std::uint64_t rest = ~word_[b] & (~std::uint64_t{0} << (at % 64));
        while (!rest) rest = ~word_[++b];  // the bits past the text are clear: a token always ends
        return std::min(n_, b * 64 + static_cast<std::size_t>(std::countr_zero(rest)));
    }

    /// The first byte of the next token starting after byte `at` (which exists).
    std::size_t next_start(std::size_t at) const {
        ++at;
        std::size_t b = at / 64;
        std::uint64_t rest = at % 64 ? start_[b] & (~std::uint64_t{0} << (at % 64)) : start_[b];
        while (!rest) rest = start_[++b];
        return b * 64 + static_cast<std::size_t>(std::countr_zero(rest));
    }

    /// The number of the first token of the sentence that holds the token starting at byte `at`
    /// (token number `index`).
    int sentence_of(int /*index*/, std::size_t at) const {
        std::size_t b = at / 64;
        std::uint64_t rest = sentence_[b] & ((std::uint64_t{2} << (at % 64)) - 1);  // up to `at` itself
        while (!rest) {
            if (b == 0) return 0;  // the first token starts the first sentence
            rest = sentence_[--b];
        }
        return index_of(b * 64 + 63 - static_cast<std::size_t>(std::countl_zero(rest)));
    }

    /// Calls `f(byte)` for every token start, in order, whose folded first letter is `c` (the
    /// ASCII letter in either case, or the digit, or a letter beyond ASCII that folds to it) and,
    /// when `second` is not 0, whose next byte may start a second letter folding to `second`: that
    /// letter in either case, or a byte beyond ASCII. Only a token starting with the two letters
    /// `c` and `second` can hold a term that does.
    template <typename F>
    void for_each_start_with(std::string_view text, char c, char second, F&& f) const {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        const auto lower = static_cast<unsigned char>(c);
        const auto upper = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        const auto lower2 = static_cast<unsigned char>(second);
        const auto upper2 = static_cast<unsigned char>(second >= 'a' && second <= 'z' ? second - 'a' + 'A' : second);
        std::vector<std::uint32_t> folding;  // the letters beyond ASCII folding to `c` that start a token
        for (const Letter& l : letters_)
            if (l.folded == c && (start_[l.at / 64] >> (l.at % 64) & 1)) folding.push_back(l.at);
        // Bytes equal to the letter in either case, 32 or sixteen at a time, then only at token starts;
        // likewise the bytes that may start the second letter.
        std::vector<std::uint64_t> same(blocks_, 0);
        std::vector<std::uint64_t> next(second ? blocks_ + 1 : 0, 0);
        std::size_t i = 0;
#if defined(__SSE2__)
        const __m128i lo = _mm_set1_epi8(static_cast<char>(lower)), up = _mm_set1_epi8(static_cast<char>(upper));
        const __m128i lo2 = _mm_set1_epi8(static_cast<char>(lower2)), up2 = _mm_set1_epi8(static_cast<char>(upper2));
        auto chunk = [&](std::size_t at) -> std::uint64_t {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
            return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lo), _mm_cmpeq_epi8(v, up))));
        };
        auto chunk2 = [&](std::size_t at) -> std::uint64_t {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
            // The sign bit marks a byte beyond ASCII.
            return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lo2), _mm_cmpeq_epi8(v, up2)), v)));
        };
#if defined(VANTREL_WIDE_VECTORS)
        if (has_wide_vectors())
            i = wide_letter_blocks(p, n_, lower, upper, lower2, upper2, second != 0, same.data(), next.data());
#endif
        for (; i + 64 <= n_; i += 64) {
            same[i / 64] = chunk(i) | chunk(i + 16) << 16 | chunk(i + 32) << 32 | chunk(i + 48) << 48;
            if (second) next[i / 64] = chunk2(i) | chunk2(i + 16) << 16 | chunk2(i + 32) << 32 | chunk2(i + 48) << 48;
        }
        for (; i + 16 <= n_; i += 16) {
            same[i / 64] |= chunk(i) << (i % 64);
            if (second) next[i / 64] |= chunk2(i) << (i % 64);
        }
#endif
        for (; i < n_; ++i) {
            if (p[i] == lower || p[i] == upper) same[i / 64] |= std::uint64_t{1} << (i % 64);
            if (second && (p[i] == lower2 || p[i] == upper2 || p[i] >= 0x80)) next[i / 64] |= std::uint64_t{1} << (i % 64);
        }
        std::size_t next_letter = 0;
        for (std::size_t b = 0; b < blocks_; ++b) {
            std::uint64_t hits = start_[b] & same[b];
            // The byte after each: bit k of the block stands for byte k + 1.
            if (second) hits &= next[b] >> 1 | next[b + 1] << 63;
            while (next_letter < folding.size() && folding[next_letter] / 64 == b)
                hits |= std::uint64_t{1} << (folding[next_letter++] % 64);
            while (hits) {
                const int k = std::countr_zero(hits);
                hits &= hits - 1;
                f(b * 64 + static_cast<std::size_t>(k));
            }
        }
    }

private:
    // The number of set bits (the processor's own count is not part of the baseline instruction set).
    static int ones(std::uint64_t x) {
        x = x - ((x >> 1) & 0x5555555555555555ull);
        x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
        x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
        return static_cast<int>((x * 0x0101010101010101ull) >> 56);
    }

    std::size_t n_;
    std::size_t blocks_;
    std::vector<Letter> letters_;  // the letters beyond ASCII, in text order
    bool plain_ = false;
    std::vector<std::uint64_t> word_;
    std::vector<std::uint64_t> start_;
    std::vector<std::uint64_t> sentence_;  // the first byte of each token that starts a sentence
    std::vector<int> before_;
    int tokens_ = 0;
};

// The excerpt of `body` from its tokens (`map`: their count, where each starts and ends, the
// sentences) and the phrase instances among them, sorted by position and then by phrase: the best
// fragment of at most `max_tokens` tokens, each instance marked, U+2026 where the body is cut.
template <typename Map>
std::string excerpt_of(std::string_view body, const Map& map, const std::vector<Instance>& insts,
                       const std::vector<MatchPhrase>& phrases, int max_tokens) {
    const int doc_size = map.tokens();
    // The best fragment: around each instance, or from the start of its sentence (which earns a
    // little more, and most at the body's start).
    int best_score = 0;
    int best_start = 0;
    // The first instance at the position of this one, and the first at or after the start of its
    // sentence: both only move on, as the positions and their sentences do.
    std::size_t here = 0;
    std::size_t in_sentence = 0;
    for (std::size_t k = 0; k < insts.size(); ++k) {
        const Instance& in = insts[k];
        if (insts[here].offset != in.offset) here = k;
        Scored around = score_fragment(insts, here, phrases, doc_size, in.offset, max_tokens, true);
        if (around.score > best_score) {
            best_score = around.score;
            best_start = around.start;
        }
        if (doc_size > max_tokens) {
            const int sentence_start = map.sentence_of(in.offset, in.at);
            if (sentence_start < in.offset) {
                while (in_sentence < insts.size() && insts[in_sentence].offset < sentence_start) ++in_sentence;
                Scored sentence = score_fragment(insts, in_sentence, phrases, doc_size, sentence_start, max_tokens, false);
                sentence.score += sentence_start == 0 ? 120 : 100;
                if (sentence.score > best_score) {
                    best_score = sentence.score;
                    best_start = sentence_start;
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
    out.reserve(static_cast<std::size_t>(max_tokens) * 12);
    if (best_start > 0) out += kEllipsis;
    // A run that starts before the fragment is not marked, even where it reaches into it.
    Run run = next_run();
    while (run.start >= 0 && run.start < range_start) run = next_run();
    int off = 0;
    auto copy_to = [&](int to) { out.append(body.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(to - off))); };
    std::size_t at = range_start < doc_size ? map.start_of(range_start) : body.size();
    for (int pos = range_start; pos <= range_end && pos < doc_size; ++pos) {
        if (pos > range_start) at = map.next_start(at);
        const Span tok{static_cast<int>(at), static_cast<int>(map.end_of(at))};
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

}  // namespace

namespace {

// The phrases of a match text ("a" "b c"* ...), each phrase's text cut into folded tokens by `cut`.
template <typename Cut>
std::optional<std::vector<MatchPhrase>> parse_match(std::string_view match, Cut&& cut) {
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
        std::optional<std::vector<std::string>> tokens = cut(std::string_view(text));
        if (!tokens || tokens->empty()) return std::nullopt;
        phrase.tokens = std::move(*tokens);
        phrases.push_back(std::move(phrase));
    }
    if (phrases.empty()) return std::nullopt;
    return phrases;
}

}  // namespace

std::optional<std::vector<MatchPhrase>> plain_match_phrases(std::string_view match) {
    if (!words_are_plain(match)) return std::nullopt;
    return parse_match(match, [](std::string_view text) -> std::optional<std::vector<std::string>> {
        std::vector<std::string> tokens;
        for (Span s : plain_tokens(text)) tokens.push_back(folded(text, s));
        return tokens;
    });
}

std::optional<std::vector<MatchPhrase>> match_phrases(std::string_view match, const Tokenize& tokenize) {
    return parse_match(match, [&](std::string_view text) -> std::optional<std::vector<std::string>> {
        std::optional<TextTokens> cut = tokenize(text);
        if (!cut) return std::nullopt;
        std::vector<std::string> tokens;
        for (const auto& t : cut->tokens) tokens.emplace_back(cut->folded_of(t));
        return tokens;
    });
}

std::optional<std::vector<char32_t>> unplain_characters(std::string_view text) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        if (platform::utf8::char_length(text, i) == 0) return std::nullopt;
        const std::size_t at = i;
        const char32_t c = platform::utf8::decode(text, i);
        const bool letter = c >= 0xC0 && c <= 0xFF && fold_latin1(static_cast<unsigned char>(text[at + 1])) != 0;
        if (!letter && !is_known_separator(c)) out.push_back(c);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

namespace {

// Whether every phrase has tokens and none of them is empty: an excerpt can be cut only for such.
bool phrases_usable(const std::vector<MatchPhrase>& phrases) {
    return std::none_of(phrases.begin(), phrases.end(), [](const MatchPhrase& phrase) {
        return phrase.tokens.empty() ||
               std::any_of(phrase.tokens.begin(), phrase.tokens.end(), [](const std::string& t) { return t.empty(); });
    });
}

}  // namespace

std::optional<std::string> plain_excerpt(std::string_view body, const std::vector<MatchPhrase>& phrases,
                                         int max_tokens, const std::vector<char32_t>* more_separators,
                                         const std::vector<MoreLetter>* more_letters) {
    if (max_tokens <= 0 || !phrases_usable(phrases)) return std::nullopt;
    const WordMap map(body, more_separators, more_letters);
    if (!map.plain()) return std::nullopt;
    const int doc_size = map.tokens();

    // Every instance of every phrase, by position and then by phrase. Only tokens whose first
    // letter is the phrase's are compared further.
    std::vector<Instance> insts;
    for (std::size_t p = 0; p < phrases.size(); ++p) {
        const auto& words = phrases[p].tokens;
        const std::size_t len = words.size();
        const std::string& first = words.front();
        map.for_each_start_with(body, first.front(), first.size() > 1 ? first[1] : '\0', [&](std::size_t at) {
            // A phrase of one token is there: its number is needed only once it matches.
            if (len > 1 && map.index_of(at) + static_cast<int>(len) > doc_size) return;
            std::size_t start = at;
            for (std::size_t k = 0; k < len; ++k) {
                if (k) start = map.next_start(start);
                const Span span{static_cast<int>(start), static_cast<int>(map.end_of(start))};
                if (!token_matches(body, span, words[k], phrases[p].prefix && k == len - 1, more_letters)) return;
                start = static_cast<std::size_t>(span.end);
            }
            insts.push_back({map.index_of(at), static_cast<int>(p), static_cast<std::uint32_t>(at)});
        });
    }
    std::sort(insts.begin(), insts.end(), [](const Instance& a, const Instance& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.phrase < b.phrase;
    });

    return excerpt_of(body, map, insts, phrases, max_tokens);
}

namespace {

// The tokens of a body as the tokenizer cut them, asked as WordMap is asked.
class TokenList {
public:
    TokenList(std::string_view body, const TextTokens& cut) : body_(body), cut_(cut) {
        // Sentences: the first token starts one, and so does a token that white space separates
        // from a full stop or colon before it.
        firsts_.push_back(0);
        for (std::size_t k = 1; k < cut_.tokens.size(); ++k) {
            std::size_t i = std::min<std::size_t>(cut_.tokens[k].start, body_.size());
            const std::size_t before = i;
            while (i > 0 && platform::is_blank_or_line_end(body_[i - 1])) --i;
            if (i < before && i > 0 && (body_[i - 1] == '.' || body_[i - 1] == ':')) firsts_.push_back(static_cast<int>(k));
        }
    }

    /// Whether the tokens follow one another within the body, none empty; nothing else is to be
    /// asked when not.
    bool valid() const {
        std::uint32_t after = 0;
        for (const auto& t : cut_.tokens) {
            if (t.start < after || t.end <= t.start || t.end > body_.size() || t.folded_end < t.folded_start ||
                t.folded_end > cut_.folded.size())
                return false;
            after = t.end;
        }
        return true;
    }

    int tokens() const { return static_cast<int>(cut_.tokens.size()); }

    std::size_t start_of(int index) const { return cut_.tokens[static_cast<std::size_t>(index)].start; }

    std::size_t end_of(std::size_t at) const { return cut_.tokens[at_start(at)].end; }

    std::size_t next_start(std::size_t at) const { return cut_.tokens[at_start(at) + 1].start; }

    /// The number of the first token of the sentence that holds token number `index` (starting at
    /// byte `at`).
    int sentence_of(int index, std::size_t /*at*/) const {
        return *(std::upper_bound(firsts_.begin(), firsts_.end(), index) - 1);
    }

private:
    // The number of the token that starts at byte `at` (one does).
    std::size_t at_start(std::size_t at) const {
        const auto it = std::lower_bound(cut_.tokens.begin(), cut_.tokens.end(), at,
                                         [](const TextTokens::Token& t, std::size_t a) { return t.start < a; });
        return static_cast<std::size_t>(it - cut_.tokens.begin());
    }

    std::string_view body_;
    const TextTokens& cut_;
    std::vector<int> firsts_;  // the first token of each sentence, ascending
};

}  // namespace

std::optional<std::string> token_excerpt(std::string_view body, const TextTokens& tokens,
                                         const std::vector<MatchPhrase>& phrases, int max_tokens) {
    if (max_tokens <= 0 || !phrases_usable(phrases)) return std::nullopt;
    const TokenList map(body, tokens);
    if (!map.valid()) return std::nullopt;
    const std::size_t doc_size = tokens.tokens.size();

    // Every instance of every phrase, by position and then by phrase.
    std::vector<Instance> insts;
    for (std::size_t at = 0; at < doc_size; ++at)
        for (std::size_t p = 0; p < phrases.size(); ++p) {
            const auto& words = phrases[p].tokens;
            if (at + words.size() > doc_size) continue;
            bool all = true;
            for (std::size_t k = 0; all && k < words.size(); ++k) {
                const std::string_view token = tokens.folded_of(tokens.tokens[at + k]);
                all = phrases[p].prefix && k + 1 == words.size() ? token.starts_with(words[k]) : token == words[k];
            }
            if (all) insts.push_back({static_cast<int>(at), static_cast<int>(p), tokens.tokens[at].start});
        }
    return excerpt_of(body, map, insts, phrases, max_tokens);
}

}  // namespace vantrel::db_index
