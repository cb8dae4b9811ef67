#include <map>

#include "vantrel/doc_import/readers.hpp"
#include "vantrel/doc_import/styles.hpp"

namespace vantrel::doc_import {

namespace {


DocImportError package_error(const char* format, const ZipError& e) {
    return DocImportError::invalid(format, e.message);
}

std::optional<std::string> relationship_target(const std::optional<std::string>& id, const RelMap& rels) {
    if (!id) return std::nullopt;
    auto it = rels.find(*id);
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
        if (zerr.kind == ZipErrorKind::Missing) result.error = DocImportError::invalid("docx", "missing word/document.xml");
        else if (zerr.kind == ZipErrorKind::Limit) result.error = package_error("docx", zerr);
        else result.error = DocImportError::io(zerr.message);
        return result;
    }
    const RelMap rels = read_relationships(*zip, "word/_rels/document.xml.rels");
    DocxStyles styles;
    if (auto styles_text = zip->read_text("word/styles.xml", zerr)) styles = read_docx_styles(*styles_text);

    std::size_t depth = 0;
    bool skipping = false;
    std::size_t skip_depth = 0;
    bool in_text = false, in_ppr = false, in_rpr = false;
    std::vector<DocInline> para_inlines;
    bool heading = false, list_item = false;
    std::uint8_t level = 1;
    std::string run_text;
    // The open run's own properties, those of its character style, and those its paragraph's
    // style gives every run (headings excepted: a heading's weight is the heading's).
    RunFlags direct, char_flags, para_flags;
    std::optional<std::string> link_target;
    std::vector<DocInline> link_inlines;
    std::vector<RawParagraph> raw;
    std::vector<DroppedKind> dropped;
    std::vector<ImageAsset> images;
    std::uint64_t next_picture = 0;

    // A text box holds paragraphs of its own inside a run of the paragraph that anchors it: the
    // anchoring paragraph's state waits here while the box's paragraphs are read, and goes on
    // after them.
    struct OpenParagraph {
        std::vector<DocInline> para_inlines, link_inlines;
        bool heading, list_item, in_text, in_ppr, in_rpr;
        RunFlags direct, char_flags, para_flags;
        std::uint8_t level;
        std::string run_text;
        std::optional<std::string> link_target;
    };
    std::vector<OpenParagraph> outer;
    std::size_t open_paragraphs = 0;

    XmlPullReader r(*text);
    XmlEvent ev;
    for (;;) {
        if (!r.next(ev)) {
            result.error = DocImportError::invalid("docx", "xml: " + r.error());
            return result;
        }
        if (ev.kind == XmlEventKind::End) break;
        const std::string_view name = local_name(ev.name);
        switch (ev.kind) {
            case XmlEventKind::StartTag: {
                const std::size_t before = depth++;
                if (skipping) break;
                if (name == "t") {
                    in_text = true;
                } else if (name == "r") {
                    run_text.clear();
                    direct = char_flags = {};
                } else if (name == "p") {
                    if (open_paragraphs++ > 0) {
                        outer.push_back({std::move(para_inlines), std::move(link_inlines), heading, list_item, in_text,
                                         in_ppr, in_rpr, direct, char_flags, para_flags, level, std::move(run_text),
                                         std::move(link_target)});
                        link_inlines.clear();
                        run_text.clear();
                        link_target.reset();
                        in_text = in_ppr = in_rpr = false;
                        direct = char_flags = {};
                    }
                    para_inlines.clear();
                    para_flags = {};
                    heading = list_item = false;
                } else if (name == "hyperlink") {
                    link_target = relationship_target(xml_attr(ev, "id"), rels);
                    link_inlines.clear();
                } else if (name == "pPr") {
                    in_ppr = true;
                } else if (name == "rPr") {
                    in_rpr = true;
                } else if (name == "numPr") {
                    if (in_ppr) list_item = true;
                } else if (name == "tbl" || name == "del" || name == "ins") {
                    dropped.push_back(name == "tbl" ? DroppedKind::Table : DroppedKind::TrackedChange);
                    skipping = true;
                    skip_depth = before;
                } else if (name == "Fallback") {
                    // Alternate content gives the same thing twice (a text box as a drawing, and
                    // again for older readers): the first choice is read, the fallback is not.
                    skipping = true;
                    skip_depth = before;
                }
                break;
            }
            case XmlEventKind::EndTag: {
                if (depth > 0) --depth;
                if (skipping) {
                    if (depth == skip_depth) skipping = false;
                    break;
                }
                if (name == "t") {
                    in_text = false;
                } else if (name == "r") {
                    if (!run_text.empty()) {
                        const RunFlags f = direct.over(char_flags.over(heading ? RunFlags{} : para_flags));
                        const bool bold = f.bold.value_or(false), italic = f.italic.value_or(false),
                                   strike = f.strike.value_or(false);
                        DocInline in = DocInline::make_text(std::move(run_text));
                        if (strike) in = DocInline::wrap(DocInline::Kind::Strike, {std::move(in)});
                        if (italic) in = DocInline::wrap(DocInline::Kind::Italic, {std::move(in)});
                        if (bold) in = DocInline::wrap(DocInline::Kind::Bold, {std::move(in)});
                        (link_target ? link_inlines : para_inlines).push_back(std::move(in));
                        run_text.clear();
                    }
                } else if (name == "hyperlink") {
                    if (link_target) {
                        para_inlines.push_back(DocInline::link(*link_target, std::move(link_inlines)));
                        link_inlines.clear();
                    }
                    link_target.reset();
                } else if (name == "pPr") {
                    in_ppr = false;
                } else if (name == "rPr") {
                    in_rpr = false;
                } else if (name == "p") {
                    if (heading) raw.push_back({RawKind::Heading, level, std::move(para_inlines)});
                    else if (list_item) raw.push_back({RawKind::ListItem, 0, std::move(para_inlines)});
                    else if (!para_inlines.empty()) raw.push_back({RawKind::Paragraph, 0, std::move(para_inlines)});
                    para_inlines.clear();
                    if (open_paragraphs > 0) --open_paragraphs;
                    if (!outer.empty()) {
                        OpenParagraph& o = outer.back();
                        para_inlines = std::move(o.para_inlines);
                        link_inlines = std::move(o.link_inlines);
                        heading = o.heading;
                        list_item = o.list_item;
                        in_text = o.in_text;
                        in_ppr = o.in_ppr;
                        in_rpr = o.in_rpr;
                        direct = o.direct;
                        char_flags = o.char_flags;
                        para_flags = o.para_flags;
                        level = o.level;
                        run_text = std::move(o.run_text);
                        link_target = std::move(o.link_target);
                        outer.pop_back();
                    }
                }
                break;
            }
            case XmlEventKind::EmptyTag: {
                if (skipping) break;
                if (in_rpr) {
                    if (name == "b") direct.bold = !toggle_is_off(ev);
                    else if (name == "i") direct.italic = !toggle_is_off(ev);
                    else if (name == "strike") direct.strike = !toggle_is_off(ev);
                    else if (name == "rStyle") char_flags = DocxStyles::of(styles.character, xml_attr(ev, "val").value_or(""));
                } else if (in_ppr) {
                    if (name == "numPr") {
                        list_item = true;
                    } else if (name == "pStyle") {
                        auto val = xml_attr(ev, "val");
                        if (val) {
                            para_flags = DocxStyles::of(styles.paragraph, *val);
                            if (auto lvl = heading_level_of_style(*val)) {
                                heading = true;
                                level = *lvl;
                            }
                        }
                    }
                } else if (name == "br") {
                    run_text.push_back('\n');
                } else if (name == "tab") {
                    run_text.push_back('\t');
                } else if (name == "blip") {
                    auto target = relationship_target(xml_attr(ev, "embed"), rels);
                    if (target) {
                        auto img = extract_zip_image(*zip, picture_entry_name(*target), next_picture, images);
                        if (img) (link_target ? link_inlines : para_inlines).push_back(std::move(*img));
                    }
                } else if (name == "footnoteReference" || name == "endnoteReference") {
                    dropped.push_back(DroppedKind::Footnote);
                }
                break;
            }
            case XmlEventKind::Text:
                if (in_text) run_text += ev.text;
                break;
            case XmlEventKind::End: break;
        }
    }

    std::vector<DocBlock> blocks;
    std::optional<std::vector<std::vector<DocBlock>>> open_list;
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
