// The class rules of a book's style sheets, as far as they mark emphasis and headings.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "text_util.hpp"
#include "vantrel/platform/text.hpp"
#include "vantrel/project_import/project_import.hpp"

namespace vantrel::project_import {

namespace {

// A font size in points: "18pt", "24px", "1.5em", "150%", "x-large"; 0 when it cannot be read.
// Relative sizes are taken against a 12-point body.
double size_in_points(std::string_view v) {
    // The named sizes are tried first because they hold no number for strtod to find; a name
    // outside the table falls through to it and gives 0.
    v = platform::trim_ascii_space(v);
    static const std::pair<const char*, double> named[] = {{"xx-large", 24}, {"x-large", 18}, {"large", 14}};
    for (auto [name, pt] : named)
        if (v == name) return pt;
    char* end = nullptr;
    // strtod needs a terminated string, which a view does not promise. `end` and the unit view
    // taken from it point into `s`, so `s` has to outlive them.
    const std::string s(v);
    const double n = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || !std::isfinite(n) || n <= 0) return 0;
    const std::string_view unit = platform::trim_ascii_space(std::string_view(end));
    // Worked sizes that all come to 18 points: 24px * 0.75, 1.5em * 12 and 150% * 0.12. A number
    // without a unit, or with another one, gives 0.
    if (unit == "pt") return n;
    if (unit == "px") return n * 0.75;
    if (unit == "em" || unit == "rem") return n * 12;
    if (unit == "%") return n * 0.12;
    return 0;
}

}  // namespace

void read_css_classes(std::string_view css, CssClasses& out) {
    // Comments out first.
    std::string text;
    text.reserve(css.size());
    for (std::size_t i = 0; i < css.size(); ++i) {
        if (css.compare(i, 2, "/*") == 0) {
            const auto close = css.find("*/", i + 2);
            // A comment that is never closed swallows the rest of the sheet; the text before it is
            // still read.
            if (close == std::string_view::npos) break;
            // Stops on the closing slash, and the loop's own increment then steps past it.
            i = close + 1;
            continue;
        }
        text += css[i];
    }
    std::string_view rest = text;
    while (true) {
        const auto open = rest.find('{');
        if (open == std::string_view::npos) break;
        const auto close = rest.find('}', open);
        if (close == std::string_view::npos) break;
        const std::string_view selectors = rest.substr(0, open), body = rest.substr(open + 1, close - open - 1);
        rest.remove_prefix(close + 1);
        if (selectors.find('@') != std::string_view::npos) continue;  // at-rules are not class rules
        CssClassStyle style;
        std::string_view decls = body;
        while (!decls.empty()) {
            const auto semi = decls.find(';');
            const std::string_view decl = decls.substr(0, semi);
            // The last declaration may lack its semicolon: substr has then already taken
            // everything left, and the empty view ends the loop.
            decls = semi == std::string_view::npos ? std::string_view() : decls.substr(semi + 1);
            const auto colon = decl.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string prop = detail::ascii_lower(platform::trim_ascii_space(decl.substr(0, colon)));
            std::string value = detail::ascii_lower(platform::trim_ascii_space(decl.substr(colon + 1)));
            // Cut off so that "bold !important" still equals "bold" in the comparisons below.
            if (auto bang = value.find("!important"); bang != std::string::npos) value = std::string(platform::trim_ascii_space(value.substr(0, bang)));
            if (prop == "font-style") {
                style.italic = value == "italic" || value == "oblique";
            } else if (prop == "font-weight") {
                // atoi gives 0 for a word such as "normal", so only the two keywords and weights
                // from 600 up count as bold.
                const int n = std::atoi(value.c_str());
                style.bold = value == "bold" || value == "bolder" || n >= 600;
            } else if (prop == "font-size") {
                style.size_pt = size_in_points(value);
            }
        }
        // A size of 0 means none was given or it could not be read. Rules that mark nothing add no
        // entry to `out`.
        if (!style.bold && !style.italic && style.size_pt == 0) continue;
        // Each selector of the list that is a plain class, alone or on an element ("p.x", ".x").
        std::string_view list = selectors;
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view sel = platform::trim_ascii_space(list.substr(0, comma));
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            const auto dot = sel.find('.');
            // Selectors that depend on context, state, attributes or an id are passed over, since
            // a class name alone cannot express them.
            if (dot == std::string_view::npos || sel.find_first_of(" >+~:[#", 0) != std::string_view::npos) continue;
            const std::string_view name = sel.substr(dot + 1);
            // A second dot means two classes are required at once (".a.b"), which no single entry
            // can stand for.
            if (name.empty() || name.find('.') != std::string_view::npos) continue;
            // Rules for one class add up, also across calls with the same `out`: ".t" set bold and
            // later "p.t" set at 18pt give one entry that is bold and 18 points. A later size
            // replaces an earlier one.
            CssClassStyle& into = out[std::string(name)];
            if (style.bold) into.bold = style.bold;
            if (style.italic) into.italic = style.italic;
            if (style.size_pt > 0) into.size_pt = style.size_pt;
        }
    }
}

// Levels are relative to all the sizes in `classes`, so call this once every sheet has been read.
// Calling it again ranks afresh, as each level is first set back to 0.
void rank_css_headings(CssClasses& classes) {
    // Text set at 14 points or more (against a 12-point body) is a heading; the largest size is
    // level 1, the next level 2, and so on.
    constexpr double kHeadingPt = 14;
    // Sorted from large to small, so a size's position in the set is its level less one.
    std::set<double, std::greater<>> sizes;
    for (const auto& [name, style] : classes)
        if (style.size_pt >= kHeadingPt) sizes.insert(std::round(style.size_pt * 10) / 10);
    for (auto& [name, style] : classes) {
        style.heading = 0;
        if (style.size_pt < kHeadingPt) continue;
        // Must round exactly as the insertion above does, or find would miss the key. Rounding to
        // a tenth also lets sizes that differ only by floating-point error share a level.
        const double key = std::round(style.size_pt * 10) / 10;
        const auto rank = std::distance(sizes.begin(), sizes.find(key));
        // With sizes 24, 18 and 14, a class of 18 points is at distance 1 and gets level 2.
        // Markdown has six heading levels, so smaller sizes all share the sixth.
        style.heading = static_cast<int>(std::min<long>(rank + 1, 6));
    }
}

}  // namespace vantrel::project_import
