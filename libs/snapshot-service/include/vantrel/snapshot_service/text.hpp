#pragma once
// Word-level text helpers of the word diff: the white-space set and the word tokenizer.
// Pure functions, safe from any thread.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vantrel::snapshot_service {

/// Length in bytes of the white-space character that starts at `pos` in UTF-8 `text`, or 0 when
/// the character there is not white space. White space is the Unicode White_Space set:
/// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
/// U+205F and U+3000.
std::size_t white_space_len(std::string_view text, std::size_t pos);

/// Cuts a text into word tokens: each token ends right after a white-space character, and what
/// follows the last one is a final token when not empty. Concatenating the tokens gives the text.
std::vector<std::string_view> word_tokens(std::string_view text);

}  // namespace vantrel::snapshot_service
