#pragma once
// The project settings file settings.json in a project's root: name, identity texts, default
// language and backup preferences.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/project_manager/errors.hpp"

namespace vantrel::project_manager {

inline constexpr const char* kProjectSettingsFileName = "settings.json";

/// A value-initialised record equals new_project_settings("").
struct ProjectSettings {
    std::uint32_t version = 2;
    std::string name;
    std::string author;
    std::string default_language = "en";
    bool backup_enabled = true;
    std::uint32_t backup_interval_mins = 30;
    std::uint32_t backup_keep_count = 10;
    /// Parent folder chosen for this project's backups; empty when none is chosen.
    std::string backup_dir;
    std::string subtitle;
    std::string author_full_name;
    std::string author_sort;
    std::string publisher;
    std::string description;
    std::string copyright;
    std::vector<std::string> keywords;
    /// Creation date text as the front-end supplies it; empty when unset.
    std::string created;

    bool operator==(const ProjectSettings&) const = default;
};

/// Version 2, the name unchanged, language "en", backups on every 30 minutes keeping 10.
ProjectSettings new_project_settings(std::string name);

/// The field number (0 to 15, declaration order) of a key, matched byte for byte; nothing for
/// every other key.
std::optional<int> project_settings_field(std::string_view key);

/// Reads a record from settings.json text (already known to be UTF-8). Throws JsonError.
ProjectSettings deserialize_project_settings(std::string_view text);
/// The exact pretty text settings.json gets.
std::string write_project_settings_json(const ProjectSettings& settings);

/// Reads <root>/settings.json. Throws FileError: Io when it cannot be read (is_not_found() when
/// it does not exist) or is not valid UTF-8, Json when it is not a valid record.
ProjectSettings load_settings(const std::filesystem::path& project_root);
/// Replaces <root>/settings.json through the atomic write. Throws FileError Io.
void save_settings(const std::filesystem::path& project_root, const ProjectSettings& settings);

/// The stored name when settings.json loads with a non-empty name; otherwise the root folder's
/// last component without a trailing ".vantrel". Never fails.
std::string project_display_name(const std::filesystem::path& project_root);

/// The last component of a path as text (invalid bytes replaced by U+FFFD); empty when the path
/// has none.
std::string folder_name_text(const std::filesystem::path& path);

}  // namespace vantrel::project_manager
