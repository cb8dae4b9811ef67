/*
 * Wraps ICU for lower-casing and character classes, counts words and formats system errors. Text
 * comes in and goes out as UTF-8.
 */
#include "text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "vantrel/platform/utf8.hpp"

namespace vantrel::compile_service::text {

std::string to_lower(std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps the result the same on every machine; under Turkish rules "I" would
    // not become "i".
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool is_alphanumeric(char32_t c) {
    auto uc = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
    auto t = u_charType(uc);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::uint64_t count_words(std::string_view s) {
    std::uint64_t n = 0;
    bool in_word = false;
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        bool ws;
        if (b < 0x80) {
            // ASCII is decided without decoding: tab to carriage return, and space. Other bytes go
            // through decode, which also moves i on.
            ws = (b >= 0x09 && b <= 0x0D) || b == 0x20;
            ++i;
        } else {
            ws = platform::utf8::is_white_space(platform::utf8::decode(s, i));
        }
        if (ws) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            ++n;
        }
    }
    return n;
}

std::string os_error_text(const std::error_code& ec) {
    // Only the number of ec is used, so it must be a system error number.
    return std::system_category().message(ec.value()) + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace vantrel::compile_service::text
