#pragma once
// Unicode helpers of the import readers.
#include <string>
#include <string_view>

namespace vantrel::doc_import {

// Letters and digits in the Unicode sense (Alphabetic, or a number category).
bool is_alphanumeric(char32_t c);
// True when the text holds nothing but Unicode white space.
bool is_blank(std::string_view s);
// Full Unicode lowercasing of UTF-8 text.
std::string to_lower_unicode(std::string_view s);
// The Windows-1252 character of a byte: the table for 0x80–0x9F (the five undefined codes and
// every other byte map to the code point of the same value).
char32_t windows1252_char(unsigned char b);

}  // namespace vantrel::doc_import
