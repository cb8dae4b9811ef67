/*
 * Derives heading levels from style names, reads relationship parts and takes pictures out of a
 * zip package. The functions keep no state of their own; the picture counter and image list belong
 * to the caller. Failed lookups give an empty result, not an error message.
 */
#include "vantrel/doc_import/readers.hpp"
#include "vantrel/doc_import/text.hpp"
#include "vantrel/platform/utf8.hpp"

namespace vantrel::doc_import {

std::optional<std::uint8_t> heading_level_of_style(std::string_view style_id) {
    std::string id = to_lower_unicode(style_id);
    if (id == "title") return 1;
    std::string_view v = id;
    if (!v.starts_with("heading") || v.size() == 7) return std::nullopt;
    unsigned value = 0;
    bool any = false;
    for (char c : v.substr(7)) {
        // Characters other than digits are passed over, so "Heading 2" gives 2. Results are
        // clamped to 1 to 6, but a number above 255 gives no level at all.
        if (c < '0' || c > '9') continue;
        any = true;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
    }
    if (!any) return std::nullopt;
    if (value == 0) return 1;
    if (value > 6) return 6;
    return static_cast<std::uint8_t>(value);
}

RelMap read_relationships(ZipArchive& zip, const std::string& entry) {
    RelMap rels;
    ZipError err;
    auto text = zip.read_text(entry, err);
    if (!text) return rels;
    XmlPullReader r(*text);
    XmlEvent ev;
    // Malformed XML ends the loop, and the relationships read before it are kept.
    while (r.next(ev) && ev.kind != XmlEventKind::End) {
        if (ev.kind != XmlEventKind::StartTag && ev.kind != XmlEventKind::EmptyTag) continue;
        if (local_name(ev.name) != "Relationship") continue;
        std::optional<std::string> id, target;
        for (const auto& a : ev.attributes) {
            if (!id && a.name == "Id") id = decode_references(platform::utf8::lossy(a.raw_value));
            if (!target && a.name == "Target") target = decode_references(platform::utf8::lossy(a.raw_value));
        }
        // Entries lacking either attribute are skipped; a repeated Id keeps the last target.
        if (id && target) rels[*id] = *target;
    }
    return rels;
}

std::string picture_entry_name(std::string_view target) {
    if (target.starts_with("/word/")) return "word/" + std::string(target.substr(6));
    if (target.starts_with("word/")) return std::string(target);
    while (target.starts_with("./")) target.remove_prefix(2);
    return "word/" + std::string(target);
}

bool toggle_is_off(const XmlEvent& ev) {
    // A missing attribute means the toggle is on.
    auto v = xml_attr(ev, "val");
    return v && (*v == "0" || *v == "off" || *v == "none" || *v == "false");
}

std::optional<DocInline> extract_zip_image(ZipArchive& zip, const std::string& entry_name, std::uint64_t& next_index,
                                           std::vector<ImageAsset>& images) {
    ZipError err;
    auto bytes = zip.read(entry_name, err);
    if (!bytes) return std::nullopt;
    std::string_view last = entry_name;
    std::size_t sep = last.find_last_of("/\\");
    // The folder is cut off first, so a dot in its name is not taken for the extension's.
    if (sep != std::string_view::npos) last = last.substr(sep + 1);
    std::string ext = "png";
    std::size_t dot = last.rfind('.');
    if (dot != std::string_view::npos) ext = to_lower_unicode(last.substr(dot + 1));
    ImageAsset asset{std::move(*bytes), std::move(ext), image_placeholder(next_index)};
    // Advanced only after a successful read, so failed pictures use up no number.
    ++next_index;
    DocInline in = DocInline::image(asset.placeholder, "");
    images.push_back(std::move(asset));
    return in;
}

}  // namespace vantrel::doc_import
