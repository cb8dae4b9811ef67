// DOCX documents: the paragraphs of word/document.xml, split into documents at level-1 headings.
#include <map>
#include <stdexcept>

#include "pictures.hpp"

#include "text_util.hpp"
#include "vantrel/doc_import/blocks.hpp"
#include "vantrel/doc_import/docx_body.hpp"
#include "vantrel/doc_import/readers.hpp"
#include "vantrel/doc_import/styles.hpp"
#include "vantrel/doc_import/xml_pull.hpp"
#include "vantrel/doc_import/zip_reader.hpp"
#include "vantrel/project_import/project_import.hpp"
#include "vantrel/project_import/rtf.hpp"

namespace vantrel::project_import {
namespace fs = std::filesystem;
namespace xml = doc_import;

namespace {

// Paragraphs as Markdown: the runs of one formatting marked once, a hook's mark (`marks`, by its
// token) after the text before it, the white space at the end taken off. Links are their text.
std::vector<ImportParagraph> to_markdown(std::vector<doc_import::DocxParagraph>& paragraphs,
                                         const std::vector<std::string>& marks) {
    // Gives exactly one output paragraph for each input paragraph, blank ones included; read_notes
    // relies on this to pair the two lists by index.
    std::vector<ImportParagraph> out;
    out.reserve(paragraphs.size());
    for (doc_import::DocxParagraph& p : paragraphs) {
        std::string para;
        // A fresh joiner for each paragraph, so formatting still open at the end of one cannot run
        // into the next.
        doc_import::MarkdownRunJoiner joined;
        for (doc_import::DocxPiece& piece : p.pieces) {
            if (piece.kind == doc_import::DocxPiece::Kind::Text) {
                joined.begin(para, piece.bold, piece.italic, piece.strike);
                joined.run += piece.text;
            } else if (piece.kind == doc_import::DocxPiece::Kind::Mark) {
                // Text waits in `joined.run` until it is flushed; without this the mark would land
                // in front of the words it follows.
                joined.flush(para);
                // The token is an index into `marks`, unchecked: it has to come from a hook that
                // filled this same list.
                para += marks[piece.token];
            }
        }
        joined.flush(para);
        const std::string_view t = platform::utf8::trim_end(para);
        const bool heading = p.heading != 0;
        // Only body text goes through finish_markdown_paragraph; a heading keeps its trimmed text
        // and carries its level in a field of its own.
        out.push_back(ImportParagraph{heading ? std::string(t) : doc_import::finish_markdown_paragraph(t), heading,
                                      p.heading});
    }
    return out;
}

// The paragraphs of a text part; throws std::runtime_error with the XML reader's message.
std::vector<doc_import::DocxParagraph> read_body(std::string_view text, const doc_import::DocxStyles& styles,
                                                 const doc_import::DocxHooks& hooks) {
    std::vector<doc_import::DocxParagraph> paragraphs;
    std::string error;
    if (!doc_import::read_docx_body(text, styles, hooks, paragraphs, error)) throw std::runtime_error(error);
    return paragraphs;
}

}  // namespace

std::vector<ImportParagraph> read_docx_paragraphs(std::string_view text, const doc_import::DocxStyles& styles) {
    // Empty hooks go with the empty mark list below, as no token could be looked up in it.
    auto paragraphs = read_body(text, styles, {});
    return to_markdown(paragraphs, {});
}

namespace {

// The notes of a notes part (word/footnotes.xml, word/endnotes.xml): note id -> its text, the
// paragraphs joined by a space. A missing or malformed part gives none.
std::map<std::string, std::string, std::less<>> read_notes(xml::ZipArchive& archive, const std::string& entry,
                                                           const doc_import::DocxStyles& styles) {
    std::map<std::string, std::string, std::less<>> notes;
    xml::ZipError err;
    auto text = archive.read_text(entry, err);
    // Having no notes is not an error for the import: a mark that finds no entry here is counted
    // as left out by the note hook in parse_docx_source.
    if (!text) return notes;
    doc_import::DocxHooks hooks;
    hooks.notes_part = true;
    std::vector<doc_import::DocxParagraph> read;
    std::string error;
    if (!doc_import::read_docx_body(*text, styles, hooks, read, error)) return notes;
    const std::vector<ImportParagraph> paragraphs = to_markdown(read, {});
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        const std::string_view t = platform::utf8::trim(paragraphs[i].text);
        // Paragraphs that belong to no note and blank ones are passed over, so a note with no text
        // gets no entry at all.
        if (read[i].note_id.empty() || t.empty()) continue;
        // Paragraphs with the same id gather in one entry: "See" and "page 9" under one id become
        // "See page 9".
        std::string& into = notes[read[i].note_id];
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
    // Where text goes at the moment: the string of the open title or creator element, or null,
    // which drops the text.
    std::string* into = nullptr;
    std::string title, creator;
    while (r.next(ev) && ev.kind != xml::XmlEventKind::End) {
        if (ev.kind == xml::XmlEventKind::StartTag) {
            const std::string_view local = xml::local_name(ev.name);
            into = local == "title" ? &title : local == "creator" ? &creator : nullptr;
        } else if (ev.kind == xml::XmlEventKind::EndTag) {
            // Any end tag stops the collecting, so the white space between elements is not added
            // to either string.
            into = nullptr;
        } else if (ev.kind == xml::XmlEventKind::Text && into) {
            *into += ev.text;
        }
    }
    // Reached also when the reader stops early; whatever was collected up to then is kept.
    out.title = std::string(platform::utf8::trim(title));
    out.author = std::string(platform::utf8::trim(creator));
}

}  // namespace

// Reads styles, relationships and notes first, because the body reader needs the styles and calls
// the hooks while it runs. The hooks fill `out`, `marks` and `markups`; only then are the
// paragraphs turned into Markdown, split into documents and given their notes.
ImportedProject parse_docx_source(const fs::path& path, const std::string& stem) {
    xml::ZipError zerr;
    auto archive = xml::ZipArchive::open_file(path, zerr);
    if (!archive) {
        // Failing to read the file is reported as Io; any other failure to open it means it is no
        // usable archive, a Parse error.
        if (zerr.kind == xml::ZipErrorKind::Io) throw ImportError::io(zerr.message);
        throw ImportError::parse(zerr.message);
    }
    auto text = archive->read_text("word/document.xml", zerr);
    if (!text) {
        // A missing body or an exceeded limit is a fault of the document, hence Parse; the
        // remaining failures are reported as Io.
        if (zerr.kind == xml::ZipErrorKind::Missing) throw ImportError::parse("docx: missing word/document.xml");
        if (zerr.kind == xml::ZipErrorKind::Limit) throw ImportError::parse(zerr.message);
        throw ImportError::io(zerr.message);
    }
    doc_import::DocxStyles styles;
    // Styles are optional: when the part cannot be read, the default-constructed ones serve.
    if (auto styles_text = archive->read_text("word/styles.xml", zerr)) styles = doc_import::read_docx_styles(*styles_text);
    ImportedProject out;
    const doc_import::RelMap rels = doc_import::read_relationships(*archive, "word/_rels/document.xml.rels");
    const auto footnotes = read_notes(*archive, "word/footnotes.xml", styles);
    const auto endnotes = read_notes(*archive, "word/endnotes.xml", styles);
    // Every note the text marks, numbered in the order of the marks: its mark and its text.
    std::vector<std::pair<std::string, std::string>> marks;
    std::vector<std::string> markups;  // what the marks of pictures and notes write, by token
    // Stores a piece of markup and answers its index, the token that to_markdown later looks up.
    // Empty markup stores nothing and gives no token.
    auto mark = [&](std::string markup) -> std::optional<std::size_t> {
        if (markup.empty()) return std::nullopt;
        markups.push_back(std::move(markup));
        return markups.size() - 1;
    };
    doc_import::DocxHooks hooks;
    hooks.picture = [&](std::string_view id) -> std::optional<std::size_t> {
        auto it = rels.find(id);
        xml::ZipError err;
        std::optional<std::string> bytes;
        // An id without a relationship and an entry that cannot be read both leave `bytes` empty
        // and are counted as one left-out image.
        if (it != rels.end()) bytes = archive->read(doc_import::picture_entry_name(it->second), err);
        if (!bytes) {
            detail::count_left_out(out, "unsupported image");
            return std::nullopt;
        }
        // For an unknown image format keep_picture does the counting itself and returns an empty
        // string, which `mark` turns into no token, so the picture is counted once.
        return mark(detail::keep_picture(out, std::move(*bytes)));
    };
    hooks.note = [&](std::string_view id, bool endnote) -> std::optional<std::size_t> {
        const auto& notes = endnote ? endnotes : footnotes;
        auto it = notes.find(id);
        if (it == notes.end()) {
            detail::count_left_out(out, "footnote");
            return std::nullopt;
        }
        // Footnotes and endnotes share one sequence: after two marks of either kind the next is
        // "[^3]". A note marked twice gets two numbers, each with its own copy of the text.
        std::string note_mark = "[^" + std::to_string(marks.size() + 1) + "]";
        marks.emplace_back(note_mark, it->second);
        return mark(std::move(note_mark));
    };
    hooks.comment = [&] { detail::count_left_out(out, "comment"); };
    std::vector<ImportParagraph> paragraphs;
    try {
        auto read = read_body(*text, styles, hooks);
        // Has to follow read_body, whose hooks have by now filled `markups`.
        paragraphs = to_markdown(read, markups);
    } catch (const std::runtime_error& e) {
        throw ImportError::parse(std::string("docx xml: ") + e.what());
    }
    read_core_properties(*archive, out);
    // Only the project's name falls back to the file's stem; a blank title stays blank in
    // `out.title`.
    out.name = detail::is_blank(out.title) ? stem : out.title;
    out.nodes = split_docx_paragraphs(paragraphs, stem);
    // Must follow the split: each note goes to the document that holds its mark, and append_notes
    // counts on `marks` being in text order.
    detail::append_notes(out.nodes, marks);
    return out;
}

}  // namespace vantrel::project_import
