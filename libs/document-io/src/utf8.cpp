/*
 * Checks, decodes, encodes and trims UTF-8 held in byte strings. A single length check decides
 * which multi-byte sequences are valid, and both decoding and the prefix scan rely on it, so they
 * agree on where a character ends. Repair feeds each decoded character back through the encoder,
 * while trimming decodes inward from both ends. Nothing is kept between calls; the position lives
 * in the caller's index, which must be inside the text when decoding.
 */
#include "utf8.hpp"

namespace vantrel::document_io::utf8 {

namespace {
// Length of the valid sequence starting at `i`, or 0.
std::size_t seq_len(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n = s.size() - i;
    auto cont = [&](std::size_t k) { return (b(i + k) & 0xC0) == 0x80; };
    // C0 and C1 match no branch and give 0, since they could only encode values below 0x80 in
    // overlong form.
    if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !cont(1) || !cont(2)) return 0;
        unsigned char c1 = b(i + 1);
        if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
        if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        unsigned char c1 = b(i + 1);
        if (c == 0xF0 && c1 < 0x90) return 0;
        // F4 8F BF BF is U+10FFFF, the last code point; a second byte from 0x90 up would pass it.
        if (c == 0xF4 && c1 >= 0x90) return 0;
        return 4;
    }
    return 0;
}
}  // namespace

char32_t decode(std::string_view s, std::size_t& i) {
    std::size_t n = seq_len(s, i);
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    char32_t c;
    switch (n) {
        case 1: c = b(0); break;
        case 2: c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
        // For E2 82 AC: 0x2000 | 0x80 | 0x2C = U+20AC.
        case 3: c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
        case 4: c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
        // Moving one byte even on failure keeps callers' loops advancing.
        default: ++i; return 0xFFFD;
    }
    i += n;
    return c;
}

std::size_t valid_prefix_len(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = seq_len(s, i);
        if (n == 0) break;
        i += n;
    }
    return i;
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string lossy(std::string_view s) {
    if (valid(s)) return std::string(s);
    std::string out;
    // U+FFFD takes three bytes, so the result can outgrow the input.
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    while (i < s.size()) append(out, decode(s, i));
    return out;
}

std::string_view trim(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        std::size_t j = b;
        if (!is_white_space(decode(s, j))) break;
        b = j;
    }
    std::size_t e = s.size();
    while (e > b) {
        // Step back to the start of the last character.
        std::size_t k = e - 1;
        while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        std::size_t j = k;
        // The character must end exactly at `e`: in a space followed by a stray 0x80, the space
        // decodes but stops one byte short, so nothing is cut.
        if (!is_white_space(decode(s, j)) || j != e) break;
        e = k;
    }
    return s.substr(b, e - b);
}

}  // namespace vantrel::document_io::utf8
