#include "vantrel/doc_import/blocks.hpp"

#include "vantrel/doc_import/text.hpp"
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
    return "unsupported construct";
}

std::vector<std::string> dropped_kind_names(const std::vector<DroppedKind>& kinds) {
    std::vector<std::string> out;
    out.reserve(kinds.size());
    for (DroppedKind k : kinds) out.emplace_back(dropped_kind_label(k));
    return out;
}

std::string image_placeholder(std::uint64_t index) { return "placeholder:" + std::to_string(index) + "\u27E7"; }

std::string DocImportError::text() const {
    switch (kind) {
        case Kind::Io: return "io error: " + message;
        case Kind::Invalid: return "not a valid " + format + " file: " + message;
        case Kind::Empty: break;
    }
    return "the document contains no content that could be imported";
}

std::vector<DocBlock> lift_images(const std::vector<DocBlock>& blocks) {
    std::vector<DocBlock> out;
    out.reserve(blocks.size());
    for (const DocBlock& b : blocks) {
        switch (b.kind) {
            case DocBlock::Kind::BulletList:
            case DocBlock::Kind::OrderedList: {
                DocBlock l = DocBlock::list(b.kind == DocBlock::Kind::OrderedList, {});
                l.items.reserve(b.items.size());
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

std::uint64_t count_inline_images(const std::vector<DocInline>& inlines) {
    std::uint64_t n = 0;
    for (const DocInline& in : inlines) {
        if (in.kind == DocInline::Kind::Image) ++n;
        else n += count_inline_images(in.children);
    }
    return n;
}

}  // namespace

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
            case DocBlock::Kind::Rule: break;
        }
    }
}

DocReadResult finish_document(std::vector<DocBlock> blocks, std::vector<ImageAsset> images,
                              std::vector<DroppedKind> dropped) {
    DocReadResult r;
    std::vector<DocBlock> lifted = lift_images(blocks);
    if (lifted.empty()) {
        r.error = DocImportError::empty();
        return r;
    }
    DocumentRead doc;
    doc.report.dropped = std::move(dropped);
    count_blocks(doc.report, lifted);
    doc.blocks = std::move(lifted);
    doc.images = std::move(images);
    r.doc = std::move(doc);
    return r;
}

namespace {

bool is_word_char(char32_t c) { return c == '_' || is_alphanumeric(c); }

std::string escape_text(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    char32_t prev = 0;
    bool have_prev = false;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t start = pos;
        char32_t c = platform::utf8::decode(s, pos);
        switch (c) {
            case '\\':
            case '`':
            case '*':
            case '[':
            case ']':
            case '~': out.push_back('\\'); break;
            case '_': {
                bool ok = have_prev && is_word_char(prev);
                if (ok) {
                    if (pos >= s.size()) {
                        ok = false;
                    } else {
                        std::size_t p = pos;
                        ok = is_word_char(platform::utf8::decode(s, p));
                    }
                }
                if (!ok) out.push_back('\\');
                break;
            }
            default: break;
        }
        out.append(s.substr(start, pos - start));
        prev = c;
        have_prev = true;
    }
    return out;
}

std::string paragraph_start_escape(std::string t) {
    if (t.empty()) return t;
    if (t[0] == '-' || t[0] == '>') return "\\" + t;
    if (t.size() >= 2 && t[0] == '+' && t[1] == ' ') return "\\" + t;
    if (t[0] == '#') {
        std::size_t n = 0;
        while (n < t.size() && t[n] == '#') ++n;
        if (n <= 6) {
            if (n == t.size()) return "\\" + t;
            std::size_t p = n;
            if (is_unicode_space(platform::utf8::decode(t, p))) return "\\" + t;
        }
        return t;
    }
    std::size_t d = 0;
    while (d < t.size() && t[d] >= '0' && t[d] <= '9') ++d;
    if (d > 0 && d + 1 < t.size() && t[d] == '.' && t[d + 1] == ' ') return t.substr(0, d) + "\\" + t.substr(d);
    return t;
}

void write_inlines(const std::vector<DocInline>& inlines, bool paragraph_start, std::string& out) {
    for (std::size_t i = 0; i < inlines.size(); ++i) {
        const DocInline& in = inlines[i];
        switch (in.kind) {
            case DocInline::Kind::Text:
                if (paragraph_start && i == 0) out += paragraph_start_escape(escape_text(in.text));
                else out += escape_text(in.text);
                break;
            case DocInline::Kind::Bold:
                out += "**";
                write_inlines(in.children, false, out);
                out += "**";
                break;
            case DocInline::Kind::Italic:
                out += "*";
                write_inlines(in.children, false, out);
                out += "*";
                break;
            case DocInline::Kind::Strike:
                out += "~~";
                write_inlines(in.children, false, out);
                out += "~~";
                break;
            case DocInline::Kind::Link:
                out += "[";
                write_inlines(in.children, false, out);
                out += "](";
                for (char c : in.text) {
                    if (c == '(' || c == ')') out.push_back('\\');
                    out.push_back(c);
                }
                out += ")";
                break;
            case DocInline::Kind::Image: out += "![" + in.alt + "](" + in.text + ")"; break;
        }
    }
}

void write_blocks(const std::vector<DocBlock>& blocks, std::string& out);

std::string strip_trailing_newlines(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Splits at every line feed; an empty text gives one empty line.
std::vector<std::string_view> split_lines(std::string_view s) {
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
            const std::size_t width = std::to_string(b.items.size()).size();
            for (std::size_t i = 0; i < b.items.size(); ++i) {
                std::string marker = "- ";
                if (ordered) {
                    std::string num = std::to_string(i + 1);
                    marker = std::string(width - num.size(), ' ') + num + ". ";
                }
                std::string inner;
                write_blocks(b.items[i], inner);
                inner = strip_trailing_newlines(std::move(inner));
                auto lines = split_lines(inner);
                out += marker;
                out += lines[0];
                out += '\n';
                for (std::size_t l = 1; l < lines.size(); ++l) {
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
    }
}

void write_blocks(const std::vector<DocBlock>& blocks, std::string& out) {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i > 0) out += '\n';
        write_block(blocks[i], out);
    }
}

}  // namespace

std::string emit_markdown(const std::vector<DocBlock>& blocks) {
    std::string out;
    write_blocks(blocks, out);
    out = strip_trailing_newlines(std::move(out));
    if (!out.empty()) out += '\n';
    return out;
}

}  // namespace vantrel::doc_import
