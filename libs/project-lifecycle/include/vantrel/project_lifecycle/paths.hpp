#pragma once
// Project-relative paths as the lifecycle reads them from project.json, the index and the disk,
// and the containment rule every file access of the lifecycle goes through: project.json and the
// index arrive by sync and archive import, so a path they name is opened only when it stays
// inside the project folder. Pure text functions, except resolve_inside / is_inside_root, which
// look at the disk to resolve symbolic links. Thread-safe.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "vantrel/util_io/util_io.hpp"

namespace vantrel::project_lifecycle {

/// The path's components joined with "/": "/" and "\" both separate, empty components are
/// dropped, a "." component is dropped unless it begins the path.
std::string normalize_rel_path(std::string_view path);
/// Whether normalize_rel_path gives `path` back unchanged.
bool is_normal_rel_path(std::string_view path);
/// The folder part of a normalised path: everything before its last "/"; none without a "/".
std::optional<std::string> folder_part(std::string_view normalized);
/// True when a "/"-separated component (empty ones ignored) begins with "." or is exactly
/// "Trash" or "conflicts".
bool is_excluded_path(std::string_view path);
/// False for a path that must never be joined to the project root: empty, absolute ("/" or "\"
/// first), a drive prefix ("C:"), a NUL byte, or a ".." component ("/" and "\" both separate).
bool is_safe_layout_path(std::string_view path);
/// root / rel when rel is a safe layout path and the result, with symbolic links resolved as far
/// as they exist, stays inside the root (resolved the same way); none otherwise.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& root, std::string_view rel);
/// What one walk of a project folder saw without following any link: each regular file and folder
/// reached through real folders, by its path below the root (names joined with "/"), with the
/// file's stamp. Everything in it lies inside the folder as it was when walked.
struct PlainEntry {
    bool folder = false;
    util_io::FileStamp stamp;  // files, when the walk was asked for stamps
    // Left 0 by the walk. The facts cache that keeps the walk puts here where it holds what it
    // knows of the file (one past its place there), and checks that place names this entry.
    std::size_t known = 0;
};
using PlainTree = std::unordered_map<std::string, PlainEntry>;
/// Walks `root` once, opening no file: the directory reads, and with `stamps` one stat without
/// following links per entry (without, an entry is examined only when the listing does not tell
/// its kind). Folders named with a leading "." and the top-level "Trash" are not entered; a folder
/// that cannot be read is left out with what it holds. Never fails.
PlainTree walk_plain_tree(const std::filesystem::path& root, bool stamps = true);
/// What a walk saw beyond its tree: the files in the order the folders listed them (a folder's
/// contents where the folder itself was listed, as a depth-first listing of the folder gives
/// them), and whether every entry it met was a plain file or folder it could stand for.
struct WalkListing {
    std::vector<std::string> files;
    /// False once the walk met a link, an entry that is neither a regular file nor a folder, a
    /// folder it could not read or did not enter for its depth, a folder reached twice, or a name
    /// holding a backslash: a listing of the folder by other means may then see what the walk left out.
    bool plain = true;
};
/// The walk, with what it saw beyond its tree written to `listing`.
PlainTree walk_plain_tree(const std::filesystem::path& root, bool stamps, WalkListing& listing);
/// resolve_inside, answered without looking at the disk again when the walk saw `rel` (spelt
/// exactly as the walk spells it); a path the walk did not see is resolved as resolve_inside does.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& root, std::string_view rel,
                                                    const PlainTree& walked);
/// True when `path` (absolute or relative to the working folder), with symbolic links resolved as
/// far as they exist, lies inside the resolved root (the root itself excluded).
bool is_inside_root(const std::filesystem::path& root, const std::filesystem::path& path);
/// Whether the project's own folder <root>/.vantrel, when it exists, resolves (links followed)
/// inside the project folder. A .vantrel that is a link to another folder must never be written,
/// migrated or cleaned up. True when it does not exist.
bool own_folder_inside(const std::filesystem::path& root);
/// `path` with the leading components of `root` removed, joined with "/" (invalid UTF-8 shown as
/// U+FFFD); the whole path as lossy text when it does not lie below the root.
std::string rel_text(const std::filesystem::path& root, const std::filesystem::path& path);
/// "bible" when the path's first 11 bytes are "StoryBible/", else "manuscript".
const char* scope_of_rel(std::string_view rel);
/// A file or folder name as text (invalid UTF-8 shown as U+FFFD).
std::string name_text(const std::filesystem::path& name);
/// Whether two paths name the same folder component by component (no disk access).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

/// A document a page names inside the project: its normalised relative path and its file.
struct ProjectDocument {
    std::string rel;
    std::filesystem::path file;
};
/// The document `path` names inside the project at `root`: a safe layout path (is_safe_layout_path)
/// once "./" prefixes are dropped and it is normalised, ending in ".md", resolving inside the
/// project (resolve_inside), an existing regular file, and under StoryBible/ (by its text and
/// once resolved) when `bible`. Otherwise the reason, for the page: "invalid path: <path>", "not
/// a Markdown document: <path>", "not a story-bible entry: <path>", "path outside the project:
/// <path>" or "no such document: <path>".
std::expected<ProjectDocument, std::string> resolve_project_document(const std::filesystem::path& root,
                                                                     const std::string& path, bool bible);
/// Whether `project_id` (a page's route id, a project root as text) names the project at `root`:
/// not empty, and the same folder as the root once both are resolved as far as they exist.
bool names_project(const std::filesystem::path& root, const std::string& project_id);

/// What remove_within did.
struct Removal {
    /// The target lay outside the guard: nothing was touched.
    bool refused = false;
    /// The target as it was judged: resolved (links followed) when it resolves, else as written.
    std::filesystem::path judged;
    /// The removal's failure; clear when the target was removed or was not there.
    std::error_code error;
};
/// Removes `target` with everything below it when it lies within `guard` (the guard itself
/// counts as within). When the target resolves, both are compared resolved (links followed; the
/// guard as written when it does not resolve) and what it resolves to is removed, so a link that
/// leads out of the guard is refused; a target that does not resolve (missing, a link loop) is
/// judged as written, and a ".." in it is never within. Never throws.
Removal remove_within(const std::filesystem::path& guard, const std::filesystem::path& target);

}  // namespace vantrel::project_lifecycle
