#include "vantrel/db_index/node_registry.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "row_sizes.hpp"
#include "vantrel/logging/log.hpp"

namespace vantrel::db_index {

namespace {

constexpr const char* kNodeSelect =
    "SELECT ulid, kind, parent_ulid, disk_path, title, synopsis, content_hash, word_count, language, label, "
    "status, order_index, entry_type, scope, section_type FROM node ";

std::vector<NodeRow> list_where(Connection& conn, const char* tail) {
    auto st = conn.prepare(std::string(kNodeSelect) + tail);
    std::vector<NodeRow> rows;
    while (st.step()) rows.push_back(node_from_row(st));
    return rows;
}

}  // namespace

NodeRow node_from_row(const Statement& st) {
    NodeRow r;
    r.ulid = st.text(0);
    r.kind = st.text(1);
    r.parent_ulid = st.opt_text(2);
    r.disk_path = st.text(3);
    r.title = st.text(4);
    r.synopsis = st.opt_text(5);
    r.content_hash = st.text(6);
    r.word_count = st.integer(7);
    r.language = st.opt_text(8);
    r.label = st.opt_text(9);
    r.status = st.opt_text(10);
    r.order_index = st.integer(11);
    r.entry_type = st.opt_text(12);
    r.scope = st.opt_text(13).value_or("manuscript");
    r.section_type = st.opt_text(14);
    return r;
}

NodeRow get_node(Connection& conn, const std::string& ulid) {
    std::optional<NodeRow> row = find_node(conn, ulid);
    if (!row) throw IndexError::not_found(ulid);
    return std::move(*row);
}

std::optional<NodeRow> find_node(Connection& conn, const std::string& ulid) {
    auto st = conn.prepare(std::string(kNodeSelect) + "WHERE ulid = ?1");
    st.bind(1, ulid);
    if (!st.step()) return std::nullopt;
    return node_from_row(st);
}

bool has_node(Connection& conn, const std::string& ulid) {
    auto st = conn.prepare("SELECT 1 FROM node WHERE ulid = ?1");
    st.bind(1, ulid);
    return st.step();
}

std::optional<NodeRow> get_node_by_path(Connection& conn, const std::string& disk_path) {
    auto st = conn.prepare(std::string(kNodeSelect) + "WHERE disk_path = ?1");
    st.bind(1, disk_path);
    if (!st.step()) return std::nullopt;
    return node_from_row(st);
}

std::vector<NodeRow> list_nodes(Connection& conn) { return list_where(conn, "ORDER BY parent_ulid, order_index"); }

std::vector<NodePlace> list_node_places(Connection& conn) {
    auto st = conn.prepare("SELECT ulid, kind, parent_ulid, disk_path FROM node");
    std::vector<NodePlace> rows;
    while (st.step()) rows.push_back(NodePlace{st.text(0), st.text(1), st.opt_text(2), st.text(3)});
    return rows;
}

std::vector<NodePlace> list_folder_places(Connection& conn) {
    auto st = conn.prepare("SELECT ulid, kind, parent_ulid, disk_path FROM node WHERE kind = 'folder'");
    std::vector<NodePlace> rows;
    while (st.step()) rows.push_back(NodePlace{st.text(0), st.text(1), st.opt_text(2), st.text(3)});
    return rows;
}

bool has_nodes(Connection& conn) {
    auto st = conn.prepare("SELECT EXISTS (SELECT 1 FROM node)");
    return st.step() && st.integer(0) != 0;
}

std::vector<NodeRow> list_entry_nodes(Connection& conn) {
    return list_where(conn, "WHERE entry_type IS NOT NULL ORDER BY title COLLATE NOCASE");
}

std::vector<NodeRow> list_trashed_nodes(Connection& conn) {
    // Whether any row matches is asked of the path index first: a path that LIKE 'Trash/%'
    // matches begins with "T" or "t" as text, or is a blob (which sorts after all text and which
    // LIKE reads as text). Only those ranges of the index are looked at, so a project with nothing
    // in the trash is not read row by row and sorted for an empty answer.
    auto any = conn.prepare(
        "SELECT EXISTS (SELECT 1 FROM node WHERE ((disk_path >= 'T' AND disk_path < 'U') OR "
        "(disk_path >= 't' AND disk_path < 'u') OR disk_path >= x'') AND disk_path LIKE 'Trash/%')");
    if (!any.step() || any.integer(0) == 0) return {};
    return list_where(conn, "WHERE disk_path LIKE 'Trash/%' ORDER BY title COLLATE NOCASE");
}

namespace {

// Whether the varint at place `n` of a full-text row's size record (one varint of tokens per
// column, in the table's column order) is zero. A record too short to hold it counts as zero.
bool size_is_zero(const unsigned char* p, int len, int n) {
    int at = 0;
    std::uint64_t value = 0;
    for (int place = 0; place <= n; ++place)
        if (!next_size_varint(p, len, at, value)) return true;
    return value == 0;
}

using PathRows = std::vector<std::pair<std::string, std::string>>;

// The documents without a body by one statement that joins each document to its text rows and
// their sizes: one look-up in each per document.
PathRows documents_without_body_joined(Connection& conn, int body_col) {
    auto st = conn.prepare(
        "SELECT n.ulid, n.disk_path, f.id, d.sz FROM node n "
        "LEFT JOIN doc_fts_content f ON f.c0 = n.ulid "
        "LEFT JOIN doc_fts_docsize d ON d.id = f.id "
        "WHERE n.kind = 'document' AND n.disk_path NOT LIKE 'Trash/%'");
    auto empty_body = conn.prepare("SELECT 1 FROM doc_fts_content WHERE id = ?1 AND c3 = ''");
    PathRows out;
    while (st.step()) {
        sqlite3_stmt* h = st.handle();
        if (sqlite3_column_type(h, 2) == SQLITE_NULL) {
            out.emplace_back(st.text(0), st.text(1));
            continue;
        }
        const auto* sz = static_cast<const unsigned char*>(sqlite3_column_blob(h, 3));
        if (sz != nullptr && !size_is_zero(sz, sqlite3_column_bytes(h, 3), body_col)) continue;
        empty_body.reset();
        empty_body.bind(1, st.integer(2));
        if (empty_body.step()) out.emplace_back(st.text(0), st.text(1));
    }
    return out;
}

// The same answer, in the same order, from one pass over each of the three tables, joined here:
// the sizes and the ulid index are read in their own order instead of searched once per document.
// With `known`, the documents are those and the node rows are not read. None when a node id or a
// text row's id is held as anything but text, where the joined statement compares by the rules
// of its types.
std::optional<PathRows> documents_without_body_scanned(Connection& conn, int body_col, const DocumentPlaces* known) {
    // The text rows whose body has tokens, by id (the sizes' own order, so sorted).
    std::vector<std::int64_t> sized;
    {
        auto st = conn.prepare("SELECT id, sz FROM doc_fts_docsize ORDER BY id");
        while (st.step()) {
            sqlite3_stmt* h = st.handle();
            const auto* sz = static_cast<const unsigned char*>(sqlite3_column_blob(h, 1));
            if (sz != nullptr && !size_is_zero(sz, sqlite3_column_bytes(h, 1), body_col)) sized.push_back(st.integer(0));
        }
    }
    // The text rows by the node id each carries, in the order of the ulid index: by the id's
    // bytes, and by row id within one node id.
    struct Owner {
        std::size_t at;
        std::size_t len;
        std::int64_t id;
    };
    std::string names;
    std::vector<Owner> owners;
    {
        auto st = conn.prepare("SELECT c0, id FROM doc_fts_content ORDER BY c0, id");
        while (st.step()) {
            sqlite3_stmt* h = st.handle();
            if (sqlite3_column_type(h, 0) != SQLITE_TEXT) return std::nullopt;
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(h, 0));
            const auto len = static_cast<std::size_t>(sqlite3_column_bytes(h, 0));
            owners.push_back(Owner{names.size(), len, st.integer(1)});
            names.append(text, len);
        }
    }
    auto name_of = [&](const Owner& o) { return std::string_view(names).substr(o.at, o.len); };
    // Where each node id's run of text rows starts.
    std::unordered_map<std::string_view, std::size_t> first_of;
    first_of.reserve(owners.size());
    for (std::size_t i = 0; i < owners.size(); ++i) first_of.try_emplace(name_of(owners[i]), i);
    auto empty_body = conn.prepare("SELECT 1 FROM doc_fts_content WHERE id = ?1 AND c3 = ''");
    PathRows out;
    // One document, in the order of the rows, as the joined statement walks them.
    auto document = [&](std::string_view ulid, auto&& path) {
        const auto found = first_of.find(ulid);
        if (found == first_of.end()) {
            out.emplace_back(std::string(ulid), std::string(path()));
            return;
        }
        for (auto it = owners.begin() + static_cast<std::ptrdiff_t>(found->second); it != owners.end() && name_of(*it) == ulid;
             ++it) {
            if (std::binary_search(sized.begin(), sized.end(), it->id)) continue;
            empty_body.reset();
            empty_body.bind(1, it->id);
            if (empty_body.step()) out.emplace_back(std::string(ulid), std::string(path()));
        }
    };
    if (known) {
        for (std::size_t i = 0; i < known->size(); ++i) document(known->ulid(i), [&] { return known->path(i); });
        return out;
    }
    auto st = conn.prepare(
        "SELECT ulid, disk_path FROM node WHERE kind = 'document' AND disk_path NOT LIKE 'Trash/%' ORDER BY rowid");
    while (st.step()) {
        sqlite3_stmt* h = st.handle();
        if (sqlite3_column_type(h, 0) != SQLITE_TEXT) return std::nullopt;
        const std::string_view ulid(reinterpret_cast<const char*>(sqlite3_column_text(h, 0)),
                                    static_cast<std::size_t>(sqlite3_column_bytes(h, 0)));
        document(ulid, [&] { return st.text(1); });
    }
    return out;
}

// The documents whose text row is missing, found by the row sizes the full-text table keeps, so
// that no body is read: a body with no tokens is looked at on its own (it may still hold
// punctuation). None when the table keeps no sizes.
std::optional<PathRows> documents_without_body_by_size(Connection& conn, const DocumentPlaces* known) {
    int body_col = -1;
    {
        auto st = conn.prepare("SELECT cid FROM pragma_table_info('doc_fts') WHERE name = 'body'");
        if (!st.step()) return std::nullopt;
        body_col = static_cast<int>(st.integer(0));
    }
    auto has_sizes = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'doc_fts_docsize'");
    if (!has_sizes.step()) return std::nullopt;
    if (auto scanned = documents_without_body_scanned(conn, body_col, known)) return scanned;
    return documents_without_body_joined(conn, body_col);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> list_documents_without_body(Connection& conn,
                                                                            const DocumentPlaces& documents) {
    if (auto by_size = documents_without_body_by_size(conn, &documents)) return std::move(*by_size);
    return list_documents_without_body(conn);
}

std::vector<std::pair<std::string, std::string>> list_documents_without_body(Connection& conn) {
    if (auto by_size = documents_without_body_by_size(conn, nullptr)) return std::move(*by_size);
    // Joined through the full-text table's content store (c0 = ulid, c3 = body), whose ulid index
    // keeps this one lookup per node instead of one scan of every body per node.
    auto st = conn.prepare(
        "SELECT n.ulid, n.disk_path FROM node n "
        "LEFT JOIN doc_fts_content f ON f.c0 = n.ulid "
        "WHERE n.kind = 'document' AND n.disk_path NOT LIKE 'Trash/%' AND (f.c0 IS NULL OR f.c3 = '')");
    std::vector<std::pair<std::string, std::string>> out;
    while (st.step()) out.emplace_back(st.text(0), st.text(1));
    return out;
}

std::vector<FileStampRow> list_file_stamps(Connection& conn) {
    auto st = conn.prepare(
        "SELECT ulid, disk_path, content_hash, file_size, file_mtime_ns FROM node "
        "WHERE kind IN ('document', 'canvas', 'image') AND disk_path NOT LIKE 'Trash/%'");
    std::vector<FileStampRow> rows;
    while (st.step()) {
        FileStampRow r;
        r.ulid = st.text(0);
        r.disk_path = st.text(1);
        r.content_hash = st.text(2);
        const std::optional<std::int64_t> size = st.opt_integer(3), mtime_ns = st.opt_integer(4);
        if (size && mtime_ns) r.stamp = util_io::FileStamp{*size, *mtime_ns};
        rows.push_back(std::move(r));
    }
    return rows;
}

namespace {

// Whether a path matches LIKE 'Trash/%' as sqlite compares it: its first six bytes are "Trash/"
// with the letters in either case (LIKE folds ASCII letters only).
bool like_trash_prefix(std::string_view path) {
    constexpr std::string_view kPrefix = "trash/";
    if (path.size() < kPrefix.size()) return false;
    for (std::size_t i = 0; i < kPrefix.size(); ++i) {
        const char c = path[i];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != kPrefix[i]) return false;
    }
    return true;
}

}  // namespace

void DocumentPlaces::add(std::string_view ulid, std::string_view path) {
    ulids.append(ulid);
    ulid_ends.push_back(ulids.size());
    paths.append(path);
    path_ends.push_back(paths.size());
}

NodeListing list_node_listing(Connection& conn) {
    // The filters of list_file_stamps and list_folder_places, applied here to the kind and the
    // path the row hands back.
    auto st = conn.prepare(
        "SELECT ulid, kind, parent_ulid, disk_path, content_hash, file_size, file_mtime_ns FROM node ORDER BY rowid");
    NodeListing out;
    while (st.step()) {
        NodePlace place{st.text(0), st.text(1), st.opt_text(2), st.text(3)};
        const bool file_kind = place.kind == "document" || place.kind == "canvas" || place.kind == "image";
        if (file_kind && !like_trash_prefix(place.disk_path)) {
            if (place.kind == "document") out.documents.add(place.ulid, place.disk_path);
            FileStampRow r;
            r.ulid = place.ulid;
            r.disk_path = place.disk_path;
            r.content_hash = st.text(4);
            const std::optional<std::int64_t> size = st.opt_integer(5), mtime_ns = st.opt_integer(6);
            if (size && mtime_ns) r.stamp = util_io::FileStamp{*size, *mtime_ns};
            out.files.push_back(std::move(r));
        }
        if (place.kind == "folder") out.folders.push_back(place);
        out.places.push_back(std::move(place));
    }
    return out;
}

void set_file_stamp(Connection& conn, const std::string& disk_path, const std::optional<util_io::FileStamp>& stamp) {
    auto st = conn.prepare("UPDATE node SET file_size = ?1, file_mtime_ns = ?2 WHERE disk_path = ?3");
    if (stamp) st.bind(1, stamp->size).bind(2, stamp->mtime_ns);
    else st.bind_null(1).bind_null(2);
    st.bind(3, disk_path);
    st.run();
}

std::vector<EntryHeadRow> list_entry_heads(Connection& conn, std::int64_t reader) {
    auto st = conn.prepare("SELECT disk_path, file_size, file_mtime_ns, id, title FROM entry_head WHERE reader = ?1");
    st.bind(1, reader);
    std::vector<EntryHeadRow> rows;
    while (st.step()) {
        EntryHeadRow r;
        r.disk_path = st.text(0);
        r.stamp = util_io::FileStamp{st.integer(1), st.integer(2)};
        r.id = st.opt_text(3);
        r.title = st.opt_text(4);
        rows.push_back(std::move(r));
    }
    return rows;
}

void record_entry_heads(Connection& conn, std::int64_t reader, const std::vector<EntryHeadRow>& heads,
                        const std::vector<std::string>& gone) {
    if (heads.empty() && gone.empty()) return;
    conn.exec("BEGIN IMMEDIATE");
    try {
        auto put = conn.prepare(
            "INSERT OR REPLACE INTO entry_head (disk_path, reader, file_size, file_mtime_ns, id, title) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        for (const EntryHeadRow& h : heads) {
            put.bind(1, h.disk_path).bind(2, reader).bind(3, h.stamp.size).bind(4, h.stamp.mtime_ns);
            put.bind(5, h.id).bind(6, h.title);
            put.run();
            put.reset();
        }
        auto drop = conn.prepare("DELETE FROM entry_head WHERE disk_path = ?1");
        for (const std::string& path : gone) {
            drop.bind(1, path);
            drop.run();
            drop.reset();
        }
        conn.exec("COMMIT");
    } catch (...) {
        conn.try_exec("ROLLBACK");
        throw;
    }
}

namespace {

// The insert-or-update of a node row; `stamped`, with the file's stamp in ?16 and ?17.
std::string upsert_node_text(bool stamped) {
    std::string sql =
        "INSERT INTO node (ulid, kind, parent_ulid, disk_path, title, synopsis, content_hash, word_count, "
        "language, label, status, order_index, entry_type, scope, section_type, updated_at";
    sql += stamped ? ", file_size, file_mtime_ns) " : ") ";
    sql += "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
           "strftime('%Y-%m-%dT%H:%M:%SZ','now')";
    sql += stamped ? ", ?16, ?17) " : ") ";
    sql += "ON CONFLICT(ulid) DO UPDATE SET kind = excluded.kind, parent_ulid = excluded.parent_ulid, "
           "disk_path = excluded.disk_path, title = excluded.title, synopsis = excluded.synopsis, "
           "content_hash = excluded.content_hash, word_count = excluded.word_count, language = excluded.language, "
           "label = excluded.label, status = excluded.status, order_index = excluded.order_index, "
           "entry_type = excluded.entry_type, scope = excluded.scope, section_type = excluded.section_type, "
           "updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now')";
    if (stamped) sql += ", file_size = excluded.file_size, file_mtime_ns = excluded.file_mtime_ns";
    return sql;
}

const std::string& upsert_node_sql(bool stamped) {
    static const std::string plain = upsert_node_text(false), with_stamp = upsert_node_text(true);
    return stamped ? with_stamp : plain;
}

}  // namespace

void upsert_node(Connection& conn, const NodeRow& row, const std::optional<util_io::FileStamp>* stamp) {
    Savepoint sp(conn, "upsert_node");
    upsert_node_in_savepoint(conn, row, stamp);
    sp.release();
}

void upsert_node_in_savepoint(Connection& conn, const NodeRow& row, const std::optional<util_io::FileStamp>* stamp) {
    auto del = conn.prepare("DELETE FROM node WHERE disk_path = ?1 AND ulid <> ?2");
    del.bind(1, row.disk_path).bind(2, row.ulid);
    del.run();
    auto ins = conn.prepare(upsert_node_sql(stamp != nullptr));
    ins.bind(1, row.ulid)
        .bind(2, row.kind)
        .bind(3, row.parent_ulid)
        .bind(4, row.disk_path)
        .bind(5, row.title)
        .bind(6, row.synopsis)
        .bind(7, row.content_hash)
        .bind(8, row.word_count)
        .bind(9, row.language)
        .bind(10, row.label)
        .bind(11, row.status)
        .bind(12, row.order_index)
        .bind(13, row.entry_type)
        .bind(14, row.scope)
        .bind(15, row.section_type);
    if (stamp && *stamp) ins.bind(16, (*stamp)->size).bind(17, (*stamp)->mtime_ns);
    else if (stamp) ins.bind_null(16).bind_null(17);
    ins.run();
}

// A body at least this long goes in before the old text row goes (see update_fts_body).
constexpr std::size_t kLargeBody = std::size_t{1} << 20;

void update_fts_body(Connection& conn, const std::string& ulid, const std::string& body) {
    // The statements in one savepoint: a failure between them must not leave the document
    // without a text row (it would silently drop out of search), nor with two.
    Savepoint sp(conn, "update_fts_body");
    auto ins = conn.prepare(
        "INSERT INTO doc_fts(ulid, title, synopsis, body) SELECT ulid, title, synopsis, ?1 FROM node "
        "WHERE ulid = ?2 AND disk_path NOT LIKE 'Trash/%'");
    // The body is read in place, not copied once more on its way in.
    ins.bind_unowned(1, body).bind(2, ulid);
    if (body.size() < kLargeBody) {
        auto del = conn.prepare(
            "DELETE FROM doc_fts WHERE rowid = (SELECT id FROM doc_fts_content WHERE c0 = ?1 ORDER BY id LIMIT 1)");
        del.bind(1, ulid);
        del.run();
        ins.run();
        ins.reset();
        sp.release();
        return;
    }
    // A large body is written before the old row goes: into pages of its own, which the savepoint
    // need not copy aside, where the pages the old row frees would be (a second copy of the
    // document in memory). The row then takes a new row id. The old text, read to take its words
    // out of the index, is read through the page cache, not the file's mapping, which would keep
    // all of it resident besides.
    std::int64_t mapped = 0;
    {
        auto st = conn.prepare("PRAGMA mmap_size");
        if (st.step()) mapped = st.integer(0);
    }
    struct Remap {
        Connection& conn;
        std::int64_t size;
        ~Remap() {
            if (size > 0) conn.try_exec(("PRAGMA mmap_size = " + std::to_string(size)).c_str());
        }
    } remap{conn, mapped};
    if (mapped > 0) conn.exec("PRAGMA mmap_size = 0");
    std::optional<std::int64_t> old;
    {
        auto find = conn.prepare("SELECT id FROM doc_fts_content WHERE c0 = ?1 ORDER BY id LIMIT 1");
        find.bind(1, ulid);
        if (find.step()) old = find.integer(0);
    }
    ins.run();
    ins.reset();
    if (old) {
        auto del = conn.prepare("DELETE FROM doc_fts WHERE rowid = ?1");
        del.bind(1, *old);
        del.run();
    }
    sp.release();
}

void PendingFtsBodies::add(std::string ulid, std::string body) {
    held_bytes_ += body.size();
    bodies_.emplace_back(std::move(ulid), std::move(body));
}

PendingFtsBodies::~PendingFtsBodies() {
    if (deferred_ != nullptr) deferred_->try_exec("DELETE FROM text_row_deferral");
}

void PendingFtsBodies::defer_text_rows(Connection& conn) {
    if (deferred_ != nullptr || !conn.in_transaction()) return;
    auto last = conn.prepare("SELECT coalesce(max(rowid), 0) FROM node");
    last.step();
    const std::int64_t before = last.integer(0);
    last.reset();
    conn.exec("INSERT INTO text_row_deferral (held) VALUES (1)");
    deferred_ = &conn;
    last_node_before_ = before;
}

namespace {

// The text rows of nodes inserted after the node rowid `after` that have none, in the order the
// nodes were inserted; an empty body unless `bodies` holds one for the node (its last).
constexpr const char* kNewcomers =
    "SELECT ulid, title, synopsis FROM node WHERE rowid > ?1 AND disk_path NOT LIKE 'Trash/%' "
    "AND NOT EXISTS (SELECT 1 FROM doc_fts_content WHERE c0 = node.ulid) ORDER BY rowid";

// How many bytes of new words the full-text table holds in memory before it writes them out as a
// segment of its index, by its own default and while many bodies go in at once. With the larger
// buffer a bulk write leaves fewer, larger segments: less merging of them as it goes, and fewer
// for a search to read.
constexpr std::int64_t kTermBufferDefault = std::int64_t{1} << 20;
constexpr std::int64_t kTermBufferBulk = std::int64_t{16} << 20;

// The table's own setting of that buffer, if it holds one.
std::optional<std::int64_t> term_buffer_setting(Connection& conn) {
    auto st = conn.prepare("SELECT v FROM doc_fts_config WHERE k = 'hashsize'");
    if (!st.step()) return std::nullopt;
    return st.opt_integer(0);
}

void set_term_buffer(Connection& conn, std::int64_t bytes) {
    auto st = conn.prepare("INSERT INTO doc_fts(doc_fts, rank) VALUES ('hashsize', ?1)");
    st.bind(1, bytes);
    st.run();
}

// Puts the setting back as `kept` had it: the same value, or no setting at all (the default).
void restore_term_buffer(Connection& conn, const std::optional<std::int64_t>& kept) {
    set_term_buffer(conn, kept.value_or(kTermBufferDefault));
    if (!kept) conn.exec("DELETE FROM doc_fts_config WHERE k = 'hashsize'");
}

}  // namespace

bool PendingFtsBodies::write_deferred(Connection& conn, std::vector<std::pair<std::string, std::string>>& bodies) {
    deferred_ = nullptr;
    try {
        Savepoint sp(conn, "deferred_text_rows");
        struct Newcomer {
            std::string ulid;
            std::optional<std::string> title, synopsis;
        };
        std::vector<Newcomer> newcomers;
        {
            auto st = conn.prepare(kNewcomers);
            st.bind(1, last_node_before_);
            while (st.step()) newcomers.push_back({st.text(0), st.opt_text(1), st.opt_text(2)});
        }
        conn.exec("DELETE FROM text_row_deferral");
        std::unordered_map<std::string_view, std::size_t> body_at;
        for (std::size_t i = 0; i < bodies.size(); ++i) body_at[bodies[i].first] = i;
        std::vector<bool> used(bodies.size(), false);
        std::size_t held_bytes = 0;
        for (const auto& [ulid, body] : bodies) held_bytes += body.size();
        const bool bulk = static_cast<std::int64_t>(held_bytes) > kTermBufferDefault;
        std::optional<std::int64_t> kept_buffer;
        if (bulk) {
            kept_buffer = term_buffer_setting(conn);
            set_term_buffer(conn, std::max(kTermBufferBulk, kept_buffer.value_or(0)));
        }
        auto ins = conn.prepare("INSERT INTO doc_fts(ulid, title, synopsis, body) VALUES (?1, ?2, ?3, ?4)");
        for (const Newcomer& n : newcomers) {
            auto it = body_at.find(n.ulid);
            ins.reset();
            ins.bind(1, n.ulid).bind(2, n.title).bind(3, n.synopsis);
            if (it != body_at.end()) {
                ins.bind_unowned(4, bodies[it->second].second);
                used[it->second] = true;
            } else {
                ins.bind(4, std::string_view(""));
            }
            ins.run();
            ins.reset();
        }
        if (bulk) restore_term_buffer(conn, kept_buffer);
        sp.release();
        // A body given to a newcomer is written; one added twice for it was written with its last.
        std::vector<bool> keep(bodies.size(), true);
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            auto it = body_at.find(bodies[i].first);
            keep[i] = !used[it->second];
        }
        std::vector<std::pair<std::string, std::string>> rest;
        for (std::size_t i = 0; i < bodies.size(); ++i)
            if (keep[i]) rest.push_back(std::move(bodies[i]));
        bodies = std::move(rest);
        return true;
    } catch (const IndexError&) {
        // Rolled back to before the newcomers: end the hold and give them empty rows, as the
        // triggers would have; their bodies are then written one by one.
        conn.try_exec("DELETE FROM text_row_deferral");
        try {
            auto st = conn.prepare(
                "INSERT INTO doc_fts(ulid, title, synopsis, body) SELECT ulid, title, synopsis, '' FROM node "
                "WHERE rowid > ?1 AND NOT EXISTS (SELECT 1 FROM doc_fts_content WHERE c0 = node.ulid) ORDER BY rowid");
            st.bind(1, last_node_before_);
            st.run();
        } catch (const IndexError&) {
            // Left to the repair of missing text rows at the next open.
        }
        return false;
    }
}

namespace {

// One body as update_fts_body writes it, its text row keeping its rowid. No statement here opens a
// savepoint of its own, so the new terms stay in memory until the caller's savepoint ends.
void write_one_body(Statement& find_row, Statement& find_node, Statement& del, Statement& ins,
                    const std::string& ulid, const std::string& body) {
    std::optional<std::int64_t> rowid;
    find_row.reset();
    find_row.bind(1, ulid);
    if (find_row.step()) rowid = find_row.integer(0);
    find_row.reset();
    if (rowid) {
        del.reset();
        del.bind(1, *rowid);
        del.run();
    }
    find_node.reset();
    find_node.bind(1, ulid);
    if (!find_node.step()) return;
    const std::optional<std::string> title = find_node.opt_text(0), synopsis = find_node.opt_text(1);
    find_node.reset();
    ins.reset();
    if (rowid) ins.bind(1, *rowid);
    else ins.bind_null(1);
    ins.bind(2, ulid).bind(3, title).bind(4, synopsis).bind_unowned(5, body);
    ins.run();
    ins.reset();
}

}  // namespace

std::vector<std::string> PendingFtsBodies::write(Connection& conn) {
    std::vector<std::pair<std::string, std::string>> bodies = std::move(bodies_);
    bodies_.clear();
    held_bytes_ = 0;
    bool in_one_savepoint = true;
    if (deferred_ != nullptr) in_one_savepoint = write_deferred(conn, bodies);
    if (bodies.empty()) return {};
    if (in_one_savepoint) try {
        Savepoint sp(conn, "pending_fts_bodies");
        auto find_row = conn.prepare("SELECT id FROM doc_fts_content WHERE c0 = ?1 ORDER BY id LIMIT 1");
        auto find_node = conn.prepare("SELECT title, synopsis FROM node WHERE ulid = ?1 AND disk_path NOT LIKE 'Trash/%'");
        auto del = conn.prepare("DELETE FROM doc_fts WHERE rowid = ?1");
        auto ins = conn.prepare("INSERT INTO doc_fts(rowid, ulid, title, synopsis, body) VALUES (?1, ?2, ?3, ?4, ?5)");
        for (const auto& [ulid, body] : bodies) write_one_body(find_row, find_node, del, ins, ulid, body);
        sp.release();
        return {};
    } catch (const IndexError&) {
        // Rolled back whole: each body on its own, so one that cannot be written costs only itself.
    }
    std::vector<std::string> failed;
    for (const auto& [ulid, body] : bodies) {
        try {
            update_fts_body(conn, ulid, body);
        } catch (const IndexError&) {
            failed.push_back(ulid);
        }
    }
    return failed;
}

std::vector<std::string> PendingFtsBodies::write_part(Connection& conn) {
    const bool deferring = deferred_ != nullptr;
    std::vector<std::string> failed = write(conn);
    if (deferring) try {
        defer_text_rows(conn);
    } catch (const IndexError& e) {
        logging::warn("db_index", "could not hold back the text rows of the next part of a bulk write: {}", e.what());
    }
    return failed;
}

std::int64_t set_node_parent(Connection& conn, const std::string& ulid, const std::optional<std::string>& parent) {
    auto st = conn.prepare(
        "UPDATE node SET parent_ulid = (SELECT p.ulid FROM node AS p WHERE p.ulid = ?2), "
        "updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') "
        "WHERE ulid = ?1 AND parent_ulid IS NOT (SELECT p.ulid FROM node AS p WHERE p.ulid = ?2)");
    st.bind(1, ulid).bind(2, parent);
    return st.run();
}

std::int64_t delete_node_row(Connection& conn, const std::string& ulid) {
    auto st = conn.prepare("DELETE FROM node WHERE ulid = ?1");
    st.bind(1, ulid);
    return st.run();
}

void rekey_node(Connection& conn, const std::string& old_ulid, const std::string& new_ulid) {
    // Bodies of the node and its direct children, re-applied after the move.
    std::vector<std::pair<std::string, std::string>> bodies;
    {
        auto st = conn.prepare(
            "SELECT c0, c3 FROM doc_fts_content WHERE c3 <> '' AND "
            "(c0 = ?1 OR c0 IN (SELECT ulid FROM node WHERE parent_ulid = ?1)) ORDER BY id");
        st.bind(1, old_ulid);
        while (st.step()) {
            std::string u = st.text(0);
            if (u == old_ulid) u = new_ulid;
            bodies.emplace_back(std::move(u), st.text(1));
        }
    }

    static constexpr const char* kUpdates[] = {
        "UPDATE node SET ulid = ?2 WHERE ulid = ?1",
        "UPDATE node SET parent_ulid = ?2 WHERE parent_ulid = ?1",
        "UPDATE node_keyword SET node_ulid = ?2 WHERE node_ulid = ?1",
        "UPDATE snapshot SET node_ulid = ?2 WHERE node_ulid = ?1",
        "UPDATE story_link SET src_ulid = ?2 WHERE src_ulid = ?1",
        "UPDATE story_link SET target_ulid = ?2 WHERE target_ulid = ?1",
        "UPDATE story_relationship SET from_ulid = ?2 WHERE from_ulid = ?1",
        "UPDATE story_relationship SET to_ulid = ?2 WHERE to_ulid = ?1",
        "UPDATE craft_link SET source_ulid = ?2 WHERE source_ulid = ?1",
        "UPDATE craft_link SET target_id = ?2 WHERE target_id = ?1",
        "UPDATE craft_scaffold SET node_ulid = ?2 WHERE node_ulid = ?1",
    };
    // Taken with the write lock at once, so no other connection's write can come between the
    // reads above and the move. Inside a caller's transaction the move nests as a savepoint.
    const bool outer = !conn.in_transaction();
    if (outer) conn.exec("BEGIN IMMEDIATE");
    try {
        Savepoint sp(conn, "rekey_node");
        // Foreign keys are checked only at commit, once every reference has moved.
        conn.exec("PRAGMA defer_foreign_keys = ON");
        for (const char* sql : kUpdates) {
            auto st = conn.prepare(sql);
            st.bind(1, old_ulid).bind(2, new_ulid);
            st.run();
        }
        sp.release();
        if (outer) conn.exec("COMMIT");
    } catch (const IndexError&) {
        if (outer && conn.in_transaction()) conn.try_exec("ROLLBACK");
        throw;
    }
    for (const auto& [u, body] : bodies) {
        try {
            update_fts_body(conn, u, body);
        } catch (const IndexError&) {
            // The row itself has moved; a body that cannot be re-applied is restored by the next
            // save or the lifecycle's repair of missing bodies.
        }
    }
}

std::int64_t normalize_path_separators(Connection& conn) {
    // Looked for first: the update, with the triggers it sets off, is compiled and takes the
    // write lock only when some path needs it: a path with a backslash comes only from an index written
    // elsewhere, and an open must not wait on another writer for nothing.
    auto any = conn.prepare("SELECT EXISTS (SELECT 1 FROM node WHERE instr(disk_path, '\\') > 0)");
    if (!any.step() || any.integer(0) == 0) return 0;
    auto st = conn.prepare("UPDATE node SET disk_path = replace(disk_path, '\\', '/') WHERE instr(disk_path, '\\') > 0");
    return st.run();
}

}  // namespace vantrel::db_index
