#pragma once
// Named styles of the package formats resolved to the three run properties the readers carry
// (bold, italic, strike): DOCX character and paragraph styles (word/styles.xml, with their
// basedOn chains) and OpenDocument automatic and named styles (content.xml and styles.xml, with
// their parent-style chains). Pure functions over the parts' text.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::doc_import {

/// Run properties a style sets; an unset one is inherited from what lies below it.
struct RunFlags {
    std::optional<bool> bold, italic, strike;
    /// This over `below`: every property set here wins, the others come from `below`.
    RunFlags over(const RunFlags& below) const {
        return {bold ? bold : below.bold, italic ? italic : below.italic, strike ? strike : below.strike};
    }
    bool operator==(const RunFlags&) const = default;
};

/// Style id (DOCX) or style name (OpenDocument) -> its properties with its whole chain of parents
/// applied.
using StyleFlags = std::map<std::string, RunFlags, std::less<>>;

/// The styles of a DOCX package's word/styles.xml, by family.
struct DocxStyles {
    StyleFlags character;  // w:type="character", named by w:rStyle
    StyleFlags paragraph;  // w:type="paragraph", named by w:pStyle
    /// The resolved properties of a style id, or nothing set when it is unknown.
    static RunFlags of(const StyleFlags& family, std::string_view id) {
        auto it = family.find(id);
        return it == family.end() ? RunFlags{} : it->second;
    }
};

/// Reads word/styles.xml. Malformed XML keeps what was read before the fault; a chain that
/// loops or names a missing parent ends there.
DocxStyles read_docx_styles(std::string_view styles_xml);

/// The styles of an OpenDocument part (content.xml or styles.xml), by family: "text" and
/// "paragraph". `named` holds the styles read earlier (styles.xml's, when content.xml is read)
/// that parents may name; the result holds those and the part's own, resolved.
struct OdfStyles {
    StyleFlags text;
    StyleFlags paragraph;
};
/// Adds the styles of one part to `styles`. False (with the XML reader's message) on malformed
/// XML; what was read before the fault is kept.
bool read_odf_styles(std::string_view part_xml, OdfStyles& styles, std::string& error);

}  // namespace vantrel::doc_import
