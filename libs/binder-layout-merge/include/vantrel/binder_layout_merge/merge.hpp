#pragma once
// Three-way merge of two binder layouts (project.json) changed independently on two machines,
// against the last layout both agreed on. Pure: no files, no locks, never fails; every choice
// it had to make is reported as a structural conflict.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/document_revision/revision.hpp"
#include "vantrel/project_manager/layout.hpp"

namespace vantrel::binder_layout_merge {

using project_manager::NodeKind;
using project_manager::ProjectLayout;
using project_manager::ProjectNode;
using RevVector = document_revision::RevVector;
/// Document ulid -> the revision vector of that document's copy.
using DocRevs = std::map<std::string, RevVector>;

struct StructuralConflict {
    enum class Kind { DeleteVsEdit, FieldConflict, ReorderConflict, Orphaned, ParentCycle, NoAncestor, UnknownProvenance };
    Kind kind;
    /// The node (DeleteVsEdit, FieldConflict, Orphaned, ParentCycle).
    std::optional<std::string> ulid;
    /// The parent whose children were reordered on both sides (ReorderConflict; none = top level).
    std::optional<std::string> parent;

    static StructuralConflict delete_vs_edit(std::string u) { return {Kind::DeleteVsEdit, std::move(u), {}}; }
    static StructuralConflict field_conflict(std::string u) { return {Kind::FieldConflict, std::move(u), {}}; }
    static StructuralConflict reorder_conflict(std::optional<std::string> p) { return {Kind::ReorderConflict, {}, std::move(p)}; }
    static StructuralConflict orphaned(std::string u) { return {Kind::Orphaned, std::move(u), {}}; }
    static StructuralConflict parent_cycle(std::string u) { return {Kind::ParentCycle, std::move(u), {}}; }
    static StructuralConflict no_ancestor() { return {Kind::NoAncestor, {}, {}}; }

    bool operator==(const StructuralConflict&) const = default;
};

struct LayoutMergeOutcome {
    ProjectLayout layout;
    std::vector<StructuralConflict> conflicts;
};

/// One node's working record.
struct FlatNode {
    std::string path;
    std::optional<std::string> parent;
    std::optional<std::string> section_type;
    NodeKind kind = NodeKind::Document;

    bool operator==(const FlatNode&) const = default;
};

using FlatMap = std::map<std::string, FlatNode>;
using ChildLists = std::map<std::optional<std::string>, std::vector<std::string>>;

/// Pre-order walk; a ulid met twice keeps its last occurrence.
FlatMap flatten_layout(const std::vector<ProjectNode>& nodes);
/// Parent key -> child ulids in array order (the last occurrence of a repeated ulid wins).
ChildLists child_lists(const std::vector<ProjectNode>& nodes);
/// Same parent and same section type.
bool same_placement(const FlatNode& a, const FlatNode& b);
/// Whether the side reordered the base's children (compared on the ulids both hold).
bool order_differs(const std::vector<std::string>& base, const std::vector<std::string>& side);

/// Merges `local` and `remote` against `base` (nullptr: no agreed layout, the local layout comes
/// back unchanged with [NoAncestor]). The other fields come from `local`; `rev` is the join of
/// both sides advanced once for `installation_id`.
LayoutMergeOutcome merge_layout_trees(const ProjectLayout* base, const ProjectLayout& local, const ProjectLayout& remote,
                                      const DocRevs& local_doc_revs, const DocRevs& remote_doc_revs,
                                      const DocRevs& base_doc_revs, const std::string& installation_id);

}  // namespace vantrel::binder_layout_merge
