// XHTML and HTML documents to paragraphs with Markdown emphasis, list and quote markers.
#include <algorithm>
#include <vector>

#include "text_util.hpp"
#include "vantrel/doc_import/blocks.hpp"
#include "vantrel/doc_import/xml_pull.hpp"
#include "vantrel/project_import/project_import.hpp"

namespace vantrel::project_import {
namespace xml = doc_import;

namespace {

// Elements that stand as blocks of their own: the words on either side of their edges are never
// run together. (Paragraphs, headings, list items and quotes have rules of their own.)
bool is_plain_block(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "address", "article", "aside", "caption", "center", "dd", "div", "dl", "dt", "figcaption", "figure",
        "footer", "header", "main", "nav", "section", "table", "tbody", "td", "tfoot", "th", "thead", "tr"};
    for (std::string_view n : kNames)
        if (n == name) return true;
    return false;
}

// HTML's white space, the only characters that collapse (a non-breaking space stays).
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The level of "h1" to "h6", else 0.
int heading_level(std::string_view name) {
    if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') return name[1] - '0';
    return 0;
}

class XhtmlReader {
public:
    std::vector<ImportParagraph> result;

    void flush() {
        // A list item's marker leads its text; the text after it gets the escapes of a paragraph.
        std::string_view marker = std::string_view(buffer_).substr(0, std::min(marker_length_, buffer_.size()));
        std::string_view t = detail::trim_white_space(std::string_view(buffer_).substr(marker.size()));
        if (!t.empty() || !marker.empty()) {
            std::string text;
            if (t.empty()) text = detail::trim_white_space(marker);
            else if (heading_) text = t;
            else if (!marker.empty()) text = std::string(marker) + doc_import::escape_line_starts(t);
            else text = doc_import::finish_markdown_paragraph(t);
            result.push_back(ImportParagraph{std::move(text), heading_, heading_ ? level_ : 0});
        }
        buffer_.clear();
        heading_ = false;
        level_ = 0;
        marker_only_ = false;
        marker_length_ = 0;
    }

    // The edge of a block inside the text: what was read so far is a paragraph of its own, except
    // a list item's marker with nothing after it yet, which goes on to lead the item's paragraph.
    void block_edge() {
        if (!marker_only_) flush();
    }

    void start(std::string_view name) {
        if (pre_ > 0) {
            if (name == "pre") ++pre_;
            return;
        }
        if (name == "pre") {
            block_edge();
            pre_ = 1;
            code_.clear();
        } else if (name == "b" || name == "strong") {
            ++bold_;
        } else if (name == "i" || name == "em") {
            ++italic_;
        } else if (name == "p" || name == "blockquote" || is_plain_block(name)) {
            block_edge();
        } else if (int level = heading_level(name)) {
            flush();
            heading_ = true;
            level_ = level;
        } else if (name == "li") {
            flush();
            if (lists_.empty()) {
                buffer_ = "- ";
            } else {
                List& l = lists_.back();
                ++l.counter;
                buffer_ = l.ordered ? std::to_string(l.counter) + ". " : "- ";
            }
            marker_only_ = true;
            marker_length_ = buffer_.size();
        } else if (name == "ol" || name == "ul") {
            lists_.push_back(List{name == "ol", 0});
        } else if (name == "head") {
            in_body_ = false;
        } else if (name == "body") {
            in_body_ = true;
        }
    }

    void end(std::string_view name) {
        if (pre_ > 0) {
            if (name == "pre" && --pre_ == 0) end_code_block();
            return;
        }
        if (name == "b" || name == "strong") {
            if (bold_ > 0) --bold_;
        } else if (name == "i" || name == "em") {
            if (italic_ > 0) --italic_;
        } else if (name == "p" || name == "li" || heading_level(name)) {
            flush();
        } else if (is_plain_block(name)) {
            block_edge();
        } else if (name == "ol" || name == "ul") {
            if (!lists_.empty()) lists_.pop_back();
        } else if (name == "head") {
            in_body_ = true;
        } else if (name == "blockquote") {
            std::string_view t = detail::trim_white_space(buffer_);
            if (!t.empty()) result.push_back(ImportParagraph{"> " + doc_import::escape_line_starts(t), false, 0});
            buffer_.clear();
        }
    }

    void empty(std::string_view name) {
        if (pre_ > 0) {
            if (name == "br") code_ += '\n';
            return;
        }
        if (name == "hr") {
            flush();
            result.push_back(ImportParagraph{"---", false, 0});
        } else if (name == "br") {
            buffer_ += '\n';
        }
    }

    void text(std::string_view raw) {
        if (!in_body_) return;
        if (pre_ > 0) {
            code_.append(raw);
            return;
        }
        // Collapse every run of white space into one space.
        collapsed_.clear();
        bool in_space = false;
        for (char c : raw) {
            if (is_html_space(c)) {
                if (!in_space) collapsed_ += ' ';
                in_space = true;
            } else {
                collapsed_ += c;
                in_space = false;
            }
        }
        const bool lead = !collapsed_.empty() && collapsed_.front() == ' ';
        const bool trail = !collapsed_.empty() && collapsed_.back() == ' ';
        std::string_view core = collapsed_;
        if (lead) core.remove_prefix(1);
        if (trail && !core.empty()) core.remove_suffix(1);
        if (core.empty()) {
            if (!buffer_.empty()) buffer_ += ' ';
            return;
        }
        marker_only_ = false;
        if (lead) buffer_ += ' ';
        doc_import::append_marked_markdown(buffer_, doc_import::escape_markdown_text(core), bold_ > 0, italic_ > 0, false);
        if (trail) buffer_ += ' ';
    }

private:
    // Preformatted text is a code block: its lines as they are, between fences.
    void end_code_block() {
        std::string_view code = code_;
        if (code.starts_with("\r\n")) code.remove_prefix(2);
        else if (code.starts_with('\n')) code.remove_prefix(1);
        while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.remove_suffix(1);
        if (detail::is_blank(code)) return;
        std::string block = "```\n";
        for (char c : code)
            if (c != '\r') block += c;
        block += "\n```";
        result.push_back(ImportParagraph{std::move(block), false, 0});
    }

    struct List {
        bool ordered;
        long long counter;
    };
    std::string buffer_;
    std::string collapsed_;
    bool heading_ = false;
    int level_ = 0;
    bool in_body_ = true;
    bool marker_only_ = false;      // the buffer holds a list item's marker and nothing else
    std::size_t marker_length_ = 0;  // the length of the list item's marker leading the buffer
    std::size_t pre_ = 0;       // open "pre" elements
    std::string code_;          // the text of the open "pre" element
    std::size_t bold_ = 0;
    std::size_t italic_ = 0;
    std::vector<List> lists_;
};

}  // namespace

std::vector<ImportParagraph> read_xhtml_paragraphs(std::string_view text) {
    XhtmlReader reader;
    xml::XmlOptions options;
    options.check_end_names = false;
    options.xhtml_entities = true;
    // Void elements written without their slash ("<br>", "<img ...>") stay open to the reader,
    // so the open-element count of an ordinary page can grow with its length. Nothing here
    // recurses over that count, so the bound is the text's own size.
    options.max_depth = text.size() + 1;
    xml::XmlPullReader r(text, options);
    xml::XmlEvent ev;
    while (r.next(ev) && ev.kind != xml::XmlEventKind::End) {
        switch (ev.kind) {
            case xml::XmlEventKind::StartTag: reader.start(xml::local_name(ev.name)); break;
            case xml::XmlEventKind::EndTag: reader.end(xml::local_name(ev.name)); break;
            case xml::XmlEventKind::EmptyTag: reader.empty(xml::local_name(ev.name)); break;
            case xml::XmlEventKind::Text: reader.text(ev.text); break;
            case xml::XmlEventKind::End: break;
        }
    }
    reader.flush();
    return std::move(reader.result);
}

}  // namespace vantrel::project_import
