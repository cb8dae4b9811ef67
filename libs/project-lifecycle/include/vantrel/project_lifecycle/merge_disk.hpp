#pragma once
// The layout merge with the disk: reconciles project.json's binder tree with the project folder.
// It keeps the layout's order and identities where the disk agrees, repairs inconsistencies inside
// the layout, removes nodes whose files are gone for good (missing at two tests a moment apart),
// puts misplaced nodes back under the folder their path names, and adds folders, documents and
// canvases found on disk. It writes nothing. Runs on the caller's thread; takes no lock.
#include <chrono>
#include <filesystem>

#include "vantrel/project_lifecycle/errors.hpp"
#include "vantrel/project_lifecycle/file_facts.hpp"
#include "vantrel/project_manager/layout.hpp"

namespace vantrel::project_lifecycle {

struct MergedLayout {
    /// The input layout with its nodes merged and version 1; every other field unchanged.
    project_manager::ProjectLayout layout;
    /// A node was removed because its file was missing at both tests.
    bool pruned = false;
    /// An entry found on disk was added.
    bool discovered = false;
    /// The layout itself was repaired (separators, excluded, unsafe or duplicate nodes, adopted
    /// disk identities, misplaced nodes moved).
    bool repaired = false;
};

struct MergeOptions {
    /// How long to wait before testing missing nodes a second time (an entry absent only for a
    /// moment, as during a rename, keeps its node).
    std::chrono::milliseconds missing_retest_wait{2000};
    /// Where the ids read from the files, and the merge's walk of the folder (stamped), are kept
    /// for the later steps of the same open (its binder tree, the index's check against the disk);
    /// none: kept for the merge alone.
    EntryFactsCache* facts = nullptr;
    /// `facts` already holds the walk of the folder, made for this merge (with stamps and a
    /// listing) just before it; the merge then does not walk the folder again.
    bool walk_kept = false;
};

/// Merges `layout` with the folder `root`. Nodes whose path is absolute or holds a ".." part are
/// dropped with their subtree, so no later step opens a file outside the project. Throws
/// ProjectError Io when a folder cannot be listed during discovery.
MergedLayout merge_layout_with_disk(const std::filesystem::path& root, project_manager::ProjectLayout layout,
                                    const MergeOptions& options = {});

}  // namespace vantrel::project_lifecycle
