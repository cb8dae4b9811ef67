#pragma once
// Opening and creating a project folder. Both answer an OpenedProject that the caller hands to
// the activation; neither touches any application state. Run on the caller's thread; the open
// may block for a full index rebuild and for the merge's re-test wait.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/binder_model/tree.hpp"
#include "vantrel/db_index/sqlite.hpp"
#include "vantrel/project_lifecycle/align.hpp"
#include "vantrel/project_lifecycle/errors.hpp"
#include "vantrel/project_lifecycle/file_facts.hpp"
#include "vantrel/project_lifecycle/merge_disk.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/project_manager/settings.hpp"

namespace vantrel::project_lifecycle {

/// A damaged project file the open kept aside (as a copy beside it) and went on without.
struct SetAsideFile {
    enum class What {
        /// project.json: the binder was rebuilt from the files, its custom order lost.
        Binder,
        /// settings.json: the project opened with default settings.
        Settings,
        /// A snapshot manifest: the snapshot list was rebuilt from the snapshot files.
        Snapshots,
    };
    What what;
    /// The kept copy of the damaged file.
    std::filesystem::path kept;
};

struct OpenedProject {
    /// The project folder exactly as the caller gave it.
    std::filesystem::path root;
    project_manager::ProjectSettings settings;
    /// The merged layout (with the advanced rev when the open wrote it back).
    project_manager::ProjectLayout layout;
    /// The index connection every step of the open used. Used by one thread at a time.
    std::shared_ptr<db_index::Connection> index;
    /// The damaged files this open kept aside, in the order it met them; the writer is told.
    std::vector<SetAsideFile> set_aside;
    /// The ids and titles the open read from the entries' files, for the binder tree built from
    /// `layout` right after; none when it read none.
    std::shared_ptr<EntryFactsCache> facts;
    /// The binder tree of `layout`, built when the options asked for it.
    std::optional<binder_model::BinderTree> binder;
    /// The layout's entries the open made for its own steps; nothing reads them later. They are
    /// handed over so that the caller lets them go when it lets go of `facts` (freeing them takes
    /// a while for a large project) rather than before the open returns.
    std::vector<LayoutEntry> entries;
};

/// The layout read for an open or a reload.
struct LoadedLayout {
    project_manager::ProjectLayout layout;
    /// project.json exists but could not be read or parsed; `layout` is the default one.
    bool load_failed = false;
    /// The failure was an I/O failure (the file's bytes could not be read at all).
    bool unreadable = false;
};

/// Reads project.json; a file that cannot be read or parsed logs a warning and gives the default
/// layout (the merge then rebuilds the tree from the disk). Never throws.
LoadedLayout load_or_rebuild_layout(const std::filesystem::path& root);

/// <cache>/index.sqlite with a cache folder, else <root>/.vantrel/index.sqlite.
std::filesystem::path index_path(const std::filesystem::path& root, const std::optional<std::filesystem::path>& cache);

struct OpenOptions {
    MergeOptions merge;
    /// When given, the binder tree of the merged layout is built too, with this root (as
    /// build_binder_tree builds it), while the open brings the index up to date.
    std::optional<std::filesystem::path> binder_root;
};

/// Opens the project at `root`: creates .vantrel/ and Trash/, reads settings.json, merges the
/// layout with the disk and writes back what the merge changed (with this installation's rev
/// counter advanced), opens the index, repairs path separators, rebuilds an empty or outdated
/// index, aligns it with the layout, rewrites story-bible relationships and restores missing
/// bodies. A project.json that failed to load is kept beside itself as
/// "project.json.unreadable-<UTC time>" before the rebuilt layout replaces it; one whose bytes
/// could not be read at all is not replaced in this open. A settings.json whose content is
/// damaged is kept aside the same way and replaced by the default settings; damaged snapshot
/// manifests are kept aside and rebuilt from the snapshot files. Every kept copy is listed in
/// `set_aside`. Throws ProjectError.
OpenedProject open_project(const std::filesystem::path& root, const std::optional<std::filesystem::path>& cache,
                           const OpenOptions& options = {});

/// The read-me text written into every new project (485 bytes).
extern const char* const kReadmeText;
inline constexpr const char* kReadmeFileName = "README-vantrel.txt";

/// Whether `root` already holds a project (settings.json or project.json present; a dangling link
/// of either name counts).
bool holds_project(const std::filesystem::path& root);

/// Creates a new project at `root`: the folder, .vantrel/, Trash/, settings.json (name, and the
/// language when given and not empty), the default project.json, the read-me and an empty index.
/// Refuses, before writing anything, a folder that already holds a project
/// (ProjectError AlreadyExists). Throws ProjectError.
OpenedProject create_project(const std::filesystem::path& root, const std::string& name,
                             const std::optional<std::string>& language,
                             const std::optional<std::filesystem::path>& cache);

}  // namespace vantrel::project_lifecycle
