/*
 * Checks, decodes, repairs and builds UTF-8 text. One strict classifier judges the bytes at an
 * index, and the length lookup, the decoder and the prefix scan all rest on it, so they agree on
 * what is well formed. The lossy conversion copies the valid prefix whole, then decodes and
 * re-encodes the rest, while the trims decode characters from either end. Indices are byte
 * offsets, and one passed in must lie inside the view, because the first byte is read without a
 * bounds check.
 */
#include "vantrel/platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vantrel::platform::utf8 {

namespace {

// Bytes of a well-formed sequence starting at `s[i]`, or 0; `prefix` receives the length of the
// longest well-formed prefix of an ill-formed one (what a decoder skips).
std::size_t sequence(std::string_view s, std::size_t i, std::size_t& prefix) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    // Even a stray byte counts as one, so a decoder that skips `prefix` bytes moves forward.
    prefix = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    // C0 and C1 are left out because they could only begin overlong forms of ASCII; 80 to BF are
    // continuation bytes and cannot start a sequence.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char d = b(i + k);
        // The offending byte stays out of `prefix`, so it is looked at again as a possible start:
        // E2 82 41 answers 0 with a prefix of 2, and 41 is then read as "A".
        if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return 0;
        prefix = k + 1;
    }
    return need + 1;
}

}  // namespace

// Answers 0 when the bytes at `i` are ill-formed or cut short by the end of the view.
std::size_t char_length(std::string_view s, std::size_t i) {
    std::size_t prefix = 0;
    return sequence(s, i, prefix);
}

// Moves `i` past what it read. E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC and moves three bytes;
// an ill-formed sequence gives one U+FFFD for its whole prefix.
char32_t decode(std::string_view s, std::size_t& i) {
    std::size_t prefix = 1;
    const std::size_t n = sequence(s, i, prefix);
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    char32_t c;
    switch (n) {
        case 1: c = b(0); break;
        case 2: c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
        case 3: c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
        case 4: c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
        default: i += prefix; return 0xFFFD;
    }
    i += n;
    return c;
}

// The result equals s.size() exactly when the whole text is well formed; otherwise it is the
// offset of the first ill-formed sequence, which is a character boundary.
std::size_t valid_prefix_len(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Eight bytes at a time while they are all ASCII, which most of a text is.
        while (i + 8 <= s.size()) {
            std::uint64_t word;
            // Copied rather than read through a cast pointer, since `i` may leave the address
            // unaligned.
            std::memcpy(&word, s.data() + i, 8);
            // The mask picks the top bit of each byte, which ASCII leaves clear, so the byte order
            // of the machine does not matter.
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i == s.size()) break;
        // Takes the ASCII bytes that precede a longer character within a block, and those of a
        // tail shorter than eight bytes.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t prefix = 0;
        const std::size_t n = sequence(s, i, prefix);
        if (n == 0) break;
        i += n;
    }
    return i;
}

// Adds nothing for surrogates and for values above U+10FFFF, so the output stays well formed.
// U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        if (c >= 0xD800 && c <= 0xDFFF) return;
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string lossy(std::string_view s) {
    std::size_t i = valid_prefix_len(s);
    if (i == s.size()) return std::string(s);
    std::string out(s.substr(0, i));
    // A replacement character takes three bytes and may stand for a single bad one, so the result
    // can outgrow the input; the reserve is only a first estimate.
    out.reserve(s.size() + 8);
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            out += s[i++];
            continue;
        }
        append(out, decode(s, i));
    }
    return out;
}

std::string from_latin1(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    // The cast keeps bytes from 0x80 up as U+0080 to U+00FF; a negative char would widen to a huge
    // value, which append drops.
    for (char c : s) append(out, static_cast<unsigned char>(c));
    return out;
}

// The answer is a view into the caller's text, as it is for trim_end, so it lives no longer than
// that text.
std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = i;
        if (!is_white_space(decode(s, j))) break;
        i = j;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        // Step back to the start of the last character (at most four bytes back).
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && is_continuation(s[start])) --start;
        std::size_t j = start;
        const char32_t c = decode(s, j);
        // The decoded character must end exactly at `end`. For the bytes 20 80 the step back
        // reaches the space, but decoding stops at 1 instead of 2, so the stray 80 stays and
        // trimming ends.
        if (j != end || !is_white_space(c)) break;
        end = start;
    }
    return s.substr(0, end);
}

}  // namespace vantrel::platform::utf8
