#pragma once
// Reading another writing tool's project, or a book file, into a tree of titled documents that
// becomes a new project: format detection, the readers of each source format (EPUB, HTML, DOCX,
// a project bundle with its .scrivx file) and the records they share. Every function here keeps
// no state between calls and takes no lock, so parses may run on several threads at once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vantrel/doc_import/blocks.hpp"
#include "vantrel/doc_import/styles.hpp"

namespace vantrel::project_import {

/// The recognised kind of a source.
enum class ImportFormat : std::uint8_t { Scrivener, Epub, Html, Docx };

/// "scrivener", "epub", "html" or "docx": the names the front-end receives.
const char* import_format_name(ImportFormat format);

/// The error of the whole project-import road. what() is the display text.
class ImportError : public std::runtime_error {
public:
    enum class Kind { Unsupported, Io, Parse, Assemble };
    /// "unsupported or unrecognised file format".
    static ImportError unsupported();
    /// "I/O error: <system text>".
    static ImportError io(const std::string& system_text);
    /// "I/O error: <system text> (os error <n>)".
    static ImportError io(const std::error_code& ec);
    /// "parse error: <text>".
    static ImportError parse(const std::string& text);
    /// "assemble error: <text>".
    static ImportError assemble(const std::string& text);
    Kind kind() const noexcept { return kind_; }
    /// The carried cause without the variant's prefix (empty for Unsupported).
    const std::string& cause() const noexcept { return cause_; }

private:
    ImportError(Kind kind, std::string cause, const std::string& display)
        : std::runtime_error(display), kind_(kind), cause_(std::move(cause)) {}
    Kind kind_;
    std::string cause_;
};

/// One binder item of an imported tree: a document (Markdown body, no children) or a folder.
struct ImportNode {
    std::string title;
    std::string body;
    std::vector<ImportNode> children;
    bool is_document = true;
};

/// The result of a parse: the suggested project name and the top-level items in order.
struct ImportedProject {
    std::string name;
    std::vector<ImportNode> nodes;
    /// EPUB spine entries that were skipped: "spine item <idref>" or the entry's href.
    std::vector<std::string> skipped;
    /// The pictures the bodies show, each linked by its placeholder until the import stores it.
    std::vector<doc_import::ImageAsset> images;
    /// What the source held that the project does not: kind ("unsupported image", "footnote",
    /// "comment", "spine item") -> how many.
    std::map<std::string, std::size_t> left_out;
    /// The source's own title and author, when it names them (empty otherwise).
    std::string title, author;
};

/// One paragraph as the XHTML and DOCX readers produce it: its text with "**" and "*" emphasis
/// markers, and the heading level 1 to 6 when it is a heading.
struct ImportParagraph {
    std::string text;
    bool is_heading = false;
    int level = 0;

    bool operator==(const ImportParagraph&) const = default;
};

/// A document node with the given title and body and no children.
ImportNode new_document_node(std::string title, std::string body);

/// Classifies a source by its extension (lower-cased): htm/html, epub, docx (only when the file
/// is a ZIP archive holding "word/document.xml"), scriv/scrivx; otherwise a folder that directly
/// holds an entry with the extension "scrivx" (any ASCII case) is a bundle. Never fails: anything
/// unreadable gives none.
std::optional<ImportFormat> detect_import_format(const std::filesystem::path& path);

/// The last path component without its last extension when that is valid UTF-8 and not empty;
/// otherwise "Imported".
std::string file_stem_of(const std::filesystem::path& path);

/// Detects the format and runs its reader. Throws ImportError (Unsupported when nothing is
/// recognised).
ImportedProject parse_import_source(const std::filesystem::path& path);

/// How many nodes the list holds at every depth, folders and documents alike.
std::size_t count_import_nodes(const std::vector<ImportNode>& nodes);

/// The paragraphs joined with "\n\n"; a heading as `level` "#" characters, a space and its text.
/// Paragraphs with empty text at the start add nothing; every later one adds a separator.
std::string join_paragraphs_markdown(const std::vector<ImportParagraph>& paragraphs);

// ---- EPUB ----

/// The package document of an EPUB book.
struct OpfPackage {
    /// Manifest item id -> href, both as written; a later item with the same id wins.
    std::map<std::string, std::string> manifest;
    /// The itemref idrefs in document order (duplicates kept).
    std::vector<std::string> spine;
    /// The package title, white space trimmed.
    std::string title;
    /// The first creator (dc:creator), white space trimmed.
    std::string creator;
};

/// Reads a package document. Never fails: at the first XML syntax error what was gathered stays.
OpfPackage parse_epub_opf(std::string_view text);

/// The path up to and including its last "/"; empty when it has none.
std::string opf_base_dir(std::string_view opf_path);

/// The chapter's paragraphs without the first heading whose text equals `title` exactly; nothing
/// is left out when the title did not come from a heading (`title_from_heading` false).
std::vector<ImportParagraph> collect_body_paragraphs(const std::vector<ImportParagraph>& paragraphs,
                                                     const std::string& title, bool title_from_heading);

/// The percent-decoded, dot-segment-normalised form of an entry name ("OEBPS/../Text/a%20b.xhtml"
/// -> "Text/a b.xhtml"); none when ".." climbs above the archive's root or nothing changes.
std::optional<std::string> normalized_entry_name(std::string_view name);

/// Reads an EPUB book. Throws ImportError.
ImportedProject parse_epub_source(const std::filesystem::path& path, const std::string& stem);
/// The same for a book held in memory. Throws ImportError.
ImportedProject parse_epub_bytes(std::string_view bytes, const std::string& stem);

// ---- XHTML and HTML ----

/// What a class of a book's style sheets gives the text it marks.
struct CssClassStyle {
    std::optional<bool> bold, italic;
    /// The font size in points (relative sizes against a 12-point body); 0 when none is given.
    double size_pt = 0;
    /// The heading level the size makes of a paragraph set wholly in it (rank_css_headings); 0
    /// for none.
    int heading = 0;
};
/// Class name -> its style.
using CssClasses = std::map<std::string, CssClassStyle, std::less<>>;

/// Adds the rules of a style sheet whose selectors are plain classes (".c", "span.c", lists of
/// them) and that set font-style, font-weight or font-size; later rules win property by property.
void read_css_classes(std::string_view css, CssClasses& classes);
/// Gives the classes of 14 points or more heading levels: the largest size 1, the next 2, ...
/// (6 at most).
void rank_css_headings(CssClasses& classes);

/// The paragraphs of an XHTML or HTML document's body in document order, with emphasis, list and
/// quote markers. Never fails: reading stops at the first XML syntax error, keeping what was read.
/// Classes of `classes` (the book's style sheets) give emphasis, and a paragraph set wholly in a
/// heading-size class is a heading of its level. A picture (an "img" by its src, an SVG "image"
/// by its href) joins the text as the Markdown `picture` gives for it; without a picture reader
/// pictures leave nothing.
using PictureReader = std::function<std::string(std::string_view src)>;
std::vector<ImportParagraph> read_xhtml_paragraphs(std::string_view text, const CssClasses& classes = {},
                                                   const PictureReader& picture = {});

/// Reads an HTML file, split into documents at level-1 headings. Throws ImportError.
ImportedProject parse_html_source(const std::filesystem::path& path, const std::string& stem);

// ---- DOCX ----

/// The paragraphs of word/document.xml (Title and HeadingN styles as headings, bold and italic
/// runs as markers, also where a character or paragraph style of `styles` gives them, tabs and
/// breaks as characters). Throws std::runtime_error with the XML reader's message when the XML is
/// malformed.
std::vector<ImportParagraph> read_docx_paragraphs(std::string_view text, const doc_import::DocxStyles& styles = {});

/// Cuts the paragraphs into documents at every level-1 heading; other headings stay in the body
/// as "#" lines. Untitled parts are named after `stem` (with their number when there are several).
std::vector<ImportNode> split_docx_paragraphs(const std::vector<ImportParagraph>& paragraphs, const std::string& stem);

/// Reads a DOCX document. Throws ImportError.
ImportedProject parse_docx_source(const std::filesystem::path& path, const std::string& stem);

// ---- project bundles (.scriv folders with a .scrivx file) ----

/// One binder item as read from the .scrivx file.
struct ScrivenerItem {
    std::string uuid;
    std::string title;
    std::vector<ScrivenerItem> children;
    bool is_folder = false;
    bool is_text = false;
};

/// The top-level binder items of a .scrivx text. Never fails: at an XML error the items finished
/// so far remain.
std::vector<ScrivenerItem> read_scrivx_binder(std::string_view text);

/// Drops top-level items titled "Trash" (any ASCII case) and titles blank ones "Untitled".
std::vector<ScrivenerItem> normalize_scrivener_items(std::vector<ScrivenerItem> items);

/// Whether a binder item's UUID can name a folder: one plain path component (not empty, no "/",
/// "\" or NUL, not "." or "..").
bool is_plain_uuid_component(std::string_view uuid);

/// The node of one item (a folder, a document, or a folder led by the item's own document when a
/// text item has children); none for items of other types without children. An item whose text
/// cannot be read, whose UUID is no plain component, or whose content.rtf is reached through a
/// link leading out of the bundle, gets an empty body.
std::optional<ImportNode> convert_scrivener_item(const ScrivenerItem& item, const std::filesystem::path& bundle);

/// Reads a bundle folder or its .scrivx file. Throws ImportError.
ImportedProject parse_scrivener_source(const std::filesystem::path& path, const std::string& stem);

}  // namespace vantrel::project_import
