#include "vantrel/snapshot_service/project_nodes.hpp"

namespace vantrel::snapshot_service {

namespace fs = std::filesystem;

namespace {

bool is_within(const fs::path& root, const fs::path& p) {
    auto r = root.begin(), q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (r->empty() && std::next(r) == root.end()) break;  // trailing separator of the root
        if (q == p.end() || *r != *q) return false;
    }
    return q != p.end();
}

}  // namespace

std::optional<fs::path> confine_node_path(const fs::path& root, std::string_view rel) {
    if (rel.empty() || rel.find('\0') != std::string_view::npos) return std::nullopt;
    if (rel.front() == '/' || rel.front() == '\\') return std::nullopt;
    if (rel.size() >= 2 && rel[1] == ':') return std::nullopt;  // drive prefix such as "C:"
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t sep = rel.find_first_of("/\\", start);
        std::string_view comp = rel.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        if (comp == "..") return std::nullopt;
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    std::error_code ec;
    fs::path canon_root = fs::weakly_canonical(root, ec);
    if (ec) return std::nullopt;
    fs::path target = fs::weakly_canonical(root / fs::path(std::string(rel)), ec);
    if (ec || !is_within(canon_root, target)) return std::nullopt;
    return root / fs::path(std::string(rel));
}

}  // namespace vantrel::snapshot_service
