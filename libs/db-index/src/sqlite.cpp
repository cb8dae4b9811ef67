/*
 * Wraps SQLite's C interface in owning objects: connections, prepared statements and a scope guard
 * for transactions. A connection hands out a statement, reusing an idle compiled one when the SQL
 * text matches. The caller binds values, steps and reads columns, and the handle is parked again
 * when the statement is released. Both sides share the cache object, so a statement can still tell
 * that its connection has closed. Neither the cache nor the engine handle is locked here, so a
 * connection and its statements must not be used by two threads at once.
 */
#include "vantrel/db_index/sqlite.hpp"

#include <sqlite3.h>

#include <climits>
#include <mutex>
#include <string>
#include <unordered_map>

#include "vantrel/platform/paths.hpp"

namespace vantrel::db_index {

namespace {

// Call this straight after the failing call, because the next engine call on the same connection
// may overwrite the stored message and code. A null db, possible when opening fails for lack of
// memory, falls back to the generic text for rc.
IndexError engine_error(sqlite3* db, int rc) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    return IndexError::sqlite(msg ? msg : sqlite3_errstr(rc), code);
}

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

// SQLite takes lengths as int and treats a negative text length as "read up to the NUL". With a
// 32-bit int, a size of 2147483648 would wrap to a negative number if it were cast unchecked.
int to_int_length(std::size_t n) {
    if (n > static_cast<std::size_t>(INT_MAX)) throw IndexError::sqlite("string or blob too big", SQLITE_TOOBIG);
    return static_cast<int>(n);
}

}  // namespace

// Idle compiled statements of one connection, by SQL text. A statement is taken out while in use,
// so two live Statements never share one handle. Emptied (and `open` cleared) when the connection
// closes; a Statement that outlives its connection then finalizes its handle itself.
struct StatementCache {
    // A statement released while 64 others are idle is finalized instead of parked.
    static constexpr std::size_t kMaxIdle = 64;
    bool open = true;
    std::unordered_map<std::string, sqlite3_stmt*> idle;

    void clear() noexcept {
        for (auto& [sql, stmt] : idle) sqlite3_finalize(stmt);
        idle.clear();
    }
};

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_), cache_(std::move(o.cache_)) {
    // The source must lose its handle, or its destructor would release the same statement a second
    // time.
    o.db_ = nullptr;
    o.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        release();
        db_ = o.db_;
        stmt_ = o.stmt_;
        cache_ = std::move(o.cache_);
        o.db_ = nullptr;
        o.stmt_ = nullptr;
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
    if (!stmt_) return;
    sqlite3_stmt* stmt = stmt_;
    stmt_ = nullptr;
    if (cache_ && cache_->open && cache_->idle.size() < StatementCache::kMaxIdle) {
        // A statement that has not been reset can keep a read transaction open, so it is rewound
        // before it is parked. Clearing the bindings also drops pointers left by bind_unowned and
        // keeps old values from reaching the next user.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        const char* sql = sqlite3_sql(stmt);
        try {
            // The insertion fails when the same SQL is already idle, as when two live statements
            // with equal text are released in turn. The first is parked and the second falls
            // through to be finalized.
            if (sql && cache_->idle.emplace(sql, stmt).second) {
                cache_.reset();
                return;
            }
        } catch (...) {
            // No room for the cache entry: the statement is finalized below instead.
        }
    }
    cache_.reset();
    sqlite3_finalize(stmt);
}

void Statement::fail_engine(int rc) const { throw engine_error(db_, rc); }

// Parameter indexes start at 1, while the column indexes used by the readers start at 0.
// SQLITE_TRANSIENT makes the engine copy the bytes, so the caller's buffer may go away after this
// returns.
Statement& Statement::bind(int index, std::string_view text) {
    int rc = sqlite3_bind_text(stmt_, index, text.data(), to_int_length(text.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) fail_engine(rc);
    return *this;
}

// No copy is made: the bytes must stay alive and unchanged until the parameter is bound again, or
// the statement is reset through reset() or released.
Statement& Statement::bind_unowned(int index, std::string_view text) {
    int rc = sqlite3_bind_text(stmt_, index, text.data(), to_int_length(text.size()), SQLITE_STATIC);
    if (rc != SQLITE_OK) fail_engine(rc);
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
    if (!text) return bind_null(index);
    return bind(index, std::string_view(*text));
}

Statement& Statement::bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value));
    if (rc != SQLITE_OK) fail_engine(rc);
    return *this;
}

Statement& Statement::bind_null(int index) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) fail_engine(rc);
    return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
    int rc = sqlite3_bind_blob(stmt_, index, bytes.data(), to_int_length(bytes.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) fail_engine(rc);
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // sqlite3_reset reports the same failure; the message is read before it.
    IndexError err = engine_error(db_, rc);
    sqlite3_reset(stmt_);
    throw err;
}

// Any rows are stepped over and dropped. The count is that of the latest INSERT, UPDATE or DELETE
// completed on the connection, so after a statement such as SAVEPOINT it still describes earlier
// work.
std::int64_t Statement::run() {
    while (step()) {
    }
    return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

// Unlike a bare sqlite3_reset, this also sets the parameters back to NULL, so all of them need
// binding again before the next run.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

void Statement::fail_type(int col) const {
    const char* name = sqlite3_column_name(stmt_, col);
    throw IndexError::sqlite(std::string("Invalid column type ") + type_name(sqlite3_column_type(stmt_, col)) +
                             " at index: " + std::to_string(col) + ", name: " + (name ? name : ""));
}

// Strict read: an integer or NULL column throws instead of being converted. The length comes from
// the engine, so embedded NUL characters survive.
std::string Statement::text(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) fail_type(col);
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return std::string(p ? p : "", static_cast<std::size_t>(n));
}

// The view points into engine memory and is valid only until the statement is stepped, reset or
// released, or the column is converted to another type.
std::string_view Statement::text_view(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) fail_type(col);
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

std::optional<std::string> Statement::opt_text(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
    return text(col);
}

std::optional<std::int64_t> Statement::opt_integer(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
    return integer(col);
}

std::int64_t Statement::integer(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) fail_type(col);
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

// Integers are accepted too, so a stored 3 reads as 3.0; beyond 2^53 the result may be rounded.
// Text, blobs and NULL throw.
double Statement::real(int col) const {
    int type = sqlite3_column_type(stmt_, col);
    if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, col);
    if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, col));
    fail_type(col);
}

ColumnType Statement::type(int col) const {
    switch (sqlite3_column_type(stmt_, col)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Real;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

// Has the same lifetime limits as text_view. The engine returns a null pointer for a zero-length
// blob, which becomes an empty view.
std::string_view Statement::blob_view(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB) fail_type(col);
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

// Lets the engine convert, so an integer 42 gives "42". NULL gives an empty string, which the
// caller can tell from empty text only by checking type() first.
std::string Statement::converted_text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
}

// ---- Connection ----

void configure_engine() {
    static std::once_flag once;
    // The engine accepts this setting only before it is initialized, so this has to run before the
    // first connection is opened. It turns off memory-use statistics.
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

Connection Connection::open(const std::filesystem::path& path) {
    return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

Connection Connection::open_reader(const std::filesystem::path& path) {
    return open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

// Without the CREATE flag a missing file is an error instead of a new, empty database.
Connection Connection::open_existing(const std::filesystem::path& path) {
    return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
}

Connection Connection::open_with(const std::filesystem::path& path, int flags) {
    std::string text = path.string();
    if (!path.is_absolute())
        throw IndexError::sqlite("unable to open database file: the index path must be absolute: " + text,
                                 SQLITE_CANTOPEN);
    if (!platform::is_valid_utf8(text))
        throw IndexError::sqlite("unable to open database file: the index path is not valid UTF-8: " +
                                     platform::lossy_utf8(text),
                                 SQLITE_CANTOPEN);
    sqlite3* db = nullptr;
    // No SQLITE_OPEN_URI: the name is a plain file name. (An absolute path never begins with
    // "file:", so even an engine built to read URIs by default takes it literally.)
    int rc = sqlite3_open_v2(text.c_str(), &db, flags, nullptr);
    // A failed open usually still yields a handle. It holds the message, so the error is built
    // first and the handle closed afterwards.
    if (rc != SQLITE_OK) {
        IndexError err = engine_error(db, rc);
        sqlite3_close(db);
        throw err;
    }
    sqlite3_extended_result_codes(db, 1);
    // Waits up to 5000 milliseconds for a lock held by another connection before reporting busy.
    sqlite3_busy_timeout(db, 5000);
    try {
        return Connection(db, path);
    } catch (...) {
        // Building the Connection allocates memory and can throw; until it succeeds nothing else
        // owns the handle.
        sqlite3_close(db);
        throw;
    }
}

Connection::Connection(sqlite3* db, std::filesystem::path path)
    : db_(db), path_(std::move(path)), cache_(std::make_shared<StatementCache>()) {}

Connection::Connection(Connection&& o) noexcept
    : db_(o.db_), path_(std::move(o.path_)), cache_(std::move(o.cache_)), rank_memory_(o.rank_memory_) {
    o.db_ = nullptr;
    o.rank_memory_ = nullptr;
}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        close();
        db_ = o.db_;
        path_ = std::move(o.path_);
        cache_ = std::move(o.cache_);
        rank_memory_ = o.rank_memory_;
        o.db_ = nullptr;
        o.rank_memory_ = nullptr;
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
    if (cache_) {
        // Live statements share this object, so the flag must be lowered to stop them parking
        // handles in a cache that nobody will empty again.
        cache_->open = false;
        cache_->clear();
        cache_.reset();
    }
    // The v2 form tolerates statements that are still live: the engine postpones the real close
    // until the last of them is finalized.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    rank_memory_ = nullptr;  // freed by the engine with the connection
}

void Connection::exec(std::string_view sql) {
    // sqlite3_exec needs a NUL-terminated string, which a string_view does not promise. The text
    // may hold several statements; execution stops at the first failure, and earlier ones are not
    // undone by that alone.
    std::string owned(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw IndexError::sqlite(std::move(msg), sqlite3_extended_errcode(db_));
    }
}

bool Connection::try_exec(std::string_view sql) noexcept {
    try {
        std::string owned(sql);
        return sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    } catch (...) {
        return false;
    }
}

Statement Connection::prepare(std::string_view sql) {
    if (cache_) {
        auto it = cache_->idle.find(std::string(sql));
        if (it != cache_->idle.end()) {
            sqlite3_stmt* cached = it->second;
            // Taking the entry out gives this caller sole use of the handle. A second prepare of
            // the same text meanwhile compiles another one.
            cache_->idle.erase(it);
            return Statement(db_, cached, cache_);
        }
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), to_int_length(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        IndexError err = engine_error(db_, rc);
        sqlite3_finalize(stmt);
        throw err;
    }
    return Statement(db_, stmt, cache_);
}

// Autocommit is off exactly while a transaction is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Savepoint ----

// Outside a transaction the guard takes the write lock at once (BEGIN IMMEDIATE), waiting for
// another writer as long as the busy time-out allows. A savepoint there would begin a deferred
// transaction: its first read then pins a snapshot, and the later write fails at once with
// "database is locked" when another process wrote meanwhile.
Savepoint::Savepoint(Connection& conn, const char* name) : conn_(conn), name_(name) {
    if (conn_.in_transaction()) {
        // Compiled once per name and kept: a bulk writer opens one or two savepoints per row.
        conn_.prepare("SAVEPOINT " + name_).run();
    } else {
        conn_.exec("BEGIN IMMEDIATE");
        // Set only once BEGIN has succeeded. Guards created inside this one find a transaction
        // open and become savepoints, so their release leaves the final commit to this guard.
        outer_ = true;
    }
}

void Savepoint::release() {
    if (outer_) conn_.exec("COMMIT");
    else conn_.prepare("RELEASE " + name_).run();
    // Reached only on success. If COMMIT or RELEASE throws, the flag stays false and the
    // destructor rolls back.
    done_ = true;
}

Savepoint::~Savepoint() {
    // ROLLBACK TO undoes the changes but leaves the savepoint on the stack, hence the RELEASE
    // after it. try_exec is used because a destructor must not throw.
    if (done_) return;
    // The engine may already have rolled the whole transaction back (a full disk, an I/O error);
    // then there is nothing left to undo and these fail harmlessly.
    conn_.try_exec(outer_ ? std::string("ROLLBACK") : "ROLLBACK TO " + name_ + "; RELEASE " + name_);
}

}  // namespace vantrel::db_index
