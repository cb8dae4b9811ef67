#pragma once
// The open project's binder tree in memory: every document, folder, canvas and image of the
// manuscript and of the story bible, with its parent, its position among its siblings, its name
// on disk and whether it lies in the Trash. No path is stored in a node: a node's project-relative
// path is computed on demand from its own file name and the file names of its ancestors.
//
// The tree has no lock of its own: callers hold the BinderState lock around every read and
// change. None of these functions touches the disk.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vantrel/project_manager/layout.hpp"

namespace vantrel::binder_model {

/// The node kinds, numbered 0..3 as stored: document, folder, canvas, image.
using NodeKind = project_manager::NodeKind;

/// "document", "folder", "canvas" or "image".
const char* node_kind_text(NodeKind kind);
/// "Document", "Folder", "Canvas" or "Image".
const char* node_kind_debug(NodeKind kind);

/// The story-bible folder's file name, and the folder that holds trashed nodes.
inline constexpr const char* kStoryBibleFolder = "StoryBible";
inline constexpr const char* kTrashFolder = "Trash";

/// Absent = the top level.
using ParentKey = std::optional<std::string>;

/// A record's id, held within the record when it is at most 30 bytes long (a ULID has 26), on
/// the heap beyond that. Reads as the text it holds.
class NodeId {
public:
    NodeId() noexcept { clear_inline(); }
    NodeId(std::string_view text) { assign(text); }
    NodeId(const std::string& text) { assign(text); }
    NodeId(const char* text) { assign(text); }
    NodeId(const NodeId& other) { assign(other.view()); }
    NodeId(NodeId&& other) noexcept;
    NodeId& operator=(const NodeId& other);
    NodeId& operator=(NodeId&& other) noexcept;
    NodeId& operator=(std::string_view text);
    NodeId& operator=(const std::string& text) { return *this = std::string_view(text); }
    NodeId& operator=(const char* text) { return *this = std::string_view(text); }
    ~NodeId() { release(); }

    const char* data() const noexcept { return on_heap() ? heap_data() : buf_; }
    const char* c_str() const noexcept { return data(); }
    std::size_t size() const noexcept { return on_heap() ? heap_size() : len_; }
    bool empty() const noexcept { return size() == 0; }
    const char* begin() const noexcept { return data(); }
    const char* end() const noexcept { return data() + size(); }
    std::string_view view() const noexcept { return {data(), size()}; }
    operator std::string_view() const noexcept { return view(); }
    std::string str() const { return std::string(view()); }
    operator std::string() const { return str(); }

    friend bool operator==(const NodeId& a, const NodeId& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const NodeId& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const NodeId& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const NodeId& a, const char* b) noexcept { return a.view() == b; }
    friend auto operator<=>(const NodeId& a, const NodeId& b) noexcept { return a.view() <=> b.view(); }
    friend auto operator<=>(const NodeId& a, std::string_view b) noexcept { return a.view() <=> b; }
    friend auto operator<=>(const NodeId& a, const std::string& b) noexcept { return a.view() <=> std::string_view(b); }
    friend std::string operator+(const NodeId& a, std::string_view b) { return a.str().append(b); }
    friend std::string operator+(std::string a, const NodeId& b) { return a.append(b.view()); }
    friend std::string operator+(const char* a, const NodeId& b) { return std::string(a).append(b.view()); }

private:
    static constexpr std::size_t kInline = 30;
    static constexpr unsigned char kHeap = 255;
    bool on_heap() const noexcept { return len_ == kHeap; }
    const char* heap_data() const noexcept;
    std::size_t heap_size() const noexcept;
    void clear_inline() noexcept {
        buf_[0] = '\0';
        len_ = 0;
    }
    void assign(std::string_view text);
    void release() noexcept;

    // Inline: the bytes and a NUL, len_ their count. On the heap: a pointer to a string, len_ kHeap.
    char buf_[kInline + 1];
    unsigned char len_;
};

std::ostream& operator<<(std::ostream& out, const NodeId& id);

/// nlohmann::json's conversion, found by argument-dependent lookup.
template <class Json>
void to_json(Json& j, const NodeId& id) {
    j = id.str();
}

/// An optional text a record holds in a shared copy that is never changed in place: 16 bytes in
/// the record, nothing else for an absent text, and a copied record (a child handed its
/// parent's id, a record handed out) shares the text instead of copying it. Reads as the
/// optional string it holds.
class SharedText {
public:
    SharedText() = default;
    SharedText(std::nullopt_t) {}
    SharedText(const std::optional<std::string>& text) { set(text); }
    SharedText(std::optional<std::string>&& text) { set(std::move(text)); }
    SharedText(const std::string& text) : text_(std::make_shared<const std::optional<std::string>>(text)) {}
    SharedText(std::string&& text) : text_(std::make_shared<const std::optional<std::string>>(std::move(text))) {}
    SharedText(const char* text) : SharedText(std::string(text)) {}
    SharedText(const NodeId& id) : SharedText(id.str()) {}

    operator const std::optional<std::string>&() const noexcept { return get(); }
    const std::optional<std::string>& get() const noexcept { return text_ ? *text_ : none(); }

    bool has_value() const noexcept { return text_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    const std::string& operator*() const { return **text_; }
    const std::string* operator->() const { return &**text_; }
    const std::string& value() const { return get().value(); }
    std::string value_or(std::string fallback) const { return text_ ? **text_ : std::move(fallback); }
    void reset() noexcept { text_.reset(); }

    friend bool operator==(const SharedText& a, const SharedText& b) { return a.get() == b.get(); }
    friend bool operator==(const SharedText& a, const std::optional<std::string>& b) { return a.get() == b; }
    friend bool operator==(const SharedText& a, const std::string& b) { return a.get() == b; }
    friend bool operator==(const SharedText& a, const char* b) { return a.get() == std::string_view(b); }
    friend bool operator==(const SharedText& a, std::nullopt_t) { return !a.has_value(); }

private:
    template <class T>
    void set(T&& text) {
        if (text) text_ = std::make_shared<const std::optional<std::string>>(std::forward<T>(text));
    }
    static const std::optional<std::string>& none() noexcept {
        static const std::optional<std::string> absent;
        return absent;
    }
    std::shared_ptr<const std::optional<std::string>> text_;
};

struct BinderNode {
    NodeId ulid;
    /// Display title; also the source of the file name when disk_name is unset or empty.
    std::string title;
    /// None for top-level nodes and for trashed nodes.
    SharedText parent_ulid;
    /// The name on disk when it differs from the sanitised title: without the extension for
    /// documents and canvases, the whole name for folders and images.
    SharedText disk_name;
    /// Free-text section type ("" is a value).
    SharedText section_type;
    /// Position among its siblings.
    std::uint64_t order = 0;
    bool trashed = false;
    /// Set when the node was trashed from inside the StoryBible folder (memory only).
    bool trashed_from_bible = false;
    NodeKind kind = NodeKind::Document;

    bool operator==(const BinderNode&) const = default;
};

/// The number of a record in a tree's store.
using NodeSlot = std::uint32_t;

/// The records of a tree, each held once: in blocks that never move (a record's address holds
/// until it is removed), found by ulid through one open-addressed table of record numbers whose
/// key is the record's own ulid. Iteration yields (ulid, record) pairs in the order the records
/// were stored, a removed record's place being taken by the next one stored.
class NodeRecords {
public:
    template <bool Const>
    struct Entry {
        const NodeId& first;
        std::conditional_t<Const, const BinderNode&, BinderNode&> second;
    };

    template <bool Const>
    class Iter {
    public:
        using Owner = std::conditional_t<Const, const NodeRecords, NodeRecords>;
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry<Const>;
        using difference_type = std::ptrdiff_t;
        using reference = Entry<Const>;
        struct Arrow {
            Entry<Const> entry;
            const Entry<Const>* operator->() const { return &entry; }
        };
        using pointer = Arrow;

        Iter() = default;
        Iter(Owner* owner, NodeSlot slot) : owner_(owner), slot_(slot) { skip(); }
        operator Iter<true>() const { return Iter<true>(owner_, slot_); }

        Entry<Const> operator*() const {
            auto& rec = owner_->at(slot_);
            return {rec.ulid, rec};
        }
        Arrow operator->() const { return Arrow{**this}; }
        Iter& operator++() {
            ++slot_;
            skip();
            return *this;
        }
        Iter operator++(int) {
            Iter old = *this;
            ++*this;
            return old;
        }
        bool operator==(const Iter& o) const { return slot_ == o.slot_; }
        NodeSlot slot() const { return slot_; }

    private:
        void skip() {
            while (owner_ && slot_ < owner_->live_.size() && !owner_->live_[slot_]) ++slot_;
        }
        Owner* owner_ = nullptr;
        NodeSlot slot_ = 0;
    };
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    NodeRecords() = default;
    NodeRecords(const NodeRecords& other);
    NodeRecords& operator=(const NodeRecords& other);
    NodeRecords(NodeRecords&&) noexcept = default;
    NodeRecords& operator=(NodeRecords&&) noexcept = default;

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, end_slot()); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, end_slot()); }

    iterator find(std::string_view ulid);
    const_iterator find(std::string_view ulid) const;
    bool contains(std::string_view ulid) const { return slot_of(ulid) != kNoSlot; }
    std::size_t count(std::string_view ulid) const { return contains(ulid) ? 1 : 0; }
    /// The record under `ulid`, stored empty (but for its ulid) when absent.
    BinderNode& operator[](const std::string& ulid);
    /// Stores `node` under `ulid` (which becomes its ulid) unless a record holds it already.
    std::pair<iterator, bool> emplace(const std::string& ulid, BinderNode node);
    void erase(const_iterator it);
    std::size_t erase(std::string_view ulid);
    void clear();
    /// The same ulids with equal records, whatever the order they were stored in.
    bool operator==(const NodeRecords& other) const;

    /// The number of the record under `ulid`, or kNoSlot.
    static constexpr NodeSlot kNoSlot = UINT32_MAX;
    NodeSlot slot_of(std::string_view ulid) const;
    BinderNode& at(NodeSlot slot) { return blocks_[slot / kBlock][slot % kBlock]; }
    const BinderNode& at(NodeSlot slot) const { return blocks_[slot / kBlock][slot % kBlock]; }

private:
    static constexpr std::size_t kBlock = 256;
    NodeSlot end_slot() const noexcept { return static_cast<NodeSlot>(live_.size()); }
    NodeSlot new_slot();
    void grow_table();
    void index(NodeSlot slot);
    void unindex(NodeSlot slot);

    // Each block holds kBlock records and is never grown past its first capacity.
    std::vector<std::vector<BinderNode>> blocks_;
    std::vector<bool> live_;
    std::vector<NodeSlot> free_;
    // Record numbers probed in turn from the ulid's hash; kNoSlot marks a free place.
    std::vector<NodeSlot> table_;
    std::size_t count_ = 0;
};

/// A parent's child list seen through the records: the children's ulids in list order.
class ChildView {
public:
    class iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = NodeId;
        using difference_type = std::ptrdiff_t;
        using reference = const NodeId&;
        using pointer = const NodeId*;

        iterator() = default;
        iterator(const NodeRecords* records, const NodeSlot* at) : records_(records), at_(at) {}
        const NodeId& operator*() const { return records_->at(*at_).ulid; }
        const NodeId* operator->() const { return &**this; }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++at_;
            return old;
        }
        iterator& operator--() {
            --at_;
            return *this;
        }
        iterator& operator+=(difference_type n) {
            at_ += n;
            return *this;
        }
        iterator operator+(difference_type n) const { return iterator(records_, at_ + n); }
        difference_type operator-(const iterator& o) const { return at_ - o.at_; }
        const NodeId& operator[](difference_type n) const { return records_->at(at_[n]).ulid; }
        bool operator==(const iterator& o) const { return at_ == o.at_; }
        auto operator<=>(const iterator& o) const { return at_ <=> o.at_; }

    private:
        const NodeRecords* records_ = nullptr;
        const NodeSlot* at_ = nullptr;
    };
    using const_iterator = iterator;

    ChildView() = default;
    ChildView(const NodeRecords* records, const std::vector<NodeSlot>* slots) : records_(records), slots_(slots) {}

    /// Whether the parent has a list at all (it may be empty).
    explicit operator bool() const noexcept { return slots_ != nullptr; }
    const ChildView& operator*() const noexcept { return *this; }
    const ChildView* operator->() const noexcept { return this; }

    std::size_t size() const noexcept { return slots_ ? slots_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    iterator begin() const { return iterator(records_, slots_ ? slots_->data() : nullptr); }
    iterator end() const { return iterator(records_, slots_ ? slots_->data() + slots_->size() : nullptr); }
    const NodeId& operator[](std::size_t i) const { return records_->at((*slots_)[i]).ulid; }
    /// The record numbers in list order.
    const std::vector<NodeSlot>& slots() const { return *slots_; }
    /// The ulids in list order.
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const NodeId& id : *this) out.push_back(id.str());
        return out;
    }

private:
    const NodeRecords* records_ = nullptr;
    const std::vector<NodeSlot>* slots_ = nullptr;
};

/// The ordered child list of each parent, as record numbers; the absent key holds the top-level
/// nodes. Every number in a list is a record of the tree: removing a record takes it out of
/// every list.
class ChildLists {
public:
    /// The list of a parent, or nullptr.
    std::vector<NodeSlot>* find(const ParentKey& parent);
    const std::vector<NodeSlot>* find(const ParentKey& parent) const;
    /// The list of a parent, made empty when absent.
    std::vector<NodeSlot>& operator[](const ParentKey& parent);
    void erase(const ParentKey& parent);
    /// The same lists of the same record numbers (trees whose records were stored in one order).
    bool operator==(const ChildLists&) const = default;
    /// Calls f(list) for every list.
    template <class F>
    void for_each_list(F&& f) {
        if (top_) f(*top_);
        for (auto& [key, list] : under_) f(list);
    }

private:
    std::optional<std::vector<NodeSlot>> top_;
    std::unordered_map<std::string, std::vector<NodeSlot>> under_;
};

struct BinderTree {
    /// The project folder (absolute).
    std::filesystem::path root;
    /// Every record, keyed by its ulid.
    NodeRecords nodes;
    /// The ordered child list of each parent; the absent key holds the top-level nodes.
    ChildLists children;

    /// The record, or nullptr.
    const BinderNode* find(std::string_view ulid) const;
    BinderNode* find(std::string_view ulid);
};

/// The error of the tree operations.
class TreeError : public std::runtime_error {
public:
    enum class Kind { NotFound, InvalidMove, CannotTrashRoot, AlreadyExists };

    static TreeError not_found(std::string ulid);
    static TreeError invalid_move();
    static TreeError cannot_trash_root();
    static TreeError already_exists(std::string path);

    Kind kind() const noexcept { return kind_; }
    /// The ulid of NotFound, the path of AlreadyExists, empty otherwise.
    const std::string& payload() const noexcept { return payload_; }
    /// "Node not found: <ulid>", "Cannot move a node into itself or its own descendant",
    /// "Cannot trash the root or Trash folder", "Node already exists at path: <path>".
    std::string display() const { return what(); }
    /// The message of the command error record: as the display text, except AlreadyExists,
    /// which reads "Already exists: <path>".
    std::string command_message() const;

private:
    TreeError(Kind kind, std::string payload, const std::string& text);
    Kind kind_;
    std::string payload_;
};

/// An empty tree for a project folder (project open fills it with insert_node).
BinderTree new_node_maps(const std::filesystem::path& project_root);

/// Appends the record at the end of its parent's child list (order = the list's length before),
/// stores it, and answers its relative path. The record is stored before the path is computed, so
/// a missing ancestor throws NotFound with the record already in the tree.
std::filesystem::path insert_node(BinderTree& tree, BinderNode node);
/// Stores the record as insert_node does and answers whether its path can be made (every
/// ancestor is in the tree and the chain has no cycle), without making it: where insert_node
/// throws NotFound, this answers false, the record stored.
bool add_node(BinderTree& tree, BinderNode node);
/// Removes one record, every occurrence of its ulid in every child list, and its own child list.
/// Descendants' records stay (unreachable). Throws NotFound and changes nothing when absent.
void remove_node(BinderTree& tree, const std::string& ulid);

/// The project-relative path of a node ("Trash/<name>" for a trashed one). Throws NotFound for
/// the node or a missing ancestor.
std::filesystem::path node_disk_path(const BinderTree& tree, const std::string& ulid);
/// The same for a record that need not be in the tree (its ancestors are looked up in the tree).
std::filesystem::path node_path_from_record(const BinderTree& tree, const BinderNode& node);
/// root / node_disk_path.
std::filesystem::path node_abs_path(const BinderTree& tree, const std::string& ulid);
/// The live document whose project-relative path, in path_text form, is exactly `rel`: trashed
/// nodes, other kinds and nodes with no path (a missing ancestor) never match. When several
/// match, any one of them. Never throws.
std::optional<std::string> find_document_at(const BinderTree& tree, std::string_view rel);

/// The node's own file or folder name: disk_name (or the sanitised title) plus ".md" for a
/// document, ".flow.json" for a canvas, nothing for a folder or an image.
std::string node_file_name(const BinderNode& node);
/// A title made safe as a file name: Unicode white space trimmed at both ends, NUL " * / : < > ?
/// \ | each replaced by "-", then "." trimmed at both ends. The result may be empty. The same rule
/// on every platform, since a project moves between machines.
std::string sanitize_node_name(std::string_view title);
/// The extension ".md", ".flow.json" or "" of a kind's files.
const char* kind_extension(NodeKind kind);

/// The child list of a parent (absent = the top level); false when the parent has none.
ChildView children_of(const BinderTree& tree, const ParentKey& parent);
/// The parent's children in list order, without unknown ulids and trashed nodes.
std::vector<BinderNode> live_children(const BinderTree& tree, const std::string& parent);
/// Appends (ulid, parent) of the node and its live descendants in pre-order; nothing when the
/// node is unknown or trashed.
void collect_live_subtree(const BinderTree& tree, const std::string& ulid,
                          std::vector<std::pair<std::string, std::optional<std::string>>>& out);

/// The first top-level folder whose file name is exactly "StoryBible".
std::optional<std::string> find_story_bible_folder(const BinderTree& tree);
/// Whether a place (absent = top level, never inside) is the story-bible folder or below it.
bool is_in_story_bible(const BinderTree& tree, const ParentKey& ulid);
/// Whether `node` is `ancestor` or lies below it.
bool is_same_or_descendant(const BinderTree& tree, const std::string& ancestor, const std::string& node);

/// The path's components joined with "/" (non-UTF-8 bytes shown as U+FFFD).
std::string path_text(const std::filesystem::path& relative);
/// "bible" when the first component of the relative path is exactly "StoryBible", else
/// "manuscript".
const char* scope_of_path(const std::filesystem::path& relative);
/// False for byte-equal paths; otherwise true when the component sequences differ (repeated
/// separators and inner "." components make no difference; ".." is kept as a component).
bool paths_differ(const std::filesystem::path& a, const std::filesystem::path& b);

/// Finds or inserts (tree only) folder records for each "/"-prefix of a project-relative folder
/// path and answers the deepest folder's ulid; none for an empty path. Trailing slashes are
/// dropped and a backslash reads as a slash.
std::optional<std::string> ensure_folder_path(BinderTree& tree, std::string_view folder_path);

}  // namespace vantrel::binder_model
