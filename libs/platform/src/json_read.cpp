/*
 * Checks that JSON values have the shape a reader expects and throws JsonReadError with a readable
 * message when they do not. The refusing functions build the message and throw, so they never
 * return to the caller. A record may be an object or an array: its outer form is checked first,
 * and keys are then turned into field positions. Variants without data are looked up by name in
 * the same way.
 */
#include "vantrel/platform/json_read.hpp"

namespace vantrel::platform {

void refuse_json_type(const nlohmann::json& v, std::string_view expected) {
    throw JsonReadError("invalid type: " + describe_json_value(v) + ", expected " + std::string(expected));
}

void refuse_json_value(const nlohmann::json& v, std::string_view expected) {
    throw JsonReadError("invalid value: " + describe_json_value(v) + ", expected " + std::string(expected));
}

void refuse_json_length(std::size_t n, std::string_view expected) {
    throw JsonReadError("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

void refuse_missing_field(std::string_view key) { throw JsonReadError("missing field `" + std::string(key) + "`"); }

// Two names read "`a` or `b`", three read "one of `a`, `b`, `c`", and a single name stands alone.
void refuse_unknown_variant(std::string_view name, std::span<const std::string_view> allowed) {
    std::string expected;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
        if (i > 0) expected += allowed.size() == 2 ? " or " : ", ";
        expected += "`" + std::string(allowed[i]) + "`";
    }
    if (allowed.size() > 2) expected = "one of " + expected;
    throw JsonReadError("unknown variant `" + std::string(name) + "`, expected " + expected);
}

// With three fields of which two are required, arrays of 2 or 3 elements pass while 1 or 4 are
// refused. For an object only the type is checked here, not its keys.
void check_json_record_form(const nlohmann::json& v, const JsonRecordShape& shape) {
    const std::size_t n = shape.fields.size();
    if (v.is_array()) {
        if (v.size() < std::min(shape.required, n))
            refuse_json_length(v.size(), "struct " + std::string(shape.name) + " with " + std::to_string(n) +
                                             (n == 1 ? " element" : " elements"));
        if (v.size() > n) refuse_json_length(v.size(), "fewer elements in array");
    } else if (!v.is_object()) {
        refuse_json_type(v, "struct " + std::string(shape.name));
    }
}

std::optional<std::size_t> json_record_field(const JsonRecordShape& shape, std::string_view key) {
    for (std::size_t i = 0; i < shape.fields.size(); ++i)
        if (shape.fields[i] == key) return i;
    return std::nullopt;
}

std::size_t read_json_unit_variant(const nlohmann::json& v, std::span<const std::string_view> names,
                                   std::string_view unit_word) {
    auto index_of = [&](const std::string& name) {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        refuse_unknown_variant(name, names);
    };
    if (v.is_string()) return index_of(v.get_ref<const std::string&>());
    if (!v.is_object()) refuse_json_type(v, "string or map");
    // This must come before begin() is read, since an empty object has no first member.
    if (v.size() != 1) throw JsonReadError("invalid value: map, expected map with a single key");
    const std::size_t i = index_of(v.begin().key());
    // Both "a" and {"a": null} give the same index; a member value other than null is refused.
    if (!v.begin().value().is_null()) refuse_json_type(v.begin().value(), unit_word);
    return i;
}

}  // namespace vantrel::platform
