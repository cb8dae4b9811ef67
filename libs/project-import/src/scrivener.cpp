// Project bundles of another writing tool: the binder of the .scrivx file, with each text item's
// body converted from its content.rtf.
#include <algorithm>

#include "text_util.hpp"
#include "vantrel/doc_import/xml_pull.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/utf8.hpp"
#include "vantrel/project_import/project_import.hpp"
#include "vantrel/project_import/rtf.hpp"

namespace vantrel::project_import {
namespace fs = std::filesystem;
namespace xml = doc_import;

// Rebuilds the binder tree with a stack of the items still open. For A containing B, both are
// pushed, B's end tag moves it into A's children, and A's end tag moves A to `top`. An item
// reaches the result only through its end tag, so one still open when reading stops is not
// returned.
std::vector<ScrivenerItem> read_scrivx_binder(std::string_view text) {
    std::vector<ScrivenerItem> top;
    std::vector<ScrivenerItem> stack;
    std::string title;
    bool in_title = false;
    xml::XmlPullReader r(text);
    xml::XmlEvent ev;
    while (r.next(ev) && ev.kind != xml::XmlEventKind::End) {
        switch (ev.kind) {
            case xml::XmlEventKind::StartTag: {
                const std::string_view local = xml::local_name(ev.name);
                if (local == "BinderItem") {
                    ScrivenerItem item;
                    auto uuid = xml::find_attribute(ev, "UUID");
                    // UUID wins over ID when both are present. With neither, the value stays
                    // empty, is_plain_uuid_component refuses it, and the item ends up with an
                    // empty body.
                    if (!uuid) uuid = xml::find_attribute(ev, "ID");
                    item.uuid = uuid.value_or("");
                    const auto type = xml::find_attribute(ev, "Type");
                    const std::string t = type.value_or("");
                    item.is_folder = detail::iequals_ascii(t, "Folder") || detail::iequals_ascii(t, "DraftFolder") ||
                                     detail::iequals_ascii(t, "ResearchFolder") || detail::iequals_ascii(t, "TrashFolder");
                    // A missing type counts as text. Any type that is neither text nor one of the
                    // folder kinds leaves both flags false, and such an item survives conversion
                    // only if it has children.
                    item.is_text = t.empty() || detail::iequals_ascii(t, "Text");
                    stack.push_back(std::move(item));
                } else if (local == "Title") {
                    // Starts afresh for each Title element, so no text carries over from the item
                    // before.
                    title.clear();
                    in_title = true;
                }
                break;
            }
            case xml::XmlEventKind::EndTag: {
                const std::string_view local = xml::local_name(ev.name);
                if (local == "Title") {
                    in_title = false;
                    // Goes to the innermost open item, and only while that has no title, so the
                    // first non-blank title wins. A Title outside every item is ignored.
                    if (!stack.empty() && stack.back().title.empty())
                        stack.back().title = std::string(platform::utf8::trim(title));
                } else if (local == "BinderItem" && !stack.empty()) {
                    // Moved out before the pop, which destroys the stack's element. After it, the
                    // back of the stack is the parent, or the stack is empty and the item belongs
                    // at the top level.
                    ScrivenerItem done = std::move(stack.back());
                    stack.pop_back();
                    (stack.empty() ? top : stack.back().children).push_back(std::move(done));
                }
                break;
            }
            case xml::XmlEventKind::Text:
                // Appended, not assigned, so a title delivered in several text events is joined.
                if (in_title) title += ev.text;
                break;
            default: break;
        }
    }
    return top;
}

namespace {

// Works through every depth, so no node gets a blank title from the binder.
void title_untitled(std::vector<ScrivenerItem>& items) {
    for (ScrivenerItem& item : items) {
        if (detail::is_blank(item.title)) item.title = "Untitled";
        title_untitled(item.children);
    }
}

std::optional<std::string> file_extension_of(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// The extension is compared in any ASCII case, so "Novel.SCRIVX" is accepted too.
bool has_scrivx_extension(const fs::path& p) {
    auto ext = file_extension_of(p.filename().string());
    return ext && platform::utf8::valid(*ext) && detail::iequals_ascii(*ext, "scrivx");
}

}  // namespace

std::vector<ScrivenerItem> normalize_scrivener_items(std::vector<ScrivenerItem> items) {
    // Matches the title in any ASCII case and looks at the top level only; an item called "Trash"
    // deeper in the tree is kept. Removing it takes its children along.
    std::erase_if(items, [](const ScrivenerItem& i) { return detail::iequals_ascii(i.title, "Trash"); });
    title_untitled(items);
    return items;
}

bool is_plain_uuid_component(std::string_view uuid) {
    if (uuid.empty() || uuid == "." || uuid == "..") return false;
    // The length 3 is given so that the NUL belongs to the set; built from the bare literal, the
    // view would end before it and a name containing NUL would pass.
    return uuid.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// `p` with every link resolved, when it exists and stays inside the bundle (`bundle_real` is the
// bundle's own resolved path): a link in the bundle that leads out of it is not followed.
std::optional<fs::path> resolved_inside_bundle(const fs::path& p, const fs::path& bundle_real) {
    std::error_code ec;
    // canonical fails when the path does not exist, so a missing content.rtf gives none just like
    // one outside the bundle. The caller treats both as an item without text.
    fs::path real = fs::canonical(p, ec);
    if (ec || !platform::is_within(real, bundle_real, platform::RootItself::Within)) return std::nullopt;
    return real;
}

// A folder item becomes a folder node, and a childless text item a document. An item with both
// text and children becomes a folder whose first child is a document with its own text: "Chapter
// 1" with a child "Scene" gives the folder "Chapter 1" holding "Chapter 1" and "Scene".
std::optional<ImportNode> convert_scrivener_item(const ScrivenerItem& item, const fs::path& bundle) {
    auto convert_children = [&](ImportNode& folder) {
        for (const ScrivenerItem& child : item.children)
            if (auto node = convert_scrivener_item(child, bundle)) folder.children.push_back(std::move(*node));
    };
    if (item.is_folder) {
        ImportNode folder;
        folder.title = item.title;
        folder.is_document = false;
        convert_children(folder);
        return folder;
    }
    // Other kinds of item are left out only when childless. With children they continue below and
    // become a folder, so the items under them are not lost.
    if (!item.is_text && item.children.empty()) return std::nullopt;
    std::string body;
    // The UUID names a folder only as one plain component, so no item reads outside the bundle.
    // A link anywhere on the way (Files, Data, the item's folder, content.rtf) must not lead out.
    std::optional<fs::path> file;
    if (is_plain_uuid_component(item.uuid)) {
        std::error_code ec;
        // The bundle is resolved first, because it may itself be reached through a link; its real
        // path is what the resolved file is measured against.
        const fs::path bundle_real = fs::canonical(bundle, ec);
        if (!ec)
            file = resolved_inside_bundle(bundle_real / "Files" / "Data" / fs::path(item.uuid) / "content.rtf",
                                          bundle_real);
    }
    if (file) {
        std::error_code ec;
        // A read error is not reported: the item stays in the tree with its title and an empty
        // body, so one bad file does not stop the import.
        auto bytes = detail::read_file_bytes(*file, ec);
        // Text that is not UTF-8 is still read byte by byte as Windows-1252, never dropped.
        if (bytes) body = rtf_to_text(*bytes);
    }
    if (item.children.empty()) return new_document_node(item.title, std::move(body));
    ImportNode folder;
    folder.title = item.title;
    folder.is_document = false;
    folder.children.push_back(new_document_node(item.title, std::move(body)));
    convert_children(folder);
    return folder;
}

// Takes either the bundle folder or the .scrivx file in it, and settles both the project file and
// the bundle before reading anything. Failures of the binder itself throw, unlike those of single
// items.
ImportedProject parse_scrivener_source(const fs::path& path, const std::string& stem) {
    fs::path project_file;
    fs::path bundle;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        fs::directory_iterator it(path, ec), end;
        if (ec) throw ImportError::io(ec);
        // Of several project files, the first by the bytes of its name.
        std::optional<fs::path> best;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::path entry = it->path();
            if (!has_scrivx_extension(entry)) continue;
            // Directory order is unspecified, so keeping the smallest name makes repeated imports
            // choose the same file.
            if (!best || entry.filename().native() < best->filename().native()) best = entry;
        }
        if (!best) throw ImportError::parse("scrivener: no .scrivx in bundle");
        project_file = *best;
        bundle = path;
    } else if (has_scrivx_extension(path)) {
        project_file = path;
        // A bare "novel.scrivx" has no parent path. "." stands for the current folder, since an
        // empty path could not be resolved when the bodies are looked up.
        bundle = path.has_parent_path() ? path.parent_path() : fs::path(".");
    } else {
        throw ImportError::unsupported();
    }

    auto text = detail::read_file_bytes(project_file, ec);
    if (!text) throw ImportError::io(ec);
    if (!platform::utf8::valid(*text)) throw ImportError::io("stream did not contain valid UTF-8");

    const std::vector<ScrivenerItem> items = normalize_scrivener_items(read_scrivx_binder(*text));
    ImportedProject out;
    for (const ScrivenerItem& item : items)
        if (auto node = convert_scrivener_item(item, bundle)) out.nodes.push_back(std::move(*node));
    // Also reached when the binder had items but all were removed as trash or left out by the
    // conversion.
    if (out.nodes.empty()) throw ImportError::parse("scrivener: empty binder");

    // The name comes from the project file and not the folder: "Draft.scrivx" inside
    // "Backup.scriv" gives "Draft". The stem steps in only if that name is not valid UTF-8 or is
    // empty.
    std::string name = project_file.filename().string();
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) name.resize(dot);
    out.name = (!name.empty() && platform::utf8::valid(name)) ? name : stem;
    return out;
}

}  // namespace vantrel::project_import
