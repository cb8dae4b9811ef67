#pragma once
// The few Unicode questions the statistics ask, over UTF-8 text.
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::statistics::unicode {

/// The code point starting at `i` (advanced past it). Bytes that do not form a valid sequence
/// count as one U+FFFD each.
char32_t next(std::string_view s, std::size_t& i);

/// Unicode White_Space.
inline bool is_white_space(char32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}
/// ASCII letters or Unicode Alphabetic.
bool is_alphabetic(char32_t c);
/// A-Z or Unicode Uppercase.
bool is_uppercase(char32_t c);
/// Alphabetic, or an ASCII digit, or general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);
/// Full Unicode lower-casing (a final capital sigma becomes the final small sigma).
std::string to_lower(std::string_view s);

}  // namespace vantrel::statistics::unicode
