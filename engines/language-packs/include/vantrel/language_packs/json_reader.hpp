#pragma once
// A small strict JSON reader for the pack files whose rules a tree library cannot follow: members
// are kept in file order with their repeats, so each reader decides what a repeated member means,
// and every error names the line and column where it was found.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::language_packs {

/// A reader failure; what() is the description followed by " at line L column C".
class JsonReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct JsonPos {
    std::uint32_t line = 1;
    std::uint32_t column = 0;
};

struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    /// The number as written (for integer range checks).
    std::string raw_number;
    std::string string;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;  // file order, repeats kept
    JsonPos begin;  // where the value starts
    JsonPos end;    // just after the value
};

/// Parses one JSON value; only white space may follow it. Throws JsonReadError.
JsonValue read_json(std::string_view text);

/// " at line L column C" for a position.
std::string at(const JsonPos& pos);

/// How a value is named in a type error: "string \"x\"", "integer `3`", "floating point `2.5`",
/// "boolean `true`", "null", "sequence", "map".
std::string describe(const JsonValue& v);

/// "invalid type: <describe(v)>, expected <expected>" + at(v.begin).
[[noreturn]] void type_error(const JsonValue& v, std::string_view expected);

}  // namespace vantrel::language_packs
