#pragma once
// The few Unicode questions the statistics ask, over UTF-8 text.
#include <cstdint>
#include <string>
#include <string_view>

#include "vantrel/platform/utf8.hpp"

namespace vantrel::statistics::unicode {

/// The code point starting at `i` (advanced past it). The figures count each byte that starts no
/// well-formed sequence as one U+FFFD of its own.
inline char32_t next(std::string_view s, std::size_t& i) {
    if (platform::utf8::char_length(s, i) == 0) {
        ++i;
        return 0xFFFD;
    }
    return platform::utf8::decode(s, i);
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
