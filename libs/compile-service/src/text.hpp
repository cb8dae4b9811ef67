#pragma once
// UTF-8 and Unicode helpers of the compile service.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel::compile_service::text {

/// Decodes the code point at `i` and moves `i` past it; an invalid byte decodes as U+FFFD and
/// advances by one.
/// The Unicode White_Space characters.
/// `s` without White_Space at either end / at the end.
/// Full Unicode lower-casing.
std::string to_lower(std::string_view s);
/// Alphabetic or numeric in the Unicode sense.
bool is_alphanumeric(char32_t c);
/// Number of pieces of non-white-space text.
std::uint64_t count_words(std::string_view s);
/// "<system message> (os error <n>)".
std::string os_error_text(const std::error_code& ec);

}  // namespace vantrel::compile_service::text
