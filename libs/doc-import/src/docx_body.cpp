#include "vantrel/doc_import/docx_body.hpp"

#include "vantrel/doc_import/readers.hpp"
#include "vantrel/doc_import/xml_pull.hpp"

namespace vantrel::doc_import {

namespace {

// The state of one open paragraph. A text box holds paragraphs of its own inside a run of the
// paragraph that anchors it: the anchoring paragraph waits on a stack while they are read.
struct OpenParagraph {
    DocxParagraph para;
    std::string run;
    bool in_run = false, in_text = false, in_ppr = false, in_rpr = false;
    // The run's own properties, its character style's, and its paragraph style's.
    RunFlags direct, char_flags, para_flags;

    // The open run's text so far becomes a piece: its own properties over its character style's
    // over its paragraph style's (a heading's weight is the heading's own).
    void take_run() {
        if (run.empty()) return;
        const RunFlags f = direct.over(char_flags.over(para.heading != 0 ? RunFlags{} : para_flags));
        DocxPiece piece;
        piece.text = std::move(run);
        piece.bold = f.bold.value_or(false);
        piece.italic = f.italic.value_or(false);
        piece.strike = f.strike.value_or(false);
        para.pieces.push_back(std::move(piece));
        run.clear();
    }
    // A hook's mark goes after the run's text so far.
    void mark(std::optional<std::size_t> token) {
        if (!token) return;
        take_run();
        DocxPiece piece;
        piece.kind = DocxPiece::Kind::Mark;
        piece.token = *token;
        para.pieces.push_back(std::move(piece));
    }
};

}  // namespace

bool read_docx_body(std::string_view xml, const DocxStyles& styles, const DocxHooks& hooks,
                    std::vector<DocxParagraph>& out, std::string& error) {
    std::vector<OpenParagraph> outer;
    std::size_t open_paragraphs = 0;
    OpenParagraph o;
    std::size_t skipping = 0;  // the depth of the element passed over whole, counted from 1
    std::string note;          // the note being read, in a notes part
    XmlPullReader r(xml);
    XmlEvent ev;
    for (;;) {
        if (!r.next(ev)) {
            error = r.error();
            return false;
        }
        if (ev.kind == XmlEventKind::End) break;
        const std::string_view local = ev.kind == XmlEventKind::Text ? std::string_view() : local_name(ev.name);
        if (skipping > 0) {
            if (ev.kind == XmlEventKind::StartTag) ++skipping;
            else if (ev.kind == XmlEventKind::EndTag) --skipping;
            continue;
        }
        switch (ev.kind) {
            case XmlEventKind::StartTag:
                if (local == "p") {
                    if (open_paragraphs++ > 0) outer.push_back(std::move(o));
                    o = OpenParagraph{};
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
                } else if (local == "numPr") {
                    if (o.in_ppr) o.para.list_item = true;
                } else if (local == "hyperlink") {
                    DocxPiece piece;
                    piece.kind = DocxPiece::Kind::LinkStart;
                    if (auto id = xml_attr(ev, "id")) {
                        piece.text = std::move(*id);
                        piece.token = 1;
                    }
                    o.para.pieces.push_back(std::move(piece));
                } else if (local == "Fallback") {
                    // Alternate content gives the same thing twice (a text box as a drawing, and
                    // again for older readers): the first choice is read, the fallback is not.
                    skipping = 1;
                } else if (hooks.skipped && (local == "tbl" || local == "del" || local == "ins")) {
                    hooks.skipped(local);
                    skipping = 1;
                } else if (hooks.notes_part && (local == "footnote" || local == "endnote")) {
                    // The separators a notes part begins with are no notes.
                    auto type = xml_attr(ev, "type");
                    if (type && *type != "normal") skipping = 1;
                    else note = xml_attr(ev, "id").value_or("");
                }
                break;
            case XmlEventKind::EndTag:
                if (local == "p") {
                    if (hooks.notes_part) o.para.note_id = note;
                    out.push_back(std::move(o.para));
                    if (open_paragraphs > 0) --open_paragraphs;
                    if (outer.empty()) {
                        o = OpenParagraph{};
                    } else {
                        o = std::move(outer.back());
                        outer.pop_back();
                    }
                } else if (local == "r") {
                    o.take_run();
                    o.in_run = false;
                } else if (local == "t") {
                    o.in_text = false;
                } else if (local == "pPr") {
                    o.in_ppr = false;
                } else if (local == "rPr") {
                    o.in_rpr = false;
                } else if (local == "hyperlink") {
                    DocxPiece piece;
                    piece.kind = DocxPiece::Kind::LinkEnd;
                    o.para.pieces.push_back(std::move(piece));
                }
                break;
            case XmlEventKind::EmptyTag:
                if (o.in_rpr) {
                    if (local == "b") o.direct.bold = !toggle_is_off(ev);
                    else if (local == "i") o.direct.italic = !toggle_is_off(ev);
                    else if (local == "strike") o.direct.strike = !toggle_is_off(ev);
                    else if (local == "rStyle") o.char_flags = DocxStyles::of(styles.character, xml_attr(ev, "val").value_or(""));
                } else if (o.in_ppr) {
                    if (local == "numPr") {
                        o.para.list_item = true;
                    } else if (local == "pStyle") {
                        if (auto val = xml_attr(ev, "val")) {
                            o.para_flags = DocxStyles::of(styles.paragraph, *val);
                            if (auto level = heading_level_of_style(*val)) o.para.heading = *level;
                        }
                    }
                } else if (local == "blip") {
                    if (hooks.picture)
                        if (auto id = xml_attr(ev, "embed")) o.mark(hooks.picture(*id));
                } else if (local == "footnoteReference" || local == "endnoteReference") {
                    if (hooks.note) o.mark(hooks.note(xml_attr(ev, "id").value_or(""), local == "endnoteReference"));
                } else if (local == "commentReference") {
                    if (hooks.comment) hooks.comment();
                } else if (local == "tab" && o.in_run) {
                    o.run += '\t';
                } else if (local == "br" && o.in_run) {
                    o.run += '\n';
                }
                break;
            case XmlEventKind::Text:
                if (o.in_text) o.run += ev.text;
                break;
            case XmlEventKind::End: break;
        }
    }
    return true;
}

}  // namespace vantrel::doc_import
