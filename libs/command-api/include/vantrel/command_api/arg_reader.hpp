#pragma once
// The one reader of command argument values: every command reads its arguments through it (the
// Invocation's arg/opt do), so a value of the wrong shape is answered with the same words
// whichever command it was sent to: "invalid type: string \"3\", expected u64", "invalid value:
// integer `-1`, expected u64", "invalid type: floating point `1.5`, expected u64", ...
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "vantrel/platform/json.hpp"

namespace vantrel::command_api {

/// A value the reader refuses; what() is the cause in the reader's wording.
class ArgError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class U>
struct is_vector<std::vector<U>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class U>
struct is_string_map<std::map<std::string, U>> : std::true_type {};

/// "u8", "u64", "i32", ...: the name an integer type is expected by.
template <class T>
std::string integer_name() {
    return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
}

[[noreturn]] inline void refuse_type(const nlohmann::json& v, const std::string& expected) {
    throw ArgError("invalid type: " + platform::describe_json_value(v) + ", expected " + expected);
}
[[noreturn]] inline void refuse_value(const nlohmann::json& v, const std::string& expected) {
    throw ArgError("invalid value: " + platform::describe_json_value(v) + ", expected " + expected);
}

}  // namespace detail

/// Reads `v` as a T: a string, a boolean, an integer type (range checked), a floating point
/// type, a std::optional (null: none), a std::vector (a sequence), a std::map keyed by string (a
/// map), or the JSON value itself. Other types are read by their own JSON conversion. Throws
/// ArgError (or the conversion's nlohmann::json::exception).
template <class T>
T read_arg_value(const nlohmann::json& v) {
    using nlohmann::json;
    if constexpr (std::is_same_v<T, json>) {
        return v;
    } else if constexpr (detail::is_optional<T>::value) {
        if (v.is_null()) return std::nullopt;
        return read_arg_value<typename T::value_type>(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) detail::refuse_type(v, "a string");
        return v.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) detail::refuse_type(v, "a boolean");
        return v.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        const std::string name = detail::integer_name<T>();
        if (v.is_number_unsigned()) {
            const std::uint64_t u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) detail::refuse_value(v, name);
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            const std::int64_t i = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) detail::refuse_value(v, name);
            } else {
                if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                    detail::refuse_value(v, name);
            }
            return static_cast<T>(i);
        }
        detail::refuse_type(v, name);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!v.is_number()) detail::refuse_type(v, sizeof(T) == 4 ? "f32" : "f64");
        return v.get<T>();
    } else if constexpr (detail::is_vector<T>::value) {
        if (!v.is_array()) detail::refuse_type(v, "a sequence");
        T out;
        out.reserve(v.size());
        for (const auto& item : v) out.push_back(read_arg_value<typename T::value_type>(item));
        return out;
    } else if constexpr (detail::is_string_map<T>::value) {
        if (!v.is_object()) detail::refuse_type(v, "a map");
        T out;
        for (auto it = v.begin(); it != v.end(); ++it)
            out.emplace(it.key(), read_arg_value<typename T::mapped_type>(it.value()));
        return out;
    } else {
        return v.get<T>();
    }
}

}  // namespace vantrel::command_api
