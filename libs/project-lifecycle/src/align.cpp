#include "vantrel/project_lifecycle/align.hpp"

#include <system_error>
#include <unordered_map>
#include <variant>

#include "text.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/document_io/extras.hpp"
#include "vantrel/index_facts/placement.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/project_lifecycle/paths.hpp"
#include "vantrel/project_manager/folder_meta.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::project_lifecycle {
namespace fs = std::filesystem;
using detail::ends_with;
namespace pm = project_manager;

namespace {

constexpr const char* kTarget = "project_manager";
constexpr const char* kRebuildTarget = "project_manager::rebuild";
// How much body text an alignment that indexes files holds before it writes it (see
// PendingFtsBodies::write_part).
constexpr std::size_t kHeldBodyBytes = std::size_t{32} << 20;

void collect(const std::vector<pm::ProjectNode>& nodes, const std::optional<std::string>& parent,
             std::vector<LayoutEntry>& out) {
    for (const auto& n : nodes) {
        if (!is_safe_layout_path(n.path)) continue;
        out.push_back({n.path, n.ulid, n.section_type, pm::node_kind_name(n.kind), parent});
        collect(n.children, n.ulid, out);
    }
}

// The number of nodes in the tree, every level counted.
std::size_t node_count(const std::vector<pm::ProjectNode>& nodes) {
    std::size_t count = nodes.size();
    for (const auto& n : nodes) count += node_count(n.children);
    return count;
}

struct ReadFailure {};
using Claim = std::variant<std::monostate, std::string, ReadFailure>;  // none, an id, a read failure

// How much of a document's start its claim is read from.
constexpr std::size_t kClaimHead = 8192;

Claim read_claimed_id(const fs::path& abs, const std::string& kind) {
    if (kind == "folder") {
        try {
            auto meta = pm::read_folder_meta(abs);
            if (!meta) return std::monostate{};
            return meta->ulid;
        } catch (const pm::FileError&) {
            return ReadFailure{};
        }
    }
    if (!abs.has_filename()) return ReadFailure{};
    std::string name = abs.filename().string();
    if (!platform::is_valid_utf8(name)) return ReadFailure{};
    const bool canvas = ends_with(name, ".flow.json");
    const bool doc = !canvas && abs.extension() == ".md";
    if (!canvas && !doc) return std::monostate{};
    std::string bytes;
    try {
        bytes = doc ? detail::read_file_head(abs.string(), kClaimHead) : detail::read_file(abs.string());
    } catch (const std::system_error&) {
        return ReadFailure{};
    }
    std::optional<std::string> id = canvas ? parse_canvas_header(bytes).canvas_id : document_io::quick_id(bytes);
    if (!id) return std::monostate{};
    return *id;
}

// Whether the file of an entry is a document: one that is read whole when it is indexed.
bool is_document_entry(const fs::path& abs, const std::string& kind) {
    if (kind == "folder" || !abs.has_filename()) return false;
    const std::string name = abs.filename().string();
    return platform::is_valid_utf8(name) && !ends_with(name, ".flow.json") && abs.extension() == ".md";
}

// A document file that is indexed after its claim is checked: read whole once, its stamp taken
// from the opened file before its bytes are read, as index_file takes it, and its claim read
// from the start of those bytes, as read_claimed_id reads it from the file. None, with `failed`
// set, when it cannot be read (then read_claimed_id and index_file read it as they do on their
// own).
std::optional<ReadFile> read_document_whole(const fs::path& abs, std::error_code& failed) {
    ReadFile read;
    std::optional<std::string> bytes = util_io::read_whole_file(abs, failed, read.stamp);
    if (!bytes) return std::nullopt;
    read.bytes = std::move(*bytes);
    return read;
}

Claim claimed_id_of(const ReadFile& read) {
    std::optional<std::string> id = document_io::quick_id(std::string_view(read.bytes).substr(0, kClaimHead));
    if (!id) return std::monostate{};
    return *id;
}

std::optional<db_index::NodeRow> row_by_ulid(db_index::Connection& conn, const std::string& ulid) {
    try {
        return db_index::find_node(conn, ulid);
    } catch (const db_index::IndexError&) {
        return std::nullopt;  // a row that cannot be read counts as none, as a missing one
    }
}

// Aligns with the rows read (none when they could not be read), then sets the parent links.
std::size_t align_with_read_places(db_index::Connection& conn, const fs::path& root,
                                   const std::vector<LayoutEntry>& entries,
                                   std::optional<std::vector<db_index::NodePlace>> places);

}  // namespace

std::vector<LayoutEntry> layout_entries(const pm::ProjectLayout& layout) {
    std::vector<LayoutEntry> out;
    out.reserve(node_count(layout.nodes));
    collect(layout.nodes, std::nullopt, out);
    return out;
}

LayoutIds layout_ids_of(const std::vector<LayoutEntry>& entries) {
    LayoutIds ids;
    for (const auto& e : entries) ids[e.path] = e.ulid;
    return ids;
}

namespace {

std::optional<std::vector<db_index::NodePlace>> read_places(db_index::Connection& conn) {
    try {
        return db_index::list_node_places(conn);
    } catch (const db_index::IndexError&) {
        return std::nullopt;  // every entry is looked up on its own
    }
}

std::size_t align_with_places(db_index::Connection& conn, const fs::path& root, const std::vector<LayoutEntry>& entries,
                              std::unordered_set<std::string>* indexed, db_index::PendingFtsBodies* pending,
                              const std::optional<std::vector<db_index::NodePlace>>& places) {
    // Path -> id of the entries, made only when a file is indexed.
    std::optional<LayoutIds> ids_made;
    auto ids = [&]() -> const LayoutIds& {
        if (!ids_made) ids_made = layout_ids_of(entries);
        return *ids_made;
    };
    // The path of every row, read once: until the alignment writes, an entry whose path holds a
    // row with the entry's id is aligned without looking its rows up one by one (an index that is
    // current, as at most opens, is aligned by this one read).
    // Views of the rows read, which outlive it.
    std::unordered_map<std::string_view, std::string_view> id_at_path;
    if (places) {
        id_at_path.reserve(places->size());
        for (const db_index::NodePlace& row : *places) id_at_path.emplace(row.disk_path, row.ulid);
    }
    bool may_have_written = false;
    std::size_t changes = 0;
    for (const LayoutEntry& e : entries) {
        // The bodies read so far are written once they hold this much text, so that indexing a
        // whole project holds a part of its text at a time rather than all of it.
        if (pending && pending->held_bytes() >= kHeldBodyBytes)
            for (const std::string& ulid : pending->write_part(conn))
                logging::warn(kRebuildTarget, "align_index_with_layout: could not write the searchable text of {}", ulid);
        const std::string& P = e.path;
        const std::string& U = e.ulid;
        // Aligned already: nothing to write, and so no need to look at the file.
        if (!may_have_written) {
            auto it = id_at_path.find(P);
            if (it != id_at_path.end() && it->second == U) continue;
        }
        auto abs_opt = resolve_inside(root, P);
        if (!abs_opt) continue;
        const fs::path& A = *abs_opt;

        std::optional<db_index::NodeRow> at_path;
        bool rows_read = true;  // both look-ups answered
        try {
            at_path = db_index::get_node_by_path(conn, P);
        } catch (const db_index::IndexError&) {
            // No row holds the path (or it cannot be read): the alignment writes one.
            rows_read = false;
        }
        std::optional<db_index::NodeRow> with_u;
        try {
            with_u = db_index::find_node(conn, U);
        } catch (const db_index::IndexError&) {
            // A row that cannot be read counts as none, as a missing one.
            rows_read = false;
        }
        if (with_u && with_u->disk_path == P) with_u.reset();

        if (at_path && at_path->ulid == U) continue;
        may_have_written = true;  // from here on rows may change: the rows read at the start may be stale
        if (at_path && with_u) {
            logging::warn(kRebuildTarget,
                          "align_index_with_layout: {} is {} in the index and {} in the layout, but {} already names {} — "
                          "leaving both alone",
                          P, at_path->ulid, U, U, with_u->disk_path);
            continue;
        }
        if (at_path) {
            const std::string X = at_path->ulid;
            Claim claim = read_claimed_id(A, e.kind);
            if (std::holds_alternative<ReadFailure>(claim)) {
                logging::warn(kRebuildTarget,
                              "align_index_with_layout: {} could not be read — not re-keying on a guess about what it claims",
                              P);
                continue;
            }
            if (auto* id = std::get_if<std::string>(&claim); id && *id != U) {
                logging::warn(kRebuildTarget,
                              "align_index_with_layout: {} claims {} itself while the layout says {} — leaving the index "
                              "alone until the layout adopts it",
                              P, *id, U);
                continue;
            }
            // A body still held under the old id would find no row once the row has moved.
            if (pending)
                for (const std::string& ulid : pending->write(conn))
                    logging::warn(kRebuildTarget, "align_index_with_layout: could not write the searchable text of {}",
                                  ulid);
            try {
                db_index::rekey_node(conn, X, U);
            } catch (const db_index::IndexError& err) {
                logging::warn(kRebuildTarget, "align_index_with_layout: could not re-key {} from {} to {} ({})", P, X, U,
                              err.what());
                continue;
            }
            logging::write(logging::Level::Info, kTarget, "align_index_with_layout: index identity realigned",
                           {{"path", P}, {"from", X}, {"to", U}});
            ++changes;
            continue;
        }
        // A document that is to be indexed is read at once: a read that succeeds has found a
        // regular file (links followed), all that a separate look at the file would tell here.
        std::optional<ReadFile> read;
        std::error_code read_failed;
        const bool read_ahead = !with_u && is_document_entry(A, e.kind);
        if (read_ahead) read = read_document_whole(A, read_failed);
        std::error_code ec;
        fs::file_status st = read ? fs::file_status(fs::file_type::regular) : fs::status(A, ec);
        if (with_u) {
            if (ec || !fs::exists(st)) continue;
            db_index::NodeRow row = *with_u;
            row.disk_path = P;
            row.scope = scope_of_rel(P);
            try {
                db_index::upsert_node(conn, row);
            } catch (const db_index::IndexError& err) {
                logging::warn(kRebuildTarget, "align_index_with_layout: could not re-path {} ({})", P, err.what());
                continue;
            }
            logging::write(logging::Level::Info, kTarget, "align_index_with_layout: row re-pathed onto the file it names",
                           {{"path", P}, {"ulid", U}});
            if (fs::is_regular_file(st) && e.kind != "folder") {
                try {
                    index_file(conn, root, A, ids(), pending);
                    if (indexed) indexed->insert(P);
                } catch (const RebuildError& err) {
                    logging::warn(kRebuildTarget, "align_index_with_layout: re-read of {} failed ({})", P, err.what());
                }
            }
            ++changes;
            continue;
        }
        if (e.kind == "folder") {
            if (ec || !fs::is_directory(st)) continue;
            std::string title;
            try {
                if (auto meta = pm::read_folder_meta(A); meta && !meta->title.empty()) title = meta->title;
            } catch (const pm::FileError&) {
                // A damaged .folder.json: the folder's own name is its title.
            }
            if (title.empty()) {
                fs::path last = fs::path(P).filename();
                title = last.empty() ? P : platform::path_to_text(last);
            }
            try {
                db_index::NodeRow row = index_facts::folder_row(U, P, title, e.section_type);
                if (e.parent_ulid && db_index::has_node(conn, *e.parent_ulid)) row.parent_ulid = e.parent_ulid;
                db_index::upsert_node(conn, row);
            } catch (const db_index::IndexError& err) {
                logging::warn(kRebuildTarget, "align_index_with_layout: could not seed folder {} ({})", P, err.what());
                continue;
            }
            logging::write(logging::Level::Info, kTarget, "align_index_with_layout: seeded a folder row the index was missing",
                           {{"path", P}});
            ++changes;
            continue;
        }
        if (ec || !fs::is_regular_file(st)) continue;
        // A document is read once, for its claim and for its rows.
        if (read_ahead && !read)
            logging::debug(kRebuildTarget, "align_index_with_layout: could not read {} ahead ({}); it is read again",
                           platform::path_to_text(A), read_failed.message());
        Claim claim = read ? claimed_id_of(*read) : read_claimed_id(A, e.kind);
        // A claim of the entry's own id needs no look-up: no row elsewhere holds it (with_u).
        if (auto* id = std::get_if<std::string>(&claim); id && *id != U) {
            if (auto other = row_by_ulid(conn, *id); other && other->disk_path != P) {
                logging::warn(kRebuildTarget,
                              "align_index_with_layout: {} claims {}, which already names {} — not indexing it over another "
                              "file's row",
                              P, *id, other->disk_path);
                continue;
            }
        }
        try {
            // The new row takes its parent link at once (align_parents_with_layout then finds it set).
            const NewRowPlace place{U, e.parent_ulid, rows_read ? std::optional<std::string>(P) : std::nullopt};
            index_file(conn, root, A, ids(), pending, &place, read ? &*read : nullptr);
        } catch (const RebuildError& err) {
            logging::warn(kRebuildTarget, "align_index_with_layout: could not index {} ({})", P, err.what());
            continue;
        }
        // A caller that collects the files indexed (a rebuild, which indexes every file and tells
        // how many) has no use for a line per file but to look into one by hand.
        if (indexed) {
            indexed->insert(P);
            logging::debug(kRebuildTarget, "align_index_with_layout: indexed a file the index had no row for: {}", P);
        } else {
            logging::write(logging::Level::Info, kTarget, "align_index_with_layout: indexed a file the index had no row for",
                           {{"path", P}});
        }
        ++changes;
    }
    return changes;
}

void align_parents_with_places(db_index::Connection& conn, const std::vector<LayoutEntry>& entries,
                               std::optional<std::vector<db_index::NodePlace>> places) {
    // Every row's parent link, read once: a row that already has the link the entry gives it is
    // not written (set_node_parent would change nothing). Without the rows, every entry is written.
    std::unordered_map<std::string, std::optional<std::string>> parent_of;
    if (places) {
        parent_of.reserve(places->size());
        for (db_index::NodePlace& row : *places) parent_of.emplace(std::move(row.ulid), std::move(row.parent_ulid));
    }
    // Whether the index has a row of the last parent looked up: siblings follow one another.
    const std::string* last_parent = nullptr;
    bool last_parent_held = false;
    for (const LayoutEntry& e : entries) {
        // The link set_node_parent gives: the entry's parent when the index has its row, else none.
        if (e.parent_ulid && !(last_parent && *last_parent == *e.parent_ulid)) {
            last_parent = &*e.parent_ulid;
            last_parent_held = parent_of.contains(*e.parent_ulid);
        }
        const bool linked = e.parent_ulid && last_parent_held;
        auto it = parent_of.find(e.ulid);
        if (it != parent_of.end() && (linked ? it->second == e.parent_ulid : !it->second)) continue;
        try {
            if (db_index::set_node_parent(conn, e.ulid, e.parent_ulid) != 0 && it != parent_of.end())
                it->second = linked ? e.parent_ulid : std::nullopt;
        } catch (const db_index::IndexError& err) {
            logging::warn(kRebuildTarget, "align_parents_with_layout: could not set the parent of {} ({})", e.path,
                          err.what());
        }
    }
}

}  // namespace

std::size_t align_index_with_layout(db_index::Connection& conn, const fs::path& root,
                                    const std::vector<LayoutEntry>& entries, std::unordered_set<std::string>* indexed,
                                    db_index::PendingFtsBodies* pending) {
    return align_with_places(conn, root, entries, indexed, pending, read_places(conn));
}

void align_parents_with_layout(db_index::Connection& conn, const std::vector<LayoutEntry>& entries) {
    align_parents_with_places(conn, entries, read_places(conn));
}

std::size_t align_index(db_index::Connection& conn, const fs::path& root, const pm::ProjectLayout* layout) {
    pm::ProjectLayout loaded;
    if (!layout) {
        try {
            loaded = pm::load_layout(root);
        } catch (const pm::FileError&) {
            return 0;
        }
        layout = &loaded;
    }
    return align_index(conn, root, layout_entries(*layout));
}

std::size_t align_index(db_index::Connection& conn, const fs::path& root, const std::vector<LayoutEntry>& entries) {
    return align_with_read_places(conn, root, entries, read_places(conn));
}

std::size_t align_index(db_index::Connection& conn, const fs::path& root, const std::vector<LayoutEntry>& entries,
                        std::vector<db_index::NodePlace> places) {
    return align_with_read_places(conn, root, entries, std::move(places));
}

namespace {

std::size_t align_with_read_places(db_index::Connection& conn, const fs::path& root,
                                   const std::vector<LayoutEntry>& entries,
                                   std::optional<std::vector<db_index::NodePlace>> places) {
    const std::size_t changes = align_with_places(conn, root, entries, nullptr, nullptr, places);
    // The rows read before the alignment are the index's rows still when it changed none.
    align_parents_with_places(conn, entries, changes == 0 ? std::move(places) : read_places(conn));
    return changes;
}

}  // namespace

}  // namespace vantrel::project_lifecycle
