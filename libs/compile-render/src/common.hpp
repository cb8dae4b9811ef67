#pragma once
// What the three renderers share: the paragraph model cut from the assembled blocks, XML text
// escaping, header and footer placeholders, the page geometry with its clamps, and a ZIP writer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/compile_service/assembly.hpp"
#include "vantrel/compile_service/format.hpp"
#include "vantrel/compile_service/markdown.hpp"
#include "vantrel/compile_service/pipeline.hpp"
#include "vantrel/compile_service/separators.hpp"
#include "vantrel/platform/archive.hpp"

namespace vantrel::compile_render {

using compile_service::CompileFormat;
using compile_service::CompileStyle;
using compile_service::InlineRun;
using compile_service::ManuscriptBlock;
using compile_service::ManuscriptMeta;
using compile_service::ParagraphAlign;
using compile_service::ProgressFn;

/// A picture to embed: a separator's or one a document shows.
struct Picture {
    /// Unique within the book, fit for a file name.
    std::string id;
    /// PNG or JPEG bytes, owned by the blocks or the separator table.
    std::string_view data;
    bool jpeg = false;
    std::uint32_t width = 0, height = 0;
    std::string alt;
    const char* ext() const { return jpeg ? "jpg" : "png"; }
    const char* media_type() const { return jpeg ? "image/jpeg" : "image/png"; }
};

/// One paragraph-level item of the manuscript as every renderer lays it out.
struct Para {
    enum class Kind : std::uint8_t { Body, Heading, Quote, Bullet, Numbered, Code, Separator, Blank, PageBreak, Image, Note };
    Kind kind = Kind::Body;
    /// Heading: 1 to 6 (levels outside are clamped).
    int level = 0;
    /// Numbered: its number within its run of numbered items, from 1. Note: the note's number.
    int number = 0;
    std::optional<ParagraphAlign> align;
    std::vector<InlineRun> runs;
    /// Image: the picture (always set for an Image item). A picture inside a paragraph stands
    /// between its two parts.
    std::optional<Picture> image;
    /// Index of the block it came from.
    std::size_t block = 0;
};

/// The paragraphs of the blocks, in order. Unknown separator pictures are left out (logged). The
/// notes of a Markdown block follow its last paragraph, in the order of their numbers (which run
/// through the whole book); a matched mark's run carries the number in `note` and `text`, an
/// unmatched mark is plain text as written.
std::vector<Para> paragraphs_of(const std::vector<ManuscriptBlock>& blocks);

/// Text fit for XML 1.0 character data and attributes: &, <, >, " escaped; characters XML does not
/// allow (most controls, surrogates, U+FFFE/U+FFFF) and bytes that are not UTF-8 dropped.
std::string xml_escape(std::string_view text);
/// The book's language tag: the metadata's when it is a plain tag (letters, digits and "-", 2 to
/// 35 characters, starting with a letter), else "en".
std::string language_tag(const ManuscriptMeta& meta);
/// Appends xml_escape(text).
void xml_append(std::string& out, std::string_view text);

/// A header or footer zone cut into text and page-number placeholders. "<$p>" and "{page}" are
/// the page number, "<$total>" and "{total}" the page count; "{title}", "{author}", "{date}" and
/// the metadata tokens ("<$projecttitle>", "<$author>", ...) are replaced by the metadata.
struct ZonePiece {
    enum class Kind : std::uint8_t { Text, Page, Total };
    Kind kind = Kind::Text;
    std::string text;
};
std::vector<ZonePiece> zone_pieces(std::string_view zone, const ManuscriptMeta& meta);

/// The page in points, with the format's settings clamped so layout always ends: A4, margins at
/// least 0 and small enough to leave a text block of at least 10 mm each way, a font size of 1 pt
/// up to half the text block's height (1000 pt at most) and a line height factor of 0.1 to 20 that
/// keeps a line of the largest heading on the page (anything not finite takes the default).
struct PageGeometry {
    double width = 595.2756, height = 841.8898;
    double top = 72, bottom = 72, left = 72, right = 72;
    double font_size = 12;
    double line_height = 1.5;
    double text_width() const { return width - left - right; }
    double text_height() const { return height - top - bottom; }
};
PageGeometry page_geometry(const compile_service::PagedProfile& page);

/// Entries of a ZIP archive built in memory, written in order. `stored` entries are not
/// compressed. Throws CompileError on failure.
using ZipEntry = platform::ZipMemoryEntry;
std::string zip_archive(const std::vector<ZipEntry>& entries);

}  // namespace vantrel::compile_render
