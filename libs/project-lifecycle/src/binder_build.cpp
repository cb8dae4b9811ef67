#include "vantrel/project_lifecycle/binder_build.hpp"

#include <cstddef>
#include <functional>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "text.hpp"
#include "vantrel/db_index/index_db.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/document_io/extras.hpp"
#include "vantrel/document_io/format.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/project_lifecycle/file_facts.hpp"
#include "vantrel/project_lifecycle/file_index.hpp"
#include "vantrel/project_lifecycle/paths.hpp"
#include "vantrel/project_manager/folder_meta.hpp"

namespace vantrel::project_lifecycle {
namespace fs = std::filesystem;
using detail::ends_with;
namespace bm = binder_model;
namespace pm = project_manager;
using bm::NodeKind;

namespace {

constexpr const char* kBinderBuildTarget = "project_manager";

// Title and disk name part of a layout node.
std::pair<std::string, std::optional<std::string>> title_of(EntryFactsCache& facts, const fs::path& root,
                                                            const pm::ProjectNode& n) {
    // A document the open's walk saw as a file: plainly inside, and its path is names joined by
    // "/" (no empty, "." or ".." part), so its stem is cut from the text as the path would cut it.
    if (n.kind == NodeKind::Document && platform::is_valid_utf8(n.path))
        if (const EntryFacts* walked = facts.walked_document(n.path)) {
            const std::string_view name = std::string_view(n.path).substr(n.path.rfind('/') + 1);
            const std::size_t dot = name.rfind('.');
            const std::string stem(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
            return {walked->title.value_or(stem), stem};
        }
    fs::path rel(n.path);
    if (!rel.has_filename() || !rel.has_stem()) return {n.path, std::nullopt};
    std::string stem = name_text(rel.stem());
    std::optional<fs::path> abs = facts.resolve(root, n.path);
    std::string own = name_text(rel.filename());
    switch (n.kind) {
        case NodeKind::Folder: {
            // A damaged .folder.json, or one without a title: the folder's own name is its title.
            std::optional<std::string> title = abs ? facts.folder(*abs).title : std::nullopt;
            return {title.value_or(own), own};
        }
        case NodeKind::Canvas: {
            std::string stem2 = name_text(rel.stem().stem());
            std::optional<std::string> title = abs ? facts.canvas(*abs).title : std::nullopt;
            return {title.value_or(stem2), stem2};
        }
        case NodeKind::Image: return {stem, own};
        case NodeKind::Document: {
            std::optional<std::string> title = abs ? facts.document(*abs).title : std::nullopt;
            return {title.value_or(stem), stem};
        }
    }
    return {n.path, std::nullopt};
}

}  // namespace

std::string file_name_from_title(std::string_view title) { return bm::sanitize_node_name(title); }

namespace {

// The ids met so far among one list of siblings, as views of the nodes' ids (which outlive it), in
// one block of slots probed in turn. A set with a node per id would leave a small hole between the
// tree's records for every id once it is gone, which the allocator cannot hand back: about 5 MB
// at 100,000 documents, for as long as the project is open.
class SeenIds {
public:
    explicit SeenIds(std::size_t count) {
        std::size_t slots = 16;
        while (slots < 2 * count) slots <<= 1;
        slots_.resize(slots);
    }

    /// False when the id was met before.
    bool insert(std::string_view id) {
        const std::size_t mask = slots_.size() - 1;
        // An id's view is never the empty view: a string's data is never null.
        for (std::size_t i = std::hash<std::string_view>{}(id) & mask;; i = (i + 1) & mask) {
            if (slots_[i].data() == nullptr) {
                slots_[i] = id;
                return true;
            }
            if (slots_[i] == id) return false;
        }
    }

private:
    std::vector<std::string_view> slots_;
};

// Every child shares its parent's id with its siblings: `parent` is one copy for the whole list.
void add_binder_nodes(EntryFactsCache& facts, const fs::path& root, const std::vector<pm::ProjectNode>& nodes,
                      bm::BinderTree& tree, const bm::SharedText& parent) {
    SeenIds seen(nodes.size());
    for (const auto& n : nodes) {
        if (!seen.insert(n.ulid)) continue;
        auto [title, disk_name] = title_of(facts, root, n);
        if (disk_name && *disk_name == file_name_from_title(title)) disk_name.reset();
        bm::BinderNode node;
        node.ulid = n.ulid;
        node.title = std::move(title);
        node.parent_ulid = parent;
        node.disk_name = std::move(disk_name);
        node.section_type = n.section_type;
        node.kind = n.kind;
        // Each node's order is its place among its siblings, as every later insert, move and
        // trash keeps it: a number counted across the whole tree would sort a node added later
        // above siblings that came before it.
        // A node whose path cannot be made (a parent chain broken by a repeated id) keeps no children.
        if (!bm::add_node(tree, std::move(node))) continue;
        if (!n.children.empty()) add_binder_nodes(facts, root, n.children, tree, bm::SharedText(n.ulid));
    }
}

}  // namespace

void build_binder_tree(const fs::path& root, const std::vector<pm::ProjectNode>& nodes, bm::BinderTree& tree,
                       const std::optional<std::string>& parent, EntryFactsCache* facts) {
    EntryFactsCache own;
    add_binder_nodes(facts ? *facts : own, root, nodes, tree, bm::SharedText(parent));
}

bm::BinderNode trashed_node(std::string ulid, std::string title, std::string_view path, NodeKind kind, bool from_bible) {
    std::string_view name = path;
    if (std::size_t slash = path.rfind('/'); slash != std::string_view::npos) name = path.substr(slash + 1);
    std::string stem(name);
    if (kind == NodeKind::Document && ends_with(name, ".md")) stem.resize(name.size() - 3);
    if (kind == NodeKind::Canvas && ends_with(name, ".flow.json")) stem.resize(name.size() - 10);
    bm::BinderNode node;
    node.ulid = std::move(ulid);
    node.title = title.empty() ? stem : std::move(title);
    node.disk_name = stem;
    node.order = 0;
    node.trashed = true;
    node.trashed_from_bible = from_bible;
    node.kind = kind;
    return node;
}

bool live_node_holds(const bm::BinderTree& tree, const std::string& ulid, std::string_view path) {
    const bm::BinderNode* live = tree.find(ulid);
    if (!live || live->trashed) return false;
    std::string held;
    try {
        held = bm::path_text(bm::node_disk_path(tree, ulid));
    } catch (const bm::TreeError&) {
        // The live node's path cannot be built: the warning below names it without one.
    }
    logging::warn(kBinderBuildTarget,
                  "trash reconcile: {} claims ulid {}, already held by the live node {} — keeping the live node and "
                  "leaving the trashed copy out of the tree",
                  path, ulid, held);
    return true;
}

namespace {

NodeKind kind_from_row(const std::string& kind) {
    if (kind == "image") return NodeKind::Image;
    if (kind == "folder") return NodeKind::Folder;
    if (kind == "canvas") return NodeKind::Canvas;
    return NodeKind::Document;
}

void add_trashed(bm::BinderTree& tree, bm::BinderNode node) {
    std::string ulid = node.ulid;
    try {
        bm::insert_node(tree, std::move(node));
    } catch (const bm::TreeError&) {
        // Trashed nodes have no parent, so no ancestor can be missing; the record is stored anyway.
    }
    if (auto* stored = tree.find(ulid)) stored->order = 0;
}

// Adds the trashed nodes the index knows, by the rows under Trash/ whose files still exist; the
// paths added go into `listed`.
std::size_t from_index(const fs::path& root, const fs::path& cache, db_index::Connection* index, bm::BinderTree& tree,
                       std::unordered_set<std::string>& listed) {
    std::vector<db_index::NodeRow> rows;
    try {
        if (index) {
            rows = db_index::list_trashed_nodes(*index);
        } else {
            db_index::Connection conn = db_index::open_index(cache / "index.sqlite");
            rows = db_index::list_trashed_nodes(conn);
        }
    } catch (const db_index::IndexError&) {
        // An index that cannot be read gives no trashed nodes; the scan of Trash/ still lists its files.
        return 0;
    }
    std::size_t added = 0;
    for (const auto& row : rows) {
        auto abs = resolve_inside(root, row.disk_path);
        std::error_code ec;
        if (!abs || !fs::exists(fs::status(*abs, ec))) continue;
        if (live_node_holds(tree, row.ulid, row.disk_path)) continue;
        const bool bible = row.scope == "bible" || (row.entry_type && !row.entry_type->empty());
        if (tree.find(row.ulid) || !listed.insert(row.disk_path).second) continue;
        add_trashed(tree, trashed_node(row.ulid, row.title, row.disk_path, kind_from_row(row.kind), bible));
        ++added;
    }
    if (added > 0) logging::info(kBinderBuildTarget, "reconciled {} trashed node(s) from index on open", added);
    return added;
}

// Adds a trashed node for every document and canvas directly in Trash/ that `listed` lacks.
void from_folder(const fs::path& root, bm::BinderTree& tree, const std::unordered_set<std::string>& listed) {
    std::error_code ec;
    fs::directory_iterator it(root / "Trash", ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        std::error_code fe;
        if (!fs::is_regular_file(fs::status(it->path(), fe))) continue;
        std::string name = name_text(it->path().filename());
        if (name.starts_with(".")) continue;
        std::string path = "Trash/" + name;
        if (listed.contains(path) || !is_inside_root(root, it->path())) continue;
        NodeKind kind;
        std::string ulid;
        bool bible = false;
        if (name.size() >= 10 && ends_with(name, ".flow.json")) {
            kind = NodeKind::Canvas;
            ulid = platform::new_ulid();
        } else if (name.size() >= 3 && ends_with(name, ".md")) {
            kind = NodeKind::Document;
            try {
                std::string head = detail::read_file_head(it->path().string(), 8192);
                ulid = document_io::quick_id(head).value_or("");
                bible = document_io::quick_field(head, "type:").has_value();
            } catch (const std::system_error& e) {
                logging::warn(kBinderBuildTarget, "trash reconcile: could not read {}: {}", platform::path_to_text(it->path()),
                              e.code().message());
            }
            if (ulid.empty()) ulid = platform::new_ulid();
        } else {
            continue;
        }
        if (live_node_holds(tree, ulid, path)) continue;
        // Another trashed file with the same id (a copy trashed too) is listed under an id of its own.
        if (tree.find(ulid)) ulid = platform::new_ulid();
        add_trashed(tree, trashed_node(ulid, "", path, kind, bible));
    }
}

}  // namespace

void reconcile_trashed_nodes(const fs::path& root, const std::optional<fs::path>& cache, bm::BinderTree& tree,
                             db_index::Connection* index) {
    std::error_code ec;
    if (!fs::is_directory(fs::status(root / "Trash", ec))) return;
    // The index gives titles and story-bible marks; the folder gives every file the index lost
    // the row of (two writers of the layout, an index restored from elsewhere).
    std::unordered_set<std::string> listed;
    if (cache) from_index(root, *cache, index, tree, listed);
    from_folder(root, tree, listed);
}

}  // namespace vantrel::project_lifecycle
