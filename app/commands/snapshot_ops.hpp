#pragma once
// Snapshot operations shared by the snapshot commands, the agent tools and the mascot action:
// taking a manual snapshot of a node and restoring a snapshot into a node's document.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vantrel/command_api/app_context.hpp"
#include "vantrel/command_api/error.hpp"
#include "vantrel/snapshot_service/store.hpp"

namespace vantrel::app::commands {

/// The store error as the command error record: kind io, its text as message.
command_api::CommandError snapshot_command_error(const snapshot_service::SnapshotError& e);

/// The absolute path of node `ulid`'s file from the open project's binder, confined to the
/// project at `root`. Throws CommandError: the binder's lock and "No project open" errors, and
/// {not_found, "Node not found: <ulid>"} for an unknown node or a path that would leave the project.
std::filesystem::path snapshot_node_path(command_api::AppContext& app, const std::filesystem::path& root,
                                         const std::string& ulid);

/// Takes a Manual snapshot of node `ulid`'s current file, mirrors it into the index, emits
/// "mascot-trigger" {"kind":"snapshot_saved","payload":null} and answers its record
/// (id, node_ulid, taken_at, kind, label, content_hash, word_count). Throws CommandError.
nlohmann::ordered_json create_snapshot_inner(command_api::AppContext& app, const std::string& ulid,
                                             std::optional<std::string> label);

/// What a restore did: the document's new content hash and its file.
struct RestoredDocument {
    std::string hash;
    std::filesystem::path root;
    std::filesystem::path document;
};

/// Restores snapshot `snapshot_id` into node `ulid`'s document (keeping the current text as a
/// pre-rollback snapshot first), records the write as the application's own, refreshes the
/// node's pre-rollback mirror rows, brings the document's index entry up to date and emits
/// "snapshot_restored" with the hash, then "document-changed" {"path", "new_hash"} (the
/// project-relative path) as a save does. Throws CommandError.
RestoredDocument restore_snapshot(command_api::AppContext& app, const std::string& snapshot_id,
                                  const std::string& ulid);

}  // namespace vantrel::app::commands
