#include "vantrel/doc_import/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "vantrel/platform/utf8.hpp"

namespace vantrel::doc_import {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    UChar32 u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    int8_t t = u_charType(u);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string_view trim_unicode(std::string_view s) {
    // Leading.
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t p = pos;
        char32_t c = platform::utf8::decode(s, p);
        if (!is_unicode_space(c)) break;
        pos = p;
    }
    s.remove_prefix(pos);
    // Trailing: step back over whole code points.
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
        std::size_t p = start;
        char32_t c = platform::utf8::decode(s, p);
        if (p != s.size() || !is_unicode_space(c)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

bool is_blank(std::string_view s) { return trim_unicode(s).empty(); }

std::string to_lower_unicode(std::string_view s) {
    bool ascii = true;
    for (unsigned char c : s)
        if (c >= 0x80) ascii = false;
    if (ascii) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

char32_t windows1252_char(unsigned char b) {
    static constexpr char32_t table[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    if (b >= 0x80 && b <= 0x9F) return table[b - 0x80];
    return b;
}

}  // namespace vantrel::doc_import
