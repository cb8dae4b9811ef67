#include "vantrel/project_lifecycle/merge_disk.hpp"

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "text.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/project_lifecycle/file_facts.hpp"
#include "vantrel/project_lifecycle/file_index.hpp"
#include "vantrel/project_lifecycle/paths.hpp"

namespace vantrel::project_lifecycle {
namespace fs = std::filesystem;
using detail::ends_with;
namespace pm = project_manager;
using pm::NodeKind;
using pm::ProjectNode;
using Nodes = std::vector<ProjectNode>;
using StringSet = std::unordered_set<std::string>;

namespace {

constexpr const char* kMergeDiskTarget = "project_manager";
constexpr const char* kLifecycleTarget = "project_manager::lifecycle";

template <class F>
void pre_order(Nodes& nodes, F&& f) {
    for (auto& n : nodes) {
        f(n);
        pre_order(n.children, f);
    }
}

bool canonicalise_node_paths(Nodes& nodes) {
    bool changed = false;
    pre_order(nodes, [&](ProjectNode& n) {
        if (n.path.find('\\') != std::string::npos) {
            std::replace(n.path.begin(), n.path.end(), '\\', '/');
            changed = true;
        }
    });
    return changed;
}

bool has_nested_content(const ProjectNode& node) {
    for (const auto& c : node.children)
        if (c.kind != NodeKind::Folder || has_nested_content(c)) return true;
    return false;
}

bool drop_excluded_nodes(Nodes& nodes) {
    bool changed = false;
    for (auto it = nodes.begin(); it != nodes.end();) {
        if (!is_safe_layout_path(it->path)) {
            logging::warn(kMergeDiskTarget, "merge: dropping node {} (ulid {}): its path does not stay inside the project folder",
                          it->path, it->ulid);
            it = nodes.erase(it);
            changed = true;
            continue;
        }
        if (is_excluded_path(it->path)) {
            if (!has_nested_content(*it)) {
                logging::debug(kMergeDiskTarget, "merge: dropping excluded node ulid={} path={}", it->ulid, it->path);
                it = nodes.erase(it);
                changed = true;
                continue;
            }
            logging::warn(kMergeDiskTarget,
                          "merge: keeping excluded node {} (ulid {}) because documents are nested inside it — move those "
                          "files out of that folder and it will be cleaned up",
                          it->path, it->ulid);
            ++it;
            continue;
        }
        changed = drop_excluded_nodes(it->children) || changed;
        ++it;
    }
    return changed;
}

std::optional<std::string> read_doc_id(EntryFactsCache& facts, const fs::path& file) { return facts.document(file).id; }
std::optional<std::string> read_canvas_id(EntryFactsCache& facts, const fs::path& file) { return facts.canvas(file).id; }
std::optional<std::string> read_folder_id(EntryFactsCache& facts, const fs::path& folder) {
    return facts.folder(folder).id;
}

std::optional<std::string> disk_identity(EntryFactsCache& facts, const fs::path& root, const PlainTree& walked,
                                         const ProjectNode& n) {
    // A document the walk saw is plainly inside (see resolve_inside).
    if (n.kind == NodeKind::Document)
        if (const EntryFacts* walked_facts = facts.walked_document(n.path)) return walked_facts->id;
    auto abs = resolve_inside(root, n.path, walked);
    if (!abs) return std::nullopt;
    switch (n.kind) {
        case NodeKind::Document: return read_doc_id(facts, *abs);
        case NodeKind::Folder: return read_folder_id(facts, *abs);
        case NodeKind::Canvas: return read_canvas_id(facts, *abs);
        case NodeKind::Image: return std::nullopt;
    }
    return std::nullopt;
}

bool exists_on_disk(const fs::path& root, const std::string& rel, const PlainTree& walked);
void insert_node_by_path(Nodes& top, ProjectNode node);

// The id a file or folder found on disk carries, when it is of a kind that carries one.
std::optional<std::string> carried_identity(EntryFactsCache& facts, const fs::path& root, const std::string& rel, bool folder,
                                            NodeKind& kind) {
    const fs::path abs = root / rel;
    if (folder) {
        kind = NodeKind::Folder;
        return read_folder_id(facts, abs);
    }
    if (ends_with(rel, ".flow.json")) {
        kind = NodeKind::Canvas;
        return read_canvas_id(facts, abs);
    }
    if (abs.extension() == ".md") {
        kind = NodeKind::Document;
        return read_doc_id(facts, abs);
    }
    return std::nullopt;
}

// A node whose file is gone while a file the layout does not list carries its id is that node,
// moved or renamed outside the application: the node follows the file, keeping its id (and with it
// its comments and snapshots) and, within the same folder, its place. What a moved folder holds
// follows it by path. Answers whether a node moved.
bool follow_moved_files(EntryFactsCache& facts, const fs::path& root, const PlainTree& walked, Nodes& nodes) {
    std::unordered_map<std::string, ProjectNode*> gone;
    pre_order(nodes, [&](ProjectNode& n) {
        if (n.kind != NodeKind::Image && !exists_on_disk(root, n.path, walked)) gone.emplace(n.ulid, &n);
    });
    if (gone.empty()) return false;
    StringSet known;
    pre_order(nodes, [&](ProjectNode& n) { known.insert(n.path); });
    std::vector<std::pair<std::string, bool>> found;  // path, folder
    for (const auto& [rel, entry] : walked)
        if (!known.contains(rel) && !is_excluded_path(rel)) found.emplace_back(rel, entry.folder);
    // Folders before files and shallow before deep: a folder's contents follow it first.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second;
        const auto da = std::count(a.first.begin(), a.first.end(), '/'), db = std::count(b.first.begin(), b.first.end(), '/');
        return da != db ? da < db : a.first < b.first;
    });
    bool moved = false;
    StringSet taken;
    pre_order(nodes, [&](ProjectNode& n) { taken.insert(n.ulid); });
    // Folders the layout lacks above a new place, added once the moves are done (the nodes are
    // held by pointer until then), shallow first.
    Nodes new_folders;
    auto follow = [&](ProjectNode& n, const std::string& to) {
        logging::write(logging::Level::Info, kMergeDiskTarget, "merge: a node follows its file, moved outside the application",
                       {{"ulid", n.ulid}, {"from", n.path}, {"to", to}});
        gone.erase(n.ulid);
        known.insert(to);
        n.path = to;
        moved = true;
        std::vector<std::string> above;
        for (auto f = folder_part(to); f && !known.contains(*f); f = folder_part(*f)) above.push_back(*f);
        for (auto it = above.rbegin(); it != above.rend(); ++it) {
            ProjectNode folder;
            folder.kind = NodeKind::Folder;
            folder.path = *it;
            auto id = read_folder_id(facts, root / *it);
            folder.ulid = id && !taken.contains(*id) ? *id : platform::new_ulid();
            taken.insert(folder.ulid);
            known.insert(*it);
            new_folders.push_back(std::move(folder));
        }
    };
    for (const auto& [rel, folder] : found) {
        if (known.contains(rel)) continue;
        NodeKind kind = NodeKind::Image;
        const std::optional<std::string> id = carried_identity(facts, root, rel, folder, kind);
        if (!id) continue;
        auto it = gone.find(*id);
        if (it == gone.end() || it->second->kind != kind) continue;
        ProjectNode& n = *it->second;
        const std::string from = n.path;
        follow(n, rel);
        if (!folder) continue;
        pre_order(n.children, [&](ProjectNode& c) {
            if (!gone.contains(c.ulid) || !c.path.starts_with(from + "/")) return;
            const std::string to = rel + c.path.substr(from.size());
            if (!known.contains(to) && exists_on_disk(root, to, walked)) follow(c, to);
        });
    }
    for (auto& folder : new_folders) insert_node_by_path(nodes, std::move(folder));
    return moved;
}

void prune_nodes(Nodes& nodes, const StringSet& gone);

bool adopt_disk_identities(EntryFactsCache& facts, const fs::path& root, const PlainTree& walked, Nodes& nodes) {
    StringSet taken;
    // Ids whose node's file is gone: a file that carries one is that node (a layout written
    // while a rename outside was taken for a new file holds both).
    std::unordered_map<std::string, std::string> gone_at;
    // Both are made at the first file that carries an id other than its node's (none changed
    // before it, so they are what they would have been made at the start); most opens meet none.
    bool made = false;
    auto make = [&] {
        made = true;
        pre_order(nodes, [&](ProjectNode& n) {
            taken.insert(n.ulid);
            if (n.kind != NodeKind::Image && !exists_on_disk(root, n.path, walked)) gone_at.emplace(n.ulid, n.path);
        });
    };
    StringSet replaced;
    bool changed = false;
    pre_order(nodes, [&](ProjectNode& n) {
        // A document the walk saw that carries its node's id, or none, as most do: nothing to
        // adopt, and its id need not be copied to tell.
        if (n.kind == NodeKind::Document) {
            const EntryFacts* walked_facts = facts.walked_document(n.path);
            if (walked_facts && (!walked_facts->id || *walked_facts->id == n.ulid)) return;
        }
        auto id = disk_identity(facts, root, walked, n);
        if (!id || *id == n.ulid) return;
        if (!made) make();
        if (auto g = gone_at.find(*id); g != gone_at.end() && g->second != n.path && !replaced.contains(g->second)) {
            logging::write(logging::Level::Info, kMergeDiskTarget, "merge: a file moved outside the application takes back its id",
                           {{"path", n.path}, {"from", n.ulid}, {"to", *id}, {"was", g->second}});
            replaced.insert(g->second);
            taken.erase(n.ulid);
            n.ulid = *id;
            changed = true;
            return;
        }
        if (!taken.contains(*id)) {
            logging::debug(kMergeDiskTarget, "merge: adopting disk identity for {}: layout ulid={} -> file ulid={}", n.path, n.ulid,
                           *id);
            taken.erase(n.ulid);
            taken.insert(*id);
            n.ulid = *id;
            changed = true;
        } else {
            logging::warn(kMergeDiskTarget,
                          "merge: {} claims ulid {} which another node already holds — leaving its recorded ulid {} "
                          "alone rather than creating a duplicate",
                          n.path, *id, n.ulid);
        }
    });
    if (!replaced.empty()) prune_nodes(nodes, replaced);
    return changed;
}

// Whether two nodes share a key; nothing is changed, so the set may hold views of the keys.
template <class Key>
bool has_duplicates(const Nodes& nodes, std::unordered_set<std::string_view>& seen, Key key) {
    for (const ProjectNode& n : nodes)
        if (!seen.insert(key(n)).second || has_duplicates(n.children, seen, key)) return true;
    return false;
}

template <class Key>
bool drop_duplicates(Nodes& nodes, StringSet& seen, Key key, const char* what) {
    bool changed = false;
    for (auto it = nodes.begin(); it != nodes.end();) {
        const std::string& k = key(*it);
        if (!seen.insert(k).second) {
            if (std::string_view(what) == "ulid")
                logging::debug(kLifecycleTarget, "merge: dropping duplicate node ulid={} path={}", it->ulid, it->path);
            else
                logging::debug(kLifecycleTarget, "merge: dropping duplicate node path={} ulid={}", it->path, it->ulid);
            it = nodes.erase(it);
            changed = true;
            continue;
        }
        changed = drop_duplicates(it->children, seen, key, what) || changed;
        ++it;
    }
    return changed;
}

bool exists_on_disk(const fs::path& root, const std::string& rel, const PlainTree& walked) {
    if (walked.contains(rel)) return true;
    std::error_code ec;
    fs::file_status st = fs::status(root / rel, ec);
    return !ec && fs::exists(st);
}

void prune_nodes(Nodes& nodes, const StringSet& gone) {
    for (auto it = nodes.begin(); it != nodes.end();) {
        if (gone.contains(it->path)) {
            it = nodes.erase(it);
            continue;
        }
        prune_nodes(it->children, gone);
        ++it;
    }
}

bool is_misplaced(const ProjectNode& n, const std::optional<std::string>& parent_norm) {
    // A path in normal form is its own normal form: its folder part is cut from it as it stands.
    std::string made;
    std::string_view norm = n.path;
    if (!is_normal_rel_path(n.path)) norm = made = normalize_rel_path(n.path);
    const std::size_t slash = norm.rfind('/');
    if (!parent_norm) return slash != std::string_view::npos;
    return slash == std::string_view::npos || norm.substr(0, slash) != *parent_norm;
}

void detach_misplaced_nodes(Nodes& nodes, const std::optional<std::string>& parent_norm, Nodes& out) {
    for (auto it = nodes.begin(); it != nodes.end();) {
        // A node without children has none to detach.
        if (!it->children.empty()) detach_misplaced_nodes(it->children, normalize_rel_path(it->path), out);
        if (is_misplaced(*it, parent_norm)) {
            out.push_back(std::move(*it));
            it = nodes.erase(it);
            continue;
        }
        ++it;
    }
}

ProjectNode* find_node_by_path(Nodes& nodes, const std::string& norm) {
    for (auto& n : nodes) {
        if (normalize_rel_path(n.path) == norm) return &n;
        if (ProjectNode* found = find_node_by_path(n.children, norm)) return found;
    }
    return nullptr;
}

void insert_node_by_path(Nodes& top, ProjectNode node) {
    auto folder = folder_part(normalize_rel_path(node.path));
    ProjectNode* parent = folder ? find_node_by_path(top, *folder) : nullptr;
    (parent ? parent->children : top).push_back(std::move(node));
}

struct Discovery {
    const fs::path& root;
    const StringSet& known;
    StringSet& taken;
    EntryFactsCache& facts;
};

void list_folder(Discovery& d, const fs::path& dir, const std::string& dir_rel, Nodes& fill) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) throw ProjectError::io(ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) throw ProjectError::io(ec.message());
        const fs::directory_entry& entry = *it;
        std::string name = name_text(entry.path().filename());
        if (name.empty() || name.front() == '.' || name == "Trash" || name == "conflicts") continue;
        std::string rel = normalize_rel_path(dir_rel.empty() ? name : dir_rel + "/" + name);
        // The kind the listing gave (asked of the disk only where it gave none).
        const bool link = entry.is_symlink(ec);
        if (ec) throw ProjectError::io(ec.message());
        const bool folder = !link && entry.is_directory(ec);
        if (ec) throw ProjectError::io(ec.message());
        if (folder) {
            if (d.known.contains(rel)) {
                list_folder(d, entry.path(), rel, fill);
                continue;
            }
            ProjectNode node;
            node.kind = NodeKind::Folder;
            node.path = rel;
            auto id = read_folder_id(d.facts, entry.path());
            // A folder copied with its .folder.json keeps the original's id; giving the copy an
            // id of its own keeps the two folders (and what they hold) apart.
            node.ulid = id && !d.taken.contains(*id) ? *id : platform::new_ulid();
            d.taken.insert(node.ulid);
            list_folder(d, entry.path(), rel, node.children);
            fill.push_back(std::move(node));
            continue;
        }
        if (d.known.contains(rel)) continue;
        // Links to folders are not followed, and no file outside the project is opened.
        if (link && (entry.is_directory(ec) || !is_inside_root(d.root, entry.path()))) continue;
        ProjectNode node;
        node.path = rel;
        if (ends_with(name, ".flow.json")) {
            node.kind = NodeKind::Canvas;
            node.ulid = read_canvas_id(d.facts, entry.path()).value_or("");
        } else if (entry.path().extension() == ".md") {
            node.kind = NodeKind::Document;
            node.ulid = read_doc_id(d.facts, entry.path()).value_or("");
        } else {
            continue;
        }
        // A file that carries an id another node already holds (a sync service's conflict copy
        // keeps its document's front matter) gets an id of its own, as a copied folder does.
        if (node.ulid.empty() || d.taken.contains(node.ulid)) node.ulid = platform::new_ulid();
        d.taken.insert(node.ulid);
        fill.push_back(std::move(node));
    }
}

// Whether the listing for new entries would take up this entry of the walk: one outside the
// excluded folders that is a folder, a document or a canvas. The walk's paths are spelt as the
// listing spells them once normalised: plain names, none holding a backslash.
bool taken_up_by_listing(const std::string& rel, const PlainEntry& entry) {
    if (is_excluded_path(rel)) return false;
    return entry.folder || ends_with(rel, ".md") || ends_with(rel, ".flow.json");
}

// How many entries of the walk the listing for new entries would take up.
std::size_t taken_up_count(const PlainTree& walked) {
    std::size_t count = 0;
    for (const auto& [rel, entry] : walked)
        if (taken_up_by_listing(rel, entry)) ++count;
    return count;
}

}  // namespace

MergedLayout merge_layout_with_disk(const fs::path& root, pm::ProjectLayout layout, const MergeOptions& options) {
    Nodes& nodes = layout.nodes;
    bool repaired = canonicalise_node_paths(nodes);
    repaired = drop_excluded_nodes(nodes) || repaired;
    // One walk of the folder answers, for the paths it saw, whether they are inside and exist, and
    // with its stamps which documents are as the facts cache last recorded them.
    EntryFactsCache own_facts;
    EntryFactsCache& facts = options.facts ? *options.facts : own_facts;
    if (!(options.facts && options.walk_kept)) {
        WalkListing listing;
        PlainTree tree = walk_plain_tree(root, options.facts != nullptr, listing);
        facts.keep_walk(root, std::move(tree), std::move(listing));
    }
    const PlainTree& walked = facts.walk();
    // Most opens find every node's path in the walk: no node is gone, and as no step below
    // changes a path before the test for missing files, none is missing there either.
    bool all_walked = true;
    std::size_t node_count = 0;
    pre_order(nodes, [&](ProjectNode& n) {
        ++node_count;
        if (all_walked && !walked.contains(n.path)) all_walked = false;
    });
    if (!all_walked) repaired = follow_moved_files(facts, root, walked, nodes) || repaired;
    repaired = adopt_disk_identities(facts, root, walked, nodes) || repaired;
    // Most layouts repeat neither an id nor a path: a look with views of the keys tells, before
    // any node is dropped.
    auto by_ulid = [](const ProjectNode& n) -> const std::string& { return n.ulid; };
    auto by_path = [](const ProjectNode& n) -> const std::string& { return n.path; };
    {
        std::unordered_set<std::string_view> looked;
        looked.reserve(node_count);  // as many as the layout had (a move outside may have added a few)
        StringSet seen;
        if (has_duplicates(nodes, looked, by_ulid)) repaired = drop_duplicates(nodes, seen, by_ulid, "ulid") || repaired;
    }
    {
        std::unordered_set<std::string_view> looked;
        looked.reserve(node_count);
        StringSet seen;
        if (has_duplicates(nodes, looked, by_path)) repaired = drop_duplicates(nodes, seen, by_path, "path") || repaired;
    }
    // One look into the walk per node tells which are missing and how many of the entries the
    // listing for new entries would take up are known: the paths are unique now, so the walk holds
    // nothing new exactly when that count is the number of such entries it holds.
    bool pruned = false;
    std::vector<std::string> missing;
    std::size_t known_taken_up = 0;
    pre_order(nodes, [&](ProjectNode& n) {
        auto w = walked.find(n.path);
        if (w == walked.end()) {
            if (!exists_on_disk(root, n.path, walked)) missing.push_back(n.path);
            return;
        }
        if (taken_up_by_listing(w->first, w->second)) ++known_taken_up;
    });
    const WalkListing* listing = facts.listing();
    const bool list_new = !(listing && listing->plain && known_taken_up == taken_up_count(walked));
    // The layout's paths before anything is pruned, for the listing of new entries.
    StringSet known;
    if (list_new) pre_order(nodes, [&](ProjectNode& n) { known.insert(n.path); });
    if (!missing.empty()) {
        std::this_thread::sleep_for(options.missing_retest_wait);
        StringSet confirmed;
        for (const auto& p : missing)
            if (!exists_on_disk(root, p, {})) confirmed.insert(p);
        if (!confirmed.empty()) {
            for (const auto& p : confirmed) logging::debug(kLifecycleTarget, "merge: removing confirmed-missing {}", p);
            prune_nodes(nodes, confirmed);
            pruned = true;
        }
    }

    Nodes detached;
    detach_misplaced_nodes(nodes, std::nullopt, detached);
    if (!detached.empty()) repaired = true;
    std::stable_sort(detached.begin(), detached.end(), [](const ProjectNode& a, const ProjectNode& b) {
        const bool fa = a.kind == NodeKind::Folder, fb = b.kind == NodeKind::Folder;
        if (fa != fb) return fa;
        return std::count(a.path.begin(), a.path.end(), '/') < std::count(b.path.begin(), b.path.end(), '/');
    });
    for (auto& n : detached) insert_node_by_path(nodes, std::move(n));

    Nodes found;
    // A walk that saw the folder as plain files and folders, all of them known already, leaves the
    // listing for new entries nothing to find.
    if (list_new) {
        StringSet taken;
        pre_order(nodes, [&](ProjectNode& n) { taken.insert(n.ulid); });
        Discovery d{root, known, taken, facts};
        list_folder(d, root, "", found);
    }
    const bool discovered = !found.empty();
    for (auto& n : found) insert_node_by_path(nodes, std::move(n));

    layout.version = 1;
    if (pruned || discovered || repaired)
        logging::write(logging::Level::Info, kMergeDiskTarget, "merge_layout_with_disk",
                       {{"pruned", pruned ? "true" : "false"},
                        {"discovered", discovered ? "true" : "false"},
                        {"repaired", repaired ? "true" : "false"},
                        {"path", platform::path_to_text(root)}});
    return {std::move(layout), pruned, discovered, repaired};
}

}  // namespace vantrel::project_lifecycle
