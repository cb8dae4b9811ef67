#pragma once
// Project backups: one ZIP archive of the project folder per run, written into the project's
// backups folder and recorded in that folder's `manifest.json`; retention thins the folder by
// day, week and month; the backups folder of a project is formed from its name and location.
//
// A backups folder is only ever written with `manifest.json` and `backup-*.zip` archives (plus
// their ".~" temporary files), and retention deletes nothing but archives of that name that the
// manifest lists. Runs and retention passes on one folder are serialised within the process.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/backup_service/error.hpp"

namespace vantrel::backup_service {

namespace fs = std::filesystem;

/// How many backups retention keeps: the newest of each of the most recent days, weeks, months.
struct RetentionPolicy {
    std::uint64_t keep_days = 7;
    std::uint64_t keep_weeks = 4;
    std::uint64_t keep_months = 3;
};

/// The backup target of the open project.
struct BackupTarget {
    fs::path root;
    fs::path backups_dir;
    RetentionPolicy retention;
};

struct BackupEntry {
    std::string filename;
    std::string created_at;
    std::string label;
    std::uint64_t size_bytes = 0;
    bool operator==(const BackupEntry&) const = default;
};

struct BackupManifest {
    std::vector<BackupEntry> entries;
    std::optional<std::string> project_root;
};

/// Reads manifest bytes by the strict rules (required keys, no repeated key, u64 sizes, nothing
/// after the value). Throws BackupError(Json) with a message naming the key or the record.
BackupManifest parse_backup_manifest(std::string_view bytes);
/// Pretty JSON, two-space indent, `project_root` left out when none, no final newline.
std::string serialize_backup_manifest(const BackupManifest& manifest);
/// The manifest of a backups folder; an absent `manifest.json` gives an empty manifest.
/// Throws BackupError (Io, Json).
BackupManifest load_backup_manifest(const fs::path& backups_dir);
/// Creates the folder and replaces `manifest.json` through the atomic write. Throws BackupError (Io, Json).
void write_backup_manifest(const BackupManifest& manifest, const fs::path& backups_dir);
/// {"filename","created_at","label","size_bytes"}.
nlohmann::ordered_json backup_entry_json(const BackupEntry& entry);

/// True for names the backup leaves out: starting with ".~", or starting with "index.sqlite".
bool is_excluded_from_backup(std::string_view name);
/// `created_at` with every character other than a Unicode letter, number or "-" made "_".
std::string backup_stamp(std::string_view created_at);
/// True for a plain file name of the form the backup writer gives its archives ("backup-*.zip").
bool is_backup_archive_name(std::string_view name);

struct BackupWritten {
    std::string filename;
    std::uint64_t size_bytes = 0;
};

/// Writes one backup of `project_root` into `backups_dir`: checks the manifest can be read (else
/// fails before anything is written, so an unreadable manifest never collects unlisted archives),
/// archives the project as ".~<name>" and moves it to "backup-<stamp>.zip" (a name already used
/// in the folder or the manifest gets "-2", "-3", ... before ".zip"), logs "backup written" and
/// appends the entry (recording `project_root` when the manifest has none).
/// Throws BackupError: Io, Zip, or Manifest wrapping the manifest's Io/Json error.
BackupWritten write_backup(const fs::path& project_root, const fs::path& backups_dir, const std::string& label,
                           const std::string& created_at);

std::string backup_day_key(std::string_view created_at);
std::string backup_week_key(std::string_view created_at);
std::string backup_month_key(std::string_view created_at);

/// Thins `backups_dir` by the policy and answers how many entries were pruned. Entries not kept
/// lose their archive and their manifest entry; an entry whose file name is not a backup archive
/// name of this service is never deleted and stays listed. When anything was pruned the manifest
/// is rewritten with the survivors oldest first, so the listing (newest appended last, read in
/// reverse) stays newest first. Throws BackupError (Io, Json) for the manifest; nothing is
/// deleted when it cannot be read.
std::size_t apply_backup_retention(const fs::path& backups_dir, const RetentionPolicy& policy);

/// A project name made into a folder name: / \ : * ? < > | " and NUL become spaces, runs of
/// white space become one space, ends trimmed; "Project" when nothing is left.
std::string sanitize_folder_name(std::string_view name);
/// The backups folder before the ownership test: the override, else the default parent, else
/// "Vantrel backups" beside the project; joined with the sanitized name. Touches no file.
fs::path backups_dir_for(const fs::path& project_root, std::string_view name, std::string_view override_dir,
                         std::string_view default_parent);
/// The folder to use: the candidate unless another project's manifest owns it, then the first
/// sibling "<name> (n)" (n from 2) that is free or owned by this project. Never fails.
fs::path resolve_backups_dir(const fs::path& candidate, std::string_view root_text);

/// This machine's override in `<cache_dir>/backup-dir`: its trimmed text, or nothing when the
/// file is missing, unreadable or blank. Never fails.
std::optional<std::string> read_backup_dir_override(const fs::path& cache_dir);
/// Writes `backup-dir` (trimmed text, or empty to clear), creating the folder. Throws BackupError(Io).
void write_backup_dir_override(const fs::path& cache_dir, const std::optional<std::string>& value);

/// Makes `override_dir` (none: no override) this machine's backups folder for the project at
/// `project_root` named `name`, and answers the folder its backups go to from now on. In order:
/// creates `override_dir`, records it in `<cache_dir>/backup-dir` (write_backup_dir_override),
/// then creates the folder backups_dir_for(project_root, name, override, default_parent) after
/// resolve_backups_dir. A step that fails stops the ones after it and answers its text: "Cannot
/// create backup folder: <os error>" for either folder, the cause of the override's write
/// (without the "I/O error: " prefix) for the record. Never throws for these failures.
std::expected<fs::path, std::string> choose_backups_dir(const fs::path& project_root, const fs::path& cache_dir,
                                                        std::string_view name,
                                                        const std::optional<std::string>& override_dir,
                                                        std::string_view default_parent);

/// Gets `destination` ready for a restore: creates it when missing, and answers whether it is
/// the folder `open_root` (the open project's root, when one is open) by file identity, so that
/// the text a restore replaces is backed up first. A root that cannot be compared (gone from the
/// disk) is not the destination. Throws BackupError(Io) when the folder cannot be made.
bool prepare_restore_destination(const fs::path& destination, const std::optional<fs::path>& open_root);

}  // namespace vantrel::backup_service
