/*
 * Builds errors that pair a prefixed display text with the raw engine text or missing id, and keep
 * the SQLite result code for later classification.
 */
#include "vantrel/db_index/index_error.hpp"

#include <sqlite3.h>

namespace vantrel::db_index {

IndexError IndexError::sqlite(std::string engine_text, int code) {
    std::string display = "SQLite error: " + engine_text;
    return IndexError(Kind::Sqlite, std::move(display), std::move(engine_text), code);
}

IndexError IndexError::migration(std::string engine_text, int code) {
    std::string display = "Migration error: SQLite error: " + engine_text;
    return IndexError(Kind::Migration, std::move(display), std::move(engine_text), code);
}

IndexError IndexError::not_found(std::string id) {
    std::string display = "Not found: " + id;
    return IndexError(Kind::NotFound, std::move(display), std::move(id), 0);
}

// Masking to the low byte reduces extended codes to their primary one: SQLITE_CORRUPT_INDEX, 779,
// becomes 11, SQLITE_CORRUPT. Not-found errors carry 0, so they give false.
bool IndexError::damaged_file() const {
    const int primary = code_ & 0xFF;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

}  // namespace vantrel::db_index
