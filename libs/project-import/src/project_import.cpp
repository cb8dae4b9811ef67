// The shared records, format detection, the dispatch by format and the HTML and DOCX splits.
#include "vantrel/project_import/project_import.hpp"

#include <algorithm>

#include "pictures.hpp"
#include "text_util.hpp"
#include "vantrel/doc_import/blocks.hpp"
#include "vantrel/doc_import/zip_reader.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/utf8.hpp"

namespace vantrel::project_import {
namespace fs = std::filesystem;

// Each case returns, so the empty string after the switch is reached only by a value outside the
// four enumerators.
const char* import_format_name(ImportFormat format) {
    switch (format) {
        case ImportFormat::Scrivener: return "scrivener";
        case ImportFormat::Epub: return "epub";
        case ImportFormat::Html: return "html";
        case ImportFormat::Docx: return "docx";
    }
    return "";
}

ImportError ImportError::unsupported() {
    return ImportError(Kind::Unsupported, "", "unsupported or unrecognised file format");
}
ImportError ImportError::io(const std::string& system_text) {
    return ImportError(Kind::Io, system_text, "I/O error: " + system_text);
}
// System and generic codes get their number added, so ENOENT on Linux reads "No such file or
// directory (os error 2)". The numbers of other categories are not operating system errors, so
// those codes give only their message.
ImportError ImportError::io(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return io(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return io(ec.message());
}
ImportError ImportError::parse(const std::string& text) { return ImportError(Kind::Parse, text, "parse error: " + text); }
ImportError ImportError::assemble(const std::string& text) {
    return ImportError(Kind::Assemble, text, "assemble error: " + text);
}

// Builds a leaf. is_document separates it from a folder node, which the Scrivener conversion makes
// by setting the flag to false and filling children.
ImportNode new_document_node(std::string title, std::string body) {
    ImportNode n;
    n.title = std::move(title);
    n.body = std::move(body);
    n.is_document = true;
    return n;
}

namespace {

// The extension of a file name: the text after its last dot; none when the only dot is the first
// character or there is no dot.
std::optional<std::string> extension_of(const std::string& name) {
    // "a.tar.gz" gives "gz" and ".scriv" gives none, while "name." gives an empty extension, which
    // is not the same as none.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Looks at the direct entries only, without going into subfolders. A folder that cannot be listed
// counts as holding no .scrivx file, so detection reports an unknown format and not an I/O error.
bool folder_holds_scrivx(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        auto ext = extension_of(it->path().filename().string());
        if (ext && detail::iequals_ascii(*ext, "scrivx")) return true;
    }
    return false;
}

}  // namespace

// The last component of a path, also when it is written with a trailing separator.
static fs::path last_component(const fs::path& path) {
    // "book.scriv/" has an empty filename(), so the name comes from its parent path, "book.scriv".
    // For "/" the parent is the path itself, and the result stays empty.
    fs::path last = path.filename();
    if (last.empty() && path.has_parent_path() && path.parent_path() != path) last = path.parent_path().filename();
    return last;
}

// The extension decides first and the content of a folder second. Apart from .docx, a known
// extension is accepted without opening the path, so a missing or broken file shows up only when
// its reader runs.
std::optional<ImportFormat> detect_import_format(const fs::path& path) {
    const std::string name = last_component(path).string();
    if (auto ext = extension_of(name); ext && platform::utf8::valid(*ext)) {
        const std::string lower = detail::ascii_lower(*ext);
        if (lower == "htm" || lower == "html") return ImportFormat::Html;
        if (lower == "epub") return ImportFormat::Epub;
        if (lower == "docx") {
            // The extension alone is not enough here: the archive must hold the main document
            // part. Otherwise the answer is none at once, without the folder check below.
            if (doc_import::zip_has_entry(path, "word/document.xml")) return ImportFormat::Docx;
            return std::nullopt;
        }
        if (lower == "scriv" || lower == "scrivx") return ImportFormat::Scrivener;
    }
    std::error_code ec;
    // Reached by folders with no extension or an unknown one, so a bundle renamed to "my.book" is
    // still recognised by the .scrivx file in it.
    if (fs::is_directory(path, ec) && folder_holds_scrivx(path)) return ImportFormat::Scrivener;
    return std::nullopt;
}

std::string file_stem_of(const fs::path& path) {
    // The last component, also for a path written with a trailing separator.
    std::string name = last_component(path).string();
    // "novel.html" gives "novel" and ".notes" stays whole. ".." is cut to "." here, which the next
    // line turns into "Imported", so the result is never empty or a dot name.
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) name.resize(dot);
    if (name.empty() || name == "." || name == ".." || !platform::utf8::valid(name)) return "Imported";
    return name;
}

// Folders count as well as documents: a folder with two documents in it adds 3.
std::size_t count_import_nodes(const std::vector<ImportNode>& nodes) {
    std::size_t n = 0;
    for (const ImportNode& node : nodes) n += 1 + count_import_nodes(node.children);
    return n;
}

// Joins with one blank line between paragraphs and puts the heading marks back. The separator
// depends on the output so far, so empty paragraphs at the start leave no blank lines there.
std::string join_paragraphs_markdown(const std::vector<ImportParagraph>& paragraphs) {
    std::string out;
    for (const ImportParagraph& p : paragraphs) {
        if (!out.empty()) out += "\n\n";
        if (p.is_heading) {
            // Markdown has six heading levels: level 0 becomes one "#" and level 9 becomes six.
            // The clamp also keeps a negative level from turning into a huge count in the cast.
            out.append(static_cast<std::size_t>(std::clamp(p.level, 1, 6)), '#');
            out += ' ';
        }
        out += p.text;
    }
    return out;
}

// The entry point for every format. The stem is worked out once here and handed to the reader,
// which uses it wherever the source gives no name of its own. Errors thrown by the readers pass
// through unchanged.
ImportedProject parse_import_source(const fs::path& path) {
    auto format = detect_import_format(path);
    if (!format) throw ImportError::unsupported();
    const std::string stem = file_stem_of(path);
    switch (*format) {
        case ImportFormat::Epub: return parse_epub_source(path, stem);
        case ImportFormat::Html: return parse_html_source(path, stem);
        case ImportFormat::Docx: return parse_docx_source(path, stem);
        case ImportFormat::Scrivener: return parse_scrivener_source(path, stem);
    }
    throw ImportError::unsupported();
}

// ---- HTML ----

namespace {

std::string read_utf8_file(const fs::path& path) {
    std::error_code ec;
    auto bytes = detail::read_file_bytes(path, ec);
    if (!bytes) throw ImportError::io(ec);
    // Text in another encoding is refused, not converted, since everything built from it is
    // handled as UTF-8.
    if (!platform::utf8::valid(*bytes)) throw ImportError::io("stream did not contain valid UTF-8");
    return std::move(*bytes);
}

}  // namespace

// The bytes of a picture a page on disk names by a relative path: only a regular file inside the
// page's own folder (below it, also through links) is read; none otherwise.
std::optional<std::string> read_picture_beside(const fs::path& page, std::string_view rel) {
    // Cuts a query or fragment, so "img/a.png?v=2" becomes "img/a.png". A name starting with a
    // slash or backslash is not relative to the page and is refused.
    rel = rel.substr(0, rel.find_first_of("?#"));
    if (rel.empty() || rel.front() == '/' || rel.front() == '\\') return std::nullopt;
    // The ".." test below runs on this value, the same one that is joined to the folder later.
    // Testing `rel` instead could miss a component that appears only after normalizing.
    const std::string decoded = normalized_entry_name(rel).value_or(std::string(rel));
    const fs::path rel_path(decoded);
    for (const auto& part : rel_path)
        if (part == "..") return std::nullopt;
    std::error_code ec;
    // Made absolute first, because a bare "page.html" has an empty parent path. Folder and file
    // are both resolved before they are compared; with only one resolved, a page reached through a
    // link would seem to lie outside its own folder.
    const fs::path folder = fs::weakly_canonical(fs::absolute(page, ec).parent_path(), ec);
    if (ec) return std::nullopt;
    const fs::path file = fs::weakly_canonical(folder / rel_path, ec);
    if (ec) return std::nullopt;
    if (!platform::is_within(file, folder, platform::RootItself::Within)) return std::nullopt;
    auto bytes = detail::read_file_bytes(file, ec);
    // A picture on disk is held to the same size limit as an entry of a ZIP archive; a larger one
    // is treated as unreadable.
    if (!bytes || bytes->size() > doc_import::ZipLimits{}.max_entry_size) return std::nullopt;
    return bytes;
}

// Splits the page at its level 1 headings, each starting a new document, while deeper headings
// stay in the body as Markdown. With stem "page", the sequence text, H1 "A", text, H1 "B" gives
// the documents "page 1", "A" and "B".
ImportedProject parse_html_source(const fs::path& path, const std::string& stem) {
    const std::string text = read_utf8_file(path);
    ImportedProject out;
    // Captures `out` by reference: pictures become assets of the project while the paragraphs are
    // being read, so `out` has to exist before read_xhtml_paragraphs runs.
    const PictureReader picture = [&](std::string_view src) {
        return detail::keep_named_picture(out, src, [&](std::string_view rel) { return read_picture_beside(path, rel); });
    };
    const std::vector<ImportParagraph> paragraphs = read_xhtml_paragraphs(text, {}, picture);
    struct Section {
        std::optional<std::string> title;
        std::vector<ImportParagraph> paragraphs;
    };
    std::vector<Section> sections;
    Section current;
    for (const ImportParagraph& p : paragraphs) {
        if (p.is_heading && p.level == 1) {
            // A page that opens with a level 1 heading gets no empty section before it, but a
            // heading with nothing below it is kept for its title. The assignment that follows
            // refills the moved-from `current`.
            if (current.title || !current.paragraphs.empty()) sections.push_back(std::move(current));
            current = Section{doc_import::unescape_markdown_text(p.text), {}};  // shown as text
        } else {
            current.paragraphs.push_back(p);
        }
    }
    if (current.title || !current.paragraphs.empty()) sections.push_back(std::move(current));

    out.name = stem;
    // A page without content still gives one empty document, so the project has at least one node.
    if (sections.empty()) {
        out.nodes.push_back(new_document_node(stem, ""));
    } else if (sections.size() == 1 && !sections[0].title) {
        out.nodes.push_back(new_document_node(stem, join_paragraphs_markdown(sections[0].paragraphs)));
    } else {
        for (std::size_t i = 0; i < sections.size(); ++i) {
            // Only the first section can lack a title, since every later one begins with a
            // heading. The numbered form is therefore used just for text ahead of the first
            // heading, as "<stem> 1".
            std::string title = sections[i].title ? *sections[i].title : stem + " " + std::to_string(i + 1);
            out.nodes.push_back(new_document_node(std::move(title), join_paragraphs_markdown(sections[i].paragraphs)));
        }
    }
    return out;
}

// ---- DOCX split ----

std::vector<ImportNode> split_docx_paragraphs(const std::vector<ImportParagraph>& paragraphs, const std::string& stem) {
    struct Item {
        std::optional<std::string> title;
        std::string body;
        // An untitled item with a blank body is dropped, so empty paragraphs ahead of the first
        // heading make no document. A heading counts even when nothing follows it.
        bool counts() const { return title || !detail::is_blank(body); }
    };
    std::vector<Item> items;
    Item current;
    for (const ImportParagraph& p : paragraphs) {
        if (p.is_heading && p.level == 1) {
            // An item that does not count is simply overwritten by the next assignment.
            if (current.counts()) items.push_back(std::move(current));
            current = Item{doc_import::unescape_markdown_text(p.text), {}};  // shown as text
            continue;
        }
        if (!current.body.empty()) current.body += "\n\n";
        if (p.is_heading) {
            current.body.append(static_cast<std::size_t>(std::clamp(p.level, 1, 6)), '#');
            current.body += ' ';
        }
        current.body += p.text;
    }
    if (current.counts()) items.push_back(std::move(current));

    std::vector<ImportNode> nodes;
    if (items.empty()) {
        nodes.push_back(new_document_node(stem, ""));
    } else if (items.size() == 1 && !items[0].title) {
        // With no level 1 heading, the whole text becomes one document under the plain stem,
        // without a number.
        nodes.push_back(new_document_node(stem, std::move(items[0].body)));
    } else {
        nodes.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            std::string title = items[i].title ? *items[i].title : stem + " " + std::to_string(i + 1);
            // Trimming removes the blank lines that empty paragraphs leave at either end of a
            // body. The trimmed view points into the item, so it is copied into a string of its
            // own.
            nodes.push_back(new_document_node(std::move(title), std::string(platform::utf8::trim(items[i].body))));
        }
    }
    return nodes;
}

}  // namespace vantrel::project_import
