#pragma once
// RTF text to Markdown paragraphs, read by the single-document import's RTF reader for the text
// alone: bold and italic as emphasis markers, destinations (fonts, colours, style sheets,
// pictures, document information) dropped. Pure functions; safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::project_import {

/// The body text of an RTF document: paragraphs trimmed, empty ones removed, joined with "\n\n".
/// Every byte outside RTF's own escapes is read as one Windows-1252 character. Never fails.
std::string rtf_to_text(std::string_view rtf);

/// Moves `run` to the end of `paragraph` as Markdown: escaped so that it reads back as written,
/// wrapped in "~~" when struck through, then in "**" when bold and then in "*" when italic (the
/// white space at its ends outside the marks), unless it is white space only. Leaves `run` empty;
/// an empty run changes nothing.
void flush_run(std::string& run, std::string& paragraph, bool bold, bool italic, bool strike = false);

/// The code point a byte stands for in Windows-1252 text (0x80-0x9F by the windows-1252 table,
/// the five unassigned bytes mapping to themselves; every other byte to its own value).
char32_t windows1252_char(std::uint8_t byte);

}  // namespace vantrel::project_import
