/*
 * Turns an absolute path into a project-relative one, decides what kind of file it is, and builds
 * the binder node a new file would get. derive_watch_paths yields the relative text that
 * classify_watch_path and is_conflict_copy_name examine; the node builders use an id they are
 * given or make a fresh one. Nothing here keeps state or changes a file.
 */
#include "vantrel/project_lifecycle/watch_paths.hpp"

#include <system_error>

#include "text.hpp"

#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/project_lifecycle/binder_build.hpp"
#include "vantrel/project_lifecycle/file_index.hpp"
#include "vantrel/project_lifecycle/paths.hpp"

namespace vantrel::project_lifecycle {
namespace fs = std::filesystem;
using detail::ends_with;
namespace bm = binder_model;

namespace {

// Compares whole path components, so root `/p/book` doesn't match `/p/bookshop/a.md`; empty
// components, as left by a trailing slash, are passed over. A path equal to the root gives an
// empty result, not nullopt.
std::optional<fs::path> strip_root(const fs::path& root, const fs::path& abs) {
    auto r = root.begin(), re = root.end();
    auto p = abs.begin(), pe = abs.end();
    for (; r != re; ++r) {
        if (r->empty()) continue;
        if (p == pe || *p != *r) return std::nullopt;
        ++p;
    }
    fs::path out;
    for (; p != pe; ++p)
        if (!p->empty()) out /= *p;
    return out;
}

}  // namespace

WatchPaths derive_watch_paths(const fs::path& root, const fs::path& abs) {
    WatchPaths w;
    w.abs = abs;
    std::error_code ec;
    // The path may carry the resolved or the given spelling of the root, for instance behind a
    // symlink, so both are tried, resolved first.
    fs::path canonical = fs::canonical(root, ec);
    if (ec) canonical = root;
    auto rel = strip_root(canonical, abs);
    if (!rel) rel = strip_root(root, abs);
    if (!rel) {
        // Outside the root both fields keep the full path.
        w.rel_native = abs;
        w.rel = platform::path_to_text(abs);
        return w;
    }
    w.rel_native = *rel;
    for (const auto& c : *rel) {
        if (!w.rel.empty()) w.rel += '/';
        w.rel += platform::path_to_text(c);
    }
    return w;
}

bool is_ignored_path(std::string_view rel) {
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        std::string_view c = rel.substr(start, end - start);
        // A dot at the start of any component is enough, so `a/.folder.json` is ignored.
        if (!c.empty() && c.front() == '.') return true;
        start = end + 1;
    }
    return rel == "Trash" || rel.starts_with("Trash/") || rel.starts_with("StoryBible/assets/") || rel == "conflicts" ||
           rel.starts_with("conflicts/");
}

WatchPathKind classify_watch_path(const fs::path& abs, std::string_view rel) {
    using K = WatchPathKind::Kind;
    if (is_ignored_path(rel)) return {K::Ignored, {}};
    std::string name = platform::path_to_text(abs.filename());
    // Must come before the extension check, which would see only `.json`; 10 is the length of
    // `.flow.json`, so `a.flow.json` leaves `a`.
    if (ends_with(name, ".flow.json")) return {K::Canvas, name.substr(0, name.size() - 10)};
    std::string ext = abs.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    if (!platform::is_valid_utf8(ext) || !abs.has_extension()) return {K::Other, {}};
    if (is_image_extension(ext)) return {K::Image, {}};
    if (ext == "md") return {K::Document, {}};
    return {K::Other, {}};
}

bool is_conflict_copy_name(std::string_view rel) {
    if (rel.find("conflicted copy") != std::string_view::npos || rel.find("conflict copy") != std::string_view::npos ||
        rel.find(".sync-conflict-") != std::string_view::npos)
        return true;
    std::string stem = platform::path_to_text(fs::path(std::string(rel)).stem());
    if (stem.find("-DESKTOP-") != std::string::npos) return true;
    std::size_t dash = stem.rfind('-');
    if (dash == std::string::npos) return false;
    // The text after the last dash counts as a conflict mark only if it has six or more ASCII
    // letters and digits, with a capital and a digit among them: `LAPTOP7` does, `v2final`
    // doesn't.
    std::string_view tail = std::string_view(stem).substr(dash + 1);
    if (tail.size() < 6) return false;
    bool upper = false, digit = false;
    for (char c : tail) {
        if (c >= 'A' && c <= 'Z') upper = true;
        else if (c >= '0' && c <= '9') digit = true;
        else if (!(c >= 'a' && c <= 'z')) return false;
    }
    return upper && digit;
}

bm::BinderNode new_image_node(const fs::path& rel_native) {
    bm::BinderNode n;
    n.ulid = platform::new_ulid();
    n.title = rel_native.has_stem() ? platform::path_to_text(rel_native.stem()) : platform::path_to_text(rel_native.filename());
    // The title drops the extension, so the full file name is kept here.
    n.disk_name = platform::path_to_text(rel_native.filename());
    n.kind = bm::NodeKind::Image;
    return n;
}

bm::BinderNode new_canvas_node(std::string_view bytes, const std::string& stem) {
    CanvasHeader header = parse_canvas_header(bytes);
    bm::BinderNode n;
    n.ulid = header.canvas_id && !header.canvas_id->empty() ? *header.canvas_id : platform::new_ulid();
    n.title = header.name.value_or(stem);
    // disk_name is set only when the title wouldn't lead back to this stem by itself.
    if (file_name_from_title(n.title) != stem) n.disk_name = stem;
    n.kind = bm::NodeKind::Canvas;
    return n;
}

bm::BinderNode new_document_node(const fs::path& rel_native, const std::optional<std::string>& id) {
    bm::BinderNode n;
    n.ulid = id ? *id : platform::new_ulid();
    std::string stem = platform::path_to_text(rel_native.stem());
    n.title = rel_native.has_stem() ? stem : platform::path_to_text(rel_native.filename());
    if (file_name_from_title(n.title) != stem) n.disk_name = stem;
    n.kind = bm::NodeKind::Document;
    return n;
}

}  // namespace vantrel::project_lifecycle
