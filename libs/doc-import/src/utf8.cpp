/*
 * Encodes and decodes UTF-8 one code point at a time. next_code_point does the decoding and yields
 * U+FFFD for ill-formed input; is_valid_utf8 and lossy_utf8 both step through a string with it,
 * and lossy_utf8 writes the results back with append_utf8.
 */
#include "vantrel/doc_import/utf8.hpp"

namespace vantrel::doc_import {

// 0xE9 becomes the bytes 0xC3 0xA9. Surrogates and values above 0x10FFFF append nothing.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        if (cp >= 0xD800 && cp <= 0xDFFF) return;
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Needs pos to be inside s. Each call moves pos forward by at least one byte, so loops over a
// string come to an end even on ill-formed input.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(pos);
    if (c < 0x80) {
        ++pos;
        return c;
    }
    std::size_t need = 0;
    char32_t cp = 0;
    // Bounds for the second byte only. Lead bytes 0xE0 and 0xF0 raise the lower one to shut out
    // overlong forms, 0xED lowers the upper one to shut out surrogates, and 0xF4 lowers it to stay
    // within 0x10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        ++pos;
        return 0xFFFD;
    }
    std::size_t i = pos + 1;
    for (std::size_t k = 0; k < need; ++k, ++i) {
        if (i >= s.size()) {
            pos = i;
            return 0xFFFD;
        }
        unsigned char d = b(i);
        unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
        if (d < l || d > h) {
            // The offending byte is not consumed, as it may begin a character of its own: 0xE2
            // 0x82 0x41 gives U+FFFD and then 'A'.
            pos = i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (d & 0x3F);
    }
    pos = i;
    return cp;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            ++pos;
            continue;
        }
        std::size_t before = pos;
        char32_t cp = next_code_point(s, pos);
        // U+FFFD can also stand in the text properly encoded, so only its exact three bytes tell
        // it apart from a decoding error.
        if (cp == 0xFFFD && !(pos - before == 3 && s.substr(before, 3) == "\xEF\xBF\xBD")) return false;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t pos = 0;
    while (pos < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++pos;
            continue;
        }
        append_utf8(out, next_code_point(s, pos));
    }
    return out;
}

}  // namespace vantrel::doc_import
