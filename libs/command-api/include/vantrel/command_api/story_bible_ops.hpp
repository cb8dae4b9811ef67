#pragma once
// The story bible's changes on the open project: entries, their type, relationships, tag
// renames, methodology scaffolds, canvases, images and folders. Each takes the managed states in
// their order (the binder before the index, never both at once unless it says so), writes the
// files through the story-bible library, saves the layout and brings the index rows to what the
// files say. A failure of the libraries below leaves as it is and is answered with the record its
// type maps to; an index failure is answered "io" (map_story_bible_errors).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/binder_model/tree.hpp"
#include "vantrel/command_api/binder_ops.hpp"
#include "vantrel/command_api/document_ops.hpp"
#include "vantrel/command_api/error.hpp"
#include "vantrel/command_api/search_state.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/db_index/index_error.hpp"
#include "vantrel/document_io/error.hpp"
#include "vantrel/document_io/format.hpp"
#include "vantrel/story_bible/entries.hpp"
#include "vantrel/story_bible/error.hpp"
#include "vantrel/story_bible/methodologies.hpp"
#include "vantrel/story_bible/relationships.hpp"

namespace vantrel::command_api {

/// The record the dispatch answers a story-bible error with: its kind's ("invalid_input",
/// "not_found", "conflict", "io", "project_format") and its text.
CommandError story_bible_error_to_command_error(const story_bible::StoryBibleError& e);

/// Runs `body` with an index failure answered as "io" with the index's text: the story bible's
/// relationship and tag rows are its data, not a search that could not run (answered "database").
/// The other libraries' failures go on as they are, to the record their type maps to.
template <class F>
auto map_story_bible_errors(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const db_index::IndexError& e) {
        throw command_error_io(e.what());
    }
}

/// The open project's folder; the binder lock is held only for the copy. "No project open".
std::filesystem::path bible_project_root(ManagedStates& states);

/// Runs `f` on the open project's index connection under the index lock. "No project open".
template <class F>
auto with_open_index(ManagedStates& states, F&& f) {
    auto guard = lock_index(states.search);
    if (!*guard) throw no_project_open();
    return f(**guard);
}

/// The methodology of `id`, or the invalid-input error "unknown methodology: <id>".
const story_bible::MethodologyRecord& methodology_or_error(const std::string& id);

/// Creates an entry: its file, its binder node (project.json saved) and its index row, derived
/// from the file as a save derives it. "No project open", "Cannot create a bible entry outside
/// StoryBible/", the mapped document, tree and I/O errors.
story_bible::CreatedEntry create_story_entry_op(ManagedStates& states, const std::string& entry_type,
                                                const std::string& title, const std::optional<std::string>& parent_path,
                                                const document_io::ExtraMap& initial, const std::string& body);

/// Saves an entry's fields and body into its document (every other front-matter key kept); the
/// file never moves. Refuses an id the binder does not know or a node that is no Markdown document.
void save_story_entry_op(ManagedStates& states, const std::string& ulid, const story_bible::EntryEdit& edit,
                         const std::string& content);

struct EntryTypeChange {
    std::string entry_type;
    std::vector<story_bible::DroppedField> dropped;
};
/// Gives the entry document at `path` (project-relative) the type `entry_type`; with `dry_run`
/// only answers the fields that would be dropped.
EntryTypeChange set_entry_type_op(ManagedStates& states, const std::string& path, const std::string& entry_type,
                                  bool dry_run);

/// Replaces the relationships that start at `from` (index rows and the entry's own list).
void set_relationships_op(ManagedStates& states, const std::string& from,
                          const std::vector<story_bible::RelationshipInput>& inputs);
/// Changes one relationship's type and the caller's side's label; both owners' lists follow.
/// "Relationship not found".
void update_relationship_op(ManagedStates& states, const std::string& from, const std::string& to,
                            const std::string& old_type, const std::string& new_type,
                            const std::optional<std::string>& label);
/// Removes a relationship (both ways); its owners' lists follow. Removing none is no error.
void delete_relationship_op(ManagedStates& states, const std::string& from, const std::string& to,
                            const std::string& type);

struct TagRename {
    std::string from;
    std::string to;
    std::size_t changed = 0;
};
/// Renames a tag in every entry that carries it (names trimmed; a snapshot of each entry first).
TagRename rename_bible_tag_op(ManagedStates& states, const std::string& from, const std::string& to);

struct MethodologyApplied {
    std::vector<story_bible::CreatedEntry> created;
    std::optional<std::string> primary;
};
/// Lays out a methodology's folders and entries under `parent_path` (the story bible's folder
/// when none). A family applied before is refused with kind "conflict" and "family:<family>"
/// unless `confirm_replace`.
MethodologyApplied apply_methodology_op(ManagedStates& states, const std::string& methodology_id,
                                        const std::optional<std::string>& parent_path, bool confirm_replace,
                                        const std::string& locale);

/// Saves a canvas's JSON; with its binder path given, its index row takes the new content hash.
void save_canvas_op(ManagedStates& states, const std::string& canvas_id, const std::string& text,
                    const std::optional<std::string>& disk_path);

/// Adds the binder node of an image already saved under the story bible (named after `title`
/// when one is given) and its index row. Answers the node's id.
std::string create_bible_image_node_op(ManagedStates& states, const std::string& rel_path,
                                       const std::optional<std::string>& title);

/// Gives every image file of the story bible's assets folder that the binder lacks a node and an
/// index row. Answers how many rows were written.
std::uint32_t sync_bible_assets_op(ManagedStates& states);

/// Creates a folder in the story bible; answers its project-relative path.
std::string create_bible_folder_op(ManagedStates& states, const std::string& title,
                                   const std::optional<std::string>& parent_path);

/// Copies a story-bible node (and what it holds) into `target_parent_path` (the entry's own folder
/// when none), named as a copy in `locale`. Answers the copy's id.
std::string duplicate_story_bible_node_op(ManagedStates& states, const std::string& src_ulid,
                                          const std::optional<std::string>& target_parent_path,
                                          const std::string& locale);

}  // namespace vantrel::command_api
