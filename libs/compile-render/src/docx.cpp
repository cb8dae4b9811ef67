// The DOCX renderer: WordprocessingML written by hand (document, styles from the style sheet,
// header and footer with PAGE and NUMPAGES fields, separator pictures, page breaks), zipped.
#include <cmath>

#include "common.hpp"
#include "vantrel/compile_render/renderers.hpp"

namespace vantrel::compile_render {

namespace {

using compile_service::StyleAlign;

// The XML parts built below all begin with this declaration.
constexpr const char* kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
// Namespace names are compared as plain strings, so they must stay exactly as they are.
constexpr const char* kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
// Serves twice: as the namespace of the r: attributes and as the prefix of relationship types,
// such as kR + "/styles".
constexpr const char* kR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// Used for code lines through their style and for inline code through its run.
constexpr const char* kMono = "Courier New";

// Twentieths of a point, the unit of WordprocessingML for margins, indents and spacing: 72 pt is
// 1440.
long twips(double pt) { return std::lround(pt * 20.0); }

// WordprocessingML calls justified text "both".
const char* jc(ParagraphAlign a) {
    switch (a) {
        case ParagraphAlign::Left: return "left";
        case ParagraphAlign::Center: return "center";
        case ParagraphAlign::Right: return "right";
        case ParagraphAlign::Justify: return "both";
    }
    return "left";
}

// Converts by value, so the two enums must keep the same enumerators in the same order.
const char* jc(StyleAlign a) { return jc(static_cast<ParagraphAlign>(static_cast<int>(a))); }

// Names the family for all four script slots; otherwise Word could set other scripts of the same
// text in another font.
void fonts(std::string& x, const std::string& family) {
    std::string f = xml_escape(family);
    x += "<w:rFonts w:ascii=\"" + f + "\" w:hAnsi=\"" + f + "\" w:cs=\"" + f + "\" w:eastAsia=\"" + f + "\"/>";
}

// One style element; children in the order the schema gives them.
void style_xml(std::string& x, const CompileStyle& s, bool is_default) {
    x += "<w:style w:type=\"paragraph\"";
    if (is_default) x += " w:default=\"1\"";
    x += " w:styleId=\"" + xml_escape(s.id) + "\"><w:name w:val=\"" + xml_escape(s.name) + "\"/>";
    // Settings without a value are left out of the element, so they come from the base style or
    // the document defaults.
    if (s.based_on) x += "<w:basedOn w:val=\"" + xml_escape(*s.based_on) + "\"/>";
    // The paragraph typed after one of this style in Word falls back to Normal.
    x += "<w:next w:val=\"Normal\"/>";
    if (s.priority) x += "<w:uiPriority w:val=\"" + std::to_string(*s.priority) + "\"/>";
    if (s.quick_style || is_default) x += "<w:qFormat/>";
    x += "<w:pPr>";
    // A heading stays with the paragraph after it and keeps its lines together; every paragraph
    // keeps two lines on each side of a page break.
    if (s.outline_level) x += "<w:keepNext/><w:keepLines/>";
    x += "<w:widowControl/>";
    if (s.space_before || s.space_after || s.line_spacing) {
        x += "<w:spacing";
        if (s.space_before) x += " w:before=\"" + std::to_string(*s.space_before) + "\"";
        if (s.space_after) x += " w:after=\"" + std::to_string(*s.space_after) + "\"";
        if (s.line_spacing) {
            // A line spacing of 0 (a negative line height) is set single.
            std::uint32_t line = *s.line_spacing == 0 ? 240 : std::min<std::uint32_t>(*s.line_spacing, 240 * 132);
            // With the rule "auto" the value counts 240ths of a line: 240 is single and 360 one
            // and a half. The cap of 31680 is 132 lines.
            x += " w:line=\"" + std::to_string(line) + "\" w:lineRule=\"auto\"";
        }
        x += "/>";
    }
    if (s.first_line_indent || s.left_indent) {
        x += "<w:ind";
        if (s.left_indent) x += " w:left=\"" + std::to_string(*s.left_indent) + "\"";
        if (s.first_line_indent) {
            // A hanging indent is written as a positive number under its own name, so -360 becomes
            // w:hanging="360". An indent of 0 is written too, since it must override the one of
            // the base style.
            if (*s.first_line_indent < 0)
                x += " w:hanging=\"" + std::to_string(-static_cast<long>(*s.first_line_indent)) + "\"";
            else
                x += " w:firstLine=\"" + std::to_string(*s.first_line_indent) + "\"";
        }
        x += "/>";
    }
    if (s.alignment) x += std::string("<w:jc w:val=\"") + jc(*s.alignment) + "\"/>";
    // Outline levels count from 0, so a level 4 heading has 3 here.
    if (s.outline_level) x += "<w:outlineLvl w:val=\"" + std::to_string(*s.outline_level) + "\"/>";
    x += "</w:pPr><w:rPr>";
    if (s.font_family) fonts(x, *s.font_family);
    if (s.bold) x += "<w:b/><w:bCs/>";
    if (s.italic) x += "<w:i/><w:iCs/>";
    // Sizes are in half-points: 24 is 12 pt, and the limits 2 and 3276 are 1 and 1638 pt.
    if (s.size_half_points) {
        // Word accepts sizes of 1 to 1638 points.
        std::uint32_t sz = std::clamp<std::uint32_t>(*s.size_half_points, 2, 3276);
        x += "<w:sz w:val=\"" + std::to_string(sz) + "\"/><w:szCs w:val=\"" + std::to_string(sz) + "\"/>";
    }
    x += "</w:rPr></w:style>";
}

// Writes the document defaults, then the sheet's styles, then the derived ones, which need the
// size found in Normal. `lang` goes in unescaped and must therefore come from language_tag.
std::string styles_xml(const std::vector<CompileStyle>& sheet, const std::string& family, const std::string& lang) {
    std::string x = kXmlDecl;
    x += std::string("<w:styles xmlns:w=\"") + kW + "\"><w:docDefaults><w:rPrDefault><w:rPr>";
    fonts(x, family);
    x += "<w:lang w:val=\"" + lang + "\"/></w:rPr></w:rPrDefault><w:pPrDefault/></w:docDefaults>";
    bool first = true;
    // Half-points, so 12 pt unless Normal in the sheet sets a size.
    std::uint32_t body_size = 24;
    for (const CompileStyle& s : sheet) {
        // Only a Normal at the head of the sheet is marked as the default, the style that
        // paragraphs without a style name take.
        style_xml(x, s, first && s.id == "Normal");
        if (s.id == "Normal" && s.size_half_points) body_size = *s.size_half_points;
        first = false;
    }
    // Headings below level 3 and code lines have no style in the sheet: derive them from Normal.
    for (int level = 4; level <= 6; ++level) {
        // paragraphs_of clamps headings to level 6, so these three complete the range. Their size
        // is that of the body text and bold sets them apart; the explicit 0 cancels a first-line
        // indent of Normal.
        CompileStyle h{.id = "Heading" + std::to_string(level), .name = "heading " + std::to_string(level), .based_on = "Normal",
                       .size_half_points = body_size, .outline_level = static_cast<std::uint32_t>(level - 1), .priority = 9u,
                       .space_before = 120u, .space_after = 0u, .first_line_indent = 0, .bold = true, .quick_style = true};
        style_xml(x, h, false);
    }
    // Code lines are separate paragraphs. Without space after them, with single spacing and no
    // indent, they read as one block.
    CompileStyle code{.id = "VantrelCode", .name = "Code", .based_on = "Normal", .font_family = kMono, .space_after = 0u,
                      .first_line_indent = 0, .line_spacing = 240u};
    style_xml(x, code, false);
    // Five sixths of the body size in whole half-points: 24 gives 20, which is 10 pt. The floor of
    // 2 keeps a tiny body size valid.
    CompileStyle note{.id = "FootnoteText", .name = "footnote text", .based_on = "Normal",
                      .size_half_points = std::max<std::uint32_t>(body_size * 5 / 6, 2), .space_after = 0u,
                      .first_line_indent = 0, .line_spacing = 240u};
    style_xml(x, note, false);
    x += "</w:styles>";
    return x;
}

// Writes one run, or a footnote reference when the run is a note mark. The mark's own text is not
// written, since Word draws the number itself.
void run_xml(std::string& x, const InlineRun& r) {
    if (!r.note.empty()) {
        // The id must be that of a footnote written by render. It is, because paragraphs_of puts
        // the note of each matched mark later in the same block.
        x += "<w:r><w:rPr><w:vertAlign w:val=\"superscript\"/></w:rPr><w:footnoteReference w:id=\"" + r.note + "\"/></w:r>";
        return;
    }
    x += "<w:r>";
    // The properties must come before the text, in the schema's order: fonts, bold, italic,
    // strike.
    if (r.bold || r.italic || r.strike || r.code) {
        x += "<w:rPr>";
        if (r.code) fonts(x, kMono);
        if (r.bold) x += "<w:b/><w:bCs/>";
        if (r.italic) x += "<w:i/><w:iCs/>";
        if (r.strike) x += "<w:strike/>";
        x += "</w:rPr>";
    }
    // Tabs are their own element; everything else is text.
    std::string_view t = r.text;
    std::size_t start = 0;
    // Cuts at tabs: "a\tb" gives a text, a tab element and a text. A tab at either end gives no
    // empty text element, and empty text gives a run without content.
    while (true) {
        std::size_t tab = t.find('\t', start);
        std::string_view piece = t.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        if (!piece.empty()) {
            // Without xml:space the spaces at the edges of a run are lost, and words of
            // neighbouring runs join.
            x += "<w:t xml:space=\"preserve\">";
            std::string esc = xml_escape(piece);
            // xml_escape lets line breaks through; they are taken out here and do not reach the
            // text element.
            for (char c : esc)
                if (c != '\n' && c != '\r') x += c;
            x += "</w:t>";
        }
        if (tab == std::string_view::npos) break;
        x += "<w:tab/>";
        start = tab + 1;
    }
    x += "</w:r>";
}

// The page in twips: A4 and the clamped margins. The margins have no defaults, so a Page must be
// made with all of them.
struct Page {
    long width = 11906, height = 16838;
    long top, bottom, left, right;
    long text_width() const { return width - left - right; }
};

// Writes one item as a w:p element. `image_count` runs through the document, and `image_rels`
// collects the pictures render must embed. It keeps pointers to pictures inside the paragraphs, so
// their list must not change afterwards.
void paragraph_xml(std::string& x, const Para& p, int& image_count, std::vector<const Picture*>& image_rels, const Page& page) {
    using K = Para::Kind;
    // The break sits in a paragraph of its own, because w:br is only valid inside a run.
    if (p.kind == K::PageBreak) {
        x += "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>";
        return;
    }
    if (p.kind == K::Blank) {
        x += "<w:p/>";
        return;
    }
    x += "<w:p><w:pPr>";
    // Stays empty for body text and list items, which then take the default style.
    std::string style;
    switch (p.kind) {
        case K::Heading: style = "Heading" + std::to_string(p.level); break;
        case K::Quote: style = "Quote"; break;
        case K::Code: style = "VantrelCode"; break;
        case K::Note: style = "FootnoteText"; break;
        case K::Separator:
        case K::Image: style = "VantrelsSceneSeparator"; break;
        default: break;
    }
    if (!style.empty()) x += "<w:pStyle w:val=\"" + style + "\"/>";
    // The mark starts at 360 twips and the tab after it leads to 720, where the wrapped lines
    // start too. This must stand between the style and the alignment, as the schema orders them.
    if (p.kind == K::Bullet || p.kind == K::Numbered) x += "<w:ind w:left=\"720\" w:hanging=\"360\"/>";
    if (p.align) x += std::string("<w:jc w:val=\"") + jc(*p.align) + "\"/>";
    x += "</w:pPr>";
    // List marks are plain text, not Word lists, so the numbers printed are exactly those set by
    // paragraphs_of.
    if (p.kind == K::Bullet) run_xml(x, {"\u2022\t"});
    if (p.kind == K::Numbered) run_xml(x, {std::to_string(p.number) + ".\t"});
    // Only notes without a mark get here; render turns the others into footnotes.
    if (p.kind == K::Note) run_xml(x, {std::to_string(p.number) + ". "});
    if (p.kind == K::Image) {
        // Counts drawings, not pictures: a separator used ten times needs ten different drawing
        // ids.
        int n = ++image_count;
        const Picture& pic = *p.image;
        // Must match the relationship id that render builds from the same picture id.
        std::string rid = "rIdImg" + pic.id;
        // A picture id is listed once, so a repeated separator is embedded once and all its
        // drawings refer to it.
        if (std::none_of(image_rels.begin(), image_rels.end(), [&](const Picture* i) { return i->id == pic.id; }))
            image_rels.push_back(&pic);
        // The picture spans the text width at most (and its own width at 96 dpi), keeping its shape.
        long cx = std::min<long>(page.text_width() * 635L, static_cast<long>(pic.width) * 9525L);
        // Sizes are in EMU, 635 to a twip and 9525 to a pixel. With 72 pt margins the text is 9026
        // twips wide, or 5731510 EMU; a picture of 800 x 400 pixels would be 7620000 wide, so it
        // is cut to 5731510 x 2865755. The product is taken in double because it can exceed a
        // 32-bit long.
        long cy = static_cast<long>(static_cast<double>(cx) * p.image->height / p.image->width);
        // Used for both the inline extent and the shape's own size, which have to agree.
        std::string ext = "cx=\"" + std::to_string(cx) + "\" cy=\"" + std::to_string(cy) + "\"";
        x += "<w:r><w:drawing><wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\"><wp:extent " + ext +
             "/><wp:docPr id=\"" + std::to_string(n) + "\" name=\"Picture " + std::to_string(n) + "\" descr=\"" + xml_escape(pic.alt) +
             "\"/><a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic><pic:nvPicPr>"
             "<pic:cNvPr id=\"" + std::to_string(n) + "\" name=\"" + pic.id + "." + pic.ext() +
             "\"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:embed=\"" + rid +
             "\"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext " + ext +
             "/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData></a:graphic>"
             "</wp:inline></w:drawing></w:r>";
    }
    // An Image item has no runs, so nothing follows its drawing.
    for (const InlineRun& r : p.runs) run_xml(x, r);
    x += "</w:p>";
}

// Builds a whole header ("hdr") or footer ("ftr") part. The three zones share one paragraph with a
// centre stop at half the text width and a right stop at its end, for example 4513 and 9026. The
// first-line indent of 0 keeps an indent of Normal from shifting the left zone.
std::string zone_xml(const char* root, const compile_service::HeaderFooterZones& z, const ManuscriptMeta& meta, const Page& page) {
    std::string x = kXmlDecl;
    x += std::string("<w:") + root + " xmlns:w=\"" + kW + "\"><w:p><w:pPr><w:tabs><w:tab w:val=\"center\" w:pos=\"" +
         std::to_string(page.text_width() / 2) + "\"/><w:tab w:val=\"right\" w:pos=\"" + std::to_string(page.text_width()) +
         "\"/></w:tabs><w:ind w:firstLine=\"0\"/></w:pPr>";
    const std::string* zones[] = {&z.left, &z.center, &z.right};
    for (int i = 0; i < 3; ++i) {
        // Written even when the zone before is empty, so a header with only a right zone still
        // passes both stops.
        if (i > 0) x += "<w:r><w:tab/></w:r>";
        for (const ZonePiece& piece : zone_pieces(*zones[i], meta)) {
            // Page numbers are fields that Word computes; the "1" inside is just the result shown
            // until it does.
            if (piece.kind == ZonePiece::Kind::Text)
                run_xml(x, {piece.text});
            else
                x += std::string("<w:fldSimple w:instr=\" ") + (piece.kind == ZonePiece::Kind::Page ? "PAGE" : "NUMPAGES") +
                     " \"><w:r><w:t>1</w:t></w:r></w:fldSimple>";
        }
    }
    x += std::string("</w:p></w:") + root + ">";
    return x;
}

// Decides whether a header or footer exists at all; an empty one gets no part, relationship or
// content type.
bool zones_empty(const compile_service::HeaderFooterZones& z) { return z.left.empty() && z.center.empty() && z.right.empty(); }

class DocxRenderer final : public ManuscriptRenderer {
public:
    OutputKind kind() const override { return OutputKind::Docx; }

    // Writes the body first, because only that pass finds the pictures and footnotes that the
    // relationships and content types must list. All parts are then zipped in memory.
    std::string render(const std::vector<ManuscriptBlock>& blocks, const CompileFormat& format, const ManuscriptMeta& meta,
                       const std::vector<CompileStyle>& styles, const ProgressFn& progress) const override {
        const PageGeometry g = page_geometry(format.page_settings);
        // Only the margins come from the geometry here; font size and line spacing reach the
        // document through the style sheet.
        Page page{11906, 16838, twips(g.top), twips(g.bottom), twips(g.left), twips(g.right)};
        // Must stay unchanged until the archive is built: `image_ids` points into it.
        std::vector<Para> paras = paragraphs_of(blocks);
        const bool header = !zones_empty(format.page_settings.header);
        const bool footer = !zones_empty(format.page_settings.footer);

        std::string doc = kXmlDecl;
        // A rough guess to save reallocations; the text may grow past it.
        doc.reserve(blocks.size() * 600 + 4096);
        doc += std::string("<w:document xmlns:w=\"") + kW + "\" xmlns:r=\"" + kR +
               "\" xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\""
               " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\""
               " xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><w:body>";
        int images = 0;
        std::vector<const Picture*> image_ids;
        // Notes are footnotes; one no mark refers to stays in the text where it was, numbered.
        std::vector<std::string> marked;
        std::string footnotes;
        for (std::size_t i = 0; i < paras.size(); ++i) {
            const Para& p = paras[i];
            // One pass is enough, since the marks of a block stand before its notes. With a mark
            // for note 3 but none for note 4, note 3 becomes a footnote and note 4 a paragraph
            // starting "4. ".
            for (const InlineRun& r : p.runs)
                if (!r.note.empty()) marked.push_back(r.note);
            if (p.kind == Para::Kind::Note &&
                std::find(marked.begin(), marked.end(), std::to_string(p.number)) != marked.end()) {
                // The id equals the text that run_xml writes into the reference.
                footnotes += "<w:footnote w:id=\"" + std::to_string(p.number) +
                             "\"><w:p><w:pPr><w:pStyle w:val=\"FootnoteText\"/></w:pPr><w:r><w:rPr><w:vertAlign "
                             "w:val=\"superscript\"/></w:rPr><w:footnoteRef/></w:r><w:r><w:t xml:space=\"preserve\"> </w:t></w:r>";
                for (const InlineRun& r : p.runs) run_xml(footnotes, r);
                footnotes += "</w:p></w:footnote>";
                continue;
            }
            paragraph_xml(doc, p, images, image_ids, page);
            // Reports at multiples of 512 only, to keep the callback cheap in long books; an empty
            // callback is skipped.
            if (progress && (i % 512 == 0)) progress({"render", i, paras.size()});
        }
        // The two separator entries take the ids -1 and 0, which cannot clash with notes because
        // those count from 1. Without notes the string stays empty and no part is written.
        if (!footnotes.empty())
            footnotes = std::string(kXmlDecl) + "<w:footnotes xmlns:w=\"" + kW + "\" xmlns:r=\"" + kR +
                        "\"><w:footnote w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/></w:r></w:p></w:footnote>"
                        "<w:footnote w:type=\"continuationSeparator\" w:id=\"0\"><w:p><w:r><w:continuationSeparator/></w:r></w:p>"
                        "</w:footnote>" + footnotes + "</w:footnotes>";
        // The section properties must be the last child of the body, with the references ahead of
        // the page size. Header and footer stand at half their margin: 1440 twips give 720.
        doc += "<w:sectPr>";
        if (header) doc += "<w:headerReference w:type=\"default\" r:id=\"rIdHeader\"/>";
        if (footer) doc += "<w:footerReference w:type=\"default\" r:id=\"rIdFooter\"/>";
        doc += "<w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"" + std::to_string(page.top) + "\" w:right=\"" +
               std::to_string(page.right) + "\" w:bottom=\"" + std::to_string(page.bottom) + "\" w:left=\"" +
               std::to_string(page.left) + "\" w:header=\"" + std::to_string(page.top / 2) + "\" w:footer=\"" +
               std::to_string(page.bottom / 2) + "\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";

        // The ids here must match those used in the body and the section properties, and the
        // targets must match the entry names below.
        std::string rels = kXmlDecl;
        rels += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                "<Relationship Id=\"rIdStyles\" Type=\"" + std::string(kR) + "/styles\" Target=\"styles.xml\"/>";
        if (header) rels += "<Relationship Id=\"rIdHeader\" Type=\"" + std::string(kR) + "/header\" Target=\"header1.xml\"/>";
        if (footer) rels += "<Relationship Id=\"rIdFooter\" Type=\"" + std::string(kR) + "/footer\" Target=\"footer1.xml\"/>";
        // `footnotes` has to be tested here and for the content types before it is moved into the
        // archive.
        if (!footnotes.empty())
            rels += "<Relationship Id=\"rIdNotes\" Type=\"" + std::string(kR) + "/footnotes\" Target=\"footnotes.xml\"/>";
        for (const Picture* pic : image_ids)
            rels += "<Relationship Id=\"rIdImg" + pic->id + "\" Type=\"" + std::string(kR) + "/image\" Target=\"media/" + pic->id + "." +
                    pic->ext() + "\"/>";
        rels += "</Relationships>";

        // Names the type of the parts by extension, with overrides for the XML parts that need a
        // more specific one. Optional parts are listed under the same conditions as their entries.
        std::string types = kXmlDecl;
        types += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                 "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                 "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                 "<Default Extension=\"png\" ContentType=\"image/png\"/>"
                 "<Default Extension=\"jpg\" ContentType=\"image/jpeg\"/>"
                 "<Override PartName=\"/word/document.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
                 "<Override PartName=\"/word/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
                 "<Override PartName=\"/docProps/core.xml\" ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>";
        if (!footnotes.empty())
            types += "<Override PartName=\"/word/footnotes.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.footnotes+xml\"/>";
        if (header)
            types += "<Override PartName=\"/word/header1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.header+xml\"/>";
        if (footer)
            types += "<Override PartName=\"/word/footer1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml\"/>";
        types += "</Types>";

        // The entry point of the package: a reader finds the main document and the properties
        // through these two relationships.
        std::string root_rels = kXmlDecl;
        root_rels += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                     "<Relationship Id=\"rId1\" Type=\"" + std::string(kR) + "/officeDocument\" Target=\"word/document.xml\"/>"
                     "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties\" Target=\"docProps/core.xml\"/>"
                     "</Relationships>";

        std::string core = kXmlDecl;
        core += "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\""
                " xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\">";
        // Empty metadata is left out instead of written as an empty element.
        if (!meta.title.empty()) core += "<dc:title>" + xml_escape(meta.title) + "</dc:title>";
        if (!meta.author.empty()) core += "<dc:creator>" + xml_escape(meta.author) + "</dc:creator>";
        if (!meta.description.empty()) core += "<dc:description>" + xml_escape(meta.description) + "</dc:description>";
        core += "</cp:coreProperties>";

        // The parts are moved in, so the strings must not be used after this. The content types
        // come first, as is usual for such packages.
        std::vector<ZipEntry> entries{{"[Content_Types].xml", std::move(types)},
                                      {"_rels/.rels", std::move(root_rels)},
                                      {"word/document.xml", std::move(doc)},
                                      {"word/_rels/document.xml.rels", std::move(rels)},
                                      {"word/styles.xml", styles_xml(styles, format.page_settings.font_family, language_tag(meta))},
                                      {"docProps/core.xml", std::move(core)}};
        if (!footnotes.empty()) entries.push_back({"word/footnotes.xml", std::move(footnotes)});
        if (header) entries.push_back({"word/header1.xml", zone_xml("hdr", format.page_settings.header, meta, page)});
        if (footer) entries.push_back({"word/footer1.xml", zone_xml("ftr", format.page_settings.footer, meta, page)});
        // PNG and JPEG are already compressed, so they are stored as they are. The bytes are
        // copied here from the view.
        for (const Picture* pic : image_ids) entries.push_back({"word/media/" + pic->id + "." + pic->ext(), std::string(pic->data), true});
        // The closing report, with the count equal to the total, also comes for a manuscript
        // without paragraphs.
        if (progress) progress({"render", paras.size(), paras.size()});
        return zip_archive(entries);
    }
};

}  // namespace

const ManuscriptRenderer& render_docx() {
    // Built on the first call, which C++ makes safe across threads. The object is const and has no
    // fields, so compiles can share it.
    static const DocxRenderer instance;
    return instance;
}

}  // namespace vantrel::compile_render
