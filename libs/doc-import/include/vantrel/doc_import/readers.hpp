#pragma once
// The single-document readers: each turns a file's bytes into document blocks (or, for RTF,
// straight into a Markdown body), with the pictures it carries and a report.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/doc_import/blocks.hpp"
#include "vantrel/doc_import/xml_pull.hpp"
#include "vantrel/doc_import/zip_reader.hpp"

namespace vantrel::doc_import {

// A Word document (.docx). Format name "docx" in Invalid errors.
DocReadResult read_docx_document(std::string_view bytes);
// An OpenDocument text (.odt). Format name "odt" in Invalid errors.
DocReadResult read_odt_document(std::string_view bytes);
// An HTML file: decoded as UTF-8 (invalid sequences replaced), parsed into a tree, walked into
// blocks (pictures from Base64 data URLs are taken out). Fails only with Empty.
DocReadResult read_html_document(std::string_view bytes);

// The deepest element nesting the HTML walk follows; below it an element's text is read flat.
inline constexpr std::size_t kHtmlWalkDepth = 256;
// The deepest nesting of elements handed to the HTML parser: deeper start tags (and the end tags
// that would close them) are taken out before parsing, their text kept, so that the parser's
// work stays in proportion to the length of the file.
inline constexpr std::size_t kHtmlParseDepth = 2 * kHtmlWalkDepth;
// HTML text with the start tags that would nest elements deeper than `max_depth` taken out, and
// the end tags without an element left to close once the limit was reached; none when nothing
// needed taking out. Elements whose end the parser supplies (p, li, td, ...), void elements,
// comments and the content of script, style and the like do not count.
std::optional<std::string> bound_html_nesting(std::string_view text, std::size_t max_depth);

// Standard Base64 with its "=" padding, nothing else (no white space); false on anything else.
bool decode_base64(std::string_view in, std::string& out);

// Shared by the package readers.
// Relationship id -> target of a package's relationships part (e.g. "word/_rels/document.xml.rels");
// empty when the part is missing or unreadable, what was read before an XML fault otherwise.
using RelMap = std::map<std::string, std::string, std::less<>>;
RelMap read_relationships(ZipArchive& zip, const std::string& entry);
// The package entry a DOCX relationship target of the main text names ("media/a.png" ->
// "word/media/a.png").
std::string picture_entry_name(std::string_view target);
// Heading level of a paragraph style id ("Title" → 1, "Heading2" → 2, ...), or none.
std::optional<std::uint8_t> heading_level_of_style(std::string_view style_id);
// True when the element's `val` attribute is exactly "0", "off", "none" or "false".
bool toggle_is_off(const XmlEvent& ev);
// Reads a picture entry of a package; on success appends the asset (its placeholder numbered by
// `next_index`, which then grows) and gives the Image inline. A missing or unreadable entry gives
// none and uses no number.
std::optional<DocInline> extract_zip_image(ZipArchive& zip, const std::string& entry_name, std::uint64_t& next_index,
                                           std::vector<ImageAsset>& images);

// What the RTF reader gives: the Markdown body with its picture placeholders, the pictures, the
// dropped items and the counts.
struct RtfDocument {
    std::string body;
    std::vector<ImageAsset> images;
    std::vector<std::string> dropped;
    std::uint64_t paragraphs = 0;
};
// What a reading of RTF keeps beyond the text.
enum class RtfReading {
    // The whole document: pictures as placeholders, headings from the style sheet's heading styles
    // and from outline levels, footnotes left out of the body and reported.
    Document,
    // The body text alone: pictures passed over, every paragraph plain text, a footnote's text
    // kept where it stands.
    Text,
};
// Reads RTF bytes (scanned byte by byte; bytes of 0x80 and above are Windows-1252 characters;
// in a file that is valid UTF-8, a "\'" whose two bytes are no hexadecimal number and end inside
// a multi-byte character takes the rest of that character with it). Gives none when the
// document holds neither text nor a kept picture. Pure; safe from any thread.
std::optional<RtfDocument> read_rtf_document(std::string_view bytes, RtfReading reading = RtfReading::Document);
// Moves the run to the end of the paragraph as Markdown: escaped, and marked struck, bold and/or
// italic unless it is blank (append_marked_markdown). Leaves the run empty.
void flush_rtf_run(std::string& run, std::string& paragraph, bool bold, bool italic, bool strike = false);
// A paragraph's text gathered run by run: the run goes on while the formatting of the text stays
// the same, so that neighbouring runs of one emphasis are marked once ("*being created*", never
// "*being**created*"), and is written (flush_rtf_run) when text of other formatting comes and at
// the paragraph's end.
struct MarkdownRunJoiner {
    std::string run;
    bool bold = false, italic = false, strike = false;
    // Readies the run for text of this formatting, writing the run so far when it differs.
    void begin(std::string& paragraph, bool b, bool i, bool s = false) {
        if (!run.empty() && (b != bold || i != italic || s != strike)) flush(paragraph);
        bold = b;
        italic = i;
        strike = s;
    }
    void flush(std::string& paragraph) { flush_rtf_run(run, paragraph, bold, italic, strike); }
};

}  // namespace vantrel::doc_import
