#pragma once
// The full index rebuild and the two repairs that keep the index's derived data in step with the
// project's files: the story-bible relationships and the searchable bodies. The rebuild never
// empties the index: rows of files that are gone stay, and existing identities survive. All run
// on the caller's thread with the caller's connection and take no lock.
#include <cstddef>
#include <filesystem>

#include "vantrel/db_index/sqlite.hpp"
#include "vantrel/project_lifecycle/align.hpp"
#include "vantrel/project_lifecycle/errors.hpp"
#include "vantrel/project_lifecycle/paths.hpp"
#include "vantrel/project_manager/layout.hpp"

namespace vantrel::project_lifecycle {

/// Aligns the index with project.json, indexes every indexable file of the project, rewrites the
/// story-bible craft links, beat fulfilments and scaffolds, then the relationships. Answers the
/// number of files the scan found. Throws RebuildError Io when the project folder cannot be
/// scanned; failures of single files or derived rows are logged and skipped.
std::size_t rebuild_index(db_index::Connection& conn, const std::filesystem::path& root);

/// Derives again the rows of every indexed file that changed since its rows were written (by a
/// sync tool, another editor, or a save whose rows never reached the index). A file whose size
/// and modification time match the ones recorded with its rows is taken as unchanged without
/// being read; any other is read and hashed, and only a hash that differs from the row's makes
/// its rows derived again (an equal one just records the new stamp). Missing files are left to
/// the alignment with the layout. Answers the number of files derived again. Never throws:
/// failures are logged and the file skipped.
/// With `failed`, every file or batch whose rows could not be written (a full disk, say) is counted there.
/// A caller that has just walked the folder with stamps (walk_plain_tree) passes that walk as
/// `walked`, and the folder is not walked again.
std::size_t reindex_changed_files(db_index::Connection& conn, const std::filesystem::path& root,
                                  std::size_t* failed = nullptr, const PlainTree* walked = nullptr);

/// What catch_up_index_with_disk did.
struct IndexCatchUp {
    std::size_t removed = 0;  ///< rows of files that are gone, or no longer indexable where they lie
    std::size_t added = 0;    ///< files that had no row at their path
    std::size_t derived = 0;  ///< files whose content changed
    std::size_t failed = 0;   ///< rows that could not be written or removed (logged; try again later)
};

/// Brings the index to what a rebuild from the files into an empty index gives, for every file
/// outside the Trash: the rows of files that are gone are removed (unless project.json names their
/// id at another path that exists, where the row follows its file), files without a row are
/// indexed under the id project.json gives their path, and changed files are derived again
/// (reindex_changed_files). Trashed rows are the binder's records and stay. A caller that holds
/// what project.json holds passes it as `layout`, and the file is not read again; `walked` is
/// handed to reindex_changed_files. Never throws: failures are logged and counted.
IndexCatchUp catch_up_index_with_disk(db_index::Connection& conn, const std::filesystem::path& root,
                                      const project_manager::ProjectLayout* layout = nullptr,
                                      const PlainTree* walked = nullptr);
/// The same with the entries of the layout (layout_entries) the caller holds.
IndexCatchUp catch_up_index_with_disk(db_index::Connection& conn, const std::filesystem::path& root,
                                      const std::vector<LayoutEntry>& entries, const PlainTree* walked = nullptr);
/// The same, where `listing` is what that walk saw beyond its tree: when it saw only plain files
/// and folders, the files to index are taken from it and the folder is not scanned again. With
/// `read_rows`, the index's rows as list_node_listing read them, with no path, kind or stamp
/// changed since, its files and folders are taken (moved out) instead of being read again.
IndexCatchUp catch_up_index_with_disk(db_index::Connection& conn, const std::filesystem::path& root,
                                      const std::vector<LayoutEntry>& entries, const PlainTree* walked,
                                      const WalkListing* listing, db_index::NodeListing* read_rows = nullptr);

/// Rewrites the outgoing relationships (every type but "fulfills") of each story-bible entry with
/// an id from its front matter's "relationships" list. Never throws; failures are logged.
void derive_bible_relationships(db_index::Connection& conn, const std::filesystem::path& root);

/// Writes the searchable body of every document row outside the Trash whose body is missing or
/// empty, read from its file. Answers the number written. Throws RebuildError Db when the
/// candidates cannot be listed; unreadable, non-UTF-8, blank or out-of-project files are skipped.
std::size_t backfill_missing_fts_bodies(db_index::Connection& conn, const std::filesystem::path& root);
/// The same, with the documents as a listing of the node rows read them, none added, removed,
/// moved or changed in kind since (db_index::NodeListing::documents): they are not read again.
std::size_t backfill_missing_fts_bodies(db_index::Connection& conn, const std::filesystem::path& root,
                                        const db_index::DocumentPlaces& documents);

}  // namespace vantrel::project_lifecycle
