#pragma once
// The document read and save operations shared by the editor's document commands and the agents'
// document tools: path confinement to the open project, the document store, the index rows of the
// saved document, the automatic merge against the sync base, the throttled automatic snapshot, the
// error mapping and the save events.
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/command_api/error.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/document_io/document_args.hpp"
#include "vantrel/document_io/error.hpp"
#include "vantrel/document_io/format.hpp"
#include "vantrel/document_io/store.hpp"

namespace vantrel::command_api {

struct AppContext;
struct ManagedStates;

/// The command error record of a document error, as the dispatch answers one: Io and Write ->
/// "io" with the OS error text (Write: "I/O error writing <path>: <error>"); Conflict ->
/// "conflict", "Document was modified externally since last read", details {"actual",
/// "expected"}; Yaml -> "project_format" with the reader's message; InvalidPath and Invalid ->
/// "invalid_input".
CommandError document_error_to_command_error(const document_io::DocumentError& e);

/// The open project's path for `path`. Throws CommandError (the poisoned-lock error, "No project
/// open") or, for a path that is not inside the project, the store's InvalidPath (answered
/// "invalid_input").
document_io::ProjectPath resolve_document_path(AppContext& app, const std::string& path);

/// Whether a project-relative path names one of the project's own files, which only the project
/// code writes: project.json, settings.json, the id marker and everything below .vantrel/.
bool is_project_control_file(std::string_view relative);

/// The command error of a document error met reading or saving the document at `relative`: as
/// document_error_to_command_error, but an Io failure is told as "Could not read <relative>: <why>"
/// and bytes that are not UTF-8 as "Could not read <relative>: it is not UTF-8 text (byte 0xNN at
/// offset N)" with details {"reason": "not_utf8", "path", "offset"}.
CommandError named_document_error(const document_io::DocumentError& e, const std::string& relative);

/// Reads a document of the open project and answers its ReadDocumentResult object. Sends no
/// event, changes nothing. Throws CommandError (or the path's InvalidPath, as resolve_document_path).
nlohmann::ordered_json read_document_op(AppContext& app, const std::string& path);

/// Reads a document whose bytes are not UTF-8 as `how` says, for the editor to save as UTF-8 once
/// the writer has looked at it. Before answering, the file is copied beside itself
/// (util_io::keep_unreadable_copy), so no save can lose its bytes; the document itself is not
/// written. Answers {"document": the ReadDocumentResult, its hash that of the bytes on disk,
/// "original_copy": the copy's project-relative path, or null for a file that is UTF-8 (read as
/// read_document_op reads it)}. Throws CommandError (or the path's InvalidPath).
nlohmann::ordered_json read_document_reencoded_op(AppContext& app, const std::string& path,
                                                  document_io::Reencoding how);

/// Saves metadata and body under the expected-hash check and answers the new content hash.
/// A path naming one of the project's own files (is_project_control_file) is refused with
/// "invalid_input" before anything is read. After the save: records the hash as an own write,
/// replaces the document's index rows with those derived from the saved file (index failures
/// are logged, not answered); then sends "autosave_done" (the hash) and "document-changed"
/// {"path", "new_hash"}, where path is the project-relative text. A changed save starts an
/// automatic snapshot at most every 600 seconds per document. A conflict sends nothing and
/// answers the conflict error, after an automatic merge against the sync base where one is
/// possible (resolve_save_conflict). Two saves of one document with the same expected hash, in
/// this process or another, end with one saved and the other answered the conflict. Throws
/// CommandError (or the path's InvalidPath).
std::string write_document_op(AppContext& app, const document_io::WriteDocumentArgs& args);

/// Brings the index rows of documents just written to what their files now say, by the
/// derivation a rebuild uses (index_facts), in one index transaction. A path the index does not
/// know yet takes the binder's id for it. Failures are logged, never answered: the files are
/// saved and the next rebuild mends what is missing. Takes the binder lock, then the index lock,
/// never both at once.
void index_saved_documents(ManagedStates& states, const std::vector<document_io::ProjectPath>& paths);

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
std::string resolve_save_conflict(AppContext& app, const document_io::ProjectPath& path,
                                  const document_io::DocumentMeta& meta, const std::string& body,
                                  const document_io::DocumentError& conflict);

/// Automatic snapshots of one document are at least this far apart.
inline constexpr std::chrono::seconds kAutoSnapshotInterval{600};

/// After a save: when it changed the file (`new_hash` differs from `expected_hash`) and no
/// automatic snapshot of the document was started in the last 600 seconds, records now and, with
/// a project open, queues the document's automatic snapshot (queue_auto_snapshot). Throws the
/// poisoned-lock error.
void maybe_start_autosave_snapshot(AppContext& app, const std::filesystem::path& absolute, const std::string& ulid,
                                   const std::string& new_hash, const std::string& expected_hash,
                                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

/// Queues an automatic snapshot and, unless one is running, starts the background task that
/// records the queue in batches: each document's file is read back and kept as an automatic
/// snapshot, every document of a batch with one manifest write, then the batch's documents are
/// pruned (48 automatic snapshots kept, pre-rollback ones older than 30 days removed). Reports
/// only through the log. Thread-safe.
void queue_auto_snapshot(SnapshotState& state, PendingAutoSnapshot pending);

/// Records every automatic snapshot still queued (waiting for a running task to finish) before
/// it answers: the orderly exit calls it so that no save's snapshot is lost. Never throws.
void finish_auto_snapshots(SnapshotState& state);

}  // namespace vantrel::command_api
