#pragma once
// UTF-8 decoding and encoding, the one set every reader and writer uses. Well-formed means no
// overlong forms, no surrogates and nothing above U+10FFFF. Pure functions, safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::platform::utf8 {

/// The character at `s[i]` (i < s.size()), moving `i` past it. An ill-formed sequence gives
/// U+FFFD and moves `i` past its maximal ill-formed prefix (at least one byte), so a cut-off
/// character counts once, as browsers and ICU count it.
char32_t decode(std::string_view s, std::size_t& i);

/// Bytes of the well-formed character at `s[i]` (i < s.size()): 1 to 4, or 0 when an ill-formed
/// sequence starts there.
std::size_t char_length(std::string_view s, std::size_t i);

/// Whether `b` is a continuation byte (10xxxxxx), one that never starts a character. Counting or
/// cutting text at the other bytes keeps every well-formed character whole.
constexpr bool is_continuation(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }

/// Length of the longest prefix of `s` that is well-formed.
std::size_t valid_prefix_len(std::string_view s);
inline bool valid(std::string_view s) { return valid_prefix_len(s) == s.size(); }

/// Appends the encoding of `c`; surrogates and values above U+10FFFF are not characters and are
/// left out.
void append(std::string& out, char32_t c);

/// `s` with every ill-formed sequence replaced by one U+FFFD (`s` itself when well-formed).
std::string lossy(std::string_view s);

/// `s` read as Latin-1 (ISO-8859-1): every byte the character of the same number.
std::string from_latin1(std::string_view s);

/// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

/// `s` without White_Space characters at the start, the end, or both.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

}  // namespace vantrel::platform::utf8
