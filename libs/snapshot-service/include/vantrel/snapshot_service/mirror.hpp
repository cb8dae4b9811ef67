#pragma once
// The index mirror of the snapshot store: one metadata row per snapshot in the `snapshot` table
// of the project's index. Nothing reads the mirror back; failures are dropped.
#include <string_view>

#include "vantrel/db_index/sqlite.hpp"
#include "vantrel/snapshot_service/store.hpp"

namespace vantrel::snapshot_service {

/// Inserts the entry's row, or refreshes label, kind (display form), word_count and content_hash
/// of an existing row with that id. Any database failure is dropped. The caller holds the
/// connection's lock.
void insert_snapshot_row(db_index::Connection& conn, const SnapshotEntry& entry);

/// Deletes the row with this id; any database failure is dropped.
void delete_snapshot_row(db_index::Connection& conn, std::string_view id);

}  // namespace vantrel::snapshot_service
