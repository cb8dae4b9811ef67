#pragma once
#include <string_view>

namespace vantrel::app_context::detail {

/// Matches `text` in full against `pattern`, where '*' stands for any run of characters (none
/// of them '/' when `within_one_level`). Iterative with one backtrack point.
inline bool glob(std::string_view pattern, std::string_view text, bool within_one_level) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos && !(within_one_level && text[mark] == '/')) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace vantrel::app_context::detail
