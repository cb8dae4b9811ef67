/*
 * Covers the thesaurus from source file to lookup. The source is gzip-compressed text with one
 * JSON object per line, which becomes a list of SourceEntry and then two SQLite tables: senses for
 * the fields of a sense and relations for its synonyms and antonyms. A sense's position in its
 * entry is its sense_idx, which ties the two together. Lookups go through one shared connection
 * that is reopened when the file changes, and an installer calls close_thesaurus() before it
 * replaces the file.
 */
#include "vantrel/language_packs/thesaurus.hpp"

#include <zlib.h>

#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "vantrel/db_index/sqlite.hpp"
#include "vantrel/language_packs/json_reader.hpp"
#include "vantrel/language_packs/pack_status.hpp"
#include "vantrel/platform/utf8.hpp"

namespace vantrel::language_packs {

namespace fs = std::filesystem;

// ---- source ----

namespace {

std::string gunzip_first_member(std::string_view in) {
    auto io = [](const char* text) { return PackError::io(PackKind::Thesaurus, text); };
    // Ten bytes is the fixed part of a gzip header: two magic bytes, then the method, where 8 is
    // deflate. Testing it here gives input that is not gzip the header message.
    if (in.size() < 10 || static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b ||
        in[2] != 8)
        throw io("invalid gzip header");
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw io("invalid gzip header");
    // Releases the zlib state on the return and on each throw below.
    std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&z, [](z_stream* s) { inflateEnd(s); });
    std::string out;
    char buf[64 * 1024];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    for (;;) {
        // The output buffer is emptied into out each round, so inflate() always starts with room
        // to write.
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        int rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
        if (rc == Z_STREAM_END) return out;  // bytes after the first member are ignored
        if (rc == Z_DATA_ERROR) {
            // Z_DATA_ERROR covers checksum, header and stream damage alike; zlib's message text is
            // what tells them apart.
            std::string_view msg = z.msg ? z.msg : "";
            if (msg == "incorrect data check" || msg == "incorrect length check")
                throw io("corrupt gzip stream does not have a matching checksum");
            if (msg.find("header") != std::string_view::npos) throw io("invalid gzip header");
            throw io("corrupt deflate stream");
        }
        // A truncated file shows up as a round without progress once the input is used up. This
        // has to be tested before the next line, which lets Z_BUF_ERROR pass and would loop
        // forever.
        if (rc == Z_BUF_ERROR && z.avail_in == 0) throw io("incomplete deflate stream");
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw io("corrupt deflate stream");
    }
}

// Moves the strings out, so the node must not be read afterwards. A wrong element is reported at
// its own position, not at the array's.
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

// An explicit null gives the same result as a missing member.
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

// All four members are optional and unknown ones are ignored. null is accepted for pos and
// definition, but not for the two lists, which must be arrays if present.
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

// A line needs a "word", while "senses" may be missing and then gives an entry without senses. The
// order of the senses is kept because their position is stored later as sense_idx.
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
    // There is no member to point at, so the error gives the end of the object.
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
        // A last line without a line break moves the position to the end of the text, which ends
        // the loop.
        pos = nl == std::string::npos ? text.size() : nl + 1;
        ++line_no;
        // Has to come before parsing, because the JSON reader copies high bytes unchecked.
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

using db_index::Connection;
using db_index::IndexError;
using db_index::Statement;

// The engine's failures carry its text; the packs report them as their own.
template <class F>
auto sqlite_call(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const IndexError& e) {
        throw PackError::sqlite(e.detail());
    }
}

Statement& bind_opt(Statement& st, int i, const std::optional<std::string>& s) { return st.bind(i, s); }

}  // namespace

// Expects no database at the path. The tables are created only if missing, so rows would be added
// to those of an existing file; the installer deletes leftovers first.
void build_thesaurus_db(const fs::path& path, const std::vector<SourceEntry>& entries) {
    std::error_code ec;
    fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::create_directories(parent, ec);
    if (ec) throw PackError::io(PackKind::Thesaurus, ec.message());
    sqlite_call([&] {
        Connection db = Connection::open(fs::absolute(path));
        db.exec(
            "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
            "CREATE TABLE IF NOT EXISTS senses (word TEXT NOT NULL, sense_idx INTEGER NOT NULL, pos TEXT, definition TEXT);"
            "CREATE TABLE IF NOT EXISTS relations (word TEXT NOT NULL, related TEXT NOT NULL, pos TEXT, kind TEXT NOT NULL,"
            " sense_idx INTEGER NOT NULL DEFAULT 0);");
        // One savepoint around all inserts spares a commit per row.
        db_index::Savepoint tx(db, "thesaurus_build");
        {
            // The inner block ends both statements before the savepoint is released and the
            // indexes are built.
            auto senses = db.prepare("INSERT INTO senses (word, sense_idx, pos, definition) VALUES (?1, ?2, ?3, ?4)");
            auto relations =
                db.prepare("INSERT INTO relations (word, related, pos, kind, sense_idx) VALUES (?1, ?2, ?3, ?4, ?5)");
            // A reset keeps the bound values, but each insert binds all its parameters again, so
            // nothing carries over from the row before.
            auto run = [](Statement& st) {
                st.run();
                st.reset();
            };
            for (const SourceEntry& e : entries) {
                for (std::size_t s = 0; s < e.senses.size(); ++s) {
                    const SourceSense& sense = e.senses[s];
                    // A sense without either field gets no row here. Its relations still carry its
                    // index, which is why a lookup collects indexes from both tables.
                    if (sense.pos || sense.definition) {
                        senses.bind(1, e.word).bind(2, static_cast<std::int64_t>(s));
                        bind_opt(senses, 3, sense.pos);
                        bind_opt(senses, 4, sense.definition);
                        run(senses);
                    }
                    auto add = [&](const std::vector<std::string>& words, const char* kind) {
                        for (const std::string& r : words) {
                            // Drops empty words and the word itself. The comparison is exact, so
                            // "Run" stays as a relation of "run".
                            if (r.empty() || r == e.word) continue;
                            relations.bind(1, e.word).bind(2, r);
                            bind_opt(relations, 3, sense.pos);
                            relations.bind(4, kind).bind(5, static_cast<std::int64_t>(s));
                            run(relations);
                        }
                    };
                    add(sense.synonyms, "syn");
                    add(sense.antonyms, "ant");
                }
            }
        }
        tx.release();
        // Building the indexes after the inserts is cheaper than updating them row by row. NOCASE
        // has to match the collation in the lookup queries, or SQLite could not use them.
        db.exec(
            "CREATE INDEX IF NOT EXISTS idx_word ON relations(word COLLATE NOCASE);"
            "CREATE INDEX IF NOT EXISTS idx_senses_word ON senses(word COLLATE NOCASE);");
    });
}

bool ThesaurusResult::has_relations() const {
    for (const ThesaurusSense& s : senses)
        if (s.has_relations()) return true;
    return false;
}

namespace {

// The statements of a lookup, prepared once per opened thesaurus.
struct LookupStatements {
    // open_thesaurus() fills these by position, so the order here and there must agree.
    Statement indexes, spelling, sense, synonyms, antonyms;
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
    // Declared before the statements, so it is destroyed after them; members go in reverse order.
    Connection db;
    LookupStatements st;
};

// Guards g_open and the use of its statements, so lookups run one at a time.
std::mutex g_open_mutex;
std::unique_ptr<OpenThesaurus> g_open;

// An inode number can be reused after a file is deleted, so size and modification time, down to
// the nanosecond, must match as well.
bool same_file(const OpenThesaurus& o, const fs::path& path, const struct stat& s) {
    return o.path == path && o.dev == s.st_dev && o.ino == s.st_ino && o.size == s.st_size &&
           o.mtime.tv_sec == s.st_mtim.tv_sec && o.mtime.tv_nsec == s.st_mtim.tv_nsec;
}

std::unique_ptr<OpenThesaurus> open_thesaurus(const fs::path& path, const struct stat& s) {
    return sqlite_call([&] {
        Connection db = Connection::open_existing(fs::absolute(path));
        // UNION removes indexes found in both tables. NOCASE folds ASCII letters alone, so "Ära"
        // does not match "ära". The "related <> ?1" filter is exact and drops the word as it was
        // asked, which the builder could not know when the stored spelling differs.
        LookupStatements st{
            db.prepare("SELECT DISTINCT sense_idx FROM relations WHERE word = ?1 COLLATE NOCASE\n"
                       "         UNION\n"
                       "         SELECT DISTINCT sense_idx FROM senses WHERE word = ?1 COLLATE NOCASE\n"
                       "         ORDER BY sense_idx"),
            db.prepare("SELECT word FROM relations WHERE word = ?1 COLLATE NOCASE LIMIT 1"),
            db.prepare("SELECT pos, definition FROM senses WHERE word = ?1 COLLATE NOCASE AND sense_idx = ?2 LIMIT 1"),
            db.prepare("SELECT DISTINCT related FROM relations WHERE word = ?1 COLLATE NOCASE AND kind = 'syn' AND "
                       "sense_idx = ?2 AND related <> ?1"),
            db.prepare("SELECT DISTINCT related FROM relations WHERE word = ?1 COLLATE NOCASE AND kind = 'ant' AND "
                       "sense_idx = ?2 AND related <> ?1"),
        };
        return std::unique_ptr<OpenThesaurus>(
            new OpenThesaurus{path, s.st_dev, s.st_ino, s.st_size, s.st_mtim, std::move(db), std::move(st)});
    });
}

// Leaves the statement ready for the next lookup whatever happened in this one.
struct Reset {
    Statement& st;
    ~Reset() { st.reset(); }
};

bool text_or_null(db_index::ColumnType t) { return t == db_index::ColumnType::Text || t == db_index::ColumnType::Null; }

// Collects the sense indexes first and then queries the details of each. A word that is not found
// gives a result without senses, not an error. Failures while reading indexes or relations reach
// the caller, while those for the spelling and the sense fields are absorbed.
ThesaurusResult lookup_open(OpenThesaurus& o, const std::string& word) {
    ThesaurusResult out;
    out.word = word;

    std::vector<std::int64_t> indexes;
    {
        Reset r{o.st.indexes};
        r.st.bind(1, word);
        // An index that is not stored as an integer counts as 0.
        while (r.st.step())
            indexes.push_back(r.st.type(0) == db_index::ColumnType::Integer ? r.st.integer(0) : 0);
    }
    {
        // The stored spelling is a nicety: a failure to read it keeps the word as asked.
        Reset r{o.st.spelling};
        try {
            // Asking for "paris" answers "Paris" if that is the stored form. The query looks in
            // relations alone, so a word that has just sense rows keeps the spelling as asked.
            if (r.st.bind(1, word).step() && r.st.type(0) == db_index::ColumnType::Text) out.word = r.st.text(0);
        } catch (const IndexError&) {
        }
    }
    for (std::int64_t idx : indexes) {
        ThesaurusSense sense;
        {
            Reset r{o.st.sense};
            try {
                if (r.st.bind(1, word).bind(2, idx).step()) {
                    const auto tp = r.st.type(0), td = r.st.type(1);
                    // A value of another type costs the sense both fields.
                    if (text_or_null(tp) && text_or_null(td)) {
                        sense.pos = r.st.opt_text(0);
                        sense.definition = r.st.opt_text(1);
                    }
                }
            } catch (const IndexError&) {
                // As an absent row: the sense keeps its relations without its fields.
            }
        }
        // The same steps serve both kinds, each statement paired with the list it fills.
        for (auto [stmt, list] : {std::pair{&o.st.synonyms, &sense.synonyms}, {&o.st.antonyms, &sense.antonyms}}) {
            Reset r{*stmt};
            r.st.bind(1, word).bind(2, idx);
            while (r.st.step()) list->push_back(r.st.converted_text(0));
        }
        out.senses.push_back(std::move(sense));
    }
    return out;
}

}  // namespace

// Checks the file on each call, so a replaced database is noticed without a signal from the
// installer.
ThesaurusResult lookup_in_db(const fs::path& path, const std::string& word) {
    std::lock_guard lock(g_open_mutex);
    struct stat s{};
    if (::stat(path.c_str(), &s) != 0) g_open.reset();  // the open below answers SQLite's own error
    if (!g_open || !same_file(*g_open, path, s)) {
        // Dropped before the new one is opened: if that throws, g_open is left empty and the next
        // lookup tries again.
        g_open.reset();
        g_open = open_thesaurus(path, s);
    }
    try {
        return sqlite_call([&] { return lookup_open(*g_open, word); });
    } catch (...) {
        g_open.reset();  // a connection that failed once is not trusted with the next lookup
        throw;
    }
}

// Waits for a running lookup through the mutex. Paths are compared as given, so the caller has to
// pass the same form of the path that the lookups use.
void close_thesaurus(const fs::path& path) {
    std::lock_guard lock(g_open_mutex);
    if (g_open && g_open->path == path) g_open.reset();
}

}  // namespace vantrel::language_packs
