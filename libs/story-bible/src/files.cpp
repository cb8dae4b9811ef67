/*
 * Handles the bible's files that are not entries: canvases, image assets and folders. Paths given
 * by a caller are checked to stay within bounds before the disk is touched, and writes of canvases
 * and assets go through an atomic replace. Failures surface as StoryBibleError, Io for the
 * system's and invalid input for a bad path or id. Folder creation also adds the node to the
 * binder tree, while image_node just builds one for its caller to insert.
 */
#include "vantrel/story_bible/files.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "text.hpp"
#include "vantrel/binder_model/disk.hpp"
#include "vantrel/binder_model/ops.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/project_manager/folder_meta.hpp"
#include "vantrel/story_bible/entries.hpp"
#include "vantrel/story_bible/error.hpp"
#include "vantrel/story_bible/paths.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::story_bible {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCanvasSuffix = ".flow.json";

void create_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw StoryBibleError::io(detail::os_text(ec));
}

// The atomic write, its failure answered with the system's text.
void replace_file(const fs::path& file, std::string_view bytes) {
    try {
        util_io::atomic_write(file, bytes);
    } catch (const util_io::AtomicWriteError& e) {
        throw StoryBibleError::io(detail::os_text(e.os_errno()));
    }
}

}  // namespace

// ---- canvases ----

fs::path canvases_dir(const fs::path& root) { return root / kBibleFolder / "canvases"; }

// Joins the id in as it stands; resolve_canvas_file is the one that checks ids and paths.
fs::path canvas_file_path(const fs::path& root, const std::string& canvas_id) {
    return canvases_dir(root) / (canvas_id + std::string(kCanvasSuffix));
}

std::pair<fs::path, std::string> resolve_canvas_file(const fs::path& root, const std::string& canvas_id,
                                                     const std::optional<std::string>& disk_path) {
    // The id is checked even when a path is given. For the default path this also keeps separators
    // and dots out of the file name, since a ULID has none.
    if (!platform::is_valid_ulid(canvas_id)) throw StoryBibleError::invalid_input("canvas id is not a ULID: " + canvas_id);
    std::string rel = disk_path ? *disk_path : fmt::format("{}/{}.flow.json", kCanvasesFolder, canvas_id);
    // The size test refuses a path that is nothing but the suffix, which would leave the canvas
    // without a name.
    if (!rel.ends_with(kCanvasSuffix) || rel.size() == kCanvasSuffix.size())
        throw StoryBibleError::invalid_input("canvas path does not end in .flow.json: " + rel);
    ConfinedPath p = confine_path(root, rel, false);
    return {p.absolute, p.relative};
}

std::optional<std::string> load_canvas(const fs::path& file) {
    std::error_code ec;
    (void)fs::status(file, ec);
    // A file whose status cannot be had counts as no canvas yet and gives none. Once it is known
    // to exist, a failed read or invalid UTF-8 throws, so a damaged canvas is not mistaken for a
    // new one.
    if (ec) return std::nullopt;
    std::optional<std::string> text = util_io::read_whole_file(file, ec);
    if (!text) throw StoryBibleError::io(detail::os_text(ec));
    if (!platform::is_valid_utf8(*text)) throw StoryBibleError::io("stream did not contain valid UTF-8");
    return text;
}

// Missing parent folders are made first. The replacement is atomic, so a failed write leaves the
// earlier canvas as it was.
void save_canvas(const fs::path& file, std::string_view text) {
    if (file.has_parent_path()) create_folders(file.parent_path());
    replace_file(file, text);
}

// ---- image assets ----

std::string normalize_asset_ext(std::string_view ext) {
    while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
    std::string lower;
    icu::UnicodeString::fromUTF8(icu::StringPiece(ext.data(), static_cast<int32_t>(ext.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lower);
    // "jpeg" passes through and is not folded into "jpg". Everything else, an empty extension
    // included, becomes "webp": ".PNG" gives "png", "tiff" gives "webp".
    if (lower == "png" || lower == "jpg" || lower == "gif" || lower == "jpeg") return lower;
    return "webp";
}

std::string save_asset(const fs::path& root, std::string_view bytes, std::string_view ext) {
    const std::string folder = kAssetsFolder;
    // Checked before the folder is created, so nothing is made or written when it leads elsewhere.
    check_bible_folder(root, folder, "the assets folder leads outside StoryBible/");
    create_folders(root / kBibleFolder / "assets");
    // The fresh ULID keeps a new asset from replacing an existing one, so no search for a free
    // name is needed.
    const std::string name = platform::new_ulid() + "." + normalize_asset_ext(ext);
    replace_file(root / kBibleFolder / "assets" / name, bytes);
    return folder + "/" + name;
}

// Pure text work without a look at the disk. Backslashes become "/" first, so both styles split
// alike; a bare name is taken to be in the assets folder.
ImagePath image_path_parts(std::string_view rel_path) {
    ImagePath out;
    out.path = std::string(rel_path);
    std::replace(out.path.begin(), out.path.end(), '\\', '/');
    std::size_t slash = out.path.rfind('/');
    if (slash == std::string::npos) {
        out.name = out.path;
        out.folder = kAssetsFolder;
    } else {
        out.name = out.path.substr(slash + 1);
        out.folder = out.path.substr(0, slash);
    }
    // The piece just before the last one when the name is split at every ".".
    std::size_t last = out.name.rfind('.');
    if (last == std::string::npos) {
        out.title = out.name;
    } else {
        // In "map.old.png" the dots are at 3 and 7, so the title is the three characters from 4,
        // "old"; "map.png" has one dot and gives "map". A last dot at 0 is handled apart because
        // `last - 1` would wrap round and find that same dot again.
        std::size_t before = last == 0 ? std::string::npos : out.name.rfind('.', last - 1);
        std::size_t from = before == std::string::npos ? 0 : before + 1;
        out.title = out.name.substr(from, last - from);
    }
    return out;
}

ImagePath checked_image_path(const fs::path& root, std::string_view rel_path) {
    ImagePath p = image_path_parts(rel_path);
    const std::string message = "image path is not inside StoryBible/: " + std::string(rel_path);
    // These names do not denote a file in the folder: an empty one or "." is the folder itself,
    // ".." its parent, and a NUL would cut the path short in system calls.
    if (p.name.empty() || p.name == "." || p.name == ".." || p.name.find('\0') != std::string::npos)
        throw StoryBibleError::invalid_input(message);
    check_bible_folder(root, p.folder, message);
    try {
        // The folder has passed by now; this tests the full path with the file name. Its error is
        // replaced so that callers get one message, with the path as they gave it.
        confine_path(root, p.folder + "/" + p.name, true);
    } catch (const StoryBibleError&) {
        throw StoryBibleError::invalid_input(message);
    }
    return p;
}

// Renames the image file after its title, keeping the extension, and returns the name it ends up
// with. The current name is returned unchanged when the title leaves no usable name or no number
// is free.
std::string name_image_after_title(const fs::path& root, const ImagePath& p, const std::string& title) {
    const std::string base = binder_model::sanitize_node_name(title);
    if (base.empty()) return p.name;
    const std::string ext = binder_model::image_extension(p.name);
    const std::string dot_ext = ext.empty() ? std::string() : "." + ext;
    if (base + dot_ext == p.name) return p.name;
    const fs::path folder = root / fs::path(p.folder);
    constexpr int kTries = 1000;
    for (int n = 1; n <= kTries; ++n) {
        std::string name = n == 1 ? base + dot_ext : base + " " + std::to_string(n) + dot_ext;
        // Reaching the image's own name ends the search. With "Map.png" held by another file, "Map
        // 2.png" titled "Map" stays as it is and does not move on to "Map 3.png".
        if (name == p.name) return p.name;
        std::error_code ec = binder_model::rename_no_replace(folder / p.name, folder / name);
        if (!ec) return name;
        // Only a name already in use leads to the next number; any other failure would repeat, so
        // it is thrown.
        if (ec != std::errc::file_exists) throw StoryBibleError::io(detail::os_text(ec));
    }
    return p.name;
}

binder_model::BinderNode image_node(const std::string& title, const std::string& name,
                                    const std::optional<std::string>& parent) {
    binder_model::BinderNode n;
    n.ulid = platform::new_ulid();
    n.title = title;
    n.parent_ulid = parent;
    // Unlike a document's node, an image's keeps the extension in its disk name. The node is not
    // yet in a tree.
    n.disk_name = name;
    n.kind = binder_model::NodeKind::Image;
    return n;
}

std::string asset_title(std::string_view name) { return image_path_parts(name).title; }

bool is_asset_image_name(std::string_view name) {
    std::size_t dot = name.rfind('.');
    // A leading dot as the only one makes a hidden file, not an extension, so ".png" is no image.
    // The case of the extension does not matter.
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string ext = detail::ascii_lower(name.substr(dot + 1));
    return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp";
}

// Looks at the folder itself, not its subfolders, and returns the image files not among
// `known_names`, in directory order. Links and entries whose status cannot be read are passed
// over; a folder that cannot be opened throws.
std::vector<std::string> asset_candidates(const fs::path& assets_dir, const std::vector<std::string>& known_names) {
    std::error_code ec;
    fs::directory_iterator it(assets_dir, ec);
    if (ec) throw StoryBibleError::io(detail::os_text(ec));
    std::vector<std::string> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code st_ec;
        fs::file_status st = it->symlink_status(st_ec);
        if (st_ec || !fs::is_regular_file(st)) continue;
        // Names are made valid UTF-8 before the comparison, so `known_names` must be in that same
        // form to match.
        std::string name = platform::lossy_utf8(it->path().filename().string());
        if (!is_asset_image_name(name)) continue;
        if (std::find(known_names.begin(), known_names.end(), name) != known_names.end()) continue;
        out.push_back(std::move(name));
    }
    return out;
}

// ---- folders ----

void ensure_folder_with_meta(const fs::path& folder, const std::string& title) {
    std::error_code ec;
    (void)fs::status(folder, ec);
    if (ec) create_folders(folder);
    (void)fs::symlink_status(folder / project_manager::kFolderMetaFileName, ec);
    // No error means the metadata file is there, and it is kept: writing it again would give the
    // folder a new ULID and title.
    if (!ec) return;
    try {
        project_manager::write_folder_meta(folder, {platform::new_ulid(), title, std::nullopt});
    } catch (const project_manager::FileError& e) {
        throw StoryBibleError::io(e.what());
    }
}

// Mirrors create_entry_in_tree for folders: check, free name, disk, then tree. Returns the new
// folder's path relative to the project.
std::string create_bible_folder_in_tree(binder_model::BinderTree& tree, const std::string& title,
                                        const std::optional<std::string>& parent_path) {
    const fs::path& root = tree.root;
    const std::string parent = resolve_entry_folder(root, parent_path);
    check_bible_folder(root, parent, kFolderOutsideBible);
    std::string parent_text;
    fs::path parent_dir = root;
    for (const auto& part : relative_components(parent)) {
        parent_dir /= part;
        parent_text += parent_text.empty() ? part : "/" + part;
    }
    // With no extension a second "Places" becomes "places-2"; the title itself is kept unchanged
    // in the metadata and the node.
    const std::string name = free_name(parent_dir, slugify_title(title), "");
    create_folders(parent_dir / name);
    ensure_folder_with_meta(parent_dir / name, title);

    binder_model::BinderNode node;
    node.ulid = platform::new_ulid();
    node.title = title;
    // Adds nodes for parent folders the tree does not have yet, so the new folder gets a parent in
    // the tree.
    node.parent_ulid = story_bible::ensure_folder_path(tree, parent_text);
    node.disk_name = name;
    node.kind = binder_model::NodeKind::Folder;
    binder_model::insert_node(tree, std::move(node));
    return parent_text + "/" + name;
}

}  // namespace vantrel::story_bible
