#pragma once
// Unicode helpers of the assistant (ICU): full case mapping, word pieces, trimming, code points.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::assistant {

/// Full Unicode lower and upper casing of UTF-8 text (root locale).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
/// Byte offsets of every code point of `text`, followed by text.size(). Ill-formed bytes count as
/// one code point each.
std::vector<std::size_t> code_point_offsets(std::string_view text);

/// The tokens the FAQ ranking uses: lower-cased, split at every character that is neither
/// Alphabetic nor a number (Nd, Nl, No), pieces of one byte or less dropped; duplicates kept.
std::vector<std::string> tokenize(std::string_view text);

/// "es" when the lower-cased message holds one of the Spanish cues, else "en".
std::string detect_language(std::string_view message);

}  // namespace vantrel::assistant
