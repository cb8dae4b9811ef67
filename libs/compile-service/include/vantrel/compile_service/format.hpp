#pragma once
// Compile formats: the named recipe by which the binder becomes one manuscript file. Output kinds,
// section layouts (titles, bodies, separators), the layout assignment by section type and the page
// settings. Plain values; every function here is pure and thread-safe.
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/project_manager/layout.hpp"

namespace vantrel::compile_service {

using project_manager::FontSource;

/// The kind of file a compile writes: "docx", "pdf" or "epub" (values 0, 1, 2).
enum class OutputKind : std::uint8_t { Docx = 0, Pdf = 1, Epub = 2 };
/// "docx", "pdf", "epub".
const char* output_kind_name(OutputKind kind);
/// "Docx", "Pdf", "Epub" (the form log lines use).
const char* output_kind_label(OutputKind kind);
/// "docx", "pdf", "epub": the file extension of the kind.
inline const char* output_kind_extension(OutputKind kind) { return output_kind_name(kind); }

struct HeaderFooterZones {
    std::string left, center, right;
    bool operator==(const HeaderFooterZones&) const = default;
};

/// Font, spacing, margins, header and footer. Values are taken as they stand (zero, negative or
/// huge included); the renderers clamp what they cannot draw.
struct PagedProfile {
    std::string font_family = "Times New Roman";
    FontSource font_source = FontSource::System;
    float font_size_pt = 12.0f;
    float line_height = 1.5f;
    float margin_top_cm = 2.54f;
    float margin_bottom_cm = 2.54f;
    float margin_left_cm = 2.54f;
    float margin_right_cm = 2.54f;
    HeaderFooterZones header;
    HeaderFooterZones footer;
    bool operator==(const PagedProfile&) const = default;
};

enum class SeparatorKind : std::uint8_t { SingleReturn = 0, BlankLine = 1, Custom = 2, PageBreak = 3, Image = 4 };

/// The separator placed before a document. `value` is the text of Custom and the image id of
/// Image; empty for the other kinds.
struct Separator {
    SeparatorKind kind = SeparatorKind::BlankLine;
    std::string value;
    bool operator==(const Separator&) const = default;
};

/// Heading (with an optional explicit level, 0 to 255, not clamped) or bold paragraph.
struct TitleMode {
    bool bold_paragraph = false;
    std::optional<std::uint8_t> level;
    bool operator==(const TitleMode&) const = default;
};

struct SectionLayoutTitle {
    bool show = false;
    std::string prefix, suffix;
    TitleMode mode;
    bool operator==(const SectionLayoutTitle&) const = default;
};

struct SectionLayoutBody {
    bool include = true;
    std::string prefix, suffix;
    bool operator==(const SectionLayoutBody&) const = default;
};

struct SectionLayoutSeparators {
    Separator same_layout;
    Separator different_layout;
    bool operator==(const SectionLayoutSeparators&) const = default;
};

struct SectionLayout {
    std::string id;
    std::string name;
    SectionLayoutTitle title;
    SectionLayoutBody body;
    bool page_break_before = false;
    SectionLayoutSeparators separators;
    bool operator==(const SectionLayout&) const = default;
};

struct CompileFormat {
    std::string id;
    std::string name;
    std::uint32_t version = 1;
    std::vector<OutputKind> output_kinds{OutputKind::Docx};
    std::vector<SectionLayout> section_layouts;
    /// Section type -> layout id, ordered by key bytes.
    std::map<std::string, std::string> layout_assignment;
    std::optional<std::string> default_layout_id;
    PagedProfile page_settings;
    bool operator==(const CompileFormat&) const = default;
};

/// A format record that does not read. what() is the reading message ("missing field `id`",
/// "invalid type: null, expected a string", ...).
class FormatReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Reads a format from a parsed JSON value (object or positional array). Object members are
/// visited in ascending byte order of their keys; the first failure wins, missing required keys
/// are reported after all members. Throws FormatReadError.
CompileFormat read_compile_format(const nlohmann::json& value);
/// Reads a format from file text: exactly one JSON value with only space, tab, CR or LF around
/// it (a byte-order mark fails), a key repeated in one object fails except inside
/// "layoutAssignment", where the last value wins. Throws FormatReadError.
CompileFormat parse_compile_format(std::string_view text);

/// The compact JSON form (no white space; "defaultLayoutId" only when set; floats as the
/// shortest single-precision text with ".0" for whole values, non-finite as null).
std::string write_compile_format_compact(const CompileFormat& format);
/// The same record pretty-printed with a two-space indent and no final line break: the bytes of
/// a stored format file.
std::string write_compile_format_pretty(const CompileFormat& format);

/// The shortest text that reads back as `value` in single precision, with ".0" for whole values
/// (12 -> "12.0", 2.54f -> "2.54"); "null" when not finite.
std::string format_f32(float value);

/// The built-in formats, built anew on every call.
CompileFormat plain_flow_format();
CompileFormat document_titles_format();
CompileFormat novel_manuscript_format();
/// The default format used when a request carries none: Plain Flow.
inline CompileFormat resolve_compile_format() { return plain_flow_format(); }
/// Plain Flow, Document Titles, Novel Manuscript, in that order.
std::vector<CompileFormat> builtin_formats();

inline constexpr std::string_view kBuiltinPrefix = "builtin:";
inline bool is_builtin_id(std::string_view id) { return id.starts_with(kBuiltinPrefix); }

}  // namespace vantrel::compile_service
