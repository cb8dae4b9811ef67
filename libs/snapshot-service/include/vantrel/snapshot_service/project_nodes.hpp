#pragma once
// Confining a binder node's path to the project folder. Node paths arrive with projects from other
// machines (sync, archive import, backup restore), so a path that leaves the project is treated as
// if the node did not exist.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::snapshot_service {

/// The absolute path of a project-relative node path, or nothing when the path is empty,
/// absolute, carries a drive or a ".." component (with "/" or "\" as separators), or resolves
/// (following links that exist) to a place outside the project folder.
std::optional<std::filesystem::path> confine_node_path(const std::filesystem::path& project_root,
                                                       std::string_view relative);

}  // namespace vantrel::snapshot_service
