#pragma once
// What a two-way sync leaves behind and how it is settled: conflict copies decided by revision
// vectors or three-way merges, settings files merged key by key, copies archived under
// conflicts/, and the writer's resolve and acknowledge commands.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/cloud_sync/host.hpp"
#include "vantrel/document_io/format.hpp"

namespace vantrel::cloud_sync {

// ---- the outcome of a finished two-way job ----

struct BisyncConflict {
    std::string path;        // relative to the project root, as reported
    std::string path1_copy;  // file name of this machine's copy (".conflict1")
    std::string path2_copy;  // file name of the remote copy (".conflict2")
    bool operator==(const BisyncConflict&) const = default;
};

struct BisyncOutcome {
    std::string message;
    std::vector<BisyncConflict> conflicts;
    bool ok = false;
    bool safety_abort = false;
    bool no_prior_listings = false;
};

/// The conflicts named by "Renaming Path1 copy" lines of the output that lie inside `local`.
std::vector<BisyncConflict> parse_bisync_conflicts(const std::string& output, const std::string& local);

// ---- automatic resolution ----

struct AutoResolution {
    bool resolved = false;
    std::string new_hash;                    // resolved
    std::optional<std::string> merged_text;  // unresolved, when the merge proposed a text
};

/// Settles two versions of one document by their revision vectors, or merges them three ways
/// against the agreed base (or a snapshot whose vector is the common ancestor), writing the
/// outcome to `document`. Writes nothing when it cannot decide.
AutoResolution auto_resolve_by_revision(const std::filesystem::path& project_root, const std::filesystem::path& cache,
                                        const std::filesystem::path& document, const std::filesystem::path& local_copy,
                                        const std::filesystem::path& remote_copy, const std::string& installation_id);
std::optional<document_io::Document> find_merge_base(const std::filesystem::path& project_root,
                                                     const std::filesystem::path& cache, const std::string& id,
                                                     const document_io::RevVector& local,
                                                     const document_io::RevVector& remote);

// ---- settings field merge ----

struct FlatMerge {
    nlohmann::json merged;
    std::vector<std::string> conflicting_keys;
};
/// Three-way merge of flat JSON objects, key by key (values compared whole; 1 and 1.0 differ).
FlatMerge merge_flat_json(const nlohmann::json* base, const nlohmann::json& local, const nlohmann::json& remote);
/// Merges the two copies of settings.json (folder = false) or a .folder.json into the project,
/// records the agreed base and answers the keys still in conflict; none when a field merge is not
/// possible (nothing written).
std::optional<std::vector<std::string>> merge_settings_fields(SyncHost& host, const std::filesystem::path& project_root,
                                                              const std::filesystem::path& cache,
                                                              const std::string& reported_path, bool folder,
                                                              const std::filesystem::path& local_copy,
                                                              const std::filesystem::path& remote_copy);

// ---- archive and orphan sweep ----

std::filesystem::path archive_conflict_file(const std::filesystem::path& project_root, const std::filesystem::path& file);
std::optional<std::string> put_back_from_copy(const std::filesystem::path& target, const std::filesystem::path& source);

struct OrphanSweepResult {
    std::vector<std::pair<std::filesystem::path, std::string>> restored;
    std::vector<ConflictEntry> entries;
};
OrphanSweepResult sweep_orphaned_conflict_copies(const std::filesystem::path& project_root,
                                                 const std::filesystem::path& cache, const std::string& installation_id);

// ---- after a two-way job ----

struct ReportedConflictContext {
    bool archived_ok = true;
    std::filesystem::path project_root;
    std::filesystem::path cache_dir;
    SyncHost* host = nullptr;
    std::vector<std::pair<std::filesystem::path, std::string>> resolved_documents;
    std::vector<std::pair<std::filesystem::path, std::string>> restored_documents;
};
std::optional<ConflictEntry> classify_reported_conflict(ReportedConflictContext& ctx, const BisyncConflict& conflict);

/// Settles the job's conflicts, announces rewritten documents, stores the pending list, records
/// the baseline of a clean run, reloads the binder and sends the settled status.
void process_bisync_conflicts(const BisyncOutcome& outcome, const std::string& local, const std::filesystem::path& cache,
                              const std::string& remote, const CloudSyncState& state, SyncHost& host);

// ---- the writer's commands ----

/// Keeps "local", "remote" or "both" of a pending document or copy conflict. Throws
/// std::runtime_error with the message the command answers.
void resolve_conflict(SyncHost& host, const CloudSyncState& state, const std::string& project_root,
                      const std::string& conflict_path, const std::string& keep);
/// Dismisses a settings or structural conflict.
void acknowledge_conflict(SyncHost& host, const CloudSyncState& state, const std::string& project_root,
                          const std::string& conflict_path);

}  // namespace vantrel::cloud_sync
