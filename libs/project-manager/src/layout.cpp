/*
 * Turns a project's layout into JSON text and back, and keeps that text in one file under the
 * project root. Reading goes from load_layout through deserialize_project_layout to read_layout,
 * which drives a single TextReader through nested record readers; read_record hands each of them a
 * field index, so key tables and index tests must agree. Writing goes from save_project_layout
 * through write_layout into a JsonWriter. The writers leave out many values that are empty or
 * equal a default, and the readers fill those defaults in again, so both sides have to change
 * together. layout_content_bytes uses the same writers for a compact form without rev.
 */
#include "vantrel/project_manager/layout.hpp"

#include <cmath>

#include "file_io.hpp"
#include "json_codec.hpp"
#include "layout_codec.hpp"

namespace vantrel::project_manager {

namespace {

// The position of a name is the numeric value of its enumerator: "canvas" is at index 2 and
// becomes static_cast<NodeKind>(2). Reordering either the enum or the table alone would change the
// meaning of stored files. The variant texts in layout_codec.hpp repeat these names for error
// messages.
constexpr const char* kNodeKindNames[] = {"document", "folder", "canvas", "image"};
constexpr const char* kFontSourceNames[] = {"bundled", "system", "stack"};
constexpr const char* kFocusUnitNames[] = {"off", "sentence", "paragraph"};

// Exact, case-sensitive search. The array length is deduced, so a name added to a table is
// searched without further change; -1 is also the "no match" answer that read_enum expects.
template <std::size_t N>
int index_of(const char* const (&names)[N], std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (name == names[i]) return static_cast<int>(i);
    return -1;
}

}  // namespace

// The enum value indexes the table without a range check, so it must be one of the declared
// enumerators. The same holds for the two functions below.
const char* node_kind_name(NodeKind kind) { return kNodeKindNames[static_cast<int>(kind)]; }
const char* font_source_name(FontSource source) { return kFontSourceNames[static_cast<int>(source)]; }
const char* focus_unit_name(FocusUnit unit) { return kFocusUnitNames[static_cast<int>(unit)]; }

std::optional<NodeKind> node_kind_from_name(std::string_view name) {
    int i = index_of(kNodeKindNames, name);
    if (i < 0) return std::nullopt;
    return static_cast<NodeKind>(i);
}

std::optional<FontSource> font_source_from_name(std::string_view name) {
    int i = index_of(kFontSourceNames, name);
    if (i < 0) return std::nullopt;
    return static_cast<FontSource>(i);
}

std::optional<FocusUnit> focus_unit_from_name(std::string_view name) {
    int i = index_of(kFocusUnitNames, name);
    if (i < 0) return std::nullopt;
    return static_cast<FocusUnit>(i);
}

// Words its error like TextReader::read_enum does for an unknown name, but has no reader and so no
// text position to report.
FontSource parse_font_source(std::string_view name) {
    if (auto s = font_source_from_name(name)) return *s;
    throw JsonError("unknown variant `" + std::string(name) + "`, expected one of " + detail::kFontSourceVariants);
}

// Compares with a freshly constructed WritingMode, so the defaults are whatever the struct itself
// declares. write_layout drops the whole record when this is true.
bool WritingMode::is_default() const { return *this == WritingMode{}; }

// The exact float comparison is sound because 1.0 is represented exactly. These values must match
// default_typography.
bool TypographySettings::is_default() const { return preset_id == "block" && font_scale == 1.0f; }

// An overrides value that is present counts as a change even if it is an empty object, so it is
// still written.
bool CompileOptions::is_default() const {
    return format_id.empty() && output_kind.empty() && excluded_statuses.empty() && last_output_path.empty() &&
           !overrides.has_value() && excluded_ulids.empty();
}

std::vector<Label> default_labels() {
    return {{"red", "Red", "#e74c3c"},     {"orange", "Orange", "#e67e22"}, {"yellow", "Yellow", "#f1c40f"},
            {"green", "Green", "#2ecc71"}, {"blue", "Blue", "#3498db"},     {"purple", "Purple", "#9b59b6"}};
}

std::vector<ProjectStatus> default_statuses() {
    return {{"outline", "Outline"}, {"draft", "Draft"}, {"revised", "Revised"}, {"done", "Done"}};
}

TypographySettings default_typography() { return TypographySettings{"block", 1.0f}; }

// Used by load_layout when there is no file yet. The node list is left as the struct constructs
// it.
ProjectLayout default_project_layout() {
    ProjectLayout l;
    l.version = 1;
    l.labels = default_labels();
    l.statuses = default_statuses();
    l.typography = default_typography();
    return l;
}

namespace detail {

namespace {

// The order here fixes three things at once: the case numbers in read_layout, the bits of the
// required and seen masks, and the element positions when the record is given as an array. Append
// new keys at the end and raise the count in kLayoutSpec.
constexpr std::string_view kLayoutKeys[] = {"version",       "nodes",      "labels",          "statuses",
                                            "font",          "word_target", "word_deadline",  "writing_mode",
                                            "typography",    "compile_options", "rev"};
// Bit i of the mask makes key i required, so 0b11 demands "version" and "nodes" and leaves the
// other nine optional.
constexpr RecordSpec kLayoutSpec{"ProjectLayout", kLayoutKeys, 11, 0b11};
constexpr std::string_view kNodeKeys[] = {"ulid", "kind", "path", "children", "section_type"};
// 0b111 requires ulid, kind and path; children and section_type may be missing.
constexpr RecordSpec kNodeSpec{"ProjectNode", kNodeKeys, 5, 0b111};
constexpr RecordSpec kLabelSpec{"Label", kLabelKeys, 3, 0b111};
constexpr RecordSpec kStatusSpec{"ProjectStatus", kStatusKeys, 2, 0b11};
constexpr RecordSpec kFontSpec{"ProjectFont", kFontKeys, 2, 0b11};
// With no required bits, an empty object is a valid record and leaves the struct's defaults in
// place.
constexpr RecordSpec kWritingModeSpec{"WritingMode", kWritingModeKeys, 5, 0};
constexpr RecordSpec kTypographySpec{"TypographySettings", kTypographyKeys, 2, 0b1};
constexpr RecordSpec kCompileSpec{"CompileOptions", kCompileKeys, 6, 0};

// Plain functions, because read_enum takes a callable and the template index_of cannot be passed
// without choosing its array size.
int match_node_kind(std::string_view s) { return index_of(kNodeKindNames, s); }
int match_font_source(std::string_view s) { return index_of(kFontSourceNames, s); }
int match_focus_unit(std::string_view s) { return index_of(kFocusUnitNames, s); }

std::vector<std::string> read_string_list(TextReader& r) {
    std::vector<std::string> out;
    r.read_seq([&] { out.push_back(r.read_string()); });
    return out;
}

// Calls itself for each child. A further generation opens two more JSON levels, the children array
// and the node in it, and both count against the reader's depth budget of 128.
ProjectNode read_node(TextReader& r) {
    ProjectNode node;
    r.read_record(kNodeSpec, [&](int i) {
        switch (i) {
            case 0: node.ulid = r.read_string(); break;
            case 1: node.kind = static_cast<NodeKind>(r.read_enum(match_node_kind, kNodeKindVariants)); break;
            case 2: node.path = r.read_string(); break;
            case 3: r.read_seq([&] { node.children.push_back(read_node(r)); }); break;
            case 4:
                // Null means the same as a missing key. It has to be tried first, since after it
                // only a string is accepted.
                if (r.take_null()) {
                    node.section_type.reset();
                } else {
                    node.section_type = r.read_string();
                }
                break;
        }
    });
    return node;
}

Label read_label(TextReader& r) {
    Label l;
    r.read_record(kLabelSpec, [&](int i) {
        // All three fields are strings, so one read serves them and the index only picks the
        // target: 0 is id, 1 is name, 2 is color.
        std::string v = r.read_string();
        (i == 0 ? l.id : i == 1 ? l.name : l.color) = std::move(v);
    });
    return l;
}

ProjectStatus read_status(TextReader& r) {
    ProjectStatus s;
    r.read_record(kStatusSpec, [&](int i) { (i == 0 ? s.id : s.name) = r.read_string(); });
    return s;
}

ProjectFont read_font(TextReader& r) {
    ProjectFont f;
    r.read_record(kFontSpec, [&](int i) {
        if (i == 0) {
            f.family = r.read_string();
        } else {
            f.source = static_cast<FontSource>(r.read_enum(match_font_source, kFontSourceVariants));
        }
    });
    return f;
}

WritingMode read_writing_mode(TextReader& r) {
    WritingMode w;
    r.read_record(kWritingModeSpec, [&](int i) {
        switch (i) {
            case 0: w.distraction_free = r.read_bool(); break;
            case 1: w.focus = r.read_bool(); break;
            case 2: w.focus_unit = static_cast<FocusUnit>(r.read_enum(match_focus_unit, kFocusUnitVariants)); break;
            case 3: w.typewriter = r.read_bool(); break;
            // The upper limit given to read_unsigned is the largest 32-bit value, so the cast
            // cannot lose bits.
            case 4: w.df_content_width = static_cast<std::uint32_t>(r.read_unsigned(0xFFFFFFFFu, "u32")); break;
        }
    });
    return w;
}

TypographySettings read_typography(TextReader& r) {
    // The empty preset_id is only a placeholder, because the key is required and a record without
    // it fails. The scale of 1.0 stays when font_scale is missing, which is the case
    // write_typography relies on.
    TypographySettings t{"", 1.0f};
    r.read_record(kTypographySpec, [&](int i) {
        if (i == 0) {
            t.preset_id = r.read_string();
        } else {
            t.font_scale = r.read_f32();
        }
    });
    return t;
}

CompileOptions read_compile_options(TextReader& r) {
    CompileOptions c;
    r.read_record(kCompileSpec, [&](int i) {
        switch (i) {
            case 0: c.format_id = r.read_string(); break;
            case 1: c.output_kind = r.read_string(); break;
            case 2: c.excluded_statuses = read_string_list(r); break;
            case 3: c.last_output_path = r.read_string(); break;
            case 4:
                // A null in the file becomes an unset optional rather than a stored JSON null, so
                // the key is left out at the next save.
                if (r.take_null()) {
                    c.overrides.reset();
                } else {
                    c.overrides = r.read_any();
                }
                break;
            case 5: c.excluded_ulids = read_string_list(r); break;
        }
    });
    return c;
}

}  // namespace

// Writes the node before its children, recursively. The three keys required by kNodeSpec are
// always written.
void write_node(JsonWriter& w, const ProjectNode& node) {
    w.begin_object();
    w.key("ulid");
    w.string(node.ulid);
    w.key("kind");
    w.string(node_kind_name(node.kind));
    w.key("path");
    w.string(node.path);
    // A missing key reads back as an empty list, so nothing is lost by leaving it out.
    if (!node.children.empty()) {
        w.key("children");
        w.begin_array();
        for (const auto& c : node.children) write_node(w, c);
        w.end_array();
    }
    // Tests for presence, not for content: a section_type set to an empty string is written as ""
    // and stays distinct from an unset one.
    if (node.section_type) {
        w.key("section_type");
        w.string(*node.section_type);
    }
    w.end_object();
}

void write_label(JsonWriter& w, const Label& l) {
    w.begin_object();
    w.key("id");
    w.string(l.id);
    w.key("name");
    w.string(l.name);
    w.key("color");
    w.string(l.color);
    w.end_object();
}

void write_status(JsonWriter& w, const ProjectStatus& s) {
    w.begin_object();
    w.key("id");
    w.string(s.id);
    w.key("name");
    w.string(s.name);
    w.end_object();
}

void write_font(JsonWriter& w, const ProjectFont& f) {
    w.begin_object();
    w.key("family");
    w.string(f.family);
    w.key("source");
    w.string(font_source_name(f.source));
    w.end_object();
}

// Writes only what differs from the default. The reader starts from WritingMode's own defaults, so
// each condition here must match the default of its field.
void write_writing_mode(JsonWriter& w, const WritingMode& m) {
    w.begin_object();
    if (m.distraction_free) {
        w.key("distraction_free");
        w.boolean(true);
    }
    if (m.focus) {
        w.key("focus");
        w.boolean(true);
    }
    if (m.focus_unit != FocusUnit::Off) {
        w.key("focus_unit");
        w.string(focus_unit_name(m.focus_unit));
    }
    if (m.typewriter) {
        w.key("typewriter");
        w.boolean(true);
    }
    // A width of 680 is left out and comes back as the struct's default, so that default and this
    // number must stay equal.
    if (m.df_content_width != 680) {
        w.key("df_content_width");
        w.u64(m.df_content_width);
    }
    w.end_object();
}

void write_typography(JsonWriter& w, const TypographySettings& t) {
    w.begin_object();
    w.key("preset_id");
    w.string(t.preset_id);
    // A scale of exactly 1.0 is left out, so only preset_id remains. NaN compares unequal to 1.0
    // and therefore reaches f32, which throws instead of letting the value vanish.
    if (t.font_scale != 1.0f) {
        w.key("font_scale");
        w.f32(t.font_scale, "font_scale");
    }
    w.end_object();
}

void write_string_list(JsonWriter& w, const std::vector<std::string>& list) {
    w.begin_array();
    for (const auto& s : list) w.string(s);
    w.end_array();
}

void write_compile_options(JsonWriter& w, const CompileOptions& c) {
    w.begin_object();
    if (!c.format_id.empty()) {
        w.key("format_id");
        w.string(c.format_id);
    }
    if (!c.output_kind.empty()) {
        w.key("output_kind");
        w.string(c.output_kind);
    }
    if (!c.excluded_statuses.empty()) {
        w.key("excluded_statuses");
        write_string_list(w, c.excluded_statuses);
    }
    if (!c.last_output_path.empty()) {
        w.key("last_output_path");
        w.string(c.last_output_path);
    }
    // An object of any content is written as it is; a number in it that is not finite makes the
    // writer throw JsonError.
    if (c.overrides) {
        w.key("overrides");
        w.value(*c.overrides);
    }
    if (!c.excluded_ulids.empty()) {
        w.key("excluded_ulids");
        write_string_list(w, c.excluded_ulids);
    }
    w.end_object();
}

// Keys come out in the order of kLayoutKeys. Errors from the number writers pass through to the
// caller.
void write_layout(JsonWriter& w, const ProjectLayout& l, bool with_rev) {
    w.begin_object();
    w.key("version");
    w.u64(l.version);
    w.key("nodes");
    w.begin_array();
    for (const auto& n : l.nodes) write_node(w, n);
    w.end_array();
    // Labels and statuses are written even when empty. read_layout replaces a missing key with the
    // default list, so leaving out an empty one would bring the default labels back after a
    // reload.
    w.key("labels");
    w.begin_array();
    for (const auto& x : l.labels) write_label(w, x);
    w.end_array();
    w.key("statuses");
    w.begin_array();
    for (const auto& x : l.statuses) write_status(w, x);
    w.end_array();
    if (l.font) {
        w.key("font");
        write_font(w, *l.font);
    }
    if (l.word_target) {
        w.key("word_target");
        w.u64(*l.word_target);
    }
    if (l.word_deadline) {
        w.key("word_deadline");
        w.string(*l.word_deadline);
    }
    if (!l.writing_mode.is_default()) {
        w.key("writing_mode");
        write_writing_mode(w, l.writing_mode);
    }
    if (!l.typography.is_default()) {
        w.key("typography");
        write_typography(w, l.typography);
    }
    if (!l.compile_options.is_default()) {
        w.key("compile_options");
        write_compile_options(w, l.compile_options);
    }
    // Callers that compare content pass false, so that a change in the counters alone does not
    // alter the bytes.
    if (with_rev && !l.rev.empty()) {
        w.key("rev");
        w.begin_object();
        for (const auto& [id, counter] : l.rev) {
            w.key(id);
            w.u64(counter);
        }
        w.end_object();
    }
    w.end_object();
}

// Optional records that are missing keep the values ProjectLayout is constructed with; labels and
// statuses get their defaults after the loop over the keys.
ProjectLayout read_layout(TextReader& r) {
    ProjectLayout l;
    std::uint32_t seen = r.read_record(kLayoutSpec, [&](int i) {
        switch (i) {
            case 0: l.version = static_cast<std::uint32_t>(r.read_unsigned(0xFFFFFFFFu, "u32")); break;
            case 1: r.read_seq([&] { l.nodes.push_back(read_node(r)); }); break;
            case 2: r.read_seq([&] { l.labels.push_back(read_label(r)); }); break;
            case 3: r.read_seq([&] { l.statuses.push_back(read_status(r)); }); break;
            case 4:
                if (r.take_null()) {
                    l.font.reset();
                } else {
                    l.font = read_font(r);
                }
                break;
            case 5:
                if (r.take_null()) {
                    l.word_target.reset();
                } else {
                    l.word_target = static_cast<std::uint32_t>(r.read_unsigned(0xFFFFFFFFu, "u32"));
                }
                break;
            case 6:
                if (r.take_null()) {
                    l.word_deadline.reset();
                } else {
                    l.word_deadline = r.read_string();
                }
                break;
            case 7: l.writing_mode = read_writing_mode(r); break;
            case 8: l.typography = read_typography(r); break;
            case 9: l.compile_options = read_compile_options(r); break;
            case 10:
                r.read_map("a map", [&](const std::string& key) {
                    // Assignment through the key means that a repeated key in this map keeps its
                    // last counter, unlike a repeated field of a record, which is an error.
                    l.rev[key] = r.read_unsigned(UINT64_MAX, "u64");
                });
                break;
        }
    });
    // Bits 2 and 3 are labels and statuses in kLayoutKeys. A file with version, nodes and labels
    // gives 0b0111, so only the statuses are filled in; "labels": [] sets its bit and stays empty.
    if (!(seen & (1u << 2))) l.labels = default_labels();
    if (!(seen & (1u << 3))) l.statuses = default_statuses();
    return l;
}

}  // namespace detail

ProjectLayout deserialize_project_layout(std::string_view bytes) {
    detail::TextReader r(bytes);
    ProjectLayout l = detail::read_layout(r);
    // Must follow the read: it rejects a text that goes on after the closing brace with anything
    // but white space.
    r.finish();
    return l;
}

std::string write_project_layout_json(const ProjectLayout& layout) {
    detail::JsonWriter w(true);
    detail::write_layout(w, layout, true);
    return w.take();
}

// Never throws; a failure such as a scale that is not finite gives an empty string. A written
// layout has at least its braces, so callers can tell the two apart.
std::string layout_content_bytes(const ProjectLayout& layout) noexcept {
    try {
        detail::JsonWriter w(false);
        detail::write_layout(w, layout, false);
        return w.take();
    } catch (...) {
        return {};
    }
}

ProjectLayout load_layout(const std::filesystem::path& project_root) {
    const auto file = project_root / kProjectLayoutFileName;
    auto bytes = detail::read_file_if_present(file, false);
    // A project without a layout file is not an error and opens with the default labels, statuses
    // and typography.
    if (!bytes) return default_project_layout();
    try {
        return deserialize_project_layout(*bytes);
    } catch (const JsonError& e) {
        // A JsonError knows the position in the text but not the file, so the path is added here.
        throw FileError::json(file, e);
    }
}

void save_project_layout(const std::filesystem::path& project_root, const ProjectLayout& layout) {
    const auto file = project_root / kProjectLayoutFileName;
    std::string bytes;
    // The whole text is built in memory before the file is touched, so a value that cannot be
    // written leaves the existing file as it was.
    try {
        bytes = write_project_layout_json(layout);
    } catch (const JsonError& e) {
        throw FileError::json(file, e);
    }
    detail::replace_file(file, bytes);
}

}  // namespace vantrel::project_manager
