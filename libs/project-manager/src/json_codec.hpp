#pragma once
// The JSON codec of the project files: a reader driven by the record being read (so that its
// errors name the key, type or position exactly where reading stopped) and a writer of the pretty
// and compact forms with one escaping and one number format. Records given as an already parsed
// JSON value (command arguments) are read with platform/json_read.hpp.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/project_manager/errors.hpp"

namespace vantrel::project_manager::detail {

/// Shortest text that reads back to the same value: "1.0", "1.25", "100.0", "1e20", "1e-7".
std::string format_f64(double value);
std::string format_f32(float value);

/// A parsed JSON number in the form the reader keeps it.
struct Number {
    enum Kind { U64, I64, F64 } kind = U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

/// "integer `5`", "integer `-1`", "floating point `1.5`".
std::string describe_number(const Number& n);

/// What a record looks like to the reader: its name (for "struct <name>") and keys in field
/// order, with a bit per required field.
struct RecordSpec {
    std::string_view name;
    const std::string_view* keys;
    int field_count;
    std::uint32_t required_mask;
    int find(std::string_view key) const;
};

/// Reader over the bytes of one JSON text. Every failure throws JsonError with the position where
/// reading stopped (line and column counted in bytes, from 1).
class TextReader {
public:
    explicit TextReader(std::string_view text) : text_(text) {}

    /// Skips white space and answers the next byte without taking it.
    std::optional<unsigned char> peek_ws();
    void eat() { ++index_; }

    [[noreturn]] void fail(const std::string& message) const;
    [[noreturn]] void fail_peek(const std::string& message) const;
    /// Reads the value at hand only to name it: "invalid type: <found>, expected <expected>".
    [[noreturn]] void invalid_type_here(std::string_view expected);

    std::string read_string();
    bool read_bool();
    std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
    float read_f32();
    /// Takes a JSON null if one is next.
    bool take_null();
    /// Reads any value (object keys sorted, last one wins).
    nlohmann::json read_any();
    void ignore_value();

    /// Reads a JSON array, calling `element()` with the reader positioned at each element.
    template <class F>
    void read_seq(F&& element) {
        auto c = peek_ws();
        if (!c) fail_peek("EOF while parsing a value");
        if (*c != '[') invalid_type_here("a sequence");
        enter();
        eat();
        bool first = true;
        while (next_element(first)) element();
        leave();
        eat();
    }

    /// Reads a JSON object of string keys, calling `member(key)` for each with the reader at the value.
    template <class F>
    void read_map(std::string_view expected, F&& member) {
        auto c = peek_ws();
        if (!c) fail_peek("EOF while parsing a value");
        if (*c != '{') invalid_type_here(expected);
        enter();
        eat();
        bool first = true;
        while (auto key = next_key(first)) {
            parse_colon();
            member(*key);
        }
        leave();
        eat();
    }

    /// Reads a record in object or array form; `field(i)` reads the value of field i. Answers
    /// the mask of the fields given; a missing required field is an error.
    template <class F>
    std::uint32_t read_record(const RecordSpec& spec, F&& field) {
        auto c = peek_ws();
        if (!c) fail_peek("EOF while parsing a value");
        std::uint32_t seen = 0;
        if (*c == '{') {
            enter();
            eat();
            bool first = true;
            while (auto key = next_key(first)) {
                int idx = spec.find(*key);
                if (idx >= 0 && (seen & (1u << idx))) {
                    peek_ws();
                    fail("duplicate field `" + *key + "`");
                }
                parse_colon();
                if (idx >= 0) {
                    field(idx);
                    seen |= 1u << idx;
                } else {
                    ignore_value();
                }
            }
            leave();
            eat();
            for (int i = 0; i < spec.field_count; ++i) {
                if ((spec.required_mask & (1u << i)) && !(seen & (1u << i)))
                    fail("missing field `" + std::string(spec.keys[i]) + "`");
            }
            return seen;
        }
        if (*c == '[') {
            enter();
            eat();
            bool first = true;
            bool ended = false;
            for (int i = 0; i < spec.field_count; ++i) {
                if (!ended && next_element(first)) {
                    field(i);
                    seen |= 1u << i;
                    continue;
                }
                ended = true;
                if (spec.required_mask & (1u << i)) {
                    leave();
                    end_seq();
                    fail(fmt_invalid_length(i, spec));
                }
            }
            leave();
            end_seq();
            return seen;
        }
        invalid_type_here("struct " + std::string(spec.name));
    }

    /// Reads a unit-variant enum: its name as a string, or {"<name>": null}. `match` answers the
    /// value's index for a name, or -1; `variants` is the text "`a`, `b`, `c`".
    template <class M>
    int read_enum(M&& match, std::string_view variants) {
        auto c = peek_ws();
        if (!c) fail_peek("EOF while parsing a value");
        if (*c == '"') return read_variant_name(match, variants);
        if (*c != '{') fail_peek("expected value");
        enter();
        eat();
        int idx = read_variant_name(match, variants);
        parse_colon();
        auto v = peek_ws();
        if (!v) fail_peek("EOF while parsing a value");
        if (*v != 'n') invalid_type_here("unit");
        eat();
        parse_ident("ull");
        leave();
        auto close = peek_ws();
        if (!close) fail("EOF while parsing an object");
        if (*close != '}') fail("expected value");
        eat();
        return idx;
    }

    /// Only white space may follow the value.
    void finish();

private:
    template <class M>
    int read_variant_name(M&& match, std::string_view variants) {
        auto c = peek_ws();
        if (!c) fail_peek("EOF while parsing a value");
        if (*c != '"') invalid_type_here("variant identifier");
        eat();
        std::string name = parse_str();
        int idx = match(std::string_view(name));
        if (idx < 0) fail("unknown variant `" + name + "`, expected one of " + std::string(variants));
        return idx;
    }
    static std::string fmt_invalid_length(int n, const RecordSpec& spec);

    void enter();
    void leave() { ++remaining_depth_; }
    std::optional<unsigned char> peek() const {
        if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_]);
        return std::nullopt;
    }
    std::optional<unsigned char> next_char() {
        auto c = peek();
        if (c) ++index_;
        return c;
    }
    bool next_element(bool& first);
    std::optional<std::string> next_key(bool& first);
    void parse_colon();
    void end_seq();
    void parse_ident(std::string_view rest);
    std::string parse_str();
    void parse_unicode_escape(std::string& out);
    unsigned decode_hex4();
    Number parse_number(bool positive, bool convert);
    /// A number, or the invalid-type error naming `expected`.
    Number read_number(std::string_view expected);
    JsonError error_at(std::size_t index, const std::string& message) const;

    std::string_view text_;
    std::size_t index_ = 0;
    int remaining_depth_ = 128;
};

/// Writer of the pretty (two-space indent) and compact forms.
class JsonWriter {
public:
    explicit JsonWriter(bool pretty) : pretty_(pretty) { out_.reserve(128); }
    void begin_object();
    void key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();
    void string(std::string_view s);
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void boolean(bool v);
    void null();
    /// Throws JsonError for a value that is not finite.
    void f32(float v, std::string_view what);
    /// A free value, objects with their keys in ascending byte order. Throws JsonError for a
    /// number that is not finite.
    void value(const nlohmann::json& v);
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void newline_indent(std::size_t depth);
    void write_escaped(std::string_view s);
    struct Frame {
        bool array;
        bool has_value;
    };
    bool pretty_;
    std::string out_;
    std::vector<Frame> stack_;
};

// ---- values given as parsed JSON (command arguments) ----

/// A float given to a command: an integer or a float, kept as the nearest single-precision value
/// (an infinity beyond its range, as a project file's float reads). Throws platform::JsonReadError.
float value_f32(const nlohmann::json& v);

}  // namespace vantrel::project_manager::detail
