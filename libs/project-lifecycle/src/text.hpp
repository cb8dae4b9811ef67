#pragma once
// Small text helpers shared by the lifecycle's readers.
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::project_lifecycle::detail {

/// Removes every double quote at both ends.
std::string_view strip_quotes(std::string_view s);
/// Lines split at LF, a CR before the LF dropped; a final line without LF included when not empty.
std::vector<std::string_view> split_lines(std::string_view text);
inline bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
/// ASCII lower case.
std::string ascii_lower(std::string_view s);
/// Reads the whole file; throws std::system_error.
std::string read_file(const std::string& path);
/// Reads at most `limit` bytes from the start of the file; throws std::system_error.
std::string read_file_head(const std::string& path, std::size_t limit);

}  // namespace vantrel::project_lifecycle::detail
