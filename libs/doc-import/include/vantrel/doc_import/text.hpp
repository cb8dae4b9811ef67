#pragma once
// Unicode helpers of the import readers.
#include <string>
#include <string_view>

namespace vantrel::doc_import {

// The Unicode White_Space property (U+0009–U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t c);
// Letters and digits in the Unicode sense (Alphabetic, or a number category).
bool is_alphanumeric(char32_t c);
// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);
// True when the text holds nothing but Unicode white space.
bool is_blank(std::string_view s);
// Full Unicode lowercasing of UTF-8 text.
std::string to_lower_unicode(std::string_view s);
// The Windows-1252 character of a byte: the table for 0x80–0x9F (the five undefined codes and
// every other byte map to the code point of the same value).
char32_t windows1252_char(unsigned char b);

}  // namespace vantrel::doc_import
