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

// Elements that never hold content: an HTML page may leave them open.
bool is_void_element(std::string_view name) {
    static const std::string_view names[] = {"br", "img", "hr", "meta", "link", "input", "col", "area",
                                             "base", "wbr", "source", "embed", "param", "track"};
    for (std::string_view n : names)
        if (n == name) return true;
    return false;
}

class XhtmlReader {
public:
    std::vector<ImportParagraph> result;

    XhtmlReader(const CssClasses& classes, const PictureReader& picture) : css_(classes), picture_(picture) {}

    // A picture (an "img", or an SVG "image"): the Markdown the caller gives for it joins the text.
    void picture(std::string_view name, const xml::XmlEvent& ev) {
        if (!picture_ || !in_body_ || (name != "img" && name != "image")) return;
        auto src = xml::xml_attr(ev, name == "img" ? "src" : "href");
        if (!src) return;
        const std::string md = picture_(*src);
        if (md.empty()) return;
        if (!buffer_.empty() && buffer_.back() != ' ' && buffer_.back() != '\n') buffer_ += ' ';
        buffer_ += md;
        text_chars_ += md.size();
        marker_only_ = false;
    }

    // The class styles of an element that opens: what its classes set, over what it is inside.
    void open_classes(std::string_view name, const xml::XmlEvent& ev) {
        if (css_.empty() || is_void_element(name)) return;
        Styled cur = open_.empty() ? Styled{} : open_.back();
        cur.name = std::string(name);
        if (auto cls = xml::xml_attr(ev, "class")) {
            std::string_view list = *cls;
            while (!list.empty()) {
                const auto sp = list.find_first_of(" \t\n\r");
                const std::string_view one = list.substr(0, sp);
                list = sp == std::string_view::npos ? std::string_view() : list.substr(sp + 1);
                auto it = css_.find(one);
                if (one.empty() || it == css_.end()) continue;
                if (it->second.bold) cur.bold = *it->second.bold;
                if (it->second.italic) cur.italic = *it->second.italic;
                if (it->second.heading) cur.heading = it->second.heading;
            }
        }
        open_.push_back(std::move(cur));
    }
    void close_classes(std::string_view name) {
        for (std::size_t k = open_.size(); k-- > 0;) {
            if (open_[k].name != name) continue;
            open_.resize(k);
            break;
        }
    }

    void flush() {
        // A paragraph whose every word is set in a heading-size class is a heading.
        if (!heading_ && text_chars_ > 0 && heading_chars_ == text_chars_) {
            heading_ = true;
            level_ = heading_level_;
        }
        text_chars_ = heading_chars_ = 0;
        heading_level_ = 0;
        // A list item's marker leads its text; the text after it gets the escapes of a paragraph.
        std::string_view marker = std::string_view(buffer_).substr(0, std::min(marker_length_, buffer_.size()));
        std::string_view t = platform::utf8::trim(std::string_view(buffer_).substr(marker.size()));
        if (!t.empty() || !marker.empty()) {
            std::string text;
            if (t.empty()) text = platform::utf8::trim(marker);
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
            std::string_view t = platform::utf8::trim(buffer_);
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
        const Styled cls = open_.empty() ? Styled{} : open_.back();
        // The weight of a heading-size class is the heading's own.
        const bool bold = (bold_ > 0 || cls.bold) && cls.heading == 0;
        text_chars_ += core.size();
        if (cls.heading) {
            heading_chars_ += core.size();
            if (heading_level_ == 0 || cls.heading < heading_level_) heading_level_ = cls.heading;
        }
        if (lead) buffer_ += ' ';
        doc_import::append_marked_markdown(buffer_, doc_import::escape_markdown_text(core), bold, italic_ > 0 || cls.italic, false);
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
    // An open element and the class styles in force inside it.
    struct Styled {
        std::string name;
        bool bold = false, italic = false;
        int heading = 0;
    };
    const CssClasses& css_;
    const PictureReader& picture_;
    std::vector<Styled> open_;
    // Bytes of text in the open paragraph, and how many of them a heading-size class set.
    std::size_t text_chars_ = 0, heading_chars_ = 0;
    int heading_level_ = 0;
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

std::vector<ImportParagraph> read_xhtml_paragraphs(std::string_view text, const CssClasses& classes,
                                                   const PictureReader& picture) {
    XhtmlReader reader(classes, picture);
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
            case xml::XmlEventKind::StartTag:
                reader.start(xml::local_name(ev.name));
                reader.open_classes(xml::local_name(ev.name), ev);
                reader.picture(xml::local_name(ev.name), ev);
                break;
            case xml::XmlEventKind::EndTag:
                reader.end(xml::local_name(ev.name));
                reader.close_classes(xml::local_name(ev.name));
                break;
            case xml::XmlEventKind::EmptyTag:
                reader.empty(xml::local_name(ev.name));
                reader.picture(xml::local_name(ev.name), ev);
                break;
            case xml::XmlEventKind::Text: reader.text(ev.text); break;
            case xml::XmlEventKind::End: break;
        }
    }
    reader.flush();
    return std::move(reader.result);
}

}  // namespace vantrel::project_import
