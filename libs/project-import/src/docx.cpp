// DOCX documents: the paragraphs of word/document.xml, split into documents at level-1 headings.
#include <stdexcept>

#include "text_util.hpp"
#include "vantrel/doc_import/blocks.hpp"
#include "vantrel/doc_import/readers.hpp"
#include "vantrel/doc_import/xml_pull.hpp"
#include "vantrel/doc_import/zip_reader.hpp"
#include "vantrel/project_import/project_import.hpp"
#include "vantrel/project_import/rtf.hpp"

namespace vantrel::project_import {
namespace fs = std::filesystem;
namespace xml = doc_import;

bool is_toggle_off(const xml::XmlEvent& ev) {
    for (const xml::XmlAttribute& a : ev.attributes) {
        if (a.name != "val" && a.name != "w:val") continue;
        const std::string_view v = a.raw_value;
        return v == "0" || v == "off" || v == "none" || v == "false";
    }
    return false;
}

namespace {

// The heading level a pStyle value gives: "title" 1, "heading" followed by digits that level
// (0 as 1, above 6 as 6); none otherwise.
std::optional<int> style_level(std::string_view raw) {
    const std::string v = detail::ascii_lower(raw);
    if (v == "title") return 1;
    if (!v.starts_with("heading")) return std::nullopt;
    unsigned value = 0;
    bool any = false;
    for (char c : std::string_view(v).substr(7)) {
        if (c < '0' || c > '9') continue;
        any = true;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
    }
    if (!any) return std::nullopt;
    if (value == 0) return 1;
    return value >= 6 ? 6 : static_cast<int>(value);
}

}  // namespace

std::vector<ImportParagraph> read_docx_paragraphs(std::string_view text) {
    // The state of one open paragraph. A text box holds paragraphs of its own inside a run of the
    // paragraph that anchors it: the anchoring paragraph waits on `outer` while they are read.
    struct Open {
        std::string para, run;
        doc_import::MarkdownRunJoiner joined;  // runs of one formatting, marked once
        int heading = 0;
        bool in_run = false, in_text = false, in_rpr = false, in_ppr = false;
        bool bold = false, italic = false, strike = false;
    };
    std::vector<ImportParagraph> out;
    std::vector<Open> outer;
    std::size_t open_paragraphs = 0;
    Open o;
    // Alternate content gives the same thing twice (a text box as a drawing, and again for older
    // readers): the first choice is read, the fallback is skipped whole.
    std::size_t skipping = 0;
    xml::XmlPullReader r(text);
    xml::XmlEvent ev;
    while (true) {
        if (!r.next(ev)) throw std::runtime_error(r.error());
        if (ev.kind == xml::XmlEventKind::End) break;
        const std::string_view local =
            ev.kind == xml::XmlEventKind::Text ? std::string_view() : xml::local_name(ev.name);
        if (skipping > 0) {
            if (ev.kind == xml::XmlEventKind::StartTag) ++skipping;
            else if (ev.kind == xml::XmlEventKind::EndTag) --skipping;
            continue;
        }
        switch (ev.kind) {
            case xml::XmlEventKind::StartTag:
                if (local == "p") {
                    if (open_paragraphs++ > 0) outer.push_back(std::move(o));
                    o = Open{};
                } else if (local == "r") {
                    o.run.clear();
                    o.in_run = true;
                    o.bold = o.italic = o.strike = false;
                } else if (local == "t") {
                    o.in_text = true;
                } else if (local == "pPr") {
                    o.in_ppr = true;
                } else if (local == "rPr") {
                    o.in_rpr = true;
                } else if (local == "Fallback") {
                    skipping = 1;
                }
                break;
            case xml::XmlEventKind::EndTag:
                if (local == "p") {
                    o.joined.flush(o.para);
                    const std::string_view t = detail::trim_end_white_space(o.para);
                    out.push_back(ImportParagraph{o.heading != 0 ? std::string(t) : doc_import::finish_markdown_paragraph(t),
                                                  o.heading != 0, o.heading});
                    if (open_paragraphs > 0) --open_paragraphs;
                    if (outer.empty()) {
                        o = Open{};
                    } else {
                        o = std::move(outer.back());
                        outer.pop_back();
                    }
                } else if (local == "r") {
                    if (!o.run.empty()) {
                        o.joined.begin(o.para, o.bold, o.italic, o.strike);
                        o.joined.run += o.run;
                        o.run.clear();
                    }
                    o.in_run = false;
                } else if (local == "t") {
                    o.in_text = false;
                } else if (local == "pPr") {
                    o.in_ppr = false;
                } else if (local == "rPr") {
                    o.in_rpr = false;
                }
                break;
            case xml::XmlEventKind::EmptyTag:
                if (o.in_rpr && (local == "b" || local == "i" || local == "strike")) {
                    (local == "b" ? o.bold : local == "i" ? o.italic : o.strike) = !is_toggle_off(ev);
                } else if (o.in_ppr && local == "pStyle") {
                    for (const xml::XmlAttribute& a : ev.attributes) {
                        if (a.name != "val" && a.name != "w:val") continue;
                        if (auto level = style_level(a.raw_value)) {
                            o.heading = *level;
                            break;
                        }
                    }
                } else if (local == "tab" && o.in_run) {
                    o.run += '\t';
                } else if (local == "br" && o.in_run) {
                    o.run += '\n';
                }
                break;
            case xml::XmlEventKind::Text:
                if (o.in_text) o.run += ev.text;
                break;
            case xml::XmlEventKind::End: break;
        }
    }
    return out;
}

ImportedProject parse_docx_source(const fs::path& path, const std::string& stem) {
    xml::ZipError zerr;
    auto archive = xml::ZipArchive::open_file(path, zerr);
    if (!archive) {
        if (zerr.kind == xml::ZipErrorKind::Io) throw ImportError::io(zerr.message);
        throw ImportError::parse(zerr.message);
    }
    auto text = archive->read_text("word/document.xml", zerr);
    if (!text) {
        if (zerr.kind == xml::ZipErrorKind::Missing) throw ImportError::parse("docx: missing word/document.xml");
        if (zerr.kind == xml::ZipErrorKind::Limit) throw ImportError::parse(zerr.message);
        throw ImportError::io(zerr.message);
    }
    std::vector<ImportParagraph> paragraphs;
    try {
        paragraphs = read_docx_paragraphs(*text);
    } catch (const std::runtime_error& e) {
        throw ImportError::parse(std::string("docx xml: ") + e.what());
    }
    ImportedProject out;
    out.name = stem;
    out.nodes = split_docx_paragraphs(paragraphs, stem);
    return out;
}

}  // namespace vantrel::project_import
