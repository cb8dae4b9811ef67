#pragma once
// Small helpers for reading records from parsed JSON values with the reading messages the command
// boundary answers ("invalid type: null, expected a string", "missing field `id`", ...).
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vantrel/compile_service/format.hpp"

namespace vantrel::compile_service::detail {

using nlohmann::json;

/// How a value is named in a message: null, boolean `true`, integer `5`, floating point `1.5`,
/// string "x", sequence, map.
std::string describe(const json& v);

[[noreturn]] void fail(std::string message);
[[noreturn]] void invalid_type(const json& v, std::string_view expected);
[[noreturn]] void invalid_value(const json& v, std::string_view expected);
[[noreturn]] void invalid_length(std::size_t n, std::string_view expected);
[[noreturn]] void missing_field(std::string_view key);
/// "unknown variant `x`, expected `a` or `b`" / "expected one of `a`, `b`, `c`".
[[noreturn]] void unknown_variant(std::string_view text, std::initializer_list<std::string_view> names);

std::string read_string(const json& v);
bool read_bool(const json& v);
std::uint32_t read_u32(const json& v);
/// A level: nothing for null, else an integer 0..255.
std::optional<std::uint8_t> read_u8_or_null(const json& v);
/// Any JSON number, kept as the nearest float; a finite number beyond the float range fails.
float read_f32(const json& v);
std::vector<std::string> read_string_list(const json& v);

}  // namespace vantrel::compile_service::detail
