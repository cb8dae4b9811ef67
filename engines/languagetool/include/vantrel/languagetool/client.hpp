#pragma once
// The exchange with the server's /v2/check endpoint: the form body, the reading of the answer and
// the turning of matches into ranges of the text counted in characters.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::languagetool {

/// application/x-www-form-urlencoded as browsers write it: each name and value as UTF-8, the
/// bytes A-Z a-z 0-9 * - . _ kept, a space as "+", every other byte as %XX (uppercase), the
/// pairs joined with "&".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

/// The body of a check request: "text", "language", then "disabledRules" and
/// "disabledCategories" (comma-joined) only when their lists are not empty.
std::string check_form(std::string_view text, std::string_view language, const std::vector<std::string>& disabled_rules,
                       const std::vector<std::string>& disabled_categories);

struct LtCheckMatch {
    std::string message;
    std::string short_message;
    std::vector<std::string> replacements;
    std::string rule_id;
    std::string issue_type;
    std::string category_id;
    std::string category_name;
    /// Counted in Unicode characters, clamped to the text.
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

/// Reads a /v2/check answer and clamps each match to `text`. Every key the engine does not read
/// is ignored; a missing required key, a repeated key or a wrong type throws LtError::json naming
/// the key.
std::vector<LtCheckMatch> parse_check_response(std::string_view body, std::string_view text);

/// One GrammarIssue per match, in order: {"start","end","original","suggestion"}, where original
/// is the characters of `text` in the range and suggestion the first replacement or "".
nlohmann::ordered_json grammar_issues(const std::vector<LtCheckMatch>& matches, std::string_view text);

}  // namespace vantrel::languagetool
