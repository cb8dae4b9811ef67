#pragma once
// Strict JSON reading on top of nlohmann: duplicate keys are refused, nesting is limited,
// and nothing but white space may follow the value.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::platform {

struct StrictJsonOptions {
    std::size_t max_depth = 128;
    bool allow_duplicate_keys = false;
    /// When not empty: an array that is the value of a member of this name and holds only
    /// integers 0..255 is read straight into a binary value (one byte per element), never into a
    /// tree of numbers. An array of that name holding anything else is read as usual.
    std::string_view byte_array_key = {};
};

/// Parses `text` as one JSON value. Throws PlatformError(Json) with a message naming the
/// line and column (or the duplicated key) on any failure.
nlohmann::json parse_json_strict(std::string_view text, StrictJsonOptions opts = {});
/// Same, keeping object key order.
nlohmann::ordered_json parse_ordered_json_strict(std::string_view text, StrictJsonOptions opts = {});

/// The deepest nesting of arrays and objects that a reader of outside input (a request, a file, a
/// download) accepts: deeper text is refused before anything is built, so no input can exhaust
/// the stack of whoever walks the value afterwards.
inline constexpr std::size_t kJsonNestingLimit = 512;

/// The byte offset of the first "[" or "{" outside strings that opens a level deeper than `limit`,
/// or nothing. Nothing else is checked: text that is not JSON is left to the parser.
std::optional<std::size_t> json_nesting_overflow(std::string_view text, std::size_t limit = kJsonNestingLimit);

/// nlohmann::json::parse with the nesting bound: text nested deeper than kJsonNestingLimit is
/// nlohmann's own parse_error 101 ("parse error at line L, column C: nesting deeper than 512
/// levels") when `allow_exceptions`, else a discarded value, like any other malformed text.
nlohmann::json parse_json(std::string_view text, const nlohmann::json::parser_callback_t& cb = nullptr,
                          bool allow_exceptions = true);
/// Same, keeping object key order.
nlohmann::ordered_json parse_ordered_json(std::string_view text, bool allow_exceptions = true);

/// Parses one command request (a driver line, a window's invoke message): duplicate keys keep the
/// last value, nesting is limited to kJsonNestingLimit, and every "bytes" array of bytes becomes a binary value, so
/// a file handed over as an array of numbers costs its own size once it is read. Throws
/// PlatformError(Json) on malformed text.
nlohmann::json parse_request_json(std::string_view text);

/// The character a two-character escape in a JSON string stands for: "\\<e>" with `e` one of
/// " \\ / b f n r t. None for any other `e` ("\\u" takes four hexadecimal digits and is the
/// reader's to decode). For every reader of JSON text, so that all take the same escapes.
constexpr std::optional<char> json_short_escape(char e) {
    switch (e) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return std::nullopt;
    }
}

/// Appends `text` as a JSON string: in double quotes, with \" \\ \b \f \n \r \t, "\u00xx" (lower-case
/// hexadecimal) for the other control characters below U+0020, and every other byte as it is, so
/// UTF-8 text stays UTF-8. Never throws.
void append_json_string(std::string& out, std::string_view text);

/// Serialises with a two-space indent, as project files are written (no trailing newline).
std::string to_pretty_json(const nlohmann::ordered_json& value);

/// How an argument error names the value it found, the one wording every reader of command
/// arguments uses: "null", "boolean `true`", "integer `-1`", "floating point `2.5`" (written out
/// in full, an integral float with ".0"; from 1e21 on in the shortest exponent form, "1e+39"),
/// "string \"text\"" (quoted by quote_debug), "sequence" or "map". Never throws.
std::string describe_json_value(const nlohmann::json& value);

}  // namespace vantrel::platform
