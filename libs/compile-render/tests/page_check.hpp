#pragma once
// Reading a PDF's pages back as lines (pdftotext -layout) and finding the page breaks no book
// would make: a paragraph with a single line on one side of a break, a heading as a page's last
// line, a page that holds a single line.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace page_check {

/// What a line of text belongs to.
struct LineOf {
    std::string paragraph;  // a key shared by the lines of one paragraph
    bool heading = false;
};

/// The non-blank lines of every page of pdftotext's output (pages end with a form feed).
inline std::vector<std::vector<std::string>> pages_of(const std::string& text) {
    std::vector<std::vector<std::string>> pages(1);
    std::string line;
    auto end_line = [&] {
        if (line.find_first_not_of(" \t") != std::string::npos) pages.back().push_back(line);
        line.clear();
    };
    for (char c : text) {
        if (c == '\n') {
            end_line();
        } else if (c == '\f') {
            end_line();
            pages.emplace_back();
        } else {
            line += c;
        }
    }
    end_line();
    while (!pages.empty() && pages.back().empty()) pages.pop_back();
    return pages;
}

/// The faults of the pages, one text each (empty when there are none). `classify` names the
/// paragraph of a line, or none for a line that belongs to no paragraph (a page number).
inline std::vector<std::string> faults(const std::vector<std::vector<std::string>>& pages,
                                       const std::function<std::optional<LineOf>(const std::string&)>& classify) {
    std::vector<std::string> out;
    std::optional<LineOf> carried;  // the last line of the page before
    std::size_t carried_count = 0;  // how many lines of that paragraph the page before ended with
    for (std::size_t p = 0; p < pages.size(); ++p) {
        std::vector<LineOf> lines;
        for (const std::string& l : pages[p])
            if (auto c = classify(l)) lines.push_back(*c);
        const std::string where = "page " + std::to_string(p + 1) + ": ";
        if (lines.size() == 1 && pages.size() > 1) out.push_back(where + "a single line");
        if (lines.empty()) continue;
        if (lines.back().heading && p + 1 < pages.size()) out.push_back(where + "ends with a heading");
        // The paragraph the page opens with, when it went on from the page before.
        std::size_t first_run = 0;
        while (first_run < lines.size() && lines[first_run].paragraph == lines.front().paragraph) ++first_run;
        if (carried && carried->paragraph == lines.front().paragraph && !lines.front().heading) {
            if (carried_count < 2) out.push_back(where + "a paragraph left one line at the foot of the page before");
            if (first_run < 2) out.push_back(where + "a paragraph's last line alone at the top");
        }
        std::size_t last_run = 0;
        while (last_run < lines.size() && lines[lines.size() - 1 - last_run].paragraph == lines.back().paragraph) ++last_run;
        carried = lines.back();
        carried_count = last_run;
    }
    return out;
}

}  // namespace page_check
