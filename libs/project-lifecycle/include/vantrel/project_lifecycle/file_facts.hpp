#pragma once
// What an open reads of each binder entry's own file: the id and title a document's front matter,
// a canvas's header or a folder's .folder.json carries. The steps of one open (the layout merge,
// then the binder tree) ask for the same entries; kept here, each file is read once. Holds no
// file open and is used by one thread at a time; dropped once the open is done, so what it holds
// is never older than that open.
// A document's id and title can also come from what an earlier open recorded (see
// use_recorded_heads): only for a file the open's own walk found with the very size and
// modification time recorded with them. Every document read from its file is kept to be recorded.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/project_lifecycle/paths.hpp"

namespace vantrel::project_lifecycle {

struct EntryFacts {
    /// The id the file carries (a document's "id:", a canvas's non-empty "canvasId", a folder's
    /// non-empty "ulid"); none when the file cannot be read or carries none.
    std::optional<std::string> id;
    /// The title it carries (a document's non-empty front-matter "title:", a canvas's non-empty
    /// "name", a folder's non-empty "title"); none likewise.
    std::optional<std::string> title;
};

class EntryFactsCache {
public:
    /// The facts of the document at `file`, read on the first ask.
    const EntryFacts& document(const std::filesystem::path& file);
    /// The facts of the document at root / `rel`, where `rel` is a path the kept walk saw as a file
    /// (spelt as it spells it): document() of that path, without building it.
    const EntryFacts& document_at(const std::string& rel);
    /// When `rel` is a safe layout path the kept walk saw as a file: document_at(rel), found by one
    /// look into the walk. None otherwise (walked_file(rel) is false), and nothing is read.
    const EntryFacts* walked_document(const std::string& rel);
    /// The facts of the canvas at `file`, read on the first ask.
    const EntryFacts& canvas(const std::filesystem::path& file);
    /// The facts of the folder at `folder` (its .folder.json), read on the first ask.
    const EntryFacts& folder(const std::filesystem::path& folder);

    /// Keeps the open's walk of the project folder, so that a later step finds the paths it saw
    /// inside without looking at the disk again.
    void keep_walk(const std::filesystem::path& root, PlainTree walked);
    /// The same, with what the walk saw beyond its tree.
    void keep_walk(const std::filesystem::path& root, PlainTree walked, WalkListing listing);
    /// The kept walk (empty until one is kept).
    const PlainTree& walk() const { return walked_; }
    /// What the kept walk saw beyond its tree; none when it was kept without.
    const WalkListing* listing() const { return listing_ ? &*listing_ : nullptr; }
    /// Whether `rel` is a safe layout path the kept walk saw as a file (so plainly inside).
    bool walked_file(const std::string& rel) const { return walked_entry(rel) != nullptr; }
    /// resolve_inside, answered from the kept walk where it saw `rel`.
    std::optional<std::filesystem::path> resolve(const std::filesystem::path& root, std::string_view rel) const {
        return resolve_inside(root, rel, walked_);
    }

    /// The version of the way a document's start is read; heads recorded by another are not used.
    static constexpr std::int64_t kHeadReader = 1;
    /// Heads an earlier open recorded for the project's documents: a document the kept walk
    /// stamped exactly as one of them is answered from it, without opening the file.
    void use_recorded_heads(std::vector<db_index::EntryHeadRow> heads);
    /// The documents read from their files, with the stamp the walk gave them before the read:
    /// those the walk saw whose stamp is settled (util_io::is_settled).
    std::vector<db_index::EntryHeadRow> heads_to_record() const;
    /// The recorded heads whose path the kept walk did not find as a file (none without a walk).
    std::vector<std::string> recorded_heads_gone() const;

private:
    // What is known of one file the walk saw: its recorded head, when one was recorded for it,
    // and its facts once asked for.
    struct WalkedDocument {
        const PlainEntry* entry = nullptr;
        const db_index::EntryHeadRow* recorded = nullptr;
        EntryFacts facts;
        bool asked = false;
    };
    // The walk's entry of `rel` when it is a safe layout path the walk saw as a file.
    const PlainEntry* walked_entry(const std::string& rel) const {
        if (!is_safe_layout_path(rel)) return nullptr;
        auto w = walked_.find(rel);
        return w != walked_.end() && !w->second.folder ? &w->second : nullptr;
    }
    PlainEntry* walked_entry(const std::string& rel) {
        return const_cast<PlainEntry*>(static_cast<const EntryFactsCache*>(this)->walked_entry(rel));
    }
    // What is known of the walked file `entry` (an entry of `walked_`), made on the first ask.
    WalkedDocument& known_of(PlainEntry& entry);
    // The path below the root, "/"-joined as the walk spells it; none outside the root.
    std::optional<std::string> rel_of(const std::filesystem::path& file) const;
    // Ties each recorded head to the walk's entry of its path, once both are there; the heads
    // whose path the walk did not see as a file are the ones gone.
    void match_recorded_heads();
    // The facts of the walked file `rel` (its entry `entry`), read on the first ask.
    const EntryFacts& walked_facts(const std::string& rel, PlainEntry& entry);
    // Reads into `facts` what the document at `file` (an absolute path), or at `rel` below the
    // root, says of itself. For a file the walk saw (stamped in `walked`) a recorded head with that
    // very stamp answers instead, and what is read is kept to be recorded.
    void read_document(EntryFacts& facts, const std::string* file, const std::string* rel, const PlainEntry* walked,
                       const db_index::EntryHeadRow* recorded);

    // Documents below the root that the walk did not see as files, by their path there; any other
    // by its whole path.
    std::unordered_map<std::string, EntryFacts> documents_at_, documents_, canvases_, folders_;
    PlainTree walked_;
    // The files of the walk asked for or recorded, each named by its entry in `walked_` (whose
    // entries stay where they are) and found from it through the entry's `known`. A deque, so
    // that what was handed out stays where it is as more are added.
    std::deque<WalkedDocument> walked_documents_;
    std::optional<WalkListing> listing_;
    std::string root_prefix_;  // the root's path with one "/" after it
    std::vector<db_index::EntryHeadRow> recorded_;
    bool recorded_matched_ = false;
    std::vector<std::string> recorded_gone_;
    std::vector<db_index::EntryHeadRow> read_;
};

/// The title of a document as the start of its file gives it (at most document_io::kHeadBytes
/// bytes are looked at): the first non-empty "title:" line of the front matter, a quoted value
/// read as YAML reads it (so escapes such as \" come back as the characters they stand for), a
/// plain one, or a quoted one YAML refuses, without its surrounding double quotes.
std::optional<std::string> front_matter_title(std::string_view file_start);

}  // namespace vantrel::project_lifecycle
