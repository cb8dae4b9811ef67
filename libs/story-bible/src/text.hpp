#pragma once
// Small text helpers of the story bible.
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel::story_bible::detail {

/// The system's error text the way the commands answer it: "<message> (os error <n>)".
std::string os_text(const std::error_code& ec);
std::string os_text(int err);

/// ASCII letters folded to lower case, everything else unchanged.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

/// Whether every character is Unicode White_Space (true for the empty text).
bool is_blank(std::string_view s);

}  // namespace vantrel::story_bible::detail
