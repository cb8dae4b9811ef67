#pragma once
// The project metadata as the front-end and the agents see it: one record assembled from
// project.json and settings.json, its reply forms, the argument record of a metadata update and
// the routines that read and apply it.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantrel/project_manager/layout.hpp"
#include "vantrel/project_manager/settings.hpp"

namespace vantrel::project_manager {

/// The ten identity fields of settings.json.
struct ProjectIdentity {
    std::string name;
    std::string author;
    std::string subtitle;
    std::string author_full_name;
    std::string author_sort;
    std::string publisher;
    std::string description;
    std::string copyright;
    std::vector<std::string> keywords;
    std::string created;
    bool operator==(const ProjectIdentity&) const = default;
};

/// The project-metadata record (reply of get_project_meta and source of the agent JSON).
struct ProjectMeta {
    std::vector<Label> labels;
    std::vector<ProjectStatus> statuses;
    std::optional<ProjectFont> font;
    std::optional<std::uint32_t> word_target;
    std::optional<std::string> word_deadline;
    WritingMode writing_mode;
    TypographySettings typography;
    std::string default_language = "en";
    ProjectIdentity identity;
    CompileOptions compile_options;
    bool operator==(const ProjectMeta&) const = default;
};

/// The argument record of a metadata update: the same ten fields. Read with
/// read_set_project_meta_args, whose defaults differ from a value-initialised record.
struct SetProjectMetaArgs : ProjectMeta {};

/// Reads the arguments from a parsed JSON value (object keys already sorted, last one wins).
/// Throws JsonError without a position.
SetProjectMetaArgs read_set_project_meta_args(const nlohmann::json& value);

/// The reply of get_project_meta in declaration order; the font scale is held as the double whose
/// shortest text is the scale's shortest single-precision text (null when not finite).
nlohmann::ordered_json project_meta_reply(const ProjectMeta& meta);
/// The agent JSON: every object's keys in ascending byte order, the scale widened to double.
nlohmann::json project_meta_to_json(const ProjectMeta& meta);

/// Builds the record from the two files of a project root. Throws FileError (a missing
/// settings.json included; a missing project.json reads as the default layout).
ProjectMeta read_project_meta(const std::filesystem::path& project_root);

/// True when the value holds a number that is not finite anywhere inside it.
bool holds_non_finite_number(const nlohmann::json& value);

/// Applies an update: loads project.json (default when absent), replaces its metadata, saves it;
/// then loads settings.json (a new record named after the root folder when absent), replaces the
/// language and identity, saves it. Throws FileError; when the settings step fails project.json
/// already holds the new values.
void apply_project_meta(const std::filesystem::path& project_root, const SetProjectMetaArgs& args);

}  // namespace vantrel::project_manager
