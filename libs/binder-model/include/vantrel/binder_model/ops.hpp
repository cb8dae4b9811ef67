#pragma once
// The tree changes behind move, trash and restore, and the choice of names for new nodes and
// copies. Tree changes touch no disk; the name choices only look at the disk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/binder_model/tree.hpp"

namespace vantrel::binder_model {

/// Removes every occurrence of `ulid` from the list of `parent` and renumbers the rest 0, 1, 2, ...
void detach_from_list(BinderTree& tree, const ParentKey& parent, const std::string& ulid);
/// Sets `order` of every listed record to its position in the parent's list.
void renumber(BinderTree& tree, const ParentKey& parent);

/// Moves a node (which must be in the tree) under `new_parent` at position
/// min(position, length of the other siblings), renumbering both lists.
void move_in_tree(BinderTree& tree, const std::string& ulid, const ParentKey& new_parent, std::uint64_t position);
/// Detaches a node into the Trash: out of its parent's list (renumbered), trashed set, parent
/// cleared, trashed_from_bible = from_bible. Its own subtree stays attached below it.
void trash_in_tree(BinderTree& tree, const std::string& ulid, bool from_bible);
/// Re-attaches a trashed node at the end of `target`'s list, both trash flags cleared.
void restore_in_tree(BinderTree& tree, const std::string& ulid, const ParentKey& target);

/// True when something exists at folder / (sanitize_node_name(candidate) + extension).
bool file_name_taken(const std::filesystem::path& folder, std::string_view extension, std::string_view candidate);

/// The title a new document, folder or canvas gets under `parent`: the title itself when its
/// path is free on disk, else the trimmed title + " 2" ... " 10000". Throws TreeError when the
/// parent's path cannot be built; none when every candidate is taken.
std::optional<std::string> free_name_search(const BinderTree& tree, const ParentKey& parent, NodeKind kind,
                                            const std::string& title);

/// The name of a copy pasted into `folder`: the title when free there, else "<title> Copy",
/// "<title> Copy 2", ... ("Copia" when the locale starts with the bytes "es").
std::string copy_file_name(const std::filesystem::path& folder, const std::string& title, NodeKind kind,
                           std::string_view locale);

/// The extension of an image name: the text after the last "." when that "." is not the first
/// character; empty otherwise.
std::string image_extension(std::string_view name);
/// The title of an image node created from a path argument: its last component (the whole
/// argument when it has none).
std::string image_title_from_argument(const std::string& argument);
/// Whether an image argument may name a file: relative, no "..", and resolving (links followed)
/// inside the project root.
bool image_argument_inside_project(const std::filesystem::path& project_root, const std::filesystem::path& parent_dir,
                                   const std::string& argument);

/// The base name (disk_name form) for attempt n >= 2 of a node's current name, used when a
/// name is already taken at the destination: "Chapter 1" -> "Chapter 1 2", an image
/// "map.png" -> "map 2.png", a folder "Part" -> "Part 2".
std::string numbered_disk_name(const BinderNode& node, std::uint64_t n);

}  // namespace vantrel::binder_model
