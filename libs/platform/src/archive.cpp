/*
 * Splits archive entry names into path components, refusing those its rule disallows, and builds
 * archive error texts. The parsing happens once, in entry_path_components; the yes/no check and
 * the plain list both derive from its result. It works on the text alone and touches no file
 * system.
 */
#include "vantrel/platform/archive.hpp"

#include <cstring>

namespace vantrel::platform {

namespace {

std::string prefix_for(ArchiveError::Kind k) {
    switch (k) {
        case ArchiveError::Kind::Io: return "I/O error: ";
        case ArchiveError::Kind::Zip: return "ZIP error: ";
    }
    return "";
}

}  // namespace

// For ENOENT on Linux: "No such file or directory (os error 2)".
std::string os_error_text(int err) { return std::strerror(err) + std::string(" (os error ") + std::to_string(err) + ")"; }

// what() carries the prefixed text, while detail_ keeps the bare detail.
ArchiveError::ArchiveError(Kind kind, const std::string& detail)
    : std::runtime_error(prefix_for(kind) + detail), kind_(kind), detail_(detail) {}

ArchiveError ArchiveError::io_errno(int err) { return io(os_error_text(err)); }

std::optional<std::vector<std::string>> entry_path_components(std::string_view name, EntryNameRule rule) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (!name.empty() && (name.front() == '/' || name.front() == '\\')) {
        if (!rule.strip_root) return std::nullopt;
        const std::size_t first = name.find_first_not_of("/\\");
        name.remove_prefix(first == std::string_view::npos ? name.size() : first);
    }
    // Tested after root stripping, so "/C:/x" is refused even with strip_root.
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return std::nullopt;
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t sep = name.find_first_of("/\\", start);
        const std::string_view comp =
            name.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        if (comp == "..") {
            // With apply_dot_dot, "a/../b" gives {"b"}, but "a/../../b" is refused because nothing
            // is left to pop.
            if (!rule.apply_dot_dot || out.empty()) return std::nullopt;
            out.pop_back();
        } else if (!comp.empty() && comp != ".") {
            out.emplace_back(comp);
        }
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    return out;
}

bool is_safe_entry_name(std::string_view name, EntryNameRule rule) {
    return entry_path_components(name, rule).has_value();
}

// An empty result means either a refused name or one without components, such as "./".
std::vector<std::string> entry_name_components(std::string_view name) {
    auto components = entry_path_components(name);
    return components ? std::move(*components) : std::vector<std::string>{};
}

}  // namespace vantrel::platform
