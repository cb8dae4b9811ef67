/*
 * Tells by an argument's name whether it carries a path, and rejects path values holding a NUL,
 * which C file calls would take as the end of the path.
 */
#include "vantrel/command_api/arg_reader.hpp"

#include <fmt/format.h>

#include "vantrel/command_api/error.hpp"

namespace vantrel::command_api {

bool is_path_argument(std::string_view key) {
    static constexpr std::string_view kEndings[] = {"path", "paths", "dir",         "root",   "folder",
                                                    "dest", "destination", "parent", "base"};
    std::string lower(key);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only the end of the lowered name counts: "targetDir" matches through "dir", while "pathname"
    // does not match. "paths" needs its own entry because it does not end in "path".
    for (std::string_view e : kEndings)
        if (std::string_view(lower).ends_with(e)) return true;
    return false;
}

namespace {

// Null, numbers and other non-text values answer false, so an optional path left null passes.
bool holds_nul(const nlohmann::json& v) {
    if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
    if (v.is_array())
        for (const auto& item : v)
            if (item.is_string() && holds_nul(item)) return true;
    return false;
}

}  // namespace

void refuse_nul_in_path(std::string_view key, const nlohmann::json& value) {
    if (holds_nul(value))
        throw invalid_input_error(fmt::format("invalid path in `{}`: a path cannot hold a NUL character", key));
}

}  // namespace vantrel::command_api
