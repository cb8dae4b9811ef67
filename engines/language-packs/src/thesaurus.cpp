#include "vantrel/language_packs/thesaurus.hpp"

#include <sqlite3.h>
#include <zlib.h>

#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "vantrel/language_packs/json_reader.hpp"
#include "vantrel/language_packs/pack_status.hpp"
#include "vantrel/platform/utf8.hpp"

namespace vantrel::language_packs {

namespace fs = std::filesystem;

// ---- source ----

namespace {

std::string gunzip_first_member(std::string_view in) {
    auto io = [](const char* text) { return PackError::io(PackKind::Thesaurus, text); };
    if (in.size() < 10 || static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b ||
        in[2] != 8)
        throw io("invalid gzip header");
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw io("invalid gzip header");
    std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&z, [](z_stream* s) { inflateEnd(s); });
    std::string out;
    char buf[64 * 1024];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        int rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
        if (rc == Z_STREAM_END) return out;  // bytes after the first member are ignored
        if (rc == Z_DATA_ERROR) {
            std::string_view msg = z.msg ? z.msg : "";
            if (msg == "incorrect data check" || msg == "incorrect length check")
                throw io("corrupt gzip stream does not have a matching checksum");
            if (msg.find("header") != std::string_view::npos) throw io("invalid gzip header");
            throw io("corrupt deflate stream");
        }
        if (rc == Z_BUF_ERROR && z.avail_in == 0) throw io("incomplete deflate stream");
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw io("corrupt deflate stream");
    }
}

std::vector<std::string> string_array(JsonValue& v) {
    if (v.type != JsonValue::Type::Array) type_error(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.items.size());
    for (JsonValue& s : v.items) {
        if (s.type != JsonValue::Type::String) type_error(s, "a string");
        out.push_back(std::move(s.string));
    }
    return out;
}

std::optional<std::string> optional_string(JsonValue& v) {
    if (v.type == JsonValue::Type::Null) return std::nullopt;
    if (v.type != JsonValue::Type::String) type_error(v, "a string");
    return std::move(v.string);
}

// Marks a listed member as seen; a second one is an error.
void once(bool& seen, const std::string& key, const JsonValue& v) {
    if (seen) throw JsonReadError("duplicate field `" + key + "`" + at(v.begin));
    seen = true;
}

SourceSense read_sense(JsonValue& v) {
    if (v.type != JsonValue::Type::Object) type_error(v, "struct JsonlSense");
    SourceSense s;
    bool pos = false, def = false, syn = false, ant = false;
    for (auto& [key, val] : v.members) {
        if (key == "pos") {
            once(pos, key, val);
            s.pos = optional_string(val);
        } else if (key == "definition") {
            once(def, key, val);
            s.definition = optional_string(val);
        } else if (key == "synonyms") {
            once(syn, key, val);
            s.synonyms = string_array(val);
        } else if (key == "antonyms") {
            once(ant, key, val);
            s.antonyms = string_array(val);
        }
    }
    return s;
}

}  // namespace

SourceEntry parse_source_line(std::string_view line) {
    JsonValue v = read_json(line);
    if (v.type != JsonValue::Type::Object) type_error(v, "struct JsonlEntry");
    SourceEntry e;
    bool word = false, senses = false;
    for (auto& [key, val] : v.members) {
        if (key == "word") {
            once(word, key, val);
            if (val.type != JsonValue::Type::String) type_error(val, "a string");
            e.word = std::move(val.string);
        } else if (key == "senses") {
            once(senses, key, val);
            if (val.type != JsonValue::Type::Array) type_error(val, "a sequence");
            for (JsonValue& s : val.items) e.senses.push_back(read_sense(s));
        }
    }
    if (!word) throw JsonReadError("missing field `word`" + at(v.end));
    return e;
}

std::vector<SourceEntry> read_thesaurus_source(std::string_view compressed) {
    const std::string text = gunzip_first_member(compressed);
    std::vector<SourceEntry> out;
    std::uint64_t line_no = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        ++line_no;
        if (!platform::utf8::valid(line)) throw PackError::io(PackKind::Thesaurus, "stream did not contain valid UTF-8");
        line = platform::utf8::trim(line);  // also drops the "\r" of a "\r\n" ending
        if (line.empty()) continue;
        try {
            out.push_back(parse_source_line(line));
        } catch (const JsonReadError& e) {
            throw PackError::json_line(line_no, e.what());
        }
    }
    return out;
}

// ---- SQLite ----

namespace {

struct Db {
    sqlite3* db = nullptr;
    ~Db() {
        if (db) sqlite3_close_v2(db);
    }
    [[noreturn]] void fail() const { throw PackError::sqlite(db ? sqlite3_errmsg(db) : "out of memory"); }
    void exec(const char* sql) const {
        char* err = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : sqlite3_errmsg(db);
            sqlite3_free(err);
            throw PackError::sqlite(msg);
        }
    }
};

struct Stmt {
    sqlite3_stmt* st = nullptr;
    ~Stmt() { sqlite3_finalize(st); }
};

void prepare(const Db& db, const char* sql, Stmt& out) {
    if (sqlite3_prepare_v2(db.db, sql, -1, &out.st, nullptr) != SQLITE_OK) db.fail();
}

int bind_text(sqlite3_stmt* st, int i, const std::string& s) {
    return sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}
int bind_opt(sqlite3_stmt* st, int i, const std::optional<std::string>& s) {
    return s ? bind_text(st, i, *s) : sqlite3_bind_null(st, i);
}

std::string column_text(sqlite3_stmt* st, int col) {
    const unsigned char* p = sqlite3_column_text(st, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st, col))) : std::string();
}

}  // namespace

void build_thesaurus_db(const fs::path& path, const std::vector<SourceEntry>& entries) {
    std::error_code ec;
    fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::create_directories(parent, ec);
    if (ec) throw PackError::io(PackKind::Thesaurus, ec.message());
    Db db;
    if (sqlite3_open_v2(path.c_str(), &db.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) db.fail();
    db.exec(
        "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
        "CREATE TABLE IF NOT EXISTS senses (word TEXT NOT NULL, sense_idx INTEGER NOT NULL, pos TEXT, definition TEXT);"
        "CREATE TABLE IF NOT EXISTS relations (word TEXT NOT NULL, related TEXT NOT NULL, pos TEXT, kind TEXT NOT NULL,"
        " sense_idx INTEGER NOT NULL DEFAULT 0);");
    db.exec("BEGIN DEFERRED");
    try {
        Stmt senses, relations;
        prepare(db, "INSERT INTO senses (word, sense_idx, pos, definition) VALUES (?1, ?2, ?3, ?4)", senses);
        prepare(db, "INSERT INTO relations (word, related, pos, kind, sense_idx) VALUES (?1, ?2, ?3, ?4, ?5)", relations);
        auto run = [&](sqlite3_stmt* st) {
            if (sqlite3_step(st) != SQLITE_DONE) db.fail();
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
        };
        for (const SourceEntry& e : entries) {
            for (std::size_t s = 0; s < e.senses.size(); ++s) {
                const SourceSense& sense = e.senses[s];
                if (sense.pos || sense.definition) {
                    bind_text(senses.st, 1, e.word);
                    sqlite3_bind_int64(senses.st, 2, static_cast<sqlite3_int64>(s));
                    bind_opt(senses.st, 3, sense.pos);
                    bind_opt(senses.st, 4, sense.definition);
                    run(senses.st);
                }
                auto add = [&](const std::vector<std::string>& words, const char* kind) {
                    for (const std::string& r : words) {
                        if (r.empty() || r == e.word) continue;
                        bind_text(relations.st, 1, e.word);
                        bind_text(relations.st, 2, r);
                        bind_opt(relations.st, 3, sense.pos);
                        sqlite3_bind_text(relations.st, 4, kind, -1, SQLITE_STATIC);
                        sqlite3_bind_int64(relations.st, 5, static_cast<sqlite3_int64>(s));
                        run(relations.st);
                    }
                };
                add(sense.synonyms, "syn");
                add(sense.antonyms, "ant");
            }
        }
    } catch (...) {
        sqlite3_exec(db.db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    if (sqlite3_exec(db.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::string msg = sqlite3_errmsg(db.db);
        sqlite3_exec(db.db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw PackError::sqlite(msg);
    }
    db.exec(
        "CREATE INDEX IF NOT EXISTS idx_word ON relations(word COLLATE NOCASE);"
        "CREATE INDEX IF NOT EXISTS idx_senses_word ON senses(word COLLATE NOCASE);");
}

bool ThesaurusResult::has_relations() const {
    for (const ThesaurusSense& s : senses)
        if (s.has_relations()) return true;
    return false;
}

namespace {

// The statements of a lookup, prepared once per opened thesaurus.
struct LookupStatements {
    Stmt indexes, spelling, sense, synonyms, antonyms;
};

// One connection kept open between lookups: the word menu asks several times a second while the
// writer moves through the text. It is keyed by the file's identity, so an install that renames a
// new database over the old one (or a removal) is seen at the next lookup.
struct OpenThesaurus {
    fs::path path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    Db db;
    LookupStatements st;
};

std::mutex g_open_mutex;
std::unique_ptr<OpenThesaurus> g_open;

bool same_file(const OpenThesaurus& o, const fs::path& path, const struct stat& s) {
    return o.path == path && o.dev == s.st_dev && o.ino == s.st_ino && o.size == s.st_size &&
           o.mtime.tv_sec == s.st_mtim.tv_sec && o.mtime.tv_nsec == s.st_mtim.tv_nsec;
}

std::unique_ptr<OpenThesaurus> open_thesaurus(const fs::path& path, const struct stat& s) {
    auto o = std::make_unique<OpenThesaurus>();
    o->path = path;
    o->dev = s.st_dev;
    o->ino = s.st_ino;
    o->size = s.st_size;
    o->mtime = s.st_mtim;
    if (sqlite3_open_v2(path.c_str(), &o->db.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) o->db.fail();
    sqlite3_busy_timeout(o->db.db, 5000);
    prepare(o->db,
            "SELECT DISTINCT sense_idx FROM relations WHERE word = ?1 COLLATE NOCASE\n"
            "         UNION\n"
            "         SELECT DISTINCT sense_idx FROM senses WHERE word = ?1 COLLATE NOCASE\n"
            "         ORDER BY sense_idx",
            o->st.indexes);
    prepare(o->db, "SELECT word FROM relations WHERE word = ?1 COLLATE NOCASE LIMIT 1", o->st.spelling);
    prepare(o->db, "SELECT pos, definition FROM senses WHERE word = ?1 COLLATE NOCASE AND sense_idx = ?2 LIMIT 1",
            o->st.sense);
    prepare(o->db,
            "SELECT DISTINCT related FROM relations WHERE word = ?1 COLLATE NOCASE AND kind = 'syn' AND sense_idx = ?2 "
            "AND related <> ?1",
            o->st.synonyms);
    prepare(o->db,
            "SELECT DISTINCT related FROM relations WHERE word = ?1 COLLATE NOCASE AND kind = 'ant' AND sense_idx = ?2 "
            "AND related <> ?1",
            o->st.antonyms);
    return o;
}

// Leaves the statement ready for the next lookup whatever happened in this one.
struct Reset {
    sqlite3_stmt* st;
    ~Reset() {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
};

ThesaurusResult lookup_open(OpenThesaurus& o, const std::string& word) {
    ThesaurusResult out;
    out.word = word;
    const Db& db = o.db;

    std::vector<std::int64_t> indexes;
    {
        Reset r{o.st.indexes.st};
        if (bind_text(r.st, 1, word) != SQLITE_OK) db.fail();
        for (;;) {
            int rc = sqlite3_step(r.st);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) db.fail();
            indexes.push_back(sqlite3_column_int64(r.st, 0));
        }
    }
    {
        Reset r{o.st.spelling.st};
        if (bind_text(r.st, 1, word) == SQLITE_OK && sqlite3_step(r.st) == SQLITE_ROW &&
            sqlite3_column_type(r.st, 0) == SQLITE_TEXT)
            out.word = column_text(r.st, 0);
    }
    for (std::int64_t idx : indexes) {
        ThesaurusSense sense;
        {
            Reset r{o.st.sense.st};
            if (bind_text(r.st, 1, word) == SQLITE_OK && sqlite3_bind_int64(r.st, 2, idx) == SQLITE_OK &&
                sqlite3_step(r.st) == SQLITE_ROW) {
                const int tp = sqlite3_column_type(r.st, 0), td = sqlite3_column_type(r.st, 1);
                // A value of another type costs the sense both fields.
                if ((tp == SQLITE_TEXT || tp == SQLITE_NULL) && (td == SQLITE_TEXT || td == SQLITE_NULL)) {
                    if (tp == SQLITE_TEXT) sense.pos = column_text(r.st, 0);
                    if (td == SQLITE_TEXT) sense.definition = column_text(r.st, 1);
                }
            }
        }
        for (auto [stmt, list] : {std::pair{o.st.synonyms.st, &sense.synonyms}, {o.st.antonyms.st, &sense.antonyms}}) {
            Reset r{stmt};
            if (bind_text(r.st, 1, word) != SQLITE_OK || sqlite3_bind_int64(r.st, 2, idx) != SQLITE_OK) db.fail();
            for (;;) {
                int rc = sqlite3_step(r.st);
                if (rc == SQLITE_DONE) break;
                if (rc != SQLITE_ROW) db.fail();
                list->push_back(column_text(r.st, 0));
            }
        }
        out.senses.push_back(std::move(sense));
    }
    return out;
}

}  // namespace

ThesaurusResult lookup_in_db(const fs::path& path, const std::string& word) {
    std::lock_guard lock(g_open_mutex);
    struct stat s{};
    if (::stat(path.c_str(), &s) != 0) g_open.reset();  // the open below answers SQLite's own error
    if (!g_open || !same_file(*g_open, path, s)) {
        g_open.reset();
        g_open = open_thesaurus(path, s);
    }
    try {
        return lookup_open(*g_open, word);
    } catch (...) {
        g_open.reset();  // a connection that failed once is not trusted with the next lookup
        throw;
    }
}

void close_thesaurus(const fs::path& path) {
    std::lock_guard lock(g_open_mutex);
    if (g_open && g_open->path == path) g_open.reset();
}

}  // namespace vantrel::language_packs
