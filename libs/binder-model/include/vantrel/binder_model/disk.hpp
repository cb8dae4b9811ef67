#pragma once
// The file-system steps of binder operations: renames that never replace what is already there,
// and removals that stay inside the project and never follow links.
#include <filesystem>
#include <system_error>

namespace vantrel::binder_model {

/// Renames `from` to `to` unless something already exists at `to` (EEXIST then). Uses the
/// kernel's no-replace rename; where the file system does not support it, a hard link plus unlink
/// for files and an existence check before a plain rename for folders. Returns the error.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
/// The fallback path alone (for file systems without the no-replace rename).
std::error_code rename_no_replace_fallback(const std::filesystem::path& from, const std::filesystem::path& to);

/// True when the path's metadata can be read (the link itself for a symbolic link).
bool path_exists(const std::filesystem::path& p);

/// Whether `relative` (a project-relative path) names something strictly inside `root`: not
/// empty, not absolute, no ".." part, and its parent folder resolves (links followed) inside
/// the root.
bool is_inside_project(const std::filesystem::path& root, const std::filesystem::path& relative);

/// Removes root/relative (a folder with everything inside it, else the single entry) without
/// following symbolic links, only when is_inside_project holds. Errors are ignored; answers
/// whether anything was removed.
bool remove_inside_project(const std::filesystem::path& root, const std::filesystem::path& relative);

}  // namespace vantrel::binder_model
