#pragma once
// Story-bible entries: Markdown documents under StoryBible/ whose front matter names a `type`.
// Reading the list of entries, creating an entry (its file and its binder node), and the changes
// a save and a type change make to an entry's front matter.
//
// The tree functions run while the caller holds the binder lock; none of them saves
// project.json or touches the index (the caller does both).
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/binder_model/tree.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/document_io/format.hpp"

namespace vantrel::story_bible {

// ---- reading ----

/// The value of one front-matter key found by scanning lines, without parsing YAML: the header
/// opens at the first line that is exactly "---" (not necessarily the first line) and closes at
/// the next; a line starting with `key` + ":" at column 0 gives the rest of the line, trimmed and
/// stripped of every leading and trailing double quote. Empty values are passed over (a later
/// line may match). No unescaping. Bytes that are not UTF-8 read as U+FFFD.
std::optional<std::string> front_matter_value(std::string_view bytes, std::string_view key);

/// One row of the entry list.
struct StoryEntrySummary {
    std::string ulid;  // "" when the file has no id
    std::string entry_type;
    std::string title;  // the file stem when the file has no title
    std::optional<std::string> synopsis;
    std::string disk_path;  // project-relative, "/" separators
    std::optional<std::string> cover;
};
nlohmann::ordered_json to_json(const StoryEntrySummary& s);

/// Every ".md" file below <root>/StoryBible (depth first, in the order the folders list them)
/// whose front matter has a `type`, kept when it equals `entry_type` with ASCII case folded.
/// Symbolic links are not followed. Answers an empty list when the folder does not exist.
/// Throws StoryBibleError Io (the system's text) when a folder cannot be listed.
std::vector<StoryEntrySummary> list_story_entries(const std::filesystem::path& root,
                                                  const std::optional<std::string>& entry_type);

// ---- creating ----

/// The file stem of a title: Unicode letters and digits and "-" kept (ASCII capitals lowered),
/// every other character a "-", runs of "-" collapsed, "-" trimmed at both ends; "entry" when
/// nothing is left.
std::string slugify_title(std::string_view title);

/// The first free name in `folder`: stem + ext, then stem-2 ... stem-9999 (+ ext), then stem-<new
/// ULID> + ext without a check. A file or folder of that name takes it.
std::string free_name(const std::filesystem::path& folder, const std::string& stem, std::string_view ext);

/// The folder records of each segment of a project-relative folder path, found or added to the
/// tree (empty segments skipped, "\" read as "/"); answers the innermost folder's ulid, none for a
/// path without segments. Only folder records are matched, by their place in the tree.
std::optional<std::string> ensure_folder_path(binder_model::BinderTree& tree, std::string_view folder_path);

/// A new entry.
struct CreatedEntry {
    std::string ulid;
    /// Project-relative, "/" separators, beginning with "StoryBible".
    std::string rel_path;
};

/// Creates an entry while the caller holds the binder lock: checks and creates its folder, writes
/// its document (id, title, `type` and the initial keys; the body), and adds the folder chain and
/// the document's node to the tree. The caller then saves project.json and indexes the new file
/// the way every written document is indexed (derived from the file). Throws StoryBibleError (InvalidInput "Cannot create a bible entry outside
/// StoryBible/", Io for a folder that cannot be made), DocumentError, TreeError. Nothing is undone
/// on failure.
CreatedEntry create_entry_in_tree(binder_model::BinderTree& tree, const std::string& entry_type,
                                  const std::string& title, const std::optional<std::string>& parent_path,
                                  const document_io::ExtraMap& initial, const std::string& body);

// ---- saving and changing the type ----

/// Removes a key from the extra front-matter keys and answers its value, or none.
std::optional<document_io::YamlValue> remove_extra_key(document_io::ExtraMap& extra, std::string_view key);

/// A sequence of the JSON values, each converted (objects as mappings in ascending key order).
document_io::YamlValue json_list_to_yaml(const nlohmann::json& list);

/// What the entry editor's save changes.
struct EntryEdit {
    std::string title;
    std::string entry_type;
    std::string synopsis;
    std::string cover;
    nlohmann::json tags = nlohmann::json::array();
    nlohmann::json relationships = nlohmann::json::array();
    nlohmann::json custom_fields = nlohmann::json::array();
};
/// Applies a save to the front matter: title, synopsis (none when empty), type, cover (removed
/// when empty), tags, relationships and custom_fields (empty sequences when empty). Every other
/// key stays.
void apply_entry_edit(document_io::DocumentMeta& meta, const EntryEdit& edit);

/// A field the type change removed while it held something.
struct DroppedField {
    std::string key;
    std::string label;
};
/// Gives the front matter the type `new_type`, removing the old type's leaf fields that have no
/// counterpart in the new type (same key and kind; a select value must be one of its options).
/// Answers the removed fields that held a value, in the old type's order. Reserved keys (type,
/// cover, tags, relationships, custom_fields) and keys of no field stay.
std::vector<DroppedField> change_entry_type(document_io::DocumentMeta& meta, const std::string& new_type);

/// Whether a document's bytes begin with a front-matter header ("---" and a line break).
bool has_front_matter(std::string_view bytes);

}  // namespace vantrel::story_bible
