#pragma once
// A small, lenient XML pull tokenizer for the import readers (DOCX, ODT, EPUB packages, XHTML,
// project files of other writing tools).
//
// What it does, and deliberately does not do:
// - No DTD processing and no entity expansion. Only the five predefined entities (amp, lt, gt,
//   quot, apos) and numeric character references (&#NN; &#xHH;) are decoded. Any other named
//   reference such as &nbsp; is well-formed but contributes nothing, and is no error (unless the
//   `xhtml_entities` option asks for the named references of XHTML). A numeric
//   reference to a code point that is not a character (0, a surrogate, above U+10FFFF) also
//   contributes nothing.
// - Tokenising is strict where it matters: a "&" must begin a reference ("&name;", "&#NN;",
//   "&#xHH;"), a "<" must begin markup, tags, comments, CDATA sections, processing instructions
//   and the document type must be terminated. Any of these faults is an error.
// - Empty-element tags ("<br/>") are their own event kind; they are not expanded into a start and
//   an end. "<br>" is an ordinary start tag, and leaving it unclosed is no error.
// - Comments, CDATA sections, processing instructions, the XML declaration and the document
//   type (with its internal subset) are skipped: they produce no event at all, but they do end
//   the current text run, so "a<!--x-->b" gives two text events.
// - Text is reported unchanged: nothing trimmed, white space not collapsed. Text events are never
//   empty.
// - End tags: an end tag when no element is open is always an error. Whether the end tag must
//   name the innermost open element is an option (on by default).
// - Depth bound: a start tag that would open more than `max_depth` elements is an error.
// - End of input with elements still open is not an error; the reader reports End.
// - A UTF-8 byte order mark at the very start is skipped. Input is taken as bytes; invalid UTF-8
//   is passed through in text and names (attribute helpers replace it, see below).
//
// Usage:
//   XmlPullReader r(text);                 // or XmlPullReader r(text, {.check_end_names = false});
//   XmlEvent ev;
//   while (r.next(ev)) {                   // false: syntax error, see r.error()
//       if (ev.kind == XmlEventKind::End) break;
//       if (ev.kind == XmlEventKind::Start && local_name(ev.name) == "p") ...
//   }
// The event's views point into the input text, which must outlive the reader; `ev.text` is
// owned by the event and reused by the next call.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/platform/utf8.hpp"

namespace vantrel::doc_import {

enum class XmlEventKind {
    StartTag,  // <name ...>
    EndTag,    // </name>
    EmptyTag,  // <name .../>
    Text,      // character data between two pieces of markup, references decoded
    End,       // end of input
};

// One attribute as written in the tag: full name (prefix included) and the raw value between the
// quotes, references not decoded.
struct XmlAttribute {
    std::string_view name;
    std::string_view raw_value;
};

struct XmlEvent {
    XmlEventKind kind = XmlEventKind::End;
    std::string_view name;                  // tags: the full name as written (e.g. "w:p")
    std::vector<XmlAttribute> attributes;   // start and empty tags, in order; malformed ones left out
    std::string text;                       // Text: the decoded character data
};

struct XmlOptions {
    // An end tag must name the innermost open element (strict XML). When off, any end tag closes
    // the innermost open element. In both modes an end tag with nothing open is an error.
    bool check_end_names = true;
    // The most elements that may be open at once. Real documents stay far below it; it keeps the
    // nesting of what the readers build (and so the work of writing it out) bounded.
    std::size_t max_depth = 256;
    // Named references of XHTML 1.0 ("&nbsp;", "&eacute;", "&mdash;", ...) give their character,
    // as a page's text means them; off, only the five predefined entities are decoded.
    bool xhtml_entities = false;
};

// The character of a named reference of XHTML 1.0 (the name without "&" and ";"), or none.
std::optional<char32_t> xhtml_named_character(std::string_view name);

class XmlPullReader {
public:
    explicit XmlPullReader(std::string_view text, XmlOptions options = {});

    // Reads the next event into `ev`. Gives false on a syntax error (the reader then stays in
    // error and `error()` describes it); after End every further call gives End again.
    bool next(XmlEvent& ev);

    const std::string& error() const { return error_; }
    // Elements open now (after the last event).
    std::size_t depth() const { return open_.size(); }
    // Byte offset of the reader in the input.
    std::size_t position() const { return pos_; }

private:
    bool fail(std::string message);
    bool read_markup(XmlEvent& ev, bool& produced);
    bool read_tag(XmlEvent& ev);
    bool read_end_tag(XmlEvent& ev);
    bool skip_until(std::string_view terminator, const char* what);
    bool skip_doctype();

    std::string_view in_;
    XmlOptions options_;
    std::size_t pos_ = 0;
    std::vector<std::string_view> open_;
    std::string error_;
    bool failed_ = false;
};

// The part of a qualified name after its first ":"; the whole name when there is none (and empty
// when ":" is the last character). "w:p" -> "p", "a:b:c" -> "b:c".
std::string_view local_name(std::string_view name);

// Decodes the references of a piece of text or an attribute value: the five predefined entities
// and numeric references give their character, other well-formed named references give nothing.
// Gives none when the text holds a "&" that does not begin a well-formed reference.
std::optional<std::string> decode_references(std::string_view raw);

// The raw value of the first attribute whose full name equals `full_name` exactly (prefix
// included), references not decoded, invalid UTF-8 replaced.
std::optional<std::string> find_attribute(const XmlEvent& ev, std::string_view full_name);
// Same rule as find_attribute (exact full name, raw value).
std::optional<std::string> xml_attr_value(const XmlEvent& ev, std::string_view full_name);
// The decoded value of the first attribute whose local name equals `local`: invalid UTF-8
// replaced, predefined entities and numeric references decoded, other references dropped. An
// attribute whose value holds a malformed reference is passed over.
std::optional<std::string> xml_attr(const XmlEvent& ev, std::string_view local);

}  // namespace vantrel::doc_import
