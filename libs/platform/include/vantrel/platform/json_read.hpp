#pragma once
// Reading typed values and records out of parsed JSON, with the one wording every reader of
// requests, command arguments and record files refuses a value in: "invalid type: string \"3\",
// expected u64", "invalid value: integer `-1`, expected u64", "missing field `id`", "invalid length
// 1, expected struct LabelDto with 3 elements", "unknown variant `x`, expected `a` or `b`".
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vantrel/platform/json.hpp"

namespace vantrel::platform {

/// A value a reader refuses; what() is the cause in the readers' wording.
class JsonReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// "invalid type: <what was found>, expected <expected>".
[[noreturn]] void refuse_json_type(const nlohmann::json& v, std::string_view expected);
/// "invalid value: <what was found>, expected <expected>".
[[noreturn]] void refuse_json_value(const nlohmann::json& v, std::string_view expected);
/// "invalid length <n>, expected <expected>".
[[noreturn]] void refuse_json_length(std::size_t n, std::string_view expected);
/// "missing field `<key>`".
[[noreturn]] void refuse_missing_field(std::string_view key);
/// "unknown variant `<name>`, expected ..." with the allowed names: one alone, two joined by
/// "or", more after "one of" separated by commas.
[[noreturn]] void refuse_unknown_variant(std::string_view name, std::span<const std::string_view> allowed);
[[noreturn]] inline void refuse_unknown_variant(std::string_view name, std::initializer_list<std::string_view> allowed) {
    refuse_unknown_variant(name, std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

namespace json_read_detail {

template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class U>
struct is_vector<std::vector<U>> : std::true_type {};
template <class T>
struct is_std_array : std::false_type {};
template <class U, std::size_t N>
struct is_std_array<std::array<U, N>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class U>
struct is_string_map<std::map<std::string, U>> : std::true_type {};

/// "u8", "u64", "i32", ...: the name an integer type is expected by.
template <class T>
std::string integer_name() {
    return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
}

}  // namespace json_read_detail

/// Reads `v` as a T: a string, a boolean, an integer type (range checked), a floating point
/// type, a std::optional (null: none), a std::vector (a sequence), a std::array of N (a sequence
/// of exactly N: "invalid length 2, expected an array of length 3", "invalid type: ..., expected
/// an array of length 3"), a std::map keyed by string (a map), or the JSON value itself. Other
/// types are read by their own JSON conversion. Throws JsonReadError (or the conversion's
/// nlohmann::json::exception).
template <class T>
T read_json_as(const nlohmann::json& v) {
    namespace d = json_read_detail;
    using nlohmann::json;
    if constexpr (std::is_same_v<T, json>) {
        return v;
    } else if constexpr (d::is_optional<T>::value) {
        if (v.is_null()) return std::nullopt;
        return read_json_as<typename T::value_type>(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) refuse_json_type(v, "a string");
        return v.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) refuse_json_type(v, "a boolean");
        return v.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        const std::string name = d::integer_name<T>();
        if (v.is_number_unsigned()) {
            const std::uint64_t u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) refuse_json_value(v, name);
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            const std::int64_t i = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) refuse_json_value(v, name);
            } else {
                if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                    refuse_json_value(v, name);
            }
            return static_cast<T>(i);
        }
        refuse_json_type(v, name);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!v.is_number()) refuse_json_type(v, sizeof(T) == 4 ? "f32" : "f64");
        return v.get<T>();
    } else if constexpr (d::is_vector<T>::value) {
        if (!v.is_array()) refuse_json_type(v, "a sequence");
        T out;
        out.reserve(v.size());
        for (const auto& item : v) out.push_back(read_json_as<typename T::value_type>(item));
        return out;
    } else if constexpr (d::is_std_array<T>::value) {
        const std::string expected = "an array of length " + std::to_string(std::tuple_size_v<T>);
        if (!v.is_array()) refuse_json_type(v, expected);
        if (v.size() != std::tuple_size_v<T>) refuse_json_length(v.size(), expected);
        T out{};
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = read_json_as<typename T::value_type>(v[i]);
        return out;
    } else if constexpr (d::is_string_map<T>::value) {
        if (!v.is_object()) refuse_json_type(v, "a map");
        T out;
        for (auto it = v.begin(); it != v.end(); ++it)
            out.emplace(it.key(), read_json_as<typename T::mapped_type>(it.value()));
        return out;
    } else {
        return v.get<T>();
    }
}

/// What a record looks like to the reader: its name (for "struct <name>"), its fields in order,
/// and how many of the leading ones must be given.
struct JsonRecordShape {
    std::string_view name;
    std::span<const std::string_view> fields;
    std::size_t required = 0;
};

/// Checks the form of a record sent either as an object or as an array of its fields in order:
/// any other value is refused as "struct <name>"; an array holds at least the required fields
/// ("invalid length 1, expected struct <name> with <N> elements") and at most all of them
/// ("invalid length 9, expected fewer elements in array"). Required members of an object are the
/// reader's to check.
void check_json_record_form(const nlohmann::json& v, const JsonRecordShape& shape);

/// The index of the field `key` in `shape`, or none.
std::optional<std::size_t> json_record_field(const JsonRecordShape& shape, std::string_view key);

/// Reads a record, calling `field(index, value)` for each field given: an object's members in
/// its own order (other keys are ignored), an array's elements in order. The first refusal wins:
/// a value that is neither is refused as "struct <name>"; an object that lacks a required field,
/// once its members are read, with "missing field `<key>`" (the first such field in field order);
/// an array too short or too long for the record, once its elements are read, with the length
/// refusals of check_json_record_form.
template <class F>
void read_json_record(const nlohmann::json& v, const JsonRecordShape& shape, F&& field) {
    if (v.is_array()) {
        for (std::size_t i = 0; i < v.size() && i < shape.fields.size(); ++i) field(i, v[i]);
        check_json_record_form(v, shape);
        return;
    }
    check_json_record_form(v, shape);
    std::vector<bool> seen(shape.fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (auto i = json_record_field(shape, it.key())) {
            field(*i, it.value());
            seen[*i] = true;
        }
    }
    for (std::size_t i = 0; i < shape.required && i < seen.size(); ++i)
        if (!seen[i]) refuse_missing_field(shape.fields[i]);
}

/// A unit-variant enumeration: its name as a string, or an object of one member, the name,
/// whose value is null. Answers the index of the name in `names`; refuses other names ("unknown
/// variant"), an object of more members ("invalid value: map, expected map with a single key"),
/// a value in the object ("invalid type: ..., expected <unit_word>") and anything else
/// ("invalid type: ..., expected string or map").
std::size_t read_json_unit_variant(const nlohmann::json& v, std::span<const std::string_view> names,
                                   std::string_view unit_word = "unit");

}  // namespace vantrel::platform
