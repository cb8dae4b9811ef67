#pragma once
// What the watcher's event handling decides from a changed path alone: its project-relative
// forms, whether it is ignored, which kind of binder material it is, whether it is a sync
// service's conflict copy, and the binder node a newly seen file becomes. Pure, thread-safe.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/binder_model/tree.hpp"

namespace vantrel::project_lifecycle {

struct WatchPaths {
    std::filesystem::path abs;
    /// abs without the root (its canonical form first, then the form given); abs when under neither.
    std::filesystem::path rel_native;
    /// rel_native's components joined with "/"; abs as lossy text when not under the root.
    std::string rel;
};
/// The paths of one event under `root` (canonicalises the root once per call).
WatchPaths derive_watch_paths(const std::filesystem::path& root, const std::filesystem::path& abs);

/// True for a path (leading "/" ignored) with a component starting with ".", or under Trash/,
/// conflicts/ or StoryBible/assets/. Byte-wise, case-sensitive.
bool is_ignored_path(std::string_view rel);

struct WatchPathKind {
    enum class Kind { Ignored, Canvas, Image, Document, Other };
    Kind kind = Kind::Other;
    /// The file name without ".flow.json" (Canvas only).
    std::string stem;
};
WatchPathKind classify_watch_path(const std::filesystem::path& abs, std::string_view rel);

/// The conflict-copy name rules: "conflicted copy", "conflict copy", ".sync-conflict-", a stem
/// holding "-DESKTOP-", or a stem whose part after its last "-" is 6+ ASCII letters and digits
/// with at least one upper-case letter and one digit.
bool is_conflict_copy_name(std::string_view rel);

/// New binder nodes for a created file (order 0, not trashed, no parent yet).
binder_model::BinderNode new_image_node(const std::filesystem::path& rel_native);
binder_model::BinderNode new_canvas_node(std::string_view bytes, const std::string& stem);
binder_model::BinderNode new_document_node(const std::filesystem::path& rel_native, const std::optional<std::string>& id);

}  // namespace vantrel::project_lifecycle
