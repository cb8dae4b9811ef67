#include "vantrel/project_lifecycle/rebuild.hpp"

#include <deque>
#include <map>
#include <unordered_map>
#include <system_error>
#include <unordered_set>

#include "text.hpp"
#include "vantrel/platform/utf8.hpp"
#include "vantrel/db_index/derived_facts.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/document_io/error.hpp"
#include "vantrel/document_io/extras.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/index_facts/document_facts.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/project_lifecycle/align.hpp"
#include "vantrel/project_lifecycle/file_index.hpp"
#include "vantrel/project_lifecycle/paths.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/story_bible/craft.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::project_lifecycle {
namespace fs = std::filesystem;
namespace pm = project_manager;
namespace dio = document_io;

namespace {

constexpr const char* kRebuildProjectTarget = "project_manager";
constexpr const char* kRebuildLogTarget = "project_manager::rebuild";
// Rows are committed in batches: a reader sees the rebuild progress batch by batch, and a crash
// loses at most the batch in flight, which the next open rebuilds again.
constexpr std::size_t kBatch = 256;

bool is_bible_md(const fs::path& root, const fs::path& file) {
    return file.extension() == ".md" && pm::is_story_bible_path(rel_text(root, file));
}

// The story-bible documents among `files` (the relationship and theme passes read only these).
std::vector<fs::path> bible_documents(const fs::path& root, const std::vector<fs::path>& files) {
    std::vector<fs::path> out;
    for (const fs::path& file : files)
        if (is_bible_md(root, file) && is_inside_root(root, file)) out.push_back(file);
    return out;
}

// Derives each story-bible document again and hands its facts, with the id its row is kept
// under, to `step`. Files that cannot be read or have no row are skipped.
template <class Step>
void for_each_bible_document(db_index::Connection& conn, const fs::path& root, const std::vector<fs::path>& files,
                             Step&& step) {
    for (const fs::path& file : bible_documents(root, files)) {
        std::string bytes;
        try {
            bytes = detail::read_file(file.string());
        } catch (const std::system_error& e) {
            logging::warn(kRebuildLogTarget, "rebuild_index: could not read {}: {}", platform::path_to_text(file),
                          e.code().message());
            continue;
        }
        const index_facts::DocumentFacts facts = index_facts::derive_document_facts(rel_text(root, file), bytes);
        std::optional<db_index::NodeRow> row;
        try {
            row = db_index::get_node_by_path(conn, facts.node.disk_path);
        } catch (const db_index::IndexError& e) {
            logging::warn(kRebuildLogTarget, "rebuild_index: {}: {}", facts.node.disk_path, e.what());
        }
        if (!row) continue;
        try {
            step(row->ulid, facts);
        } catch (const db_index::IndexError& e) {
            logging::warn(kRebuildLogTarget, "rebuild_index: {}: {}", facts.node.disk_path, e.what());
        }
    }
}

class Batch {
public:
    /// With `defer_text_rows`, the documents a transaction adds get their text rows once, with
    /// their bodies, when it ends (see PendingFtsBodies::defer_text_rows).
    explicit Batch(db_index::Connection& conn, bool defer_text_rows = false, std::size_t* failed = nullptr)
        : conn_(conn), defer_text_rows_(defer_text_rows), failed_(failed) {}
    ~Batch() { finish(); }
    /// Opens the transaction now (it is committed by finish() or at the end of the guard).
    // IMMEDIATE: the write lock is taken at the start, so a second process rebuilding the same
    // index waits for it (busy timeout) instead of failing to upgrade a read transaction.
    void begin() {
        if (!conn_.in_transaction() && conn_.try_exec("BEGIN IMMEDIATE")) opened();
    }
    void step() {
        if (!conn_.in_transaction()) {
            if (!conn_.try_exec("BEGIN IMMEDIATE")) return;
            opened();
            count_ = 0;
        }
        if (++count_ >= kBatch) finish();
    }
    /// Bodies of the documents indexed in this batch, written just before it commits.
    db_index::PendingFtsBodies* bodies() { return &bodies_; }
    /// Writes the bodies held (ending a deferral of text rows) without ending the transaction.
    void write_bodies() {
        if (bodies_.empty()) return;
        for (const std::string& ulid : bodies_.write(conn_))
            logging::warn(kRebuildLogTarget, "rebuild_index: could not write the searchable text of {}", ulid);
    }
    void finish() {
        write_bodies();
        if (!conn_.in_transaction()) return;
        try {
            conn_.exec("COMMIT");
        } catch (const db_index::IndexError& e) {
            logging::warn(kRebuildLogTarget, "rebuild_index: could not commit a batch of rows: {}", e.what());
            conn_.try_exec("ROLLBACK");
            if (failed_) ++*failed_;
        }
    }

private:
    void opened() {
        if (!defer_text_rows_) return;
        try {
            bodies_.defer_text_rows(conn_);
        } catch (const db_index::IndexError& e) {
            // The rows then get their text rows one by one, as without the deferral.
            logging::warn(kRebuildLogTarget, "rebuild_index: could not defer the text rows of a batch: {}", e.what());
        }
    }
    db_index::Connection& conn_;
    const bool defer_text_rows_;
    std::size_t* failed_;
    db_index::PendingFtsBodies bodies_;
    std::size_t count_ = 0;
};

}  // namespace

std::size_t rebuild_index(db_index::Connection& conn, const fs::path& root) {
    std::vector<LayoutEntry> entries;
    try {
        entries = layout_entries(pm::load_layout(root));
    } catch (const pm::FileError&) {
        // No readable layout: every file is indexed by what it says itself.
    }
    const LayoutIds ids = layout_ids_of(entries);
    std::unordered_set<std::string> already;
    std::size_t changed = 0;
    {
        // Over an empty index the alignment indexes every file the layout names: one transaction.
        Batch whole(conn, true);
        whole.begin();
        changed = align_index_with_layout(conn, root, entries, &already, whole.bodies());
        // The parent links are set once the rows have their text rows: a row's update then has
        // nothing to do in the text table.
        whole.write_bodies();
        align_parents_with_layout(conn, entries);
    }
    if (changed != 0)
        logging::write(logging::Level::Info, kRebuildProjectTarget, "rebuild_index: realigned index identities with the layout",
                       {{"changed", std::to_string(changed)}, {"path", platform::path_to_text(root)}});

    std::vector<fs::path> files;
    try {
        collect_indexable_files(root, files);
    } catch (const fs::filesystem_error& e) {
        throw RebuildError::io(e.code().message());
    }
    logging::debug(kRebuildLogTarget, "rebuild_index: scanning {} files in {}", files.size(), platform::path_to_text(root));

    {
        Batch batch(conn, true);
        for (const fs::path& file : files) {
            // A file the alignment has just indexed would come out the same again.
            if (already.contains(rel_text(root, file))) continue;
            batch.step();
            try {
                index_file(conn, root, file, ids, batch.bodies());
            } catch (const RebuildError& e) {
                logging::warn(kRebuildLogTarget, "rebuild_index: skipping {}: {}", platform::path_to_text(file), e.what());
            }
        }
    }

    // A theme's links live on its scenes' rows: derived once every scene is in.
    for_each_bible_document(conn, root, files, [&](const std::string& ulid, const index_facts::DocumentFacts& facts) {
        if (!facts.bible.theme_scenes.empty()) story_bible::apply_theme_links(conn, ulid, facts.bible.theme_scenes);
    });
    logging::write(logging::Level::Info, kRebuildProjectTarget, "rebuild_index complete",
                   {{"files", std::to_string(files.size())}, {"path", platform::path_to_text(root)}});
    return files.size();
}

namespace {

// reindex_changed_files over `rows`, the file rows as the index holds them now.
std::size_t reindex_rows(db_index::Connection& conn, const fs::path& root, const std::vector<db_index::FileStampRow>& rows,
                         std::size_t* failed, const PlainTree* walked) {
    const LayoutIds no_layout_ids;  // every file here already has its row, which keeps its id
    // One walk stamps the files that are plainly inside the folder; a row whose file it did not
    // stamp (a link, a name the walk spells otherwise) is examined on its own below.
    PlainTree own_walk;
    if (!walked) own_walk = walk_plain_tree(root);
    const PlainTree& on_disk = walked ? *walked : own_walk;
    std::size_t derived = 0;
    Batch batch(conn, false, failed);
    for (const db_index::FileStampRow& row : rows) {
        if (auto it = on_disk.find(row.disk_path); it != on_disk.end() && !it->second.folder && row.stamp == it->second.stamp)
            continue;
        auto abs = resolve_inside(root, row.disk_path, on_disk);
        if (!abs) continue;
        const std::optional<util_io::FileStamp> now = util_io::file_stamp(*abs);
        if (!now) continue;
        if (row.stamp == now) continue;
        // The stamp comes from the opened file before its bytes are read.
        std::optional<util_io::FileStamp> stamp;
        std::error_code ec;
        const std::optional<std::string> bytes = util_io::read_whole_file(*abs, ec, stamp);
        if (!bytes) continue;
        batch.step();
        try {
            if (!row.content_hash.empty() && util_io::content_hash(*bytes) == row.content_hash) {
                db_index::set_file_stamp(conn, row.disk_path, stamp);
                continue;
            }
            index_file(conn, root, *abs, no_layout_ids);
            ++derived;
        } catch (const RebuildError& e) {
            logging::warn(kRebuildLogTarget, "reindex_changed_files: skipping {}: {}", row.disk_path, e.what());
            if (e.kind() == RebuildError::Kind::Db) ++*failed;
        } catch (const db_index::IndexError& e) {
            logging::warn(kRebuildLogTarget, "reindex_changed_files: skipping {}: {}", row.disk_path, e.what());
            ++*failed;
        }
    }
    return derived;
}

}  // namespace

std::size_t reindex_changed_files(db_index::Connection& conn, const fs::path& root, std::size_t* failed,
                                  const PlainTree* walked) {
    std::size_t none = 0;
    if (!failed) failed = &none;
    std::vector<db_index::FileStampRow> rows;
    try {
        rows = db_index::list_file_stamps(conn);
    } catch (const db_index::IndexError& e) {
        logging::warn(kRebuildLogTarget, "reindex_changed_files: could not list the indexed files: {}", e.what());
        ++*failed;
        return 0;
    }
    return reindex_rows(conn, root, rows, failed, walked);
}

IndexCatchUp catch_up_index_with_disk(db_index::Connection& conn, const fs::path& root,
                                      const pm::ProjectLayout* layout, const PlainTree* walked) {
    std::vector<LayoutEntry> entries;
    if (layout) {
        entries = layout_entries(*layout);
    } else {
        try {
            entries = layout_entries(pm::load_layout(root));
        } catch (const pm::FileError&) {
            // No readable layout: new files are indexed by what they say themselves, as by a rebuild.
        }
    }
    return catch_up_index_with_disk(conn, root, entries, walked);
}

IndexCatchUp catch_up_index_with_disk(db_index::Connection& conn, const fs::path& root,
                                      const std::vector<LayoutEntry>& entries, const PlainTree* walked) {
    return catch_up_index_with_disk(conn, root, entries, walked, nullptr);
}

namespace {

// Whether a folder of `rel`'s path is named "Trash": such folders are not indexed, at any depth.
bool under_trash_folder(std::string_view rel) {
    for (std::size_t start = 0, slash; (slash = rel.find('/', start)) != std::string_view::npos; start = slash + 1)
        if (rel.substr(start, slash - start) == "Trash") return true;
    return false;
}

}  // namespace

IndexCatchUp catch_up_index_with_disk(db_index::Connection& conn, const fs::path& root,
                                      const std::vector<LayoutEntry>& entries, const PlainTree* walked,
                                      const WalkListing* listing, db_index::NodeListing* read_rows) {
    IndexCatchUp out;
    // Path -> id of the entries, made only when a file is indexed.
    std::optional<LayoutIds> ids_made;
    auto ids = [&]() -> const LayoutIds& {
        if (!ids_made) ids_made = layout_ids_of(entries);
        return *ids_made;
    };
    // Views of the entries, which outlive it; made at the first row whose file is not there.
    std::optional<std::unordered_map<std::string_view, std::string_view>> layout_path_made;
    auto layout_path_of = [&]() -> const std::unordered_map<std::string_view, std::string_view>& {
        if (!layout_path_made) {
            layout_path_made.emplace();
            layout_path_made->reserve(entries.size());
            for (const LayoutEntry& e : entries) layout_path_made->emplace(e.ulid, e.path);
        }
        return *layout_path_made;
    };

    std::vector<db_index::FileStampRow> rows;
    try {
        rows = read_rows ? std::move(read_rows->files) : db_index::list_file_stamps(conn);
    } catch (const db_index::IndexError& e) {
        logging::warn(kRebuildLogTarget, "index catch-up: could not list the indexed files: {}", e.what());
        ++out.failed;
        return out;
    }
    // The files a rebuild indexes, by path; a row is kept exactly when its path is one of them.
    // A walk that saw only plain files and folders lists them as a scan of the folder would, in
    // the same order: its listing stands for the scan.
    std::vector<fs::path> files;
    // Each file's path as the index spells it: a view of the walk's own where that is UTF-8, or
    // of the text made for it (kept in `made`, whose strings stay where they are).
    std::deque<std::string> made;
    std::vector<std::string_view> rels;
    std::vector<const std::string*> walked_rels;  // with the listing: each file's path as the walk spells it
    const bool from_listing = listing && listing->plain;
    bool listed = true;
    if (from_listing) {
        rels.reserve(listing->files.size());
        walked_rels.reserve(listing->files.size());
        for (const std::string& rel : listing->files) {
            if (under_trash_folder(rel)) continue;
            const std::string_view name = std::string_view(rel).substr(rel.rfind('/') + 1);
            if (!indexable_file_name(name)) continue;
            walked_rels.push_back(&rel);
            rels.push_back(platform::is_valid_utf8(rel) ? std::string_view(rel) : made.emplace_back(rel_text(root, root / rel)));
        }
    } else {
        try {
            collect_indexable_files(root, files);
        } catch (const fs::filesystem_error& e) {
            // A folder that cannot be read: its files are neither added nor taken for gone.
            logging::warn(kRebuildLogTarget, "index catch-up: could not scan {}: {}", platform::path_to_text(root),
                          e.code().message());
            listed = false;
            ++out.failed;
        }
        rels.reserve(files.size());
        for (const fs::path& file : files) rels.push_back(made.emplace_back(rel_text(root, file)));
    }
    auto file_at = [&](std::size_t i) { return from_listing ? root / *walked_rels[i] : files[i]; };
    // With the listing, and every path spelt in UTF-8 as the walk spells it, the files to index are
    // the files of the walk that pass the tests above, each once: the walk answers whether a path
    // is one of them. Otherwise a set of them is made; it holds views of the paths in `rels`,
    // which outlive it.
    const bool by_walk = from_listing && made.empty() && walked != nullptr;
    std::unordered_set<std::string_view> indexable_set;
    if (!by_walk) indexable_set.insert(rels.begin(), rels.end());
    const std::size_t indexable_count = by_walk ? rels.size() : indexable_set.size();
    auto indexable = [&](const std::string& rel) {
        if (!by_walk) return indexable_set.contains(rel);
        auto w = walked->find(rel);
        return w != walked->end() && !w->second.folder && !under_trash_folder(rel) &&
               indexable_file_name(std::string_view(rel).substr(rel.rfind('/') + 1));
    };

    // Whether every row's file is one to index: the rows' paths (unique in the index) are then
    // all of those files when there are as many of them, and no file is left without a row.
    bool all_held = true;
    {
        Batch batch(conn, false, &out.failed);
        for (const db_index::FileStampRow& row : rows) {
            if (!listed || indexable(row.disk_path)) continue;
            all_held = false;
            // Moved: the row follows its file when that file is indexed below.
            if (auto it = layout_path_of().find(row.ulid);
                it != layout_path_of().end() && it->second != row.disk_path && indexable(std::string(it->second)))
                continue;
            batch.step();
            try {
                db_index::delete_node_row(conn, row.ulid);
                ++out.removed;
                logging::debug(kRebuildLogTarget, "index catch-up: removed the row of {}, no longer on disk", row.disk_path);
            } catch (const db_index::IndexError& e) {
                logging::warn(kRebuildLogTarget, "index catch-up: could not remove the row of {}: {}", row.disk_path,
                              e.what());
                ++out.failed;
            }
        }
    }
    // A folder's row stands while its folder does (a rebuild seeds rows only for folders on disk).
    try {
        std::vector<std::string> gone_folders;
        const std::vector<db_index::NodePlace> folders =
            read_rows ? std::move(read_rows->folders) : db_index::list_folder_places(conn);
        for (const db_index::NodePlace& row : folders) {
            if (row.kind != "folder" || row.disk_path.starts_with("Trash/")) continue;
            auto abs = resolve_inside(root, row.disk_path);
            std::error_code ec;
            if (abs && fs::is_directory(fs::status(*abs, ec))) continue;
            if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) continue;
            gone_folders.push_back(row.ulid);
        }
        for (const std::string& ulid : gone_folders) {
            db_index::delete_node_row(conn, ulid);
            ++out.removed;
        }
    } catch (const db_index::IndexError& e) {
        logging::warn(kRebuildLogTarget, "index catch-up: could not remove the rows of folders that are gone: {}", e.what());
        ++out.failed;
    }
    if (!(listed && all_held && rows.size() == indexable_count)) {
        // The files that have a row kept above.
        std::unordered_set<std::string_view> held;
        for (const db_index::FileStampRow& row : rows)
            if (!listed || indexable(row.disk_path)) held.insert(row.disk_path);
        Batch batch(conn, true, &out.failed);
        for (std::size_t i = 0; i < rels.size(); ++i) {
            const std::string_view rel = rels[i];
            if (held.contains(rel)) continue;
            const fs::path file = file_at(i);
            batch.step();
            try {
                index_file(conn, root, file, ids(), batch.bodies());
                ++out.added;
            } catch (const RebuildError& e) {
                logging::warn(kRebuildLogTarget, "index catch-up: could not index {}: {}", rel, e.what());
                if (e.kind() == RebuildError::Kind::Db) ++out.failed;
            }
        }
    }
    // The rows listed above are the index's rows still when none was added or removed.
    if (out.removed == 0 && out.added == 0 && out.failed == 0)
        out.derived = reindex_rows(conn, root, rows, &out.failed, walked);
    else
        out.derived = reindex_changed_files(conn, root, &out.failed, walked);
    return out;
}

void derive_bible_relationships(db_index::Connection& conn, const fs::path& root) {
    // Only the story-bible folder holds relationships: its tree is the one walked. A link in its
    // place is not entered, as the walk of the whole project would not enter it.
    const fs::path bible = root / std::string(pm::kStoryBibleFolderName);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(bible, ec))) return;
    std::vector<fs::path> files;
    try {
        collect_indexable_files(bible, files);
    } catch (const fs::filesystem_error& e) {
        logging::warn(kRebuildLogTarget, "derive_bible_relationships: could not scan {}: {}", platform::path_to_text(root),
                      RebuildError::io(e.code().message()).what());
        return;
    }
    for_each_bible_document(conn, root, files, [&](const std::string& ulid, const index_facts::DocumentFacts& facts) {
        db_index::replace_relationships(conn, ulid, facts.bible.relationships);
    });
}

namespace {

std::size_t backfill_candidates(db_index::Connection& conn, const fs::path& root,
                                const std::vector<std::pair<std::string, std::string>>& candidates) {
    std::size_t written = 0;
    for (const auto& [ulid, disk_path] : candidates) {
        auto abs = resolve_inside(root, disk_path);
        if (!abs) continue;
        std::string bytes;
        try {
            bytes = detail::read_file(abs->string());
        } catch (const std::system_error&) {
            continue;
        }
        const index_facts::DocumentFacts facts = index_facts::derive_document_facts(disk_path, bytes);
        if (!facts.body) continue;
        const std::string& body = *facts.body;
        if (platform::utf8::trim(body).empty()) continue;
        try {
            db_index::update_fts_body(conn, ulid, body);
            ++written;
        } catch (const db_index::IndexError& e) {
            logging::warn(kRebuildLogTarget, "backfill_missing_fts_bodies: {}: {}", disk_path, e.what());
        }
    }
    return written;
}

}  // namespace

std::size_t backfill_missing_fts_bodies(db_index::Connection& conn, const fs::path& root) {
    std::vector<std::pair<std::string, std::string>> candidates;
    try {
        candidates = db_index::list_documents_without_body(conn);
    } catch (const db_index::IndexError& e) {
        throw RebuildError::db(e.what());
    }
    return backfill_candidates(conn, root, candidates);
}

std::size_t backfill_missing_fts_bodies(db_index::Connection& conn, const fs::path& root,
                                        const db_index::DocumentPlaces& documents) {
    std::vector<std::pair<std::string, std::string>> candidates;
    try {
        candidates = db_index::list_documents_without_body(conn, documents);
    } catch (const db_index::IndexError& e) {
        throw RebuildError::db(e.what());
    }
    return backfill_candidates(conn, root, candidates);
}

}  // namespace vantrel::project_lifecycle
