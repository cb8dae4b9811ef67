#pragma once
// Moves the per-machine files that older releases kept inside the project's .vantrel/ folder
// (the index with its journal files, the sync base copies, the sync baseline marker) into the
// project's cache folder, and deletes the old staging folder. Every item is copied, the copy
// proved equal to the original, and only then the original deleted; an item the cache folder
// already holds is never overwritten. Never fails: problems are logged and the item stays.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vantrel::project_lifecycle {

struct MigrationOutcome {
    enum class Kind { NothingToDo, TargetExists, Migrated, Failed };
    Kind kind = Kind::NothingToDo;
    /// The failure's text (Failed only).
    std::string text;
    bool operator==(const MigrationOutcome&) const = default;
};

struct MigrationReport {
    std::optional<MigrationOutcome> index;
    std::optional<MigrationOutcome> baseline;
    std::size_t sync_base_moved = 0;
    std::size_t sync_base_left = 0;
    bool staging_removed = false;
};

/// "None", "Some(Migrated)", "Some(Failed(\"<escaped text>\"))" and so on, as the summary log
/// line writes an outcome.
std::string describe_outcome(const std::optional<MigrationOutcome>& outcome);

/// Copies `source` to `destination` (replacing it) and checks the copy byte for byte. Throws
/// std::runtime_error with the system's text, or "the copy does not match the original" (the
/// copy is then left for the caller to delete).
void verify_copy(const std::filesystem::path& source, const std::filesystem::path& destination);

/// Runs the migration from <root>/.vantrel into `cache`.
MigrationReport migrate_legacy_cache(const std::filesystem::path& root, const std::filesystem::path& cache);

}  // namespace vantrel::project_lifecycle
