/*
 * Renders text in double quotes with escapes, walking it one UTF-8 character at a time so that
 * malformed bytes and control characters stay visible.
 */
#include "vantrel/platform/text.hpp"

#include <fmt/format.h>

#include "vantrel/platform/utf8.hpp"

namespace vantrel::platform {

std::string quote_debug(std::string_view s) {
    std::string out = "\"";
    out.reserve(s.size() + 2);
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8::char_length(s, i);
        if (len == 0) {
            // A length of 0 marks a byte that starts no valid character: 0xFF is written as \xFF,
            // and decoding resumes at the very next byte.
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        std::size_t next = i;
        const char32_t cp = utf8::decode(s, next);
        switch (cp) {
            case U'\\': out += "\\\\"; break;
            case U'"': out += "\\\""; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                } else {
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

}  // namespace vantrel::platform
