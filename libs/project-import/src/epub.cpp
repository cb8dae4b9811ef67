// EPUB books: the container, the package document, and one document per readable spine entry.
#include <vector>

#include "pictures.hpp"
#include "text_util.hpp"
#include "vantrel/doc_import/blocks.hpp"
#include "zip_text.hpp"
#include "vantrel/doc_import/xml_pull.hpp"
#include "vantrel/project_import/project_import.hpp"

namespace vantrel::project_import {
namespace fs = std::filesystem;
namespace xml = doc_import;

// Gathers the manifest (id to href) and the spine (ids in reading order) in one pass. The two are
// not matched here: read_epub looks up each spine id and skips the unknown ones.
OpfPackage parse_epub_opf(std::string_view text) {
    OpfPackage pkg;
    std::string title, creator;
    bool in_title = false, in_creator = false, seen_creator = false;
    xml::XmlOptions options;
    // End tags need not match their start tags, so a carelessly written package can still be read.
    options.check_end_names = false;
    // Void elements written without their slash ("<br>", "<img ...>") stay open to the reader,
    // so the open-element count of an ordinary page can grow with its length. Nothing here
    // recurses over that count, so the bound is the text's own size.
    options.max_depth = text.size() + 1;
    xml::XmlPullReader r(text, options);
    xml::XmlEvent ev;
    while (r.next(ev) && ev.kind != xml::XmlEventKind::End) {
        const bool start = ev.kind == xml::XmlEventKind::StartTag;
        const bool empty = ev.kind == xml::XmlEventKind::EmptyTag;
        if (start || empty) {
            const std::string_view local = xml::local_name(ev.name);
            if (local == "item") {
                auto id = xml::xml_attr_value(ev, "id");
                auto href = xml::xml_attr_value(ev, "href");
                // An item lacking either attribute is ignored; of two items with the same id the
                // later one wins.
                if (id && href) pkg.manifest[*id] = *href;
            } else if (local == "itemref") {
                if (auto idref = xml::xml_attr_value(ev, "idref")) pkg.spine.push_back(*idref);
            } else if (local == "title" && start) {
                // Only a start tag opens the collecting: an empty tag has no text and no end tag
                // that would close it again.
                in_title = true;
            } else if (local == "creator" && start && !seen_creator) {
                in_creator = true;
            }
        } else if (ev.kind == xml::XmlEventKind::EndTag) {
            const std::string_view local = xml::local_name(ev.name);
            if (local == "title") in_title = false;
            // Set at the end of the first creator, so that later ones are passed over and only one
            // author is kept.
            if (local == "creator" && in_creator) in_creator = false, seen_creator = true;
        } else if (ev.kind == xml::XmlEventKind::Text && in_title) {
            title += ev.text;
        } else if (ev.kind == xml::XmlEventKind::Text && in_creator) {
            creator += ev.text;
        }
    }
    pkg.title = std::string(platform::utf8::trim(title));
    pkg.creator = std::string(platform::utf8::trim(creator));
    return pkg;
}

// The slash stays on, so an href can be appended directly: "OEBPS/content.opf" gives "OEBPS/", and
// a path without a folder gives "". Also used on a chapter's path to resolve its pictures.
std::string opf_base_dir(std::string_view opf_path) {
    const auto slash = opf_path.rfind('/');
    if (slash == std::string_view::npos) return "";
    return std::string(opf_path.substr(0, slash + 1));
}

// Leaves out the heading that became the document's title, so it does not appear twice. Only the
// first match goes; a later heading with the same text stays.
std::vector<ImportParagraph> collect_body_paragraphs(const std::vector<ImportParagraph>& paragraphs,
                                                     const std::string& title, bool title_from_heading) {
    std::vector<ImportParagraph> out;
    out.reserve(paragraphs.size());
    // Starts as done when the title was made up ("Chapter 3"), so a real heading that happens to
    // read the same is kept.
    bool left_out = !title_from_heading;
    for (const ImportParagraph& p : paragraphs) {
        if (!left_out && p.is_heading && p.text == title) {
            left_out = true;
            continue;
        }
        out.push_back(p);
    }
    return out;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The second spelling to try when an entry is not found as written:
// "OEBPS/Text/../Images/a%20b.png" becomes "OEBPS/Images/a b.png". Gives none when nothing is left
// or the result equals `name`, as a second lookup would be pointless.
std::optional<std::string> normalized_entry_name(std::string_view name) {
    std::string decoded;
    decoded.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Both digits must lie within the name. A percent sign without two hex digits after it is
        // kept as a plain character.
        if (name[i] == '%' && i + 2 < name.size()) {
            const int hi = hex_digit(name[i + 1]), lo = hex_digit(name[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // For "%20" this is 2 * 16 + 0 = 32, a space.
                decoded.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        decoded.push_back(name[i]);
    }
    // Resolve "." and ".." segments; climbing above the archive's root gives none.
    std::vector<std::string_view> parts;
    // Splitting comes after decoding, so an escaped slash or dot counts as a real one and "%2e%2e"
    // is held to the same root check. The segments are views into `decoded`, which must not change
    // from here on.
    std::string_view rest = decoded;
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view seg = rest.substr(0, slash);
        if (seg == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out.append(parts[i]);
    }
    if (out.empty() || out == name) return std::nullopt;
    return out;
}

namespace {

// The common path of the file and memory imports: container, package, style sheets, then the
// chapters in spine order. An archive that failed to open arrives empty, with the reason in
// `zerr`. Failures in the container or package end the import; an unreadable sheet or chapter does
// not.
ImportedProject read_epub(std::optional<xml::ZipArchive> archive, const xml::ZipError& zerr, const std::string& stem) {
    if (!archive) {
        if (zerr.kind == xml::ZipErrorKind::Io) throw ImportError::io(zerr.message);
        throw ImportError::parse(zerr.message);
    }
    const std::string container = read_zip_entry_text(*archive, "META-INF/container.xml");

    std::optional<std::string> opf_path;
    {
        xml::XmlPullReader r(container);
        xml::XmlEvent ev;
        while (r.next(ev) && ev.kind != xml::XmlEventKind::End) {
            if ((ev.kind == xml::XmlEventKind::StartTag || ev.kind == xml::XmlEventKind::EmptyTag) &&
                xml::local_name(ev.name) == "rootfile") {
                if (auto full = xml::find_attribute(ev, "full-path")) {
                    opf_path = std::move(*full);
                    // The first rootfile that has a full-path decides; further ones are ignored.
                    break;
                }
            }
        }
    }
    if (!opf_path) throw ImportError::parse("epub: no OPF rootfile in container.xml");

    const OpfPackage pkg = parse_epub_opf(read_zip_entry_text(*archive, *opf_path));
    const std::string base = opf_base_dir(*opf_path);

    // The book's style sheets: classes that mark emphasis and headings (the way the common office
    // suite writes a book). A sheet that cannot be read gives nothing.
    CssClasses classes;
    // The sheets of the whole book are merged into one set of classes, which is then applied to
    // every chapter, whichever sheets that chapter links.
    for (const auto& [id, href] : pkg.manifest) {
        if (!detail::ascii_lower(href).ends_with(".css")) continue;
        std::string entry = base + href;
        if (!archive->has_entry(entry))
            if (auto alt = normalized_entry_name(entry); alt && archive->has_entry(*alt)) entry = std::move(*alt);
        try {
            read_css_classes(read_zip_entry_text(*archive, entry), classes);
        } catch (const ImportError&) {
        }
    }
    // Only after the last sheet, since a size's heading level depends on all the other sizes.
    rank_css_headings(classes);

    ImportedProject out;
    std::size_t n = 0;
    for (const std::string& idref : pkg.spine) {
        // Counted before anything can be skipped, so a made-up title keeps its place in the spine:
        // with the second entry unreadable, the third is still "Chapter 3".
        ++n;
        auto item = pkg.manifest.find(idref);
        if (item == pkg.manifest.end()) {
            out.skipped.push_back("spine item " + idref);
            continue;
        }
        std::string entry = base + item->second;
        // The name as written first; only when the archive has no such entry, the name with its
        // percent-escapes decoded and its dot segments resolved.
        if (!archive->has_entry(entry)) {
            if (auto alt = normalized_entry_name(entry); alt && archive->has_entry(*alt)) entry = std::move(*alt);
        }
        std::string text;
        try {
            text = read_zip_entry_text(*archive, entry);
        } catch (const ImportError&) {
            // Noted by its href and left behind; the import fails only if no chapter at all
            // remains.
            out.skipped.push_back(item->second);
            continue;
        }
        // A picture's src is relative to its chapter; the query and fragment name no entry.
        const std::string dir = opf_base_dir(entry);
        // Holds `dir` and `out` by reference, so it is valid only within this turn of the loop.
        const PictureReader picture = [&](std::string_view src) {
            return detail::keep_named_picture(out, src, [&](std::string_view rel) -> std::optional<std::string> {
                // In a chapter under "OEBPS/Text/", the src "../Images/a.png#x" becomes
                // "OEBPS/Text/../Images/a.png"; the lookup below then resolves the dots to
                // "OEBPS/Images/a.png".
                std::string name = dir + std::string(rel.substr(0, rel.find_first_of("?#")));
                if (!archive->has_entry(name)) {
                    auto alt = normalized_entry_name(name);
                    // Answering none makes keep_named_picture count the picture as left out.
                    if (!alt || !archive->has_entry(*alt)) return std::nullopt;
                    name = std::move(*alt);
                }
                xml::ZipError err;
                return archive->read(name, err);
            });
        };
        const std::vector<ImportParagraph> paragraphs = read_xhtml_paragraphs(text, classes, picture);
        std::string title;
        bool from_heading = false;
        // Only the first heading is considered. If it is blank the search still ends, and the
        // chapter gets a numbered title.
        for (const ImportParagraph& p : paragraphs) {
            if (!p.is_heading) continue;
            if (!detail::is_blank(p.text)) {
                title = p.text;
                from_heading = true;
            }
            break;
        }
        if (!from_heading) title = "Chapter " + std::to_string(n);
        // The title is compared with the headings in its escaped Markdown form, so it may be
        // unescaped only after this step.
        std::string body = join_paragraphs_markdown(collect_body_paragraphs(paragraphs, title, from_heading));
        // The title is shown as text, not read as Markdown.
        out.nodes.push_back(new_document_node(doc_import::unescape_markdown_text(title), std::move(body)));
    }
    if (out.nodes.empty()) throw ImportError::parse("epub: no readable spine items");
    // The stem stands in for a blank title in the name only; `out.title` stays as the book gave
    // it.
    out.name = detail::is_blank(pkg.title) ? stem : pkg.title;
    out.title = pkg.title;
    out.author = pkg.creator;
    if (!out.skipped.empty()) detail::count_left_out(out, "spine item", out.skipped.size());
    return out;
}

}  // namespace

ImportedProject parse_epub_source(const fs::path& path, const std::string& stem) {
    xml::ZipError zerr;
    auto archive = xml::ZipArchive::open_file(path, zerr);
    // No check here: read_epub turns a failed open into the matching ImportError.
    return read_epub(std::move(archive), zerr, stem);
}

ImportedProject parse_epub_bytes(std::string_view bytes, const std::string& stem) {
    xml::ZipError zerr;
    auto archive = xml::ZipArchive::open_memory(bytes, zerr);
    return read_epub(std::move(archive), zerr, stem);
}

}  // namespace vantrel::project_import
