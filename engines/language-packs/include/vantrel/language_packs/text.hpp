#pragma once
// Text helpers shared by the word operations.
#include <string>
#include <string_view>

namespace vantrel::language_packs {

/// The Unicode default lowercase mapping of the whole text (context-sensitive: final sigma).
std::string lowercase(std::string_view text);

/// The UTF-8 text as code points; invalid bytes become U+FFFD.
std::u32string to_u32(std::string_view text);
std::string to_utf8(std::u32string_view text);

}  // namespace vantrel::language_packs
