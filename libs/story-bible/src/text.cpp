/*
 * Formats system errors and compares or tests text, folding case for ASCII only but judging blanks
 * by Unicode.
 */
#include "text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vantrel::story_bible::detail {

std::string os_text(const std::error_code& ec) { return os_text(ec.value()); }

std::string os_text(int err) {
    return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// Bytes outside A to Z stay as they are, so multi-byte UTF-8 survives.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

bool is_blank(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t i = 0, n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        // U8_NEXT gives a negative value for malformed UTF-8, which therefore counts as not blank.
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    return true;
}

}  // namespace vantrel::story_bible::detail
