/*
 * Turns the binder tree into flat listings, nested layouts and JSON. Flat listings and layouts
 * both start from the same pre-order walk over the child lists; the layout then regroups what it
 * met by parent and builds nested levels from that. Transfer objects take their path and scope
 * from the parent chain, and a node whose chain is broken is still reported, with an empty disk
 * path. The tree is read and not changed here, while the disk is consulted for a canvas's kind and
 * for whether a file is missing.
 */
#include "vantrel/binder_model/listing.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "vantrel/util_io/util_io.hpp"
#include "vantrel/platform/json.hpp"

namespace vantrel::binder_model {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// ordered_json keeps keys in the order they are first assigned, so the sequence of these lines is
// the key order in the output of both node forms. A top-level node gets an explicit null
// parent_ulid instead of losing the key.
void shared_keys(ordered_json& j, const std::string& ulid, const std::string& kind, const std::string& title,
                 const std::optional<std::string>& parent, std::uint64_t order, bool trashed,
                 const std::string& disk_path, const std::string& scope) {
    j["ulid"] = ulid;
    j["kind"] = kind;
    j["title"] = title;
    j["parent_ulid"] = parent ? ordered_json(*parent) : ordered_json(nullptr);
    j["order"] = order;
    j["trashed"] = trashed;
    j["disk_path"] = disk_path;
    j["scope"] = scope;
}

template <class T>
ordered_json opt_json(const std::optional<T>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

// On failure the error code is dropped and out keeps its former content, so the result must be
// tested before out is used.
bool read_file(const fs::path& p, std::string& out) {
    std::error_code ec;
    auto bytes = util_io::read_whole_file(p, ec);
    if (!bytes) return false;
    out = std::move(*bytes);
    return true;
}

}  // namespace

ordered_json to_json(const BinderNodeDto& d) {
    ordered_json j = ordered_json::object();
    shared_keys(j, d.ulid, d.kind, d.title, d.parent_ulid, d.order, d.trashed, d.disk_path, d.scope);
    // These three keys are left out when there is nothing to say, unlike the meta form below,
    // which writes null for an empty optional. A reader has to treat an absent "missing" as false.
    if (d.canvas_kind) j["canvas_kind"] = *d.canvas_kind;
    if (d.section_type) j["section_type"] = *d.section_type;
    if (d.missing) j["missing"] = true;
    return j;
}

ordered_json to_json(const BinderNodeMetaDto& d) {
    ordered_json j = ordered_json::object();
    shared_keys(j, d.ulid, d.kind, d.title, d.parent_ulid, d.order, d.trashed, d.disk_path, d.scope);
    j["synopsis"] = opt_json(d.synopsis);
    j["label"] = opt_json(d.label);
    j["status"] = opt_json(d.status);
    j["word_count"] = opt_json(d.word_count);
    j["target"] = nullptr;
    j["deadline"] = nullptr;
    return j;
}

ordered_json to_json(const NodeMoveResult& r) {
    ordered_json j = ordered_json::object();
    j["ulid"] = r.ulid;
    j["old_disk_path"] = r.old_disk_path;
    j["new_disk_path"] = r.new_disk_path;
    return j;
}

// The last argument turns parse exceptions off, so malformed text arrives as a discarded value and
// ends in nullopt like each other mismatch. For example {"header":{"kind":"map"}} gives "map",
// while a numeric or empty kind gives nullopt.
std::optional<std::string> canvas_kind_of_text(std::string_view text) {
    nlohmann::json v = platform::parse_json(text, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    auto h = v.find("header");
    if (h == v.end() || !h->is_object()) return std::nullopt;
    auto k = h->find("kind");
    if (k == h->end() || !k->is_string()) return std::nullopt;
    std::string kind = k->get<std::string>();
    if (kind.empty()) return std::nullopt;
    return kind;
}

BinderNodeMetaDto node_to_meta_dto(const BinderTree& tree, const BinderNode& node) {
    BinderNodeMetaDto d;
    d.ulid = node.ulid;
    d.kind = node_kind_text(node.kind);
    d.title = node.title;
    d.parent_ulid = node.parent_ulid;
    d.order = node.order;
    d.trashed = node.trashed;
    // A missing or cyclic ancestor makes the path lookup throw before disk_path is assigned. The
    // empty disk_path then marks the node as having no place on disk, and node_to_dto relies on
    // that mark.
    try {
        fs::path rel = node_path_from_record(tree, node);
        d.disk_path = path_text(rel);
        d.scope = scope_of_path(rel);
    } catch (const TreeError&) {
        d.scope = "manuscript";
    }
    return d;
}

BinderNodeDto node_to_dto(const BinderTree& tree, const BinderNode& node) {
    BinderNodeMetaDto m = node_to_meta_dto(tree, node);
    BinderNodeDto d;
    d.ulid = std::move(m.ulid);
    d.kind = std::move(m.kind);
    d.title = std::move(m.title);
    d.parent_ulid = std::move(m.parent_ulid);
    d.order = m.order;
    d.trashed = m.trashed;
    d.disk_path = std::move(m.disk_path);
    d.scope = std::move(m.scope);
    d.section_type = node.section_type;
    // A non-empty disk_path shows that the path lookup succeeded once for this same record, so
    // repeating it here does not throw. An unreadable file just leaves canvas_kind unset.
    if (node.kind == NodeKind::Canvas && !d.disk_path.empty()) {
        std::string text;
        if (read_file(tree.root / node_path_from_record(tree, node), text)) d.canvas_kind = canvas_kind_of_text(text);
    }
    if ((node.kind == NodeKind::Document || node.kind == NodeKind::Canvas) && !d.disk_path.empty() &&
        !tree.root.empty()) {
        // symlink_status looks at the link itself, so a link whose target is gone still counts as
        // present. Errors other than "not found" give another file type and therefore do not
        // report the node as missing.
        std::error_code ec;
        d.missing = fs::symlink_status(tree.root / node_path_from_record(tree, node), ec).type() ==
                    fs::file_type::not_found;
    }
    return d;
}

namespace {

// Pre-order walk of the child lists from the top level; a ulid already on the current branch is
// not entered again, so a damaged tree cannot make the walk endless.
template <class Visit>
void walk(const BinderTree& tree, const ParentKey& parent, std::unordered_set<std::string>& branch, Visit& visit) {
    const auto list = children_of(tree, parent);
    if (!list) return;
    for (const auto& u : *list) {
        const BinderNode* rec = tree.find(u);
        if (!rec || branch.contains(u)) continue;
        visit(*rec);
        // The ulid is on the branch just while its own children are walked. Erasing it afterwards
        // means a record listed in two places is visited twice; what is stopped is a record below
        // itself.
        branch.insert(u);
        walk(tree, ParentKey(u), branch, visit);
        branch.erase(u);
    }
}

}  // namespace

std::vector<BinderNode> nodes_in_tree_order(const BinderTree& tree) {
    std::vector<BinderNode> out;
    for (const BinderNode* n : node_refs_in_tree_order(tree)) out.push_back(*n);
    return out;
}

// The pointers lead into the tree's own records, so they must not be kept past the removal of a
// record or the end of the tree. nodes_in_tree_order copies the records for callers that need to
// keep them.
std::vector<const BinderNode*> node_refs_in_tree_order(const BinderTree& tree) {
    std::vector<const BinderNode*> out;
    std::unordered_set<std::string> branch;
    auto visit = [&](const BinderNode& n) { out.push_back(&n); };
    walk(tree, std::nullopt, branch, visit);
    return out;
}

namespace {

using Buckets = std::unordered_map<ParentKey, std::vector<const BinderNode*>>;

std::vector<project_manager::ProjectNode> build_level(const BinderTree& tree, Buckets& buckets,
                                                      const ParentKey& parent) {
    std::vector<project_manager::ProjectNode> out;
    auto it = buckets.find(parent);
    if (it == buckets.end()) return out;
    // The bucket is taken out before the recursion, so each parent is expanded at most once.
    // Records whose parent links form a loop find no bucket the second time, and the recursion
    // ends.
    std::vector<const BinderNode*> level = std::move(it->second);
    buckets.erase(it);
    // Records with equal order keep the sequence in which the walk met them, which makes the
    // result repeatable.
    std::stable_sort(level.begin(), level.end(),
                     [](const BinderNode* a, const BinderNode* b) { return a->order < b->order; });
    std::unordered_set<std::string> taken;
    for (const BinderNode* rec : level) {
        // The walk can meet a record more than once, so its bucket may hold repeats; the first one
        // after sorting is kept.
        if (!taken.insert(rec->ulid).second) continue;
        project_manager::ProjectNode pn;
        pn.ulid = rec->ulid;
        pn.kind = rec->kind;
        try {
            pn.path = path_text(node_path_from_record(tree, *rec));
        } catch (const TreeError&) {
            pn.path.clear();
        }
        pn.children = build_level(tree, buckets, ParentKey(rec->ulid));
        pn.section_type = rec->section_type;
        out.push_back(std::move(pn));
    }
    return out;
}

}  // namespace

std::vector<project_manager::ProjectNode> layout_nodes_from_tree(const BinderTree& tree, const ParentKey& parent) {
    // One walk groups the reachable live records by their parent; each level is then sorted and
    // deduplicated on its own. Equivalent to re-walking the tree for every level, in linear time.
    Buckets buckets;
    std::unordered_set<std::string> branch;
    auto visit = [&](const BinderNode& n) {
        // Grouping goes by the record's own parent_ulid, not by the list it was found in. Children
        // of a trashed record do get a bucket, but as that record is in none itself, they appear
        // only when the layout is asked for with that record as parent.
        if (!n.trashed) buckets[n.parent_ulid].push_back(&n);
    };
    walk(tree, std::nullopt, branch, visit);
    return build_level(tree, buckets, parent);
}

}  // namespace vantrel::binder_model
