/*
 * Reads the style definitions of DOCX and ODF XML and reduces each style to its bold, italic and
 * strike flags, with inheritance worked out. Both readers make one pass over the XML events and
 * collect raw styles by family, noting a parent only by name. They call resolve after the pass,
 * because a style may name a parent that is defined further on. The DOCX reader returns a new
 * result, while read_odf_styles adds to the caller's styles, so a later part can build on an
 * earlier one.
 */
#include "vantrel/doc_import/styles.hpp"

#include <vector>

#include "vantrel/doc_import/readers.hpp"

namespace vantrel::doc_import {

namespace {

struct RawStyle {
    RunFlags own;
    std::optional<std::string> parent;
};
using RawStyles = std::map<std::string, RawStyle, std::less<>>;

// Resolves every raw style into `out`: its own properties over those of its parent chain. A
// parent is looked up among the raw styles first, then among those already in `out`; a loop or
// a missing parent ends the chain.
void resolve(const RawStyles& raw, StyleFlags& out) {
    for (const auto& [name, style] : raw) {
        RunFlags flags = style.own;
        // Holds the names already visited, beginning with the style itself. If A is based on B and
        // B on A, the walk takes A, then B, and stops when A comes up again. The views point at
        // map keys, which stay valid because raw is not changed here.
        std::vector<std::string_view> seen{name};
        std::optional<std::string> parent = style.parent;
        while (parent) {
            bool looped = false;
            for (std::string_view s : seen) looped = looped || s == *parent;
            if (looped) break;
            if (auto it = raw.find(*parent); it != raw.end()) {
                // Ancestors are merged from the nearest outwards, so a nearer style wins over a
                // more distant one.
                flags = flags.over(it->second.own);
                seen.push_back(it->first);
                parent = it->second.parent;
                continue;
            }
            // A style found here was resolved by an earlier call and already contains its own
            // ancestors, so one merge finishes the chain.
            if (auto it = out.find(*parent); it != out.end()) flags = flags.over(it->second);
            break;
        }
        out[name] = flags;
    }
}

}  // namespace

DocxStyles read_docx_styles(std::string_view styles_xml) {
    RawStyles character, paragraph;
    RawStyles* family = nullptr;
    std::string id;
    RawStyle current;
    bool in_style = false, in_rpr = false;
    XmlPullReader r(styles_xml);
    XmlEvent ev;
    // A reading error ends the loop just as the end of the text does; styles completed before it
    // are still resolved and returned.
    while (r.next(ev) && ev.kind != XmlEventKind::End) {
        if (ev.kind == XmlEventKind::Text) continue;
        const std::string_view name = local_name(ev.name);
        const bool opens = ev.kind == XmlEventKind::StartTag, empty = ev.kind == XmlEventKind::EmptyTag;
        if (name == "style") {
            if (opens) {
                auto type = xml_attr(ev, "type");
                // Comparing optionals lets a missing attribute match neither family. Styles of
                // other types are read through with a null family and not stored.
                family = type == std::optional<std::string>("character")   ? &character
                         : type == std::optional<std::string>("paragraph") ? &paragraph
                                                                           : nullptr;
                id = xml_attr(ev, "styleId").value_or("");
                current = {};
                in_style = true;
            } else if (!empty) {
                // Stored at the end tag, when its child elements have been seen; a repeated id
                // replaces the earlier style. A self-closed style has no children to read and is
                // not stored.
                if (family && !id.empty()) (*family)[id] = std::move(current);
                family = nullptr;
                in_style = in_rpr = false;
            }
            continue;
        }
        if (!in_style) continue;
        if (name == "rPr" && !empty) {
            // Set by the start tag and cleared by the end tag; a self-closed rPr changes nothing.
            in_rpr = opens;
        } else if (name == "basedOn" && (opens || empty) && !in_rpr) {
            current.parent = xml_attr(ev, "val");
        } else if (in_rpr && (opens || empty)) {
            if (name == "b") current.own.bold = !toggle_is_off(ev);
            else if (name == "i") current.own.italic = !toggle_is_off(ev);
            else if (name == "strike") current.own.strike = !toggle_is_off(ev);
        }
    }
    DocxStyles out;
    resolve(character, out.character);
    resolve(paragraph, out.paragraph);
    return out;
}

bool read_odf_styles(std::string_view part_xml, OdfStyles& styles, std::string& error) {
    RawStyles text, paragraph;
    RawStyles* family = nullptr;
    std::string style_name;
    RawStyle current;
    bool ok = true;
    XmlPullReader r(part_xml);
    XmlEvent ev;
    for (;;) {
        // Unlike in the DOCX reader, a failure is reported to the caller. Styles gathered before
        // it are still resolved into styles, even though the result is false.
        if (!r.next(ev)) {
            error = r.error();
            ok = false;
            break;
        }
        if (ev.kind == XmlEventKind::End) break;
        if (ev.kind == XmlEventKind::Text) continue;
        const std::string_view name = local_name(ev.name);
        const bool opens = ev.kind == XmlEventKind::StartTag, empty = ev.kind == XmlEventKind::EmptyTag;
        // Styles come before the text; nothing after the body's start is a style.
        if (name == "body" && opens) break;
        if (name == "style") {
            // A self-closed style passes through both this block and the next: it is set up and
            // stored at once, since it can still carry a parent name.
            if (opens || empty) {
                auto fam = xml_attr(ev, "family");
                family = fam == std::optional<std::string>("text")        ? &text
                         : fam == std::optional<std::string>("paragraph") ? &paragraph
                                                                          : nullptr;
                style_name = xml_attr(ev, "name").value_or("");
                current = {};
                current.parent = xml_attr(ev, "parent-style-name");
            }
            if (!opens) {
                if (family && !style_name.empty()) (*family)[style_name] = std::move(current);
                // With family null, text-properties outside a style of the two wanted families are
                // ignored.
                family = nullptr;
            }
            continue;
        }
        if (name == "text-properties" && family && (opens || empty)) {
            // An absent attribute leaves the flag alone, while a present one sets it either way:
            // "700" gives true, "normal" and "500" give false.
            if (auto w = xml_attr(ev, "font-weight")) {
                const bool heavy = *w == "bold" || *w == "bolder" || *w == "600" || *w == "700" || *w == "800" || *w == "900";
                current.own.bold = heavy;
            }
            if (auto s = xml_attr(ev, "font-style")) current.own.italic = *s == "italic" || *s == "oblique";
            if (auto lt = xml_attr(ev, "text-line-through-style")) current.own.strike = *lt != "none";
        }
    }
    resolve(text, styles.text);
    resolve(paragraph, styles.paragraph);
    return ok;
}

}  // namespace vantrel::doc_import
