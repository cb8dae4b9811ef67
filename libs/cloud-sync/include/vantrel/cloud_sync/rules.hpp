#pragma once
// Small pure pieces of cloud sync: the filter rules of each transfer, the baseline record of a
// two-way pair, the classification of failures, folder names for projects and the stale-lock
// check. Thread-safe.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/cloud_sync/state.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/rclone/calls.hpp"

namespace vantrel::cloud_sync {

/// The 16 exclude rules of a two-way sync (temporary files of interrupted writes never travel).
std::vector<std::string> bisync_filter_rules();
/// The 14 rules of a project upload (the two-way list without the conflict-copy rules).
std::vector<std::string> upload_filter_rules();
/// The 15 rules of a pull (the two-way list without "- project.json").
std::vector<std::string> pull_filter_rules();

/// local, one NUL character, remote.
std::string baseline_key(const std::string& local, const std::string& remote);
/// Whether the pair has a two-way baseline: the in-memory set, then the marker in the cache
/// folder, then the older marker in the project's .vantrel folder, then (key form only) the
/// markers of other project ids in the cache's parent folder. A baseline found on disk joins the
/// set. Holds the state's lock throughout.
bool baseline_present(const CloudSyncState& state, const std::filesystem::path& cache,
                      const std::filesystem::path& project_root, const std::string& local, const std::string& remote);
/// Deletes <folder>/.bisync-baseline; every error is ignored.
void remove_baseline_marker(const std::filesystem::path& folder);

/// True when the lower-cased text names a network failure.
bool classify_network_error(std::string_view text);

/// A display name as a folder name: the characters / \ : * ? " < > | and NUL become spaces,
/// white space runs collapse, and an empty, "." or ".." result becomes "Project".
std::string sanitize_project_name(std::string_view name);

/// Removes apostrophes and double quotes from both ends.
std::string trim_quotes(std::string_view text);
/// The .lck path named in a "prior lock file found" message, or none.
std::optional<std::string> find_prior_lock_path(std::string_view text);
/// The prior lock named in a finished job's error, else in its output, or none.
std::optional<std::string> lock_path_from_output(const rclone::JobStatus& status);
/// Whether a lock rclone reported has gone, so that one retry is worthwhile. Never changes the
/// lock file.
bool reclaim_stale_lock(const std::filesystem::path& lock_path);

/// Appends the node's ulid, then those of its descendants, in pre-order.
void collect_node_ids(const project_manager::ProjectNode& node, std::vector<std::string>& out);

/// Whether a path given by the front-end for a remote project folder lies directly under the
/// connected remote's base folder: "<name>:<base>/<folder>" with one plain folder name.
bool remote_path_within_base(const std::string& remote_path, const std::string& remote_name,
                             const std::string& remote_base);
/// "<name>:<base>/<folder>".
std::string remote_folder_path(const std::string& remote_name, const std::string& remote_base,
                               const std::string& folder);

}  // namespace vantrel::cloud_sync
