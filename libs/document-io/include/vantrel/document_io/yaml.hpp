#pragma once
// The YAML value model of front matter: what the reader produces for keys the system does not
// model as fields, and what the writer prints back. Mappings keep their entries in file order.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::document_io {

class YamlValue {
public:
    enum class Kind { Null, Bool, Int, Float, String, Sequence, Mapping, Tagged };
    struct Entry;

    YamlValue() = default;
    static YamlValue null();
    static YamlValue boolean(bool b);
    static YamlValue integer(std::uint64_t u);
    static YamlValue integer(std::int64_t i);
    static YamlValue floating(double d);
    static YamlValue string(std::string s);
    static YamlValue sequence(std::vector<YamlValue> items = {});
    static YamlValue mapping(std::vector<Entry> entries = {});
    static YamlValue tagged(std::string tag, YamlValue inner);

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_scalar() const { return kind_ <= Kind::String; }
    bool as_bool() const { return bool_; }
    /// Int: whether the value is negative (then as_int holds it, else as_uint).
    bool is_negative() const { return neg_; }
    std::uint64_t as_uint() const { return uint_; }
    std::int64_t as_int() const { return int_; }
    double as_double() const { return real_; }
    /// String: the content. Tagged: the tag.
    const std::string& str() const { return text_; }
    const std::string& tag() const { return text_; }
    /// Sequence items; for Tagged, the single inner value.
    const std::vector<YamlValue>& items() const { return items_; }
    std::vector<YamlValue>& items() { return items_; }
    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry>& entries() { return entries_; }
    /// Tagged: the inner value.
    const YamlValue& inner() const { return items_.front(); }
    /// The value after following tags.
    const YamlValue& untagged() const;

    /// The scalar as written in the source (quotes and escapes already resolved); for values not
    /// read from text, the writer's form. Empty for collections.
    const std::string& source_text() const { return source_; }
    void set_source_text(std::string s) { source_ = std::move(s); }

    /// A number's YAML text: integers in decimal, floats in their shortest form with a decimal
    /// point or exponent, ".nan", ".inf", "-.inf".
    std::string number_text() const;

    /// Structural equality (tags included, NaN equal to NaN, source texts ignored).
    friend bool operator==(const YamlValue& a, const YamlValue& b);

private:
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    bool neg_ = false;
    std::uint64_t uint_ = 0;
    std::int64_t int_ = 0;
    double real_ = 0;
    std::string text_;
    std::string source_;
    std::vector<YamlValue> items_;
    std::vector<Entry> entries_;
};

struct YamlValue::Entry {
    YamlValue key;
    YamlValue value;
    friend bool operator==(const Entry& a, const Entry& b) { return a.key == b.key && a.value == b.value; }
};

/// Block-style YAML text of a value, ending in a line break. Strings are written plain only when
/// they read back as the same string; otherwise double-quoted with escapes. Never fails.
std::string emit_yaml(const YamlValue& value);

/// `s` in YAML double quotes: escape_quoted's five escapes, plus escapes for every character a
/// YAML reader would refuse or fold (other control characters, U+0085, U+2028, U+2029, U+FEFF).
/// Invalid UTF-8 becomes U+FFFD.
std::string yaml_double_quoted(std::string_view s);

/// True when `s` written without quotes reads back as exactly this text. `flow` applies the
/// stricter rules inside "{...}". Does not look at how the text would be typed (see
/// yaml_plain_is_string).
bool yaml_plain_safe(std::string_view s, bool flow = false);
/// True when a plain scalar with this text is a string in the core schema (not null, a
/// boolean or a number).
bool yaml_plain_is_string(std::string_view s);

}  // namespace vantrel::document_io
