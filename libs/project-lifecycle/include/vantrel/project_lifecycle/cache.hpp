#pragma once
// The per-machine project cache: data of a project that belongs to this machine (the index, the
// sync base copies, the sync baseline, the agent log and permission, the backups-folder choice)
// lives in <app data>/projects/<project id>/, outside the project folder. A project folder
// carries its id in an empty marker file ".vantrel-id-<id>" in its root. Also the listing of the
// project folders kept in <app data>/Projects. No state of its own; safe from any thread.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vantrel::project_lifecycle {

inline constexpr std::string_view kProjectIdMarkerPrefix = ".vantrel-id-";

/// 1 to 64 bytes, each of A-Z, a-z, 0-9, '-' and '_'.
bool is_plausible_project_id(std::string_view id);
/// (id, marker path) when the entry's name is the prefix followed by a plausible id.
std::optional<std::pair<std::string, std::filesystem::path>> parse_project_id_marker(
    const std::filesystem::directory_entry& entry);
/// The project's id: the smallest (byte order) of its markers, the others deleted; a new ULID
/// marker when it has none. None (logged) when no marker can be written.
std::optional<std::string> ensure_project_id(const std::filesystem::path& root);
/// <app_data_dir>/projects/<id>, created when missing; none (logged) when the id cannot be had or
/// the folder cannot be created.
std::optional<std::filesystem::path> project_cache_dir(const std::filesystem::path& app_data_dir,
                                                      const std::filesystem::path& root);

/// One project folder of the device projects folder.
struct DeviceProject {
    std::string root;
    std::string name;
};
/// The sub-folders of `folder` (links followed) whose extension is exactly "vantrel", in listing
/// order, each named by its settings' non-empty name or else its folder name without the
/// extension. Entries that cannot be read are skipped; an unreadable folder gives an empty list.
std::vector<DeviceProject> list_projects_in_folder(const std::filesystem::path& folder);
/// Stable sort by the full Unicode lower-case form of the names, compared byte by byte.
void sort_device_projects(std::vector<DeviceProject>& projects);
/// The device projects folder and the projects in it.
struct DeviceProjects {
    std::filesystem::path dir;
    std::vector<DeviceProject> projects;
};
/// <app_data_dir>/Projects (`app_data_dir` must not be empty), created when missing, with its
/// projects as list_projects_in_folder finds them, sorted by sort_device_projects. Answers the
/// system's error when the folder cannot be made.
std::expected<DeviceProjects, std::error_code> list_device_projects(const std::filesystem::path& app_data_dir);
/// Full Unicode lower-casing (final sigma included) of UTF-8 text.
std::string unicode_lower(std::string_view text);

}  // namespace vantrel::project_lifecycle
