/*
 * Stores binder records in numbered slots and derives each node's path from its chain of parents.
 * A hash table maps ulids to slots, and the child lists hold slots, not ulids, so a record and the
 * lists naming it must be changed together. Paths are not stored: they are rebuilt from file names
 * on request, and a missing or cyclic ancestor surfaces as a TreeError or a negative answer. Walks
 * up the chain are bounded by the number of records, walks down by the ids on the current branch.
 */
#include "vantrel/binder_model/tree.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <unordered_set>

#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/platform/utf8.hpp"

namespace vantrel::binder_model {

namespace fs = std::filesystem;

const char* node_kind_text(NodeKind kind) { return project_manager::node_kind_name(kind); }

const char* node_kind_debug(NodeKind kind) {
    switch (kind) {
        case NodeKind::Document: return "Document";
        case NodeKind::Folder: return "Folder";
        case NodeKind::Canvas: return "Canvas";
        case NodeKind::Image: return "Image";
    }
    return "Document";
}

// Folders and images get no extension here. An image's extension is part of its own name, which is
// why callers that number image names have to split it off themselves.
const char* kind_extension(NodeKind kind) {
    switch (kind) {
        case NodeKind::Document: return ".md";
        case NodeKind::Canvas: return ".flow.json";
        default: return "";
    }
}

// ---- ids ----

NodeId::NodeId(NodeId&& other) noexcept {
    // The buffer holds either the text itself or a pointer to a heap string, and copying the bytes
    // carries over both. The source must then be reset to inline, or two ids would delete the same
    // string.
    std::memcpy(buf_, other.buf_, sizeof buf_);
    len_ = other.len_;
    other.clear_inline();
}

NodeId& NodeId::operator=(const NodeId& other) {
    if (this != &other) *this = other.view();
    return *this;
}

NodeId& NodeId::operator=(NodeId&& other) noexcept {
    // Without this test a self-move would release its own heap string and then copy the emptied
    // state back over itself.
    if (this != &other) {
        release();
        std::memcpy(buf_, other.buf_, sizeof buf_);
        len_ = other.len_;
        other.clear_inline();
    }
    return *this;
}

NodeId& NodeId::operator=(std::string_view text) {
    // The text may lie in this id itself: it is copied before the old one is let go.
    NodeId copy(text);
    // An allocation failure happens while the copy is built, so the old id is still intact when
    // the exception leaves.
    return *this = std::move(copy);
}

// Valid just for an id in heap mode, where the first bytes of the buffer are a std::string
// pointer. It is read with memcpy because a character buffer may not be read as a pointer object
// directly.
const char* NodeId::heap_data() const noexcept {
    const std::string* s;
    std::memcpy(&s, buf_, sizeof s);
    return s->data();
}

std::size_t NodeId::heap_size() const noexcept {
    const std::string* s;
    std::memcpy(&s, buf_, sizeof s);
    return s->size();
}

// Overwrites the buffer without releasing it, so the id must not own a heap string at this point.
// Text of exactly kInline bytes still fits inline, with the terminator in the byte after it.
// Longer text goes to the heap, and kHeap in len_ marks that instead of giving a length.
void NodeId::assign(std::string_view text) {
    if (text.size() <= kInline) {
        std::memcpy(buf_, text.data(), text.size());
        buf_[text.size()] = '\0';
        len_ = static_cast<unsigned char>(text.size());
        return;
    }
    auto* s = new std::string(text);
    std::memcpy(buf_, &s, sizeof s);
    len_ = kHeap;
}

void NodeId::release() noexcept {
    if (!on_heap()) return;
    std::string* s;
    std::memcpy(&s, buf_, sizeof s);
    delete s;
    clear_inline();
}

std::ostream& operator<<(std::ostream& out, const NodeId& id) { return out << id.view(); }

// ---- the records ----

namespace {

std::size_t hash_of(std::string_view ulid) { return std::hash<std::string_view>{}(ulid); }

}  // namespace

NodeRecords::NodeRecords(const NodeRecords& other)
    : live_(other.live_), free_(other.free_), table_(other.table_), count_(other.count_) {
    // The free list and live flags are copied along with the blocks, so a slot number means the
    // same record in the copy. Child lists copied beside these records therefore need no
    // translation.
    blocks_.reserve(other.blocks_.size());
    for (const auto& block : other.blocks_) {
        // A copied vector's capacity is its size: the copy reserves the whole block again, so that
        // filling it never moves a record.
        blocks_.emplace_back().reserve(kBlock);
        blocks_.back().assign(block.begin(), block.end());
    }
}

NodeRecords& NodeRecords::operator=(const NodeRecords& other) {
    // The full copy is built before the old content is replaced, so a failed allocation leaves
    // this object as it was.
    if (this != &other) *this = NodeRecords(other);
    return *this;
}

// Probes linearly from the hash's home place and wraps at the end: in a table of 16, place 15 is
// followed by 0. The mask works because the size is a power of two. The search stops at an empty
// place, and there is one because emplace keeps the table at most half full.
NodeSlot NodeRecords::slot_of(std::string_view ulid) const {
    if (table_.empty()) return kNoSlot;
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = hash_of(ulid) & mask;; i = (i + 1) & mask) {
        const NodeSlot s = table_[i];
        if (s == kNoSlot) return kNoSlot;
        if (at(s).ulid == ulid) return s;
    }
}

NodeRecords::iterator NodeRecords::find(std::string_view ulid) {
    const NodeSlot s = slot_of(ulid);
    return s == kNoSlot ? end() : iterator(this, s);
}

NodeRecords::const_iterator NodeRecords::find(std::string_view ulid) const {
    const NodeSlot s = slot_of(ulid);
    return s == kNoSlot ? end() : const_iterator(this, s);
}

// Sizes run 16, 32, 64 and so on. Home places depend on the size, so the entries cannot be copied
// across; each live record is indexed afresh, while slots and records stay where they are.
void NodeRecords::grow_table() {
    std::size_t size = table_.empty() ? 16 : table_.size() * 2;
    table_.assign(size, kNoSlot);
    for (NodeSlot s = 0; s < live_.size(); ++s)
        if (live_[s]) index(s);
}

// The record must already carry its final ulid, and that ulid must not be in the table, since
// duplicates are not looked for here.
void NodeRecords::index(NodeSlot slot) {
    const std::size_t mask = table_.size() - 1;
    std::size_t i = hash_of(at(slot).ulid) & mask;
    while (table_[i] != kNoSlot) i = (i + 1) & mask;
    table_[i] = slot;
}

// Needs the record's ulid to find the start of the run, so it must run before the record is
// cleared.
void NodeRecords::unindex(NodeSlot slot) {
    const std::size_t mask = table_.size() - 1;
    std::size_t i = hash_of(at(slot).ulid) & mask;
    while (table_[i] != slot) i = (i + 1) & mask;
    // Shifts back every later entry of the run that may sit in the freed place, so that no probe
    // stops short of its record.
    for (std::size_t j = (i + 1) & mask; table_[j] != kNoSlot; j = (j + 1) & mask) {
        const std::size_t home = hash_of(at(table_[j]).ulid) & mask;
        // True when the entry's home lies after the gap at i and up to j, counted around the end,
        // in which case moving it to i would put it before its home. With i 14 and j 1 in a table
        // of 16, home 15 stays put, while home 14 moves into the gap.
        const bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (between) continue;
        table_[i] = table_[j];
        i = j;
    }
    table_[i] = kNoSlot;
}

// Reuses the most recently freed slot before making a new one. A slot number held after its record
// was erased can therefore come to name a different record. kNoSlot is the "none" marker, so it
// also caps how many slots there can be.
NodeSlot NodeRecords::new_slot() {
    if (!free_.empty()) {
        const NodeSlot s = free_.back();
        free_.pop_back();
        return s;
    }
    if (live_.size() >= kNoSlot) throw std::length_error("too many binder records");
    // Each block reserves its full capacity at once, so filling it does not move records. Growth
    // of the outer vector moves the block headers but not their storage, which keeps references to
    // records valid while others are added.
    if (blocks_.empty() || blocks_.back().size() == kBlock) blocks_.emplace_back().reserve(kBlock);
    blocks_.back().emplace_back();
    live_.push_back(false);
    return static_cast<NodeSlot>(live_.size() - 1);
}

BinderNode& NodeRecords::operator[](const std::string& ulid) {
    if (const NodeSlot s = slot_of(ulid); s != kNoSlot) return at(s);
    BinderNode node;
    node.ulid = ulid;
    return emplace(ulid, std::move(node)).first->second;
}

// An existing record wins: the passed node is dropped and false is returned. Otherwise the key
// given here replaces whatever ulid the node carried, and it has to be set before index hashes it.
std::pair<NodeRecords::iterator, bool> NodeRecords::emplace(const std::string& ulid, BinderNode node) {
    if (const NodeSlot s = slot_of(ulid); s != kNoSlot) return {iterator(this, s), false};
    // Keeps the table at most half full. With 16 places the eighth record still fits, as 8 * 2 is
    // 16, and the ninth doubles the table to 32.
    if ((count_ + 1) * 2 > table_.size()) grow_table();
    const NodeSlot s = new_slot();
    BinderNode& rec = at(s);
    rec = std::move(node);
    rec.ulid = ulid;
    live_[s] = true;
    ++count_;
    index(s);
    return {iterator(this, s), true};
}

void NodeRecords::erase(const_iterator it) {
    const NodeSlot s = it.slot();
    // The index entry goes first because it is found through the ulid, which the next line wipes.
    // Child lists are not touched here, so whoever erases a record must also strip its slot from
    // them, as remove_node does.
    unindex(s);
    at(s) = BinderNode{};
    live_[s] = false;
    free_.push_back(s);
    --count_;
}

std::size_t NodeRecords::erase(std::string_view ulid) {
    auto it = find(ulid);
    if (it == end()) return 0;
    erase(it);
    return 1;
}

void NodeRecords::clear() { *this = NodeRecords(); }

// Compares by ulid, so two stores with the same records are equal even if insertions and removals
// left them in different slots.
bool NodeRecords::operator==(const NodeRecords& other) const {
    if (count_ != other.count_) return false;
    for (const auto& [ulid, node] : *this) {
        const NodeSlot s = other.slot_of(ulid);
        if (s == kNoSlot || !(other.at(s) == node)) return false;
    }
    return true;
}

// A null parent means the top level, which is kept apart from the map. A null result means that no
// list was ever made or that it was erased, which differs from a list that exists but is empty.
std::vector<NodeSlot>* ChildLists::find(const ParentKey& parent) {
    if (!parent) return top_ ? &*top_ : nullptr;
    auto it = under_.find(*parent);
    return it == under_.end() ? nullptr : &it->second;
}

const std::vector<NodeSlot>* ChildLists::find(const ParentKey& parent) const {
    return const_cast<ChildLists*>(this)->find(parent);
}

// Creates an empty list when there is none, so lookups that must not change the tree should use
// find.
std::vector<NodeSlot>& ChildLists::operator[](const ParentKey& parent) {
    if (!parent) {
        if (!top_) top_.emplace();
        return *top_;
    }
    return under_[*parent];
}

void ChildLists::erase(const ParentKey& parent) {
    if (!parent)
        top_.reset();
    else
        under_.erase(*parent);
}

const BinderNode* BinderTree::find(std::string_view ulid) const {
    const NodeSlot s = nodes.slot_of(ulid);
    return s == NodeRecords::kNoSlot ? nullptr : &nodes.at(s);
}

BinderNode* BinderTree::find(std::string_view ulid) {
    const NodeSlot s = nodes.slot_of(ulid);
    return s == NodeRecords::kNoSlot ? nullptr : &nodes.at(s);
}

// ---- errors ----

TreeError::TreeError(Kind kind, std::string payload, const std::string& text)
    : std::runtime_error(text), kind_(kind), payload_(std::move(payload)) {}

TreeError TreeError::not_found(std::string ulid) {
    // The text is built before the ulid is moved into the payload, since the moved-from string
    // could no longer be used for it.
    std::string text = "Node not found: " + ulid;
    return TreeError(Kind::NotFound, std::move(ulid), text);
}
TreeError TreeError::invalid_move() {
    return TreeError(Kind::InvalidMove, "", "Cannot move a node into itself or its own descendant");
}
TreeError TreeError::cannot_trash_root() {
    return TreeError(Kind::CannotTrashRoot, "", "Cannot trash the root or Trash folder");
}
TreeError TreeError::already_exists(std::string path) {
    std::string text = "Node already exists at path: " + path;
    return TreeError(Kind::AlreadyExists, std::move(path), text);
}

std::string TreeError::command_message() const {
    if (kind_ == Kind::AlreadyExists) return "Already exists: " + payload_;
    return what();
}

// ---- names ----

std::string sanitize_node_name(std::string_view title) {
    // The replaced characters are all ASCII, so bytes of multi-byte UTF-8 characters are not
    // touched. Dots are cut from both ends afterwards: "..Notes: a/b." becomes "Notes- a-b". A
    // title made of dots alone gives an empty name.
    std::string s(platform::utf8::trim(title));
    for (char& c : s) {
        switch (c) {
            case '\0': case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
                c = '-';
                break;
            default: break;
        }
    }
    std::size_t b = s.find_first_not_of('.');
    if (b == std::string::npos) return {};
    std::size_t e = s.find_last_not_of('.');
    return s.substr(b, e - b + 1);
}

// A non-empty disk_name is taken as it stands, without sanitizing, and takes precedence over the
// title. Changing the title of such a node therefore does not change its path.
std::string node_file_name(const BinderNode& node) {
    std::string base =
        node.disk_name && !node.disk_name->empty() ? *node.disk_name : sanitize_node_name(node.title);
    return base + kind_extension(node.kind);
}

// ---- paths ----

namespace {

// Appends a name as a relative part, so that a name that starts with a separator can never
// turn the path into an absolute one.
void append_name(fs::path& p, const std::string& name) {
    // Leading slashes are dropped because /= with an absolute right side would replace the whole
    // path. An empty name adds just a trailing separator, which path_text later ignores.
    std::size_t b = name.find_first_not_of('/');
    fs::path part = b == std::string::npos ? fs::path() : fs::path(name.substr(b));
    if (p.empty())
        p = part;
    else if (!part.empty())
        p /= part;
    else
        p /= "";
}

}  // namespace

// A trashed node sits directly in the trash folder, whatever its former parents. For a live one
// the names are gathered from the node upward and joined in reverse: Scene, Part, Book becomes
// Book/Part/Scene.md for a document. The node itself need not be stored in the tree, which lets
// free_name_search ask about planned records.
fs::path node_path_from_record(const BinderTree& tree, const BinderNode& node) {
    if (node.trashed) {
        fs::path p(kTrashFolder);
        append_name(p, node_file_name(node));
        return p;
    }
    std::vector<std::string> names{node_file_name(node)};
    std::optional<std::string> parent = node.parent_ulid;
    std::size_t steps = 0;
    while (parent) {
        const BinderNode* rec = tree.find(*parent);
        // A parent chain longer than the tree is a cycle: report the node where it was noticed.
        if (!rec || ++steps > tree.nodes.size()) throw TreeError::not_found(*parent);
        names.push_back(node_file_name(*rec));
        parent = rec->parent_ulid;
    }
    fs::path p;
    for (auto it = names.rbegin(); it != names.rend(); ++it) append_name(p, *it);
    return p;
}

fs::path node_disk_path(const BinderTree& tree, const std::string& ulid) {
    const BinderNode* rec = tree.find(ulid);
    if (!rec) throw TreeError::not_found(ulid);
    return node_path_from_record(tree, *rec);
}

fs::path node_abs_path(const BinderTree& tree, const std::string& ulid) {
    return tree.root / node_disk_path(tree, ulid);
}

// Rebuilds the path of each live document until one matches, so the cost grows with the number of
// records and their depth. The argument must have the form path_text produces, with forward
// slashes and no trailing one, because the comparison is by exact text.
std::optional<std::string> find_document_at(const BinderTree& tree, std::string_view rel) {
    for (const auto& [ulid, node] : tree.nodes) {
        if (node.trashed || node.kind != NodeKind::Document) continue;
        try {
            if (path_text(node_path_from_record(tree, node)) == rel) return ulid;
        } catch (const TreeError&) {
            // A node cut off from the tree has no path: it names no file.
        }
    }
    return std::nullopt;
}

// Joins the non-empty parts with forward slashes, so "a/b/" becomes "a/b". Path comparisons in
// this code rely on this one spelling.
std::string path_text(const fs::path& relative) {
    std::string out;
    for (const auto& part : relative) {
        std::string s = part.string();
        if (s.empty()) continue;
        if (s == "/") {
            out = "/";
            continue;
        }
        if (!out.empty() && out.back() != '/') out += '/';
        out += platform::lossy_utf8(s);
    }
    return out;
}

const char* scope_of_path(const fs::path& relative) {
    // The binder counts the story-bible folder itself as part of the bible.
    const std::string rel = path_text(relative);
    return rel == project_manager::kStoryBibleFolderName || project_manager::is_story_bible_path(rel) ? "bible"
                                                                                                       : "manuscript";
}

namespace {

// A leading slash is kept as a part of its own, so "/a" and "a" stay different. Repeated and
// trailing slashes vanish: "a//./b/" gives a, b, whereas "./a" keeps its first dot and gives ".",
// a.
std::vector<std::string> components(const std::string& p) {
    std::vector<std::string> out;
    if (!p.empty() && p.front() == '/') out.emplace_back("/");
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string part = p.substr(i, j - i);
        // Single-dot parts after the first make no difference; ".." is kept.
        if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
        i = j + 1;
    }
    return out;
}

}  // namespace

// Compares spelling alone and does not ask the disk, so two routes to one file through a link
// count as different.
bool paths_differ(const fs::path& a, const fs::path& b) {
    if (a.native() == b.native()) return false;
    return components(a.native()) != components(b.native());
}

// ---- insertion and removal ----

BinderTree new_node_maps(const fs::path& project_root) {
    BinderTree t;
    t.root = project_root;
    return t;
}

namespace {

// Stores the record at the end of its parent's child list; answers where it is stored.
const BinderNode& store_node(BinderTree& tree, BinderNode node) {
    auto& list = tree.children[node.parent_ulid];
    node.order = list.size();
    // Copied out because the node is moved into the store in the same call that needs the ulid as
    // key.
    const std::string ulid = node.ulid;
    const NodeSlot slot = tree.nodes.slot_of(ulid);
    if (slot != NodeRecords::kNoSlot) {
        list.push_back(slot);
        // A ulid that is already stored keeps its slot and has its content replaced, so lists that
        // hold the slot now refer to the new content.
        BinderNode& stored = tree.nodes.at(slot);
        stored = std::move(node);
        return stored;
    }
    auto it = tree.nodes.emplace(ulid, std::move(node)).first;
    list.push_back(it.slot());
    return it->second;
}

}  // namespace

fs::path insert_node(BinderTree& tree, BinderNode node) {
    // The record is stored before its path is worked out. A TreeError for a missing ancestor
    // therefore arrives with the node already in the tree.
    return node_path_from_record(tree, store_node(tree, std::move(node)));
}

// The node is stored whatever the answer. False says that its parent chain breaks off or runs in a
// circle, so it has no path.
bool add_node(BinderTree& tree, BinderNode node) {
    const BinderNode& stored = store_node(tree, std::move(node));
    if (stored.trashed) return true;
    // The walk node_path_from_record makes up the chain, without the names.
    // The records are only looked at: each step holds its parent's link where it lies.
    const SharedText* parent = &stored.parent_ulid;
    std::size_t steps = 0;
    while (*parent) {
        const BinderNode* rec = tree.find(**parent);
        if (!rec || ++steps > tree.nodes.size()) return false;
        parent = &rec->parent_ulid;
    }
    return true;
}

// Removes one record, not its subtree: the children's records stay, with a parent_ulid that no
// longer resolves. The order values of the siblings are not renewed here either.
void remove_node(BinderTree& tree, const std::string& ulid) {
    auto it = tree.nodes.find(ulid);
    if (it == tree.nodes.end()) throw TreeError::not_found(ulid);
    const NodeSlot slot = it.slot();
    tree.nodes.erase(it);
    // The slot is now free for reuse, so an entry left in a list would later point to an unrelated
    // record.
    tree.children.for_each_list([slot](std::vector<NodeSlot>& list) { std::erase(list, slot); });
    tree.children.erase(ParentKey(ulid));
}

// ---- children and subtrees ----

ChildView children_of(const BinderTree& tree, const ParentKey& parent) {
    // The view is made from pointers into the tree, not from a copy of the list, so the tree's
    // lists should not be changed while it is in use.
    return ChildView(&tree.nodes, tree.children.find(parent));
}

std::vector<BinderNode> live_children(const BinderTree& tree, const std::string& parent) {
    std::vector<BinderNode> out;
    if (const auto list = children_of(tree, parent)) {
        for (const auto& u : list) {
            const BinderNode* rec = tree.find(u);
            if (rec && !rec->trashed) out.push_back(*rec);
        }
    }
    return out;
}

namespace {

// Appends parent before children, pairing each ulid with the parent named in its record. A trashed
// node ends its branch, so live records below it are left out too. The ids on the current path
// stop a loop and are removed on the way back up.
void collect(const BinderTree& tree, const std::string& ulid,
             std::vector<std::pair<std::string, std::optional<std::string>>>& out,
             std::unordered_set<std::string>& on_path) {
    const BinderNode* rec = tree.find(ulid);
    if (!rec || rec->trashed || on_path.contains(ulid)) return;
    out.emplace_back(ulid, rec->parent_ulid);
    on_path.insert(ulid);
    if (const auto list = children_of(tree, ulid)) {
        for (const auto& child : list) {
            const BinderNode* c = tree.find(child);
            if (c && !c->trashed) collect(tree, child, out, on_path);
        }
    }
    on_path.erase(ulid);
}

}  // namespace

// Adds to out without clearing it; an unknown or trashed start adds nothing.
void collect_live_subtree(const BinderTree& tree, const std::string& ulid,
                          std::vector<std::pair<std::string, std::optional<std::string>>>& out) {
    std::unordered_set<std::string> on_path;
    collect(tree, ulid, out, on_path);
}

// ---- story bible ----

std::optional<std::string> find_story_bible_folder(const BinderTree& tree) {
    const auto top = children_of(tree, std::nullopt);
    if (!top) return std::nullopt;
    for (const auto& u : top) {
        const BinderNode* rec = tree.find(u);
        if (!rec || rec->kind != NodeKind::Folder) continue;
        // Matches the name on disk, not the title, so the folder is still found under another
        // title if its disk_name is kept. Folders deeper in the tree are not considered.
        if (node_file_name(*rec) == kStoryBibleFolder) return u;
    }
    return std::nullopt;
}

// A node counts as its own descendant. The comparison comes before the lookup, so equal ids answer
// true even if the tree has no such record. In a parent cycle the step count ends the loop and the
// answer is false.
bool is_same_or_descendant(const BinderTree& tree, const std::string& ancestor, const std::string& node) {
    std::optional<std::string> cur = node;
    std::size_t steps = 0;
    while (cur && steps++ <= tree.nodes.size()) {
        if (*cur == ancestor) return true;
        const BinderNode* rec = tree.find(*cur);
        if (!rec) return false;
        cur = rec->parent_ulid;
    }
    return false;
}

bool is_in_story_bible(const BinderTree& tree, const ParentKey& ulid) {
    if (!ulid) return false;
    auto bible = find_story_bible_folder(tree);
    if (!bible) return false;
    if (*ulid == *bible) return true;
    return is_same_or_descendant(tree, *bible, *ulid);
}

// ---- folder records for a path ----

std::optional<std::string> ensure_folder_path(BinderTree& tree, std::string_view folder_path) {
    // Works through the path one segment at a time: "Part/Drafts" first finds or creates "Part",
    // then "Part/Drafts" beneath it. Backslashes count as separators and trailing slashes are
    // dropped; a path with nothing left gives nullopt, the same value that stands for the top
    // level.
    std::string p(folder_path);
    std::replace(p.begin(), p.end(), '\\', '/');
    while (!p.empty() && p.back() == '/') p.pop_back();
    if (p.empty()) return std::nullopt;

    std::optional<std::string> parent;
    std::string prefix;
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string segment = p.substr(i, j - i);
        prefix = prefix.empty() ? segment : prefix + "/" + segment;
        // The folder record whose path is this prefix; the smallest ulid when several match.
        std::optional<std::string> found;
        for (const auto& [u, rec] : tree.nodes) {
            if (rec.kind != NodeKind::Folder) continue;
            try {
                if (path_text(node_path_from_record(tree, rec)) == prefix && (!found || u < *found)) found = u;
            } catch (const TreeError&) {
                // A record with a missing ancestor has no path, so it cannot be this folder.
            }
        }
        if (!found) {
            BinderNode folder;
            folder.ulid = platform::new_ulid();
            folder.title = segment;
            // With disk_name set to the raw segment the folder's file name is exactly that
            // segment. A sanitized title could differ from it, and a later search for the same
            // path would then miss this folder and add another.
            folder.disk_name = segment;
            folder.parent_ulid = parent;
            folder.kind = NodeKind::Folder;
            // Taken before the move below, which leaves the local folder's ulid unusable.
            found = folder.ulid;
            try {
                insert_node(tree, std::move(folder));
            } catch (const TreeError&) {
                // The parent was found or inserted just before: it cannot be missing.
            }
        }
        // The folder just found or made becomes the parent for the next segment, and after the
        // last one it is the result.
        parent = found;
        i = j + 1;
    }
    return parent;
}

}  // namespace vantrel::binder_model
