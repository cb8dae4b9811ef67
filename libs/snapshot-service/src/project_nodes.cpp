#include "vantrel/snapshot_service/project_nodes.hpp"

#include <fstream>
#include <sstream>

#include "vantrel/platform/json.hpp"

namespace vantrel::snapshot_service {

namespace fs = std::filesystem;

namespace {

const nlohmann::json* find_in(const nlohmann::json& nodes, std::string_view ulid, int depth) {
    if (!nodes.is_array() || depth > 256) return nullptr;
    for (const auto& n : nodes) {
        if (!n.is_object()) continue;
        auto u = n.find("ulid");
        if (u != n.end() && u->is_string() && u->get_ref<const std::string&>() == ulid) return &n;
        auto c = n.find("children");
        if (c != n.end())
            if (const auto* hit = find_in(*c, ulid, depth + 1)) return hit;
    }
    return nullptr;
}

bool is_within(const fs::path& root, const fs::path& p) {
    auto r = root.begin(), q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (r->empty() && std::next(r) == root.end()) break;  // trailing separator of the root
        if (q == p.end() || *r != *q) return false;
    }
    return q != p.end();
}

}  // namespace

std::optional<std::string> find_node_path(const fs::path& root, std::string_view ulid) {
    std::ifstream in(root / "project.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    nlohmann::json doc;
    try {
        doc = platform::parse_json_strict(ss.str());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!doc.is_object()) return std::nullopt;
    auto nodes = doc.find("nodes");
    if (nodes == doc.end()) return std::nullopt;
    const nlohmann::json* node = find_in(*nodes, ulid, 0);
    if (!node) return std::nullopt;
    auto p = node->find("path");
    if (p == node->end() || !p->is_string()) return std::nullopt;
    return p->get<std::string>();
}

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
