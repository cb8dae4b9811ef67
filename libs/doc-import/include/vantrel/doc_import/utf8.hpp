#pragma once
// UTF-8 helpers shared by the import readers.
#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::doc_import {

// Appends the UTF-8 encoding of a code point (surrogates and values above U+10FFFF are skipped).
void append_utf8(std::string& out, char32_t cp);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal invalid prefix).
std::string lossy_utf8(std::string_view bytes);

// Decodes the code point at bytes[pos] and moves pos past it; an invalid sequence gives U+FFFD
// and moves pos past its maximal invalid prefix (at least one byte).
char32_t next_code_point(std::string_view bytes, std::size_t& pos);

}  // namespace vantrel::doc_import
