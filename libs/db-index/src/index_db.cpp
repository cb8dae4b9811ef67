#include "vantrel/db_index/index_db.hpp"

#include <sqlite3.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>
#include <thread>

#include "schema_objects.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"

namespace vantrel::db_index {

namespace {

constexpr const char* kPragmas =
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA cache_size = -8000;";

// The text rows of doc_fts are found by their ulid. That column is unindexed inside the
// full-text table, so the lookups go through the table's content store, doc_fts_content (column
// c0 holds the ulid, c3 the body), which carries an ordinary index on the ulid. Without it every
// lookup would read the whole corpus and rebuilding an index would grow with the square of its
// size. The rows found are the same as a scan of doc_fts would find (the first one by rowid).
// A full-text row is rewritten whole, body included, whenever any of its columns changes, so the
// update trigger runs only when a column it copies changes or the node has no text row yet: a save
// that changes only the hash and the word count then tokenises the body once (in update_fts_body).
// While text_row_deferral holds a row (only ever inside a bulk writer's transaction, see
// PendingFtsBodies::defer_text_rows) new nodes get no text row from the triggers: the writer adds
// each one at the batch's end with its body, instead of an empty one it would replace.
// entry_head keeps what the start of each document said (its id and title) when an open last read
// it, with the file's size and modification time then: a later open that finds the file with the
// same size and time takes them from here instead of opening the file. `reader` names the way the
// start was read; a row written by another reader is read again.
// A node in the Trash has no text row (no search finds it, as none finds it after a rebuild, which
// never enters Trash/): it loses its row when its path moves there and gets none while it stays.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS node (
    ulid         TEXT PRIMARY KEY NOT NULL,
    kind         TEXT NOT NULL CHECK(kind IN ('document','folder','trash','canvas','image')),
    parent_ulid  TEXT REFERENCES node(ulid) ON DELETE SET NULL,
    disk_path    TEXT NOT NULL UNIQUE,
    title        TEXT NOT NULL DEFAULT '',
    synopsis     TEXT,
    content_hash TEXT NOT NULL DEFAULT '',
    word_count   INTEGER NOT NULL DEFAULT 0,
    language     TEXT,
    label        TEXT,
    status       TEXT,
    order_index  INTEGER NOT NULL DEFAULT 0,
    entry_type   TEXT,
    scope        TEXT NOT NULL DEFAULT 'manuscript',
    created_at   TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at   TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);
CREATE VIRTUAL TABLE IF NOT EXISTS doc_fts USING fts5(
    ulid UNINDEXED,
    title,
    synopsis,
    body,
    tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TABLE IF NOT EXISTS node_keyword (
    node_ulid TEXT NOT NULL REFERENCES node(ulid) ON DELETE CASCADE,
    keyword   TEXT NOT NULL,
    PRIMARY KEY (node_ulid, keyword)
);
CREATE TABLE IF NOT EXISTS snapshot (
    id           TEXT PRIMARY KEY NOT NULL,
    node_ulid    TEXT NOT NULL REFERENCES node(ulid) ON DELETE CASCADE,
    created_at   TEXT NOT NULL,
    label        TEXT,
    file_path    TEXT NOT NULL,
    kind         TEXT NOT NULL DEFAULT 'manual',
    word_count   INTEGER,
    content_hash TEXT
);
CREATE TABLE IF NOT EXISTS backup (
    id         TEXT PRIMARY KEY NOT NULL,
    created_at TEXT NOT NULL,
    file_path  TEXT NOT NULL,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    succeeded  INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS story_link (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    src_ulid    TEXT NOT NULL REFERENCES node(ulid) ON DELETE CASCADE,
    target_ulid TEXT NOT NULL,
    location    TEXT,
    UNIQUE (src_ulid, target_ulid, location)
);
CREATE TABLE IF NOT EXISTS story_relationship (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    from_ulid     TEXT NOT NULL REFERENCES node(ulid) ON DELETE CASCADE,
    to_ulid       TEXT NOT NULL,
    type          TEXT NOT NULL,
    forward_label TEXT,
    reverse_label TEXT,
    UNIQUE (from_ulid, to_ulid, type)
);
CREATE TABLE IF NOT EXISTS craft_link (
    source_ulid TEXT NOT NULL REFERENCES node(ulid) ON DELETE CASCADE,
    kind        TEXT NOT NULL,
    target_id   TEXT NOT NULL,
    meaning     TEXT,
    UNIQUE (source_ulid, kind, target_id)
);
CREATE TABLE IF NOT EXISTS craft_scaffold (
    node_ulid      TEXT PRIMARY KEY NOT NULL REFERENCES node(ulid) ON DELETE CASCADE,
    family         TEXT NOT NULL,
    methodology_id TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_node_parent ON node(parent_ulid);
CREATE INDEX IF NOT EXISTS idx_node_path ON node(disk_path);
CREATE INDEX IF NOT EXISTS idx_node_order ON node(parent_ulid, order_index);
CREATE INDEX IF NOT EXISTS idx_node_scope ON node(scope);
CREATE INDEX IF NOT EXISTS idx_snapshot_node ON snapshot(node_ulid);
CREATE INDEX IF NOT EXISTS idx_story_link_src ON story_link(src_ulid);
CREATE INDEX IF NOT EXISTS idx_story_link_target ON story_link(target_ulid);
CREATE INDEX IF NOT EXISTS idx_story_rel_from ON story_relationship(from_ulid);
CREATE INDEX IF NOT EXISTS idx_story_rel_to ON story_relationship(to_ulid);
CREATE INDEX IF NOT EXISTS idx_craft_link_target ON craft_link(kind, target_id);
CREATE INDEX IF NOT EXISTS idx_craft_link_source ON craft_link(source_ulid);
CREATE INDEX IF NOT EXISTS idx_craft_scaffold_family ON craft_scaffold(family);
CREATE INDEX IF NOT EXISTS idx_doc_fts_ulid ON doc_fts_content(c0);
CREATE TABLE IF NOT EXISTS text_row_deferral (held INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS entry_head (
    disk_path     TEXT PRIMARY KEY NOT NULL,
    reader        INTEGER NOT NULL,
    file_size     INTEGER NOT NULL,
    file_mtime_ns INTEGER NOT NULL,
    id            TEXT,
    title         TEXT
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS node_fts_insert AFTER INSERT ON node
WHEN NOT EXISTS (SELECT 1 FROM text_row_deferral) AND new.disk_path NOT LIKE 'Trash/%' BEGIN
    INSERT INTO doc_fts(ulid, title, synopsis, body) VALUES (new.ulid, new.title, new.synopsis, '');
END;
CREATE TRIGGER IF NOT EXISTS node_fts_update AFTER UPDATE ON node
WHEN old.ulid IS NOT new.ulid OR old.title IS NOT new.title OR old.synopsis IS NOT new.synopsis
     OR NOT EXISTS (SELECT 1 FROM doc_fts_content WHERE c0 = new.ulid) BEGIN
    UPDATE doc_fts SET ulid = new.ulid, title = new.title, synopsis = new.synopsis
        WHERE rowid = (SELECT id FROM doc_fts_content WHERE c0 = old.ulid ORDER BY id LIMIT 1);
    INSERT INTO doc_fts(ulid, title, synopsis, body)
        SELECT new.ulid, new.title, new.synopsis, ''
        WHERE NOT EXISTS (SELECT 1 FROM doc_fts_content WHERE c0 = new.ulid)
          AND NOT EXISTS (SELECT 1 FROM text_row_deferral)
          AND new.disk_path NOT LIKE 'Trash/%';
END;
CREATE TRIGGER IF NOT EXISTS node_fts_trash AFTER UPDATE OF disk_path ON node
WHEN new.disk_path LIKE 'Trash/%' BEGIN
    DELETE FROM doc_fts WHERE rowid IN (SELECT id FROM doc_fts_content WHERE c0 = new.ulid);
END;
CREATE TRIGGER IF NOT EXISTS node_fts_delete AFTER DELETE ON node BEGIN
    DELETE FROM doc_fts WHERE rowid = (SELECT id FROM doc_fts_content WHERE c0 = old.ulid ORDER BY id LIMIT 1);
END;
)SQL";

// The columns added to the node table after its first form, each with the statement that adds it.
constexpr std::pair<const char*, const char*> kAddedNodeColumns[] = {
    {"section_type", "ALTER TABLE node ADD COLUMN section_type TEXT"},
    {"file_size", "ALTER TABLE node ADD COLUMN file_size INTEGER"},
    {"file_mtime_ns", "ALTER TABLE node ADD COLUMN file_mtime_ns INTEGER"},
};

std::vector<std::string> node_columns(Connection& conn) {
    auto st = conn.prepare("SELECT name FROM pragma_table_info('node')");
    std::vector<std::string> names;
    while (st.step()) names.push_back(st.opt_text(0).value_or(""));
    return names;
}

bool has_column(const std::vector<std::string>& columns, std::string_view column) {
    return std::find(columns.begin(), columns.end(), column) != columns.end();
}

// Adds the columns a node table made before them lacks. Each column is looked for first, so a
// failure here is a real one (a locked file, a full disk) and is reported: a file left without a
// column would fail every node statement later.
// Runs inside open_index's write transaction, so two processes opening one new index at the
// same moment add each column once.
void migrate_node_columns(Connection& conn) {
    try {
        const std::vector<std::string> columns = node_columns(conn);
        for (const auto& [column, sql] : kAddedNodeColumns)
            if (!has_column(columns, column)) conn.exec(sql);
    } catch (const IndexError& e) {
        throw IndexError::migration(e.detail(), e.code());
    }
}

}  // namespace

bool on_local_disk(const std::filesystem::path& path) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0xEF53UL:      // ext2, ext3, ext4
        case 0x58465342UL:  // XFS
        case 0x9123683EUL:  // Btrfs
        case 0xF2F52010UL:  // F2FS
        case 0xCA451A4EUL:  // bcachefs
        case 0x01021994UL:  // tmpfs
            return true;
        default:
            return false;
    }
}

namespace {

// Reads through a mapping of the file skip a system call and a copy for every page, which counts
// when a search walks much of a large index. A fault in a mapped page (a network volume gone, a
// file cut short behind the engine's back) would end the process instead of failing the read, so
// only files on local disks are mapped.
void map_for_reading(Connection& conn) {
    if (on_local_disk(conn.path())) conn.exec("PRAGMA mmap_size = 1073741824");
}

}  // namespace

void map_afresh(Connection& conn) {
    std::int64_t mapped = 0;
    {
        auto st = conn.prepare("PRAGMA mmap_size");
        if (st.step()) mapped = st.integer(0);
    }
    // Pages not in use by a statement go back to the allocator; a later read takes them again
    // from the mapping or the file.
    sqlite3_db_release_memory(conn.handle());
    if (mapped <= 0) return;
    conn.exec("PRAGMA mmap_size = 0");
    conn.exec(("PRAGMA mmap_size = " + std::to_string(mapped)).c_str());
}

Connection open_index_reader(const std::filesystem::path& path) {
    Connection conn = Connection::open_reader(path);
    map_for_reading(conn);
    return conn;
}

namespace {

// The switch to the write-ahead log takes a lock the engine does not wait for: a second process
// opening the same index at that moment is told the file is busy. It tries again for as long as
// any other lock of the index is waited for.
void use_write_ahead_log(Connection& conn) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        try {
            conn.exec("PRAGMA journal_mode = WAL");
            return;
        } catch (const IndexError& e) {
            if ((e.code() & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= give_up) throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The next word of `text` from `at` (skipping white space), moved past; empty at a sign or the end.
std::string_view next_word(std::string_view text, std::size_t& at) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    const std::size_t start = at;
    while (at < text.size() && is_name_char(text[at])) ++at;
    return text.substr(start, at - start);
}

bool is_keyword(std::string_view word, std::string_view keyword) {
    return word.size() == keyword.size() &&
           std::equal(word.begin(), word.end(), keyword.begin(),
                      [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
}

// One statement (without its ";") into `out`; false when it is not one the reader knows.
bool add_schema_object(std::string_view statement, std::vector<SchemaObject>& out) {
    std::size_t at = 0;
    if (!is_keyword(next_word(statement, at), "CREATE")) return false;
    std::string_view kind = next_word(statement, at);
    const bool virtual_table = is_keyword(kind, "VIRTUAL");
    if (virtual_table) kind = next_word(statement, at);
    std::string type;
    if (is_keyword(kind, "TABLE")) type = "table";
    else if (is_keyword(kind, "INDEX") && !virtual_table) type = "index";
    else if (is_keyword(kind, "TRIGGER") && !virtual_table) type = "trigger";
    else return false;
    std::size_t name_at = at;
    std::string_view name = next_word(statement, at);
    if (is_keyword(name, "IF")) {
        if (!is_keyword(next_word(statement, at), "NOT") || !is_keyword(next_word(statement, at), "EXISTS")) return false;
        name_at = at;
        name = next_word(statement, at);
    }
    while (name_at < statement.size() && std::isspace(static_cast<unsigned char>(statement[name_at]))) ++name_at;
    // A quoted or qualified name, or one the engine keeps to itself, is not read here.
    if (name.empty() || (at < statement.size() && statement[at] == '.') || name.starts_with("sqlite_")) return false;
    if (virtual_table) {
        if (!is_keyword(next_word(statement, at), "USING") || !is_keyword(next_word(statement, at), "FTS5")) return false;
        out.push_back({type, std::string(name), {}});
        for (const char* shadow : {"_data", "_idx", "_content", "_docsize", "_config"})
            out.push_back({"table", std::string(name) + shadow, {}});
        return true;
    }
    out.push_back({type, std::string(name), type == "trigger" ? "CREATE TRIGGER " + std::string(statement.substr(name_at)) : ""});
    return true;
}

}  // namespace

std::vector<SchemaObject> schema_objects_of(std::string_view schema) {
    std::vector<SchemaObject> out;
    std::string candidate;
    std::size_t start = 0;
    // A statement ends at the first ";" that completes it (a trigger's body holds some of its own).
    for (std::size_t semi = schema.find(';'); semi != std::string_view::npos; semi = schema.find(';', semi + 1)) {
        candidate.assign(schema.substr(start, semi + 1 - start));
        if (!sqlite3_complete(candidate.c_str())) continue;
        std::string_view statement = schema.substr(start, semi - start);
        while (!statement.empty() && std::isspace(static_cast<unsigned char>(statement.front()))) statement.remove_prefix(1);
        while (!statement.empty() && std::isspace(static_cast<unsigned char>(statement.back()))) statement.remove_suffix(1);
        if (!add_schema_object(statement, out)) return {};
        start = semi + 1;
    }
    for (char c : schema.substr(start))
        if (!std::isspace(static_cast<unsigned char>(c))) return {};
    return out;
}

const std::vector<SchemaObject>& made_schema() {
    static const std::vector<SchemaObject> objects = schema_objects_of(kSchema);
    return objects;
}

namespace {

// Whether the schema steps of open_index would leave the file as it is: every object of the
// schema is there (the triggers the steps make anew with the very text they would be made with),
// the node table has the added columns, and no deferral of text rows is left. Reads only.
bool holds_made_schema(Connection& conn) {
    const std::vector<SchemaObject>& made = made_schema();
    if (made.empty()) return false;
    std::unordered_map<std::string, std::pair<std::string, std::string>> held;  // name -> type, text
    auto st = conn.prepare("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
    while (st.step()) held.emplace(st.text(1), std::pair{st.text(0), st.opt_text(2).value_or("")});
    for (const SchemaObject& o : made) {
        auto it = held.find(o.name);
        if (it == held.end() || it->second.first != o.type) return false;
        if (o.type == "trigger" && it->second.second != o.sql) return false;
    }
    const std::vector<std::string> columns = node_columns(conn);
    for (const auto& added : kAddedNodeColumns)
        if (!has_column(columns, added.first)) return false;
    auto deferral = conn.prepare("SELECT EXISTS (SELECT 1 FROM text_row_deferral)");
    return deferral.step() && deferral.integer(0) == 0;
}

}  // namespace

Connection open_index(const std::filesystem::path& path) {
    Connection conn = Connection::open(path);
    use_write_ahead_log(conn);
    conn.exec(kPragmas);
    map_for_reading(conn);
    // An index that already holds the schema as the steps below would leave it is not written:
    // a write that changes the schema costs a commit of its own at every open.
    if (holds_made_schema(conn)) {
        logging::write(logging::Level::Info, "db_index", "index opened", {{"path", platform::path_to_text(path)}});
        return conn;
    }
    // The schema steps write (the update trigger is made anew each time): they run as one
    // transaction that holds the write lock from its start, so a second process opening the
    // same index waits for the first instead of failing on a snapshot that went stale.
    conn.exec("BEGIN IMMEDIATE");
    try {
        conn.exec("DROP TRIGGER IF EXISTS node_fts_update");
        conn.exec("DROP TRIGGER IF EXISTS node_fts_insert");
        conn.exec("DROP TRIGGER IF EXISTS node_fts_trash");
        conn.exec(kSchema);
        // A deferral is ended before its transaction commits; one left by a fault ends here.
        conn.exec("DELETE FROM text_row_deferral");
        migrate_node_columns(conn);
        conn.exec("COMMIT");
    } catch (...) {
        conn.try_exec("ROLLBACK");
        throw;
    }
    logging::write(logging::Level::Info, "db_index", "index opened", {{"path", platform::path_to_text(path)}});
    return conn;
}

void close_index(Connection& conn) noexcept {
    if (!conn.handle()) return;
    // A connection in the middle of a transaction is rolled back by the close anyway; the log
    // is cut only outside one, where the checkpoint sees every committed page.
    if (!conn.in_transaction() && sqlite3_db_readonly(conn.handle(), "main") == 0) {
        // The cut needs the write lock and the readers' leave. A reader's query ends within the
        // wait; another connection in the middle of writing to the index would hold up the close (a
        // project switch) for the whole of the usual wait, so the log is left to the next close.
        sqlite3_busy_timeout(conn.handle(), 200);
        const int rc = sqlite3_wal_checkpoint_v2(conn.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        if (rc != SQLITE_OK)
            logging::warn("db_index", "index closed with its write-ahead log left for the next open ({}): {}",
                          sqlite3_errstr(rc), platform::path_to_text(conn.path()));
    }
    Connection closing = std::move(conn);  // closed here; `conn` is left holding none
}

std::int64_t schema_version(Connection& conn) {
    auto st = conn.prepare("PRAGMA user_version");
    if (!st.step()) throw IndexError::sqlite("Query returned no rows");
    return st.integer(0);
}

void set_schema_version(Connection& conn) {
    conn.exec("PRAGMA user_version = " + std::to_string(INDEX_SCHEMA_VERSION));
}

}  // namespace vantrel::db_index
