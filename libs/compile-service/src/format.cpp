/*
 * Converts a CompileFormat to and from JSON and builds the three built-in formats. Text enters
 * through parse_compile_format, which checks repeated keys and nesting during the parse, then
 * hands the value to read_compile_format; from there one reader per record descends into the
 * nested ones. A member that is not given keeps what the new struct starts with, and a refusal
 * from the platform helpers leaves as FormatReadError. In the other direction write_format drives
 * a Writer in a fixed member order, and one flag picks both the layout of the text and the stored
 * or boundary form. Member names and tags appear once in the readers and once in the writers, so
 * both sides must change together.
 */
#include "vantrel/compile_service/format.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "vantrel/platform/json_read.hpp"

namespace vantrel::compile_service {

using nlohmann::json;

// The lowercase names are the JSON spelling: write_format puts them in "outputKinds" and
// read_output_kind accepts the same three, so a new kind needs its name in both places.
const char* output_kind_name(OutputKind kind) {
    switch (kind) {
        case OutputKind::Docx: return "docx";
        case OutputKind::Pdf: return "pdf";
        case OutputKind::Epub: return "epub";
    }
    // Reached only by a value that no case names, such as one cast from an integer. With no
    // default case in the switch, a compiler can warn when an enumerator is added without a name.
    return "docx";
}

// Capitalised form of the kind; the JSON reader does not accept this spelling, so it must not
// stand in for output_kind_name when writing a format.
const char* output_kind_label(OutputKind kind) {
    switch (kind) {
        case OutputKind::Docx: return "Docx";
        case OutputKind::Pdf: return "Pdf";
        case OutputKind::Epub: return "Epub";
    }
    return "Docx";
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// A plain record named `name` (platform::read_json_record): the first `required` of `fields`
// must be given; `set` receives each given field's index and value.
template <class F>
void read_record(const json& v, std::string_view name, std::initializer_list<std::string_view> fields,
                 std::size_t required, F&& set) {
    // The span points into the caller's braced list, which lives until the end of the calling
    // expression, so the names stay valid while the record is read.
    platform::read_json_record(v, {name, std::span(fields.begin(), fields.size()), required}, set);
}

// A unit-variant enumeration: a bare name, or an object of one member whose value is null.
template <class E>
E read_unit_enum(const json& v, std::initializer_list<std::string_view> names, std::initializer_list<E> values) {
    // The position of the matched name picks the value, so both lists must have the same length
    // and order: "pdf" is at index 1 of the output kinds and answers values.begin()[1],
    // OutputKind::Pdf.
    return values.begin()[platform::read_json_unit_variant(v, std::span(names.begin(), names.size()))];
}

// A float kept as the nearest single-precision value. A number beyond the single-precision range
// would become infinite and could never be written back so that it reads again: refused here.
float read_f32(const json& v) {
    if (!v.is_number()) platform::refuse_json_type(v, "f32");
    const double d = v.get<double>();
    // The range is tested on the double before the cast, because converting a double outside the
    // float range is undefined. 1e39 is refused, while 0.1 passes and is rounded to the nearest
    // float.
    if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
        platform::refuse_json_value(v, "f32");
    return static_cast<float>(d);
}

OutputKind read_output_kind(const json& v) {
    return read_unit_enum<OutputKind>(v, {"docx", "pdf", "epub"}, {OutputKind::Docx, OutputKind::Pdf, OutputKind::Epub});
}

FontSource read_font_source(const json& v) {
    return read_unit_enum<FontSource>(v, {"bundled", "system", "stack"},
                                      {FontSource::Bundled, FontSource::System, FontSource::Stack});
}

HeaderFooterZones read_zones(const json& v) {
    HeaderFooterZones z;
    // With 0 required fields an empty record is accepted and its zones keep their defaults. The
    // index counts along the list of names; whatever is neither 0 nor 1 lands in `right`, so a
    // fourth name would need its own branch.
    read_record(v, "HeaderFooterZonesDto", {"left", "center", "right"}, 0, [&](std::size_t i, const json& x) {
        std::string s = platform::read_json_as<std::string>(x);
        (i == 0 ? z.left : i == 1 ? z.center : z.right) = std::move(s);
    });
    return z;
}

PagedProfile read_paged_profile(const json& v) {
    PagedProfile p;
    // Case numbers below are positions in this list: "fontFamily" is 0 and "footer" is 9.
    // Inserting or moving a name shifts the cases after it, and many of them are floats, so the
    // compiler would not notice a mix-up.
    read_record(v, "PagedProfileDto",
                {"fontFamily", "fontSource", "fontSizePt", "lineHeight", "marginTopCm", "marginBottomCm", "marginLeftCm",
                 "marginRightCm", "header", "footer"},
                0, [&](std::size_t i, const json& x) {
                    switch (i) {
                        case 0: p.font_family = platform::read_json_as<std::string>(x); break;
                        case 1: p.font_source = read_font_source(x); break;
                        case 2: p.font_size_pt = read_f32(x); break;
                        case 3: p.line_height = read_f32(x); break;
                        case 4: p.margin_top_cm = read_f32(x); break;
                        case 5: p.margin_bottom_cm = read_f32(x); break;
                        case 6: p.margin_left_cm = read_f32(x); break;
                        case 7: p.margin_right_cm = read_f32(x); break;
                        case 8: p.header = read_zones(x); break;
                        case 9: p.footer = read_zones(x); break;
                    }
                });
    return p;
}

// Internally tagged values: the tag member ("kind" or "mode") anywhere in an object, or the first
// element of an array. Answers the tag and the members or elements set aside.
struct Tagged {
    // Copied out of the JSON value, while the pointers below refer into it; a Tagged must
    // therefore not outlive the value it was read from.
    std::string tag;
    const json* object = nullptr;  // the object, when given as one
    std::vector<const json*> rest;  // the elements after the tag, when given as an array
};

// Both spellings of a variant end in the same struct: {"kind":"custom","text":"x"} gives the tag
// "custom" and `object`, and ["custom","x"] gives the tag "custom" and one pointer in `rest`.
Tagged read_tagged(const json& v, std::string_view tag_key, std::string_view enum_name) {
    Tagged t;
    const json* tag = nullptr;
    if (v.is_object()) {
        auto it = v.find(std::string(tag_key));
        if (it == v.end()) platform::refuse_missing_field(tag_key);
        tag = &*it;
        t.object = &v;
    } else if (v.is_array()) {
        // An empty array has no element to serve as the tag, so it is reported as a missing tag
        // field, just like an object without that key.
        if (v.empty()) platform::refuse_missing_field(tag_key);
        tag = &v[0];
        for (std::size_t i = 1; i < v.size(); ++i) t.rest.push_back(&v[i]);
    } else {
        platform::refuse_json_type(v, fmt::format("internally tagged enum {}", enum_name));
    }
    // Tested before the text is taken out, so a tag such as 5 or null gets the readers' own
    // message and not an nlohmann type error.
    if (!tag->is_string()) platform::refuse_json_type(*tag, "variant identifier");
    t.tag = tag->get<std::string>();
    return t;
}

// The one further member of a variant (text, id or level): from the object by key, or the only
// set-aside element. Nothing when absent and `optional`.
const json* variant_member(const Tagged& t, const char* key, std::string_view one_element_name, bool optional) {
    // In the object form the key alone decides and other members are ignored. The refusal calls
    // are relied on to throw: if one returned, the end iterator would be dereferenced just after
    // it.
    if (t.object) {
        auto it = t.object->find(key);
        if (it == t.object->end()) {
            if (optional) return nullptr;
            platform::refuse_missing_field(key);
        }
        return &*it;
    }
    // Too many elements are refused first, even when the member is optional: ["heading", 1, 2]
    // leaves two in `rest` and fails with length 2.
    if (t.rest.size() > 1) platform::refuse_json_length(t.rest.size(), "1 element in sequence");
    if (t.rest.empty()) {
        if (optional) return nullptr;
        platform::refuse_json_length(0, one_element_name);
    }
    return t.rest[0];
}

Separator read_separator(const json& v) {
    Tagged t = read_tagged(v, "kind", "SeparatorDto");
    // Serves only the message for an unknown tag; the kind is chosen by the comparisons below, so
    // the order here affects nothing but the wording.
    static constexpr std::string_view names[] = {"single_return", "blank_line", "custom", "page_break", "image"};
    Separator s;
    if (t.tag == "single_return" || t.tag == "blank_line" || t.tag == "page_break") {
        // Variants without data accept no further array elements: ["page_break", 1] fails with
        // length 1. The object form is not held to this, and extra members there are ignored.
        if (!t.object && !t.rest.empty()) platform::refuse_json_length(t.rest.size(), "0 elements in sequence");
        s.kind = t.tag == "single_return" ? SeparatorKind::SingleReturn
                 : t.tag == "blank_line"  ? SeparatorKind::BlankLine
                                          : SeparatorKind::PageBreak;
        return s;
    }
    if (t.tag == "custom") {
        s.kind = SeparatorKind::Custom;
        // One field carries the data of two kinds: `value` is the text of a custom separator and
        // the id of an image, so it has to be read together with `kind`. Either member is required
        // and its absence is refused.
        s.value = platform::read_json_as<std::string>(*variant_member(t, "text", "struct variant SeparatorDto::Custom with 1 element", false));
        return s;
    }
    if (t.tag == "image") {
        s.kind = SeparatorKind::Image;
        s.value = platform::read_json_as<std::string>(*variant_member(t, "id", "struct variant SeparatorDto::Image with 1 element", false));
        return s;
    }
    platform::refuse_unknown_variant(t.tag, {names[0], names[1], names[2], names[3], names[4]});
}

TitleMode read_title_mode(const json& v) {
    Tagged t = read_tagged(v, "mode", "TitleModeDto");
    TitleMode m;
    // A "level" given beside "bold_paragraph" in an object is not read, and write_layout writes
    // none for this mode, so it is gone after a round trip.
    if (t.tag == "bold_paragraph") {
        if (!t.object && !t.rest.empty()) platform::refuse_json_length(t.rest.size(), "0 elements in sequence");
        m.bold_paragraph = true;
        return m;
    }
    if (t.tag == "heading") {
        // {"mode":"heading","level":2} and ["heading",2] both set level 2. Without a level the
        // pointer is null and the default stays, since the member is passed as optional.
        if (const json* level = variant_member(t, "level", "", true)) m.level = platform::read_json_as<std::optional<std::uint8_t>>(*level);
        return m;
    }
    platform::refuse_unknown_variant(t.tag, {"heading", "bold_paragraph"});
}

SectionLayoutTitle read_title(const json& v) {
    SectionLayoutTitle t;
    read_record(v, "SectionLayoutTitleDto", {"show", "prefix", "suffix", "mode"}, 0, [&](std::size_t i, const json& x) {
        switch (i) {
            case 0: t.show = platform::read_json_as<bool>(x); break;
            case 1: t.prefix = platform::read_json_as<std::string>(x); break;
            case 2: t.suffix = platform::read_json_as<std::string>(x); break;
            case 3: t.mode = read_title_mode(x); break;
        }
    });
    return t;
}

SectionLayoutBody read_body(const json& v) {
    SectionLayoutBody b;
    read_record(v, "SectionLayoutBodyDto", {"include", "prefix", "suffix"}, 0, [&](std::size_t i, const json& x) {
        switch (i) {
            case 0: b.include = platform::read_json_as<bool>(x); break;
            case 1: b.prefix = platform::read_json_as<std::string>(x); break;
            case 2: b.suffix = platform::read_json_as<std::string>(x); break;
        }
    });
    return b;
}

SectionLayoutSeparators read_separators(const json& v) {
    SectionLayoutSeparators s;
    // A separator that is not given keeps the struct's default. The stored form written by
    // write_layout leaves out blank-line separators, so a round trip depends on that default being
    // BlankLine.
    read_record(v, "SectionLayoutSeparatorsDto", {"sameLayout", "differentLayout"}, 0,
                [&](std::size_t i, const json& x) { (i == 0 ? s.same_layout : s.different_layout) = read_separator(x); });
    return s;
}

SectionLayout read_layout(const json& v) {
    SectionLayout l;
    // The 2 makes "id" and "name" mandatory, being the first two names; whatever is added as
    // optional has to come after them.
    read_record(v, "SectionLayoutDto", {"id", "name", "title", "body", "pageBreakBefore", "separators"}, 2,
                [&](std::size_t i, const json& x) {
                    switch (i) {
                        case 0: l.id = platform::read_json_as<std::string>(x); break;
                        case 1: l.name = platform::read_json_as<std::string>(x); break;
                        case 2: l.title = read_title(x); break;
                        case 3: l.body = read_body(x); break;
                        case 4: l.page_break_before = platform::read_json_as<bool>(x); break;
                        case 5: l.separators = read_separators(x); break;
                    }
                });
    return l;
}

// Layout ids in "layoutAssignment" and "defaultLayoutId" are taken as they stand and not matched
// against "sectionLayouts", so a caller looking up a layout has to handle an id that finds none.
CompileFormat read_format(const json& v) {
    CompileFormat f;
    read_record(v, "CompileFormatDto",
                {"id", "name", "version", "outputKinds", "sectionLayouts", "layoutAssignment", "defaultLayoutId",
                 "pageSettings"},
                2, [&](std::size_t i, const json& x) {
                    switch (i) {
                        case 0: f.id = platform::read_json_as<std::string>(x); break;
                        case 1: f.name = platform::read_json_as<std::string>(x); break;
                        case 2: f.version = platform::read_json_as<std::uint32_t>(x); break;
                        case 3: {
                            if (!x.is_array()) platform::refuse_json_type(x, "a sequence");
                            // A given array replaces the list the new struct starts with and does
                            // not add to it; an empty array therefore yields an empty list. The
                            // same holds for the layouts and the assignment below.
                            f.output_kinds.clear();
                            for (const json& e : x) f.output_kinds.push_back(read_output_kind(e));
                            break;
                        }
                        case 4: {
                            if (!x.is_array()) platform::refuse_json_type(x, "a sequence");
                            f.section_layouts.clear();
                            for (const json& e : x) f.section_layouts.push_back(read_layout(e));
                            break;
                        }
                        case 5: {
                            if (!x.is_object()) platform::refuse_json_type(x, "a map");
                            f.layout_assignment.clear();
                            for (auto it = x.begin(); it != x.end(); ++it) f.layout_assignment[it.key()] = platform::read_json_as<std::string>(it.value());
                            break;
                        }
                        case 6:
                            // null means no default layout. write_format leaves the member out in
                            // that case and never writes null.
                            if (x.is_null())
                                f.default_layout_id.reset();
                            else
                                f.default_layout_id = platform::read_json_as<std::string>(x);
                            break;
                        case 7: f.page_settings = read_paged_profile(x); break;
                    }
                });
    return f;
}

}  // namespace

// Takes a value that is already parsed. Repeated keys have been merged by then and can't be
// noticed here; only parse_compile_format refuses them.
CompileFormat read_compile_format(const json& v) {
    try {
        return read_format(v);
    } catch (const platform::JsonReadError& e) {
        throw FormatReadError(e.what());
    }
}

CompileFormat parse_compile_format(std::string_view text) {
    // nlohmann's parser skips a leading byte order mark, so a text that starts with one has to be
    // refused before it gets there.
    if (text.starts_with("\xEF\xBB\xBF")) throw FormatReadError("expected value at line 1 column 1");
    // Keys repeated in one object fail the file, except the data keys of "layoutAssignment"
    // (the last value wins there). The parser callback sees every key with its depth.
    struct Frame {
        // Keys met so far in this object; they stay empty where repeats are allowed.
        std::vector<std::string> keys;
        bool allow_repeats = false;
    };
    // One frame for each object or array that is open at the moment, innermost last, so the size
    // tells how deep the parser is.
    std::vector<Frame> frames;
    // The latest key of the outermost object. It tells object_start which member the object now
    // opening belongs to.
    std::string last_top_key;
    auto cb = [&](int depth, json::parse_event_t event, json& parsed) -> bool {
        switch (event) {
            case json::parse_event_t::object_start:
                if (depth > 128) throw FormatReadError("recursion limit exceeded");
                // Decided before the push: a size of 1 means the new object sits directly in the
                // outermost container. {"layoutAssignment":{"a":"x","a":"y"}} passes and keeps
                // "y", while {"id":"a","id":"b"} fails. An object nested deeper inside the
                // assignment is checked again, as the size is then 2.
                frames.push_back({{}, frames.size() == 1 && last_top_key == "layoutAssignment"});
                break;
            case json::parse_event_t::object_end:
                if (!frames.empty()) frames.pop_back();
                break;
            case json::parse_event_t::array_start:
                if (depth > 128) throw FormatReadError("recursion limit exceeded");
                // An array has no keys of its own, but its frame keeps the depth right: an object
                // in an array under "layoutAssignment" sees size 2 and so doesn't get the
                // exception meant for the map itself.
                frames.push_back({{}, true});
                break;
            case json::parse_event_t::array_end:
                if (!frames.empty()) frames.pop_back();
                break;
            case json::parse_event_t::key: {
                const std::string& k = parsed.get_ref<const std::string&>();
                // A key event comes only inside an open object, whose start has pushed a frame, so
                // there is always a last one here.
                Frame& f = frames.back();
                // Must be stored at the key event, because the object_start of the member's value
                // follows and reads it.
                if (frames.size() == 1) last_top_key = k;
                if (!f.allow_repeats) {
                    for (const std::string& seen : f.keys)
                        if (seen == k) throw FormatReadError(fmt::format("duplicate field `{}`", k));
                    f.keys.push_back(k);
                }
                break;
            }
            default: break;
        }
        // The callback only checks; answering false would make the parser drop the value from the
        // result.
        return true;
    };
    json value;
    try {
        // nlohmann's syntax errors are turned into FormatReadError, the type that the readers'
        // refusals also end in.
        value = platform::parse_json(text, cb);
    } catch (const json::exception& e) {
        throw FormatReadError(e.what());
    }
    return read_compile_format(value);
}

// ---------------------------------------------------------------------------------------------
// Writing

std::string format_f32(float value) {
    if (!std::isfinite(value)) return "null";
    char buf[64];
    // to_chars ignores the locale, so the decimal separator is always a point. The shortest form
    // of a float fits well within the 64 characters, so the result's error code is not looked at.
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    std::string s(buf, r.ptr);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

namespace {

// Builds JSON text piece by piece and places commas and indentation itself. Each open must be
// matched by a close with the fitting bracket. Array elements need item() before them, while key()
// calls it on its own, so the value after a key is written directly. open('{'), kv("a", "b"),
// close('}') gives {"a":"b"}.
class Writer {
public:
    explicit Writer(bool pretty) : pretty_(pretty) {}
    // Public because numbers have no method of their own: callers append their digits right after
    // key().
    std::string out;

    void open(char c) {
        out += c;
        firsts_.push_back(true);
    }
    void close(char c) {
        // The flag is still set when nothing was written inside, so an empty container stays "{}"
        // or "[]" even in pretty form. It has to be read before the pop.
        bool empty = firsts_.back();
        firsts_.pop_back();
        // Comes after the pop, so the closing bracket is indented like the line that opened the
        // container and not like its content.
        if (pretty_ && !empty) newline();
        out += c;
    }
    void item() {
        // The comma goes before an item and not after it, so the last one needs no special
        // handling.
        if (!firsts_.back()) out += ',';
        firsts_.back() = false;
        if (pretty_) newline();
    }
    void key(std::string_view k) {
        item();
        str(k);
        out += pretty_ ? ": " : ":";
    }
    void str(std::string_view s) { platform::append_json_string(out, s); }
    void kv(std::string_view k, std::string_view v) {
        key(k);
        str(v);
    }
    void kb(std::string_view k, bool b) {
        key(k);
        out += b ? "true" : "false";
    }
    void kf(std::string_view k, float f) {
        key(k);
        out += format_f32(f);
    }

private:
    void newline() {
        // Two spaces per open container: inside a second level firsts_ holds two flags and the
        // line starts with four spaces.
        out += '\n';
        out.append(firsts_.size() * 2, ' ');
    }
    bool pretty_;
    // One flag per open container, true until its first item is written. item() and close() use
    // the last one, so neither may be called with nothing open.
    std::vector<bool> firsts_;
};

void write_separator(Writer& w, const Separator& s) {
    // Indexed by the enumerator's integer value, so the order must be that of SeparatorKind; a
    // reordered enum would write wrong tags without any error.
    static constexpr const char* tags[] = {"single_return", "blank_line", "custom", "page_break", "image"};
    w.open('{');
    w.kv("kind", tags[static_cast<int>(s.kind)]);
    if (s.kind == SeparatorKind::Custom) w.kv("text", s.value);
    if (s.kind == SeparatorKind::Image) w.kv("id", s.value);
    w.close('}');
}

void write_zones(Writer& w, const HeaderFooterZones& z) {
    w.open('{');
    w.kv("left", z.left);
    w.kv("center", z.center);
    w.kv("right", z.right);
    w.close('}');
}

// Layouts in a stored file leave blank-line separators out; the compact boundary form writes
// both separators always.
void write_layout(Writer& w, const SectionLayout& l, bool file_form) {
    w.open('{');
    w.kv("id", l.id);
    w.kv("name", l.name);
    w.key("title");
    w.open('{');
    w.kb("show", l.title.show);
    w.kv("prefix", l.title.prefix);
    w.kv("suffix", l.title.suffix);
    w.key("mode");
    w.open('{');
    // The title's "mode" is itself an object tagged by "mode", so a level 1 heading comes out as
    // "mode":{"mode":"heading","level":1}, the shape read_title_mode expects.
    w.kv("mode", l.title.mode.bold_paragraph ? "bold_paragraph" : "heading");
    if (!l.title.mode.bold_paragraph && l.title.mode.level) {
        w.key("level");
        // to_string takes the small integer as an int and gives digits; appending the value itself
        // would add a character with that code.
        w.out += std::to_string(*l.title.mode.level);
    }
    w.close('}');
    w.close('}');
    w.key("body");
    w.open('{');
    w.kb("include", l.body.include);
    w.kv("prefix", l.body.prefix);
    w.kv("suffix", l.body.suffix);
    w.close('}');
    w.kb("pageBreakBefore", l.page_break_before);
    w.key("separators");
    w.open('{');
    // Each separator is judged by itself. When both are blank lines, the stored form has an empty
    // "separators" object, which read_separators accepts.
    if (!file_form || l.separators.same_layout.kind != SeparatorKind::BlankLine) {
        w.key("sameLayout");
        write_separator(w, l.separators.same_layout);
    }
    if (!file_form || l.separators.different_layout.kind != SeparatorKind::BlankLine) {
        w.key("differentLayout");
        write_separator(w, l.separators.different_layout);
    }
    w.close('}');
    w.close('}');
}

std::string write_format(const CompileFormat& f, bool pretty) {
    Writer w(pretty);
    w.open('{');
    w.kv("id", f.id);
    w.kv("name", f.name);
    w.key("version");
    w.out += std::to_string(f.version);
    w.key("outputKinds");
    w.open('[');
    for (OutputKind k : f.output_kinds) {
        w.item();
        w.str(output_kind_name(k));
    }
    w.close(']');
    w.key("sectionLayouts");
    w.open('[');
    for (const SectionLayout& l : f.section_layouts) {
        w.item();
        // `pretty` is passed on as `file_form`, so indentation and the omission of blank-line
        // separators go together.
        write_layout(w, l, pretty);
    }
    w.close(']');
    w.key("layoutAssignment");
    w.open('{');
    for (const auto& [k, v] : f.layout_assignment) w.kv(k, v);
    w.close('}');
    // Left out when there is none, and then the reader keeps the struct's default.
    if (f.default_layout_id) w.kv("defaultLayoutId", *f.default_layout_id);
    const PagedProfile& p = f.page_settings;
    w.key("pageSettings");
    w.open('{');
    w.kv("fontFamily", p.font_family);
    // The name comes from project_manager; it has to be one of the three that read_font_source
    // accepts, or the written format could not be read again.
    w.kv("fontSource", project_manager::font_source_name(p.font_source));
    w.kf("fontSizePt", p.font_size_pt);
    w.kf("lineHeight", p.line_height);
    w.kf("marginTopCm", p.margin_top_cm);
    w.kf("marginBottomCm", p.margin_bottom_cm);
    w.kf("marginLeftCm", p.margin_left_cm);
    w.kf("marginRightCm", p.margin_right_cm);
    w.key("header");
    write_zones(w, p.header);
    w.key("footer");
    write_zones(w, p.footer);
    w.close('}');
    w.close('}');
    // `out` is a member of a local object, so a plain return would copy it; the move hands the
    // buffer over.
    return std::move(w.out);
}

}  // namespace

std::string write_compile_format_compact(const CompileFormat& format) { return write_format(format, false); }
// Differs from the compact form by more than white space, as separators of kind BlankLine are
// missing from its layouts.
std::string write_compile_format_pretty(const CompileFormat& format) { return write_format(format, true); }

// ---------------------------------------------------------------------------------------------
// Built-in formats

namespace {

// A custom separator is used both between equal and between different layouts; without one both
// keep their defaults. The body, prefixes and suffixes are not touched either.
SectionLayout layout(std::string id, std::string name, bool show, std::optional<std::uint8_t> level, bool page_break,
                     std::optional<std::string> custom_separator) {
    SectionLayout l;
    l.id = std::move(id);
    l.name = std::move(name);
    l.title.show = show;
    l.title.mode.level = level;
    l.page_break_before = page_break;
    if (custom_separator) {
        l.separators.same_layout = {SeparatorKind::Custom, *custom_separator};
        l.separators.different_layout = {SeparatorKind::Custom, *custom_separator};
    }
    return l;
}

CompileFormat builtin(std::string id, std::string name, SectionLayout scene, SectionLayout chapter) {
    CompileFormat f;
    f.id = std::move(id);
    f.name = std::move(name);
    f.output_kinds = {OutputKind::Docx, OutputKind::Pdf, OutputKind::Epub};
    // The ids are copied here and into the default before the layouts are moved below; after the
    // move they could no longer be relied on. Items that fall back to the default get the scene
    // layout.
    f.layout_assignment = {{"chapter", chapter.id}, {"scene", scene.id}};
    f.default_layout_id = scene.id;
    f.section_layouts = {std::move(scene), std::move(chapter)};
    return f;
}

}  // namespace

// Titles are hidden and no layout starts a page; only the scene layout has a custom separator, "*
// * *".
CompileFormat plain_flow_format() {
    return builtin("builtin:plain-flow", "Plain Flow", layout("plain-scene", "Scene", false, {}, false, "* * *"),
                   layout("plain-chapter", "Chapter", false, {}, false, {}));
}

// Both layouts show their title. The chapter is a level 1 heading on a new page, while the scene's
// level stays unset.
CompileFormat document_titles_format() {
    return builtin("builtin:document-titles", "Document Titles", layout("dt-scene", "Scene", true, {}, false, {}),
                   layout("dt-chapter", "Chapter", true, 1, true, {}));
}

// Starts from the shared defaults and then overrides the font family and line height only; the
// remaining page settings stay as the struct has them.
CompileFormat novel_manuscript_format() {
    CompileFormat f = builtin("builtin:novel-manuscript", "Novel Manuscript", layout("nm-scene", "Scene", false, {}, false, "#"),
                              layout("nm-chapter", "Chapter", false, {}, true, {}));
    f.page_settings.font_family = "Courier New";
    f.page_settings.line_height = 2.0f;
    return f;
}

// Builds fresh copies on each call, so a caller may change the result without affecting later
// calls.
std::vector<CompileFormat> builtin_formats() { return {plain_flow_format(), document_titles_format(), novel_manuscript_format()}; }

}  // namespace vantrel::compile_service
