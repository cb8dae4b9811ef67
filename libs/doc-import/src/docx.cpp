/*
 * Reads a docx package held in memory and builds the import result from it. The body XML, the
 * relationships and the styles are taken out of the zip first; the body reader then turns the XML
 * into paragraphs of pieces, calling back through hooks for pictures, notes and passed-over
 * elements. Those pieces become inlines, and the paragraphs become blocks in a last pass that
 * gathers neighbouring list items into one list. A failure to open the package, read the body or
 * parse its XML ends the read with an error.
 */
#include <map>

#include "vantrel/doc_import/docx_body.hpp"
#include "vantrel/doc_import/readers.hpp"
#include "vantrel/doc_import/styles.hpp"

namespace vantrel::doc_import {

namespace {

DocImportError package_error(const char* format, const ZipError& e) {
    return DocImportError::invalid(format, e.message);
}

std::optional<std::string> relationship_target(std::string_view id, const RelMap& rels) {
    auto it = rels.find(id);
    if (it == rels.end()) return std::nullopt;
    return it->second;
}

enum class RawKind { Heading, ListItem, Paragraph };
struct RawParagraph {
    RawKind kind;
    std::uint8_t level;
    std::vector<DocInline> inlines;
};

}  // namespace

DocReadResult read_docx_document(std::string_view bytes) {
    DocReadResult result;
    ZipError zerr;
    auto zip = ZipArchive::open_memory(bytes, zerr);
    if (!zip) {
        result.error = package_error("docx", zerr);
        return result;
    }
    if (!zip->has_entry("word/document.xml")) {
        result.error = DocImportError::invalid("docx", "missing word/document.xml");
        return result;
    }
    auto text = zip->read_text("word/document.xml", zerr);
    if (!text) {
        // A missing entry and an exceeded limit are reported as invalid documents; other read
        // failures become I/O errors.
        if (zerr.kind == ZipErrorKind::Missing) result.error = DocImportError::invalid("docx", "missing word/document.xml");
        else if (zerr.kind == ZipErrorKind::Limit) result.error = package_error("docx", zerr);
        else result.error = DocImportError::io(zerr.message);
        return result;
    }
    const RelMap rels = read_relationships(*zip, "word/_rels/document.xml.rels");
    DocxStyles styles;
    // Styles are optional: when the entry can't be read, the default-constructed set is used and
    // `zerr` is not looked at.
    if (auto styles_text = zip->read_text("word/styles.xml", zerr)) styles = read_docx_styles(*styles_text);

    std::vector<DroppedKind> dropped;
    std::vector<ImageAsset> images;
    std::uint64_t next_picture = 0;
    std::vector<DocInline> pictures;  // the picture inlines, named by their pieces' tokens
    DocxHooks hooks;
    // Called while the body is being read. The returned index is stored as the token of a Mark
    // piece and looked up in `pictures` below, so entries may only be appended. On nullopt no
    // piece is made and the picture leaves no trace in the text.
    hooks.picture = [&](std::string_view id) -> std::optional<std::size_t> {
        auto it = rels.find(id);
        if (it == rels.end()) return std::nullopt;
        auto img = extract_zip_image(*zip, picture_entry_name(it->second), next_picture, images);
        if (!img) return std::nullopt;
        pictures.push_back(std::move(*img));
        return pictures.size() - 1;
    };
    hooks.note = [&](std::string_view, bool) -> std::optional<std::size_t> {
        dropped.push_back(DroppedKind::Footnote);
        return std::nullopt;
    };
    hooks.skipped = [&](std::string_view element) {
        // The body reader reports `tbl`, `del` and `ins`, so whatever is not a table is a tracked
        // change.
        dropped.push_back(element == "tbl" ? DroppedKind::Table : DroppedKind::TrackedChange);
    };
    std::vector<DocxParagraph> paragraphs;
    std::string xml_error;
    if (!read_docx_body(*text, styles, hooks, paragraphs, xml_error)) {
        result.error = DocImportError::invalid("docx", "xml: " + xml_error);
        return result;
    }

    std::vector<RawParagraph> raw;
    for (DocxParagraph& p : paragraphs) {
        std::vector<DocInline> para_inlines, link_inlines;
        std::optional<std::string> link_target;
        for (DocxPiece& piece : p.pieces) {
            switch (piece.kind) {
                case DocxPiece::Kind::Text: {
                    DocInline in = DocInline::make_text(std::move(piece.text));
                    // Wrapped from the inside out: a run with all three properties becomes
                    // Bold(Italic(Strike(text))).
                    if (piece.strike) in = DocInline::wrap(DocInline::Kind::Strike, {std::move(in)});
                    if (piece.italic) in = DocInline::wrap(DocInline::Kind::Italic, {std::move(in)});
                    if (piece.bold) in = DocInline::wrap(DocInline::Kind::Bold, {std::move(in)});
                    (link_target ? link_inlines : para_inlines).push_back(std::move(in));
                    break;
                }
                case DocxPiece::Kind::LinkStart:
                    // A token of 0 means the hyperlink had no id. Without a resolved target the
                    // content goes straight to the paragraph as ordinary inlines, and LinkEnd adds
                    // no link.
                    link_target = piece.token ? relationship_target(piece.text, rels) : std::nullopt;
                    link_inlines.clear();
                    break;
                case DocxPiece::Kind::LinkEnd:
                    if (link_target) {
                        para_inlines.push_back(DocInline::link(*link_target, std::move(link_inlines)));
                        link_inlines.clear();
                    }
                    link_target.reset();
                    break;
                case DocxPiece::Kind::Mark:
                    (link_target ? link_inlines : para_inlines).push_back(std::move(pictures[piece.token]));
                    break;
            }
        }
        // Empty headings and list items are kept; an empty plain paragraph is not, so a blank line
        // between two list items does not split the list below.
        if (p.heading != 0) raw.push_back({RawKind::Heading, p.heading, std::move(para_inlines)});
        else if (p.list_item) raw.push_back({RawKind::ListItem, 0, std::move(para_inlines)});
        else if (!para_inlines.empty()) raw.push_back({RawKind::Paragraph, 0, std::move(para_inlines)});
    }

    std::vector<DocBlock> blocks;
    std::optional<std::vector<std::vector<DocBlock>>> open_list;
    // Must run before a non-list block is added and once more after the loop, or the open list
    // would land out of order or be lost.
    auto close_list = [&] {
        if (open_list) {
            blocks.push_back(DocBlock::list(false, std::move(*open_list)));
            open_list.reset();
        }
    };
    for (RawParagraph& p : raw) {
        if (p.kind == RawKind::ListItem) {
            if (!open_list) open_list.emplace();
            open_list->push_back({DocBlock::paragraph(std::move(p.inlines))});
        } else {
            close_list();
            if (p.kind == RawKind::Heading) blocks.push_back(DocBlock::heading(p.level, std::move(p.inlines)));
            else blocks.push_back(DocBlock::paragraph(std::move(p.inlines)));
        }
    }
    close_list();
    return finish_document(std::move(blocks), std::move(images), std::move(dropped));
}

}  // namespace vantrel::doc_import
