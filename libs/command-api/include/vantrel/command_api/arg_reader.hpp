#pragma once
// The one reader of command argument values: every command reads its arguments through it (the
// Invocation's arg/opt do), so a value of the wrong shape is answered with the same words
// whichever command it was sent to: "invalid type: string \"3\", expected u64", "invalid value:
// integer `-1`, expected u64", "invalid type: floating point `1.5`, expected u64", ...
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

/// "invalid type: <what was found>, expected <expected>".
[[noreturn]] inline void refuse_wrong_type(const nlohmann::json& v, const std::string& expected) {
    detail::refuse_type(v, expected);
}

/// "missing field `<key>`".
[[noreturn]] inline void refuse_missing_field(std::string_view key) {
    throw ArgError("missing field `" + std::string(key) + "`");
}

/// "unknown variant `<name>`, expected ..." with the allowed names as the reader words them: one
/// alone, two joined by "or", more after "one of" separated by commas.
[[noreturn]] inline void refuse_unknown_variant(std::string_view name, std::initializer_list<std::string_view> allowed) {
    std::string expected;
    std::size_t i = 0;
    for (std::string_view a : allowed) {
        if (i > 0) expected += allowed.size() == 2 ? " or " : ", ";
        expected += "`" + std::string(a) + "`";
        ++i;
    }
    if (allowed.size() > 2) expected = "one of " + expected;
    throw ArgError("unknown variant `" + std::string(name) + "`, expected " + expected);
}

/// The tag of an internally tagged value: the object's member `tag_key`, which must be a string.
/// A value that is not an object is refused as "internally tagged enum <enum_name>".
inline std::string read_variant_tag(const nlohmann::json& v, std::string_view tag_key, std::string_view enum_name) {
    if (!v.is_object()) detail::refuse_type(v, "internally tagged enum " + std::string(enum_name));
    auto it = v.find(tag_key);
    if (it == v.end()) refuse_missing_field(tag_key);
    if (!it->is_string()) detail::refuse_type(*it, "variant identifier");
    return it->get<std::string>();
}

/// A file's bytes sent as an array of integers 0..255: a binary value (how the request reader
/// reads such an array, see platform::parse_request_json) or the array itself. A binary value is
/// emptied as it is taken. More than `max_size` bytes are refused before any is copied, with
/// `too_large(size)` thrown. Throws ArgError in the reader's words for any other value
/// ("invalid type: string \"x\", expected a sequence", "invalid value: integer `256`, expected u8").
template <class TooLarge>
std::string take_byte_array(nlohmann::json& v, std::uint64_t max_size, TooLarge too_large) {
    if (v.is_binary()) {
        auto& bin = v.get_binary();
        if (bin.size() > max_size) too_large(bin.size());
        std::string out(bin.begin(), bin.end());
        nlohmann::json().swap(v);
        return out;
    }
    if (!v.is_array()) detail::refuse_type(v, "a sequence");
    if (v.size() > max_size) too_large(v.size());
    std::string out;
    out.reserve(v.size());
    for (const auto& x : v) {
        if (x.is_number_unsigned() || (x.is_number_integer() && x.get<std::int64_t>() >= 0)) {
            if (x.get<std::uint64_t>() > 255) detail::refuse_value(x, "u8");
            out.push_back(static_cast<char>(x.get<std::uint64_t>()));
        } else if (x.is_number_integer()) {
            detail::refuse_value(x, "u8");
        } else {
            detail::refuse_type(x, "u8");
        }
    }
    return out;
}

/// Whether an argument or record field of this name holds a path: a file, a folder or a remote
/// location. Every such name ends in "path", "paths", "dir", "root", "folder", "dest",
/// "destination", "parent" or "base" (case aside): "outPath", "sourcePath", "destDir",
/// "projectRoot", "zip_path", "localDest", "remoteBase", ...
bool is_path_argument(std::string_view key);

/// Refuses a path that holds a NUL character: `value` is the value of the path argument `key`, a
/// text or a list of texts. The system calls end a path at its first NUL, so such a path would
/// name another file than the one the command was given. Throws the command error of kind
/// "invalid_input" ("invalid path in `<key>`: a path cannot hold a NUL character").
void refuse_nul_in_path(std::string_view key, const nlohmann::json& value);

/// A record argument, sent either as an object (fields by key, other keys ignored) or as an
/// array of its fields in order. Fields are read with read_arg_value.
class RecordArg {
public:
    /// Refuses any other value as "struct <name>". An array holds at least `required_in_array`
    /// elements (all the fields unless given; the rest may be left off from the end) and at most
    /// the fields. `v` must outlive the reader.
    RecordArg(const nlohmann::json& v, std::string_view name, std::initializer_list<std::string_view> fields,
              std::size_t required_in_array = std::size_t(-1))
        : value_(v), fields_(fields) {
        if (v.is_array()) {
            if (v.size() < std::min(required_in_array, fields_.size()))
                throw ArgError("invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(name) +
                               " with " + std::to_string(fields_.size()) +
                               (fields_.size() == 1 ? " element" : " elements"));
            if (v.size() > fields_.size())
                throw ArgError("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
            // Sent by position, the paths carry no name for the dispatch to see.
            for (std::size_t i = 0; i < v.size(); ++i)
                if (is_path_argument(fields_[i])) refuse_nul_in_path(fields_[i], v[i]);
        } else if (!v.is_object()) {
            detail::refuse_type(v, "struct " + std::string(name));
        }
    }

    /// The field named `key`: a missing or null field reads as none when T is optional; a
    /// missing one is refused otherwise.
    template <class T>
    T get(std::string_view key) const {
        const nlohmann::json* f = find(key);
        if (!f || (f->is_null() && detail::is_optional<T>::value)) {
            if constexpr (detail::is_optional<T>::value) {
                return T{};
            } else {
                refuse_missing_field(key);
            }
        }
        return read_arg_value<T>(*f);
    }

    /// The field named `key`, or `fallback` when it was left out (null is read, not left out).
    template <class T>
    T get_or(std::string_view key, T fallback) const {
        const nlohmann::json* f = find(key);
        return f ? read_arg_value<T>(*f) : std::move(fallback);
    }

private:
    const nlohmann::json* find(std::string_view key) const {
        if (value_.is_object()) {
            auto it = value_.find(key);
            return it == value_.end() ? nullptr : &*it;
        }
        for (std::size_t i = 0; i < fields_.size(); ++i)
            if (fields_[i] == key) return i < value_.size() ? &value_[i] : nullptr;
        throw std::logic_error("RecordArg: no field " + std::string(key));
    }

    const nlohmann::json& value_;
    std::vector<std::string_view> fields_;
};

}  // namespace vantrel::command_api
