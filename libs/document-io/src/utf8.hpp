#pragma once
// Small UTF-8 helpers shared by the readers, the writer and the text statistics.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::document_io::utf8 {

/// Decodes the character at `i` (advancing `i`); returns U+FFFD and advances one byte on an
/// invalid sequence.
char32_t decode(std::string_view s, std::size_t& i);
/// Length of the longest prefix of `s` that is valid UTF-8.
std::size_t valid_prefix_len(std::string_view s);
inline bool valid(std::string_view s) { return valid_prefix_len(s) == s.size(); }
void append(std::string& out, char32_t c);
/// Invalid sequences replaced with U+FFFD.
std::string lossy(std::string_view s);

/// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
/// `s` without White_Space characters at both ends.
std::string_view trim(std::string_view s);

}  // namespace vantrel::document_io::utf8
