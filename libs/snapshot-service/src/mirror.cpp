#include "vantrel/snapshot_service/mirror.hpp"

#include <sqlite3.h>

namespace vantrel::snapshot_service {

namespace {

constexpr const char* kInsertRow =
    "INSERT INTO snapshot (id, node_ulid, created_at, label, file_path, kind, word_count, content_hash) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT(id) DO UPDATE SET label = excluded.label, kind = excluded.kind, "
    "word_count = excluded.word_count, content_hash = excluded.content_hash";

constexpr const char* kDeleteRow = "DELETE FROM snapshot WHERE id = ?1";

void bind_text(sqlite3_stmt* st, int i, std::string_view v) {
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

}  // namespace

void insert_snapshot_row(sqlite3* db, const SnapshotEntry& e) {
    if (!db) return;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, kInsertRow, -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return;
    }
    bind_text(st, 1, e.id);
    bind_text(st, 2, e.node_ulid);
    bind_text(st, 3, e.taken_at);
    if (e.label)
        bind_text(st, 4, *e.label);
    else
        sqlite3_bind_null(st, 4);
    bind_text(st, 5, e.file_path);
    bind_text(st, 6, kind_display_form(e.kind));
    sqlite3_bind_int64(st, 7, static_cast<sqlite3_int64>(e.word_count));
    bind_text(st, 8, e.content_hash);
    sqlite3_step(st);
    sqlite3_finalize(st);
}

void delete_snapshot_row(sqlite3* db, std::string_view id) {
    if (!db) return;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, kDeleteRow, -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return;
    }
    bind_text(st, 1, id);
    sqlite3_step(st);
    sqlite3_finalize(st);
}

}  // namespace vantrel::snapshot_service
