#pragma once
// Small text helpers for protocol and file-format fields and for messages: the ASCII white-space
// trim (utf8.hpp has the Unicode one, for what a writer typed) and the quoted form a message shows
// a text in.
#include <string>
#include <string_view>

namespace vantrel::platform {

/// Space, tab, line feed, carriage return, form feed or vertical tab: what the C locale's isspace
/// accepts.
constexpr bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

/// Space, tab, line feed or carriage return: the white space of XML and of the text between
/// sentences (is_ascii_space without form feed and vertical tab).
constexpr bool is_blank_or_line_end(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// `s` without any of the bytes of `set` at either end, for a format whose blanks are fewer than
/// is_ascii_space's.
constexpr std::string_view trim_bytes(std::string_view s, std::string_view set) {
    while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

/// `s` without ASCII white space (is_ascii_space) at either end.
constexpr std::string_view trim_ascii_space(std::string_view s) { return trim_bytes(s, " \t\n\r\f\v"); }

/// `text` in double quotes as messages and log lines show it: \" \\ \t \r \n \0 escaped, every
/// other control character (C0, DEL and C1) as "\u{hex}", each byte of an ill-formed UTF-8
/// sequence as "\xHH", all else as it is. Never throws.
std::string quote_debug(std::string_view text);

}  // namespace vantrel::platform
