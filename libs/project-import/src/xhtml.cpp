// XHTML and HTML documents to paragraphs with Markdown emphasis, list and quote markers.
#include <vector>

#include "text_util.hpp"
#include "vantrel/doc_import/xml_pull.hpp"
#include "vantrel/project_import/project_import.hpp"

namespace vantrel::project_import {
namespace xml = doc_import;

namespace {

// The level of "h1" to "h6", else 0.
int heading_level(std::string_view name) {
    if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') return name[1] - '0';
    return 0;
}

class XhtmlReader {
public:
    std::vector<ImportParagraph> result;

    void flush() {
        std::string_view t = detail::trim_white_space(buffer_);
        if (!t.empty()) result.push_back(ImportParagraph{std::string(t), heading_, heading_ ? level_ : 0});
        buffer_.clear();
        heading_ = false;
        level_ = 0;
    }

    void start(std::string_view name) {
        if (name == "b" || name == "strong") {
            ++bold_;
        } else if (name == "i" || name == "em") {
            ++italic_;
        } else if (name == "p" || name == "blockquote") {
            flush();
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
        } else if (name == "ol" || name == "ul") {
            lists_.push_back(List{name == "ol", 0});
        } else if (name == "head") {
            in_body_ = false;
        } else if (name == "body") {
            in_body_ = true;
        }
    }

    void end(std::string_view name) {
        if (name == "b" || name == "strong") {
            if (bold_ > 0) --bold_;
        } else if (name == "i" || name == "em") {
            if (italic_ > 0) --italic_;
        } else if (name == "p" || name == "li" || heading_level(name)) {
            flush();
        } else if (name == "ol" || name == "ul") {
            if (!lists_.empty()) lists_.pop_back();
        } else if (name == "head") {
            in_body_ = true;
        } else if (name == "blockquote") {
            std::string_view t = detail::trim_white_space(buffer_);
            if (!t.empty()) result.push_back(ImportParagraph{"> " + std::string(t), false, 0});
            buffer_.clear();
        }
    }

    void empty(std::string_view name) {
        if (name == "hr") {
            flush();
            result.push_back(ImportParagraph{"---", false, 0});
        } else if (name == "br") {
            buffer_ += '\n';
        }
    }

    void text(std::string_view raw) {
        if (!in_body_) return;
        // Collapse every run of white space into one space.
        collapsed_.clear();
        bool in_space = false;
        for (std::size_t i = 0; i < raw.size();) {
            const std::size_t start = i;
            const char32_t cp = detail::next_code_point(raw, i);
            if (detail::is_white_space(cp)) {
                if (!in_space) collapsed_ += ' ';
                in_space = true;
            } else {
                collapsed_.append(raw.substr(start, i - start));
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
        if (lead) buffer_ += ' ';
        if (italic_ > 0) buffer_ += '*';
        if (bold_ > 0) buffer_ += "**";
        buffer_.append(core);
        if (bold_ > 0) buffer_ += "**";
        if (italic_ > 0) buffer_ += '*';
        if (trail) buffer_ += ' ';
    }

private:
    struct List {
        bool ordered;
        long long counter;
    };
    std::string buffer_;
    std::string collapsed_;
    bool heading_ = false;
    int level_ = 0;
    bool in_body_ = true;
    std::size_t bold_ = 0;
    std::size_t italic_ = 0;
    std::vector<List> lists_;
};

}  // namespace

std::vector<ImportParagraph> read_xhtml_paragraphs(std::string_view text) {
    XhtmlReader reader;
    xml::XmlOptions options;
    options.check_end_names = false;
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
