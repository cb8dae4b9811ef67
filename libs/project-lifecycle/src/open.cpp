#include "vantrel/project_lifecycle/open.hpp"

#include <fmt/format.h>
#include <exception>
#include <future>
#include <system_error>

#include "vantrel/db_index/index_db.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/document_revision/identity.hpp"
#include "vantrel/document_revision/revision.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/project_lifecycle/align.hpp"
#include "vantrel/project_lifecycle/binder_build.hpp"
#include "vantrel/project_lifecycle/paths.hpp"
#include "vantrel/project_lifecycle/rebuild.hpp"
#include "vantrel/snapshot_service/store.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::project_lifecycle {
namespace fs = std::filesystem;
namespace pm = project_manager;

namespace {

constexpr const char* kOpenTarget = "project_manager";
constexpr const char* kOpenLifecycleTarget = "project_manager::lifecycle";

void create_folder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw ProjectError::io(ec.message());
}

// The project's own folder holds its snapshots and (without a cache folder) its index: a link
// that carries it to another folder would have those written, and cleaned up, out there.
void require_own_folder_inside(const fs::path& root) {
    if (!own_folder_inside(root))
        throw ProjectError::io(platform::path_to_text(root / ".vantrel") +
                               " is a link that leads outside the project folder; replace it with a folder");
}

// Copies a damaged project file aside before something replaces it, so that what it held (the
// labels, statuses and binder order of project.json, say) can still be recovered by hand.
// Answers the copy's path, or none.
std::optional<fs::path> keep_damaged_file(const fs::path& root, const char* name) {
    std::string why;
    std::optional<fs::path> kept = util_io::keep_unreadable_copy(root / name, &why);
    if (kept)
        logging::warn(kOpenLifecycleTarget, "open_project: kept the unreadable {} as {}", name, platform::path_to_text(*kept));
    else
        logging::warn(kOpenLifecycleTarget, "open_project: could not keep the unreadable {} aside: {}", name, why);
    return kept;
}

// A failure to read a file whose bytes were there: its content is damaged (not valid JSON, not a
// valid record, not UTF-8), as opposed to a file that could not be read at all.
bool is_damaged_content(const pm::FileError& e) {
    return e.kind() == pm::FileError::Kind::Json || e.code() == std::errc::illegal_byte_sequence;
}

// The project's settings. A settings.json whose content is damaged does not keep the book shut:
// it is kept aside and replaced by the default settings. A missing or unreadable one throws
// ProjectError Layout.
pm::ProjectSettings read_settings(const fs::path& root, std::vector<SetAsideFile>& set_aside) {
    try {
        return pm::load_settings(root);
    } catch (const pm::FileError& e) {
        if (!is_damaged_content(e)) throw ProjectError::layout(e);
        logging::warn(kOpenLifecycleTarget, "open_project: settings.json damaged ({}), opening with default settings", e.what());
        pm::ProjectSettings defaults = pm::new_project_settings(pm::project_display_name(root));
        std::optional<fs::path> kept = keep_damaged_file(root, pm::kProjectSettingsFileName);
        if (!kept) return defaults;  // left in place for a later open
        try {
            pm::save_settings(root, defaults);
        } catch (const pm::FileError& w) {
            logging::warn(kOpenLifecycleTarget, "open_project: could not write the default settings: {}", w.what());
        }
        set_aside.push_back({SetAsideFile::What::Settings, *kept});
        return defaults;
    }
}

fs::path absolute_index_path(const fs::path& root, const std::optional<fs::path>& cache) {
    std::error_code ec;
    fs::path db_path = fs::absolute(index_path(root, cache), ec);
    return ec ? index_path(root, cache) : db_path;
}

// The project's index file, opened (created with its schema when missing). Throws ProjectError Db.
std::shared_ptr<db_index::Connection> open_project_index(const fs::path& root, const std::optional<fs::path>& cache) {
    try {
        return std::make_shared<db_index::Connection>(db_index::open_index(absolute_index_path(root, cache)));
    } catch (const db_index::IndexError& e) {
        throw ProjectError::db(e.what());
    }
}

// Whether an index failure means the file itself is damaged (rather than busy or unwritable).
bool is_damaged_index(const db_index::IndexError& e) {
    return e.kind() != db_index::IndexError::Kind::NotFound && e.damaged_file();
}

// The index is derived from the files: a damaged one is moved aside (with its journal files) so
// that a fresh one can be built, and kept for a look by hand.
void set_aside_damaged_index(const fs::path& db_path, const db_index::IndexError& why) {
    std::string stamp = util_io::now_timestamp_z();
    std::erase(stamp, ':');
    std::erase(stamp, '-');
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const fs::path from = db_path.string() + suffix;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(from, ec))) continue;
        const fs::path to = db_path.string() + ".damaged-" + stamp + suffix;
        fs::rename(from, to, ec);
        if (ec) {
            fs::remove(from, ec);
            if (ec) throw ProjectError::db(why.what());
        }
    }
    logging::warn(kOpenLifecycleTarget, "open_project: the index at {} is damaged ({}); set aside, rebuilding it from the files",
                  platform::path_to_text(db_path), why.what());
}

}  // namespace

const char* const kReadmeText =
    "This folder is a Vantrel writing project.\n"
    "\n"
    "The manuscript files are plain Markdown (.md) files \xE2\x80\x94 you can read and edit\n"
    "them with any text editor.\n"
    "\n"
    "The .vantrel/ folder contains a rebuild-able search index. It is safe to\n"
    "delete it; Vantrel will recreate it when you reopen the project.\n"
    "\n"
    "You can back this folder up with any tool: Dropbox, OneDrive, Google Drive,\n"
    "iCloud, Git, Time Machine, or a simple ZIP. Vantrel also creates its own\n"
    "automatic ZIP backups inside .vantrel/backups/.\n";

LoadedLayout load_or_rebuild_layout(const fs::path& root) {
    try {
        return {pm::load_layout(root), false, false};
    } catch (const pm::FileError& e) {
        logging::warn(kOpenLifecycleTarget, "open_project: project.json corrupt ({}), rebuilding from disk", e.what());
        return {pm::default_project_layout(), true, !is_damaged_content(e)};
    }
}

fs::path index_path(const fs::path& root, const std::optional<fs::path>& cache) {
    return cache ? *cache / "index.sqlite" : root / ".vantrel" / "index.sqlite";
}

OpenedProject open_project(const fs::path& root, const std::optional<fs::path>& cache, const OpenOptions& options) {
    const std::string root_text = platform::path_to_text(root);
    require_own_folder_inside(root);
    create_folder(root / ".vantrel");
    create_folder(root / "Trash");
    std::vector<SetAsideFile> set_aside;
    pm::ProjectSettings settings = read_settings(root, set_aside);
    // Temporary files of writes a crash cut short are swept before anything reads the folders.
    // Only those older than this process: a file some live writer is filling stays.
    auto sweep = [&root_text](const fs::path& folder) {
        const std::size_t swept = util_io::sweep_leftover_temporaries(folder, util_io::process_start_time());
        if (swept > 0)
            logging::write(logging::Level::Info, kOpenTarget, "open_project: removed temporary files left by an interrupted write",
                           {{"removed", std::to_string(swept)}, {"path", root_text}});
    };
    // The walk of the folder the merge below needs runs beside the layout's read and the index's
    // open: neither changes what it sees (the index lies in the cache folder or in .vantrel, which
    // the walk does not enter). The project folder's temporary files, which it must not meet, are
    // swept on its thread first: the layout's read and the index's open read none of them.
    using Walked = std::pair<PlainTree, WalkListing>;
    std::future<Walked> walking;
    try {
        walking = std::async(std::launch::async, [&root, &sweep] {
            sweep(root);
            Walked w;
            w.first = walk_plain_tree(root, true, w.second);
            return w;
        });
    } catch (const std::system_error& e) {
        logging::debug(kOpenLifecycleTarget, "open_project: no thread for the walk ({}); the merge walks the folder", e.what());
        sweep(root);
    }
    if (cache) sweep(*cache);
    // project.json is parsed while the index is opened and its recorded heads are read: neither
    // reads the other. Without a thread for it, it is read after them.
    std::future<LoadedLayout> loading;
    try {
        loading = std::async(std::launch::async, [&root] { return load_or_rebuild_layout(root); });
    } catch (const std::system_error& e) {
        logging::debug(kOpenLifecycleTarget, "open_project: no thread for the layout ({}); it is read after the index", e.what());
    }
    std::shared_ptr<db_index::Connection> index;
    std::int64_t version = 0;
    bool empty = true;
    auto open_and_read = [&] {
        index = std::make_shared<db_index::Connection>(db_index::open_index(absolute_index_path(root, cache)));
        std::int64_t fixed = db_index::normalize_path_separators(*index);
        if (fixed > 0)
            logging::write(logging::Level::Info, kOpenTarget,
                           "open_project: canonicalised platform-separator paths in the index",
                           {{"fixed", std::to_string(fixed)}});
        version = db_index::schema_version(*index);
        empty = !db_index::has_nodes(*index);
    };
    // A failure of the index is raised once the layout's read has ended, so that a failure of
    // that read, which came first before the two overlapped, is the one raised.
    std::exception_ptr index_failure;
    try {
        try {
            open_and_read();
        } catch (const db_index::IndexError& e) {
            if (!is_damaged_index(e)) throw ProjectError::db(e.what());
            index.reset();
            set_aside_damaged_index(absolute_index_path(root, cache), e);
            try {
                open_and_read();
            } catch (const db_index::IndexError& again) {
                throw ProjectError::db(again.what());
            }
        }
    } catch (...) {
        index_failure = std::current_exception();
    }
    std::vector<db_index::EntryHeadRow> recorded_heads;
    bool heads_read = false;
    if (!index_failure) {
        // What an earlier open read of the documents' starts: the merge and the binder tree take a
        // document's id and title from it while the file keeps the size and time recorded with them.
        try {
            recorded_heads = db_index::list_entry_heads(*index, EntryFactsCache::kHeadReader);
            heads_read = true;
        } catch (const db_index::IndexError& e) {
            logging::warn(kOpenLifecycleTarget, "open_project: could not read the recorded document heads ({}); reading the files",
                          e.what());
        }
    }
    LoadedLayout loaded = loading.valid() ? loading.get() : load_or_rebuild_layout(root);
    if (index_failure) std::rethrow_exception(index_failure);
    db_index::Connection& conn = *index;
    auto facts = std::make_shared<EntryFactsCache>();
    if (heads_read) facts->use_recorded_heads(std::move(recorded_heads));
    // An index that is not built again below keeps its node rows as they are until the alignment:
    // the merge reads no index, the heads' record and the version's stamp write other tables. So
    // the rows the alignment and the catch-up start from are read now, beside the merge. The
    // connection is left to that read until it is taken back below (a failure before then waits
    // for the read in the future's end, before the connection goes).
    const bool rows_kept = !empty && version >= db_index::INDEX_SCHEMA_VERSION;
    std::future<db_index::NodeListing> listing;
    if (rows_kept) {
        try {
            listing = std::async(std::launch::async, [&conn] { return db_index::list_node_listing(conn); });
        } catch (const std::system_error& e) {
            logging::debug(kOpenLifecycleTarget, "open_project: no thread for the index's rows ({}); they are read after the merge",
                           e.what());
        }
    }
    MergeOptions merge_options = options.merge;
    merge_options.facts = facts.get();
    if (walking.valid()) {
        Walked w = walking.get();
        facts->keep_walk(root, std::move(w.first), std::move(w.second));
        merge_options.walk_kept = true;
    }
    MergedLayout merged = merge_layout_with_disk(root, std::move(loaded.layout), merge_options);
    // Whether project.json holds the merged layout, so that the steps below need not read it again.
    bool layout_on_disk = !loaded.load_failed;
    if (merged.pruned || merged.discovered || merged.repaired) {
        layout_on_disk = false;
        bool write_back = true;
        if (loaded.unreadable) {
            // Its bytes could not even be read, so they cannot be kept aside: open from what the
            // disk shows and leave the file for a later open.
            logging::warn(kOpenLifecycleTarget, "open_project: project.json could not be read; not replacing it in this open");
            write_back = false;
        } else if (loaded.load_failed) {
            if (auto kept = keep_damaged_file(root, pm::kProjectLayoutFileName))
                set_aside.push_back({SetAsideFile::What::Binder, *kept});
            else
                write_back = false;
        }
        if (write_back) {
            merged.layout.rev = document_revision::bump_revision(merged.layout.rev, document_revision::installer_id());
            try {
                pm::save_project_layout(root, merged.layout);
            } catch (const pm::FileError& e) {
                throw ProjectError::layout(e);
            }
            layout_on_disk = true;
        }
    }
    for (fs::path& kept : snapshot_service::repair_snapshot_manifests(root))
        set_aside.push_back({SetAsideFile::What::Snapshots, std::move(kept)});
    // What the files' starts read this time are, taken before the binder tree's build reads the
    // facts beside this thread.
    std::vector<db_index::EntryHeadRow> heads_read_now = facts->heads_to_record();
    std::vector<std::string> heads_gone = facts->recorded_heads_gone();
    // The layout's entries, made once for the alignment and the catch-up, while the index's rows
    // are still being read.
    const pm::ProjectLayout* held_layout = layout_on_disk ? &merged.layout : nullptr;
    std::optional<std::vector<LayoutEntry>> entries;
    if (held_layout) entries = layout_entries(*held_layout);

    // The binder tree reads only the merged layout and the files' facts, which nothing below
    // changes: it is built while the index is brought up to date.
    std::future<binder_model::BinderTree> building;
    if (options.binder_root) {
        try {
            building = std::async(std::launch::async, [&] {
                binder_model::BinderTree tree = binder_model::new_node_maps(*options.binder_root);
                build_binder_tree(*options.binder_root, merged.layout.nodes, tree, std::nullopt, facts.get());
                return tree;
            });
        } catch (const std::system_error& e) {
            logging::debug(kOpenLifecycleTarget, "open_project: no thread for the binder tree ({}); it is built after", e.what());
        }
    }

    // The connection is this thread's again from here.
    std::optional<db_index::NodeListing> early_rows;
    std::optional<std::string> early_rows_failure;
    if (listing.valid()) {
        try {
            early_rows = listing.get();
        } catch (const db_index::IndexError& e) {
            early_rows_failure = e.what();
        }
    }
    // The starts read from the files this time are recorded for the next open; a failure only
    // leaves that open to read them again.
    try {
        db_index::record_entry_heads(conn, EntryFactsCache::kHeadReader, heads_read_now, heads_gone);
    } catch (const db_index::IndexError& e) {
        logging::warn(kOpenLifecycleTarget, "open_project: could not record the document heads read: {}", e.what());
    }

    auto rebuild = [&] {
        try {
            rebuild_index(conn, root);
        } catch (const RebuildError& e) {
            throw ProjectError::rebuild(e);
        }
    };
    auto stamp = [&] {
        try {
            db_index::set_schema_version(conn);
        } catch (const db_index::IndexError& e) {
            throw ProjectError::db(e.what());
        }
    };
    if (empty) {
        logging::info(kOpenLifecycleTarget, "open_project: empty index, running rebuild_index");
        rebuild();
        if (version != db_index::INDEX_SCHEMA_VERSION) stamp();
    } else if (version < db_index::INDEX_SCHEMA_VERSION) {
        // The index is a cache of the files: one written by an older indexer is derived again.
        logging::write(logging::Level::Info, kOpenTarget, "open_project: index predates the current indexer, running rebuild_index",
                       {{"generation", std::to_string(version)},
                        {"want", std::to_string(db_index::INDEX_SCHEMA_VERSION)}});
        rebuild();
        stamp();
    } else if (version > db_index::INDEX_SCHEMA_VERSION) {
        stamp();
    }

    // The index's rows, read once for the alignment and, when it changes none of them, for the
    // catch-up too (the parent links it may set are not what the catch-up reads).
    std::optional<db_index::NodeListing> rows;
    if (entries) {
        if (early_rows_failure) {
            logging::warn(kOpenLifecycleTarget, "open_project: could not read the index's rows ({}); each step reads its own",
                          *early_rows_failure);
        } else if (early_rows) {
            rows = std::move(*early_rows);
        } else {
            try {
                rows = db_index::list_node_listing(conn);
            } catch (const db_index::IndexError& e) {
                logging::warn(kOpenLifecycleTarget, "open_project: could not read the index's rows ({}); each step reads its own",
                              e.what());
            }
        }
    }
    early_rows.reset();
    std::size_t changed = !entries ? align_index(conn, root, nullptr)
                          : rows   ? align_index(conn, root, *entries, std::move(rows->places))
                                   : align_index(conn, root, *entries);
    if (changed > 0) rows.reset();
    if (changed > 0)
        logging::write(logging::Level::Info, kOpenTarget, "open_project: realigned index rows with the layout",
                       {{"changed", std::to_string(changed)}, {"path", root_text}});
    // The files may have changed while the project was closed (another editor, a sync tool, a
    // checkout): the index is brought to what a rebuild from them gives.
    const IndexCatchUp caught = entries ? catch_up_index_with_disk(conn, root, *entries, &facts->walk(), facts->listing(),
                                                                   rows ? &*rows : nullptr)
                                        : catch_up_index_with_disk(conn, root, nullptr, &facts->walk());
    if (caught.derived > 0)
        logging::write(logging::Level::Info, kOpenTarget, "open_project: re-indexed files changed while the project was closed",
                       {{"changed", std::to_string(caught.derived)}, {"path", root_text}});
    if (caught.removed > 0 || caught.added > 0)
        logging::write(logging::Level::Info, kOpenTarget, "open_project: index rows follow files added or removed while the project was closed",
                       {{"added", std::to_string(caught.added)}, {"removed", std::to_string(caught.removed)},
                        {"path", root_text}});
    if (caught.failed > 0)
        logging::warn(kOpenLifecycleTarget, "open_project: {} index rows could not be brought up to date; they are tried again",
                      caught.failed);
    derive_bible_relationships(conn, root);
    // The documents among the rows listed before the alignment are still the index's own when
    // neither the alignment nor the catch-up changed a row: they are not read a second time.
    const bool rows_unchanged = rows && caught.removed == 0 && caught.added == 0 && caught.derived == 0 && caught.failed == 0;
    try {
        std::size_t repaired =
            rows_unchanged ? backfill_missing_fts_bodies(conn, root, rows->documents) : backfill_missing_fts_bodies(conn, root);
        if (repaired > 0)
            logging::write(logging::Level::Info, kOpenTarget,
                           "open_project: restored the searchable text of documents that had none",
                           {{"repaired", std::to_string(repaired)}, {"path", root_text}});
    } catch (const RebuildError& e) {
        logging::warn(kOpenLifecycleTarget, "open_project: could not restore missing document bodies: {}", e.what());
    }
    logging::write(logging::Level::Info, kOpenTarget, "open_project ok",
                   {{"path", root_text}, {"nodes", std::to_string(merged.layout.nodes.size())}});
    std::optional<binder_model::BinderTree> binder;
    if (building.valid()) {
        binder = building.get();
    } else if (options.binder_root) {
        binder = binder_model::new_node_maps(*options.binder_root);
        build_binder_tree(*options.binder_root, merged.layout.nodes, *binder, std::nullopt, facts.get());
    }
    return OpenedProject{root,
                         std::move(settings),
                         std::move(merged.layout),
                         std::move(index),
                         std::move(set_aside),
                         std::move(facts),
                         std::move(binder),
                         entries ? std::move(*entries) : std::vector<LayoutEntry>{}};
}

bool holds_project(const fs::path& root) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(root / pm::kProjectSettingsFileName, ec)) ||
           fs::exists(fs::symlink_status(root / pm::kProjectLayoutFileName, ec));
}

OpenedProject create_project(const fs::path& root, const std::string& name, const std::optional<std::string>& language,
                             const std::optional<fs::path>& cache) {
    if (holds_project(root)) throw ProjectError::already_exists(platform::path_to_text(root));
    require_own_folder_inside(root);
    create_folder(root);
    create_folder(root / ".vantrel");
    create_folder(root / "Trash");
    pm::ProjectSettings settings = pm::new_project_settings(name);
    if (language && !language->empty()) settings.default_language = *language;
    pm::ProjectLayout layout = pm::default_project_layout();
    try {
        pm::save_settings(root, settings);
        pm::save_project_layout(root, layout);
    } catch (const pm::FileError& e) {
        throw ProjectError::layout(e);
    }
    try {
        util_io::atomic_write(root / kReadmeFileName, kReadmeText);
    } catch (const util_io::AtomicWriteError& e) {
        throw ProjectError::io(e.what());
    }
    std::shared_ptr<db_index::Connection> index = open_project_index(root, cache);
    logging::write(logging::Level::Info, kOpenTarget, "create_project ok", {{"path", platform::path_to_text(root)}});
    return OpenedProject{root, std::move(settings), std::move(layout), std::move(index)};
}

}  // namespace vantrel::project_lifecycle
