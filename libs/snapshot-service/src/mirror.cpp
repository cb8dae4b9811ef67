/*
 * Writes snapshot entries into the snapshot table of the index database and takes them out by id,
 * each with one prepared statement on the caller's connection. An IndexError ends in these
 * functions, so a failed statement does not stop the snapshot work around it.
 */
#include "vantrel/snapshot_service/mirror.hpp"

namespace vantrel::snapshot_service {

namespace {

// Inserting an id that is already there changes its label, kind, word count and hash; node, time
// and file path keep their first values.
constexpr const char* kInsertRow =
    "INSERT INTO snapshot (id, node_ulid, created_at, label, file_path, kind, word_count, content_hash) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT(id) DO UPDATE SET label = excluded.label, kind = excluded.kind, "
    "word_count = excluded.word_count, content_hash = excluded.content_hash";

constexpr const char* kDeleteRow = "DELETE FROM snapshot WHERE id = ?1";

}  // namespace

void insert_snapshot_row(db_index::Connection& conn, const SnapshotEntry& e) {
    try {
        conn.prepare(kInsertRow)
            .bind(1, e.id)
            .bind(2, e.node_ulid)
            .bind(3, e.taken_at)
            .bind(4, e.label)
            .bind(5, e.file_path)
            .bind(6, kind_display_form(e.kind))
            .bind(7, static_cast<std::int64_t>(e.word_count))
            .bind(8, e.content_hash)
            .run();
    } catch (const db_index::IndexError&) {
        // The mirror is never read back: a row that cannot be written is left out.
    }
}

void delete_snapshot_row(db_index::Connection& conn, std::string_view id) {
    try {
        conn.prepare(kDeleteRow).bind(1, id).run();
    } catch (const db_index::IndexError&) {
        // As above.
    }
}

}  // namespace vantrel::snapshot_service
