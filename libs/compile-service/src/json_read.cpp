/*
 * Turns single JSON values into C++ values, or throws FormatReadError with a message saying what
 * was found and what was expected. Each reader tests the type and range first and takes the value
 * only afterwards; describe words the found value, and the failure helpers build the sentence and
 * end in fail. No state is kept between calls, so the readers can be used in any order.
 */
#include "json_read.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace vantrel::compile_service::detail {

namespace {

// A whole double gets ".0" so that a message tells 5.0 from the integer 5. Infinity and NaN keep
// the bare text of to_chars.
std::string double_text(double d) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        // nlohmann's parser stores negative integers as signed and the others as unsigned, hence
        // two cases with the same wording.
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", double_text(v.get<double>()));
        // dump adds the quotes and escapes. The replace handler puts a substitute character for
        // invalid UTF-8, where the default one would throw in the middle of building the message.
        case json::value_t::string: return "string " + json(v.get<std::string>()).dump(-1, ' ', false, json::error_handler_t::replace);
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

// The helpers below all end here, so they never return; readers rely on that by having no return
// after a refusal.
void fail(std::string message) { throw FormatReadError(message); }
void invalid_type(const json& v, std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}
void invalid_value(const json& v, std::string_view expected) {
    fail(fmt::format("invalid value: {}, expected {}", describe(v), expected));
}
void invalid_length(std::size_t n, std::string_view expected) { fail(fmt::format("invalid length {}, expected {}", n, expected)); }
void missing_field(std::string_view key) { fail(fmt::format("missing field `{}`", key)); }
void unknown_variant(std::string_view text, std::initializer_list<std::string_view> names) {
    std::string list;
    // The "or" form needs exactly two names; other counts, even a single one, are written as "one
    // of".
    if (names.size() == 2) {
        list = fmt::format("`{}` or `{}`", *names.begin(), *(names.begin() + 1));
    } else {
        list = "one of ";
        bool first = true;
        for (auto n : names) {
            if (!first) list += ", ";
            first = false;
            list += fmt::format("`{}`", n);
        }
    }
    fail(fmt::format("unknown variant `{}`, expected {}", text, list));
}

std::string read_string(const json& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    return v.get<std::string>();
}

bool read_bool(const json& v) {
    // Nothing is converted: 0, 1 and "true" are refused as wrong types.
    if (!v.is_boolean()) invalid_type(v, "a boolean");
    return v.get<bool>();
}

std::uint32_t read_u32(const json& v) {
    // The unsigned case goes first because is_number_integer is true for unsigned values too, and
    // a huge one read as signed could turn negative. 4294967295 passes, 4294967296 is an invalid
    // value, and 5.0 is an invalid type.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > 0xFFFFFFFFull) invalid_value(v, "u32");
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < 0 || i > 0xFFFFFFFFll) invalid_value(v, "u32");
        return static_cast<std::uint32_t>(i);
    }
    invalid_type(v, "u32");
}

std::optional<std::uint8_t> read_u8_or_null(const json& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_number_unsigned()) {
        // Compared at full width before narrowing; a cast first would turn 256 into 0 and let it
        // through.
        if (v.get<std::uint64_t>() > 255) invalid_value(v, "u8");
        return static_cast<std::uint8_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < 0 || i > 255) invalid_value(v, "u8");
        return static_cast<std::uint8_t>(i);
    }
    invalid_type(v, "u8");
}

float read_f32(const json& v) {
    // Integers count as numbers here, so 12 is read as 12.0.
    if (!v.is_number()) invalid_type(v, "f32");
    double d = v.get<double>();
    // A number beyond the single-precision range would become infinite and could never be
    // written back so that it reads again; refuse it here instead.
    if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) invalid_value(v, "f32");
    return static_cast<float>(d);
}

std::vector<std::string> read_string_list(const json& v) {
    if (!v.is_array()) invalid_type(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    // The first element that is not a string fails the whole list; an empty array gives an empty
    // list.
    for (const json& e : v) out.push_back(read_string(e));
    return out;
}

}  // namespace vantrel::compile_service::detail
