#include "vantrel/document_io/text_stats.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/utf8.hpp"

namespace vantrel::document_io {

std::optional<std::size_t> find_front_matter_end(std::string_view text) {
    std::size_t p = text.find("\n---");
    if (p == std::string_view::npos) return std::nullopt;
    return p;
}

namespace {

// The text after the front matter: from just after the "---" of the closing line.
std::string_view skip_front_matter(std::string_view text) {
    if (text.size() >= 3 && text.starts_with("---")) {
        if (auto p = find_front_matter_end(text)) return text.substr(*p + 4);
    }
    return text;
}

bool only_of(std::string_view s, char c) {
    if (s.empty()) return false;
    for (char x : s)
        if (x != c) return false;
    return true;
}

// Whether the line is a thematic break such as "- - -" or "***": more than two of the mark it
// opens with and nothing else but white space. Stops at the first character that is neither.
bool is_thematic_break(std::string_view t) {
    const char mark = t.front();
    std::size_t marks = 0;
    std::size_t i = 0;
    while (i < t.size()) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (c == static_cast<unsigned char>(mark)) {
            ++marks;
            ++i;
        } else if (c < 0x80) {
            if (c != 0x20 && (c < 0x09 || c > 0x0D)) return false;
            ++i;
        } else if (!platform::utf8::is_white_space(platform::utf8::decode(t, i))) {
            return false;
        }
    }
    return marks > 2;
}

// "[text](target)" from just after the "[": the text is kept, the brackets and target dropped.
template <class Out>
std::size_t copy_bracket(std::string_view t, std::size_t i, Out& out) {
    std::size_t close = t.find(']', i);
    if (close == std::string_view::npos) {
        out.append(t.substr(i));
        return t.size();
    }
    out.append(t.substr(i, close - i));
    i = close + 1;
    if (i < t.size() && t[i] == '(') {
        std::size_t paren = t.find(')', i);
        return paren == std::string_view::npos ? t.size() : paren + 1;
    }
    return i;
}

bool is_marker_id_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The editor's markers inside a line, from a "<!--" at `i`: a comment's start or end
// ("<!--c:ID-->", "<!--/c:ID-->") is dropped, a wiki link ("<!--wl:ULID|title-->") reads as its
// title. Answers where the text goes on, or `i` when no marker starts there.
template <class Out>
std::size_t skip_marker(std::string_view t, std::size_t i, Out& out) {
    std::string_view rest = t.substr(i);
    if (!rest.starts_with("<!--")) return i;
    if (rest.starts_with("<!--c:") || rest.starts_with("<!--/c:")) {
        std::size_t j = i + (rest[4] == '/' ? 7 : 6);
        std::size_t k = j;
        while (k < t.size() && is_marker_id_char(t[k])) ++k;
        if (k > j && t.substr(k).starts_with("-->")) return k + 3;
        return i;
    }
    if (rest.starts_with("<!--wl:") && rest.size() > 7 + 26 && rest[7 + 26] == '|') {
        for (std::size_t k = 7; k < 7 + 26; ++k)
            if (!is_marker_id_char(rest[k])) return i;
        std::size_t end = rest.find("-->", 7 + 27);
        if (end == std::string_view::npos) return i;
        out.append(rest.substr(7 + 27, end - (7 + 27)));
        return i + end + 3;
    }
    return i;
}

// A line that only sets the alignment of the block below it ("<!--align:center-->").
bool is_align_line(std::string_view t) {
    for (std::string_view a : {"left", "center", "right", "justify"}) {
        if (t.size() == 10 + a.size() + 3 && t.starts_with("<!--align:") && t.substr(10, a.size()) == a &&
            t.ends_with("-->"))
            return true;
    }
    return false;
}

// The line without the marks of the blocks it sits in: block-quote marks ("> ", also nested),
// then one list-item mark ("- ", "+ ", "* ", "1. ", "1) "); the writer sees none of them.
std::string_view without_block_marks(std::string_view t) {
    while (!t.empty() && t.front() == '>') t = platform::utf8::trim_start(t.substr(1));
    const auto mark_then_space = [&](std::size_t n) {
        return n == t.size() || t[n] == ' ' || t[n] == '\t';
    };
    if (!t.empty() && (t.front() == '-' || t.front() == '+' || t.front() == '*') && mark_then_space(1))
        return platform::utf8::trim_start(t.substr(1));
    std::size_t d = 0;
    while (d < t.size() && d < 9 && t[d] >= '0' && t[d] <= '9') ++d;
    if (d > 0 && d < t.size() && (t[d] == '.' || t[d] == ')') && mark_then_space(d + 1))
        return platform::utf8::trim_start(t.substr(d + 1));
    return t;
}

// The ASCII bytes the clean-up below may drop or rewrite text from, and those that are white space.
struct ByteClasses {
    bool mark[256] = {};
    bool space[256] = {};
    constexpr ByteClasses() {
        for (unsigned char c : {'!', '[', '*', '_', '`', '<'}) mark[c] = true;
        for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) space[c] = true;
    }
};
constexpr ByteClasses kBytes;

bool starts_inline_mark(char c) { return kBytes.mark[static_cast<unsigned char>(c)]; }

// The first position from `j` on whose byte may start an inline mark, or the end.
std::size_t next_inline_mark(std::string_view t, std::size_t j) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while none of them is one.
    const auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    while (j + 16 <= t.size()) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + j));
        const __m128i marks = _mm_or_si128(_mm_or_si128(_mm_or_si128(is(v, '!'), is(v, '[')), _mm_or_si128(is(v, '*'), is(v, '_'))),
                                           _mm_or_si128(is(v, '`'), is(v, '<')));
        if (const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(marks)); found != 0)
            return j + static_cast<std::size_t>(__builtin_ctz(found));
        j += 16;
    }
#endif
    while (j < t.size() && !starts_inline_mark(t[j])) ++j;
    return j;
}

// The line as the writer reads it: links and images as their text, emphasis marks and code spans
// gone, the editor's markers dropped or read as their titles. `out` takes the text in pieces that
// each end before an ASCII byte or at the line's end (append), so no piece cuts a character.
template <class Out>
void clean_inline(std::string_view t, Out& out) {
    std::size_t i = 0;
    while (i < t.size()) {
        char c = t[i];
        if (c == '!' && i + 1 < t.size() && t[i + 1] == '[') {
            i = copy_bracket(t, i + 2, out);
        } else if (c == '[') {
            i = copy_bracket(t, i + 1, out);
        } else if (c == '*' || c == '_') {
            while (i < t.size() && (t[i] == '*' || t[i] == '_')) ++i;
        } else if (c == '`') {
            std::size_t n = 0;
            while (i + n < t.size() && t[i + n] == '`') ++n;
            std::size_t j = i + n;
            std::size_t end = t.size();  // no closing run: the rest of the line goes
            while (j < t.size()) {
                if (t[j] != '`') {
                    ++j;
                    continue;
                }
                std::size_t m = 0;
                while (j + m < t.size() && t[j + m] == '`') ++m;
                if (m == n) {
                    end = j + m;
                    break;
                }
                j += m;
            }
            i = end;
        } else if (std::size_t past = c == '<' ? skip_marker(t, i, out) : i; past != i) {
            i = past;
        } else if (starts_inline_mark(c)) {
            out.append(t.substr(i, 1));
            ++i;
        } else {
            const std::size_t j = next_inline_mark(t, i + 1);
            out.append(t.substr(i, j - i));
            i = j;
        }
    }
}

bool is_fence_line(std::string_view trimmed) { return trimmed.starts_with("```") || trimmed.starts_with("~~~"); }

// Whether a fence line comes anywhere from `pos` on.
bool fence_line_from(std::string_view body, std::size_t pos) {
    while (pos < body.size()) {
        std::size_t nl = body.find('\n', pos);
        std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (is_fence_line(platform::utf8::trim(line))) return true;
        pos = nl == std::string_view::npos ? body.size() : nl + 1;
    }
    return false;
}

}  // namespace

namespace {

// Calls `line` with each body line's text before its inline clean-up (none for a line that
// counts as a break), without its line end and the marks of the blocks it sits in.
template <class Line>
void each_plain_line(std::string_view text, Line&& line) {
    std::string_view body = skip_front_matter(text);
    bool in_fence = false;
    // Once an opening fence found nothing to close it, no later line can close one either.
    bool closing_fence_ahead = true;
    std::size_t pos = 0;
    while (pos < body.size()) {
        std::size_t nl = body.find('\n', pos);
        std::string_view raw = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? body.size() : nl + 1;
        if (nl != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

        std::string_view t = platform::utf8::trim(raw);
        if (is_fence_line(t)) {
            // A fence that is never closed is text (some writers type "~~~" as a scene break):
            // the line itself counts as a break, and what follows is counted as usual.
            if (!in_fence) closing_fence_ahead = closing_fence_ahead && fence_line_from(body, pos);
            if (in_fence || closing_fence_ahead) in_fence = !in_fence;
            line(std::string_view());
            continue;
        }
        if (in_fence || t.empty() || is_align_line(t)) {
            line(std::string_view());
            continue;
        }
        if (t.front() == '#') {
            std::size_t k = t.find_first_not_of('#');
            t = platform::utf8::trim(k == std::string_view::npos ? std::string_view() : t.substr(k));
            if (t.empty()) {
                line(std::string_view());
                continue;
            }
        }
        if (only_of(t, '=') || only_of(t, '-')) {
            line(std::string_view());
            continue;
        }
        // A thematic break such as "- - -" (only a line opening with its mark can be one).
        if ((t.front() == '-' || t.front() == '*' || t.front() == '_') && is_thematic_break(t)) {
            line(std::string_view());
            continue;
        }
        line(without_block_marks(t));
    }
}

// Collects the cleaned pieces of a line as text.
struct TextSink {
    std::string& out;
    void append(std::string_view piece) { out.append(piece); }
};

// Counts the runs of non-white-space in the cleaned pieces of a line as they come, as
// runs_of_non_white_space does over their joined text. Each piece holds whole characters.
struct WordSink {
    std::uint64_t words = 0;
    bool in_word = false;
    void append(std::string_view s) {
        std::size_t i = 0;
        const std::size_t n = s.size();
        while (i < n) {
#if defined(__SSE2__)
            // Sixteen ASCII bytes at once: a word starts at each byte that is not white space
            // where the byte before it is (the one before the first is what `in_word` says).
            if (i + 16 <= n) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
                if (_mm_movemask_epi8(v) == 0) {
                    const __m128i past_tab = _mm_sub_epi8(v, _mm_set1_epi8(0x09));  // 0..4: tab to carriage return
                    const __m128i ws = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x20)),
                                                    _mm_cmpeq_epi8(_mm_min_epu8(past_tab, _mm_set1_epi8(4)), past_tab));
                    const unsigned word = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFFu;
                    const unsigned word_before = ((word << 1) | (in_word ? 1u : 0u)) & 0xFFFFu;
                    words += static_cast<std::uint64_t>(__builtin_popcount(word & ~word_before));
                    in_word = (word >> 15) != 0;
                    i += 16;
                    continue;
                }
            }
#endif
            const auto c = static_cast<unsigned char>(s[i]);
            if (c < 0x80) {
                // A run of ASCII, without decoding.
                const bool ws = kBytes.space[c];
                words += static_cast<std::uint64_t>(!ws && !in_word);
                in_word = !ws;
                ++i;
                continue;
            }
            const bool ws = platform::utf8::is_white_space(platform::utf8::decode(s, i));
            if (!ws && !in_word) ++words;
            in_word = !ws;
        }
    }
};

std::uint64_t runs_of_non_white_space(std::string_view s) {
    std::uint64_t words = 0;
    bool in_word = false;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        bool ws;
        if (c < 0x80) {  // ASCII needs no decoding
            ws = c == 0x20 || (c >= 0x09 && c <= 0x0D);
            ++i;
        } else {
            ws = platform::utf8::is_white_space(platform::utf8::decode(s, i));
        }
        if (!ws && !in_word) ++words;
        in_word = !ws;
    }
    return words;
}

}  // namespace

std::string plain_text_for_stats(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    TextSink sink{out};
    each_plain_line(text, [&](std::string_view line) {
        clean_inline(line, sink);
        out += '\n';
    });
    return out;
}

std::uint64_t count_words(std::string_view text) {
    std::uint64_t words = 0;
    if (!platform::is_valid_utf8(text)) {
        // A character cut by the clean-up decodes differently from its pieces: counted over the
        // cleaned text of each line as a whole.
        std::string buf;
        each_plain_line(text, [&](std::string_view line) {
            buf.clear();
            TextSink sink{buf};
            clean_inline(line, sink);
            words += runs_of_non_white_space(buf);
        });
        return words;
    }
    // Each line is counted as it is cleaned, with no copy of its text.
    each_plain_line(text, [&](std::string_view line) {
        WordSink sink;
        clean_inline(line, sink);
        words += sink.words;
    });
    return words;
}

std::string strip_comment_anchors(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '<' && text.compare(i, 4, "<!--") == 0) {
            std::size_t close = text.find("-->", i);
            if (close != std::string_view::npos) {
                std::string_view inner = text.substr(i + 4);
                if ((inner.starts_with("c:") && close >= i + 6) || (inner.starts_with("/c:") && close >= i + 7)) {
                    i = close + 3;
                    continue;
                }
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

}  // namespace vantrel::document_io
