#pragma once
// What a document save does beyond the plain write (see write_document_op): the automatic
// three-way merge when the file changed on disk since the editor read it, the story-bible craft
// facts of a saved entry, and the throttled automatic snapshot.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "vantrel/command_api/app_context.hpp"
#include "vantrel/db_index/sqlite.hpp"
#include "vantrel/document_io/document_args.hpp"
#include "vantrel/document_io/error.hpp"
#include "vantrel/document_io/format.hpp"

namespace vantrel::app::commands {

/// A save of `meta` and `body` to `path` met `conflict` (the file's hash is not the one the editor
/// read). Where this machine holds a sync-base copy of the document (only for an id that is a valid
/// ULID), the two versions are merged against it:
/// - the same text on both sides: answers the file's hash, and the save carries on as a success;
/// - a clean merge: both versions are kept as pre-rollback snapshots, the merged document is
///   written (unless the file changed yet again) and becomes the new sync-base copy;
/// - otherwise nothing is written.
/// Every outcome but the first throws the conflict CommandError (kind "conflict", details
/// {"actual", "expected"} plus "mergedBody" when an overlapping merge has a marked text), so the
/// editor reloads the file.
std::string resolve_save_conflict(command_api::AppContext& app, const document_io::ProjectPath& path,
                                  const document_io::DocumentMeta& meta, const std::string& body,
                                  const document_io::DocumentError& conflict);

/// Rewrites the craft facts derived from a story-bible entry's front matter: a scene's "fulfills"
/// relationships (beats_fulfilled), the entry's typed relationships, the theme links of the scenes
/// a theme names (appears_in: each named scene keeps its links to other themes) and the scaffold
/// marker (scaffolded_by "family:methodology"). Index failures are dropped; nothing is logged.
void sync_craft_links(db_index::Connection& conn, const std::string& ulid, const document_io::ExtraMap& extra);

/// Automatic snapshots of one document are at least this far apart.
inline constexpr std::chrono::seconds kAutoSnapshotInterval{600};

/// After a save: when it changed the file (`new_hash` differs from `expected_hash`) and no
/// automatic snapshot of the document was started in the last 600 seconds, records now and, with
/// a project open, starts autosave_snapshot in the background. Throws the poisoned-lock error.
void maybe_start_autosave_snapshot(command_api::AppContext& app, const std::filesystem::path& absolute,
                                   const std::string& ulid, const std::string& new_hash,
                                   const std::string& expected_hash,
                                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

/// The background task: reads the file back, keeps it as an automatic snapshot and prunes the
/// document's snapshots (48 automatic ones kept, pre-rollback ones older than 30 days removed).
/// Reports only through the log.
void autosave_snapshot(const std::filesystem::path& absolute, const std::filesystem::path& root,
                       const std::string& ulid);

}  // namespace vantrel::app::commands
