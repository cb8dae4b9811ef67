#pragma once
// The binder operations shared by the front-end's binder commands and the agents' tools: layout
// write-back into project.json, the node's index row after a path change, listing, creation,
// rename, move, trash, restore, permanent delete, duplication and section types.
//
// Every operation that changes the tree holds the BinderState lock for its whole tree, disk and
// project.json work; the index is locked after the BinderState lock (or after it is released),
// never before it. When a disk step or the project.json save fails, the tree (and any disk step
// already made) is put back, so the tree never holds nodes that do not match the disk.
//
// A library's failure (the tree's, the document store's, a folder record's) leaves these
// operations as it is, and the dispatch and the agents' tool runner answer it with the record its
// type maps to (tree_error_to_command_error for the tree's); only a document that cannot be
// created or copied is told here, as io with the store's whole text.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/binder_model/listing.hpp"
#include "vantrel/binder_model/tree.hpp"
#include "vantrel/command_api/binder_state.hpp"
#include "vantrel/command_api/error.hpp"
#include "vantrel/command_api/search_state.hpp"
#include "vantrel/index_facts/placement.hpp"

namespace vantrel::fs_watcher {
class OwnWriteRegistry;
}

namespace vantrel::command_api {

/// Log target of the binder operations.
inline constexpr const char* kBinderLogTarget = "command_api::binder_tree";

/// The record a tree error is answered with: NotFound -> not_found "Node not found: <ulid>";
/// AlreadyExists -> invalid_input "Already exists: <path>"; the rest -> invalid_input with the
/// tree's text. No details.
CommandError tree_error_to_command_error(const binder_model::TreeError& e);

/// Writes the tree's nodes into <root>/project.json, keeping every other field. Skips the write
/// when the text would not change; otherwise sets version 1 and advances this installation's
/// counter. A project.json that cannot be read or parsed is left untouched (warning logged) and
/// counts as success. False only when the write failed. Call with the BinderState lock held.
bool save_layout(const binder_model::BinderTree& tree);
/// save_layout; false throws CommandError{io, "could not save the project structure (project.json)"}.
void save_layout_checked(const binder_model::BinderTree& tree);

/// The node and the folders above it, as the binder holds them (parents first, the node last);
/// empty when the node or one of its ancestors is missing. Call with the BinderState lock held.
std::vector<index_facts::BinderPlace> binder_places(const binder_model::BinderTree& tree, const std::string& ulid);

/// Brings the node's index row to its new path (and title after a rename) and scope. A document
/// whose file can be read under `root` gets every row it owns derived again from the file at its
/// new path (its title then is the file's, as a rebuild would give it). `places` (from
/// binder_places after a move) then give the row and its folders their binder parents. Never
/// fails: a missing index, row or lock is skipped (a missing row logged).
void sync_node_index(SearchState& search, const std::string& ulid, const std::string& new_path,
                     const std::optional<std::string>& new_title, const std::filesystem::path& root = {},
                     const std::vector<index_facts::BinderPlace>& places = {});

/// The absolute path of a node. Throws CommandError (the poisoned-lock error, "No project open")
/// or the tree's NotFound.
std::filesystem::path node_path_or_error(BinderState& binder, const std::string& ulid);

/// Every node in tree order. Throws CommandError (lock, "No project open").
std::vector<binder_model::BinderNodeDto> list_binder_op(BinderState& binder);
/// The same rows with the index's synopsis, label, status and word count (null without a row or
/// an open index). Locks BinderState, then SearchState.
std::vector<binder_model::BinderNodeMetaDto> list_binder_meta_op(BinderState& binder, SearchState& search);

struct CreateNodeArgs {
    std::optional<std::string> parent_ulid;
    std::string kind;
    std::string title;
    std::optional<std::string> canvas_kind;
};

/// Decodes CreateNodeArgs from an object (kind and title required, unknown keys ignored) or an
/// array of exactly four values in field order. Throws std::invalid_argument with the reason.
CreateNodeArgs decode_create_node_args(const nlohmann::json& j);

/// The text of a new canvas file: sorted keys, two-space indent, no final line break.
std::string canvas_file_text(const std::string& ulid, const std::string& kind, const std::string& title);

/// Creates a document, folder, canvas or (existing) image node at the end of its parent. A folder
/// gets its .folder.json (id and title), recorded in `own_writes` when given.
binder_model::BinderNodeDto create_node_inner(const CreateNodeArgs& args, BinderState& binder,
                                              fs_watcher::OwnWriteRegistry* own_writes = nullptr);

/// Gives a document just created its index rows from its new file, so that
/// search finds it by its title before its first save: queued as a save's refresh is, applied by
/// the next reader of the index at the latest. Never fails.
void index_created_node(BinderState& binder, SearchState& search, const binder_model::BinderNodeDto& node);

/// Gives a node a new title; its file follows when its name comes from the title. The title is
/// also written where the next open reads it: a document's front matter (the conflict-checked
/// save: body and other keys kept, vector advanced; a file changed meanwhile is read again), a
/// folder's .folder.json (its id and synopsis kept). Each such write is recorded in `own_writes`
/// when given. A failed title write undoes the rename and answers the document error.
binder_model::BinderNodeDto rename_node_op(const std::string& ulid, const std::string& new_title,
                                           BinderState& binder, SearchState& search,
                                           fs_watcher::OwnWriteRegistry* own_writes = nullptr);
/// Moves a node under a new parent (none = top level) at a position among the other siblings.
binder_model::NodeMoveResult move_node_inner(const std::string& ulid, const std::optional<std::string>& new_parent,
                                             std::uint64_t position, BinderState& binder, SearchState& search);
/// Moves a node with its subtree into Trash/ (a free name there when its own is taken).
binder_model::NodeMoveResult trash_node_inner(const std::string& ulid, BinderState& binder, SearchState& search);
/// Brings a trashed node back to the top level, or under the story-bible folder when it came from
/// there. A node that is not in the Trash is refused (invalid_input).
binder_model::NodeMoveResult restore_node_inner(const std::string& ulid, BinderState& binder, SearchState& search);
/// Removes a node's file or folder (inside the project only, links not followed), the node, and
/// the index rows of it and its live subtree. The index purge runs whatever happened before.
void delete_node_permanent_op(const std::string& ulid, BinderState& binder, SearchState& search);

/// The body of the duplicate command: checks, copy name in the target, then the copy. Answers
/// the root copy's ulid.
std::string duplicate_node_op(const std::string& src_ulid, const std::optional<std::string>& target_parent,
                              const std::string& locale, BinderState& binder, SearchState& search);
/// Copies the live subtree of `src_ulid` under `target_parent` with the root copy named
/// `copy_name`; index rows carry `scope`; folders get .folder.json when `folder_meta` is on.
std::string duplicate_node_inner(const std::string& src_ulid, const std::string& copy_name, const std::string& scope,
                                 bool folder_meta, const std::optional<std::string>& target_parent,
                                 BinderState& binder, SearchState& search);
/// The story-bible twin: the target is a project-relative folder path whose folder records are
/// found or created in the tree.
std::string duplicate_bible_node_inner(const std::string& src_ulid, const std::string& copy_name,
                                       const std::string& scope, bool folder_meta, const std::string& target_folder,
                                       BinderState& binder, SearchState& search);

/// Sets (or clears, with none) a node's section type in the tree, project.json and its index row.
void set_section_type_op(const std::string& ulid, const std::optional<std::string>& section_type,
                         BinderState& binder, SearchState& search);

}  // namespace vantrel::command_api
