/*
 * Character tests and lower-casing for Unicode text, with short paths for ASCII and ICU for the
 * rest, plus the mapping of single Windows-1252 bytes to code points.
 */
#include "vantrel/doc_import/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "vantrel/platform/utf8.hpp"

namespace vantrel::doc_import {

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    UChar32 u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    // Numbers that are not alphabetic are caught by category, so a fraction sign such as U+00BD
    // counts too.
    int8_t t = u_charType(u);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_blank(std::string_view s) { return platform::utf8::trim(s).empty(); }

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
    // The root locale keeps the result the same whatever language the user's system is set to.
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
    // Only this range needs the table: 0x80 gives its first entry, 0x20AC, while 0xE9 is returned
    // unchanged because its value is already the code point.
    if (b >= 0x80 && b <= 0x9F) return table[b - 0x80];
    return b;
}

}  // namespace vantrel::doc_import
