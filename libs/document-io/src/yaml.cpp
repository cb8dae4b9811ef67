/*
 * Builds YamlValue trees, gives plain scalar text its type under the core schema, and writes trees
 * back as block-style YAML. Typing runs through resolve_plain_scalar, which tries null, boolean,
 * integer, special float and ordinary float in that order and falls back to a string. Writing
 * starts at emit_yaml: emit_block and emit_after_indicator call each other down the tree, and
 * scalar_form ends each branch with one-line text. The two halves meet in yaml_plain_is_string,
 * with which the writer asks how a bare string would be read back and quotes it if the answer is
 * not a string.
 */
#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "vantrel/platform/utf8.hpp"
#include "vantrel/document_io/format.hpp"
#include "vantrel/document_io/yaml.hpp"
#include "yaml_reader.hpp"

namespace vantrel::document_io {

// ---- value model ------------------------------------------------------------------------------

YamlValue YamlValue::null() {
    // The kind is not set here, so this relies on a default-constructed value being Null.
    YamlValue v;
    v.source_ = "~";
    return v;
}
YamlValue YamlValue::boolean(bool b) {
    YamlValue v;
    v.kind_ = Kind::Bool;
    v.bool_ = b;
    v.source_ = b ? "true" : "false";
    return v;
}
YamlValue YamlValue::integer(std::uint64_t u) {
    YamlValue v;
    v.kind_ = Kind::Int;
    v.uint_ = u;
    // number_text reads the kind and the number fields, so they must be filled in before this
    // call.
    v.source_ = v.number_text();
    return v;
}
YamlValue YamlValue::integer(std::int64_t i) {
    // Non-negative numbers go to the unsigned form, so neg_ is true only below zero. That lets
    // operator== treat a signed 5 and an unsigned 5 as the same value.
    if (i >= 0) return integer(static_cast<std::uint64_t>(i));
    YamlValue v;
    v.kind_ = Kind::Int;
    v.neg_ = true;
    v.int_ = i;
    v.source_ = v.number_text();
    return v;
}
YamlValue YamlValue::floating(double d) {
    YamlValue v;
    v.kind_ = Kind::Float;
    v.real_ = d;
    v.source_ = v.number_text();
    return v;
}
YamlValue YamlValue::string(std::string s) {
    YamlValue v;
    v.kind_ = Kind::String;
    // The copy has to come before the move on the next line, which empties s.
    v.source_ = s;
    v.text_ = std::move(s);
    return v;
}
YamlValue YamlValue::sequence(std::vector<YamlValue> items) {
    YamlValue v;
    v.kind_ = Kind::Sequence;
    v.items_ = std::move(items);
    return v;
}
YamlValue YamlValue::mapping(std::vector<Entry> entries) {
    YamlValue v;
    v.kind_ = Kind::Mapping;
    v.entries_ = std::move(entries);
    return v;
}
YamlValue YamlValue::tagged(std::string tag, YamlValue inner) {
    YamlValue v;
    v.kind_ = Kind::Tagged;
    v.text_ = std::move(tag);
    // The tagged value takes over the source text of what it wraps, read before inner is moved
    // away.
    v.source_ = inner.source_;
    v.items_.push_back(std::move(inner));
    return v;
}

const YamlValue& YamlValue::untagged() const {
    // Steps through nested tags, relying on a Tagged value holding its inner value as the single
    // element of items_. The result is a reference into this value and lives no longer than it
    // does.
    const YamlValue* v = this;
    while (v->kind_ == Kind::Tagged) v = &v->items_.front();
    return *v;
}

// Gives the normalised spelling of a number, not the one it was read from: an integer read as 0x1F
// comes out as 31. Kinds other than Int and Float give an empty string.
std::string YamlValue::number_text() const {
    if (kind_ == Kind::Int) return neg_ ? std::to_string(int_) : std::to_string(uint_);
    if (kind_ != Kind::Float) return {};
    if (std::isnan(real_)) return ".nan";
    if (std::isinf(real_)) return real_ > 0 ? ".inf" : "-.inf";
    std::string s = fmt::format("{}", real_);
    // A whole float such as 3 may format without a point and would then read back as an integer,
    // so it becomes 3.0. Text with an exponent, such as 1e+20, already reads as a float.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

// Compares meaning and ignores source text, so 0x10 equals 16. Kinds must match, so the integer 1
// and the float 1.0 differ. The reader uses this to find repeated keys.
bool operator==(const YamlValue& a, const YamlValue& b) {
    using K = YamlValue::Kind;
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case K::Null: return true;
        case K::Bool: return a.bool_ == b.bool_;
        case K::Int: return a.neg_ == b.neg_ && (a.neg_ ? a.int_ == b.int_ : a.uint_ == b.uint_);
        // NaN counts as equal to NaN here, unlike in plain floating-point comparison, so two .nan
        // keys are seen as repeats.
        case K::Float: return (std::isnan(a.real_) && std::isnan(b.real_)) || a.real_ == b.real_;
        case K::String: return a.text_ == b.text_;
        case K::Sequence: return a.items_ == b.items_;
        // Entries are compared in order: two mappings with the same pairs in a different order are
        // unequal.
        case K::Mapping: return a.entries_ == b.entries_;
        case K::Tagged: return a.text_ == b.text_ && a.items_ == b.items_;
    }
    return false;
}

// ---- core schema ------------------------------------------------------------------------------

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Empty text counts as null, which is how a key with nothing after its colon gets its value.
bool is_yaml_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Returns 1 or 0 for a boolean and -1 for text that is not one. Only these three spellings of each
// are known, so "yes" and "tRUE" stay strings.
int bool_text(std::string_view s) {
    if (s == "true" || s == "True" || s == "TRUE") return 1;
    if (s == "false" || s == "False" || s == "FALSE") return 0;
    return -1;
}

bool all_of(std::string_view s, bool (*pred)(char)) {
    // Empty input fails, so a lone "+" with its sign stripped is not taken for an integer.
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

bool is_int_text(std::string_view s) {
    // The prefixes are tested before any sign is removed, so "-0x1F" is not an integer and ends up
    // as a string. A bare "0x" is too short for this branch and fails the digit test below.
    // Leading zeros do not mean octal: "010" is decimal ten.
    if (s.size() > 2 && s[0] == '0' && s[1] == 'o')
        return all_of(s.substr(2), [](char c) { return c >= '0' && c <= '7'; });
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x')
        return all_of(s.substr(2), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    return all_of(s, is_digit);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_float_text(std::string_view s) {
    std::size_t i = 0, n = s.size();
    if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t int_digits = 0;
    while (i < n && is_digit(s[i])) ++i, ++int_digits;
    // Without digits before the point, at least one must follow it: ".5" passes and "." does not.
    // With digits before it, "5." is enough.
    if (int_digits == 0) {
        if (i >= n || s[i] != '.') return false;
        ++i;
        std::size_t frac = 0;
        while (i < n && is_digit(s[i])) ++i, ++frac;
        if (frac == 0) return false;
    } else if (i < n && s[i] == '.') {
        ++i;
        while (i < n && is_digit(s[i])) ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
        std::size_t exp = 0;
        while (i < n && is_digit(s[i])) ++i, ++exp;
        // An exponent needs digits, so "1e" and "1e+" are refused.
        if (exp == 0) return false;
    }
    // Text left over means no match: in "1.2.3" the scan stops at the second point, with i at 3
    // and n at 5.
    return i == n;
}

// Returns 2 for positive infinity, -2 for negative infinity, 3 for NaN and 0 for anything else.
int special_float(std::string_view s) {
    std::string_view body = s;
    int sign = 1;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        sign = body[0] == '-' ? -1 : 1;
        body.remove_prefix(1);
    }
    if (body == ".inf" || body == ".Inf" || body == ".INF") return 2 * sign;
    // Tested against the whole text, not the body without its sign, so "-.nan" is not a float.
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return 3;
    return 0;
}

std::optional<double> parse_double(std::string_view s) {
    // std::from_chars accepts a leading minus but not a plus.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow to infinity, underflow to zero, as a float reader does.
        bool neg = !s.empty() && s[0] == '-';
        // from_chars leaves d untouched when out of range, so the outcome is read from the text.
        // "1e999" has no minus after the e and becomes infinity; "-1e-999" has one and becomes
        // negative zero.
        std::size_t e = s.find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
        return tiny ? (neg ? -0.0 : 0.0) : (neg ? -HUGE_VAL : HUGE_VAL);
    }
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return d;
}

// Expects text that is_int_text accepted. An empty result means the number does not fit: the range
// runs from INT64_MIN to the largest unsigned 64-bit value.
std::optional<YamlValue> parse_int(std::string_view s) {
    std::uint64_t u = 0;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
        int base = s[1] == 'o' ? 8 : 16;
        auto r = std::from_chars(s.data() + 2, s.data() + s.size(), u, base);
        if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
        return YamlValue::integer(u);
    }
    bool neg = false;
    std::string_view digits = s;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        neg = digits[0] == '-';
        digits.remove_prefix(1);
    }
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, 10);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
    if (!neg) return YamlValue::integer(u);
    // A negative number may have a magnitude of up to 9223372036854775808, one more than
    // INT64_MAX.
    if (u > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    if (u == 0) return YamlValue::integer(std::uint64_t{0});
    // The magnitude of INT64_MIN has no positive signed counterpart to negate, so that value is
    // named directly.
    return YamlValue::integer(u == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                             : -static_cast<std::int64_t>(u));
}

}  // namespace

YamlValue resolve_plain_scalar(std::string_view text) {
    YamlValue v;
    if (is_yaml_null_text(text)) {
        v = YamlValue::null();
    } else if (int b = bool_text(text); b >= 0) {
        v = YamlValue::boolean(b == 1);
    } else if (is_int_text(text)) {
        // "18446744073709551616" is one past the unsigned range, so parse_int gives nothing and it
        // becomes a float near 1.8446744073709552e19. An oversized hex or octal number does not
        // match the float pattern and stays a string.
        if (auto i = parse_int(text)) {
            v = *i;
        } else if (auto d = is_float_text(text) ? parse_double(text) : std::nullopt) {
            v = YamlValue::floating(*d);  // a decimal integer beyond 64 bits
        } else {
            v = YamlValue::string(std::string(text));
        }
    } else if (int sp = special_float(text); sp != 0) {
        v = YamlValue::floating(sp == 3 ? NAN : sp > 0 ? HUGE_VAL : -HUGE_VAL);
    } else if (is_float_text(text)) {
        auto d = parse_double(text);
        v = d ? YamlValue::floating(*d) : YamlValue::string(std::string(text));
    } else {
        v = YamlValue::string(std::string(text));
    }
    // Replaces the normalised text set by the factory functions with what was written, so "0x1F"
    // is the integer 31 but keeps "0x1F" as its source. It must come after the value is chosen.
    v.set_source_text(std::string(text));
    return v;
}

bool yaml_plain_is_string(std::string_view s) { return resolve_plain_scalar(s).kind() == YamlValue::Kind::String; }

// ---- writing ----------------------------------------------------------------------------------

namespace {

// Characters a YAML reader accepts inside a scalar without escaping (tab excluded: it is
// escaped anyway) and that are not line breaks.
bool printable_inline(char32_t c) {
    return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF && c != 0x2028 && c != 0x2029) ||
           (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool is_flow_indicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

}  // namespace

std::string yaml_double_quoted(std::string_view s) {
    // The text is made valid UTF-8 first, so the loop below can decode it character by character.
    // Backslashes that escape_quoted put in are printable and pass through unchanged.
    std::string escaped = escape_quoted(platform::utf8::lossy(s));
    std::string out;
    out.reserve(escaped.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < escaped.size()) {
        std::size_t start = i;
        char32_t c = platform::utf8::decode(escaped, i);
        if (printable_inline(c)) {
            // decode moved i past the character, so start to i covers all its bytes and a
            // multi-byte character is copied whole.
            out.append(escaped, start, i - start);
        } else if (c == 0x85) {
            out += "\\N";
        } else if (c == 0x2028) {
            out += "\\L";
        } else if (c == 0x2029) {
            out += "\\P";
        } else if (c < 0x100) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
        } else {
            out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        }
    }
    out += '"';
    return out;
}

// Checks only whether the bare text would keep its shape as YAML syntax. "true" passes, so a
// caller that needs a string back must also ask yaml_plain_is_string. Flow context is the stricter
// of the two.
bool yaml_plain_safe(std::string_view s, bool flow) {
    if (s.empty() || !platform::utf8::valid(s)) return false;
    std::size_t i = 0;
    while (i < s.size()) {
        if (!printable_inline(platform::utf8::decode(s, i))) return false;
    }
    char first = s.front();
    if (first == ' ' || first == '#' || first == '&' || first == '*' || first == '!' || first == '|' ||
        first == '>' || first == '\'' || first == '"' || first == '%' || first == '@' || first == '`' ||
        is_flow_indicator(first))
        return false;
    if (first == '-' || first == '?' || first == ':') {
        // Indicators only when followed by a space; kept plain in block context otherwise.
        if (flow || s.size() < 2 || s[1] == ' ') return false;
    }
    if (s.starts_with("---") || s.starts_with("...")) return false;
    // A reader drops trailing spaces from a plain scalar, and a colon at the end would turn the
    // text into a key.
    if (s.back() == ' ' || s.back() == ':') return false;
    // Colon-space would split the text into key and value, and space-hash would start a comment.
    // "a:b" and "a#b" contain neither and stay plain in block context.
    if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
    if (flow) {
        for (char c : s)
            if (is_flow_indicator(c) || c == ':' || c == '#') return false;
    }
    return true;
}

namespace {

bool tag_char_plain(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// Picks the shortest spelling the tag allows: "tag:yaml.org,2002:int" becomes "!!int", "!x" stays
// as it is, and others take the verbatim "!<...>" form with bytes outside the listed set
// percent-encoded, a space as %20.
std::string tag_text(const std::string& tag) {
    static constexpr std::string_view kCore = "tag:yaml.org,2002:";
    auto simple = [](std::string_view rest) { return !rest.empty() && std::all_of(rest.begin(), rest.end(), tag_char_plain); };
    if (tag.starts_with(kCore) && simple(std::string_view(tag).substr(kCore.size())))
        return "!!" + tag.substr(kCore.size());
    if (tag.size() > 1 && tag[0] == '!' && simple(std::string_view(tag).substr(1))) return tag;
    std::string out = "!<";
    for (unsigned char c : tag) {
        if (std::isalnum(c) || std::string_view("-;/?:@&=+$.!~*'()_").find(static_cast<char>(c)) != std::string_view::npos)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", static_cast<unsigned>(c));
    }
    out += '>';
    return out;
}

// Does not look through tags: a Tagged value gives false even around a full list, so callers
// unwrap it first.
bool nonempty_collection(const YamlValue& v) {
    return (v.kind() == YamlValue::Kind::Sequence && !v.items().empty()) ||
           (v.kind() == YamlValue::Kind::Mapping && !v.entries().empty());
}

// Gives text that fits on one line. Collections print as "[]" or "{}" whatever they hold, so one
// with content belongs in emit_block.
std::string scalar_form(const YamlValue& v) {
    using K = YamlValue::Kind;
    switch (v.kind()) {
        case K::Null: return "null";
        case K::Bool: return v.as_bool() ? "true" : "false";
        case K::Int:
        case K::Float: return v.number_text();
        case K::String:
            // A string goes out bare only if it passes both tests. "12" has harmless syntax but
            // would be read as an integer, so it is quoted.
            return yaml_plain_safe(v.str()) && yaml_plain_is_string(v.str()) ? v.str() : yaml_double_quoted(v.str());
        case K::Sequence: return "[]";
        case K::Mapping: return "{}";
        case K::Tagged: return tag_text(v.tag()) + " " + scalar_form(v.inner());
    }
    return {};
}

// Declared ahead of its body because the two emit functions call each other.
void emit_block(const YamlValue& v, std::size_t indent, std::string& out);

// Writes what follows an indicator ("-", "key:", "?", ":"): a scalar on the same line, or a
// line break and the collection indented below.
void emit_after_indicator(const YamlValue& v, std::size_t child_indent, std::string& out) {
    const YamlValue* node = &v;
    std::string props;
    if (v.kind() == YamlValue::Kind::Tagged) {
        props = tag_text(v.tag());
        node = &v.inner();
    }
    if (nonempty_collection(*node)) {
        // The tag stays on the indicator's line, as in "key: !t", and the collection starts on the
        // next.
        if (!props.empty()) out += " " + props;
        out += '\n';
        emit_block(*node, child_indent, out);
    } else {
        out += ' ';
        if (!props.empty()) out += props + " ";
        out += scalar_form(*node);
        out += '\n';
    }
}

// Expects a non-empty sequence or mapping. Each level sits two spaces deeper: a list holding the
// list [1] gives "-" on one line and "  - 1" on the next.
void emit_block(const YamlValue& v, std::size_t indent, std::string& out) {
    std::string pad(indent, ' ');
    if (v.kind() == YamlValue::Kind::Sequence) {
        for (const auto& item : v.items()) {
            out += pad + "-";
            emit_after_indicator(item, indent + 2, out);
        }
        return;
    }
    for (const auto& e : v.entries()) {
        // An empty result marks a key that is itself a collection with content and cannot stand
        // before a colon. It cannot be confused with an empty string key, which scalar_form writes
        // as two quotes.
        std::string key = e.key.untagged().is_scalar() || !nonempty_collection(e.key.untagged()) ? scalar_form(e.key)
                                                                                                  : std::string();
        // Implicit keys must stay short; anything else goes through the explicit "?" form.
        if (!key.empty() && key.size() <= 1000) {
            out += pad + key + ":";
        } else {
            out += pad + "?";
            emit_after_indicator(e.key, indent + 2, out);
            out += pad + ":";
        }
        emit_after_indicator(e.value, indent + 2, out);
    }
}

}  // namespace

std::string emit_yaml(const YamlValue& value) {
    std::string out;
    if (nonempty_collection(value)) {
        emit_block(value, 0, out);
    } else if (value.kind() == YamlValue::Kind::Tagged && nonempty_collection(value.inner())) {
        // At the root there is no indicator to carry the tag, so it gets a line of its own above
        // the collection.
        out += tag_text(value.tag()) + "\n";
        emit_block(value.inner(), 0, out);
    } else {
        out += scalar_form(value) + "\n";
    }
    return out;
}

}  // namespace vantrel::document_io
