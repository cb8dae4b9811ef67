// DOCX documents: the paragraphs of word/document.xml, split into documents at level-1 headings.
#include <functional>
#include <map>
#include <stdexcept>

#include "pictures.hpp"

#include "text_util.hpp"
#include "vantrel/doc_import/blocks.hpp"
#include "vantrel/doc_import/readers.hpp"
#include "vantrel/doc_import/styles.hpp"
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

// What the whole-source reader asks of the paragraph reader beyond the text: the Markdown of a
// picture (by its relationship id) and of a note's mark, a count of comments, and, for a notes
// part, the note each paragraph belongs to.
struct DocxHooks {
    std::function<std::string(std::string_view rel_id)> picture;
    std::function<std::string(std::string_view id, bool endnote)> note;
    std::function<void()> comment;
    std::vector<std::string>* note_ids = nullptr;
};

std::vector<ImportParagraph> read_paragraphs(std::string_view text, const doc_import::DocxStyles& styles,
                                             const DocxHooks* hooks);

}  // namespace

std::vector<ImportParagraph> read_docx_paragraphs(std::string_view text, const doc_import::DocxStyles& styles) {
    return read_paragraphs(text, styles, nullptr);
}

namespace {

std::vector<ImportParagraph> read_paragraphs(std::string_view text, const doc_import::DocxStyles& styles,
                                             const DocxHooks* hooks) {
    // The state of one open paragraph. A text box holds paragraphs of its own inside a run of the
    // paragraph that anchors it: the anchoring paragraph waits on `outer` while they are read.
    struct Open {
        std::string para, run;
        doc_import::MarkdownRunJoiner joined;  // runs of one formatting, marked once
        int heading = 0;
        bool in_run = false, in_text = false, in_rpr = false, in_ppr = false;
        // The run's own properties, its character style's, and its paragraph style's.
        doc_import::RunFlags direct, char_flags, para_flags;
    };
    std::vector<ImportParagraph> out;
    std::vector<Open> outer;
    std::size_t open_paragraphs = 0;
    Open o;
    // Alternate content gives the same thing twice (a text box as a drawing, and again for older
    // readers): the first choice is read, the fallback is skipped whole.
    std::size_t skipping = 0;
    std::string note;  // the note being read, in a notes part
    // Markup that is not the writer's text (a picture, a note's mark) goes straight into the
    // paragraph, after the run's text so far.
    // The open run's text joins the paragraph's runs of its formatting: its own properties over
    // its character style's over its paragraph style's (a heading's weight is the heading's).
    auto take_run = [&] {
        if (o.run.empty()) return;
        const doc_import::RunFlags f =
            o.direct.over(o.char_flags.over(o.heading != 0 ? doc_import::RunFlags{} : o.para_flags));
        o.joined.begin(o.para, f.bold.value_or(false), f.italic.value_or(false), f.strike.value_or(false));
        o.joined.run += o.run;
        o.run.clear();
    };
    auto insert = [&](const std::string& markup) {
        if (markup.empty()) return;
        take_run();
        o.joined.flush(o.para);
        o.para += markup;
    };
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
                    o.direct = o.char_flags = {};
                } else if (local == "t") {
                    o.in_text = true;
                } else if (local == "pPr") {
                    o.in_ppr = true;
                } else if (local == "rPr") {
                    o.in_rpr = true;
                } else if (local == "Fallback") {
                    skipping = 1;
                } else if (hooks && hooks->note_ids && (local == "footnote" || local == "endnote")) {
                    // The separators a notes part begins with are no notes.
                    auto type = xml::xml_attr(ev, "type");
                    if (type && *type != "normal") skipping = 1;
                    else note = xml::xml_attr(ev, "id").value_or("");
                }
                break;
            case xml::XmlEventKind::EndTag:
                if (local == "p") {
                    o.joined.flush(o.para);
                    const std::string_view t = detail::trim_end_white_space(o.para);
                    out.push_back(ImportParagraph{o.heading != 0 ? std::string(t) : doc_import::finish_markdown_paragraph(t),
                                                  o.heading != 0, o.heading});
                    if (hooks && hooks->note_ids) hooks->note_ids->push_back(note);
                    if (open_paragraphs > 0) --open_paragraphs;
                    if (outer.empty()) {
                        o = Open{};
                    } else {
                        o = std::move(outer.back());
                        outer.pop_back();
                    }
                } else if (local == "r") {
                    take_run();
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
                    (local == "b" ? o.direct.bold : local == "i" ? o.direct.italic : o.direct.strike) = !is_toggle_off(ev);
                } else if (o.in_rpr && local == "rStyle") {
                    o.char_flags = doc_import::DocxStyles::of(styles.character, xml::xml_attr(ev, "val").value_or(""));
                } else if (o.in_ppr && local == "pStyle") {
                    o.para_flags = doc_import::DocxStyles::of(styles.paragraph, xml::xml_attr(ev, "val").value_or(""));
                    for (const xml::XmlAttribute& a : ev.attributes) {
                        if (a.name != "val" && a.name != "w:val") continue;
                        if (auto level = style_level(a.raw_value)) {
                            o.heading = *level;
                            break;
                        }
                    }
                } else if (hooks && hooks->picture && local == "blip") {
                    if (auto id = xml::xml_attr(ev, "embed")) insert(hooks->picture(*id));
                } else if (hooks && hooks->note && (local == "footnoteReference" || local == "endnoteReference")) {
                    insert(hooks->note(xml::xml_attr(ev, "id").value_or(""), local == "endnoteReference"));
                } else if (hooks && hooks->comment && local == "commentReference") {
                    hooks->comment();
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

// The notes of a notes part (word/footnotes.xml, word/endnotes.xml): note id -> its text, the
// paragraphs joined by a space. A missing or malformed part gives none.
std::map<std::string, std::string, std::less<>> read_notes(xml::ZipArchive& archive, const std::string& entry,
                                                           const doc_import::DocxStyles& styles) {
    std::map<std::string, std::string, std::less<>> notes;
    xml::ZipError err;
    auto text = archive.read_text(entry, err);
    if (!text) return notes;
    std::vector<std::string> ids;
    DocxHooks hooks;
    hooks.note_ids = &ids;
    std::vector<ImportParagraph> paragraphs;
    try {
        paragraphs = read_paragraphs(*text, styles, &hooks);
    } catch (const std::runtime_error&) {
        return notes;
    }
    for (std::size_t i = 0; i < paragraphs.size() && i < ids.size(); ++i) {
        const std::string_view t = detail::trim_white_space(paragraphs[i].text);
        if (ids[i].empty() || t.empty()) continue;
        std::string& into = notes[ids[i]];
        if (!into.empty()) into += ' ';
        into += t;
    }
    return notes;
}

// The title and author of docProps/core.xml (dc:title, dc:creator), trimmed; empty when absent.
void read_core_properties(xml::ZipArchive& archive, ImportedProject& out) {
    xml::ZipError err;
    auto text = archive.read_text("docProps/core.xml", err);
    if (!text) return;
    xml::XmlPullReader r(*text);
    xml::XmlEvent ev;
    std::string* into = nullptr;
    std::string title, creator;
    while (r.next(ev) && ev.kind != xml::XmlEventKind::End) {
        if (ev.kind == xml::XmlEventKind::StartTag) {
            const std::string_view local = xml::local_name(ev.name);
            into = local == "title" ? &title : local == "creator" ? &creator : nullptr;
        } else if (ev.kind == xml::XmlEventKind::EndTag) {
            into = nullptr;
        } else if (ev.kind == xml::XmlEventKind::Text && into) {
            *into += ev.text;
        }
    }
    out.title = std::string(detail::trim_white_space(title));
    out.author = std::string(detail::trim_white_space(creator));
}

}  // namespace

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
    doc_import::DocxStyles styles;
    if (auto styles_text = archive->read_text("word/styles.xml", zerr)) styles = doc_import::read_docx_styles(*styles_text);
    ImportedProject out;
    const doc_import::RelMap rels = doc_import::read_relationships(*archive, "word/_rels/document.xml.rels");
    const auto footnotes = read_notes(*archive, "word/footnotes.xml", styles);
    const auto endnotes = read_notes(*archive, "word/endnotes.xml", styles);
    // Every note the text marks, numbered in the order of the marks: its mark and its text.
    std::vector<std::pair<std::string, std::string>> marks;
    DocxHooks hooks;
    hooks.picture = [&](std::string_view id) -> std::string {
        auto it = rels.find(id);
        xml::ZipError err;
        std::optional<std::string> bytes;
        if (it != rels.end()) bytes = archive->read(doc_import::picture_entry_name(it->second), err);
        if (!bytes) {
            detail::count_left_out(out, "unsupported image");
            return {};
        }
        return detail::keep_picture(out, std::move(*bytes));
    };
    hooks.note = [&](std::string_view id, bool endnote) -> std::string {
        const auto& notes = endnote ? endnotes : footnotes;
        auto it = notes.find(id);
        if (it == notes.end()) {
            detail::count_left_out(out, "footnote");
            return {};
        }
        std::string mark = "[^" + std::to_string(marks.size() + 1) + "]";
        marks.emplace_back(mark, it->second);
        return mark;
    };
    hooks.comment = [&] { detail::count_left_out(out, "comment"); };
    std::vector<ImportParagraph> paragraphs;
    try {
        paragraphs = read_paragraphs(*text, styles, &hooks);
    } catch (const std::runtime_error& e) {
        throw ImportError::parse(std::string("docx xml: ") + e.what());
    }
    read_core_properties(*archive, out);
    out.name = detail::is_blank(out.title) ? stem : out.title;
    out.nodes = split_docx_paragraphs(paragraphs, stem);
    detail::append_notes(out.nodes, marks);
    return out;
}

}  // namespace vantrel::project_import
