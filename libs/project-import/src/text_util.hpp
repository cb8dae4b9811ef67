#pragma once
// Small text helpers shared by the readers: UTF-8 walking, Unicode White_Space trimming and
// collapsing, full lower-casing.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>

namespace vantrel::project_import::detail {

/// Whether the code point has the Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

/// Decodes the code point at `i` (advancing `i`); an invalid byte decodes as U+FFFD, one byte.
char32_t next_code_point(std::string_view s, std::size_t& i);

/// The text without White_Space at both ends.
std::string_view trim_white_space(std::string_view s);
/// The text without White_Space at its end (leading white space stays).
std::string_view trim_end_white_space(std::string_view s);
/// Whether the text holds only White_Space (or nothing).
bool is_blank(std::string_view s);
/// The full Unicode lower-case mapping of UTF-8 text.
std::string to_lower_full(std::string_view s);
/// ASCII-only lower case.
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

/// The whole content of a regular file (links followed); none with `ec` set when it cannot be
/// read. Opened without blocking and checked first, so a pipe or device never stalls the caller.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::error_code& ec);

}  // namespace vantrel::project_import::detail
