#pragma once
// The document model shared by the single-document readers (DOCX, ODT, HTML): blocks holding
// inline runs, the pictures taken out of the document, the report of what was found and left
// out, the readers' error, and the Markdown writer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::doc_import {

struct DocInline {
    enum class Kind : std::uint8_t { Text, Bold, Italic, Strike, Link, Image };
    Kind kind = Kind::Text;
    std::string text;                 // Text: the text; Link: the target; Image: the source
    std::string alt;                  // Image: the alternative text
    std::vector<DocInline> children;  // Bold, Italic, Strike, Link

    static DocInline make_text(std::string t) { return {Kind::Text, std::move(t), {}, {}}; }
    static DocInline wrap(Kind k, std::vector<DocInline> children) { return {k, {}, {}, std::move(children)}; }
    static DocInline link(std::string href, std::vector<DocInline> children) {
        return {Kind::Link, std::move(href), {}, std::move(children)};
    }
    static DocInline image(std::string src, std::string alt) { return {Kind::Image, std::move(src), std::move(alt), {}}; }
    bool operator==(const DocInline&) const = default;
};

struct DocBlock {
    enum class Kind : std::uint8_t { Heading, Paragraph, BulletList, OrderedList, BlockQuote, Image, Rule, Code };
    Kind kind = Kind::Paragraph;
    std::uint8_t level = 0;                    // Heading
    std::vector<DocInline> inlines;            // Heading, Paragraph
    std::vector<std::vector<DocBlock>> items;  // BulletList, OrderedList
    std::vector<DocBlock> blocks;              // BlockQuote
    std::string src, alt;                      // Image
    std::string code;                          // Code: preformatted lines as written, joined by line feeds

    static DocBlock heading(std::uint8_t level, std::vector<DocInline> inlines) {
        DocBlock b;
        b.kind = Kind::Heading;
        b.level = level;
        b.inlines = std::move(inlines);
        return b;
    }
    static DocBlock paragraph(std::vector<DocInline> inlines) {
        DocBlock b;
        b.inlines = std::move(inlines);
        return b;
    }
    static DocBlock list(bool ordered, std::vector<std::vector<DocBlock>> items) {
        DocBlock b;
        b.kind = ordered ? Kind::OrderedList : Kind::BulletList;
        b.items = std::move(items);
        return b;
    }
    static DocBlock quote(std::vector<DocBlock> blocks) {
        DocBlock b;
        b.kind = Kind::BlockQuote;
        b.blocks = std::move(blocks);
        return b;
    }
    static DocBlock image(std::string src, std::string alt) {
        DocBlock b;
        b.kind = Kind::Image;
        b.src = std::move(src);
        b.alt = std::move(alt);
        return b;
    }
    static DocBlock code_block(std::string lines) {
        DocBlock b;
        b.kind = Kind::Code;
        b.code = std::move(lines);
        return b;
    }
    static DocBlock rule() {
        DocBlock b;
        b.kind = Kind::Rule;
        return b;
    }
    bool operator==(const DocBlock&) const = default;
};

// A construct a reader met and could not carry into the blocks.
enum class DroppedKind : std::uint8_t {
    Table = 0,
    Footnote = 1,
    TrackedChange = 2,
    UnsupportedImage = 3,
    EmbeddedObject = 4,
    UnsupportedConstruct = 5,
};

// "table", "footnote", "tracked change", "unsupported image", "embedded object",
// "unsupported construct".
const char* dropped_kind_label(DroppedKind k);
std::vector<std::string> dropped_kind_names(const std::vector<DroppedKind>& kinds);

// One picture taken out of a document. Its placeholder stands for it in the blocks (and the
// Markdown) until it is stored: "placeholder:<n>⟧", n counting the document's pictures from 0.
struct ImageAsset {
    std::string bytes;
    std::string extension;  // lowercase, no dot
    std::string placeholder;
};
std::string image_placeholder(std::uint64_t index);

struct ImportReport {
    std::vector<DroppedKind> dropped;
    std::uint64_t headings = 0;
    std::uint64_t paragraphs = 0;
    std::uint64_t lists = 0;
    std::uint64_t images = 0;
};

struct DocumentRead {
    std::vector<DocBlock> blocks;  // never empty
    std::vector<ImageAsset> images;
    ImportReport report;
};

struct DocImportError {
    enum class Kind : std::uint8_t { Io, Invalid, Empty };
    Kind kind = Kind::Empty;
    std::string format;   // Invalid: "docx", "odt", ...
    std::string message;  // Io: the error's text; Invalid: the detail

    static DocImportError io(std::string m) { return {Kind::Io, {}, std::move(m)}; }
    static DocImportError invalid(std::string fmt, std::string m) { return {Kind::Invalid, std::move(fmt), std::move(m)}; }
    static DocImportError empty() { return {Kind::Empty, {}, {}}; }
    // "io error: …", "not a valid <format> file: …", "the document contains no content that could
    // be imported".
    std::string text() const;
};

// The outcome of a reader: the document or the error. (No std::expected: the readers also build
// with the fuzzing toolchain.)
struct DocReadResult {
    std::optional<DocumentRead> doc;
    DocImportError error;
    explicit operator bool() const { return doc.has_value(); }
};

// Pictures inside paragraphs become image blocks of their own, between the paragraph's parts.
std::vector<DocBlock> lift_images(const std::vector<DocBlock>& blocks);
// Adds the counts of the blocks to the report (dropped is not touched).
void count_blocks(ImportReport& report, const std::vector<DocBlock>& blocks);
// The common ending of every reader: lift, count, and Empty when nothing is left.
DocReadResult finish_document(std::vector<DocBlock> blocks, std::vector<ImageAsset> images,
                              std::vector<DroppedKind> dropped);
// Text as Markdown that reads back as that text: a backslash before each character the
// manuscript's Markdown reads as inline markup (backslash, backtick, "*", "_", "[", "]", "~",
// "|"), before a "&" that begins a character reference and a "<" that begins a tag, comment or
// automatic link.
std::string escape_markdown_text(std::string_view text);
// The text a piece of escaped Markdown stands for where it is shown as plain text (a title): a
// backslash before ASCII punctuation is dropped, the character kept.
std::string unescape_markdown_text(std::string_view markdown);
// Markdown (one paragraph) with the lines that would begin a heading, list item, quote or the
// like escaped: a backslash before a leading "-", ">", "<", "+ ", "#" run or line of "=", and
// between a leading number and its "." or ")". `first_line` false leaves the first line alone (it follows a marker).
std::string escape_line_starts(std::string_view markdown, bool first_line = true);
// Whether a paragraph's text stands for a scene break: three or more "*" and white space only.
bool is_scene_break_text(std::string_view text);
// The same test on a paragraph already written as Markdown (its asterisks escaped, emphasis
// marks left as they are).
bool is_scene_break_markdown(std::string_view markdown);
// What a paragraph that is a scene break is written as: the manuscript's rule.
inline constexpr std::string_view kSceneBreakMarkdown = "---";
// A paragraph of Markdown built from escaped runs, made ready to stand in a body: the rule when
// it is a scene break, else with the starts of its lines escaped (escape_line_starts).
std::string finish_markdown_paragraph(std::string_view paragraph);
// Appends a run of Markdown to a paragraph, marked "~~" (strike), then "**" (bold), then "*"
// (italic) around it, the white space at its ends left outside the marks; a run of white space
// only goes in unmarked.
void append_marked_markdown(std::string& paragraph, std::string_view markdown, bool bold, bool italic, bool strike);

// The blocks as Markdown text, ending with exactly one line feed (empty when there is nothing).
// Text is escaped so that it reads back as written (escape_markdown_text, escape_line_starts);
// neighbouring runs of one emphasis are written as one, with the spaces at their edges outside
// the marks, and emphasis of white space only is written plain.
std::string emit_markdown(const std::vector<DocBlock>& blocks);

}  // namespace vantrel::doc_import
