#pragma once
// A small owning wrapper over the SQLite C interface: a connection, prepared statements with
// positional parameters, strict column readers and a savepoint guard. Every failure is thrown as an
// IndexError of kind Sqlite carrying the engine's text. SQL text is always fixed by the caller;
// values only ever travel as bound parameters.
//
// A Connection and its Statements are used by one thread at a time (the connection is opened in
// SQLite's no-mutex mode); holders keep it behind their own lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/db_index/index_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vantrel::db_index {

struct StatementCache;
struct RankMemory;

/// The storage class of a column's value in the current row.
enum class ColumnType { Integer, Real, Text, Blob, Null };

/// One prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&& o) noexcept;
    ~Statement();

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    /// Binds the text without copying it: the caller keeps it alive and unchanged until the
    /// statement has run (or is reset). For large values, such as a document's body.
    Statement& bind_unowned(int index, std::string_view text);
    /// Binds the text, or NULL when absent.
    Statement& bind(int index, const std::optional<std::string>& text);
    Statement& bind(int index, std::int64_t value);
    Statement& bind_null(int index);
    /// Binds the bytes as a BLOB (copied).
    Statement& bind_blob(int index, std::string_view bytes);

    /// Runs one step: true when a row is ready to read, false when the statement is done.
    bool step();
    /// Runs the statement to completion and returns the number of rows it changed.
    std::int64_t run();
    /// Rewinds the statement and clears its bindings so it can run again.
    void reset();

    /// Column readers with the index's typing rules: a required text column must hold TEXT, an
    /// optional one TEXT or NULL, an integer column INTEGER. Anything else throws
    /// "Invalid column type <Type> at index: <i>, name: <name>".
    std::string text(int col) const;
    std::optional<std::string> opt_text(int col) const;
    /// As text(), without a copy: valid until the statement steps again or is reset.
    std::string_view text_view(int col) const;
    std::int64_t integer(int col) const;
    std::optional<std::int64_t> opt_integer(int col) const;
    /// A REAL, or an INTEGER converted to floating point.
    double real(int col) const;
    /// The column's storage class, for readers that pass over values of another type.
    ColumnType type(int col) const;
    /// A BLOB's bytes, without a copy (valid as text_view()); any other type throws as above.
    std::string_view blob_view(int col) const;
    /// The value as the engine converts it to text, whatever its type (NULL: empty), for files
    /// written by other tools whose columns are not strictly typed.
    std::string converted_text(int col) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache)
        : db_(db), stmt_(stmt), cache_(std::move(cache)) {}
    [[noreturn]] void fail_type(int col) const;
    [[noreturn]] void fail_engine(int rc) const;
    // Hands the compiled statement back to its connection's cache (rewound), or finalizes it.
    void release() noexcept;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::shared_ptr<StatementCache> cache_;
};

/// Sets the engine's process-wide options; call once at start-up, before any connection is opened
/// (later calls, or a call after the engine started, change nothing). Memory statistics are
/// switched off: keeping them takes one process-wide lock on every allocation, which stalls
/// connections working side by side, and nothing reads them.
void configure_engine();

class Connection {
public:
    /// Opens (and creates when missing) the database file at `path` for reading and writing, in
    /// no-mutex mode, with extended result codes and a busy time-out of 5,000 ms.
    /// `path` must be absolute: it is always passed to the engine as a plain file name and can
    /// never be read as a "file:" URI with options. Throws IndexError (Sqlite) when the path is
    /// relative, not valid UTF-8, or the file cannot be opened.
    static Connection open(const std::filesystem::path& path);
    /// Opens an existing database file read-only, under the same rules (for extra readers of a
    /// file another connection keeps).
    static Connection open_reader(const std::filesystem::path& path);
    /// Opens an existing database file for reading and writing, under the same rules; a missing
    /// file is an error, not created.
    static Connection open_existing(const std::filesystem::path& path);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;
    ~Connection();

    /// Runs a batch of statements without parameters. Throws IndexError (Sqlite).
    void exec(std::string_view sql);
    /// Runs a batch and ignores its failure (rollbacks on error paths). Returns true on success.
    bool try_exec(std::string_view sql) noexcept;
    /// Prepares one statement. Throws IndexError (Sqlite). Compiled statements are kept per
    /// connection, keyed by their SQL text: a statement that is destroyed goes back rewound and
    /// with its bindings cleared, and the next prepare() of the same text reuses it.
    Statement prepare(std::string_view sql);

    /// True while a transaction is open on this connection.
    bool in_transaction() const;
    /// The file this connection was opened on.
    const std::filesystem::path& path() const { return path_; }
    sqlite3* handle() const { return db_; }

    /// What the search keeps on this connection between searches (see search.cpp), or null until
    /// its first search. The engine owns it and frees it when the connection is finally closed.
    RankMemory*& rank_memory() { return rank_memory_; }

private:
    Connection(sqlite3* db, std::filesystem::path path);
    static Connection open_with(const std::filesystem::path& path, int flags);
    void close() noexcept;
    sqlite3* db_ = nullptr;
    std::filesystem::path path_;
    std::shared_ptr<StatementCache> cache_;
    RankMemory* rank_memory_ = nullptr;
};

/// A savepoint held for the guard's lifetime. Outside a transaction it begins one that takes
/// the write lock at once (waiting for another writer up to the busy time-out); inside one it nests, so callers may batch many operations in one transaction of
/// their own. release() makes the work permanent (at the outer commit when nested); a guard
/// destroyed without release() rolls its work back.
class Savepoint {
public:
    /// `name` is a fixed identifier chosen by the caller (never user text).
    Savepoint(Connection& conn, const char* name);
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    ~Savepoint();
    /// Throws IndexError (Sqlite) when the release fails; the guard then still rolls back.
    void release();

private:
    Connection& conn_;
    std::string name_;
    bool outer_ = false;  // began the transaction itself (none was open)
    bool done_ = false;
};

}  // namespace vantrel::db_index
