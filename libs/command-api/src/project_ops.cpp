#include "vantrel/command_api/backup_state.hpp"
#include "vantrel/command_api/hash_registry_state.hpp"
#include "vantrel/command_api/project_ops.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "vantrel/backup_service/backup.hpp"
#include "vantrel/binder_model/listing.hpp"
#include "vantrel/binder_model/ops.hpp"
#include "vantrel/command_api/binder_ops.hpp"
#include "vantrel/command_api/cloud_sync_hooks.hpp"
#include "vantrel/command_api/project_lock_state.hpp"
#include "vantrel/command_api/settings.hpp"
#include "vantrel/command_api/spellcheck_state.hpp"
#include "vantrel/command_api/watcher_state.hpp"
#include "vantrel/db_index/index_db.hpp"
#include "vantrel/document_io/error.hpp"
#include "vantrel/document_io/extras.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/document_revision/identity.hpp"
#include "vantrel/document_revision/revision.hpp"
#include "vantrel/fs_watcher/project_watcher.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/memory.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/platform/utf8.hpp"
#include "vantrel/project_lifecycle/align.hpp"
#include "vantrel/project_lifecycle/binder_build.hpp"
#include "vantrel/project_lifecycle/cache.hpp"
#include "vantrel/project_lifecycle/merge_disk.hpp"
#include "vantrel/project_lifecycle/migrate.hpp"
#include "vantrel/project_lifecycle/paths.hpp"
#include "vantrel/project_lifecycle/rebuild.hpp"
#include "vantrel/project_lifecycle/watch_paths.hpp"
#include "vantrel/project_manager/folder_meta.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/project_manager/settings.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::command_api {
namespace fs = std::filesystem;
namespace bm = binder_model;
namespace pl = project_lifecycle;
namespace pm = project_manager;
using nlohmann::ordered_json;

namespace {

constexpr const char* kProjectOpenTarget = "command_api::project_open";
constexpr const char* kWatchTarget = "fs_watcher";

std::string text(const fs::path& p) { return platform::path_to_text(p); }

}  // namespace

ordered_json to_json(const OpenedProjectDto& dto) {
    ordered_json j = ordered_json::object();
    j["root"] = dto.root;
    j["name"] = dto.name;
    if (!dto.set_aside.empty()) {
        ordered_json list = ordered_json::array();
        for (const pl::SetAsideFile& f : dto.set_aside) {
            const char* what = f.what == pl::SetAsideFile::What::Binder     ? "binder"
                               : f.what == pl::SetAsideFile::What::Settings ? "settings"
                                                                           : "snapshots";
            list.push_back(ordered_json{{"what", what}, {"kept", platform::path_to_text(f.kept)}});
        }
        j["set_aside"] = std::move(list);
    }
    return j;
}

ordered_json to_json(const ConflictEntry& e) {
    ordered_json j = ordered_json::object();
    j["path"] = e.path;
    j["localVersion"] = e.local_version;
    j["remoteVersion"] = e.remote_version;
    j["kind"] = e.kind;
    return j;
}

CommandError project_error_to_command_error(const pl::ProjectError& e) {
    if (e.kind() == pl::ProjectError::Kind::AlreadyExists) return conflict_error(e.what());
    return command_error_io(e.what());
}

std::optional<fs::path> project_cache_dir(AppContext& app, const fs::path& root) {
    return pl::project_cache_dir(app.app_data_dir, root);
}

fs::path state_root(const fs::path& root) {
    std::error_code ec;
    fs::path abs = fs::absolute(root, ec);
    if (ec) abs = root;
    fs::path out;
    for (const auto& c : abs.lexically_normal())
        if (!c.empty()) out /= c;
    return out;
}

std::chrono::milliseconds merge_retest_wait(AppContext& app) {
    return std::chrono::milliseconds(app.states.binder.merge_retest_wait_ms.load());
}
void set_merge_retest_wait(AppContext& app, std::chrono::milliseconds wait) {
    app.states.binder.merge_retest_wait_ms.store(wait.count());
}

// ---- activation ----

namespace {

std::optional<std::string> machine_backup_override(const pm::ProjectSettings& settings,
                                                   const std::optional<fs::path>& cache) {
    if (!cache) return std::nullopt;
    std::error_code ec;
    if (fs::exists(fs::status(*cache / "backup-dir", ec))) return backup_service::read_backup_dir_override(*cache);
    std::string synced = std::string(platform::utf8::trim(settings.backup_dir));
    if (synced.empty()) return std::nullopt;
    fs::path p(synced);
    std::error_code e1, e2;
    const bool usable = p.is_absolute() && (fs::is_directory(fs::status(p, e1)) ||
                                            (p.has_parent_path() && fs::is_directory(fs::status(p.parent_path(), e2))));
    if (usable) {
        try {
            backup_service::write_backup_dir_override(*cache, synced);
            logging::info(kProjectOpenTarget, "backup-dir: adopted the previously synced override {}", synced);
        } catch (const std::exception& e) {
            logging::warn(kProjectOpenTarget, "backup-dir: could not record the adopted override: {}", e.what());
        }
        return synced;
    }
    logging::info(kProjectOpenTarget,
                  "backup-dir: not adopting the synced override {} — it is not usable on this machine; falling back to "
                  "the default until one is chosen here",
                  synced);
    try {
        backup_service::write_backup_dir_override(*cache, std::nullopt);
    } catch (const std::exception& e) {
        logging::warn(kProjectOpenTarget, "backup-dir: could not clear the override: {}", e.what());
    }
    return std::nullopt;
}

// The project's backups folder on this machine (settling the machine's override).
fs::path project_backups_dir(AppContext& app, const fs::path& root, const pm::ProjectSettings& settings,
                             const std::optional<fs::path>& cache) {
    std::optional<std::string> default_parent = settings_get_string(app, "backups.defaultParentDir");
    std::optional<std::string> override_dir = machine_backup_override(settings, cache);
    fs::path backups =
        backup_service::backups_dir_for(root, settings.name, override_dir.value_or(""), default_parent.value_or(""));
    return backup_service::resolve_backups_dir(backups, text(root));
}

}  // namespace

backup_service::BackupTarget backup_target_for(AppContext& app, const fs::path& project_root) {
    const fs::path root = state_root(project_root);
    {
        auto g = app.states.backup.target.lock_ignoring_poison();
        if (*g && (*g)->root == root) return **g;
    }
    pm::ProjectSettings settings;
    try {
        settings = pm::load_settings(root);
    } catch (const std::exception& e) {
        logging::warn(kProjectOpenTarget, "backup: the settings of {} are unreadable ({}); its backups go under the default name",
                      text(root), e.what());
    }
    const fs::path backups = project_backups_dir(app, root, settings, project_cache_dir(app, root));
    return backup_service::BackupTarget{root, backups, backup_service::RetentionPolicy{7, 4, 3}};
}

void activate_project(AppContext& app, pl::OpenedProject opened, const std::optional<fs::path>& cache) {
    const fs::path root = state_root(opened.root);

    bm::BinderTree tree = opened.binder ? std::move(*opened.binder) : bm::new_node_maps(root);
    if (!opened.binder) pl::build_binder_tree(root, opened.layout.nodes, tree, std::nullopt, opened.facts.get());
    // What the open read of the files, the merged layout the tree was built from and the entries
    // the open made of it are let go once the open is answered: freeing them takes a while for a
    // large project and nothing later reads them. The memory the open freed (the text of every
    // document an index build read, the facts, the layout) then goes back to the system: the
    // allocator would keep most of it for the rest of the session. An open answered on the
    // requesting thread has no answer pending there, so this starts at once, beside the rest of
    // the project's start.
    spawn_after_answer([facts = std::move(opened.facts),
                        layout = std::make_shared<pm::ProjectLayout>(std::move(opened.layout)),
                        entries = std::make_shared<std::vector<pl::LayoutEntry>>(std::move(opened.entries))]() mutable {
        facts.reset();
        layout.reset();
        entries.reset();
        platform::release_freed_memory();
    });
    // The open's connection is the one to the index the cache folder holds.
    pl::reconcile_trashed_nodes(root, cache, tree, opened.index.get());
    {
        auto g = app.states.binder.tree.lock_ignoring_poison();
        *g = std::move(tree);
    }

    const fs::path backups = project_backups_dir(app, root, opened.settings, cache);
    {
        std::error_code ec;
        fs::create_directories(backups, ec);
        if (ec) logging::warn(kProjectOpenTarget, "backup: could not create backups dir {}: {}", text(backups), ec.message());
    }
    {
        auto g = app.states.backup.target.lock_ignoring_poison();
        *g = backup_service::BackupTarget{root, backups, backup_service::RetentionPolicy{7, 4, 3}};
    }

    const fs::path db_path = state_root(pl::index_path(opened.root, cache));
    std::optional<db_index::Connection> conn;
    try {
        // The open's own connection to the index serves search from here on; another is opened
        // only when something else still holds it.
        if (opened.index && opened.index.use_count() == 1 && opened.index->handle() && !opened.index->in_transaction()) {
            conn.emplace(std::move(*opened.index));
            // What the open read of the file through its mapping (all of it, when it built the
            // index) would otherwise stay counted as this process's memory for the session.
            try {
                db_index::map_afresh(*conn);
            } catch (const db_index::IndexError& e) {
                logging::warn(kProjectOpenTarget, "search: could not map the index afresh ({}); it keeps the pages the open read",
                              e.what());
            }
        } else
            conn.emplace(db_index::open_index(db_path));
    } catch (const db_index::IndexError& e) {
        logging::warn(kProjectOpenTarget,
                      "search: could not open the index at {} ({}) — search will be unavailable for this project until "
                      "the next open",
                      text(db_path), e.what());
    }
    {
        auto g = lock_index_ignoring_poison(app.states.search);
        // The last project's index is closed first, its log cut short.
        close_held_index(app.states.search, g);
        *g = std::move(conn);
    }
    {
        auto g = app.states.snapshot.inner.lock_ignoring_poison();
        g->project_root = root;
        g->entries.clear();
    }

    // Spell checking: the project root and the project's custom words.
    activate_spellcheck_project(app.states.spellcheck, root);

    std::shared_ptr<fs_watcher::OwnWriteRegistry> registry = app.states.hash_registry.registry;
    auto [sender, receiver] = fs_watcher::watch_channel(fs_watcher::kWatchChannelCapacity);
    try {
        fs_watcher::ProjectWatcher watcher = fs_watcher::start_project_watcher(root, std::move(sender), registry);
        {
            auto g = app.states.watcher.watcher.lock_ignoring_poison();
            *g = std::move(watcher);
        }
        {
            std::lock_guard lk(app.states.watcher.tasks_mu);
            ++app.states.watcher.running_tasks;
        }
        auto rx = std::make_shared<fs_watcher::WatchReceiver>(std::move(receiver));
        host_spawn([&app, root, rx, registry] { watcher_event_loop(app, root, std::move(*rx), registry); });
    } catch (const std::exception& e) {
        logging::warn(kProjectOpenTarget, "fs-watcher: failed to start ProjectWatcher: {}", e.what());
    }
    opened.index.reset();
    // What the start let go since (the pages the index's connection gave up, the last project's
    // index) goes back too: the release above may have come before, and what is freed after a
    // release stays with the allocator.
    spawn_after_answer([] { platform::release_freed_memory(); });
}

// ---- open and create ----

namespace {

void grant_scope(AppContext& app, const fs::path& root) { app.asset_scope.allow_directory(state_root(root)); }

// A project folder is named by an absolute path: an empty or relative one would be taken from
// wherever the process happens to run.
void require_absolute(const std::string& path) {
    if (path.empty() || !fs::path(path).is_absolute())
        throw invalid_input_error("The project folder must be an absolute path: \"" + path + "\"");
}

// Takes the lock of the project at `root` unless this process holds it already. Answers the lock
// to keep once the project is active (none when the held one stays). Called with the lock state's
// mutex held. Throws {conflict} naming the holder when another owner has the project open.
std::optional<pl::ProjectLock> take_project_lock(AppContext& app, ProjectLockState& state, const fs::path& root) {
    if (state.root == root && state.lock.holds()) return std::nullopt;
    auto taken = pl::ProjectLock::acquire(root, pl::LockOwner::current(app.app_data_dir));
    if (auto* holder = std::get_if<pl::LockOwner>(&taken))
        throw CommandError(ErrorKind::Conflict, "This project is open in Vantrel for " + holder->describe() +
                                                    ". Close it there, then open it here.");
    return std::move(std::get<pl::ProjectLock>(taken));
}

void keep_project_lock(ProjectLockState& state, const fs::path& root, std::optional<pl::ProjectLock> lock) {
    if (!lock) return;
    state.lock = std::move(*lock);
    state.root = root;
}

OpenedProjectDto open_chain(AppContext& app, const std::string& path) {
    require_absolute(path);
    const fs::path root(path);
    ProjectLockState& locks = app.states.project_lock;
    std::lock_guard lock_guard(locks.mu);
    std::optional<pl::ProjectLock> lock = take_project_lock(app, locks, root);
    std::optional<fs::path> cache = project_cache_dir(app, root);
    if (cache) pl::migrate_legacy_cache(root, *cache);
    pl::OpenOptions options;
    options.merge.missing_retest_wait = merge_retest_wait(app);
    options.binder_root = state_root(root);
    pl::OpenedProject opened = pl::open_project(root, cache, options);
    OpenedProjectDto dto{path, opened.settings.name, opened.set_aside};
    grant_scope(app, root);
    activate_project(app, std::move(opened), cache);
    keep_project_lock(locks, root, std::move(lock));
    return dto;
}

}  // namespace

OpenedProjectDto open_project_op(AppContext& app, const std::string& path) {
    OpenedProjectDto dto = open_chain(app, path);
    // The on-open sync starts only when a cloud remote is connected and no sync runs.
    cloud_sync_after_open(app, fs::path(path), dto.name);
    return dto;
}

OpenedProjectDto open_imported_project_op(AppContext& app, const std::string& path) { return open_chain(app, path); }

OpenedProjectDto create_project_op(AppContext& app, const std::string& path, const std::string& name,
                                   const std::optional<std::string>& language) {
    require_absolute(path);
    const fs::path root(path);
    // Checked before anything is written (the id marker included): an existing project is never
    // overwritten.
    if (pl::holds_project(root)) throw pl::ProjectError::already_exists(path);
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) throw command_error_io(ec.message());
    ProjectLockState& locks = app.states.project_lock;
    std::lock_guard lock_guard(locks.mu);
    std::optional<pl::ProjectLock> lock = take_project_lock(app, locks, root);
    std::optional<fs::path> cache = project_cache_dir(app, root);
    pl::OpenedProject created = pl::create_project(root, name, language, cache);
    OpenedProjectDto dto{path, created.settings.name};
    grant_scope(app, root);
    activate_project(app, std::move(created), cache);
    keep_project_lock(locks, root, std::move(lock));
    return dto;
}

// ---- reload after a sync ----

void reload_binder_after_sync(AppContext& app, const fs::path& given_root) {
    const fs::path root = state_root(given_root);
    pl::LoadedLayout loaded = pl::load_or_rebuild_layout(root);
    const pm::RevisionVector rev_read = loaded.layout.rev;
    pl::MergedLayout merged;
    pl::EntryFactsCache facts;  // what the merge reads, the binder tree below takes its titles from
    try {
        merged = pl::merge_layout_with_disk(root, std::move(loaded.layout), {merge_retest_wait(app), &facts});
    } catch (const pl::ProjectError& e) {
        logging::warn(kProjectOpenTarget, "cloud-sync: could not reload binder from disk: {}", e.what());
        return;
    }
    if (merged.repaired && !merged.pruned && !merged.discovered) {
        std::optional<pm::ProjectLayout> reread;
        try {
            reread = pm::load_layout(root);
        } catch (const pm::FileError&) {
            // Unreadable now: the repair is left to the next open, as for a changed file.
        }
        if (reread && !loaded.load_failed && document_revision::rev_equal(reread->rev, rev_read)) {
            pm::ProjectLayout out = merged.layout;
            out.rev = document_revision::bump_revision(out.rev, document_revision::installer_id());
            try {
                pm::save_project_layout(root, out);
                merged.layout = std::move(out);
                logging::write(logging::Level::Info, kProjectOpenTarget, "merge: persisted a layout repair from a reload",
                               {{"path", text(root)}});
            } catch (const pm::FileError& e) {
                logging::warn(kProjectOpenTarget, "merge: could not persist a layout repair for {}: {}", text(root), e.what());
            }
        } else {
            logging::write(logging::Level::Info, kProjectOpenTarget,
                           "merge: project.json changed while merging — leaving the repair to the next open",
                           {{"path", text(root)}});
        }
    }
    bm::BinderTree tree = bm::new_node_maps(root);
    pl::build_binder_tree(root, merged.layout.nodes, tree, std::nullopt, &facts);
    pl::reconcile_trashed_nodes(root, project_cache_dir(app, root), tree);
    {
        auto g = app.states.binder.tree.lock_ignoring_poison();
        *g = std::move(tree);
    }
    if (!app.states.search.connection.is_poisoned()) {
        auto g = lock_index(app.states.search);
        if (*g) {
            std::size_t changed = pl::align_index(**g, root);
            if (changed > 0)
                logging::write(logging::Level::Info, kProjectOpenTarget,
                               "binder reload: realigned index rows with the layout the sync just wrote",
                               {{"changed", std::to_string(changed)}});
            pl::derive_bible_relationships(**g, root);
        }
    }
    emit_event(app, "binder-reload", nullptr);
}

// ---- watcher events ----

namespace {

std::optional<std::string> rel_of_node(const bm::BinderTree& tree, const std::string& ulid) {
    try {
        return bm::path_text(bm::node_disk_path(tree, ulid));
    } catch (const bm::TreeError&) {
        return std::nullopt;  // a node with a missing ancestor has no path
    }
}

bool node_has_path(const bm::BinderTree& tree, const std::string& ulid, const std::string& rel) {
    auto p = rel_of_node(tree, ulid);
    return p && *p == rel;
}

bool tree_has_path(const bm::BinderTree& tree, const std::string& rel) {
    for (const auto& [ulid, node] : tree.nodes)
        if (node_has_path(tree, ulid, rel)) return true;
    return false;
}

// None when no project is open.
std::optional<bool> binder_has_path(AppContext& app, const std::string& rel) {
    auto g = app.states.binder.tree.lock_ignoring_poison();
    if (!*g) return std::nullopt;
    return tree_has_path(**g, rel);
}

std::optional<std::string> find_image_node(const bm::BinderTree& tree, const std::string& rel) {
    for (const auto& [ulid, node] : tree.nodes)
        if (node.kind == bm::NodeKind::Image && node_has_path(tree, ulid, rel)) return ulid;
    return std::nullopt;
}

// Saves the layout and files the new project.json as our own write, so the watcher does not
// announce it back to us.
void save_layout_as_own_write(const bm::BinderTree& tree, fs_watcher::OwnWriteRegistry& registry) {
    const fs::path file = tree.root / pm::kProjectLayoutFileName;
    std::error_code ec;
    const std::string before = util_io::read_whole_file(file, ec).value_or(std::string());
    save_layout(tree);
    const std::string after = util_io::read_whole_file(file, ec).value_or(std::string());
    if (after != before) fs_watcher::record_own_write(registry, file, util_io::content_hash(after));
}

// Whether `held`, the node that holds the id a file on disk carries, is that file moved or
// renamed outside the application: a live node of the same kind whose own path is gone.
bool moved_outside(const bm::BinderTree& tree, const bm::BinderNode& held, bm::NodeKind kind) {
    if (held.trashed || held.kind != kind) return false;
    try {
        std::error_code ec;
        return fs::symlink_status(bm::node_abs_path(tree, held.ulid), ec).type() == fs::file_type::not_found;
    } catch (const bm::TreeError&) {
        return false;  // without a path of its own it cannot have been moved on disk
    }
}

// The node `ulid` follows its file to `rel`: under the folder the path names (folder nodes made
// as needed), with the file's name, keeping its id, its place among the same siblings (the end
// of the list under another folder) and so its comments and snapshots. Call with the binder
// lock held; answers false (the tree as it was) when the path cannot be given to the node.
bool follow_outside_move(bm::BinderTree& tree, const std::string& ulid, const std::string& rel) {
    bm::BinderNode* held = tree.find(ulid);
    if (!held) return false;
    const bm::BinderTree before = tree;
    try {
        const std::size_t slash = rel.rfind('/');
        const bm::ParentKey parent =
            slash == std::string::npos ? std::nullopt : bm::ensure_folder_path(tree, rel.substr(0, slash));
        held = tree.find(ulid);
        std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        const std::string ext = bm::kind_extension(held->kind);
        if (!ext.empty() && name.ends_with(ext)) name.resize(name.size() - ext.size());
        held->disk_name = name == bm::sanitize_node_name(held->title) ? std::nullopt : std::optional<std::string>(name);
        if (held->parent_ulid != parent) bm::move_in_tree(tree, ulid, parent, UINT64_MAX);
    } catch (const bm::TreeError&) {
        // The path cannot be given to the node: the tree stays as it was.
        tree = before;
        return false;
    }
    if (!node_has_path(tree, ulid, rel)) {
        tree = before;
        return false;
    }
    return true;
}

// Adds a file that appeared on disk to the binder, once per path. Its folders are found by path,
// or added as folder nodes when they are new too, so the node's path is the file's real path.
// A file whose id a node holds whose own file is gone is that node, moved outside: the node
// follows it (and "binder-reload" tells the views). A file whose id another node holds that is
// still on disk (a copy of a document, say) gets an id of its own. Sends "binder-node-added" for
// each folder added, parents first, then for the node.
void emit_node_added(AppContext& app, fs_watcher::OwnWriteRegistry& registry, bm::BinderNode node,
                     const std::string& rel) {
    std::vector<ordered_json> records;
    {
        auto g = app.states.binder.tree.lock_ignoring_poison();
        if (!*g) return;
        bm::BinderTree& tree = **g;
        if (tree_has_path(tree, rel)) return;
        if (const bm::BinderNode* held = tree.find(node.ulid)) {
            if (moved_outside(tree, *held, node.kind)) {
                const std::string ulid = node.ulid;
                if (follow_outside_move(tree, ulid, rel)) {
                    save_layout_as_own_write(tree, registry);
                    const std::vector<index_facts::BinderPlace> places = binder_places(tree, ulid);
                    const fs::path tree_root = tree.root;
                    g.unlock();
                    logging::info(kWatchTarget, "fs-watcher: {} was moved outside; its node {} follows it", rel, ulid);
                    sync_node_index(app.states.search, ulid, rel, std::nullopt, tree_root, places);
                    emit_event(app, "binder-reload", nullptr);
                    return;
                }
            }
            node.ulid = platform::new_ulid();
        }
        const bm::BinderTree before = tree;
        const std::string ulid = node.ulid;
        try {
            const std::size_t slash = rel.rfind('/');
            node.parent_ulid = slash == std::string::npos ? std::nullopt : bm::ensure_folder_path(tree, rel.substr(0, slash));
            bm::insert_node(tree, std::move(node));
        } catch (const bm::TreeError& e) {
            logging::warn(kWatchTarget, "fs-watcher: could not add {} to the binder: {}", rel, e.what());
            tree = before;
            return;
        }
        const bm::BinderNode* stored = tree.find(ulid);
        if (!stored || !node_has_path(tree, ulid, rel)) {
            logging::warn(kWatchTarget, "fs-watcher: {} does not fit the binder's folders; not added", rel);
            tree = before;
            return;
        }
        save_layout_as_own_write(tree, registry);
        std::vector<const bm::BinderNode*> chain;
        for (auto p = stored->parent_ulid; p && !before.find(*p);) {
            const bm::BinderNode* folder = tree.find(*p);
            if (!folder) break;
            chain.push_back(folder);
            p = folder->parent_ulid;
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) records.push_back(bm::to_json(bm::node_to_dto(tree, **it)));
        records.push_back(bm::to_json(bm::node_to_dto(tree, *stored)));
    }
    for (auto& record : records) {
        ordered_json payload = ordered_json::object();
        payload["node"] = std::move(record);
        emit_event(app, "binder-node-added", std::move(payload));
    }
}

void emit_node_removed(AppContext& app, const std::string& ulid) {
    ordered_json payload = ordered_json::object();
    payload["ulid"] = ulid;
    emit_event(app, "binder-node-removed", std::move(payload));
}

void remove_image_node(AppContext& app, fs_watcher::OwnWriteRegistry& registry, const std::string& rel) {
    std::optional<std::string> ulid;
    {
        auto g = app.states.binder.tree.lock_ignoring_poison();
        if (!*g) return;
        ulid = find_image_node(**g, rel);
    }
    if (!ulid) return;
    {
        auto g = app.states.binder.tree.lock_ignoring_poison();
        if (!*g) return;
        try {
            bm::remove_node(**g, *ulid);
        } catch (const bm::TreeError&) {
            return;  // gone from the tree since it was looked up: nothing to remove or announce
        }
        save_layout_as_own_write(**g, registry);
    }
    emit_node_removed(app, *ulid);
}

std::optional<std::string> read_inside(const fs::path& root, const fs::path& abs, std::string& out) {
    if (!pl::is_inside_root(root, abs)) return std::string("the file lies outside the project folder");
    std::error_code ec;
    std::optional<std::string> bytes = util_io::read_whole_file(abs, ec);
    if (!bytes) return ec.value() == EINVAL ? std::string("not a regular file") : ec.message();
    out = std::move(*bytes);
    return std::nullopt;
}

void handle_modified(AppContext&, const fs::path&, fs_watcher::OwnWriteRegistry&, const pl::WatchPaths&, int);

void handle_created(AppContext& app, const fs::path& root, fs_watcher::OwnWriteRegistry& registry,
                    const pl::WatchPaths& w, int depth) {
    if (binder_has_path(app, w.rel) == true) {
        if (depth == 0) handle_modified(app, root, registry, w, depth + 1);
        return;
    }
    pl::WatchPathKind kind = pl::classify_watch_path(w.abs, w.rel);
    using K = pl::WatchPathKind::Kind;
    if (kind.kind == K::Ignored || kind.kind == K::Other) return;
    bm::BinderNode node;
    if (kind.kind == K::Image) {
        node = pl::new_image_node(w.rel_native);
    } else {
        std::string bytes;
        if (auto err = read_inside(root, w.abs, bytes)) {
            logging::warn(kWatchTarget, "fs-watcher: could not read {}: {}", text(w.abs), *err);
            return;
        }
        if (kind.kind == K::Canvas) {
            node = pl::new_canvas_node(bytes, kind.stem);
        } else {
            std::optional<std::string> id = document_io::quick_id(bytes);
            if (auto_resolve_conflict_copy(app, root, registry, w.abs, w.rel_native, w.rel, id)) return;
            node = pl::new_document_node(w.rel_native, id);
        }
    }
    emit_node_added(app, registry, std::move(node), w.rel);
}

void handle_modified(AppContext& app, const fs::path& root, fs_watcher::OwnWriteRegistry& registry,
                     const pl::WatchPaths& w, int depth) {
    std::error_code ec;
    if (!fs::exists(fs::status(w.abs, ec))) {
        std::string ext = w.rel_native.extension().string();
        if (!ext.empty()) ext.erase(0, 1);
        if (pl::is_image_extension(ext) && !pl::is_ignored_path(w.rel)) remove_image_node(app, registry, w.rel);
        return;
    }
    std::optional<bool> has = binder_has_path(app, w.rel);
    pl::WatchPathKind kind = pl::classify_watch_path(w.abs, w.rel);
    using K = pl::WatchPathKind::Kind;
    if (has == false && (kind.kind == K::Canvas || kind.kind == K::Image || kind.kind == K::Document)) {
        if (depth == 0) handle_created(app, root, registry, w, depth + 1);
        return;
    }
    std::string bytes;
    std::string hash;
    if (!read_inside(root, w.abs, bytes)) hash = util_io::content_hash(bytes);
    if (fs_watcher::consume_own_write(registry, w.abs, hash)) return;
    ordered_json payload = ordered_json::object();
    payload["path"] = w.rel;
    payload["new_hash"] = hash;
    emit_event(app, "document-changed", std::move(payload));
}

// Listed files that went away, by absolute path: the views are told when one goes (its node is
// then marked missing) and when it comes back.
struct GoneFiles {
    std::mutex mu;
    std::unordered_set<std::string> paths;
};
GoneFiles& gone_files() {
    static GoneFiles gone;
    return gone;
}

void note_gone(AppContext& app, const pl::WatchPaths& w) {
    if (binder_has_path(app, w.rel) != true) return;
    {
        std::lock_guard lk(gone_files().mu);
        gone_files().paths.insert(text(w.abs));
    }
    emit_event(app, "binder-reload", nullptr);
}

void note_back(AppContext& app, const pl::WatchPaths& w) {
    {
        std::lock_guard lk(gone_files().mu);
        if (gone_files().paths.erase(text(w.abs)) == 0) return;
    }
    emit_event(app, "binder-reload", nullptr);
}

}  // namespace

void handle_watch_event(AppContext& app, const fs::path& root, fs_watcher::OwnWriteRegistry& registry,
                        const fs_watcher::WatchEvent& event) {
    try {
        {
            auto g = app.states.binder.tree.lock_ignoring_poison();
            if (*g && !pl::same_path((*g)->root, root)) return;
        }
        const pl::WatchPaths w = pl::derive_watch_paths(root, event.path);
        switch (event.kind) {
            // A file that comes back may be told as created or, once the watcher has merged its
            // events, as modified; either way the views learn that it is no longer missing.
            case fs_watcher::WatchEvent::Kind::Created:
                note_back(app, w);
                handle_created(app, root, registry, w, 0);
                break;
            case fs_watcher::WatchEvent::Kind::Modified:
                note_back(app, w);
                handle_modified(app, root, registry, w, 0);
                break;
            case fs_watcher::WatchEvent::Kind::Removed:
                remove_image_node(app, registry, w.rel);
                note_gone(app, w);
                break;
        }
    } catch (const std::exception& e) {
        logging::warn(kWatchTarget, "fs-watcher: could not handle the change of {}: {}", text(event.path), e.what());
    }
}

namespace {

// How often the event task looks for changes the watcher could not record, and how soon an index
// write that failed is tried again.
constexpr std::chrono::seconds kLostChangesCheck{1};
constexpr std::chrono::seconds kIndexRetryWait{2};

bool binder_holds_project(AppContext& app, const fs::path& root) {
    auto g = app.states.binder.tree.lock_ignoring_poison();
    return *g && pl::same_path((*g)->root, root);
}

// The paths of every live node of the binder.
std::unordered_set<std::string> binder_paths(AppContext& app) {
    std::unordered_set<std::string> out;
    auto g = app.states.binder.tree.lock_ignoring_poison();
    if (!*g) return out;
    for (const auto& [ulid, node] : (*g)->nodes)
        if (!node.trashed)
            if (auto p = rel_of_node(**g, ulid)) out.insert(std::move(*p));
    return out;
}

// Looks at the whole folder where the watcher's records may not name every change (records were
// dropped, a folder appeared or was renamed, which brings no record for what it holds): a folder
// whose .folder.json names a folder node whose own folder is gone is that node, moved, and
// every binder file the binder does not list is taken as created (a file carrying the id of a node
// whose file is gone is that node, moved).
void rescan_binder(AppContext& app, const fs::path& root, fs_watcher::OwnWriteRegistry& registry) {
    const pl::PlainTree walked = pl::walk_plain_tree(root, false);
    std::vector<std::pair<std::string, bool>> found;  // path, folder
    {
        const std::unordered_set<std::string> listed = binder_paths(app);
        for (const auto& [rel, entry] : walked)
            if (!listed.contains(rel) && !pl::is_ignored_path(rel)) found.emplace_back(rel, entry.folder);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        const auto da = std::count(a.first.begin(), a.first.end(), '/'), db = std::count(b.first.begin(), b.first.end(), '/');
        return da != db ? da < db : a.first < b.first;
    });
    bool moved = false;
    for (const auto& [rel, folder] : found) {
        if (!folder) continue;
        std::optional<pm::FolderMeta> meta;
        try {
            meta = pm::read_folder_meta(root / rel);
        } catch (const pm::FileError&) {
            continue;  // an unreadable folder record names no node to follow
        }
        if (!meta || meta->ulid.empty()) continue;
        auto g = app.states.binder.tree.lock_ignoring_poison();
        if (!*g) return;
        bm::BinderTree& tree = **g;
        const bm::BinderNode* held = tree.find(meta->ulid);
        if (!held || tree_has_path(tree, rel) || !moved_outside(tree, *held, bm::NodeKind::Folder)) continue;
        if (follow_outside_move(tree, meta->ulid, rel)) {
            save_layout_as_own_write(tree, registry);
            logging::info(kWatchTarget, "fs-watcher: the folder {} was moved outside; its node {} follows it", rel,
                          meta->ulid);
            moved = true;
        }
    }
    const std::unordered_set<std::string> listed = moved ? binder_paths(app) : std::unordered_set<std::string>{};
    for (const auto& [rel, folder] : found) {
        if (folder || (moved && listed.contains(rel))) continue;
        handle_created(app, root, registry, pl::derive_watch_paths(root, root / rel), 0);
    }
    if (moved) emit_event(app, "binder-reload", nullptr);
}

// Brings the open project's index to what a rebuild from its files gives. Answers false when some
// rows could not be written (they are tried again later).
bool catch_up_index(AppContext& app, const fs::path& root) {
    try {
        auto g = lock_index(app.states.search);
        if (!*g) return true;
        pl::align_index(**g, root);
        const pl::IndexCatchUp caught = pl::catch_up_index_with_disk(**g, root);
        if (caught.added + caught.removed + caught.derived > 0)
            logging::info(kWatchTarget, "fs-watcher: index follows the files changed on disk ({} added, {} removed, {} changed)",
                          caught.added, caught.removed, caught.derived);
        if (caught.failed == 0) return true;
        logging::warn(kWatchTarget,
                      "fs-watcher: {} index rows could not follow the files changed on disk; trying again in {} s",
                      caught.failed, kIndexRetryWait.count());
    } catch (const std::exception& e) {
        logging::warn(kWatchTarget, "fs-watcher: the index could not follow the files changed on disk ({}); trying again in {} s",
                      e.what(), kIndexRetryWait.count());
    }
    return false;
}

}  // namespace

void watcher_event_loop(AppContext& app, fs::path root, fs_watcher::WatchReceiver receiver,
                        std::shared_ptr<fs_watcher::OwnWriteRegistry> registry) {
    bool retry = false;
    for (;;) {
        std::optional<fs_watcher::WatchEvent> event = receiver.recv_for(retry ? kIndexRetryWait : kLostChangesCheck);
        if (!event && receiver.is_closed()) break;
        // Everything queued is taken at once: one look at the disk serves the whole burst.
        bool rescan = false;
        bool changed = retry;
        for (; event; event = receiver.try_recv()) {
            changed = true;
            handle_watch_event(app, root, *registry, *event);
            std::error_code ec;
            if (event->kind != fs_watcher::WatchEvent::Kind::Removed && fs::is_directory(fs::symlink_status(event->path, ec)))
                rescan = true;
        }
        if (receiver.take_lost()) rescan = changed = true;
        if (!changed || !binder_holds_project(app, root)) {
            retry = false;
            continue;
        }
        try {
            if (rescan) rescan_binder(app, root, *registry);
        } catch (const std::exception& e) {
            logging::warn(kWatchTarget, "fs-watcher: could not look over {}: {}", text(root), e.what());
        }
        retry = !catch_up_index(app, root);
    }
    std::lock_guard lk(app.states.watcher.tasks_mu);
    --app.states.watcher.running_tasks;
    app.states.watcher.tasks_done.notify_all();
}

void stop_project_watcher(AppContext& app) {
    {
        auto g = app.states.watcher.watcher.lock_ignoring_poison();
        g->reset();
    }
    std::unique_lock lk(app.states.watcher.tasks_mu);
    app.states.watcher.tasks_done.wait_for(lk, std::chrono::seconds(30),
                                           [&] { return app.states.watcher.running_tasks <= 0; });
}

// ---- conflict copies ----

namespace {

// Settles a conflict copy when keeping the source loses nothing: the copy holds the same bytes,
// or the source's revision vector is strictly ahead of the copy's. Answers the source's hash.
// Copies that carry edits the source lacks are left for the writer to decide.
std::optional<std::string> settle_by_revision(const fs::path& source, const fs::path& copy) {
    std::error_code ec;
    std::optional<std::string> source_bytes = util_io::read_whole_file(source, ec);
    std::optional<std::string> copy_bytes = util_io::read_whole_file(copy, ec);
    if (!source_bytes || !copy_bytes) return std::nullopt;
    const std::string& a = *source_bytes;
    const std::string& b = *copy_bytes;
    const std::string hash = util_io::content_hash(a);
    if (a == b) return hash;
    try {
        auto da = document_io::parse_document_bytes(a);
        auto db = document_io::parse_document_bytes(b);
        if (document_revision::compare_revs(da.meta.rev, db.meta.rev, false, nullptr,
                                            document_revision::BaseCheck::NoBase) ==
            document_revision::RevRelation::FirstAhead)
            return hash;
    } catch (const document_io::DocumentError&) {
        // Either side unreadable as a document: the writer decides, nothing is settled here.
    }
    return std::nullopt;
}

}  // namespace

bool auto_resolve_conflict_copy(AppContext& app, const fs::path& root, fs_watcher::OwnWriteRegistry& registry,
                                const fs::path& abs, const fs::path& rel_native, const std::string& rel,
                                const std::optional<std::string>& id) {
    if (!id || !pl::is_conflict_copy_name(rel)) return false;
    fs::path source_abs;
    std::string source_rel;
    {
        auto g = app.states.binder.tree.lock_ignoring_poison();
        if (!*g || !(*g)->find(*id)) return false;
        try {
            fs::path rel_path = bm::node_disk_path(**g, *id);
            source_rel = bm::path_text(rel_path);
            source_abs = (*g)->root / rel_path;
        } catch (const bm::TreeError&) {
            return false;  // the node has no path: no source to settle the copy against
        }
    }
    std::error_code ec;
    if (!fs::exists(fs::status(source_abs, ec)) || pl::same_path(source_abs, abs)) return false;
    if (auto cache = project_cache_dir(app, root)) {
        if (auto hash = settle_by_revision(source_abs, abs)) {
            fs_watcher::record_own_write(registry, source_abs, *hash);
            const fs::path dest = root / "conflicts" / rel_native;
            std::error_code mk;
            fs::create_directories(dest.parent_path(), mk);
            std::error_code mv;
            fs::rename(abs, dest, mv);
            ordered_json payload = ordered_json::object();
            payload["path"] = source_rel;
            payload["new_hash"] = *hash;
            emit_event(app, "document-changed", std::move(payload));
            logging::info(kWatchTarget, "fs-watcher: auto-resolved conflict copy {} into {}", rel, text(source_abs));
            return true;
        }
    }
    surface_conflict_copy(app, text(root), source_rel, rel);
    logging::info(kWatchTarget, "fs-watcher: conflict copy {}, needs a decision, left on disk and surfaced", rel);
    return true;
}

void surface_conflict_copy(AppContext& app, const std::string& root_text, const std::string& source_rel,
                           const std::string& copy_rel) {
    std::vector<ConflictEntry> list;
    {
        auto lists = app.states.conflicts.pending.lock_ignoring_poison();
        auto& entries = (*lists)[root_text];
        for (const auto& e : entries)
            if (e.kind == "copy" && e.path == source_rel && e.remote_version == copy_rel) return;
        entries.push_back({source_rel, source_rel, copy_rel, "copy"});
        list = entries;
    }
    ordered_json status = ordered_json::object();
    status["kind"] = "conflictsPending";
    status["projectRoot"] = root_text;
    status["count"] = list.size();
    emit_event(app, "cloud_sync_status", std::move(status));
    ordered_json arr = ordered_json::array();
    for (const auto& e : list) arr.push_back(to_json(e));
    emit_event(app, "cloud_sync_conflicts_updated", std::move(arr));
}

std::vector<ConflictEntry> pending_conflict_copies(AppContext& app, const std::string& root_text) {
    auto lists = app.states.conflicts.pending.lock_ignoring_poison();
    auto it = lists->find(root_text);
    return it == lists->end() ? std::vector<ConflictEntry>{} : it->second;
}

}  // namespace vantrel::command_api
