#pragma once
// The snapshot store of a project: `.vantrel/snapshots/` holds one body file per snapshot and
// JSON manifests describing them. Each installation writes only "manifest-<installer id>.json";
// "manifest.json" holds the legacy entries. Every operation reads all manifests from disk.
//
// Operations that change the store hold the process-wide manifest lock (lock_manifest) from
// loading to saving; readers take no lock (manifests and bodies are replaced by rename).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::snapshot_service {

namespace fs = std::filesystem;

/// Why a snapshot was taken.
enum class SnapshotKind { Manual, Auto, PreRollback };

/// "manual", "auto", "pre_rollback" (inside manifest files).
const char* kind_manifest_form(SnapshotKind k);
/// "manual", "auto", "pre-rollback" (index mirror rows and front-end records).
const char* kind_display_form(SnapshotKind k);
/// "Manual", "Auto", "PreRollback" (log records).
const char* kind_log_form(SnapshotKind k);
std::optional<SnapshotKind> kind_from_manifest_form(std::string_view s);

/// One snapshot as recorded in a manifest.
struct SnapshotEntry {
    std::string id;
    std::string node_ulid;
    std::string taken_at;
    SnapshotKind kind = SnapshotKind::Manual;
    std::optional<std::string> label;
    std::string content_hash;
    std::uint64_t word_count = 0;
    std::string file_path;
    bool operator==(const SnapshotEntry&) const = default;
};

/// Failure of writing manifests: "I/O error: <cause>" or "JSON error: <cause>".
class SnapshotManifestError : public std::runtime_error {
public:
    enum class Kind { Io, Json };
    SnapshotManifestError(Kind kind, const std::string& cause);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

/// Failure of a store operation. Texts: "I/O error: <cause>", "manifest error: <manifest error>",
/// "snapshot not found: <id>", "pre-rollback snapshot failed: <text>".
class SnapshotError : public std::runtime_error {
public:
    enum class Kind { Io, Manifest, NotFound, PreRollbackFailed };
    SnapshotError(Kind kind, const std::string& detail);
    Kind kind() const noexcept { return kind_; }
    /// The text after the prefix.
    const std::string& detail() const noexcept { return detail_; }

private:
    Kind kind_;
    std::string detail_;
};

/// `<root>/.vantrel/snapshots`.
fs::path snapshots_dir(const fs::path& project_root);

/// Takes the process-wide manifest lock (shared by every project), released with the guard.
std::unique_lock<std::mutex> lock_manifest();

/// The ULID part of an id: the last 26 characters of a 35-byte id whose ninth byte is "-",
/// otherwise the whole id.
std::string_view snapshot_id_ulid(std::string_view id);
/// True for an id of this system's own shape (installer id, "-", ULID: 35 bytes, "-" ninth).
bool is_own_snapshot_id(std::string_view id);

/// Parses one manifest file's bytes. Answers nothing when the file breaks any reader rule
/// (duplicate key, missing key, wrong type, negative or fractional word count, unknown kind).
std::optional<std::vector<SnapshotEntry>> parse_snapshot_manifest(std::string_view bytes);
/// `{"entries": [...]}` pretty-printed with two spaces, no final newline.
/// Throws SnapshotManifestError(Json) when a text is not valid UTF-8.
std::string serialize_snapshot_manifest(const std::vector<SnapshotEntry>& entries);

/// The merged view over every manifest of the store folder, one entry per id, ascending by id.
/// Per-installation manifests win over "manifest.json". A manifest that is there but cannot be
/// read is replaced in the view by what the body files tell of the snapshots it would list: each
/// body file of that manifest's ids that no readable manifest lists, and that names its node in
/// its front matter, comes back as a manual snapshot without label. Never fails.
std::vector<SnapshotEntry> load_snapshot_entries(const fs::path& store_dir);

/// Mends the manifests this installation writes ("manifest-<installer_id>.json" and
/// "manifest.json") that are there but cannot be read: each is kept aside as
/// "<name>.unreadable-<UTC time>" and written again from the merged view (with the snapshots its
/// body files tell of). Takes the manifest lock. Answers the kept copies, none when nothing was
/// damaged; a failure is logged and leaves the damaged file as it was. Never throws.
std::vector<fs::path> repair_snapshot_manifests(const fs::path& root, std::string_view installer_id = {});

/// Writes `entries` back: own ids of `installer_id` to "manifest-<installer_id>.json" (always
/// written, also when empty), legacy ids to "manifest.json" (written when there are any, and also
/// emptied when the file exists so a removed legacy entry cannot come back); ids of other
/// installations are not written. Creates the folder. Throws SnapshotManifestError; the first
/// failure ends the save. A manifest about to be replaced that cannot be read is first kept aside
/// as "<name>.unreadable-<UTC time>" (a copy that cannot be made fails the save with Io).
/// An empty `installer_id` means this installation's id.
void save_snapshot_manifest(const std::vector<SnapshotEntry>& entries, const fs::path& store_dir,
                            std::string_view installer_id = {});

const SnapshotEntry* find_snapshot_entry(const std::vector<SnapshotEntry>& entries, std::string_view id);
void remove_snapshot_entry(std::vector<SnapshotEntry>& entries, std::string_view id);
/// The node's entries, newest first: taken_at descending, then ULID part descending (stable).
std::vector<const SnapshotEntry*> entries_for_node(const std::vector<SnapshotEntry>& entries,
                                                   std::string_view node_ulid);
/// Copies of the node's entries from the project's store, newest first. Never fails.
std::vector<SnapshotEntry> list_node_snapshots(const fs::path& project_root, std::string_view node_ulid);

/// The body file of an entry, or nothing when its file_path is not a plain file name.
std::optional<fs::path> snapshot_body_path(const fs::path& store_dir, const SnapshotEntry& entry);
/// Reads a whole body file as UTF-8 text. Throws SnapshotError(Io).
std::string read_body_file(const std::optional<fs::path>& body);
/// The stored text of snapshot `id`. Throws SnapshotError (NotFound, Io).
std::string read_snapshot_body(const fs::path& project_root, std::string_view id);

/// The front-end record of an entry, keys id, node_ulid, taken_at, kind (display form), label,
/// content_hash, word_count; file_path is never sent.
nlohmann::ordered_json snapshot_meta_json(const SnapshotEntry& entry);

/// A fresh ULID, strictly greater than every earlier one of this process (monotonic within a
/// millisecond). Thread-safe.
std::string next_snapshot_ulid();

/// Takes a snapshot of `text`: writes the body file through the atomic write, appends the entry
/// to this installation's manifest under the manifest lock and logs "snapshot created".
/// The label is stored unchanged (an empty text stays an empty label); the word count skips the
/// front matter. Throws SnapshotError (Io for the folder or body; Manifest for the save, the body
/// then stays on disk). An empty `installer_id` (here and below) means this installation's id.
SnapshotEntry take_snapshot(const fs::path& project_root, std::string_view node_ulid, std::string_view text,
                            SnapshotKind kind, std::optional<std::string> label, std::string_view installer_id = {});

/// One document's text for take_snapshots.
struct SnapshotRequest {
    std::string node_ulid;
    std::string text;
};
/// take_snapshot for many documents at once, with one kind and label: every body file is written,
/// then the manifest is saved once. Answers the entries in request order. On a failure nothing is
/// added to the manifest and the bodies already written are removed. Throws SnapshotError.
std::vector<SnapshotEntry> take_snapshots(const fs::path& project_root, const std::vector<SnapshotRequest>& requests,
                                          SnapshotKind kind, const std::optional<std::string>& label,
                                          std::string_view installer_id = {});

/// Auto snapshots kept per node, and the age after which pre-rollback snapshots go.
inline constexpr std::size_t kAutoSnapshotsKept = 48;
inline constexpr std::uint64_t kPreRollbackMaxAgeSecs = 2'592'000;

/// Thins one node's snapshots: all but the newest 48 Auto entries and PreRollback entries older
/// than 30 days at `now_secs` go (body file and entry); Manual entries and the node's newest
/// entry always stay. Reports nothing; a failed body deletion stops the pass without saving.
/// Answers how many entries were removed (0 when it stopped or found nothing).
std::size_t prune_snapshots_at(const fs::path& project_root, std::string_view node_ulid, std::uint64_t now_secs,
                               std::string_view installer_id = {});
/// prune_snapshots_at for several nodes with one load and one save of the manifests (a batch of
/// automatic snapshots prunes its documents this way), at the current time. Answers how many
/// entries were removed in all.
std::size_t prune_snapshots_of(const fs::path& project_root, const std::vector<std::string>& node_ulids,
                               std::string_view installer_id = {});
/// prune_snapshots_at the current time.
std::size_t prune_snapshots(const fs::path& project_root, std::string_view node_ulid,
                            std::string_view installer_id = {});

/// Removes snapshot `id`: its body file (when present), its entry, then saves. Holds the
/// manifest lock throughout. Throws SnapshotError (NotFound; Io when the body cannot be
/// deleted, manifest unchanged; Manifest when the save fails, the body is then gone).
void delete_snapshot(const fs::path& project_root, std::string_view id, std::string_view installer_id = {});

/// True when a snapshot text is a whole document file: it opens with "---" LF or "---" CR LF.
bool is_full_document_snapshot(std::string_view text);

/// Writes a restored text into the document at `doc` and answers the file's content hash
/// afterwards. `full_document` tells the two forms apart; `body_file` is the snapshot's body file
/// (for a full document it can be read again as a document). Throws std::runtime_error whose
/// what() is the document error's display text.
using RestoreWriter = std::function<std::string(const fs::path& doc, const std::string& snapshot_text,
                                                bool full_document, const fs::path& body_file)>;

/// The document layer's restore write, with no conflict check: a full-document snapshot is read
/// again as a document and its metadata and body written; a body-only snapshot keeps the
/// document's current metadata (the empty default when the file is missing or does not parse)
/// and replaces the body. The revision vector is the one on disk, advanced only when the file
/// changes; an identical rendering writes nothing. Throws document_io::DocumentError.
std::string write_restored_document(const fs::path& doc, const std::string& snapshot_text, bool full_document,
                                    const fs::path& body_file);

struct RestoreOutcome {
    std::string hash;
    bool legacy_body_only = false;
    /// The pre-rollback snapshot of the text that was replaced (none when the file was missing).
    std::optional<SnapshotEntry> pre_rollback;
};

/// Restores snapshot `snapshot_id` into the document `doc` of node `node_ulid`: reads the body,
/// keeps the current text as a PreRollback snapshot labelled "Before rollback to <taken_at>",
/// writes through `writer` and logs "snapshot restored". Throws SnapshotError: NotFound, Io
/// (body or current file unreadable, document write failed: "I/O error: <document error>"),
/// PreRollbackFailed. Nothing is written before the pre-rollback snapshot exists.
RestoreOutcome restore_snapshot_files(const fs::path& project_root, std::string_view snapshot_id,
                                      std::string_view node_ulid, const fs::path& doc,
                                      const RestoreWriter& writer = write_restored_document,
                                      std::string_view installer_id = {});

/// "<message> (os error <n>)" for an operating-system error number.
std::string os_error_text(int err);

}  // namespace vantrel::snapshot_service
