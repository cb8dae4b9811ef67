#pragma once
// UTF-8 and Unicode helpers of the compile service.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel::compile_service::text {

/// Decodes the code point at `i` and moves `i` past it; an invalid byte decodes as U+FFFD and
/// advances by one.
char32_t next(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t c);
/// The Unicode White_Space characters.
bool is_white_space(char32_t c);
/// `s` without White_Space at either end / at the end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
/// Full Unicode lower-casing.
std::string to_lower(std::string_view s);
/// Alphabetic or numeric in the Unicode sense.
bool is_alphanumeric(char32_t c);
/// Number of pieces of non-white-space text.
std::uint64_t count_words(std::string_view s);
bool valid_utf8(std::string_view s);
/// "<system message> (os error <n>)".
std::string os_error_text(const std::error_code& ec);

}  // namespace vantrel::compile_service::text
