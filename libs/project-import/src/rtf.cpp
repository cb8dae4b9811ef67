// RTF to Markdown paragraphs in one forward pass over the bytes.
#include "vantrel/project_import/rtf.hpp"

#include <charconv>
#include <climits>
#include <vector>

#include "text_util.hpp"
#include "vantrel/doc_import/readers.hpp"
#include "vantrel/platform/utf8.hpp"

namespace vantrel::project_import {

namespace {

constexpr char32_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two bytes read as an unsigned 8-bit hexadecimal number by the usual number rules: two hex
// digits, or "+" followed by one digit.
std::optional<std::uint8_t> parse_hex_byte(char a, char b) {
    if (a == '+') {
        int v = hex_value(b);
        if (v < 0) return std::nullopt;
        return static_cast<std::uint8_t>(v);
    }
    int hi = hex_value(a), lo = hex_value(b);
    if (hi < 0 || lo < 0) return std::nullopt;
    return static_cast<std::uint8_t>(hi * 16 + lo);
}

bool is_destination(std::string_view w) {
    return w == "info" || w == "pict" || w == "fonttbl" || w == "rsidtbl" || w == "colortbl" || w == "generator" ||
           w == "datastore" || w == "themedata" || w == "stylesheet";
}

struct RtfState {
    std::size_t pos = 0;
    doc_import::MarkdownRunJoiner run;  // text of one formatting, written when the formatting changes
    std::string paragraph;
    std::vector<std::string> paragraphs;
    bool bold = false;
    bool italic = false;
    std::vector<std::pair<bool, bool>> stack;
    std::size_t depth = 0;
    bool skipping = false;
    std::size_t skip_depth = 0;
    long long uc = 1;

    void append(char32_t cp) {
        if (skipping) return;
        run.begin(paragraph, bold, italic);
        append_utf8(run.run, cp);
    }
    void end_paragraph() {
        run.flush(paragraph);
        paragraphs.push_back(doc_import::finish_markdown_paragraph(detail::trim_white_space(paragraph)));
        paragraph.clear();
    }
};

// Passes over the fallback units that follow a \u word.
void skip_fallback(std::string_view s, RtfState& st) {
    for (long long n = 0; n < st.uc; ++n) {
        if (st.pos >= s.size()) return;
        const char c = s[st.pos];
        if (c == '{' || c == '}') return;
        if (c == '\\') {
            if (st.pos + 1 < s.size() && s[st.pos + 1] == '\'')
                st.pos = std::min(s.size(), st.pos + 4);
            else
                st.pos = std::min(s.size(), st.pos + 2);
        } else {
            ++st.pos;
        }
    }
}

void control_word(std::string_view s, RtfState& st) {
    // st.pos is at the first letter.
    const std::size_t name_start = st.pos;
    while (st.pos < s.size() && is_ascii_letter(s[st.pos])) ++st.pos;
    const std::string_view name = s.substr(name_start, st.pos - name_start);
    std::optional<std::int32_t> param;
    if (st.pos < s.size() && (s[st.pos] == '-' || is_digit(s[st.pos]))) {
        const std::size_t p0 = st.pos;
        if (s[st.pos] == '-') ++st.pos;
        while (st.pos < s.size() && is_digit(s[st.pos])) ++st.pos;
        std::int32_t v = 0;
        auto r = std::from_chars(s.data() + p0, s.data() + st.pos, v);
        if (r.ec == std::errc() && r.ptr == s.data() + st.pos) param = v;
    }
    if (st.pos < s.size() && s[st.pos] == ' ') ++st.pos;
    if (st.skipping) return;
    if (is_destination(name)) {
        st.skipping = true;
        st.skip_depth = st.depth;
    } else if (name == "par" || name == "line") {
        st.end_paragraph();
    } else if (name == "plain") {
        // The character formatting goes back to the defaults. ("pard" resets the paragraph
        // formatting, none of which reaches the text.)
        st.bold = st.italic = false;
    } else if (name == "uc") {
        if (param) st.uc = *param < 0 ? 0 : *param;
    } else if (name == "b") {
        st.bold = !(param && *param == 0);
    } else if (name == "i") {
        st.italic = !(param && *param == 0);
    } else if (name == "u") {
        if (param) {
            long long cp = *param;
            if (cp < 0) cp += 65536;
            if (cp >= 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) st.append(static_cast<char32_t>(cp));
        }
        skip_fallback(s, st);
    } else if (name == "tab") {
        st.append(U'\t');
    }
}

// The position after the character that the two bytes before `pos` split, or `pos`.
std::size_t end_of_split_character(std::string_view s, std::size_t pos) {
    for (std::size_t k = pos - 2; k < pos; ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        if (len && k + len > pos) return std::min(s.size(), k + len);
    }
    return pos;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

char32_t windows1252_char(std::uint8_t byte) {
    if (byte >= 0x80 && byte <= 0x9F) return kWindows1252High[byte - 0x80];
    return byte;
}

void flush_run(std::string& run, std::string& paragraph, bool bold, bool italic, bool strike) {
    doc_import::flush_rtf_run(run, paragraph, bold, italic, strike);
}

std::string rtf_to_text(std::string_view s) {
    const bool utf8 = platform::utf8::valid(s);
    RtfState st;
    while (st.pos < s.size()) {
        const char c = s[st.pos];
        if (c == '\r' || c == '\n') {
            ++st.pos;
        } else if (c == '{') {
            st.stack.emplace_back(st.bold, st.italic);
            ++st.depth;
            ++st.pos;
        } else if (c == '}') {
            if (st.skipping && st.depth == st.skip_depth) st.skipping = false;
            if (!st.stack.empty()) {
                std::tie(st.bold, st.italic) = st.stack.back();
                st.stack.pop_back();
            }
            if (st.depth > 0) --st.depth;
            ++st.pos;
        } else if (c == '\\') {
            if (st.pos + 1 >= s.size()) break;
            const char n = s[st.pos + 1];
            if (n == '\\' || n == '{' || n == '}') {
                st.append(static_cast<unsigned char>(n));
                st.pos += 2;
            } else if (n == '\'') {
                if (st.pos + 4 > s.size()) {
                    st.pos += 2;
                } else {
                    const auto v = parse_hex_byte(s[st.pos + 2], s[st.pos + 3]);
                    if (v) st.append(windows1252_char(*v));
                    st.pos += 4;
                    // Bytes that did not parse and ended inside a multi-byte character of UTF-8
                    // text take the rest of that character with them.
                    if (!v && utf8) st.pos = end_of_split_character(s, st.pos);
                }
            } else if (n == '*') {
                if (!st.skipping) {
                    st.skipping = true;
                    st.skip_depth = st.depth;
                }
                st.pos += 2;
            } else if (is_ascii_letter(n)) {
                ++st.pos;
                control_word(s, st);
            } else {
                // A non-breaking space and a non-breaking hyphen stay between their words; the
                // other control symbols (an optional hyphen, "\|", "\:") give nothing.
                if (n == '~') st.append(U'\u00A0');
                else if (n == '_') st.append(U'-');
                st.pos += 2;
            }
        } else {
            st.append(windows1252_char(static_cast<std::uint8_t>(c)));
            ++st.pos;
        }
    }
    st.run.flush(st.paragraph);
    if (!detail::is_blank(st.paragraph)) st.paragraphs.push_back(doc_import::finish_markdown_paragraph(detail::trim_white_space(st.paragraph)));
    std::string out;
    for (const std::string& p : st.paragraphs) {
        if (p.empty()) continue;
        if (!out.empty()) out += "\n\n";
        out += p;
    }
    return out;
}

}  // namespace vantrel::project_import
