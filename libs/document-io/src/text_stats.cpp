#include "vantrel/document_io/text_stats.hpp"

#include "vantrel/platform/utf8.hpp"

namespace vantrel::document_io {

std::optional<std::size_t> find_front_matter_end(std::string_view text) {
    std::size_t p = text.find("\n---");
    if (p == std::string_view::npos) return std::nullopt;
    return p;
}

namespace {

// The text after the front matter: from just after the "---" of the closing line.
std::string_view skip_front_matter(std::string_view text) {
    if (text.size() >= 3 && text.starts_with("---")) {
        if (auto p = find_front_matter_end(text)) return text.substr(*p + 4);
    }
    return text;
}

bool only_of(std::string_view s, char c) {
    if (s.empty()) return false;
    for (char x : s)
        if (x != c) return false;
    return true;
}

std::string without_white_space(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t start = i;
        if (!platform::utf8::is_white_space(platform::utf8::decode(s, i))) out.append(s.substr(start, i - start));
    }
    return out;
}

// "[text](target)" from just after the "[": the text is kept, the brackets and target dropped.
std::size_t copy_bracket(std::string_view t, std::size_t i, std::string& out) {
    std::size_t close = t.find(']', i);
    if (close == std::string_view::npos) {
        out.append(t.substr(i));
        return t.size();
    }
    out.append(t.substr(i, close - i));
    i = close + 1;
    if (i < t.size() && t[i] == '(') {
        std::size_t paren = t.find(')', i);
        return paren == std::string_view::npos ? t.size() : paren + 1;
    }
    return i;
}

std::string clean_inline(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    std::size_t i = 0;
    while (i < t.size()) {
        char c = t[i];
        if (c == '!' && i + 1 < t.size() && t[i + 1] == '[') {
            i = copy_bracket(t, i + 2, out);
        } else if (c == '[') {
            i = copy_bracket(t, i + 1, out);
        } else if (c == '*' || c == '_') {
            while (i < t.size() && (t[i] == '*' || t[i] == '_')) ++i;
        } else if (c == '`') {
            std::size_t n = 0;
            while (i + n < t.size() && t[i + n] == '`') ++n;
            std::size_t j = i + n;
            std::size_t end = t.size();  // no closing run: the rest of the line goes
            while (j < t.size()) {
                if (t[j] != '`') {
                    ++j;
                    continue;
                }
                std::size_t m = 0;
                while (j + m < t.size() && t[j + m] == '`') ++m;
                if (m == n) {
                    end = j + m;
                    break;
                }
                j += m;
            }
            i = end;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

bool is_fence_line(std::string_view trimmed) { return trimmed.starts_with("```") || trimmed.starts_with("~~~"); }

// Whether a fence line comes anywhere from `pos` on.
bool fence_line_from(std::string_view body, std::size_t pos) {
    while (pos < body.size()) {
        std::size_t nl = body.find('\n', pos);
        std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (is_fence_line(platform::utf8::trim(line))) return true;
        pos = nl == std::string_view::npos ? body.size() : nl + 1;
    }
    return false;
}

}  // namespace

std::string plain_text_for_stats(std::string_view text) {
    std::string_view body = skip_front_matter(text);
    std::string out;
    out.reserve(body.size());
    bool in_fence = false;
    // Once an opening fence found nothing to close it, no later line can close one either.
    bool closing_fence_ahead = true;
    std::size_t pos = 0;
    while (pos < body.size()) {
        std::size_t nl = body.find('\n', pos);
        std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? body.size() : nl + 1;
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

        std::string_view t = platform::utf8::trim(line);
        if (is_fence_line(t)) {
            // A fence that is never closed is text (some writers type "~~~" as a scene break):
            // the line itself counts as a break, and what follows is counted as usual.
            if (!in_fence) closing_fence_ahead = closing_fence_ahead && fence_line_from(body, pos);
            if (in_fence || closing_fence_ahead) in_fence = !in_fence;
            out += '\n';
            continue;
        }
        if (in_fence || t.empty()) {
            out += '\n';
            continue;
        }
        if (t.front() == '#') {
            std::size_t k = t.find_first_not_of('#');
            t = platform::utf8::trim(k == std::string_view::npos ? std::string_view() : t.substr(k));
            if (t.empty()) {
                out += '\n';
                continue;
            }
        }
        if (only_of(t, '=') || only_of(t, '-')) {
            out += '\n';
            continue;
        }
        std::string c = without_white_space(t);
        if (c.size() > 2 && (only_of(c, '-') || only_of(c, '*') || only_of(c, '_'))) {
            out += '\n';
            continue;
        }
        out += clean_inline(t);
        out += '\n';
    }
    return out;
}

std::uint64_t count_words(std::string_view text) {
    std::string_view body = skip_front_matter(text);
    std::uint64_t words = 0;
    bool in_word = false;
    std::size_t i = 0;
    while (i < body.size()) {
        const auto c = static_cast<unsigned char>(body[i]);
        bool ws;
        if (c < 0x80) {  // ASCII needs no decoding
            ws = c == 0x20 || (c >= 0x09 && c <= 0x0D);
            ++i;
        } else {
            ws = platform::utf8::is_white_space(platform::utf8::decode(body, i));
        }
        if (!ws && !in_word) ++words;
        in_word = !ws;
    }
    return words;
}

}  // namespace vantrel::document_io
