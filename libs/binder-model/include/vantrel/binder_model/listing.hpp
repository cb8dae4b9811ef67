#pragma once
// The binder as the front-end sees it: the node record of listings, creation and rename answers,
// the metadata row of the enriched listing, the answer of move/trash/restore, and the walk of the
// tree in display order.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/binder_model/tree.hpp"

namespace vantrel::binder_model {

struct BinderNodeDto {
    std::string ulid;
    std::string kind;
    std::string title;
    std::optional<std::string> parent_ulid;
    std::uint64_t order = 0;
    bool trashed = false;
    /// Project-relative, "/" separators; empty when the path cannot be built.
    std::string disk_path;
    std::string scope;
    /// Only for a canvas whose file names a non-empty kind.
    std::optional<std::string> canvas_kind;
    std::optional<std::string> section_type;
    /// A document or canvas whose file is not on disk (deleted by another program): it stays
    /// listed, as a snapshot can bring it back, and is marked.
    bool missing = false;

    bool operator==(const BinderNodeDto&) const = default;
};

/// Keys ulid, kind, title, parent_ulid (null at the top level), order, trashed, disk_path, scope,
/// then canvas_kind and section_type only when set.
nlohmann::ordered_json to_json(const BinderNodeDto& dto);

struct BinderNodeMetaDto {
    std::string ulid;
    std::string kind;
    std::string title;
    std::optional<std::string> parent_ulid;
    std::uint64_t order = 0;
    bool trashed = false;
    std::string disk_path;
    std::string scope;
    std::optional<std::string> synopsis;
    std::optional<std::string> label;
    std::optional<std::string> status;
    std::optional<std::uint32_t> word_count;

    bool operator==(const BinderNodeMetaDto&) const = default;
};

/// The eight shared keys, then synopsis, label, status, word_count, target (null), deadline (null).
nlohmann::ordered_json to_json(const BinderNodeMetaDto& dto);

/// The answer of move, trash and restore.
struct NodeMoveResult {
    std::string ulid;
    std::string old_disk_path;
    std::string new_disk_path;

    bool operator==(const NodeMoveResult&) const = default;
};

/// Keys ulid, old_disk_path, new_disk_path.
nlohmann::ordered_json to_json(const NodeMoveResult& result);

/// The record of one node. A canvas's kind is read from its file under the project root (any
/// failure gives none). Never fails.
BinderNodeDto node_to_dto(const BinderTree& tree, const BinderNode& node);
/// The eight shared values only (no file access); the index fields are left empty.
BinderNodeMetaDto node_to_meta_dto(const BinderTree& tree, const BinderNode& node);

/// The canvas kind named by a canvas file's text: the non-empty string header.kind, else none.
std::optional<std::string> canvas_kind_of_text(std::string_view text);

/// Copies of every node reachable from the top level, depth-first pre-order, children in list
/// order. Unknown ulids are skipped with everything below them; trashed nodes that are still
/// listed are included.
std::vector<BinderNode> nodes_in_tree_order(const BinderTree& tree);
/// The same nodes as pointers into the tree, valid while it is not changed.
std::vector<const BinderNode*> node_refs_in_tree_order(const BinderTree& tree);

/// The persistent form of one level of the tree (none = the top level) and everything below it:
/// reachable, non-trashed records whose parent is `parent`, stably sorted by order, each ulid
/// once, with "/"-joined paths (empty when a path cannot be built). One walk of the tree.
std::vector<project_manager::ProjectNode> layout_nodes_from_tree(const BinderTree& tree, const ParentKey& parent);

}  // namespace vantrel::binder_model
