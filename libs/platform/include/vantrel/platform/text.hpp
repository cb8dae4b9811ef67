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

/// `s` without ASCII white space (is_ascii_space) at either end.
constexpr std::string_view trim_ascii_space(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

/// `text` in double quotes as messages and log lines show it: \" \\ \t \r \n \0 escaped, every
/// other control character (C0, DEL and C1) as "\u{hex}", each byte of an ill-formed UTF-8
/// sequence as "\xHH", all else as it is. Never throws.
std::string quote_debug(std::string_view text);

}  // namespace vantrel::platform
