/*
 * Edits parent links and child lists of the binder tree in memory, and separately chooses file
 * names and checks or removes paths on disk. The tree edits look up the node first and throw
 * before changing anything if it is unknown; they leave the disk alone, so a caller has to keep
 * both in step. Name searches probe the disk but create and reserve nothing. Removal goes through
 * the same location test that callers can ask for on its own.
 */
#include "vantrel/binder_model/ops.hpp"

#include <algorithm>

#include "vantrel/binder_model/disk.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/utf8.hpp"

namespace vantrel::binder_model {

namespace fs = std::filesystem;

// Keeps the rule that a record's order equals its index in its parent's list. It has to run after
// an insertion or removal that shifts entries.
void renumber(BinderTree& tree, const ParentKey& parent) {
    const auto* list = tree.children.find(parent);
    if (!list) return;
    for (std::size_t i = 0; i < list->size(); ++i) tree.nodes.at((*list)[i]).order = i;
}

void detach_from_list(BinderTree& tree, const ParentKey& parent, const std::string& ulid) {
    auto* list = tree.children.find(parent);
    if (!list) return;
    const NodeSlot slot = tree.nodes.slot_of(ulid);
    if (slot != NodeRecords::kNoSlot) std::erase(*list, slot);
    renumber(tree, parent);
}

// The position counts in the list as it is after the node has left it. With A, B, C under one
// parent, moving A to position 2 first leaves B, C and then gives B, C, A. Larger positions mean
// the end. Nothing here tests whether new_parent lies below the node, so the caller must have
// settled that.
void move_in_tree(BinderTree& tree, const std::string& ulid, const ParentKey& new_parent, std::uint64_t position) {
    BinderNode* node = tree.find(ulid);
    if (!node) throw TreeError::not_found(ulid);
    ParentKey old_parent = node->parent_ulid;
    detach_from_list(tree, old_parent, ulid);
    auto& list = tree.children[new_parent];
    std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(position, list.size()));
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), tree.nodes.slot_of(ulid));
    node->parent_ulid = new_parent;
    renumber(tree, new_parent);
}

// The node leaves its parent's list and joins no other, so a walk from the top no longer reaches
// it. The detaching must come before the reset, because the old parent is the key to the list. The
// child list stored under the node's own ulid stays, ready for a restore.
void trash_in_tree(BinderTree& tree, const std::string& ulid, bool from_bible) {
    BinderNode* node = tree.find(ulid);
    if (!node) throw TreeError::not_found(ulid);
    detach_from_list(tree, node->parent_ulid, ulid);
    node->trashed = true;
    node->parent_ulid.reset();
    node->trashed_from_bible = from_bible;
}

void restore_in_tree(BinderTree& tree, const std::string& ulid, const ParentKey& target) {
    BinderNode* node = tree.find(ulid);
    if (!node) throw TreeError::not_found(ulid);
    node->trashed = false;
    node->trashed_from_bible = false;
    node->parent_ulid = target;
    auto& list = tree.children[target];
    // The size before the push is the index the node is about to get, so no renumbering is needed.
    node->order = list.size();
    list.push_back(tree.nodes.slot_of(ulid));
}

bool file_name_taken(const fs::path& folder, std::string_view extension, std::string_view candidate) {
    return path_exists(folder / (sanitize_node_name(candidate) + std::string(extension)));
}

// Tries paths with a planned record that is never put into the tree. If "Scene" exists, the next
// tries are "Scene 2", "Scene 3" and so on up to "Scene 10000", after which the answer is nullopt.
// The first try uses the title untrimmed.
std::optional<std::string> free_name_search(const BinderTree& tree, const ParentKey& parent, NodeKind kind,
                                            const std::string& title) {
    BinderNode planned;
    planned.parent_ulid = parent;
    planned.kind = kind;
    const std::string trimmed(platform::utf8::trim(title));
    for (int attempt = 0; attempt < 10000; ++attempt) {
        planned.title = attempt == 0 ? title : trimmed + " " + std::to_string(attempt + 1);
        // A missing parent ends the search with the tree's error before anything changed.
        fs::path rel = node_path_from_record(tree, planned);
        if (!path_exists(tree.root / rel)) return planned.title;
    }
    return std::nullopt;
}

// With "Map" taken the result is "Map Copy", then "Map Copy 2", or "Mapa Copia" for "Mapa" under a
// locale beginning with "es". The returned name carries no extension and is not sanitized.
std::string copy_file_name(const fs::path& folder, const std::string& title, NodeKind kind, std::string_view locale) {
    const char* ext = kind_extension(kind);
    if (!file_name_taken(folder, ext, title)) return title;
    const char* word = locale.size() >= 2 && locale.substr(0, 2) == "es" ? "Copia" : "Copy";
    std::string candidate = title + " " + word;
    for (std::uint64_t n = 2; file_name_taken(folder, ext, candidate); ++n)
        candidate = title + " " + word + " " + std::to_string(n);
    return candidate;
}

std::string image_extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension, so ".png" yields an empty string.
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(name.substr(dot + 1));
}

std::string image_title_from_argument(const std::string& argument) {
    fs::path p(argument);
    std::string last = p.filename().string();
    return last.empty() ? argument : last;
}

namespace {

bool has_dotdot(const fs::path& p) {
    for (const auto& part : p)
        if (part == "..") return true;
    return false;
}

}  // namespace

bool image_argument_inside_project(const fs::path& project_root, const fs::path& parent_dir,
                                   const std::string& argument) {
    fs::path arg(argument);
    if (argument.empty() || arg.is_absolute() || has_dotdot(arg)) return false;
    std::error_code ec;
    fs::path root = fs::weakly_canonical(project_root, ec);
    if (ec) return false;
    // Resolving links in the part that exists lets the containment test judge the real location,
    // not the spelling. Arguments with ".." were already refused above, even those that would end
    // up inside the project.
    fs::path target = fs::weakly_canonical(parent_dir / arg, ec);
    if (ec) return false;
    return platform::is_within(target, root, platform::RootItself::Outside);
}

// The number goes before an image's extension: "map.png" with 2 becomes "map 2.png", where the
// extra 1 taken off is the dot. Other kinds get it at the end, since node_file_name adds their
// extension later.
std::string numbered_disk_name(const BinderNode& node, std::uint64_t n) {
    std::string suffix = " " + std::to_string(n);
    if (node.kind == NodeKind::Image) {
        std::string name = node_file_name(node);
        std::string ext = image_extension(name);
        if (ext.empty()) return name + suffix;
        return name.substr(0, name.size() - ext.size() - 1) + suffix + "." + ext;
    }
    std::string base = node.disk_name && !node.disk_name->empty() ? *node.disk_name : sanitize_node_name(node.title);
    return base + suffix;
}

// ---- disk ----

bool path_exists(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

bool is_inside_project(const fs::path& root, const fs::path& relative) {
    if (relative.empty() || relative.is_absolute() || has_dotdot(relative)) return false;
    if (path_text(relative).empty()) return false;
    std::error_code ec;
    fs::path canon_root = fs::weakly_canonical(root, ec);
    if (ec) return false;
    // A trailing separator leaves an empty file name after normalizing, so "a/b/" is cut back to
    // "a/b". Only the parent folder is then resolved: a link is judged by where it lies, not by
    // what it points to.
    fs::path full = (root / relative).lexically_normal();
    if (full.filename().empty()) full = full.parent_path();
    fs::path parent = fs::weakly_canonical(full.parent_path(), ec);
    if (ec) return false;
    return platform::is_within(parent, canon_root, platform::RootItself::Within) && full.filename() != "." && !full.filename().empty();
}

// True means something was really removed. When remove_all fails it returns the largest count
// value, which is above zero, so the error code has to be tested as well.
bool remove_inside_project(const fs::path& root, const fs::path& relative) {
    if (!is_inside_project(root, relative)) return false;
    fs::path full = (root / relative).lexically_normal();
    if (full.filename().empty()) full = full.parent_path();
    std::error_code ec;
    auto st = fs::symlink_status(full, ec);
    if (ec) return false;
    // remove_all never follows a link: a link is removed itself, a folder's links likewise.
    if (st.type() == fs::file_type::directory) return fs::remove_all(full, ec) > 0 && !ec;
    return fs::remove(full, ec) && !ec;
}

}  // namespace vantrel::binder_model
