#pragma once
// The snapshots' rows in the open project's index, and the rows of a document a snapshot restore
// rewrote. The snapshot files stay the record: every step here does nothing when no index is
// open, and one that fails is skipped without a message. Never throws.
#include <filesystem>
#include <string>

#include "vantrel/command_api/app_context.hpp"
#include "vantrel/snapshot_service/store.hpp"

namespace vantrel::command_api {

/// Adds (or replaces) the snapshot's row.
void mirror_snapshot_entry(AppContext& app, const snapshot_service::SnapshotEntry& entry);
/// Removes snapshot `id`'s row.
void remove_snapshot_mirror(AppContext& app, const std::string& id);
/// After a restore wrote node `ulid`'s `document`: the own-write record (so the watcher ignores
/// the echo) and the node's row, searchable text and keywords in the index (so search shows what
/// the file now holds), derived from the file as a save or a rebuild derives them.
void note_restored_document(AppContext& app, const std::filesystem::path& root, const std::filesystem::path& document,
                            const std::string& ulid, const std::string& hash);

}  // namespace vantrel::command_api
