#pragma once
// The layout reconcile: project.json never travels with a transfer; after each successful sync
// and each upload it is decided between, merged and pushed by the application itself, against the
// last layout both machines agreed on.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/binder_layout_merge/merge.hpp"
#include "vantrel/cloud_sync/host.hpp"
#include "vantrel/rclone/engine.hpp"

namespace vantrel::cloud_sync {

using StructuralFlag = binder_layout_merge::StructuralConflict;

enum class ReconcileMode { Full, PushOnly };

enum class LayoutDecision { AlreadyAgreed, PushLocal, AdoptRemote, Merge, KeepLocalNoAncestor, KeepLocalUnknownProvenance };
const char* layout_decision_name(LayoutDecision d);

struct LayoutVerdict {
    std::vector<StructuralFlag> flags;
    bool push = false;
    bool defer = false;
    LayoutDecision decision = LayoutDecision::AlreadyAgreed;
};

/// Decides between the local and the remote layout and carries the decision out locally
/// (retained copies under conflicts/, the write of project.json, the agreed base, the binder
/// reload). Never throws.
LayoutVerdict merge_layouts(SyncHost* host, const std::filesystem::path& project_root, const std::filesystem::path& cache,
                            const project_manager::ProjectLayout& local, const std::string& local_bytes,
                            const project_manager::ProjectLayout& remote, const std::string& remote_bytes,
                            ReconcileMode mode, bool manual);

/// Fetches, decides, pushes. Answers none when there is no verdict, else the structural flags
/// (possibly empty). Never throws.
std::optional<std::vector<StructuralFlag>> reconcile_layout(SyncHost* host, const std::filesystem::path& project_root,
                                                            const std::filesystem::path& cache,
                                                            const std::string& remote_fs,
                                                            const rclone::RcloneEngine& engine, ReconcileMode mode,
                                                            bool manual);

/// The writer-facing text of a flag.
std::string structural_flag_text(const StructuralFlag& flag);
/// Keeps the project's structural entry in step with the reconcile's outcome and, when it
/// changed, announces the settled status and the conflict list.
void structural_conflict_messages(const std::string& root, const std::optional<std::vector<StructuralFlag>>& flags,
                                  const CloudSyncState& state, SyncHost& host);

/// <folder>/<name>.before-keep-theirs, else .before-keep-theirs.2, .3, ...: the first free name.
std::filesystem::path keep_theirs_backup_path(const std::filesystem::path& folder, const std::filesystem::path& file);

}  // namespace vantrel::cloud_sync
