/*
 * Turns the blocks a reader has collected into a finished result, and writes blocks as Markdown.
 * finish_document lifts pictures out of paragraphs, turns lines of stars into rules and counts
 * what is left; emit_markdown then walks the blocks, writing list items and quotes to a string of
 * their own before indenting or prefixing its lines. Inline text is first tidied, so that emphasis
 * marks sit against words, and then escaped, so that plain text is not read as markup. The string
 * functions at the end apply the same escapes and scene break rule to Markdown that a caller puts
 * together itself. No state is kept between calls.
 */
#include "vantrel/doc_import/blocks.hpp"

#include <cctype>

#include "vantrel/doc_import/text.hpp"
#include "vantrel/platform/text.hpp"
#include "vantrel/platform/utf8.hpp"

namespace vantrel::doc_import {

const char* dropped_kind_label(DroppedKind k) {
    switch (k) {
        case DroppedKind::Table: return "table";
        case DroppedKind::Footnote: return "footnote";
        case DroppedKind::TrackedChange: return "tracked change";
        case DroppedKind::UnsupportedImage: return "unsupported image";
        case DroppedKind::EmbeddedObject: return "embedded object";
        case DroppedKind::UnsupportedConstruct: return "unsupported construct";
    }
    // Reached only when the value is none of the cases above.
    return "unsupported construct";
}

std::vector<std::string> dropped_kind_names(const std::vector<DroppedKind>& kinds) {
    std::vector<std::string> out;
    out.reserve(kinds.size());
    for (DroppedKind k : kinds) out.emplace_back(dropped_kind_label(k));
    return out;
}

// The closing character after the number keeps one placeholder from being the beginning of
// another: that of picture 1 does not occur inside that of picture 12, so a plain text replacement
// cannot hit the wrong one.
std::string image_placeholder(std::uint64_t index) { return "placeholder:" + std::to_string(index) + "\u27E7"; }

std::string DocImportError::text() const {
    switch (kind) {
        case Kind::Io: return "io error: " + message;
        case Kind::Invalid: return "not a valid " + format + " file: " + message;
        case Kind::Empty: break;
    }
    // The Empty case lands here; its format and message are not used.
    return "the document contains no content that could be imported";
}

// A paragraph of text, picture, text becomes a paragraph, an image block and a second paragraph.
// Only the paragraph's own inlines are looked at, so a picture inside a link or an emphasis stays
// where it is. A paragraph without inlines gives no block at all, which is how a document can end
// up empty in finish_document.
std::vector<DocBlock> lift_images(const std::vector<DocBlock>& blocks) {
    std::vector<DocBlock> out;
    out.reserve(blocks.size());
    for (const DocBlock& b : blocks) {
        switch (b.kind) {
            case DocBlock::Kind::BulletList:
            case DocBlock::Kind::OrderedList: {
                DocBlock l = DocBlock::list(b.kind == DocBlock::Kind::OrderedList, {});
                l.items.reserve(b.items.size());
                // An item left without blocks is still added, so the numbers of the items after it
                // do not move.
                for (const auto& item : b.items) l.items.push_back(lift_images(item));
                out.push_back(std::move(l));
                break;
            }
            case DocBlock::Kind::BlockQuote: out.push_back(DocBlock::quote(lift_images(b.blocks))); break;
            case DocBlock::Kind::Paragraph: {
                std::vector<DocInline> run;
                for (const DocInline& in : b.inlines) {
                    if (in.kind == DocInline::Kind::Image) {
                        if (!run.empty()) out.push_back(DocBlock::paragraph(std::move(run)));
                        // The vector was moved from and its content is unspecified until it is
                        // cleared; the text after the picture is collected in it next.
                        run.clear();
                        out.push_back(DocBlock::image(in.text, in.alt));
                    } else {
                        run.push_back(in);
                    }
                }
                if (!run.empty()) out.push_back(DocBlock::paragraph(std::move(run)));
                break;
            }
            default: out.push_back(b); break;
        }
    }
    return out;
}

namespace {

// Goes down into links and emphasis, since lift_images leaves the pictures there in place and they
// would otherwise be missing from the count.
std::uint64_t count_inline_images(const std::vector<DocInline>& inlines) {
    std::uint64_t n = 0;
    for (const DocInline& in : inlines) {
        if (in.kind == DocInline::Kind::Image) ++n;
        else n += count_inline_images(in.children);
    }
    return n;
}

// The text of inlines with their emphasis left out (a link or a picture as a mark of its own).
std::string plain_text(const std::vector<DocInline>& inlines);

}  // namespace

// Adds to the numbers already in the report, which is what lets it call itself for items and
// quotes. A list of two items with one paragraph each adds one list and two paragraphs; a quote
// adds only what it holds, and a code block counts as a paragraph.
void count_blocks(ImportReport& report, const std::vector<DocBlock>& blocks) {
    for (const DocBlock& b : blocks) {
        switch (b.kind) {
            case DocBlock::Kind::Heading: ++report.headings; break;
            case DocBlock::Kind::Paragraph:
                ++report.paragraphs;
                report.images += count_inline_images(b.inlines);
                break;
            case DocBlock::Kind::BulletList:
            case DocBlock::Kind::OrderedList:
                ++report.lists;
                for (const auto& item : b.items) count_blocks(report, item);
                break;
            case DocBlock::Kind::BlockQuote: count_blocks(report, b.blocks); break;
            case DocBlock::Kind::Image: ++report.images; break;
            case DocBlock::Kind::Code: ++report.paragraphs; break;
            case DocBlock::Kind::Rule: break;
        }
    }
}

DocReadResult finish_document(std::vector<DocBlock> blocks, std::vector<ImageAsset> images,
                              std::vector<DroppedKind> dropped) {
    DocReadResult r;
    std::vector<DocBlock> lifted = lift_images(blocks);
    // Done after the lifting and before the counting, so a scene break is not counted as a
    // paragraph. Only top-level paragraphs are changed; those inside quotes and list items keep
    // their stars.
    for (DocBlock& b : lifted)
        if (b.kind == DocBlock::Kind::Paragraph && is_scene_break_text(plain_text(b.inlines))) b = DocBlock::rule();
    // Tested on the lifted blocks, not on the input, because paragraphs without inlines have
    // disappeared by now. The pictures and dropped kinds are not handed on in this case.
    if (lifted.empty()) {
        r.error = DocImportError::empty();
        return r;
    }
    DocumentRead doc;
    doc.report.dropped = std::move(dropped);
    // Has to come before the next line, which moves the blocks away.
    count_blocks(doc.report, lifted);
    doc.blocks = std::move(lifted);
    doc.images = std::move(images);
    r.doc = std::move(doc);
    return r;
}

namespace {

// The line-start escape of the line beginning at out[from]: what follows its indentation.
void escape_line_start(std::string& out, std::size_t from) {
    std::size_t p = from;
    while (p < out.size() && (out[p] == ' ' || out[p] == '\t')) ++p;
    if (p >= out.size()) return;
    // This view points into the output, and an insertion may move that storage. Every insertion
    // below is therefore the last thing done before returning; keep it so when adding a case.
    const std::string_view t = std::string_view(out).substr(p);
    auto ends_word = [&](std::size_t at) {  // at the end of the line, or before white space
        if (at >= t.size() || t[at] == '\n') return true;
        // decode moves the position it is given, so it gets a copy.
        std::size_t q = at;
        return platform::utf8::is_white_space(platform::utf8::decode(t, q));
    };
    const char c = t[0];
    if (c == '=') {  // a line of "=" alone would make the line above it a heading
        std::size_t n = 0;
        while (n < t.size() && t[n] == '=') ++n;
        while (n < t.size() && (t[n] == ' ' || t[n] == '\t')) ++n;
        if (n == t.size() || t[n] == '\n') out.insert(p, 1, '\\');
        return;
    }
    // Escaped whatever follows, because these characters can open a list item, a rule, a heading
    // underline, a quote or HTML. A "<" that append_escaped has already escaped does not get here,
    // as its line now begins with a backslash.
    if (c == '-' || c == '>' || c == '<') {
        out.insert(p, 1, '\\');
        return;
    }
    // One to six "#" before white space or the line's end make a heading. "#tag" and a run of
    // seven stay as they are.
    if (c == '#') {
        std::size_t n = 0;
        while (n < t.size() && t[n] == '#') ++n;
        if (n <= 6 && ends_word(n)) out.insert(p, 1, '\\');
        return;
    }
    // Counts the digits after an optional "+". For "12. May" d ends at 2, on the ".", and white
    // space follows; for "3.5" a digit follows the ".", so nothing is escaped.
    std::size_t d = c == '+' ? 1 : 0;
    const std::size_t digits_from = d;
    while (d < t.size() && t[d] >= '0' && t[d] <= '9') ++d;
    if (c == '+' && d == digits_from) {
        if (ends_word(1)) out.insert(p, 1, '\\');  // "+ " begins a list item
        return;
    }
    if (d > digits_from && d < t.size() && (t[d] == '.' || t[d] == ')') && ends_word(d + 1)) {
        if (c == '+') out.insert(p, 1, '\\');
        else out.insert(p + d, 1, '\\');
    }
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether the text at `at` (just after a "&") completes a character reference: "name;", "#12;",
// "#x1F;".
bool begins_reference(std::string_view t, std::size_t at) {
    std::size_t p = at, n = 0;
    if (p < t.size() && t[p] == '#') {
        ++p;
        const bool hex = p < t.size() && (t[p] == 'x' || t[p] == 'X');
        if (hex) ++p;
        while (p < t.size() && (hex ? std::isxdigit(static_cast<unsigned char>(t[p])) != 0 : t[p] >= '0' && t[p] <= '9'))
            ++p, ++n;
    } else {
        while (p < t.size() && is_ascii_alnum(t[p])) ++p, ++n;
    }
    // Requiring a character keeps "&;" and "&#;" out, and requiring the semicolon leaves "AT&T"
    // unescaped.
    return n > 0 && p < t.size() && t[p] == ';';
}

// Appends text escaped; every line that begins inside it (and the first, when `at_line_start`)
// gets the line-start escapes. Gives whether the output now stands at the start of a line.
// Escaped: a backslash, "`", "*", "_", "[", "]", "~", "|" (a table's cell edge); a "&" that begins
// a character reference; a "<" that begins a comment, a tag or an automatic link.
bool append_escaped(std::string& out, std::string_view text, bool at_line_start) {
    // An offset into the output, not into the text, because the backslashes added on the way shift
    // the two apart. npos means that the current line is not guarded.
    std::size_t line = at_line_start ? out.size() : std::string::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            // The guard runs once the line is complete: whether a "=", a "#" or a number matters
            // depends on what comes after it.
            if (line != std::string::npos) escape_line_start(out, line);
            out.push_back('\n');
            line = out.size();
            continue;
        }
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (c == '\\' || c == '`' || c == '*' || c == '_' || c == '[' || c == ']' || c == '~' || c == '|' ||
            (c == '&' && begins_reference(text, i + 1)) || (c == '<' && (is_ascii_alnum(next) || next == '!' || next == '/')))
            out.push_back('\\');
        out.push_back(c);
    }
    if (line != std::string::npos) escape_line_start(out, line);
    // An empty text writes nothing, so the caller's state is passed back unchanged.
    return !text.empty() ? text.back() == '\n' : at_line_start;
}

bool is_emphasis(DocInline::Kind k) {
    return k == DocInline::Kind::Bold || k == DocInline::Kind::Italic || k == DocInline::Kind::Strike;
}

// An empty list counts as blank, so tidy_inlines drops an emphasis that holds nothing. A link or a
// picture makes the run not blank even without text.
bool is_blank_run(const std::vector<DocInline>& inlines) {
    for (const DocInline& in : inlines) {
        if (in.kind == DocInline::Kind::Text) {
            if (!is_blank(in.text)) return false;
        } else if (!is_emphasis(in.kind) || !is_blank_run(in.children)) {
            return false;
        }
    }
    return true;
}

std::vector<DocInline> tidy_inlines(const std::vector<DocInline>& inlines);

// Appends an inline, joining it to a neighbour of the same kind (texts, or runs of one emphasis).
void push_joined(std::vector<DocInline>& out, DocInline in) {
    // Lets tidy_inlines push the white space it cut from an emphasis without checking whether
    // there was any.
    if (in.kind == DocInline::Kind::Text && in.text.empty()) return;
    if (!out.empty() && out.back().kind == in.kind) {
        DocInline& last = out.back();
        if (in.kind == DocInline::Kind::Text) {
            last.text += in.text;
            return;
        }
        if (is_emphasis(in.kind)) {
            // Two runs of one emphasis can still meet here when something between them vanished,
            // such as an empty italic between two bold runs. Their children are tidied again
            // because the last of one and the first of the other may now be neighbours of one
            // kind.
            std::vector<DocInline> both = std::move(last.children);
            for (DocInline& c : in.children) both.push_back(std::move(c));
            last.children = tidy_inlines(both);
            return;
        }
    }
    out.push_back(std::move(in));
}

// Neighbouring runs of one emphasis as one run, the white space at the edges of an emphasis
// outside it, and emphasis of white space only as plain text: "*being** **created*" is never
// written, "*being created*" is.
std::vector<DocInline> tidy_inlines(const std::vector<DocInline>& inlines) {
    // Neighbours of one kind first, so that an emphasis split around a space of the same
    // emphasis comes together before its spaces are looked at.
    std::vector<DocInline> joined;
    joined.reserve(inlines.size());
    // Bold "a " followed by bold "b" becomes one bold run here and is written as "**a b**".
    // Without this pass the space would be moved out of the first run and keep the two apart, as
    // "**a** **b**".
    for (const DocInline& in : inlines) {
        if (!joined.empty() && joined.back().kind == in.kind && (is_emphasis(in.kind) || in.kind == DocInline::Kind::Text)) {
            DocInline& last = joined.back();
            last.text += in.text;
            last.children.insert(last.children.end(), in.children.begin(), in.children.end());
        } else {
            joined.push_back(in);
        }
    }
    std::vector<DocInline> out;
    out.reserve(joined.size());
    for (const DocInline& in : joined) {
        if (!is_emphasis(in.kind)) {
            if (in.kind == DocInline::Kind::Link) push_joined(out, DocInline::link(in.text, tidy_inlines(in.children)));
            else push_joined(out, in);
            continue;
        }
        // The children come first: white space at the edge of an inner emphasis has then already
        // moved out to this level, and the steps below can carry it one level further.
        std::vector<DocInline> children = tidy_inlines(in.children);
        if (is_blank_run(children)) {
            for (DocInline& c : children) {
                if (c.kind != DocInline::Kind::Text) continue;  // emphasis of nothing but space
                push_joined(out, std::move(c));
            }
            continue;
        }
        std::string lead, trail;
        // Markdown does not open emphasis with a mark that white space follows, nor close it with
        // one that white space precedes. Bold " a " therefore becomes the text " ", bold "a" and
        // the text " ". With a single child, both steps trim the same text in turn.
        if (!children.empty() && children.front().kind == DocInline::Kind::Text) {
            std::string& t = children.front().text;
            std::size_t n = 0;
            while (n < t.size() && platform::is_blank_or_line_end(t[n])) ++n;
            lead = t.substr(0, n);
            t.erase(0, n);
        }
        if (!children.empty() && children.back().kind == DocInline::Kind::Text) {
            std::string& t = children.back().text;
            std::size_t n = t.size();
            while (n > 0 && platform::is_blank_or_line_end(t[n - 1])) --n;
            trail = t.substr(n);
            t.resize(n);
        }
        push_joined(out, DocInline::make_text(std::move(lead)));
        push_joined(out, DocInline::wrap(in.kind, std::move(children)));
        push_joined(out, DocInline::make_text(std::move(trail)));
    }
    return out;
}

// Writes inlines; `at_line_start` tells whether the output stands at the start of a line whose
// start is to be guarded, and is kept up to date.
void write_tidy_inlines(const std::vector<DocInline>& inlines, bool& at_line_start, std::string& out) {
    for (const DocInline& in : inlines) {
        switch (in.kind) {
            // Leaves the switch with continue, to skip the reset below the switch: after a text,
            // append_escaped alone knows whether a line has just begun.
            case DocInline::Kind::Text: at_line_start = append_escaped(out, in.text, at_line_start); continue;
            case DocInline::Kind::Bold:
            case DocInline::Kind::Italic:
            case DocInline::Kind::Strike: {
                const char* mark = in.kind == DocInline::Kind::Bold ? "**" : in.kind == DocInline::Kind::Italic ? "*" : "~~";
                out += mark;
                // The mark now stands first on the line, so the text behind it needs no guard:
                // bold "1. a" is written as "**1. a**".
                at_line_start = false;
                write_tidy_inlines(in.children, at_line_start, out);
                out += mark;
                break;
            }
            case DocInline::Kind::Link:
                out += "[";
                at_line_start = false;
                write_tidy_inlines(in.children, at_line_start, out);
                out += "](";
                for (char c : in.text) {
                    // An unescaped ")" inside the target could end the link early; "a(b)" is
                    // written as "a\(b\)".
                    if (c == '(' || c == ')') out.push_back('\\');
                    out.push_back(c);
                }
                out += ")";
                break;
            case DocInline::Kind::Image: out += "![" + in.alt + "](" + in.text + ")"; break;
        }
        at_line_start = false;
    }
}

// Tidying happens once here for the whole tree, since tidy_inlines goes down by itself; the
// recursion while writing uses write_tidy_inlines directly. Headings pass false because their "#"
// marks already stand at the line start.
void write_inlines(const std::vector<DocInline>& inlines, bool paragraph_start, std::string& out) {
    bool at_line_start = paragraph_start;
    write_tidy_inlines(tidy_inlines(inlines), at_line_start, out);
}

std::string plain_text(const std::vector<DocInline>& inlines) {
    std::string out;
    for (const DocInline& in : inlines) {
        if (in.kind == DocInline::Kind::Text) out += in.text;
        else if (is_emphasis(in.kind)) out += plain_text(in.children);
        else out += '\x01';  // a link or a picture is never part of a scene break
    }
    return out;
}

void write_blocks(const std::vector<DocBlock>& blocks, std::string& out);

std::string strip_trailing_newlines(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Splits at every line feed; an empty text gives one empty line.
std::vector<std::string_view> split_lines(std::string_view s) {
    // The lines are views into the argument, which has to stay unchanged while they are used.
    // There is at least one line in the result, and write_block relies on that.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = s.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(s.substr(start));
            return lines;
        }
        lines.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
}

void write_block(const DocBlock& b, std::string& out) {
    switch (b.kind) {
        case DocBlock::Kind::Heading: {
            // Markdown has six heading levels; a level of 0 is written as 1 and a level of 9 as 6.
            int level = b.level < 1 ? 1 : (b.level > 6 ? 6 : b.level);
            out.append(static_cast<std::size_t>(level), '#');
            out += ' ';
            write_inlines(b.inlines, false, out);
            out += '\n';
            break;
        }
        case DocBlock::Kind::Paragraph:
            write_inlines(b.inlines, true, out);
            out += '\n';
            break;
        case DocBlock::Kind::BulletList:
        case DocBlock::Kind::OrderedList: {
            const bool ordered = b.kind == DocBlock::Kind::OrderedList;
            // The digits of the last number. With 12 items the width is 2, so the markers are " 1.
            // " to "12. ", all four characters long, and the text of every item starts in the same
            // column.
            const std::size_t width = std::to_string(b.items.size()).size();
            for (std::size_t i = 0; i < b.items.size(); ++i) {
                std::string marker = "- ";
                if (ordered) {
                    std::string num = std::to_string(i + 1);
                    marker = std::string(width - num.size(), ' ') + num + ". ";
                }
                std::string inner;
                write_blocks(b.items[i], inner);
                // A line feed left at the end would come out of split_lines as one more, empty
                // line of the item.
                inner = strip_trailing_newlines(std::move(inner));
                auto lines = split_lines(inner);
                out += marker;
                // For an item without blocks this is the empty line, so the marker is written
                // alone.
                out += lines[0];
                out += '\n';
                for (std::size_t l = 1; l < lines.size(); ++l) {
                    // Indenting by the marker's length keeps further paragraphs and nested lists
                    // inside the item, two spaces for "- " and four for "12. ". Empty lines get no
                    // spaces.
                    if (!lines[l].empty()) {
                        out.append(marker.size(), ' ');
                        out += lines[l];
                    }
                    out += '\n';
                }
            }
            break;
        }
        case DocBlock::Kind::BlockQuote: {
            std::string inner;
            write_blocks(b.blocks, inner);
            inner = strip_trailing_newlines(std::move(inner));
            for (std::string_view line : split_lines(inner)) {
                // The blank line between two blocks needs its ">" too; a bare empty line would end
                // the quote and split it in two.
                if (line.empty()) {
                    out += ">\n";
                } else {
                    out += "> ";
                    out += line;
                    out += '\n';
                }
            }
            break;
        }
        case DocBlock::Kind::Image: out += "![" + b.alt + "](" + b.src + ")\n"; break;
        case DocBlock::Kind::Rule: out += "---\n"; break;
        case DocBlock::Kind::Code: out += "```\n" + b.code + "\n```\n"; break;
    }
}

void write_blocks(const std::vector<DocBlock>& blocks, std::string& out) {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // What write_block appends ends with a line feed, so one more gives the blank line that
        // separates blocks. Without it two paragraphs would run together as one.
        if (i > 0) out += '\n';
        write_block(blocks[i], out);
    }
}

}  // namespace

// The first line gets no line-start escape, as the text may be put in the middle of a line; lines
// after a line feed do. "- a" and "- b" on two lines come back with only the second "-" escaped.
// escape_line_starts can guard the first line later.
std::string escape_markdown_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    append_escaped(out, text, false);
    return out;
}

std::string unescape_markdown_text(std::string_view markdown) {
    std::string out;
    out.reserve(markdown.size());
    for (std::size_t i = 0; i < markdown.size(); ++i) {
        // The zero at the end of the text is not punctuation, so a final backslash is kept.
        const char n = i + 1 < markdown.size() ? markdown[i + 1] : '\0';
        const bool punctuation = (n >= '!' && n <= '/') || (n >= ':' && n <= '@') || (n >= '[' && n <= '`') ||
                                 (n >= '{' && n <= '~');
        // Steps onto the escaped character, which is then copied and not looked at again: two
        // backslashes and a "*" give one backslash and a "*". A backslash before a letter or digit
        // stays.
        if (markdown[i] == '\\' && punctuation) ++i;
        out += markdown[i];
    }
    return out;
}

// For Markdown that already has its marks and escapes; nothing but line starts is changed. A
// second pass adds nothing, since a guarded line begins with a backslash or has one after its
// number, and neither matches a case of escape_line_start.
std::string escape_line_starts(std::string_view markdown, bool first_line) {
    std::string out;
    out.reserve(markdown.size() + 4);
    std::size_t line = 0;
    bool guard = first_line;
    // Runs one step past the end, so that the last line is handled without a line feed after it.
    for (std::size_t i = 0; i <= markdown.size(); ++i) {
        if (i < markdown.size() && markdown[i] != '\n') continue;
        std::size_t from = out.size();
        out.append(markdown.substr(line, i - line));
        if (guard) escape_line_start(out, from);
        if (i < markdown.size()) out.push_back('\n');
        line = i + 1;
        guard = true;
    }
    return out;
}

// "***" and "* * *" are scene breaks, "**" and an empty text are not. Any character other than a
// star or white space decides against it at once.
bool is_scene_break_text(std::string_view text) {
    std::size_t stars = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = platform::utf8::decode(text, i);
        if (c == '*') ++stars;
        else if (!platform::utf8::is_white_space(c)) return false;
    }
    return stars >= 3;
}

// The same test on text that is already escaped: an escaped star is a star of the text, a bare one
// belongs to a mark and is not counted. Three escaped stars inside bold marks are a scene break,
// while three bare stars count as none.
bool is_scene_break_markdown(std::string_view markdown) {
    std::size_t stars = 0;
    for (std::size_t i = 0; i < markdown.size();) {
        if (markdown[i] == '\\' && i + 1 < markdown.size() && markdown[i + 1] == '*') {
            ++stars;
            i += 2;
            continue;
        }
        if (markdown[i] == '*' || markdown[i] == '~') {  // emphasis marks
            ++i;
            continue;
        }
        const char32_t c = platform::utf8::decode(markdown, i);
        if (!platform::utf8::is_white_space(c)) return false;
    }
    return stars >= 3;
}

// Meant for the whole paragraph, after its last piece was appended, with the text in it already
// escaped; bare stars would be taken for emphasis marks. A scene break is replaced as a whole,
// along with any emphasis around it.
std::string finish_markdown_paragraph(std::string_view paragraph) {
    if (is_scene_break_markdown(paragraph)) return std::string(kSceneBreakMarkdown);
    return escape_line_starts(paragraph);
}

// Keeps the same rule as tidy_inlines: blank pieces get no marks, and white space at the edges
// stays outside them. With bold and italic set, " a " is appended as " ***a*** ". The marks are
// closed in the reverse of the order they were opened in, which keeps them properly nested.
void append_marked_markdown(std::string& paragraph, std::string_view markdown, bool bold, bool italic, bool strike) {
    if (is_blank(markdown) || !(bold || italic || strike)) {
        paragraph += markdown;
        return;
    }
    std::size_t a = 0, b = markdown.size();
    while (a < b && platform::is_blank_or_line_end(markdown[a])) ++a;
    while (b > a && platform::is_blank_or_line_end(markdown[b - 1])) --b;
    paragraph += markdown.substr(0, a);
    if (italic) paragraph += '*';
    if (bold) paragraph += "**";
    if (strike) paragraph += "~~";
    paragraph += markdown.substr(a, b - a);
    if (strike) paragraph += "~~";
    if (bold) paragraph += "**";
    if (italic) paragraph += '*';
    paragraph += markdown.substr(b);
}

// The result ends with exactly one line feed, or is empty when the blocks wrote nothing.
std::string emit_markdown(const std::vector<DocBlock>& blocks) {
    std::string out;
    write_blocks(blocks, out);
    out = strip_trailing_newlines(std::move(out));
    if (!out.empty()) out += '\n';
    return out;
}

}  // namespace vantrel::doc_import
