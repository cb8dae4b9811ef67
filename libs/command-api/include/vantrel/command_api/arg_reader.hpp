#pragma once
// The one reader of command argument values: every command reads its arguments through it (the
// Invocation's arg/opt do), so a value of the wrong shape is answered with the same words
// whichever command it was sent to: "invalid type: string \"3\", expected u64", "invalid value:
// integer `-1`, expected u64", "invalid type: floating point `1.5`, expected u64", ...
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/platform/json_read.hpp"

namespace vantrel::command_api {

/// A value the reader refuses; what() is the cause in the reader's wording.
using ArgError = platform::JsonReadError;

/// Reads `v` as a T with the one JSON value reader (platform::read_json_as): a string, a
/// boolean, an integer type (range checked), a floating point type, a std::optional (null: none),
/// a std::vector (a sequence), a std::map keyed by string (a map), or the JSON value itself. Other
/// types are read by their own JSON conversion. Throws ArgError (or the conversion's
/// nlohmann::json::exception).
template <class T>
T read_arg_value(const nlohmann::json& v) {
    return platform::read_json_as<T>(v);
}

/// "invalid type: <what was found>, expected <expected>".
[[noreturn]] inline void refuse_wrong_type(const nlohmann::json& v, const std::string& expected) {
    platform::refuse_json_type(v, expected);
}

using platform::refuse_missing_field;
using platform::refuse_unknown_variant;

/// The tag of an internally tagged value: the object's member `tag_key`, which must be a string.
/// A value that is not an object is refused as "internally tagged enum <enum_name>".
inline std::string read_variant_tag(const nlohmann::json& v, std::string_view tag_key, std::string_view enum_name) {
    if (!v.is_object()) platform::refuse_json_type(v, "internally tagged enum " + std::string(enum_name));
    auto it = v.find(tag_key);
    if (it == v.end()) refuse_missing_field(tag_key);
    if (!it->is_string()) platform::refuse_json_type(*it, "variant identifier");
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
    if (!v.is_array()) platform::refuse_json_type(v, "a sequence");
    if (v.size() > max_size) too_large(v.size());
    std::string out;
    out.reserve(v.size());
    for (const auto& x : v) {
        if (x.is_number_unsigned() || (x.is_number_integer() && x.get<std::int64_t>() >= 0)) {
            if (x.get<std::uint64_t>() > 255) platform::refuse_json_value(x, "u8");
            out.push_back(static_cast<char>(x.get<std::uint64_t>()));
        } else if (x.is_number_integer()) {
            platform::refuse_json_value(x, "u8");
        } else {
            platform::refuse_json_type(x, "u8");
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
        platform::check_json_record_form(v, platform::JsonRecordShape{name, fields_, required_in_array});
        // Sent by position, the paths carry no name for the dispatch to see.
        if (v.is_array())
            for (std::size_t i = 0; i < v.size(); ++i)
                if (is_path_argument(fields_[i])) refuse_nul_in_path(fields_[i], v[i]);
    }
    /// Same, over a value whose fields may be taken (take).
    RecordArg(nlohmann::json& v, std::string_view name, std::initializer_list<std::string_view> fields,
              std::size_t required_in_array = std::size_t(-1))
        : RecordArg(static_cast<const nlohmann::json&>(v), name, fields, required_in_array) {
        changeable_ = &v;
    }

    /// The field named `key`: a missing or null field reads as none when T is optional; a
    /// missing one is refused otherwise.
    template <class T>
    T get(std::string_view key) const {
        const nlohmann::json* f = find(key);
        if (!f || (f->is_null() && platform::json_read_detail::is_optional<T>::value)) {
            if constexpr (platform::json_read_detail::is_optional<T>::value) {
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

    /// The field named `key` itself, to be taken from (a file's bytes, see take_byte_array), or
    /// nullptr when it was left out. Only for a reader made over a value it may change.
    nlohmann::json* take(std::string_view key) const {
        if (!changeable_) throw std::logic_error("RecordArg: the value is read-only");
        // The value behind value_ is changeable_ itself, which was given as changeable.
        return const_cast<nlohmann::json*>(find(key));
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
    nlohmann::json* changeable_ = nullptr;
    std::vector<std::string_view> fields_;
};

}  // namespace vantrel::command_api
