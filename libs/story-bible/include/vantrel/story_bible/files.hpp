#pragma once
// The story bible's own files beside its entries: canvases (".flow.json" text the canvas editor
// writes), image assets in StoryBible/assets, the folders with their .folder.json, and the asset
// folder scan. Writes go through the atomic write, so a failed write never leaves half a file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/binder_model/tree.hpp"

namespace vantrel::story_bible {

// ---- canvases ----

/// <root>/StoryBible/canvases.
std::filesystem::path canvases_dir(const std::filesystem::path& root);
/// canvases_dir / (id + ".flow.json"); the id is not checked here.
std::filesystem::path canvas_file_path(const std::filesystem::path& root, const std::string& canvas_id);

/// The canvas file named by a disk path (when given) or by the canvas id. Refuses
/// (StoryBibleError InvalidInput) an id that is not a ULID, a disk path that leaves the project
/// (see confine_path) or does not end in ".flow.json". Answers the file and its project-relative
/// text.
std::pair<std::filesystem::path, std::string> resolve_canvas_file(const std::filesystem::path& root,
                                                                  const std::string& canvas_id,
                                                                  const std::optional<std::string>& disk_path);

/// The canvas text, or none when the file is not there. Throws StoryBibleError Io with the
/// system's text, or "stream did not contain valid UTF-8".
std::optional<std::string> load_canvas(const std::filesystem::path& file);
/// Creates the file's folders and replaces the file with `text`. Throws StoryBibleError Io.
void save_canvas(const std::filesystem::path& file, std::string_view text);

// ---- image assets ----

/// The stored extension for an asked one: leading dots dropped, lower-cased; "png", "jpg",
/// "gif" and "jpeg" kept, anything else "webp".
std::string normalize_asset_ext(std::string_view ext);
/// Stores the bytes as StoryBible/assets/<new ULID>.<ext> and answers that relative path.
/// Throws StoryBibleError Io.
std::string save_asset(const std::filesystem::path& root, std::string_view bytes, std::string_view ext);

/// What an image path gives its node.
struct ImagePath {
    std::string path;    // "\" read as "/"
    std::string name;    // after the last "/"
    std::string folder;  // before it; "StoryBible/assets" without one; "" when it is the first char
    std::string title;   // the piece before the name's last "."
};
ImagePath image_path_parts(std::string_view rel_path);
/// The same, refused (StoryBibleError InvalidInput) unless the folder lies in StoryBible/ (see
/// check_bible_folder) and the name is a plain file name.
ImagePath checked_image_path(const std::filesystem::path& root, std::string_view rel_path);

/// Names the image file of a checked path after the title the writer gave its node: the
/// sanitized title with the file's extension, " 2", " 3", ... added when that name is taken. The
/// next open titles an image by its file name, so this is how the title lasts. A title that gives
/// no name, or the name the file has, leaves it. Answers the file name now (in `p.folder`).
/// Throws StoryBibleError Io when the rename fails.
std::string name_image_after_title(const std::filesystem::path& root, const ImagePath& p, const std::string& title);

/// An image node record with a new ulid.
binder_model::BinderNode image_node(const std::string& title, const std::string& name,
                                    const std::optional<std::string>& parent);

/// The title of an asset file: the name's second piece from the end when split at ".", or the
/// whole name without a ".".
std::string asset_title(std::string_view name);
/// Whether a file name is an image the asset sync takes (png, jpg, jpeg, gif, webp, any case;
/// not a name whose only "." is its first character).
bool is_asset_image_name(std::string_view name);
/// The files of the assets folder the sync would register, in listing order: images, not
/// folders, not links, not among `known_names`. Throws StoryBibleError Io when it cannot be
/// listed.
std::vector<std::string> asset_candidates(const std::filesystem::path& assets_dir,
                                          const std::vector<std::string>& known_names);

// ---- folders ----

/// Creates the folder (and its parents) when missing and writes its .folder.json (a new ULID, the
/// title, no synopsis) when that is missing. Throws StoryBibleError Io: the system's text, or "I/O
/// error at <path>: <error>" for the metadata file.
void ensure_folder_with_meta(const std::filesystem::path& folder, const std::string& title);

/// Creates a writer's folder while the caller holds the binder lock: the folder on disk (a free
/// slug name in the place parent_path gives) with its .folder.json, and its binder node under the
/// folder chain. Answers its project-relative path. The caller saves project.json. Throws
/// StoryBibleError (InvalidInput "Cannot create a bible folder outside StoryBible/", Io) and
/// TreeError.
std::string create_bible_folder_in_tree(binder_model::BinderTree& tree, const std::string& title,
                                        const std::optional<std::string>& parent_path);

}  // namespace vantrel::story_bible
