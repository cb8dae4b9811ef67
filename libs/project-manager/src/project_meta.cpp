/*
 * Carries the editable project data between command JSON, the ProjectMeta and SetProjectMetaArgs
 * structs, and the layout and settings files that store it. read_set_project_meta_args turns an
 * already parsed value into arguments, through record readers that receive a field index from
 * platform::read_json_record and fill the matching member. apply_project_meta loads the layout and
 * then the settings, overwrites the fields that the arguments cover and saves each in turn. In the
 * other direction read_project_meta gathers both into one struct, and meta_json builds either the
 * ordered reply or the plain JSON value from it.
 */
#include "vantrel/project_manager/project_meta.hpp"

#include <charconv>
#include <cmath>

#include "json_codec.hpp"
#include "layout_codec.hpp"
#include "vantrel/platform/json_read.hpp"

namespace vantrel::project_manager {

namespace {

using detail::kCompileKeys;
using detail::kFontKeys;
using detail::kLabelKeys;
using detail::kStatusKeys;
using detail::kTypographyKeys;
using detail::kWritingModeKeys;

// The position of a key is the case number in read_args, so the two must be changed together. The
// nested records take their key tables from layout_codec.hpp, which keeps command arguments and
// the project file on the same names.
constexpr std::string_view kArgsKeys[] = {"labels",       "statuses",   "font",           "word_target",
                                          "word_deadline", "writing_mode", "typography", "default_language",
                                          "identity",     "compile_options"};
constexpr platform::JsonRecordShape kArgsSpec{"SetProjectMetaArgs", kArgsKeys, 2};
constexpr platform::JsonRecordShape kLabelSpec{"LabelDto", kLabelKeys, 3};
constexpr platform::JsonRecordShape kStatusSpec{"ProjectStatusDto", kStatusKeys, 2};
constexpr platform::JsonRecordShape kFontSpec{"ProjectFontDto", kFontKeys, 2};
constexpr platform::JsonRecordShape kWritingModeSpec{"WritingModeDto", kWritingModeKeys, 0};
constexpr platform::JsonRecordShape kTypographySpec{"TypographyDto", kTypographyKeys, 1};
// Same order as the pointer table in read_identity. "keywords" is at index 8 and is the only entry
// that is a list.
constexpr std::string_view kIdentityKeys[] = {"name",        "author",    "subtitle",  "author_full_name",
                                              "author_sort", "publisher", "description", "copyright",
                                              "keywords",    "created"};
constexpr platform::JsonRecordShape kIdentitySpec{"ProjectIdentityDto", kIdentityKeys, 0};
constexpr platform::JsonRecordShape kCompileSpec{"CompileOptionsDto", kCompileKeys, 0};

// Each name must also be known to font_source_from_name or focus_unit_from_name, because the
// readers below dereference those results without a test.
constexpr std::string_view kFontSourceLabels[] = {"bundled", "system", "stack"};
constexpr std::string_view kFocusUnitLabels[] = {"off", "sentence", "paragraph"};

template <class T, class F>
std::vector<T> value_list(const nlohmann::json& v, F&& read_item) {
    // The check has to come before the loop: iterating a JSON null yields nothing and iterating an
    // object yields its values, so either would otherwise pass as a list.
    if (!v.is_array()) platform::refuse_json_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(read_item(e));
    return out;
}

// Index 0 is id, 1 is name and 2 is color, as in kLabelKeys.
Label read_label(const nlohmann::json& v) {
    Label l;
    platform::read_json_record(v, kLabelSpec, [&](std::size_t i, const nlohmann::json& x) {
        (i == 0 ? l.id : i == 1 ? l.name : l.color) = platform::read_json_as<std::string>(x);
    });
    return l;
}

ProjectStatus read_status(const nlohmann::json& v) {
    ProjectStatus s;
    platform::read_json_record(v, kStatusSpec,
                         [&](std::size_t i, const nlohmann::json& x) { (i == 0 ? s.id : s.name) = platform::read_json_as<std::string>(x); });
    return s;
}

ProjectFont read_font(const nlohmann::json& v) {
    ProjectFont f;
    platform::read_json_record(v, kFontSpec, [&](std::size_t i, const nlohmann::json& x) {
        if (i == 0) {
            f.family = platform::read_json_as<std::string>(x);
        } else {
            // The variant index is turned back into its name and looked up, so the result does not
            // depend on the label table following the enumerator order. For "system" the index is
            // 1, the label at 1 is "system", and the lookup gives that FontSource.
            f.source = *font_source_from_name(kFontSourceLabels[platform::read_json_unit_variant(x, kFontSourceLabels, "unit variant")]);
        }
    });
    return f;
}

// Fields missing from a given record keep the struct's defaults. This differs from a record
// missing altogether, for which read_args sets a df_content_width of 0.
WritingMode read_writing_mode(const nlohmann::json& v) {
    WritingMode w;
    platform::read_json_record(v, kWritingModeSpec, [&](std::size_t i, const nlohmann::json& x) {
        switch (i) {
            case 0: w.distraction_free = platform::read_json_as<bool>(x); break;
            case 1: w.focus = platform::read_json_as<bool>(x); break;
            case 2:
                w.focus_unit = *focus_unit_from_name(kFocusUnitLabels[platform::read_json_unit_variant(x, kFocusUnitLabels, "unit variant")]);
                break;
            case 3: w.typewriter = platform::read_json_as<bool>(x); break;
            case 4: w.df_content_width = platform::read_json_as<std::uint32_t>(x); break;
        }
    });
    return w;
}

TypographySettings read_typography(const nlohmann::json& v) {
    TypographySettings t{"", 1.0f};
    platform::read_json_record(v, kTypographySpec, [&](std::size_t i, const nlohmann::json& x) {
        if (i == 0) {
            t.preset_id = platform::read_json_as<std::string>(x);
        } else {
            // value_f32 takes integers as well, so a scale sent as 1 is read as 1.0.
            t.font_scale = detail::value_f32(x);
        }
    });
    return t;
}

ProjectIdentity read_identity(const nlohmann::json& v) {
    ProjectIdentity id;
    // One pointer for each key of kIdentityKeys, in the same order, which spares a case for every
    // text field. Slot 8 is null because keywords is not a string.
    std::string* texts[] = {&id.name,      &id.author,      &id.subtitle,  &id.author_full_name, &id.author_sort,
                            &id.publisher, &id.description, &id.copyright, nullptr,              &id.created};
    platform::read_json_record(v, kIdentitySpec, [&](std::size_t i, const nlohmann::json& x) {
        // This test keeps the null slot from being dereferenced, so it must move along with
        // "keywords" if the key order changes.
        if (i == 8) {
            id.keywords = platform::read_json_as<std::vector<std::string>>(x);
        } else {
            *texts[i] = platform::read_json_as<std::string>(x);
        }
    });
    return id;
}

CompileOptions read_compile_options(const nlohmann::json& v) {
    CompileOptions c;
    platform::read_json_record(v, kCompileSpec, [&](std::size_t i, const nlohmann::json& x) {
        switch (i) {
            case 0: c.format_id = platform::read_json_as<std::string>(x); break;
            case 1: c.output_kind = platform::read_json_as<std::string>(x); break;
            case 2: c.excluded_statuses = platform::read_json_as<std::vector<std::string>>(x); break;
            case 3: c.last_output_path = platform::read_json_as<std::string>(x); break;
            case 4:
                // Null unsets the overrides; any other JSON value is kept unchanged and is not
                // checked here.
                if (x.is_null()) {
                    c.overrides.reset();
                } else {
                    c.overrides = x;
                }
                break;
            case 5: c.excluded_ulids = platform::read_json_as<std::vector<std::string>>(x); break;
        }
    });
    return c;
}

// The double whose shortest text equals the scale's shortest single-precision text (1.1f -> 1.1).
nlohmann::ordered_json reply_scale(float scale) {
    // JSON has no notation for infinity or NaN, so such a scale is answered as null.
    if (!std::isfinite(scale)) return nullptr;
    std::string text = detail::format_f32(scale);
    double d = 0;
    // A direct cast would widen 1.1f to about 1.10000002384 and show those digits in the reply.
    // Going through the text "1.1" gives the double nearest to 1.1 instead. from_chars also reads
    // the dot as decimal point whatever the locale.
    std::from_chars(text.data(), text.data() + text.size(), d);
    return d;
}

// Writes all ten fields even when they are empty, so a consumer can tell an empty value without
// testing for the key. The insertion order is the key order of the ordered form.
template <class Json>
Json identity_json(const ProjectIdentity& id) {
    Json o = Json::object();
    o["name"] = id.name;
    o["author"] = id.author;
    o["subtitle"] = id.subtitle;
    o["author_full_name"] = id.author_full_name;
    o["author_sort"] = id.author_sort;
    o["publisher"] = id.publisher;
    o["description"] = id.description;
    o["copyright"] = id.copyright;
    o["keywords"] = id.keywords;
    o["created"] = id.created;
    return o;
}

// Fills the reply or the agent value; the JSON type decides the key order (declaration order for
// ordered_json, byte order for json), the scale function how the float is widened.
template <class Json, class Scale>
Json meta_json(const ProjectMeta& m, Scale&& scale) {
    Json o = Json::object();
    Json labels = Json::array();
    for (const auto& l : m.labels) {
        Json x = Json::object();
        x["id"] = l.id;
        x["name"] = l.name;
        x["color"] = l.color;
        labels.push_back(std::move(x));
    }
    o["labels"] = std::move(labels);
    Json statuses = Json::array();
    for (const auto& s : m.statuses) {
        Json x = Json::object();
        x["id"] = s.id;
        x["name"] = s.name;
        statuses.push_back(std::move(x));
    }
    o["statuses"] = std::move(statuses);
    // Font, word target and deadline have no key at all when unset. The overrides further down are
    // treated differently and appear as null.
    if (m.font) {
        Json f = Json::object();
        f["family"] = m.font->family;
        f["source"] = font_source_name(m.font->source);
        o["font"] = std::move(f);
    }
    if (m.word_target) o["word_target"] = *m.word_target;
    if (m.word_deadline) o["word_deadline"] = *m.word_deadline;
    // Unlike the project file, which leaves out defaults, this form spells out every field of the
    // writing mode, so the receiver need not know the defaults.
    Json wm = Json::object();
    wm["distraction_free"] = m.writing_mode.distraction_free;
    wm["focus"] = m.writing_mode.focus;
    wm["focus_unit"] = focus_unit_name(m.writing_mode.focus_unit);
    wm["typewriter"] = m.writing_mode.typewriter;
    wm["df_content_width"] = m.writing_mode.df_content_width;
    o["writing_mode"] = std::move(wm);
    Json ty = Json::object();
    ty["preset_id"] = m.typography.preset_id;
    // The only value for which the two forms differ in content and not just in key order.
    ty["font_scale"] = scale(m.typography.font_scale);
    o["typography"] = std::move(ty);
    o["default_language"] = m.default_language;
    o["identity"] = identity_json<Json>(m.identity);
    const CompileOptions& c = m.compile_options;
    Json co = Json::object();
    co["format_id"] = c.format_id;
    co["output_kind"] = c.output_kind;
    co["excluded_statuses"] = c.excluded_statuses;
    co["last_output_path"] = c.last_output_path;
    // Both branches must have the type Json. The explicit conversion also turns the stored plain
    // value into the ordered type when the reply is built.
    co["overrides"] = c.overrides ? Json(*c.overrides) : Json(nullptr);
    co["excluded_ulids"] = c.excluded_ulids;
    o["compile_options"] = std::move(co);
    return o;
}

}  // namespace

namespace {

SetProjectMetaArgs read_args(const nlohmann::json& value) {
    SetProjectMetaArgs a;
    // Defaults of an absent nested record differ from those of a given one.
    a.writing_mode = WritingMode{false, false, FocusUnit::Off, false, 0};
    // The empty preset_id does not count as default in TypographySettings::is_default, so
    // arguments without typography lead to a saved record with an empty preset_id.
    a.typography = TypographySettings{"", 1.0f};
    a.default_language = "en";
    platform::read_json_record(value, kArgsSpec, [&](std::size_t i, const nlohmann::json& x) {
        switch (i) {
            case 0: a.labels = value_list<Label>(x, read_label); break;
            case 1: a.statuses = value_list<ProjectStatus>(x, read_status); break;
            case 2:
                // Null and a missing key both leave the font unset, and apply_project_meta then
                // clears the stored one. The word target and the deadline behave the same way.
                if (x.is_null()) {
                    a.font.reset();
                } else {
                    a.font = read_font(x);
                }
                break;
            case 3:
                if (x.is_null()) {
                    a.word_target.reset();
                } else {
                    a.word_target = platform::read_json_as<std::uint32_t>(x);
                }
                break;
            case 4:
                if (x.is_null()) {
                    a.word_deadline.reset();
                } else {
                    a.word_deadline = platform::read_json_as<std::string>(x);
                }
                break;
            case 5: a.writing_mode = read_writing_mode(x); break;
            case 6: a.typography = read_typography(x); break;
            case 7: a.default_language = platform::read_json_as<std::string>(x); break;
            case 8: a.identity = read_identity(x); break;
            case 9: a.compile_options = read_compile_options(x); break;
        }
    });
    return a;
}

}  // namespace

// Changes the platform's error type into this library's JsonError with the same message, so that
// callers have one type to catch.
SetProjectMetaArgs read_set_project_meta_args(const nlohmann::json& value) {
    try {
        return read_args(value);
    } catch (const platform::JsonReadError& e) {
        throw JsonError(e.what());
    }
}

// Key order is the order of insertion in meta_json, and the scale goes through its shortest text.
nlohmann::ordered_json project_meta_reply(const ProjectMeta& meta) {
    return meta_json<nlohmann::ordered_json>(meta, reply_scale);
}

// Keys are sorted, and the scale is widened directly, so 1.1f arrives as about 1.10000002384 here
// while the reply shows 1.1.
nlohmann::json project_meta_to_json(const ProjectMeta& meta) {
    return meta_json<nlohmann::json>(meta, [](float s) -> nlohmann::json {
        if (!std::isfinite(s)) return nullptr;
        return static_cast<double>(s);
    });
}

// A missing layout file yields defaults through load_layout, but an error from load_settings is
// passed on; only apply_project_meta replaces settings that are not found.
ProjectMeta read_project_meta(const std::filesystem::path& project_root) {
    ProjectLayout layout = load_layout(project_root);
    ProjectSettings settings = load_settings(project_root);
    ProjectMeta m;
    m.labels = std::move(layout.labels);
    m.statuses = std::move(layout.statuses);
    m.font = std::move(layout.font);
    m.word_target = layout.word_target;
    m.word_deadline = std::move(layout.word_deadline);
    m.writing_mode = layout.writing_mode;
    m.typography = std::move(layout.typography);
    m.default_language = std::move(settings.default_language);
    // Initialised by position, so this list must follow the member order of ProjectIdentity.
    // Nearly all members are strings, and two swapped ones would still compile.
    m.identity = ProjectIdentity{settings.name,        settings.author,    settings.subtitle,
                                 settings.author_full_name, settings.author_sort, settings.publisher,
                                 settings.description, settings.copyright, settings.keywords,
                                 settings.created};
    m.compile_options = std::move(layout.compile_options);
    return m;
}

// Searches arrays and objects to any depth and stops at the first hit. Integers, strings, booleans
// and null give false. JsonWriter::value throws for such numbers, so this allows a test before
// anything is written.
bool holds_non_finite_number(const nlohmann::json& value) {
    if (value.is_number_float()) return !std::isfinite(value.get<double>());
    if (value.is_array() || value.is_object()) {
        for (const auto& e : value)
            if (holds_non_finite_number(e)) return true;
    }
    return false;
}

void apply_project_meta(const std::filesystem::path& project_root, const SetProjectMetaArgs& args) {
    // The stored layout is loaded first because the arguments carry only part of it: the version,
    // the nodes and rev must survive the save. The fields assigned below are replaced outright,
    // not merged.
    ProjectLayout layout = load_layout(project_root);
    layout.labels = args.labels;
    layout.statuses = args.statuses;
    layout.font = args.font;
    layout.word_target = args.word_target;
    layout.word_deadline = args.word_deadline;
    layout.writing_mode = args.writing_mode;
    layout.typography = args.typography;
    layout.compile_options = args.compile_options;
    save_project_layout(project_root, layout);

    ProjectSettings settings;
    try {
        settings = load_settings(project_root);
    } catch (const FileError& e) {
        // Only settings that do not exist are replaced by new ones. Any other error is thrown
        // again, so a file that cannot be read is not overwritten with fresh values.
        if (!e.is_not_found()) throw;
        // The folder's own name, ".vantrel" suffix included.
        settings = new_project_settings(folder_name_text(project_root));
    }
    settings.default_language = args.default_language;
    const ProjectIdentity& id = args.identity;
    // An empty name keeps the stored one, or the one that new_project_settings derived from the
    // folder. The other identity fields are taken even when empty, which is how a user clears
    // them.
    if (!id.name.empty()) settings.name = id.name;
    settings.author = id.author;
    settings.subtitle = id.subtitle;
    settings.author_full_name = id.author_full_name;
    settings.author_sort = id.author_sort;
    settings.publisher = id.publisher;
    settings.description = id.description;
    settings.copyright = id.copyright;
    settings.keywords = id.keywords;
    settings.created = id.created;
    // Settings that the arguments do not cover go back as they were loaded.
    save_settings(project_root, settings);
}

}  // namespace vantrel::project_manager
