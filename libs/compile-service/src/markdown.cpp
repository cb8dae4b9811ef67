/*
 * Splits Markdown text into lines and turns them into elements such as headings, list items,
 * quotes and paragraphs. parse_inline picks the kind from how a line begins and passes its text to
 * parse_runs, which cuts it into runs of equal style. Styles start afresh with each call, so an
 * open mark doesn't reach the next element. Malformed marks raise no error: they stay as text or
 * simply keep their style to the end.
 */
#include "vantrel/compile_service/markdown.hpp"

#include "text.hpp"
#include "vantrel/platform/utf8.hpp"

namespace vantrel::compile_service {

namespace {

bool is_ascii_punctuation(char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// A byte of a letter or digit: ASCII ones, and every byte of a character beyond ASCII (letters,
// in the text of a book).
bool is_word_byte(char c) {
    // char may be signed, and then bytes of characters beyond ASCII would be negative and fail the
    // 0x80 test.
    const auto b = static_cast<unsigned char>(c);
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b >= 0x80;
}

// The text with Markdown's backslash escapes undone: a backslash before ASCII punctuation stands
// for that character; any other backslash is itself.
std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Steps over the backslash, so the line below adds the character after it: "\*" gives "*".
        // A backslash at the very end is kept.
        if (s[i] == '\\' && i + 1 < s.size() && is_ascii_punctuation(s[i + 1])) ++i;
        out += s[i];
    }
    return out;
}

// The first "]" at or after `from` that no backslash escapes; npos when none.
std::size_t closing_bracket(std::string_view s, std::size_t from) {
    for (std::size_t i = from; i < s.size(); ++i) {
        // The escaped character is jumped over as well: in "a\]b]" the search from 0 answers 4 and
        // not 2. Brackets are not counted as pairs, so the first free "]" ends the label.
        if (s[i] == '\\' && i + 1 < s.size() && is_ascii_punctuation(s[i + 1])) ++i;
        else if (s[i] == ']') return i;
    }
    return std::string_view::npos;
}

// The label of a note mark "[^label]" at `i` (no spaces or brackets in it), and the mark's length.
std::optional<std::pair<std::string_view, std::size_t>> note_mark(std::string_view s, std::size_t i) {
    // The shortest mark, "[^a]", takes four bytes, so s[i + 3] must exist.
    if (i + 3 >= s.size() || s[i] != '[' || s[i + 1] != '^') return std::nullopt;
    std::size_t j = i + 2;
    while (j < s.size() && s[j] != ']' && s[j] != '[' && s[j] != ' ' && s[j] != '\t') ++j;
    if (j == i + 2 || j >= s.size() || s[j] != ']') return std::nullopt;
    // For "[^12]" j stops three bytes past the "^" or four past `i`: the label is "12" and the
    // length 5.
    return std::pair{s.substr(i + 2, j - i - 2), j + 1 - i};
}

// White space between two bold marks ("** **") inside an emphasis that is not bold: an italic run
// closed and opened again around an italic space ("*being** **created*"), one run to the writer.
// The length of the whole, or 0.
std::size_t spaced_bold_marks(std::string_view s, std::size_t i, char mark) {
    std::size_t j = i + 2;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    // At least one space or tab is needed, so "****" answers 0, while "** **" answers 5.
    if (j == i + 2 || j + 1 >= s.size() || s[j] != mark || s[j + 1] != mark) return 0;
    return j + 2 - i;
}

}  // namespace

// Walks the text once, with marks switching style flags and other text gathering in `buf`. A mark
// that is never closed is dropped and its style lasts to the end: "*a" gives one italic run "a".
std::vector<InlineRun> parse_runs(std::string_view s) {
    std::vector<InlineRun> out;
    bool bold = false, italic = false, strike = false, code = false;
    std::string buf;
    // Ends the current run with the flags as they are now, so it must be called before a flag
    // changes. An empty buffer adds nothing, and marks side by side leave no empty runs.
    auto close = [&] {
        if (!buf.empty()) {
            out.push_back({std::move(buf), bold, italic, strike, code});
            buf.clear();
        }
    };
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        // Tested before escapes, so a backslash inside code is plain text and can't keep the next
        // backtick from ending it.
        if (c == '`') {
            close();
            code = !code;
            ++i;
            continue;
        }
        if (code) {
            buf += c;
            ++i;
            continue;
        }
        if (c == '\\' && i + 1 < s.size() && is_ascii_punctuation(s[i + 1])) {
            buf += s[i + 1];
            i += 2;
            continue;
        }
        if (c == '_') {
            // Underscores inside a word are the word's own ("package_name"), as Markdown reads them.
            std::size_t end = i;
            while (end < s.size() && s[end] == '_') ++end;
            // Looks at the whole row of underscores at once, so "a__b" keeps both. With a word
            // byte missing on either side they are handled as marks below.
            if (i > 0 && is_word_byte(s[i - 1]) && end < s.size() && is_word_byte(s[end])) {
                buf.append(s.substr(i, end - i));
                i = end;
                continue;
            }
        }
        if (c == '*' || c == '_') {
            // Pairs are taken before single marks: "***a***" switches bold and then italic on, and
            // off again in the same order, giving one bold italic run.
            if (i + 1 < s.size() && s[i + 1] == c) {
                if (italic && !bold) {
                    if (std::size_t n = spaced_bold_marks(s, i, c)) {
                        // Of the n bytes, four are marks and the rest is the space between them.
                        // "*being** **created*" has n = 5, adds one space and stays a single
                        // italic run, "being created".
                        buf.append(s.substr(i + 2, n - 4));
                        i += n;
                        continue;
                    }
                }
                close();
                bold = !bold;
                i += 2;
            } else {
                close();
                italic = !italic;
                ++i;
            }
            continue;
        }
        if (c == '~' && i + 1 < s.size() && s[i + 1] == '~') {
            close();
            strike = !strike;
            i += 2;
            continue;
        }
        if (c == '!' && i + 1 < s.size() && s[i + 1] == '[') {
            std::size_t rb = closing_bracket(s, i + 2);
            // A picture needs "(" right after the label and a later ")". Otherwise the "!" is
            // added as text, and the bracket is read as a link or plain text in the next round.
            std::size_t rp = rb == std::string_view::npos || rb + 1 >= s.size() || s[rb + 1] != '(' ? std::string_view::npos
                                                                                                       : s.find(')', rb + 2);
            if (rp != std::string_view::npos) {
                std::string alt = unescape(s.substr(i + 2, rb - i - 2));
                std::string_view path = platform::utf8::trim(s.substr(rb + 2, rp - rb - 2));
                // Angle brackets allow spaces in the path: "<my pic.png>" gives "my pic.png".
                // Without them the path ends at the first space.
                if (auto gt = path.find('>'); path.starts_with('<') && gt != std::string_view::npos) path = path.substr(1, gt - 1);
                else if (auto sp = path.find(' '); sp != std::string_view::npos) path = path.substr(0, sp);  // a title follows
                close();
                // The alternative text in brackets becomes the run's text, so a picture still has
                // something to show; without one the text is empty and only `image` is set.
                InlineRun picture{alt.empty() ? std::string() : "[" + alt + "]", bold, italic, strike, false};
                picture.image = std::string(path);
                out.push_back(std::move(picture));
                i = rp + 1;
                continue;
            }
        }
        if (c == '[') {
            // Tried before links, because both begin with "[". The run keeps the whole mark as its
            // text and the bare label in its last field.
            if (auto mark = note_mark(s, i)) {
                close();
                out.push_back({std::string(s.substr(i, mark->second)), bold, italic, strike, false, std::string(mark->first)});
                i += mark->second;
                continue;
            }
            std::size_t rb = closing_bracket(s, i + 1);
            if (rb == std::string_view::npos) {
                buf += c;
                ++i;
                continue;
            }
            std::string label = unescape(s.substr(i + 1, rb - i - 1));
            close();
            if (rb + 1 < s.size() && s[rb + 1] == '(' && rb + 2 < s.size()) {
                std::size_t rp = s.find(')', rb + 2);
                if (rp != std::string_view::npos) {
                    // Only the label of a link survives and its target is dropped. Style marks
                    // inside the label are not parsed and stay as characters.
                    out.push_back({std::move(label), bold, italic, strike, false});
                    i = rp + 1;
                    continue;
                }
            }
            // Not a link, so the brackets are put back around the unescaped label. As the run
            // before was already closed, this text starts a new one even when the style is the
            // same.
            buf += '[';
            buf += label;
            buf += ']';
            i = rb + 1;
            continue;
        }
        buf += c;
        ++i;
    }
    close();
    return out;
}

namespace {

bool is_blank(std::string_view line) { return platform::utf8::trim(line).empty(); }

bool is_scene_break(std::string_view t) {
    // Expects a trimmed line. Three equal marks must come first, and after them the marks may mix
    // with each other and with spaces: "--- ***" passes, "---a" does not.
    if (t.size() < 3) return false;
    if (!(t.starts_with("---") || t.starts_with("***") || t.starts_with("___"))) return false;
    for (char c : t)
        if (c != '-' && c != '*' && c != '_' && c != ' ') return false;
    return true;
}

// "12. rest" with an optional "+", digits only, fitting 32 bits; answers the text after ". ".
std::optional<std::string_view> numbered_rest(std::string_view t) {
    auto dot = t.find(". ");
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view num = t.substr(0, dot);
    if (num.starts_with('+')) num.remove_prefix(1);
    if (num.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : num) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so the 64-bit total can't overflow however long the number is.
        // The value itself is thrown away; only the text after it is answered.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return t.substr(dot + 2);
}

std::vector<InlineRun> runs_trimmed(std::string_view s) { return parse_runs(platform::utf8::trim(s)); }

}  // namespace

std::vector<MarkdownElement> parse_inline(std::string_view src) {
    std::vector<std::string_view> lines;
    {
        std::size_t start = 0;
        // A line feed at the end of the text adds no empty last line: "a\n" is one line and
        // "a\n\n" is two, the second one blank.
        while (start < src.size()) {
            std::size_t nl = src.find('\n', start);
            std::string_view line = nl == std::string_view::npos ? src.substr(start) : src.substr(start, nl - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            lines.push_back(line);
            if (nl == std::string_view::npos) break;
            start = nl + 1;
        }
    }
    using K = MarkdownElement::Kind;
    std::vector<MarkdownElement> out;
    // Alignment set by a comment line, waiting for the paragraph right after it. A blank line or
    // another kind of element drops it, and a second alignment line replaces it.
    std::optional<ParagraphAlign> pending;
    std::size_t i = 0;
    while (i < lines.size()) {
        std::string_view line = lines[i];
        std::string_view trimmed = platform::utf8::trim(line);
        if (trimmed.empty()) {
            std::size_t n = 0;
            while (i < lines.size() && is_blank(lines[i])) {
                ++n;
                ++i;
            }
            // One blank line only separates elements; two or more, however many, become a single
            // gap.
            if (n >= 2) out.push_back({K::BlankGap});
            pending.reset();
            continue;
        }
        if (trimmed == "<!--align:left-->") { pending = ParagraphAlign::Left; ++i; continue; }
        if (trimmed == "<!--align:center-->") { pending = ParagraphAlign::Center; ++i; continue; }
        if (trimmed == "<!--align:right-->") { pending = ParagraphAlign::Right; ++i; continue; }
        if (trimmed == "<!--align:justify-->") { pending = ParagraphAlign::Justify; ++i; continue; }
        std::string_view left = platform::utf8::trim_start(line);
        MarkdownElement e;
        std::size_t hashes = 0;
        while (hashes < left.size() && left[hashes] == '#') ++hashes;
        // The space keeps words such as "#tag" as paragraphs; so do seven or more "#".
        if (hashes >= 1 && hashes <= 6 && (hashes == left.size() || left[hashes] == ' ')) {
            e.kind = K::HeadingLine;
            e.level = static_cast<std::uint8_t>(hashes);
            e.runs = runs_trimmed(left.substr(hashes));
        } else if (is_scene_break(trimmed)) {
            e.kind = K::SceneBreak;
        } else if (left.starts_with("- ") || left.starts_with("* ") || left.starts_with("+ ")) {
            e.kind = K::BulletItem;
            e.runs = runs_trimmed(left.substr(2));
        } else if (auto rest = numbered_rest(left)) {
            e.kind = K::NumberedItem;
            e.runs = runs_trimmed(*rest);
        } else if (left.starts_with('>')) {
            e.kind = K::QuoteLine;
            e.runs = runs_trimmed(left.substr(1));
        } else if (line.starts_with("```")) {
            e.kind = K::CodeBlock;
            // Lines are taken as they stand up to the next fence, or to the end of the text when
            // none follows. The index has already moved on, so the branch leaves by `continue` and
            // skips the shared step at the bottom.
            ++i;
            while (i < lines.size() && !lines[i].starts_with("```")) e.lines.emplace_back(lines[i++]);
            if (i < lines.size()) ++i;  // the closing fence
            out.push_back(std::move(e));
            pending.reset();
            continue;
        } else if (auto mark = note_mark(left, 0); mark && left.substr(mark->second).starts_with(':')) {
            // A note's text: its line, and the indented lines under it.
            e.kind = K::NoteDefinition;
            e.label = std::string(mark->first);
            std::string text(left.substr(mark->second + 1));
            // "[^1]: First" followed by an indented "second" gives the text "First second". A
            // blank or unindented line ends the note.
            while (i + 1 < lines.size() && (lines[i + 1].starts_with("    ") || lines[i + 1].starts_with('\t')) &&
                   !is_blank(lines[i + 1])) {
                text += ' ';
                // Moves onto the line it takes in, so the shared step at the bottom then passes
                // the last one used.
                text += platform::utf8::trim(lines[++i]);
            }
            e.runs = runs_trimmed(text);
        } else {
            e.kind = K::ParagraphLine;
            e.align = pending;
            // Parsed untrimmed, unlike the other kinds, so spaces at either end of a paragraph
            // line stay in its runs.
            e.runs = parse_runs(line);
        }
        out.push_back(std::move(e));
        pending.reset();
        ++i;
    }
    return out;
}

}  // namespace vantrel::compile_service
