#pragma once
// The error every index operation throws: an engine failure, a failure met while migrating an
// older file, or a lookup that found nothing.
#include <stdexcept>
#include <string>

namespace vantrel::db_index {

class IndexError : public std::runtime_error {
public:
    enum class Kind { Sqlite, Migration, NotFound };

    /// "SQLite error: <engine text>". `code` is the engine's extended result code (0 when the
    /// failure was found by our own reading layer, such as a column of the wrong type).
    static IndexError sqlite(std::string engine_text, int code = 0);
    /// "Migration error: SQLite error: <engine text>".
    static IndexError migration(std::string engine_text, int code = 0);
    /// "Not found: <id>".
    static IndexError not_found(std::string id);

    Kind kind() const { return kind_; }
    /// The engine's text, or the id for NotFound (the display text without its prefix).
    const std::string& detail() const { return detail_; }
    int code() const { return code_; }
    /// Whether the engine found the file itself damaged (not a database, or corrupt), rather
    /// than busy or unwritable.
    bool damaged_file() const;

private:
    IndexError(Kind kind, std::string display, std::string detail, int code)
        : std::runtime_error(std::move(display)), kind_(kind), detail_(std::move(detail)), code_(code) {}
    Kind kind_;
    std::string detail_;
    int code_;
};

}  // namespace vantrel::db_index
