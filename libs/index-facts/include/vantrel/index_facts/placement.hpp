#pragma once
// Where a node sits in the binder, as the index keeps it: the parent links of the node rows follow
// the binder's folders, so that a search limited to a folder finds the documents inside it.
#include <optional>
#include <string>
#include <vector>

#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/db_index/sqlite.hpp"

namespace vantrel::index_facts {

/// One binder node and its parent (none at the top level). For a folder, the path, title and
/// section type seed its row when the index has none.
struct BinderPlace {
    std::string ulid;
    std::optional<std::string> parent_ulid;
    bool folder = false;
    std::string disk_path;
    std::string title;
    std::optional<std::string> section_type;
};

/// The row the index keeps for a folder: no parent, first place, an empty (not NULL) hash, the
/// scope of its path.
db_index::NodeRow folder_row(const std::string& ulid, const std::string& disk_path, const std::string& title,
                             const std::optional<std::string>& section_type);

/// Gives each node of `places` (parents before their children) its binder parent in the index:
/// a folder the index has no row for (none at its ulid or its path) gets one first. Rows of other
/// nodes are never created here. Throws IndexError; the caller decides on the transaction.
void place_in_index(db_index::Connection& conn, const std::vector<BinderPlace>& places);

}  // namespace vantrel::index_facts
