#pragma once
// The per-project index file: its pragmas, tables, indexes and triggers, the opening sequence with
// its one in-place migration, and the schema version kept in the header's user_version.
#include <cstdint>
#include <filesystem>

#include "vantrel/db_index/index_error.hpp"
#include "vantrel/db_index/sqlite.hpp"

namespace vantrel::db_index {

/// The index format version written by set_schema_version. A new file reads 0. The index is a
/// cache of the files: an index stamped with another version is rebuilt from them when the
/// project opens (version 2 records each file's size and modification time; version 3 counts
/// a document's words as the statistics do).
inline constexpr std::int64_t INDEX_SCHEMA_VERSION = 3;

/// Opens (creating when missing) the index at `path`, an absolute file path built by the
/// application whose folder exists. Applies the pragmas (write-ahead log, foreign keys on, ...),
/// replaces the update trigger with the current one, creates whatever tables, indexes and
/// triggers are missing, and adds the `section_type`, `file_size` and `file_mtime_ns` columns to a
/// file made before they existed.
/// Throws IndexError: Sqlite when the file cannot be opened or prepared, Migration when a column
/// is missing and cannot be added. Nothing stays open on failure. Logs "index opened".
Connection open_index(const std::filesystem::path& path);

/// A read-only connection to the index at `path`, opened by open_index before, reading it as the
/// main connection does. Throws IndexError (Sqlite).
Connection open_index_reader(const std::filesystem::path& path);

/// Maps a connection's file afresh when it reads through a mapping: the pages an earlier piece of
/// work read through the old mapping no longer count as this process's memory (they stay in the
/// system's file cache), and a later read maps again only what it touches. For a connection that
/// goes on serving reads after it has read most of the file, as the open's connection to the index
/// does once it has built or checked it. The pages the connection keeps in its own cache (those a
/// build wrote, up to the cache's size) are let go as well. Needs no statement of the connection in
/// the middle of a step; then a connection that maps nothing keeps its mapping as it is. Throws
/// IndexError (Sqlite).
void map_afresh(Connection& conn);

/// Closes an index connection of open_index: the write-ahead log is copied into the index file
/// and cut to nothing first, so that no log as large as the index stays beside it (the engine
/// removes the log only when the last connection to the file closes, and a read-only one cannot).
/// The readers of the file are best closed before: one in the middle of a read keeps the log from
/// being cut (it is then left for the next open to replay). Never throws.
void close_index(Connection& conn) noexcept;

/// Whether the file system holding `path` is one of the local disk file systems (ext2 to ext4,
/// XFS, Btrfs, F2FS, bcachefs, tmpfs). Network and removable volumes, FUSE mounts and whatever
/// cannot be asked are not.
bool on_local_disk(const std::filesystem::path& path);

/// PRAGMA user_version. Throws IndexError (Sqlite).
std::int64_t schema_version(Connection& conn);

/// Sets user_version to INDEX_SCHEMA_VERSION. Throws IndexError (Sqlite).
void set_schema_version(Connection& conn);

}  // namespace vantrel::db_index
