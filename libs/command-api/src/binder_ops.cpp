#include "vantrel/command_api/binder_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <variant>

#include "vantrel/binder_model/disk.hpp"
#include "vantrel/command_api/arg_reader.hpp"
#include "vantrel/binder_model/ops.hpp"
#include "vantrel/command_api/document_ops.hpp"
#include "vantrel/db_index/index_error.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/document_io/error.hpp"
#include "vantrel/document_io/extras.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/document_revision/identity.hpp"
#include "vantrel/document_revision/revision.hpp"
#include "vantrel/fs_watcher/own_write_registry.hpp"
#include "vantrel/index_facts/document_facts.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/json.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/project_manager/folder_meta.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::command_api {

namespace fs = std::filesystem;
namespace bm = binder_model;
namespace pm = project_manager;
using bm::BinderNode;
using bm::BinderTree;
using bm::NodeKind;
using bm::TreeError;

namespace {

constexpr const char* kLayoutSaveFailed = "could not save the project structure (project.json)";

CommandError io_error(const std::error_code& ec) { return command_error_io(ec.message()); }

// Runs `body` on the open tree under the BinderState lock. The lock is always released before an
// error leaves, so a refused request never poisons the state; the error itself goes on as it is.
template <class F>
auto with_tree(BinderState& binder, F&& body) -> decltype(body(std::declval<BinderTree&>())) {
    auto guard = lock_state(binder.tree);
    if (!guard->has_value()) {
        guard.unlock();
        throw no_project_open();
    }
    std::exception_ptr failure;
    try {
        return body(**guard);
    } catch (...) {
        failure = std::current_exception();
    }
    guard.unlock();
    std::rethrow_exception(failure);
}

// Runs `body` on the open index connection, if any, under the SearchState lock. A poisoned lock,
// no open index and every failure of the body are swallowed: index work of the binder is best
// effort and never answered.
template <class F>
void with_index(SearchState& search, F&& body) {
    best_effort_index_step(search, std::forward<F>(body), [](const std::exception& e) {
        logging::warn(kBinderLogTarget, "index step skipped: {}", e.what());
    });
}

// The folders that create_missing_dirs would create for `dir`, deepest first.
std::vector<fs::path> missing_dirs(const fs::path& dir) {
    std::vector<fs::path> out;
    for (fs::path p = dir; !p.empty() && !bm::path_exists(p); p = p.parent_path()) {
        out.push_back(p);
        if (p == p.parent_path()) break;
    }
    return out;
}

// Creates `dir` with its missing parents and answers the folders it created (deepest first),
// so that an undo removes exactly those.
std::vector<fs::path> create_missing_dirs(const fs::path& dir, std::error_code& ec) {
    std::vector<fs::path> created = missing_dirs(dir);
    ec.clear();
    fs::create_directories(dir, ec);
    return created;
}

void remove_empty_dirs(const std::vector<fs::path>& dirs) {
    std::error_code ec;
    for (const auto& d : dirs) fs::remove(d, ec);
}

// Undoes a rename made by this operation, logging when that is impossible.
void rename_back(const fs::path& from, const fs::path& to) {
    if (auto ec = bm::rename_no_replace(from, to))
        logging::error(kBinderLogTarget, "rename back failed: {} -> {}: {}", platform::path_to_text(from),
                       platform::path_to_text(to), ec.message());
}

bool first_component_is_bible(const fs::path& rel) { return std::string(bm::scope_of_path(rel)) == "bible"; }

// The open project's folder (empty when none is open).
fs::path project_root_of(BinderState& binder) {
    auto guard = binder.tree.lock_ignoring_poison();
    return *guard ? (*guard)->root : fs::path();
}

// Every file step of a binder operation stays inside the project: the folder that holds the
// node's path must resolve (links followed) inside the project folder. A folder replaced by a
// link to somewhere else, or a Trash/ that is a link, would otherwise carry writes, moves and
// deletions out of the project.
void require_inside_project(const BinderTree& tree, const fs::path& rel) {
    if (!bm::is_inside_project(tree.root, rel))
        throw invalid_input_error("the path " + bm::path_text(rel) + " leads outside the project folder");
}

// Whether the node or one of its ancestors lies in the Trash.
bool in_trash(const BinderTree& tree, const std::optional<std::string>& ulid) {
    std::optional<std::string> cur = ulid;
    for (std::size_t guard = 0; cur && guard <= tree.nodes.size(); ++guard) {
        const BinderNode* n = tree.find(*cur);
        if (!n) return false;
        if (n->trashed) return true;
        cur = n->parent_ulid;
    }
    return false;
}

// A new node never goes into a trashed folder: its file would be written beside the tree and be
// lost when the folder comes back.
void refuse_trashed_parent(const BinderTree& tree, const std::optional<std::string>& parent) {
    if (parent && in_trash(tree, parent))
        throw invalid_input_error("Cannot place a node inside a folder that is in the Trash: " + *parent);
}

std::string read_whole_file(const fs::path& p, std::error_code& ec) {
    return util_io::read_whole_file(p, ec).value_or(std::string());
}

// Writes a new file that must not exist yet, never through a link.
std::error_code write_new_file(const fs::path& p, std::string_view bytes) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return {errno, std::system_category()};
    std::error_code ec;
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = {errno, std::system_category()};
            break;
        }
        off += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && !ec) ec = {errno, std::system_category()};
    return ec;
}

}  // namespace

CommandError tree_error_to_command_error(const TreeError& e) {
    switch (e.kind()) {
        case TreeError::Kind::NotFound: return not_found_error(e.display());
        default: return invalid_input_error(e.command_message());
    }
}

// ---- layout write-back ----

bool save_layout(const BinderTree& tree) {
    const fs::path file = tree.root / project_manager::kProjectLayoutFileName;
    std::optional<std::string> existing;
    project_manager::ProjectLayout layout;

    std::error_code ec;
    std::string bytes = read_whole_file(file, ec);
    if (ec == std::errc::no_such_file_or_directory) {
        layout = project_manager::default_project_layout();
    } else if (ec) {
        logging::warn(kBinderLogTarget, "save_layout: could not read project.json ({}) \u2014 refusing to overwrite it",
                      ec.message());
        return true;
    } else {
        try {
            layout = project_manager::deserialize_project_layout(bytes);
        } catch (const std::exception& e) {
            logging::warn(kBinderLogTarget,
                          "save_layout: project.json is unparseable ({}) \u2014 refusing to overwrite it", e.what());
            return true;
        }
        existing = std::move(bytes);
    }

    layout.nodes = bm::layout_nodes_from_tree(tree, std::nullopt);
    layout.version = 1;
    try {
        if (existing && project_manager::write_project_layout_json(layout) == *existing) return true;
    } catch (const std::exception&) {
        // The write below reports the serialisation failure.
    }
    layout.rev = document_revision::bump_revision(layout.rev, document_revision::installer_id());
    try {
        project_manager::save_project_layout(tree.root, layout);
    } catch (const std::exception& e) {
        logging::warn(kBinderLogTarget, "save_layout: failed to write project.json: {}", e.what());
        return false;
    }
    return true;
}

void save_layout_checked(const BinderTree& tree) {
    if (!save_layout(tree)) throw command_error_io(kLayoutSaveFailed);
}

// ---- index sync ----

namespace {

// The index's parent links of `places`; a failure leaves them as they were until the next open.
void place_quietly(db_index::Connection& conn, const std::vector<index_facts::BinderPlace>& places) {
    try {
        index_facts::place_in_index(conn, places);
    } catch (const std::exception& e) {
        logging::warn(kBinderLogTarget, "index parent links not updated for {}: {}",
                      places.empty() ? std::string() : places.back().ulid, e.what());
    }
}

}  // namespace

std::vector<index_facts::BinderPlace> binder_places(const BinderTree& tree, const std::string& ulid) {
    std::vector<index_facts::BinderPlace> places;
    std::optional<std::string> current = ulid;
    try {
        while (current) {
            const BinderNode* node = tree.find(*current);
            // A missing ancestor, or links that loop: no place to give.
            if (!node || places.size() > tree.nodes.size()) return {};
            places.push_back({node->ulid, node->parent_ulid, node->kind == NodeKind::Folder,
                              bm::path_text(bm::node_disk_path(tree, node->ulid)), node->title, node->section_type});
            current = node->parent_ulid;
        }
    } catch (const TreeError&) {
        return {};  // a node on the way has no path (a missing ancestor): no place to give
    }
    std::reverse(places.begin(), places.end());
    return places;
}

void sync_node_index(SearchState& search, const std::string& ulid, const std::string& new_path,
                     const std::optional<std::string>& new_title, const fs::path& root,
                     const std::vector<index_facts::BinderPlace>& places) {
    // A document's rows follow from its file at the new path, by the derivation every road into
    // the index shares; read before the index lock is taken.
    std::optional<index_facts::DocumentFacts> facts;
    if (!root.empty() && new_path.ends_with(".md")) {
        std::error_code ec;
        if (auto bytes = util_io::read_whole_file(root / new_path, ec))
            facts = index_facts::derive_document_facts(new_path, *bytes);
    }
    with_index(search, [&](db_index::Connection& conn) {
        auto place = [&] { place_quietly(conn, places); };
        db_index::NodeRow row;
        try {
            row = db_index::get_node(conn, ulid);
        } catch (const std::exception&) {
            // A document without a row (one restored from the Trash after the index let its row
            // go) gets its rows from its file, as a save would give them.
            if (facts && !new_path.starts_with("Trash/")) {
                try {
                    index_facts::apply_document_facts(conn, ulid, *facts);
                    place();
                    logging::info(kBinderLogTarget, "index synced: {} disk_path={} (new row)", ulid, new_path);
                } catch (const std::exception& e) {
                    logging::warn(kBinderLogTarget, "index sync failed for {}: {}", ulid, e.what());
                }
                return;
            }
            logging::warn(kBinderLogTarget, "index sync skipped: node {} not found in index (new_path={})", ulid,
                          new_path);
            return;
        }
        if (facts && row.kind == "document") {
            index_facts::apply_document_facts(conn, ulid, *facts);
            place();
            logging::info(kBinderLogTarget, "index synced: {} disk_path={} scope={}", ulid, new_path,
                          facts->node.scope);
            return;
        }
        row.disk_path = new_path;
        if (new_title) row.title = *new_title;
        row.scope = project_manager::scope_of(new_path);
        try {
            db_index::upsert_node(conn, row);
        } catch (const std::exception& e) {
            logging::warn(kBinderLogTarget, "index sync failed for {}: {}", ulid, e.what());
            return;
        }
        place();
        logging::info(kBinderLogTarget, "index synced: {} disk_path={} scope={}", ulid, new_path, row.scope);
    });
}

fs::path node_path_or_error(BinderState& binder, const std::string& ulid) {
    return with_tree(binder, [&](BinderTree& tree) { return bm::node_abs_path(tree, ulid); });
}

// ---- listing ----

std::vector<bm::BinderNodeDto> list_binder_op(BinderState& binder) {
    return with_tree(binder, [&](BinderTree& tree) {
        std::vector<bm::BinderNodeDto> rows;
        for (const auto& node : bm::nodes_in_tree_order(tree)) rows.push_back(bm::node_to_dto(tree, node));
        return rows;
    });
}

std::vector<bm::BinderNodeMetaDto> list_binder_meta_op(BinderState& binder, SearchState& search) {
    return with_tree(binder, [&](BinderTree& tree) {
        std::vector<bm::BinderNodeMetaDto> rows;
        for (const auto& node : bm::nodes_in_tree_order(tree)) rows.push_back(bm::node_to_meta_dto(tree, node));
        auto guard = lock_index(search);
        if (!guard->has_value()) return rows;
        db_index::Connection& conn = **guard;
        // One query for every row; a table that cannot be read at once falls back to one query
        // per node, so one damaged row only blanks its own node.
        std::unordered_map<std::string, db_index::NodeRow> by_ulid;
        bool bulk = true;
        try {
            for (auto& r : db_index::list_nodes(conn)) by_ulid.emplace(r.ulid, std::move(r));
        } catch (const std::exception&) {
            bulk = false;  // read again row by row below
        }
        for (auto& row : rows) {
            std::optional<db_index::NodeRow> found;
            if (bulk) {
                if (auto it = by_ulid.find(row.ulid); it != by_ulid.end()) found = it->second;
            } else {
                try {
                    found = db_index::get_node(conn, row.ulid);
                } catch (const std::exception&) {
                    // No row or a damaged one: this node is listed without index metadata.
                }
            }
            if (!found) continue;
            row.synopsis = found->synopsis;
            row.label = found->label;
            row.status = found->status;
            row.word_count = static_cast<std::uint32_t>(static_cast<std::uint64_t>(found->word_count) & 0xFFFFFFFFu);
        }
        return rows;
    });
}

// ---- creation ----

CreateNodeArgs decode_create_node_args(const nlohmann::json& j) {
    try {
        RecordArg r(j, "CreateNodeArgs", {"parent_ulid", "kind", "title", "canvas_kind"});
        CreateNodeArgs a;
        a.parent_ulid = r.get<std::optional<std::string>>("parent_ulid");
        a.kind = r.get<std::string>("kind");
        a.title = r.get<std::string>("title");
        a.canvas_kind = r.get<std::optional<std::string>>("canvas_kind");
        return a;
    } catch (const ArgError& e) {
        throw std::invalid_argument(e.what());
    }
}

std::string canvas_file_text(const std::string& ulid, const std::string& kind, const std::string& title) {
    // nlohmann::json keeps object members in byte order of their names, which the file wants.
    nlohmann::json canvas = nlohmann::json::object();
    canvas["header"] = {{"canvasId", ulid}, {"kind", kind}, {"name", title}};
    canvas["nodes"] = nlohmann::json::array();
    canvas["viewport"] = {{"x", 0.0}, {"y", 0.0}, {"zoom", 1.0}};
    return canvas.dump(2);
}

namespace {

// What a rename wrote into the node's own file, so that an undo can put it back.
struct TitleWrite {
    fs::path file;
    std::string hash;
    // The document as it was (documents), or the .folder.json record before (folders).
    std::optional<document_io::Document> document;
    std::optional<pm::FolderMeta> folder_meta;
};

void record_written(fs_watcher::OwnWriteRegistry* own_writes, const fs::path& file, const std::string& hash) {
    if (own_writes) fs_watcher::record_own_write(*own_writes, file, hash);
}

// A document keeps its title in its front matter: the title goes in through the conflict-checked
// save, which keeps the body and every other key and moves the revision vector on. A file that
// changes between the read and the write is read again. Nothing when the file is missing or
// already holds the title.
std::optional<TitleWrite> write_document_title(const fs::path& file, const std::string& title,
                                               fs_watcher::OwnWriteRegistry* own_writes) {
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) return std::nullopt;
        try {
            document_io::Document doc = document_io::read_document(file);
            if (doc.meta.title == title) return std::nullopt;
            document_io::DocumentMeta meta = doc.meta;
            meta.title = title;
            std::string hash = document_io::write_document(file, meta, doc.body, doc.hash);
            record_written(own_writes, file, hash);
            return TitleWrite{file, hash, std::move(doc), std::nullopt};
        } catch (const document_io::DocumentError& e) {
            if (e.kind() == document_io::DocumentError::Kind::Conflict && attempt < kAttempts) continue;
            throw;
        }
    }
}

// A folder keeps its title in its .folder.json (its name on disk cannot hold ":" or "?"); the
// record's id and synopsis stay. A damaged file is replaced.
TitleWrite write_folder_title(const fs::path& folder, const std::string& ulid, const std::string& title,
                              fs_watcher::OwnWriteRegistry* own_writes) {
    std::optional<pm::FolderMeta> before;
    try {
        before = pm::read_folder_meta(folder);
    } catch (const pm::FileError& e) {
        logging::warn(kBinderLogTarget, "rename: replacing the unreadable folder record of {}: {}", ulid, e.what());
    }
    pm::FolderMeta meta = before.value_or(pm::FolderMeta{ulid, title, std::nullopt});
    meta.title = title;
    const fs::path file = folder / pm::kFolderMetaFileName;
    const std::string hash = util_io::content_hash(pm::write_folder_meta_json(meta));
    record_written(own_writes, file, hash);
    pm::write_folder_meta(folder, meta);
    return TitleWrite{file, hash, std::nullopt, std::move(before)};
}

// Puts back what write_document_title or write_folder_title wrote (before the file moves back).
void undo_title_write(const TitleWrite& w, fs_watcher::OwnWriteRegistry* own_writes) {
    const fs::path& now_at = w.file;
    try {
        if (w.document) {
            std::string hash = document_io::write_document(now_at, w.document->meta, w.document->body, w.hash);
            record_written(own_writes, now_at, hash);
        } else if (w.folder_meta) {
            pm::write_folder_meta(now_at.parent_path(), *w.folder_meta);
        } else {
            std::error_code ec;
            fs::remove(now_at, ec);
        }
    } catch (const std::exception& e) {
        logging::error(kBinderLogTarget, "rename: the title of {} could not be put back: {}",
                       platform::path_to_text(now_at), e.what());
    }
}

}  // namespace

bm::BinderNodeDto create_node_inner(const CreateNodeArgs& args, BinderState& binder,
                                   fs_watcher::OwnWriteRegistry* own_writes) {
    NodeKind kind = NodeKind::Document;
    if (args.kind == "folder") kind = NodeKind::Folder;
    else if (args.kind == "canvas") kind = NodeKind::Canvas;
    else if (args.kind == "image") kind = NodeKind::Image;
    const std::string ulid = platform::new_ulid();

    return with_tree(binder, [&](BinderTree& tree) {
        if (args.parent_ulid) {
            const BinderNode* parent = tree.find(*args.parent_ulid);
            if (parent && (parent->kind == NodeKind::Canvas || parent->kind == NodeKind::Image))
                throw invalid_input_error("cannot create a node inside a canvas or image node");
        }
        refuse_trashed_parent(tree, args.parent_ulid);
        BinderNode node;
        node.ulid = ulid;
        node.parent_ulid = args.parent_ulid;
        node.kind = kind;
        if (kind == NodeKind::Image) {
            node.title = bm::image_title_from_argument(args.title);
            node.disk_name = args.title;
            // The title names a file of the project: never a path that leads outside it.
            fs::path parent_dir = args.parent_ulid ? tree.root / bm::node_disk_path(tree, *args.parent_ulid) : tree.root;
            if (!bm::image_argument_inside_project(tree.root, parent_dir, args.title))
                throw invalid_input_error("image path must be a relative path inside the project: " + args.title);
        } else {
            auto title = bm::free_name_search(tree, args.parent_ulid, kind, args.title);
            if (!title) throw command_error_io("could not find a free filename");
            node.title = *title;
        }

        BinderTree before = tree;
        std::vector<fs::path> created_dirs;
        std::optional<fs::path> created_file;
        auto undo = [&] {
            std::error_code ec;
            if (created_file) fs::remove(*created_file, ec);
            remove_empty_dirs(created_dirs);
            tree = std::move(before);
        };
        try {
            fs::path rel = bm::insert_node(tree, node);
            require_inside_project(tree, rel);
            fs::path abs = tree.root / rel;
            std::error_code ec;
            switch (kind) {
                case NodeKind::Folder:
                    created_dirs = create_missing_dirs(abs, ec);
                    if (ec) throw io_error(ec);
                    // The title as written (its folder name cannot hold ":" or "?") for the next open.
                    created_file = abs / pm::kFolderMetaFileName;
                    write_folder_title(abs, ulid, node.title, own_writes);
                    break;
                case NodeKind::Document:
                    created_dirs = create_missing_dirs(abs.parent_path(), ec);
                    if (ec) throw io_error(ec);
                    try {
                        document_io::new_document(abs, node.title, ulid);
                    } catch (const document_io::DocumentError& e) {
                        throw command_error_io(e.what());
                    }
                    created_file = abs;
                    break;
                case NodeKind::Canvas: {
                    created_dirs = create_missing_dirs(abs.parent_path(), ec);
                    if (ec) throw io_error(ec);
                    std::string text =
                        canvas_file_text(ulid, args.canvas_kind.value_or("relationship-map"), node.title);
                    if (auto wec = write_new_file(abs, text)) throw io_error(wec);
                    created_file = abs;
                    break;
                }
                case NodeKind::Image:
                    if (!fs::exists(abs, ec))
                        throw invalid_input_error("image file not found at expected path: " +
                                                  platform::path_to_text(abs));
                    break;
            }
            const BinderNode* inserted = tree.find(ulid);
            if (!inserted) throw internal_error("node " + ulid + " not found after create");
            bm::BinderNodeDto dto = bm::node_to_dto(tree, *inserted);
            save_layout_checked(tree);
            return dto;
        } catch (...) {
            undo();
            throw;
        }
    });
}

void index_created_node(BinderState& binder, SearchState& search, const bm::BinderNodeDto& node) {
    if (node.kind != "document" || node.disk_path.empty()) return;
    PendingIndexWrite write;
    try {
        with_tree(binder, [&](BinderTree& tree) {
            write.root = tree.root;
            write.binder_places = binder_places(tree, node.ulid);
        });
    } catch (const CommandError&) {
        return;  // the project closed meanwhile
    }
    write.relative = node.disk_path;
    write.absolute = write.root / node.disk_path;
    write.layout_ulid = node.ulid;
    defer_index_write(search, std::move(write));
}

// ---- rename and move ----

bm::BinderNodeDto rename_node_op(const std::string& ulid, const std::string& new_title, BinderState& binder,
                                 SearchState& search, fs_watcher::OwnWriteRegistry* own_writes) {
    // Saves still waiting for the index are applied while their files are where they were saved.
    apply_pending_index_writes(search);
    bm::BinderNodeDto dto = with_tree(binder, [&](BinderTree& tree) {
        fs::path old_abs = bm::node_abs_path(tree, ulid);
        BinderNode* node = tree.find(ulid);
        const BinderNode before = *node;
        if (node->kind == NodeKind::Image) {
            std::string ext = node->disk_name ? bm::image_extension(*node->disk_name) : std::string();
            if (!platform::is_valid_utf8(ext)) ext.clear();
            node->title = new_title;
            node->disk_name = bm::sanitize_node_name(new_title) + (ext.empty() ? "" : "." + ext);
        } else {
            node->title = new_title;
        }
        std::vector<fs::path> created_dirs;
        bool moved = false;
        fs::path new_abs;
        std::optional<TitleWrite> titled;
        auto undo = [&] {
            if (titled) undo_title_write(*titled, own_writes);
            if (moved) rename_back(new_abs, old_abs);
            remove_empty_dirs(created_dirs);
            if (BinderNode* n = tree.find(ulid)) *n = before;
        };
        try {
            new_abs = bm::node_abs_path(tree, ulid);
            if (bm::paths_differ(old_abs, new_abs) && bm::path_exists(old_abs)) {
                require_inside_project(tree, bm::node_disk_path(tree, ulid));
                require_inside_project(tree, old_abs.lexically_relative(tree.root));
                std::error_code ec;
                created_dirs = create_missing_dirs(new_abs.parent_path(), ec);
                if (auto rec = bm::rename_no_replace(old_abs, new_abs))
                    throw command_error_io("rename on disk failed: " + rec.message());
                moved = true;
            }
            // The title lives in the node's own file too; without it the next open would read the
            // old one back.
            if (before.kind == NodeKind::Document) {
                require_inside_project(tree, bm::node_disk_path(tree, ulid));
                titled = write_document_title(new_abs, new_title, own_writes);
            } else if (before.kind == NodeKind::Folder && bm::path_exists(new_abs)) {
                require_inside_project(tree, bm::node_disk_path(tree, ulid) / pm::kFolderMetaFileName);
                titled = write_folder_title(new_abs, ulid, new_title, own_writes);
            }
            const BinderNode* renamed = tree.find(ulid);
            if (!renamed) throw internal_error("node " + ulid + " not found after rename");
            bm::BinderNodeDto d = bm::node_to_dto(tree, *renamed);
            save_layout_checked(tree);
            return d;
        } catch (...) {
            undo();
            throw;
        }
    });
    sync_node_index(search, ulid, dto.disk_path, new_title, project_root_of(binder));
    return dto;
}

bm::NodeMoveResult move_node_inner(const std::string& ulid, const std::optional<std::string>& new_parent,
                                   std::uint64_t position, BinderState& binder, SearchState& search) {
    std::vector<index_facts::BinderPlace> places;
    // Saves still waiting for the index are applied while their files are where they were saved.
    apply_pending_index_writes(search);
    bm::NodeMoveResult result = with_tree(binder, [&](BinderTree& tree) {
        if (new_parent) {
            const BinderNode* p = tree.find(*new_parent);
            if (p && (p->kind == NodeKind::Canvas || p->kind == NodeKind::Image))
                throw invalid_input_error("cannot move a node inside a canvas or image node");
        }
        const BinderNode* node = tree.find(ulid);
        bm::ParentKey current = node ? node->parent_ulid : std::nullopt;
        if (bm::is_in_story_bible(tree, current) != bm::is_in_story_bible(tree, new_parent))
            throw invalid_input_error("Cannot move a node between the manuscript binder and the story bible");
        if (new_parent && bm::is_same_or_descendant(tree, ulid, *new_parent)) throw TreeError::invalid_move();
        fs::path old_rel = bm::node_disk_path(tree, ulid);
        if (new_parent && !tree.find(*new_parent)) throw TreeError::not_found(*new_parent);
        // A trashed node sits in no child list; placing it in one would list it while its file
        // stays in the Trash. It comes back through restore.
        if (node->trashed) throw invalid_input_error("Cannot move a node that is in the Trash: " + ulid);
        refuse_trashed_parent(tree, new_parent);

        BinderTree before = tree;
        std::vector<fs::path> created_dirs;
        bool moved = false;
        fs::path old_abs = tree.root / old_rel, new_abs;
        auto undo = [&] {
            if (moved) rename_back(new_abs, old_abs);
            remove_empty_dirs(created_dirs);
            tree = std::move(before);
        };
        try {
            bm::move_in_tree(tree, ulid, new_parent, position);
            fs::path new_rel = bm::node_disk_path(tree, ulid);
            new_abs = tree.root / new_rel;
            if (bm::paths_differ(old_abs, new_abs) && bm::path_exists(old_abs)) {
                require_inside_project(tree, old_rel);
                require_inside_project(tree, new_rel);
                std::error_code ec;
                created_dirs = create_missing_dirs(new_abs.parent_path(), ec);
                if (auto rec = bm::rename_no_replace(old_abs, new_abs))
                    throw command_error_io("move on disk failed: " + rec.message());
                moved = true;
            }
            bm::NodeMoveResult r{ulid, bm::path_text(old_rel), bm::path_text(new_rel)};
            save_layout_checked(tree);
            places = binder_places(tree, ulid);
            return r;
        } catch (...) {
            undo();
            throw;
        }
    });
    logging::info(kBinderLogTarget, "move_node {} : {} -> {}", ulid, result.old_disk_path, result.new_disk_path);
    sync_node_index(search, ulid, result.new_disk_path, std::nullopt, project_root_of(binder), places);
    return result;
}

// ---- trash, restore, delete ----

namespace {

// A relocation of a node on disk for trash and restore: tree change, then the disk, then the
// layout; any failure puts back the tree and the disk.
template <class Change>
bm::NodeMoveResult relocate(BinderTree& tree, const std::string& ulid, const char* disk_failure, Change&& change) {
    fs::path old_rel = bm::node_disk_path(tree, ulid);
    BinderTree before = tree;
    std::vector<fs::path> created_dirs;
    bool moved = false;
    fs::path old_abs = tree.root / old_rel, new_abs;
    try {
        change(old_rel);
        const BinderNode original = *tree.find(ulid);
        fs::path new_rel = bm::node_disk_path(tree, ulid);
        if (bm::paths_differ(old_rel, new_rel) && bm::path_exists(tree.root / new_rel)) {
            // Number from the node's own name, not from an already numbered one.
            BinderNode* node = tree.find(ulid);
            for (std::uint64_t n = 2;; ++n) {
                *node = original;
                node->disk_name = bm::numbered_disk_name(original, n);
                new_rel = bm::node_disk_path(tree, ulid);
                if (!bm::path_exists(tree.root / new_rel)) break;
            }
        }
        new_abs = tree.root / new_rel;
        if (bm::paths_differ(old_abs, new_abs) && bm::path_exists(old_abs)) {
            require_inside_project(tree, old_rel);
            require_inside_project(tree, new_rel);
            std::error_code ec;
            created_dirs = create_missing_dirs(new_abs.parent_path(), ec);
            if (auto rec = bm::rename_no_replace(old_abs, new_abs))
                throw command_error_io(std::string(disk_failure) + rec.message());
            moved = true;
        }
        bm::NodeMoveResult r{ulid, bm::path_text(old_rel), bm::path_text(new_rel)};
        save_layout_checked(tree);
        return r;
    } catch (...) {
        if (moved) rename_back(new_abs, old_abs);
        remove_empty_dirs(created_dirs);
        tree = std::move(before);
        throw;
    }
}

// The nodes below `ulid` (a folder's whole subtree) with their paths and places, for the index
// rows that follow them into the Trash and back.
struct PlacedNode {
    std::string ulid, path;
    std::vector<index_facts::BinderPlace> places;
};
std::vector<PlacedNode> nodes_below(const BinderTree& tree, const std::string& ulid) {
    std::vector<PlacedNode> out;
    std::string top;
    try {
        top = bm::path_text(bm::node_disk_path(tree, ulid));
    } catch (const TreeError&) {
        return out;  // no path: the rows below stay as they are until the next open
    }
    // Paths are made from the node's own (a node in the Trash lies in Trash/, its subtree in it).
    std::vector<std::pair<std::string, std::string>> open{{ulid, top}};
    while (!open.empty() && out.size() <= tree.nodes.size()) {
        const auto [parent, path] = std::move(open.back());
        open.pop_back();
        for (const BinderNode& child : bm::live_children(tree, parent)) {
            std::string at = path + "/" + bm::node_file_name(child);
            std::vector<index_facts::BinderPlace> places = binder_places(tree, child.ulid);
            if (!places.empty()) places.back().disk_path = at;
            out.push_back({child.ulid, at, std::move(places)});
            open.emplace_back(child.ulid, std::move(at));
        }
    }
    return out;
}

void sync_nodes_below(SearchState& search, const std::vector<PlacedNode>& below, const fs::path& root) {
    for (const PlacedNode& n : below) sync_node_index(search, n.ulid, n.path, std::nullopt, root, n.places);
}

}  // namespace

bm::NodeMoveResult trash_node_inner(const std::string& ulid, BinderState& binder, SearchState& search) {
    // Saves still waiting for the index are applied while their files are where they were saved.
    apply_pending_index_writes(search);
    std::vector<index_facts::BinderPlace> places;
    std::vector<PlacedNode> below;
    bm::NodeMoveResult result = with_tree(binder, [&](BinderTree& tree) {
        fs::path old_rel = bm::node_disk_path(tree, ulid);
        // Already in the Trash: nothing to move, and its story-bible origin is kept.
        if (tree.find(ulid)->trashed) {
            std::string p = bm::path_text(old_rel);
            return bm::NodeMoveResult{ulid, p, p};
        }
        bool from_bible = first_component_is_bible(old_rel);
        auto r = relocate(tree, ulid, "trash on disk failed: ",
                          [&](const fs::path&) { bm::trash_in_tree(tree, ulid, from_bible); });
        places = binder_places(tree, ulid);
        below = nodes_below(tree, ulid);
        return r;
    });
    // What goes into the Trash is found by no search (its rows lose their text), as after a rebuild.
    const fs::path root = project_root_of(binder);
    sync_node_index(search, ulid, result.new_disk_path, std::nullopt, root, places);
    sync_nodes_below(search, below, root);
    return result;
}

bm::NodeMoveResult restore_node_inner(const std::string& ulid, BinderState& binder, SearchState& search) {
    // Saves still waiting for the index are applied while their files are where they were saved.
    apply_pending_index_writes(search);
    std::vector<index_facts::BinderPlace> places;
    std::vector<PlacedNode> below;
    bm::NodeMoveResult result = with_tree(binder, [&](BinderTree& tree) {
        bm::node_disk_path(tree, ulid);
        const BinderNode* node = tree.find(ulid);
        if (!node->trashed) throw invalid_input_error("Node is not in the Trash: " + ulid);
        bm::ParentKey target;
        if (node->trashed_from_bible) target = bm::find_story_bible_folder(tree);
        auto r = relocate(tree, ulid, "restore on disk failed: ",
                          [&](const fs::path&) { bm::restore_in_tree(tree, ulid, target); });
        places = binder_places(tree, ulid);
        below = nodes_below(tree, ulid);
        return r;
    });
    // What comes back is found again, by its text as it is now.
    const fs::path root = project_root_of(binder);
    sync_node_index(search, ulid, result.new_disk_path, std::nullopt, root, places);
    sync_nodes_below(search, below, root);
    return result;
}

void delete_node_permanent_op(const std::string& ulid, BinderState& binder, SearchState& search) {
    std::vector<std::string> purge{ulid};
    std::exception_ptr failure;
    bool refused = false;
    try {
        with_tree(binder, [&](BinderTree& tree) {
            std::optional<fs::path> rel;
            try {
                rel = bm::node_disk_path(tree, ulid);
            } catch (const TreeError&) {
                // No path (a missing ancestor): nothing on disk to remove; the node still goes.
            }
            // Refused before anything changes when the file's folder (Trash/ itself, say) is a
            // link leading out of the project: nothing outside is removed, the node stays.
            if (rel && bm::path_exists(tree.root / *rel)) {
                refused = !bm::is_inside_project(tree.root, *rel);
                require_inside_project(tree, *rel);
                if (!bm::remove_inside_project(tree.root, *rel))
                    logging::warn(kBinderLogTarget, "delete_node_permanent: {} left on disk ({})", ulid,
                                  bm::path_text(*rel));
            }
            for (std::size_t i = 0; i < purge.size(); ++i)
                for (const auto& child : bm::live_children(tree, purge[i])) purge.push_back(child.ulid);
            bm::remove_node(tree, ulid);
            save_layout_checked(tree);
        });
    } catch (const std::runtime_error&) {
        // An expected failure (a command error, or the tree's own: no such node) is answered after
        // the purge. A refused delete changed nothing: the index keeps its rows too.
        if (refused) throw;
        failure = std::current_exception();
    }
    for (const auto& u : purge) {
        try {
            auto guard = lock_index(search);
            if (!guard->has_value()) continue;
            try {
                auto st = (*guard)->prepare("DELETE FROM node WHERE ulid = ?1");
                st.bind(1, u);
                st.run();
                logging::info(kBinderLogTarget, "index purged: {} removed from node index", u);
            } catch (const std::exception& e) {
                logging::warn(kBinderLogTarget, "index purge failed for {}: {}", u, e.what());
            }
        } catch (const CommandError& e) {
            logging::warn(kBinderLogTarget, "index purge skipped for {}: {}", u, e.what());
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// ---- duplication ----

namespace {

// Where the root copy goes: a parent node, or (story bible) a project-relative folder path.
using DuplicateTarget = std::variant<std::optional<std::string>, std::string>;

std::optional<std::string> text_of(const document_io::YamlValue* v) {
    if (!v) return std::nullopt;
    const auto& u = v->untagged();
    if (u.kind() != document_io::YamlValue::Kind::String) return std::nullopt;
    return u.str();
}

std::string duplicate_impl(const std::string& src_ulid, const std::string& copy_name, const std::string& scope,
                           bool folder_meta, const DuplicateTarget& target, BinderState& binder,
                           SearchState& search) {
    std::vector<std::pair<std::string, std::optional<std::string>>> subtree;
    with_tree(binder, [&](BinderTree& tree) { bm::collect_live_subtree(tree, src_ulid, subtree); });
    if (subtree.empty()) throw not_found_error("node " + src_ulid + " not found");

    std::unordered_map<std::string, std::string> id_map;
    for (const auto& [old, parent] : subtree) id_map.emplace(old, platform::new_ulid());
    const std::string root_copy = id_map.at(src_ulid);

    std::vector<fs::path> written;
    std::vector<std::string> rows_written;
    std::exception_ptr failure;

    with_tree(binder, [&](BinderTree& tree) {
        BinderTree before = tree;
        try {
            for (const auto& [old, old_parent] : subtree) {
                std::optional<std::string> new_parent;
                if (old == src_ulid) {
                    if (const auto* by_ulid = std::get_if<std::optional<std::string>>(&target))
                        new_parent = *by_ulid;
                    else
                        new_parent = bm::ensure_folder_path(tree, std::get<std::string>(target));
                    refuse_trashed_parent(tree, new_parent);
                } else if (old_parent) {
                    auto it = id_map.find(*old_parent);
                    if (it != id_map.end()) new_parent = it->second;
                }
                const BinderNode* rec = tree.find(old);
                if (!rec) throw invalid_input_error("node " + old + " disappeared during duplicate");
                BinderNode copy;
                copy.ulid = id_map.at(old);
                copy.title = old == src_ulid ? copy_name : rec->title;
                copy.parent_ulid = new_parent;
                copy.disk_name = old == src_ulid ? std::nullopt : rec->disk_name;
                copy.kind = rec->kind;
                const NodeKind kind = rec->kind;
                fs::path src_abs = tree.root / bm::node_disk_path(tree, old);
                if (kind == NodeKind::Image && old == src_ulid) {
                    // The copied image file keeps the source's extension, and a free name.
                    std::string ext = bm::image_extension(src_abs.filename().string());
                    std::string name = bm::sanitize_node_name(copy.title);
                    if (!ext.empty() && !name.ends_with("." + ext)) name += "." + ext;
                    copy.disk_name = name;
                    const BinderNode planned = copy;
                    for (std::uint64_t n = 2; bm::path_exists(tree.root / bm::node_path_from_record(tree, copy)); ++n)
                        copy.disk_name = bm::numbered_disk_name(planned, n);
                }
                fs::path rel = bm::insert_node(tree, copy);
                require_inside_project(tree, rel);
                if (bm::path_exists(src_abs)) require_inside_project(tree, src_abs.lexically_relative(tree.root));
                fs::path dest = tree.root / rel;
                // A copy never lands on something that is already there.
                if (bm::path_exists(dest)) throw TreeError::already_exists(bm::path_text(rel));

                std::optional<std::string> entry_type;
                std::error_code ec;
                switch (kind) {
                    case NodeKind::Folder: {
                        fs::create_directories(dest, ec);
                        if (ec) throw io_error(ec);
                        written.push_back(dest);
                        if (folder_meta) {
                            try {
                                project_manager::write_folder_meta(dest, {copy.ulid, copy.title, std::nullopt});
                            } catch (const std::exception& e) {
                                logging::warn(kBinderLogTarget, "duplicate: folder metadata of {} not written: {}",
                                              copy.ulid, e.what());
                            }
                        }
                        break;
                    }
                    case NodeKind::Document: {
                        fs::create_directories(dest.parent_path(), ec);
                        if (ec) throw io_error(ec);
                        std::optional<fs::path> from;
                        if (fs::exists(src_abs, ec)) {
                            from = src_abs;
                        } else {
                            with_index(search, [&](db_index::Connection& conn) {
                                db_index::NodeRow row = db_index::get_node(conn, old);
                                fs::path row_rel(row.disk_path);
                                std::error_code e2;
                                if (bm::is_inside_project(tree.root, row_rel) && fs::exists(tree.root / row_rel, e2))
                                    from = tree.root / row_rel;
                            });
                        }
                        if (from) {
                            document_io::Document doc;
                            try {
                                doc = document_io::read_document(*from);
                            } catch (const document_io::DocumentError& e) {
                                throw command_error_io(
                                    fmt::format("{} (reading {})", e.what(), platform::path_to_text(*from)));
                            }
                            entry_type = text_of(document_io::extra_value(doc.meta.extra, "type"));
                            document_io::DocumentMeta meta = document_io::clone_document_meta(doc.meta);
                            meta.id = copy.ulid;
                            meta.title = copy.title;
                            try {
                                document_io::write_document(dest, meta, doc.body, "");
                            } catch (const document_io::DocumentError& e) {
                                throw command_error_io(e.what());
                            }
                        } else {
                            try {
                                document_io::new_document(dest, copy.title, copy.ulid);
                            } catch (const document_io::DocumentError& e) {
                                throw command_error_io(e.what());
                            }
                        }
                        written.push_back(dest);
                        break;
                    }
                    case NodeKind::Canvas: {
                        fs::create_directories(dest.parent_path(), ec);
                        if (ec) throw io_error(ec);
                        if (!fs::exists(src_abs, ec)) break;
                        std::string bytes = read_whole_file(src_abs, ec);
                        if (ec) throw io_error(ec);
                        std::string out = bytes;
                        nlohmann::json v = platform::parse_json(bytes, nullptr, false);
                        if (!v.is_discarded()) {
                            if (v.is_object()) {
                                auto h = v.find("header");
                                if (h != v.end() && h->is_object()) {
                                    if (h->contains("canvasId")) (*h)["canvasId"] = copy.ulid;
                                    if (h->contains("name")) (*h)["name"] = copy.title;
                                }
                            }
                            try {
                                out = v.dump(2);
                            } catch (const std::exception&) {
                                // Text that cannot be written back as JSON (not UTF-8): the
                                // copy keeps the source's bytes.
                                out = bytes;
                            }
                        }
                        if (auto wec = write_new_file(dest, out)) throw io_error(wec);
                        written.push_back(dest);
                        break;
                    }
                    case NodeKind::Image: {
                        // The copy gets its own image file, so the new node names a real file.
                        if (!fs::exists(src_abs, ec)) break;
                        fs::create_directories(dest.parent_path(), ec);
                        if (ec) throw io_error(ec);
                        fs::copy_file(src_abs, dest, fs::copy_options::none, ec);
                        if (ec) throw io_error(ec);
                        written.push_back(dest);
                        break;
                    }
                }

                if (kind == NodeKind::Document) {
                    std::error_code rec;
                    std::optional<std::string> bytes = util_io::read_whole_file(dest, rec);
                    if (bytes) {
                        const auto facts = index_facts::derive_document_facts(bm::path_text(rel), *bytes);
                        with_index(search, [&](db_index::Connection& conn) {
                            index_facts::apply_document_facts(conn, copy.ulid, facts);
                            rows_written.push_back(copy.ulid);
                        });
                        continue;
                    }
                }
                with_index(search, [&](db_index::Connection& conn) {
                    db_index::NodeRow row;
                    row.ulid = copy.ulid;
                    row.kind = bm::node_kind_text(kind);
                    row.parent_ulid = std::nullopt;
                    row.disk_path = bm::path_text(rel);
                    row.title = copy.title;
                    row.content_hash = "";
                    row.word_count = 0;
                    row.order_index = 0;
                    row.entry_type = entry_type;
                    row.scope = scope;
                    db_index::upsert_node(conn, row);
                    rows_written.push_back(copy.ulid);
                });
            }
            save_layout_checked(tree);
        } catch (const TreeError&) {
            tree = std::move(before);
            failure = std::current_exception();
        } catch (const CommandError&) {
            tree = std::move(before);
            failure = std::current_exception();
        } catch (const std::exception& e) {
            // Any other failure of the copy is answered as internal, after the same clean-up.
            tree = std::move(before);
            failure = std::make_exception_ptr(internal_error(e.what()));
        }
    });

    if (failure) {
        std::error_code ec;
        for (const auto& p : written) {
            if (fs::symlink_status(p, ec).type() == fs::file_type::directory)
                fs::remove_all(p, ec);
            else
                fs::remove(p, ec);
        }
        for (const auto& u : rows_written)
            with_index(search, [&](db_index::Connection& conn) { db_index::delete_node_row(conn, u); });
        std::rethrow_exception(failure);
    }
    return root_copy;
}

}  // namespace

std::string duplicate_node_inner(const std::string& src_ulid, const std::string& copy_name, const std::string& scope,
                                 bool folder_meta, const std::optional<std::string>& target_parent,
                                 BinderState& binder, SearchState& search) {
    return duplicate_impl(src_ulid, copy_name, scope, folder_meta, DuplicateTarget(target_parent), binder, search);
}

std::string duplicate_bible_node_inner(const std::string& src_ulid, const std::string& copy_name,
                                       const std::string& scope, bool folder_meta, const std::string& target_folder,
                                       BinderState& binder, SearchState& search) {
    return duplicate_impl(src_ulid, copy_name, scope, folder_meta, DuplicateTarget(target_folder), binder, search);
}

std::string duplicate_node_op(const std::string& src_ulid, const std::optional<std::string>& target_parent,
                              const std::string& locale, BinderState& binder, SearchState& search) {
    struct Source {
        std::string title;
        NodeKind kind;
        fs::path target_rel;
    };
    Source src = with_tree(binder, [&](BinderTree& tree) {
        const BinderNode* rec = tree.find(src_ulid);
        if (!rec) throw invalid_input_error("source node " + src_ulid + " not found");
        if (first_component_is_bible(bm::node_disk_path(tree, src_ulid)))
            throw invalid_input_error("Use duplicate_bible_node_cmd for story-bible nodes");
        fs::path target_rel = target_parent ? bm::node_disk_path(tree, *target_parent) : fs::path();
        if (first_component_is_bible(target_rel))
            throw invalid_input_error("Cannot paste a node across the manuscript/story-bible boundary");
        return Source{rec->title, rec->kind, target_rel};
    });
    std::string copy_name = with_tree(binder, [&](BinderTree& tree) {
        return bm::copy_file_name(tree.root / src.target_rel, src.title, src.kind, locale);
    });
    return duplicate_node_inner(src_ulid, copy_name, "manuscript", false, target_parent, binder, search);
}

// ---- section types ----

void set_section_type_op(const std::string& ulid, const std::optional<std::string>& section_type,
                         BinderState& binder, SearchState& search) {
    with_tree(binder, [&](BinderTree& tree) {
        BinderNode* rec = tree.find(ulid);
        if (!rec) throw TreeError::not_found(ulid);
        std::optional<std::string> previous = rec->section_type;
        rec->section_type = section_type;
        try {
            save_layout_checked(tree);
        } catch (...) {
            rec->section_type = std::move(previous);
            throw;
        }
    });
    with_index(search, [&](db_index::Connection& conn) {
        db_index::NodeRow row = db_index::get_node(conn, ulid);
        row.section_type = section_type;
        db_index::upsert_node(conn, row);
    });
}

}  // namespace vantrel::command_api
