#pragma once
// The paragraphs of a DOCX text part (word/document.xml, or a notes part), read once for both
// importers: each paragraph's heading level and list mark, and its runs with their resolved
// bold, italic and strike, in document order with the places of links, pictures and note marks.
// What becomes of those places is the caller's, through the hooks. Pure apart from the hooks;
// safe from any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/doc_import/styles.hpp"

namespace vantrel::doc_import {

/// One piece of a paragraph, in document order.
struct DocxPiece {
    enum class Kind {
        Text,       // a run's text (tabs and breaks as characters) with its formatting
        LinkStart,  // a hyperlink begins; `text` is its relationship id, `token` 1 when it has one, else 0
        LinkEnd,    // the hyperlink ends
        Mark,       // what a hook gave for a picture or a note's mark: `token` names it
    };
    Kind kind = Kind::Text;
    std::string text;
    bool bold = false, italic = false, strike = false;
    std::size_t token = 0;
};

/// A paragraph as read: a text box's paragraphs come before the paragraph that anchors them.
struct DocxParagraph {
    std::uint8_t heading = 0;  // 1-6 from its style (heading_level_of_style), 0 for none
    bool list_item = false;    // it carries numbering properties
    std::vector<DocxPiece> pieces;
    std::string note_id;       // in a notes part: the id of the note it belongs to
};

/// What the caller does with the places that are not text. A hook left empty passes its place
/// over. A hook that gives a token adds a Mark piece at that place; one that gives none adds
/// nothing. Hooks run in document order as the places are read.
struct DocxHooks {
    std::function<std::optional<std::size_t>(std::string_view rel_id)> picture;                 // a:blip r:embed
    std::function<std::optional<std::size_t>(std::string_view id, bool endnote)> note;           // a note's mark
    std::function<void()> comment;                                                                 // a comment's mark
    /// When set, tables, tracked deletions and insertions are passed over whole and reported by
    /// their element's local name ("tbl", "del", "ins"); when empty, their text is read.
    std::function<void(std::string_view element)> skipped;
    /// A notes part (word/footnotes.xml, word/endnotes.xml): each paragraph carries its note's
    /// id, and the separators (notes whose type is other than "normal") are passed over.
    bool notes_part = false;
};

/// The paragraphs of a DOCX text part. Alternate content is read by its first choice (the
/// fallback is passed over). False, with the XML reader's message in `error`, on malformed XML
/// (`out` then holds what was read before the fault).
bool read_docx_body(std::string_view xml, const DocxStyles& styles, const DocxHooks& hooks,
                    std::vector<DocxParagraph>& out, std::string& error);

}  // namespace vantrel::doc_import
