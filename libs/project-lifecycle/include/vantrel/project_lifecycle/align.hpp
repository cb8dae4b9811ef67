#pragma once
// Index alignment with the layout: project.json is the authority on which ULID names which path.
// The alignment walks the layout once and changes only the index rows that disagree with it:
// re-keys a row to the layout's ULID, moves a row onto the path the layout gives it, seeds a
// missing folder row, and indexes a layout file the index has no row for. It never fails as a
// whole; every node it cannot align is logged and left alone. Runs on the caller's thread with
// the caller's connection.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/db_index/sqlite.hpp"
#include "vantrel/project_lifecycle/file_index.hpp"
#include "vantrel/project_manager/layout.hpp"

namespace vantrel::project_lifecycle {

/// One node of the layout, in pre-order.
struct LayoutEntry {
    std::string path;
    std::string ulid;
    std::optional<std::string> section_type;
    /// "folder", "document", "canvas" or "image".
    std::string kind;
    /// The enclosing node's ulid; none at the top level.
    std::optional<std::string> parent_ulid;
};

/// The layout's nodes in pre-order. A node whose path is not a safe layout path is left out with
/// its subtree: it is never joined to the project root.
std::vector<LayoutEntry> layout_entries(const project_manager::ProjectLayout& layout);
/// Path -> ULID over the entries; a later entry wins a shared path.
LayoutIds layout_ids_of(const std::vector<LayoutEntry>& entries);

/// Aligns the index with the entries and answers the number of changes (re-keys, re-paths,
/// seeded folders, newly indexed files). When `indexed` is given, the project-relative path of
/// every file the alignment indexed is added to it. With `pending`, the bodies of the documents it
/// indexes are added there for the caller to write (those held are written before a re-key). Never
/// throws.
std::size_t align_index_with_layout(db_index::Connection& conn, const std::filesystem::path& root,
                                    const std::vector<LayoutEntry>& entries,
                                    std::unordered_set<std::string>* indexed = nullptr,
                                    db_index::PendingFtsBodies* pending = nullptr);
/// Gives every entry's row the entry's parent as its parent link (none when the index has no row
/// for the parent), so that a search limited to a folder walks the binder's folders. Never throws.
void align_parents_with_layout(db_index::Connection& conn, const std::vector<LayoutEntry>& entries);
/// Loads project.json, aligns with its entries and then their parent links; 0 when it cannot be
/// loaded. A caller that holds what project.json holds passes it as `layout`, and the file is not
/// read again. Never throws.
std::size_t align_index(db_index::Connection& conn, const std::filesystem::path& root,
                        const project_manager::ProjectLayout* layout = nullptr);
/// The same with the entries of the layout (layout_entries) the caller holds. Never throws.
std::size_t align_index(db_index::Connection& conn, const std::filesystem::path& root,
                        const std::vector<LayoutEntry>& entries);
/// The same with the place of every row (list_node_places) the caller has just read.
std::size_t align_index(db_index::Connection& conn, const std::filesystem::path& root,
                        const std::vector<LayoutEntry>& entries, std::vector<db_index::NodePlace> places);

}  // namespace vantrel::project_lifecycle
