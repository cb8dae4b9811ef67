#pragma once
// The in-memory binder tree of an opened project, built from project.json's node tree with the
// titles read from the files themselves, and completed with the trashed nodes (which live in
// Trash/ and are not part of the layout). Reads files, writes nothing; runs on the caller's thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/binder_model/tree.hpp"
#include "vantrel/db_index/sqlite.hpp"
#include "vantrel/project_lifecycle/file_facts.hpp"
#include "vantrel/project_manager/layout.hpp"

namespace vantrel::project_lifecycle {

/// The file name a title gives (the binder's sanitising rule: trimmed, NUL " * / : < > ? \ |
/// replaced by "-", dots trimmed at both ends).
std::string file_name_from_title(std::string_view title);

/// Adds one binder node per layout node below `parent` (none = the top level), in pre-order,
/// each with its place among its siblings as its order. A ULID repeated among siblings is skipped
/// with its subtree (and takes no place); a node whose insert fails loses its subtree. Nodes whose
/// path does not stay inside the project are not read. The titles are taken from `facts` where
/// the open has read the files already (and kept there when it is given).
void build_binder_tree(const std::filesystem::path& root, const std::vector<project_manager::ProjectNode>& nodes,
                       binder_model::BinderTree& tree, const std::optional<std::string>& parent,
                       EntryFactsCache* facts = nullptr);

/// A trashed node for a file or folder under Trash/: titled `title`, or its stem when empty.
binder_model::BinderNode trashed_node(std::string ulid, std::string title, std::string_view path,
                                      binder_model::NodeKind kind, bool from_bible);
/// True (logged) when a live node of the tree already holds `ulid`.
bool live_node_holds(const binder_model::BinderTree& tree, const std::string& ulid, std::string_view path);

/// Adds the trashed nodes to the tree: from the index in the cache folder (rows under Trash/
/// whose files still exist, with their titles), then from a scan of Trash/ for every ".md" and
/// ".flow.json" file directly in it that no row named, so every such file is listed. A node trashed from the story bible (the index row's
/// scope or entry type, or the entry's own "type:" field) is marked so, so that a restore brings
/// it back to the story bible. `index`, when given, is a connection to that index already open
/// (the open's own), read instead of opening one. Never fails.
void reconcile_trashed_nodes(const std::filesystem::path& root, const std::optional<std::filesystem::path>& cache,
                             binder_model::BinderTree& tree, db_index::Connection* index = nullptr);

}  // namespace vantrel::project_lifecycle
