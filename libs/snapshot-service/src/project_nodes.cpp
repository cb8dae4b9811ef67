/*
 * Turns a relative path given as text into a path under the root, or into nothing, first by
 * looking at the text and then by resolving it on disk.
 */
#include "vantrel/snapshot_service/project_nodes.hpp"

#include "vantrel/platform/paths.hpp"

namespace vantrel::snapshot_service {

namespace fs = std::filesystem;

std::optional<fs::path> confine_node_path(const fs::path& root, std::string_view rel) {
    if (rel.empty() || rel.find('\0') != std::string_view::npos) return std::nullopt;
    if (rel.front() == '/' || rel.front() == '\\') return std::nullopt;
    if (rel.size() >= 2 && rel[1] == ':') return std::nullopt;  // drive prefix such as "C:"
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t sep = rel.find_first_of("/\\", start);
        std::string_view comp = rel.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        // Whole components are compared, so "a/..b" passes while "a/../b" and "a\..\b" are
        // refused.
        if (comp == "..") return std::nullopt;
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    std::error_code ec;
    fs::path canon_root = fs::weakly_canonical(root, ec);
    if (ec) return std::nullopt;
    // Resolving follows links in the part that exists, so a link leading out of the root is
    // caught; the file itself may still be missing.
    fs::path target = fs::weakly_canonical(root / fs::path(std::string(rel)), ec);
    if (ec || !platform::is_within(target, canon_root, platform::RootItself::Outside)) return std::nullopt;
    return root / fs::path(std::string(rel));
}

}  // namespace vantrel::snapshot_service
