#pragma once
// The project layout file project.json: the binder tree with the project-wide metadata (labels,
// statuses, font, word target and deadline, writing mode, typography, compile options) and the
// revision vector. Plain values; the functions keep no state and take no lock.
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/project_manager/errors.hpp"

namespace vantrel::project_manager {

inline constexpr const char* kProjectLayoutFileName = "project.json";

/// The top-level folder that holds the story bible.
inline constexpr std::string_view kStoryBibleFolderName = "StoryBible";

/// Whether a project-relative path ("/" or a backslash between components) lies inside the story-bible
/// folder: it begins with the component "StoryBible" (case-sensitive) and a separator. This is
/// the one rule for "is this in the story bible" (index scope, binder boundaries, events); the
/// folder itself is the bible's root, not an entry in it.
constexpr bool is_story_bible_path(std::string_view rel) {
    while (rel.starts_with("./")) rel.remove_prefix(2);
    if (!rel.starts_with(kStoryBibleFolderName) || rel.size() <= kStoryBibleFolderName.size()) return false;
    const char sep = rel[kStoryBibleFolderName.size()];
    return sep == '/' || sep == '\\';
}
/// "bible" for a story-bible path, else "manuscript": a node's index scope.
constexpr const char* scope_of(std::string_view rel) { return is_story_bible_path(rel) ? "bible" : "manuscript"; }

/// The kind of a binder node, written as "document", "folder", "canvas" or "image".
enum class NodeKind : std::uint8_t { Document = 0, Folder = 1, Canvas = 2, Image = 3 };

/// Where a font family comes from, written as "bundled", "system" or "stack". Shared with the
/// page settings of compile formats.
enum class FontSource : std::uint8_t { Bundled = 0, System = 1, Stack = 2 };

/// The unit of text that focus mode works on, written as "off", "sentence" or "paragraph".
enum class FocusUnit : std::uint8_t { Off = 0, Sentence = 1, Paragraph = 2 };

const char* node_kind_name(NodeKind kind);
const char* font_source_name(FontSource source);
const char* focus_unit_name(FocusUnit unit);

/// Exact, case-sensitive name matchers; nothing for any other text.
std::optional<NodeKind> node_kind_from_name(std::string_view name);
std::optional<FontSource> font_source_from_name(std::string_view name);
std::optional<FocusUnit> focus_unit_from_name(std::string_view name);

/// The font source matcher shared with compile formats: the value of an exact name, or a
/// JsonError "unknown variant `<text>`, expected one of `bundled`, `system`, `stack`".
FontSource parse_font_source(std::string_view name);

/// One node of the binder tree; it owns its children (display order).
struct ProjectNode {
    std::string ulid;
    NodeKind kind = NodeKind::Document;
    /// Location relative to the project root, components separated by "/".
    std::string path;
    std::vector<ProjectNode> children;
    /// The explicit section type for compiling; nothing when none was set ("" is a value).
    std::optional<std::string> section_type;

    bool operator==(const ProjectNode&) const = default;
};

struct Label {
    std::string id;
    std::string name;
    std::string color;
    bool operator==(const Label&) const = default;
};

struct ProjectStatus {
    std::string id;
    std::string name;
    bool operator==(const ProjectStatus&) const = default;
};

struct ProjectFont {
    std::string family;
    FontSource source = FontSource::Bundled;
    bool operator==(const ProjectFont&) const = default;
};

struct WritingMode {
    bool distraction_free = false;
    bool focus = false;
    FocusUnit focus_unit = FocusUnit::Off;
    bool typewriter = false;
    std::uint32_t df_content_width = 680;

    /// All switches off, unit off and width 680.
    bool is_default() const;
    bool operator==(const WritingMode&) const = default;
};

struct TypographySettings {
    std::string preset_id = "block";
    float font_scale = 1.0f;

    /// preset_id exactly "block" and font_scale equal to 1.0 (a NaN scale is never default).
    bool is_default() const;
    bool operator==(const TypographySettings&) const = default;
};

struct CompileOptions {
    std::string format_id;
    std::string output_kind;
    std::vector<std::string> excluded_statuses;
    std::string last_output_path;
    /// A free JSON value (never JSON null; nothing means none). Written with object keys in
    /// ascending byte order.
    std::optional<nlohmann::json> overrides;
    std::vector<std::string> excluded_ulids;

    /// Every text and list empty and no overrides.
    bool is_default() const;
    bool operator==(const CompileOptions&) const = default;
};

/// Installation id -> change counter, kept in ascending byte order of the ids.
using RevisionVector = std::map<std::string, std::uint64_t>;

/// The content of project.json. A value-initialised layout has version 1 and empty lists;
/// default_project_layout() is the layout of a new project.
struct ProjectLayout {
    std::uint32_t version = 1;
    std::vector<ProjectNode> nodes;
    std::vector<Label> labels;
    std::vector<ProjectStatus> statuses;
    std::optional<ProjectFont> font;
    std::optional<std::uint32_t> word_target;
    std::optional<std::string> word_deadline;
    WritingMode writing_mode;
    TypographySettings typography;
    CompileOptions compile_options;
    RevisionVector rev;

    bool operator==(const ProjectLayout&) const = default;
};

/// The six built-in labels (red, orange, yellow, green, blue, purple).
std::vector<Label> default_labels();
/// The four built-in statuses (outline, draft, revised, done).
std::vector<ProjectStatus> default_statuses();
/// Preset "block" at scale 1.0.
TypographySettings default_typography();
/// Version 1, no nodes, the built-in labels and statuses, every other field at its default.
ProjectLayout default_project_layout();

/// Reads a layout from the bytes of project.json. Throws JsonError whose text carries the
/// position where reading stopped.
ProjectLayout deserialize_project_layout(std::string_view bytes);
/// The pretty form: the exact content project.json gets. Throws JsonError when the layout holds
/// a value that has no JSON form (a font scale that is not finite).
std::string write_project_layout_json(const ProjectLayout& layout);
/// The compact form without `rev`, for comparing layouts; empty when the layout cannot be
/// serialised.
std::string layout_content_bytes(const ProjectLayout& layout) noexcept;

/// Reads <root>/project.json; a file that does not exist gives default_project_layout(). Any
/// other failure to examine or read it (a dangling link included) is FileError Io; bytes that do
/// not form a layout are FileError Json. Never writes.
ProjectLayout load_layout(const std::filesystem::path& project_root);
/// Replaces <root>/project.json with the layout's pretty form through the atomic write.
/// Throws FileError (Json when it cannot be serialised, Io when the write fails).
void save_project_layout(const std::filesystem::path& project_root, const ProjectLayout& layout);

}  // namespace vantrel::project_manager
