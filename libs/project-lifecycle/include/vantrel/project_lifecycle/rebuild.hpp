#pragma once
// The full index rebuild and the two repairs that keep the index's derived data in step with the
// project's files: the story-bible relationships and the searchable bodies. The rebuild never
// empties the index: rows of files that are gone stay, and existing identities survive. All run
// on the caller's thread with the caller's connection and take no lock.
#include <cstddef>
#include <filesystem>

#include "vantrel/db_index/sqlite.hpp"
#include "vantrel/project_lifecycle/errors.hpp"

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
std::size_t reindex_changed_files(db_index::Connection& conn, const std::filesystem::path& root);

/// Rewrites the outgoing relationships (every type but "fulfills") of each story-bible entry with
/// an id from its front matter's "relationships" list. Never throws; failures are logged.
void derive_bible_relationships(db_index::Connection& conn, const std::filesystem::path& root);

/// Writes the searchable body of every document row outside the Trash whose body is missing or
/// empty, read from its file. Answers the number written. Throws RebuildError Db when the
/// candidates cannot be listed; unreadable, non-UTF-8, blank or out-of-project files are skipped.
std::size_t backfill_missing_fts_bodies(db_index::Connection& conn, const std::filesystem::path& root);

}  // namespace vantrel::project_lifecycle
