#include <sqlite3.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "index_fixture.hpp"
#include "schema_objects.hpp"
#include "vantrel/db_index/derived_facts.hpp"

using namespace vantrel::db_index;
using namespace vantrel::db_index::testing;
using vantrel::test_support::TempDir;

TEST_F(IndexTest, NewFileHasTheWholeSchemaAndVersionZero) {
    EXPECT_EQ(rows_of(conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'doc_fts_%' "
                            "AND name <> 'sqlite_sequence' ORDER BY rowid"),
              (std::vector<std::string>{"node", "doc_fts", "node_keyword", "snapshot", "backup", "story_link",
                                        "story_relationship", "craft_link", "craft_scaffold", "text_row_deferral",
                                        "entry_head"}));
    EXPECT_EQ(rows_of(conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' "
                            "AND tbl_name NOT LIKE 'doc_fts%' ORDER BY rowid"),
              (std::vector<std::string>{"idx_node_parent", "idx_node_path", "idx_node_order", "idx_node_scope",
                                        "idx_snapshot_node", "idx_story_link_src", "idx_story_link_target",
                                        "idx_story_rel_from", "idx_story_rel_to", "idx_craft_link_target",
                                        "idx_craft_link_source", "idx_craft_scaffold_family"}));
    EXPECT_EQ(rows_of(conn, "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
              (std::vector<std::string>{"node_fts_delete", "node_fts_insert", "node_fts_trash", "node_fts_update"}));
    // section_type and the file stamp come last, after the two time columns.
    auto cols = rows_of(conn, "SELECT name FROM pragma_table_info('node')");
    ASSERT_EQ(cols.size(), 19u);
    EXPECT_EQ(cols[14], "created_at");
    EXPECT_EQ(std::vector<std::string>(cols.begin() + 16, cols.end()),
              (std::vector<std::string>{"section_type", "file_size", "file_mtime_ns"}));
    EXPECT_EQ(rows_of(conn, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(count_of(conn, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(schema_version(conn), 0);
    set_schema_version(conn);
    EXPECT_EQ(schema_version(conn), INDEX_SCHEMA_VERSION);
}

TEST_F(IndexTest, ReopeningKeepsDataAndTheVersion) {
    upsert_node(conn, make_node("A", "a.md", "Alpha"));
    update_fts_body(conn, "A", "body text");
    replace_keywords(conn, "A", {"k"});
    set_schema_version(conn);
    for (int i = 0; i < 2; ++i) {
        Connection again = open_index(path);
        EXPECT_EQ(get_node(again, "A").title, "Alpha");
        EXPECT_EQ(schema_version(again), INDEX_SCHEMA_VERSION);
        EXPECT_EQ(count_of(again, "SELECT COUNT(*) FROM node_keyword"), 1);
        EXPECT_EQ(count_of(again, "SELECT COUNT(*) FROM doc_fts WHERE body = 'body text'"), 1);
    }
}

TEST_F(IndexTest, ReopeningAnIndexThatHoldsTheSchemaWritesNothingAndAnyDriftIsRepaired) {
    auto triggers = [](Connection& c) {
        return rows_of(c, "SELECT name || ': ' || sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name");
    };
    const auto made = triggers(conn);
    auto data_version = [](Connection& c) { return count_of(c, "PRAGMA data_version"); };
    {
        // A reader's data_version moves when another connection commits: an open that writes
        // nothing leaves it where it was.
        const auto before = data_version(conn);
        Connection again = open_index(path);
        EXPECT_EQ(data_version(conn), before);
        EXPECT_EQ(triggers(again), made);
    }
    struct Drift {
        const char* what;
        const char* sql;
    };
    for (const Drift& d : {Drift{"an older trigger text",
                                 "DROP TRIGGER node_fts_insert; CREATE TRIGGER node_fts_insert AFTER INSERT ON node BEGIN "
                                 "INSERT INTO doc_fts(ulid, title, synopsis, body) VALUES (new.ulid, new.title, '', ''); END"},
                           Drift{"a missing trigger", "DROP TRIGGER node_fts_delete"},
                           Drift{"a missing index", "DROP INDEX idx_node_scope"},
                           Drift{"a deferral left behind", "INSERT INTO text_row_deferral (held) VALUES (1)"}}) {
        SCOPED_TRACE(d.what);
        conn.exec(d.sql);
        Connection again = open_index(path);
        EXPECT_EQ(triggers(again), made);
        EXPECT_EQ(count_of(again, "SELECT COUNT(*) FROM text_row_deferral"), 0);
        EXPECT_EQ(count_of(again, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_node_scope'"), 1);
    }
}

// The open compares a file with the objects it reads from the schema's text: they must be exactly
// those the engine records when it makes the schema in a new file.
TEST_F(IndexTest, TheObjectsReadFromTheSchemaTextAreThoseANewIndexHolds) {
    std::vector<std::string> held =
        rows_of(conn, "SELECT type || ' ' || name || ' ' || CASE type WHEN 'trigger' THEN sql ELSE '' END "
                      "FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
    std::vector<std::string> read;
    for (const SchemaObject& o : made_schema()) read.push_back(o.type + " " + o.name + " " + o.sql);
    std::sort(held.begin(), held.end());
    std::sort(read.begin(), read.end());
    EXPECT_EQ(read, held);
}

TEST(IndexSchema, TextsTheReaderDoesNotKnowReadAsNothing) {
    const std::string table = "CREATE TABLE IF NOT EXISTS t (a TEXT);\n";
    ASSERT_EQ(schema_objects_of(table).size(), 1u);
    for (const char* rest : {"CREATE VIEW v AS SELECT 1;", "CREATE TABLE \"q\" (a);", "CREATE TABLE main.t2 (a);",
                             "CREATE VIRTUAL TABLE r USING rtree(id, x0, x1);", "CREATE UNIQUE INDEX u ON t(a);",
                             "CREATE TABLE t3 (a)", "DROP TABLE t;", "CREATE TABLE sqlite_x (a);"}) {
        SCOPED_TRACE(rest);
        EXPECT_TRUE(schema_objects_of(table + rest).empty());
    }
}

TEST(IndexOpen, OldFileWithoutSectionTypeGainsTheNewColumnsLast) {
    TempDir dir;
    auto path = dir / "index.sqlite";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE node (ulid TEXT PRIMARY KEY NOT NULL, kind TEXT NOT NULL, parent_ulid TEXT, "
                               "disk_path TEXT NOT NULL UNIQUE, title TEXT NOT NULL DEFAULT '', synopsis TEXT, "
                               "content_hash TEXT NOT NULL DEFAULT '', word_count INTEGER NOT NULL DEFAULT 0, language TEXT, "
                               "label TEXT, status TEXT, order_index INTEGER NOT NULL DEFAULT 0, entry_type TEXT, "
                               "scope TEXT NOT NULL DEFAULT 'manuscript', created_at TEXT NOT NULL DEFAULT '', "
                               "updated_at TEXT NOT NULL DEFAULT '');"
                               "INSERT INTO node (ulid, kind, disk_path, title) VALUES ('OLD', 'document', 'old.md', 'Old');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    Connection conn = open_index(path);
    auto cols = rows_of(conn, "SELECT name FROM pragma_table_info('node')");
    ASSERT_EQ(cols.size(), 19u);
    EXPECT_EQ(std::vector<std::string>(cols.begin() + 16, cols.end()),
              (std::vector<std::string>{"section_type", "file_size", "file_mtime_ns"}));
    auto row = get_node(conn, "OLD");
    EXPECT_EQ(row.title, "Old");
    EXPECT_EQ(row.section_type, std::nullopt);
    // The old row had no text row; later updates give it one.
    upsert_node(conn, row);
    EXPECT_EQ(count_of(conn, "SELECT COUNT(*) FROM doc_fts WHERE ulid = 'OLD'"), 1);
}

TEST(IndexOpen, AColumnThatCannotBeAddedIsAMigrationError) {
    // A node table already at the engine's column limit: the column is missing and cannot be added.
    TempDir dir;
    auto path = dir / "index.sqlite";
    {
        std::string sql =
            "CREATE TABLE node (ulid TEXT PRIMARY KEY NOT NULL, kind TEXT NOT NULL, parent_ulid TEXT, "
            "disk_path TEXT NOT NULL UNIQUE, title TEXT NOT NULL DEFAULT '', synopsis TEXT, order_index INTEGER, "
            "scope TEXT";
        for (int i = 8; i < 2000; ++i) sql += ", pad" + std::to_string(i) + " TEXT";
        sql += ")";
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    try {
        open_index(path);
        FAIL() << "expected a migration error";
    } catch (const IndexError& e) {
        EXPECT_EQ(e.kind(), IndexError::Kind::Migration);
        EXPECT_EQ(std::string(e.what()).rfind("Migration error: SQLite error: too many columns on ", 0), 0u) << e.what();
    }
}

TEST(IndexOpen, RefusesPathsThatAreNotPlainAbsoluteFiles) {
    TempDir dir;
    // A relative name, or one that the engine would read as a URI with options, is never opened.
    for (std::string p : std::vector<std::string>{"index.sqlite", "file:index.sqlite?mode=memory",
                                                   "file:" + (dir / "x.sqlite").string(),
                                                   (dir / "bad\xff.sqlite").string()}) {
        SCOPED_TRACE(p);
        try {
            open_index(p);
            FAIL() << "expected a refusal";
        } catch (const IndexError& e) {
            EXPECT_EQ(e.kind(), IndexError::Kind::Sqlite);
            EXPECT_EQ(std::string(e.what()).rfind("SQLite error: unable to open database file", 0), 0u) << e.what();
        }
    }
    EXPECT_FALSE(std::filesystem::exists("index.sqlite"));
    // A folder that does not exist cannot be opened either.
    EXPECT_THROW(open_index(dir / "missing" / "index.sqlite"), IndexError);
    // An absolute path with URI-like characters is an ordinary file name.
    auto odd = dir / "a?mode=ro#x.sqlite";
    Connection c = open_index(odd);
    EXPECT_TRUE(std::filesystem::exists(odd));
}

TEST_F(IndexTest, DeletingANodeCascadesAndKeepsIncomingLinks) {
    upsert_node(conn, make_node("P", "Part", "Part", "folder"));
    upsert_node(conn, make_node("A", "Part/a.md", "A", "document", "P"));
    upsert_node(conn, make_node("B", "b.md", "B"));
    upsert_node(conn, make_node("C", "Part/c.md", "C", "document", "P"));
    for (const char* u : {"P", "B"}) update_fts_body(conn, u, "words");
    replace_keywords(conn, "P", {"k1", "k2"});
    conn.exec("INSERT INTO snapshot (id, node_ulid, created_at, file_path) VALUES ('s1', 'P', 't', 'f')");
    replace_story_links(conn, "P", {{"B", std::nullopt}});
    replace_story_links(conn, "B", {{"P", std::nullopt}});
    replace_relationships(conn, "P", {{"B", "ally", std::nullopt, std::nullopt}});
    replace_relationships(conn, "B", {{"P", "rival", std::nullopt, std::nullopt}});
    replace_craft_links(conn, "P", {{"theme", "B", "m"}});
    replace_craft_links(conn, "B", {{"theme", "P", "m"}});
    replace_craft_scaffold(conn, "P", std::pair<std::string, std::string>{"plot", "m1"});

    EXPECT_EQ(delete_node_row(conn, "P"), 1);
    EXPECT_EQ(delete_node_row(conn, "P"), 0);
    EXPECT_EQ(count_of(conn, "SELECT COUNT(*) FROM doc_fts WHERE ulid = 'P'"), 0);
    for (const char* table : {"node_keyword", "snapshot", "craft_scaffold"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(count_of(conn, std::string("SELECT COUNT(*) FROM ") + table), 0);
    }
    // Outgoing rows are gone; rows that name P as their target stay.
    EXPECT_EQ(rows_of(conn, "SELECT src_ulid || '>' || target_ulid FROM story_link"), std::vector<std::string>{"B>P"});
    EXPECT_EQ(rows_of(conn, "SELECT from_ulid || '>' || to_ulid FROM story_relationship"), std::vector<std::string>{"B>P"});
    EXPECT_EQ(rows_of(conn, "SELECT source_ulid || '>' || target_id FROM craft_link"), std::vector<std::string>{"B>P"});
    // Children lose their parent, other text rows stay.
    EXPECT_EQ(get_node(conn, "A").parent_ulid, std::nullopt);
    EXPECT_EQ(get_node(conn, "C").parent_ulid, std::nullopt);
    EXPECT_EQ(body_of("B"), "words");
}

TEST_F(IndexTest, TriggersKeepTheBodyAndFollowAUlidChange) {
    upsert_node(conn, make_node("A", "a.md", "Old title"));
    update_fts_body(conn, "A", "the kept body");
    auto row = get_node(conn, "A");
    row.title = "New title";
    row.synopsis = "A synopsis";
    row.word_count = 3;
    upsert_node(conn, row);
    EXPECT_EQ(rows_of(conn, "SELECT title || '|' || synopsis || '|' || body FROM doc_fts"),
              std::vector<std::string>{"New title|A synopsis|the kept body"});
    conn.exec("UPDATE node SET ulid = 'A2' WHERE ulid = 'A'");
    EXPECT_EQ(rows_of(conn, "SELECT ulid || '|' || body FROM doc_fts"), std::vector<std::string>{"A2|the kept body"});
}

TEST_F(IndexTest, ForeignKeysAreEnforced) {
    try {
        replace_keywords(conn, "NOPE", {"k"});
        FAIL() << "expected a foreign-key failure";
    } catch (const IndexError& e) {
        EXPECT_EQ(std::string(e.what()), "SQLite error: FOREIGN KEY constraint failed");
        EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_FOREIGNKEY);
    }
}

TEST_F(IndexTest, TextRowLookupsUseTheUlidIndex) {
    // Every body update and node trigger finds a text row by ulid; a scan there would make each
    // lookup read every body in the project.
    auto plan = rows_of(conn, "EXPLAIN QUERY PLAN SELECT id FROM doc_fts_content WHERE c0 = 'x' ORDER BY id LIMIT 1");
    ASSERT_FALSE(plan.empty());
    EXPECT_NE(plan.back().find("USING COVERING INDEX idx_doc_fts_ulid"), std::string::npos) << plan.back();
    EXPECT_EQ(rows_of(conn, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND sql LIKE '%doc_fts_content%' "
                            "ORDER BY name"),
              (std::vector<std::string>{"node_fts_delete", "node_fts_trash", "node_fts_update"}));
}

TEST_F(IndexTest, ReusedStatementsStartFreshAndNeverShareAHandle) {
    conn.exec("CREATE TABLE t (v INTEGER)");
    const char* insert = "INSERT INTO t (v) VALUES (?1)";
    const char* select = "SELECT v FROM t ORDER BY v";
    conn.prepare(insert).bind(1, std::int64_t{1}).run();
    // Taken again from the cache: its old binding is gone, so the unbound parameter is NULL.
    conn.prepare(insert).run();
    EXPECT_EQ(count_of(conn, "SELECT COUNT(*) FROM t WHERE v IS NULL"), 1);

    {
        // A statement abandoned mid-row is rewound before the next holder gets it.
        auto half = conn.prepare(select);
        ASSERT_TRUE(half.step());
    }
    // Two live statements with one text each step on their own.
    auto a = conn.prepare(select);
    auto b = conn.prepare(select);
    ASSERT_NE(a.handle(), b.handle());
    ASSERT_TRUE(a.step());
    ASSERT_TRUE(a.step());
    EXPECT_EQ(a.integer(0), 1);
    ASSERT_TRUE(b.step());
    EXPECT_EQ(b.opt_text(0), std::nullopt);
    EXPECT_FALSE(a.step());

    // The table is dropped and made again with another shape: a kept statement follows the schema.
    a = Statement();
    b = Statement();
    conn.exec("DROP TABLE t; CREATE TABLE t (w TEXT, v INTEGER)");
    conn.exec("INSERT INTO t (w, v) VALUES ('x', 7)");
    auto again = conn.prepare(select);
    ASSERT_TRUE(again.step());
    EXPECT_EQ(again.integer(0), 7);
}

TEST(IndexOpen, AStatementMayOutliveItsConnection) {
    TempDir dir("vantrel-index");
    Statement kept;
    {
        Connection conn = Connection::open(dir / "plain.sqlite");
        conn.prepare("SELECT 1").run();  // leaves an idle statement behind
        kept = conn.prepare("SELECT 2");
        Connection moved = std::move(conn);
        EXPECT_TRUE(moved.prepare("SELECT 1").step());
    }
    kept = Statement();  // finalized on its own, after the connection closed
    SUCCEED();
}

TEST_F(IndexTest, OnlyFilesOnLocalDisksAreReadThroughAMapping) {
    EXPECT_FALSE(on_local_disk("/proc/self"));
    EXPECT_FALSE(on_local_disk(path.parent_path() / "missing" / "index.sqlite"));
    const bool local = on_local_disk(path);
    EXPECT_EQ(count_of(conn, "PRAGMA mmap_size") > 0, local);
    Connection reader = open_index_reader(path);
    EXPECT_EQ(count_of(reader, "PRAGMA mmap_size") > 0, local);
}

namespace {

// Bytes of `file` that this process holds resident through its mappings of it.
std::size_t resident_through_mappings(const std::filesystem::path& file) {
    std::ifstream smaps("/proc/self/smaps");
    const std::string name = std::filesystem::canonical(file).string();
    std::size_t kib = 0;
    bool of_file = false;
    for (std::string line; std::getline(smaps, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' '))
            of_file = line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0;
        else if (of_file && line.rfind("Rss:", 0) == 0)
            kib += std::stoul(line.substr(4));
    }
    return kib * 1024;
}

// Bytes the connection's own page cache holds.
std::size_t cache_used(Connection& conn) {
    int now = 0, highest = 0;
    EXPECT_EQ(sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_USED, &now, &highest, 0), SQLITE_OK);
    return static_cast<std::size_t>(now);
}

}  // namespace

// Mapping the file afresh lets go of the pages read through the old mapping and of those in the
// connection's own cache; reads go on giving
// the same rows, through a mapping of the same size that holds only what they touch again.
TEST_F(IndexTest, MappingAfreshLetsGoOfThePagesReadBefore) {
    if (!on_local_disk(path)) GTEST_SKIP() << "a file off the local disks is not mapped";
    std::string body;
    while (body.size() < (std::size_t{256} << 10)) body += "rope harbour lantern ";
    conn.exec("BEGIN IMMEDIATE");
    for (int d = 0; d < 32; ++d) {
        const std::string ulid = "D" + std::to_string(d);
        upsert_node(conn, make_node(ulid, ulid + ".md", "Doc"));
        update_fts_body(conn, ulid, body);
    }
    conn.exec("COMMIT");
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");  // the rows in the file itself, which is what is mapped
    const auto mapped = rows_of(conn, "PRAGMA mmap_size");
    const std::string read_all = "SELECT sum(length(c3)) FROM doc_fts_content";
    const auto total = rows_of(conn, read_all);
    ASSERT_EQ(total, (std::vector<std::string>{std::to_string(32 * body.size())}));
    ASSERT_GT(resident_through_mappings(path), std::size_t{4} << 20);
    ASSERT_GT(cache_used(conn), std::size_t{2} << 20);  // the pages the writes went through

    map_afresh(conn);
    EXPECT_LT(resident_through_mappings(path), std::size_t{1} << 20);
    EXPECT_LT(cache_used(conn), std::size_t{256} << 10);
    EXPECT_EQ(rows_of(conn, "PRAGMA mmap_size"), mapped);
    EXPECT_EQ(rows_of(conn, read_all), total);
    EXPECT_GT(resident_through_mappings(path), std::size_t{4} << 20);

    // A connection that maps nothing is left so.
    conn.exec("PRAGMA mmap_size = 0");
    map_afresh(conn);
    EXPECT_EQ(rows_of(conn, "PRAGMA mmap_size"), (std::vector<std::string>{"0"}));
    EXPECT_EQ(rows_of(conn, read_all), total);
}

// Closing the index leaves no write-ahead log beside it, also while read-only connections to the
// file are still open (the engine removes the log only when the last connection closes, and a
// reader cannot); everything written is in the file after the close.
TEST(IndexClose, TheWriteAheadLogIsEmptyOrGoneAfterTheClose) {
    struct Case {
        const char* name;
        int readers;
        bool reader_has_read;
    };
    for (const Case& c : {Case{"alone", 0, false}, Case{"a reader open", 1, false}, Case{"two readers that read", 2, true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir("vantrel-index");
        const std::filesystem::path path = dir / "index.sqlite";
        const std::filesystem::path wal = path.string() + "-wal";
        Connection conn = open_index(path);
        std::vector<Connection> readers;
        for (int i = 0; i < c.readers; ++i) readers.push_back(open_index_reader(path));
        constexpr int kDocs = 400;
        for (int i = 0; i < kDocs; ++i) {
            const std::string ulid = "01J9ZQ4V7C2D8K3M5N6P7R" + std::to_string(1000 + i);
            upsert_node(conn, make_node(ulid, "c" + std::to_string(i) + ".md", "Chapter"));
            update_fts_body(conn, ulid, std::string(2000, 'a') + " harbour lighthouse " + std::to_string(i));
        }
        if (c.reader_has_read)
            for (auto& r : readers) EXPECT_EQ(count_of(r, "SELECT count(*) FROM node"), kDocs);
        ASSERT_TRUE(std::filesystem::exists(wal));
        ASSERT_GT(std::filesystem::file_size(wal), 0u);

        close_index(conn);
        EXPECT_EQ(conn.handle(), nullptr);
        std::error_code ec;
        const auto left = std::filesystem::file_size(wal, ec);
        EXPECT_TRUE(ec || left == 0) << left << " bytes of log left";

        readers.clear();
        Connection again = open_index(path);
        EXPECT_EQ(count_of(again, "SELECT count(*) FROM node"), kDocs);
        EXPECT_EQ(count_of(again, "SELECT count(*) FROM doc_fts WHERE doc_fts MATCH 'lighthouse'"), kDocs);
    }
}

// Another process writing to the index when the project closes: the close does not wait for it
// and leaves the log, which the next close cuts.
TEST(IndexClose, AnotherWriterDoesNotHoldUpTheClose) {
    TempDir dir("vantrel-index");
    const std::filesystem::path path = dir / "index.sqlite";
    const std::filesystem::path wal = path.string() + "-wal";
    Connection conn = open_index(path);
    upsert_node(conn, make_node("01J9ZQ4V7C2D8K3M5N6P7R1000", "c.md", "Chapter"));
    Connection writer = open_index(path);
    writer.exec("BEGIN IMMEDIATE");
    const auto start = std::chrono::steady_clock::now();
    close_index(conn);
    // Well under the five seconds a statement waits for the lock.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    writer.exec("ROLLBACK");
    ASSERT_TRUE(std::filesystem::exists(wal));
    EXPECT_GT(std::filesystem::file_size(wal), 0u);
    close_index(writer);
    std::error_code ec;
    const auto left = std::filesystem::file_size(wal, ec);
    EXPECT_TRUE(ec || left == 0) << left << " bytes of log left";
    Connection again = open_index(path);
    EXPECT_EQ(count_of(again, "SELECT count(*) FROM node"), 1);
}

// The loose readers for files other tools write: a column's storage class, a blob's bytes, any
// value as the engine's text; and a file opened for writing only when it already exists.
TEST(IndexOpen, LooseReadersAndOpeningOnlyAnExistingFile) {
    TempDir dir("vantrel-index");
    EXPECT_THROW(Connection::open_existing(dir / "missing.sqlite"), IndexError);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.sqlite"));
    { Connection::open(dir / "loose.sqlite").exec("CREATE TABLE t (v)"); }
    Connection conn = Connection::open_existing(dir / "loose.sqlite");
    const std::string bytes("\0\x01\xff", 3);
    conn.prepare("INSERT INTO t (v) VALUES (?1)").bind_blob(1, bytes).run();
    conn.exec("INSERT INTO t (v) VALUES (42), (2.5), ('w'), (NULL)");
    struct Row {
        ColumnType type;
        std::string text;
    } rows[] = {
        {ColumnType::Blob, bytes}, {ColumnType::Integer, "42"}, {ColumnType::Real, "2.5"},
        {ColumnType::Text, "w"},   {ColumnType::Null, ""},
    };
    auto st = conn.prepare("SELECT v FROM t ORDER BY rowid");
    for (const auto& r : rows) {
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.type(0), r.type) << r.text;
        if (r.type == ColumnType::Blob) EXPECT_EQ(st.blob_view(0), bytes);
        else EXPECT_THROW(st.blob_view(0), IndexError) << r.text;
        EXPECT_EQ(st.converted_text(0), r.text);  // last: the conversion may change the stored type
    }
    EXPECT_FALSE(st.step());
}
