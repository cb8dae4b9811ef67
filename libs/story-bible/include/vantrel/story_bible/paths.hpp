#pragma once
// Where story-bible paths may lead. Every path that arrives from outside (an argument, a file, the
// index) is checked here before anything is created, read or written: it must stay inside the
// project, or inside its StoryBible/ folder where the operation works on the story bible only.
// Pure apart from looking at the disk for symbolic links; thread-safe.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::story_bible {

/// The story-bible folder's name at the project root.
inline constexpr const char* kBibleFolder = "StoryBible";
/// The folder of the story bible's images, and of its canvases saved by id.
inline constexpr const char* kAssetsFolder = "StoryBible/assets";
inline constexpr const char* kCanvasesFolder = "StoryBible/canvases";

/// The components of a project-relative text split at "/" (and "\"), empty segments and "."
/// segments other than the first left out.
std::vector<std::string> relative_components(std::string_view path);

/// The folder a new entry or folder goes into, from an optional parent path: "StoryBible" when
/// it is absent or blank; the folder holding it when it names an existing file or ends in ".md"
/// (any case); else the path itself with trailing "/" removed and "\" read as "/".
std::string resolve_entry_folder(const std::filesystem::path& root, const std::optional<std::string>& parent_path);

/// Refuses (StoryBibleError InvalidInput with `message`) a project-relative folder in which to
/// create story-bible content when one of its components is not a plain name (a root, "..", a
/// leading ".", a NUL byte), when it does not begin with the component "StoryBible" (case
/// matters), or when an existing part of it is a symbolic link leading out of StoryBible/.
void check_bible_folder(const std::filesystem::path& root, std::string_view folder, const std::string& message);

/// A file of the open project named by a caller.
struct ConfinedPath {
    std::filesystem::path absolute;
    /// The path inside the project, components joined with "/".
    std::string relative;
};

/// Resolves a project-relative file path for reading or writing. Refuses (StoryBibleError
/// InvalidInput, "path is not inside the project: <path>" or "... inside StoryBible/: <path>")
/// an empty path, an absolute one, one holding ".." or a NUL byte, one that names the project
/// folder itself, and one that a symbolic link leads out of the project (out of StoryBible/ when
/// `bible_only`). "\" reads as "/".
ConfinedPath confine_path(const std::filesystem::path& root, std::string_view path, bool bible_only);

/// The file of a path the index holds, or none when the path cannot be trusted to name a file of
/// the project (absolute, "..", NUL, empty, or a link leading out). Callers treat none as a file
/// that cannot be read.
std::optional<std::filesystem::path> index_path_file(const std::filesystem::path& root, std::string_view disk_path);

}  // namespace vantrel::story_bible
