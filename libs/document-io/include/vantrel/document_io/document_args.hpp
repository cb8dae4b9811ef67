#pragma once
// The document records the editor and the agents exchange as JSON: the metadata they send
// (MetaArgs; the command layer reads it), the save arguments, the read answer (DocumentDto), the
// conversions between JSON and front-matter values, and the confinement of document paths to
// the open project. Pure, thread-safe.
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/document_io/format.hpp"

namespace vantrel::document_io {

struct MetaArgs {
    std::string id;
    std::string title;
    std::optional<std::string> synopsis;
    std::optional<std::string> language;
    std::optional<std::string> label;
    std::optional<std::string> status;
    std::optional<std::string> notes;
    std::vector<std::string> keywords;
    std::optional<std::uint32_t> target;
    std::optional<std::string> deadline;
    /// An object; its keys are ordered by byte order.
    nlohmann::json extra = nlohmann::json::object();
};

struct WriteDocumentArgs {
    std::string path;
    MetaArgs meta;
    std::string body;
    std::string expected_hash;
};

/// The front-matter value of a JSON value (objects as mappings in key order).
YamlValue json_to_yaml(const nlohmann::json& j);
/// The JSON value of a front-matter value: tags dropped, non-finite floats null, integers above
/// the signed 64-bit range as floats, mapping entries with non-string keys left out.
nlohmann::ordered_json yaml_to_json(const YamlValue& v);
/// The extra keys as a JSON object ordered by key.
nlohmann::ordered_json extra_to_json(const ExtraMap& extra);

/// The metadata to write for the given arguments: the same fields, an empty vector, `extra`
/// converted in key order.
DocumentMeta document_meta_from_args(const MetaArgs& args);

/// Keywords of a story-bible entry from its "tags" key: one non-empty string, or the non-empty
/// strings of a sequence (tags followed).
std::vector<std::string> keywords_from_tags(const ExtraMap& extra);

/// What a read answers. Serialised with keys ulid, title, synopsis, language, label, status,
/// notes, keywords, target, deadline, extra (left out when empty), body, content_hash; absent
/// values as null.
struct DocumentDto {
    std::string ulid;
    std::string title;
    std::optional<std::string> synopsis, language, label, status, notes;
    std::vector<std::string> keywords;
    std::optional<std::uint32_t> target;
    std::optional<std::string> deadline;
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    std::string body;
    std::string content_hash;
};
DocumentDto document_dto_from(const Document& doc);
nlohmann::ordered_json to_json(const DocumentDto& dto);

/// A document path resolved inside a project.
struct ProjectPath {
    std::filesystem::path absolute;
    /// The path inside the project, components joined with "/".
    std::string relative;
    /// True when `absolute` passes through no symbolic link: it is then its own canonical form.
    bool canonical = false;
};

/// Resolves `path` (project-relative with either slash, or absolute) against `root`. Refuses
/// (DocumentError InvalidPath) an empty path, the root itself, an absolute path outside the
/// root, a path that leaves the root through "..", and one that leads outside it through a
/// symbolic link.
ProjectPath resolve_project_path(const std::filesystem::path& root, const std::string& path);

}  // namespace vantrel::document_io
