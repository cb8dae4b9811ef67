// Writing an imported tree into the new project's folder.
#include "vantrel/project_import/tree_writer.hpp"

#include <system_error>

#include "../text_util.hpp"
#include "vantrel/document_io/error.hpp"
#include "vantrel/document_io/format.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/project_import/rtf.hpp"

namespace vantrel::project_import {
namespace fs = std::filesystem;
namespace pm = project_manager;

namespace {
// In bytes, not characters. 200 plus " 9999" and ".md" is 208; with the longer ULID suffix (a
// space and 26 characters) it is 230, still under 255.
constexpr std::size_t kMaxNameBytes = 200;
}  // namespace

// The result is never empty and holds no path separator, so a title cannot add a folder level to
// the path built from it.
std::string sanitize_file_name(std::string_view title) {
    std::string out;
    out.reserve(title.size());
    for (std::size_t i = 0; i < title.size();) {
        const std::size_t start = i;
        // Must be asked before decode, which moves i past the character.
        const bool ill_formed = platform::utf8::char_length(title, i) == 0;
        const char32_t cp = platform::utf8::decode(title, i);
        const bool reserved = cp == U'"' || cp == U'*' || cp == U'/' || cp == U':' || cp == U'<' || cp == U'>' ||
                              cp == U'?' || cp == U'\\' || cp == U'|' || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
        // A space rather than nothing, so the words on either side stay apart: "a/b" becomes "a
        // b".
        if (reserved)
            out.push_back(' ');
        else if (ill_formed)
            platform::utf8::append(out, cp);  // an ill-formed sequence becomes the replacement character
        else
            out.append(title.substr(start, i - start));
    }
    auto trim = [](std::string_view v) {
        v = platform::utf8::trim(v);
        while (!v.empty() && v.front() == '.') v.remove_prefix(1);
        while (!v.empty() && v.back() == '.') v.remove_suffix(1);
        // Removing dots can bare white space that they enclosed: ". a" becomes " a", then "a".
        return platform::utf8::trim(v);
    };
    std::string_view v = trim(out);
    // A file name holds at most 255 bytes: a longer title (a whole paragraph styled as a heading)
    // is cut at a character boundary, leaving room for a " 9999" suffix and ".md".
    if (v.size() > kMaxNameBytes) {
        // cut trails i by one character and ends at the last boundary within the limit: with
        // three-byte characters i goes 198, 201, and cut stays 198.
        std::size_t cut = 0;
        for (std::size_t i = 0; i < v.size();) {
            platform::utf8::decode(v, i);
            if (i > kMaxNameBytes) break;
            cut = i;
        }
        // The cut may fall just after a space or dot, so the ends are trimmed again.
        v = trim(v.substr(0, cut));
    }
    if (v.empty()) return "Untitled";
    return std::string(v);
}

std::string join_rel_path(const std::string& parent_rel, const std::string& name) {
    if (parent_rel.empty()) return name;
    return parent_rel + "/" + name;
}

// The key is the parent path plus the lower-cased name, so "Scene" and "scene" clash within one
// folder but not across folders. The returned name keeps its own case. One set has to serve the
// whole import.
std::string unique_sibling_name(const std::string& name, const std::string& parent_rel, TakenNames& taken) {
    const std::string prefix = parent_rel + "/";
    if (taken.insert(prefix + detail::to_lower_full(name)).second) return name;
    for (int n = 2; n <= 9999; ++n) {
        std::string candidate = name + " " + std::to_string(n);
        if (taken.insert(prefix + detail::to_lower_full(candidate)).second) return candidate;
    }
    return name + " " + platform::new_ulid();
}

// Works depth first: a folder is created before its children, and its relative path becomes their
// parent_rel. The returned node mirrors what was written, with paths relative to root.
pm::ProjectNode write_import_tree(const fs::path& root, const std::string& parent_rel, const ImportNode& node,
                                  TakenNames& taken) {
    pm::ProjectNode entry;
    entry.ulid = platform::new_ulid();
    // Names are compared before ".md" is added, so a document and a folder both titled "Notes"
    // become "Notes.md" and "Notes 2".
    const std::string unique = unique_sibling_name(sanitize_file_name(node.title), parent_rel, taken);
    std::error_code ec;
    if (node.is_document) {
        const std::string rel = join_rel_path(parent_rel, unique + ".md");
        const fs::path abs = root / fs::path(rel);
        fs::create_directories(abs.parent_path(), ec);
        if (ec) throw ImportError::io(ec);
        document_io::DocumentMeta meta;
        // The file and its project node share one id; the title is stored as imported, not in its
        // sanitized form.
        meta.id = entry.ulid;
        meta.title = node.title;
        try {
            document_io::write_document(abs, meta, node.body, "");
        } catch (const document_io::DocumentError& e) {
            throw ImportError::assemble(e.what());
        }
        entry.kind = pm::NodeKind::Document;
        entry.path = rel;
        return entry;
    }
    const std::string rel = join_rel_path(parent_rel, unique);
    fs::create_directories(root / fs::path(rel), ec);
    if (ec) throw ImportError::io(ec);
    entry.kind = pm::NodeKind::Folder;
    entry.path = rel;
    entry.children.reserve(node.children.size());
    for (const ImportNode& child : node.children) entry.children.push_back(write_import_tree(root, rel, child, taken));
    return entry;
}

}  // namespace vantrel::project_import
