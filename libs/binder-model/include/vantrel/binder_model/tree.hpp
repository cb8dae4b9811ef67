#pragma once
// The open project's binder tree in memory: every document, folder, canvas and image of the
// manuscript and of the story bible, with its parent, its position among its siblings, its name
// on disk and whether it lies in the Trash. No path is stored in a node: a node's project-relative
// path is computed on demand from its own file name and the file names of its ancestors.
//
// The tree has no lock of its own: callers hold the BinderState lock around every read and
// change. None of these functions touches the disk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vantrel/project_manager/layout.hpp"

namespace vantrel::binder_model {

/// The node kinds, numbered 0..3 as stored: document, folder, canvas, image.
using NodeKind = project_manager::NodeKind;

/// "document", "folder", "canvas" or "image".
const char* node_kind_text(NodeKind kind);
/// "Document", "Folder", "Canvas" or "Image".
const char* node_kind_debug(NodeKind kind);

/// The story-bible folder's file name, and the folder that holds trashed nodes.
inline constexpr const char* kStoryBibleFolder = "StoryBible";
inline constexpr const char* kTrashFolder = "Trash";

/// Absent = the top level.
using ParentKey = std::optional<std::string>;

struct BinderNode {
    std::string ulid;
    /// Display title; also the source of the file name when disk_name is unset or empty.
    std::string title;
    /// None for top-level nodes and for trashed nodes.
    std::optional<std::string> parent_ulid;
    /// The name on disk when it differs from the sanitised title: without the extension for
    /// documents and canvases, the whole name for folders and images.
    std::optional<std::string> disk_name;
    /// Free-text section type ("" is a value).
    std::optional<std::string> section_type;
    /// Position among its siblings.
    std::uint64_t order = 0;
    bool trashed = false;
    /// Set when the node was trashed from inside the StoryBible folder (memory only).
    bool trashed_from_bible = false;
    NodeKind kind = NodeKind::Document;

    bool operator==(const BinderNode&) const = default;
};

struct BinderTree {
    /// The project folder (absolute).
    std::filesystem::path root;
    /// Every record, keyed by its ulid.
    std::unordered_map<std::string, BinderNode> nodes;
    /// The ordered child list of each parent; the absent key holds the top-level nodes.
    std::unordered_map<ParentKey, std::vector<std::string>> children;

    /// The record, or nullptr.
    const BinderNode* find(const std::string& ulid) const;
    BinderNode* find(const std::string& ulid);
};

/// The error of the tree operations.
class TreeError : public std::runtime_error {
public:
    enum class Kind { NotFound, InvalidMove, CannotTrashRoot, AlreadyExists };

    static TreeError not_found(std::string ulid);
    static TreeError invalid_move();
    static TreeError cannot_trash_root();
    static TreeError already_exists(std::string path);

    Kind kind() const noexcept { return kind_; }
    /// The ulid of NotFound, the path of AlreadyExists, empty otherwise.
    const std::string& payload() const noexcept { return payload_; }
    /// "Node not found: <ulid>", "Cannot move a node into itself or its own descendant",
    /// "Cannot trash the root or Trash folder", "Node already exists at path: <path>".
    std::string display() const { return what(); }
    /// The message of the command error record: as the display text, except AlreadyExists,
    /// which reads "Already exists: <path>".
    std::string command_message() const;

private:
    TreeError(Kind kind, std::string payload, const std::string& text);
    Kind kind_;
    std::string payload_;
};

/// An empty tree for a project folder (project open fills it with insert_node).
BinderTree new_node_maps(const std::filesystem::path& project_root);

/// Appends the record at the end of its parent's child list (order = the list's length before),
/// stores it, and answers its relative path. The record is stored before the path is computed, so
/// a missing ancestor throws NotFound with the record already in the tree.
std::filesystem::path insert_node(BinderTree& tree, BinderNode node);
/// Stores the record as insert_node does and answers whether its path can be made (every
/// ancestor is in the tree and the chain has no cycle), without making it: where insert_node
/// throws NotFound, this answers false, the record stored.
bool add_node(BinderTree& tree, BinderNode node);
/// Removes one record, every occurrence of its ulid in every child list, and its own child list.
/// Descendants' records stay (unreachable). Throws NotFound and changes nothing when absent.
void remove_node(BinderTree& tree, const std::string& ulid);

/// The project-relative path of a node ("Trash/<name>" for a trashed one). Throws NotFound for
/// the node or a missing ancestor.
std::filesystem::path node_disk_path(const BinderTree& tree, const std::string& ulid);
/// The same for a record that need not be in the tree (its ancestors are looked up in the tree).
std::filesystem::path node_path_from_record(const BinderTree& tree, const BinderNode& node);
/// root / node_disk_path.
std::filesystem::path node_abs_path(const BinderTree& tree, const std::string& ulid);
/// The live document whose project-relative path, in path_text form, is exactly `rel`: trashed
/// nodes, other kinds and nodes with no path (a missing ancestor) never match. When several
/// match, any one of them. Never throws.
std::optional<std::string> find_document_at(const BinderTree& tree, std::string_view rel);

/// The node's own file or folder name: disk_name (or the sanitised title) plus ".md" for a
/// document, ".flow.json" for a canvas, nothing for a folder or an image.
std::string node_file_name(const BinderNode& node);
/// A title made safe as a file name: Unicode white space trimmed at both ends, NUL " * / : < > ?
/// \ | each replaced by "-", then "." trimmed at both ends. The result may be empty. The same rule
/// on every platform, since a project moves between machines.
std::string sanitize_node_name(std::string_view title);
/// The extension ".md", ".flow.json" or "" of a kind's files.
const char* kind_extension(NodeKind kind);

/// The child list of a parent (absent = the top level), or nullptr.
const std::vector<std::string>* children_of(const BinderTree& tree, const ParentKey& parent);
/// The parent's children in list order, without unknown ulids and trashed nodes.
std::vector<BinderNode> live_children(const BinderTree& tree, const std::string& parent);
/// Appends (ulid, parent) of the node and its live descendants in pre-order; nothing when the
/// node is unknown or trashed.
void collect_live_subtree(const BinderTree& tree, const std::string& ulid,
                          std::vector<std::pair<std::string, std::optional<std::string>>>& out);

/// The first top-level folder whose file name is exactly "StoryBible".
std::optional<std::string> find_story_bible_folder(const BinderTree& tree);
/// Whether a place (absent = top level, never inside) is the story-bible folder or below it.
bool is_in_story_bible(const BinderTree& tree, const ParentKey& ulid);
/// Whether `node` is `ancestor` or lies below it.
bool is_same_or_descendant(const BinderTree& tree, const std::string& ancestor, const std::string& node);

/// The path's components joined with "/" (non-UTF-8 bytes shown as U+FFFD).
std::string path_text(const std::filesystem::path& relative);
/// "bible" when the first component of the relative path is exactly "StoryBible", else
/// "manuscript".
const char* scope_of_path(const std::filesystem::path& relative);
/// False for byte-equal paths; otherwise true when the component sequences differ (repeated
/// separators and inner "." components make no difference; ".." is kept as a component).
bool paths_differ(const std::filesystem::path& a, const std::filesystem::path& b);

/// Finds or inserts (tree only) folder records for each "/"-prefix of a project-relative folder
/// path and answers the deepest folder's ulid; none for an empty path. Trailing slashes are
/// dropped and a backslash reads as a slash.
std::optional<std::string> ensure_folder_path(BinderTree& tree, std::string_view folder_path);

}  // namespace vantrel::binder_model
