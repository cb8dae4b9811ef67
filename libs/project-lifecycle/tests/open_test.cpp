// Project open and creation over real folders and a real index.
#include "lifecycle_fixture.hpp"
#include "vantrel/db_index/index_db.hpp"
#include "vantrel/document_revision/identity.hpp"
#include <functional>
#include <map>

#include "vantrel/project_lifecycle/binder_build.hpp"
#include "vantrel/project_lifecycle/open.hpp"
#include "vantrel/snapshot_service/store.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::project_lifecycle::testing {
namespace {
using project_manager::NodeKind;

class OpenTest : public ProjectTest {
protected:
    OpenedProject open() { return open_project(root, cache, OpenOptions{MergeOptions{std::chrono::milliseconds(0)}}); }
    std::int64_t version() {
        auto conn = index();
        return db_index::schema_version(conn);
    }
    // The searchable text the index holds for a document, or "<none>".
    static std::string body_of(db_index::Connection& conn, const std::string& ulid) {
        auto st = conn.prepare("SELECT c3 FROM doc_fts_content WHERE c0 = ?1");
        st.bind(1, ulid);
        return st.step() ? st.text(0) : std::string("<none>");
    }
};

TEST_F(OpenTest, MissingSettingsFailWithTheFileErrorInside) {
    fs::path fresh = tmp.path() / "new" / "deeper";
    try {
        open_project(fresh, std::nullopt);
        FAIL();
    } catch (const ProjectError& e) {
        EXPECT_EQ(e.kind(), ProjectError::Kind::Layout);
        EXPECT_TRUE(std::string(e.what()).starts_with("Layout error: I/O error at " + (fresh / "settings.json").string() +
                                                      ": "))
            << e.what();
    }
    EXPECT_TRUE(fs::is_directory(fresh / ".vantrel"));
    EXPECT_TRUE(fs::is_directory(fresh / "Trash"));
}

// The copies of one damaged file kept beside it.
std::vector<fs::path> kept_copies(const fs::path& folder, const std::string& name) {
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with(name + ".unreadable-")) kept.push_back(e.path());
    return kept;
}

TEST_F(OpenTest, DamagedSettingsAreKeptAsideAndTheBookOpensWithDefaults) {
    write(root / "A.md", doc(id(1), "A"));
    for (const std::string damage : {std::string("{ nope"), std::string(""), std::string("{\"name\": 3}"),
                                     std::string("{\"name\": \"\xff\"}")}) {
        SCOPED_TRACE(damage);
        for (const auto& old : kept_copies(root, "settings.json")) fs::remove(old);
        write(root / "settings.json", damage);
        OpenedProject p = open();
        EXPECT_EQ(p.settings, project_manager::new_project_settings(root.filename().string()));
        ASSERT_EQ(p.layout.nodes.size(), 1u);
        std::vector<fs::path> kept = kept_copies(root, "settings.json");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read(kept[0]), damage);
        ASSERT_EQ(p.set_aside.size(), 1u);
        EXPECT_EQ(p.set_aside[0].what, SetAsideFile::What::Settings);
        EXPECT_EQ(p.set_aside[0].kept, kept[0]);
        // The defaults replaced the damaged file: the next open has nothing to tell.
        EXPECT_EQ(project_manager::load_settings(root), p.settings);
        p.index.reset();
        EXPECT_TRUE(open().set_aside.empty());
    }
}

TEST_F(OpenTest, FirstOpenDiscoversRebuildsAndStamps) {
    settings();
    write(root / "Ch 1.md", doc(id(1), "One", "alpha beta\n"));
    write(root / "Part" / "Ch 2.md", doc(id(2), "Two"));
    OpenedProject p = open();
    EXPECT_EQ(p.root, root);
    EXPECT_EQ(p.settings.name, "Novel");
    ASSERT_EQ(p.layout.nodes.size(), 2u);
    EXPECT_EQ(p.layout.rev.at(document_revision::installer_id()), 1u);
    // project.json holds what the open reported.
    EXPECT_EQ(project_manager::load_layout(root), p.layout);
    p.index.reset();
    EXPECT_EQ(version(), db_index::INDEX_SCHEMA_VERSION);
    auto conn = index();
    EXPECT_EQ(db_index::get_node(conn, id(1)).disk_path, "Ch 1.md");
    EXPECT_EQ(db_index::get_node(conn, id(2)).disk_path, "Part/Ch 2.md");
    EXPECT_TRUE(db_index::get_node_by_path(conn, "Part"));  // seeded by the alignment
    EXPECT_TRUE(fs::is_regular_file(cache / "index.sqlite"));

    // A second open with nothing changed writes nothing.
    const std::string before = read(root / "project.json");
    OpenedProject again = open();
    EXPECT_EQ(read(root / "project.json"), before);
    EXPECT_EQ(again.layout.rev, p.layout.rev);
}

// The binder tree the open builds beside the index's steps is the one built from its layout after
// it, on a first open (the index built from nothing) and on a later one.
TEST_F(OpenTest, TheBinderTreeBuiltDuringTheOpenIsTheOneBuiltAfterIt) {
    settings();
    write(root / "Ch 1.md", doc(id(1), "One", "alpha beta\n"));
    write(root / "Part" / "Ch 2.md", doc(id(2), "Two"));
    write(root / "Part" / "Deeper" / "Ch 3.md", doc(id(3), "Three \"quoted\""));
    write(root / "Untitled.md", "no front matter\n");
    write(root / "board.flow.json", "{\"canvasId\": \"" + id(4) + "\", \"name\": \"Board\"}");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first open" : "second open");
        OpenOptions options{MergeOptions{std::chrono::milliseconds(0)}};
        options.binder_root = root;
        OpenedProject p = open_project(root, cache, options);
        ASSERT_TRUE(p.binder);
        binder_model::BinderTree after = binder_model::new_node_maps(root);
        build_binder_tree(root, p.layout.nodes, after, std::nullopt);
        EXPECT_EQ(p.binder->root, after.root);
        EXPECT_EQ(p.binder->nodes, after.nodes);
        EXPECT_EQ(p.binder->children, after.children);
        EXPECT_EQ(p.binder->nodes.size(), 7u);  // two folders, four documents and the canvas
    }
}

TEST_F(OpenTest, WithoutCacheTheIndexLivesInTheProject) {
    settings();
    open_project(root, std::nullopt, OpenOptions{MergeOptions{std::chrono::milliseconds(0)}});
    EXPECT_TRUE(fs::is_regular_file(root / ".vantrel" / "index.sqlite"));
    EXPECT_EQ(index_path(root, cache), cache / "index.sqlite");
    EXPECT_EQ(index_path(root, std::nullopt), root / ".vantrel" / "index.sqlite");
}

TEST_F(OpenTest, SchemaVersionPolicy) {
    settings();
    write(root / "A.md", doc(id(1), "A"));
    fs::last_write_time(root / "A.md", fs::file_time_type::clock::now() - std::chrono::hours(1));
    layout({node(id(1), NodeKind::Document, "A.md")});
    struct Case {
        const char* name;
        bool rows;
        std::int64_t stored;
        bool rebuilt;
        std::int64_t after;
    };
    constexpr std::int64_t now = db_index::INDEX_SCHEMA_VERSION;
    for (const Case c : {Case{"fresh", false, 0, true, now}, Case{"current", true, now, false, now},
                         Case{"newer", true, now + 1, false, now}, Case{"older", true, 0, true, now},
                         Case{"the version before", true, now - 1, true, now},
                         Case{"empty but current", false, now, true, now}}) {
        SCOPED_TRACE(c.name);
        fs::remove(cache / "index.sqlite");
        fs::remove(cache / "index.sqlite-wal");
        fs::remove(cache / "index.sqlite-shm");
        {
            auto conn = index();
            if (c.rows) {
                db_index::NodeRow row;
                row.ulid = id(1);
                row.kind = "document";
                row.disk_path = "A.md";
                row.title = "stale title";
                // Recorded as derived from the file as it is, so that only the version decides.
                row.content_hash = util_io::content_hash(read(root / "A.md"));
                db_index::upsert_node(conn, row);
                db_index::set_file_stamp(conn, "A.md", util_io::file_stamp(root / "A.md"));
            }
            conn.exec("PRAGMA user_version = " + std::to_string(c.stored));
        }
        open();
        auto conn = index();
        EXPECT_EQ(db_index::schema_version(conn), c.after);
        // A rebuild re-reads the title from the file.
        EXPECT_EQ(db_index::get_node(conn, id(1)).title, c.rebuilt ? "A" : "stale title");
    }
}

TEST_F(OpenTest, BackslashPathsInTheIndexAreRepaired) {
    settings();
    write(root / "P" / "A.md", doc(id(1), "A"));
    layout({node(id(9), NodeKind::Folder, "P", {node(id(1), NodeKind::Document, "P/A.md")})});
    {
        auto conn = index();
        db_index::NodeRow row;
        row.ulid = id(1);
        row.kind = "document";
        row.disk_path = "P\\A.md";
        row.title = "A";
        db_index::upsert_node(conn, row);
        db_index::set_schema_version(conn);
    }
    open();
    auto conn = index();
    EXPECT_EQ(db_index::get_node(conn, id(1)).disk_path, "P/A.md");
}

TEST_F(OpenTest, CorruptLayoutIsKeptAsideBeforeItIsReplaced) {
    settings();
    write(root / "A.md", doc(id(1), "A"));
    for (const std::string damage : {std::string("{\"version\": 1, \"nodes\": ["), std::string("")}) {
        SCOPED_TRACE(damage);
        for (const auto& old : kept_copies(root, "project.json")) fs::remove(old);
        write(root / "project.json", damage);
        OpenedProject p = open();
        ASSERT_EQ(p.layout.nodes.size(), 1u);
        std::vector<fs::path> kept = kept_copies(root, "project.json");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read(kept[0]), damage);
        EXPECT_EQ(project_manager::load_layout(root).nodes.size(), 1u);
        // The open tells which copy it kept.
        ASSERT_EQ(p.set_aside.size(), 1u);
        EXPECT_EQ(p.set_aside[0].what, SetAsideFile::What::Binder);
        EXPECT_EQ(p.set_aside[0].kept, kept[0]);
        p.index.reset();
        EXPECT_TRUE(open().set_aside.empty());
    }
}

// The layout is read while the index is opened: a damaged project.json and a damaged index in the
// same open are both kept aside and replaced, and the next open, which reads the index's rows
// beside the merge, finds the rows the rebuild wrote.
TEST_F(OpenTest, DamagedLayoutAndDamagedIndexInOneOpenAreBothReplaced) {
    settings();
    write(root / "A.md", doc(id(1), "A"));
    write(root / "P" / "B.md", doc(id(2), "B"));
    const std::string layout_junk = "{\"version\": 1, \"nodes\": [";
    std::string index_junk;
    while (index_junk.size() < 8192) index_junk += "this is not a database, only words. ";
    write(root / "project.json", layout_junk);
    write(cache / "index.sqlite", index_junk);
    auto index_rows = [&] {
        auto conn = index();
        std::map<std::string, std::string> rows;
        for (const db_index::NodeRow& r : db_index::list_nodes(conn)) rows[r.disk_path] = r.ulid;
        return rows;
    };
    const std::map<std::string, std::string> want{{"A.md", id(1)}, {"P", ""}, {"P/B.md", id(2)}};
    {
        OpenedProject p = open();
        ASSERT_EQ(p.set_aside.size(), 1u);
        EXPECT_EQ(p.set_aside[0].what, SetAsideFile::What::Binder);
        ASSERT_EQ(kept_copies(root, "project.json").size(), 1u);
        EXPECT_EQ(read(kept_copies(root, "project.json")[0]), layout_junk);
        bool index_kept = false;
        for (const auto& e : fs::directory_iterator(cache))
            index_kept = index_kept ||
                         (e.path().filename().string().starts_with("index.sqlite.damaged-") && read(e.path()) == index_junk);
        EXPECT_TRUE(index_kept);
        EXPECT_EQ(p.layout.nodes.size(), 2u);
    }
    std::map<std::string, std::string> first = index_rows();
    ASSERT_EQ(first.size(), want.size());
    for (const auto& [path, ulid] : want) {
        SCOPED_TRACE(path);
        ASSERT_EQ(first.count(path), 1u);
        if (!ulid.empty()) EXPECT_EQ(first[path], ulid);
    }
    OpenedProject again = open();
    EXPECT_TRUE(again.set_aside.empty());
    again.index.reset();
    EXPECT_EQ(index_rows(), first);
}

TEST_F(OpenTest, DamagedSnapshotListIsRebuiltFromTheSnapshotFilesAndTold) {
    settings();
    write(root / "A.md", doc(id(1), "A"));
    const fs::path store = root / ".vantrel" / "snapshots";
    const std::string me = document_revision::installer_id();
    const std::string snap_id = me + "-01HV0000000000000000000001";
    write(store / ("2024-03-01T10-20-30-" + snap_id + ".md"), doc(id(1), "A", "Older words.\n"));
    const fs::path manifest = store / ("manifest-" + me + ".json");
    write(manifest, "{\"entries\": [");
    OpenedProject p = open();
    ASSERT_EQ(p.set_aside.size(), 1u);
    EXPECT_EQ(p.set_aside[0].what, SetAsideFile::What::Snapshots);
    EXPECT_EQ(read(p.set_aside[0].kept), "{\"entries\": [");
    EXPECT_EQ(p.set_aside[0].kept.parent_path(), store);
    auto listed = snapshot_service::list_node_snapshots(root, id(1));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, snap_id);
    EXPECT_EQ(listed[0].taken_at, "2024-03-01T10:20:30");
    EXPECT_TRUE(snapshot_service::parse_snapshot_manifest(read(manifest)));
    p.index.reset();
    EXPECT_TRUE(open().set_aside.empty());
}

TEST_F(OpenTest, CreateWritesTheProjectFilesAndRefusesAnExistingProject) {
    fs::path fresh = tmp.path() / "a" / "b" / "Book";
    OpenedProject p = create_project(fresh, "Book", std::string("es"), std::nullopt);
    EXPECT_EQ(p.settings.default_language, "es");
    EXPECT_EQ(project_manager::load_settings(fresh).name, "Book");
    EXPECT_TRUE(project_manager::load_layout(fresh).nodes.empty());
    EXPECT_TRUE(project_manager::load_layout(fresh).rev.empty());
    const std::string readme = read(fresh / "README-vantrel.txt");
    EXPECT_EQ(readme.size(), 485u);
    EXPECT_EQ(readme, kReadmeText);
    EXPECT_TRUE(fs::is_regular_file(fresh / ".vantrel" / "index.sqlite"));
    p.index.reset();
    EXPECT_EQ(create_project(tmp.path() / "c", "C", std::string(""), std::nullopt).settings.default_language, "en");

    // A folder holding either project file is refused and left as it was.
    for (const char* present : {"settings.json", "project.json"}) {
        SCOPED_TRACE(present);
        fs::path existing = tmp.path() / (std::string("existing-") + present);
        write(existing / present, "keep me");
        try {
            create_project(existing, "X", std::nullopt, std::nullopt);
            FAIL();
        } catch (const ProjectError& e) {
            EXPECT_EQ(e.kind(), ProjectError::Kind::AlreadyExists);
        }
        EXPECT_EQ(read(existing / present), "keep me");
        EXPECT_FALSE(fs::exists(existing / "README-vantrel.txt"));
        EXPECT_FALSE(fs::exists(existing / ".vantrel"));
    }
}

TEST_F(OpenTest, NewProjectOpensWithARebuild) {
    create_project(root, "Fresh", std::nullopt, cache).index.reset();
    write(root / "A.md", doc(id(1), "A"));
    {
        auto conn = index();
        EXPECT_EQ(db_index::schema_version(conn), 0);
    }
    open();
    auto conn = index();
    EXPECT_EQ(db_index::schema_version(conn), db_index::INDEX_SCHEMA_VERSION);
    EXPECT_EQ(db_index::get_node(conn, id(1)).title, "A");
}

// A document whose searchable text the index lost is given it back at open, whatever else the
// open changes in the index: nothing, a changed file it re-indexes, a new file, a row it puts back
// at its file's path, a row it brings back from the trash.
TEST_F(OpenTest, LostSearchableTextIsRestoredAtOpenWhateverElseTheOpenChanges) {
    struct Case {
        const char* name;
        std::function<void()> also;
        const char* b_body;
    };
    const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const std::vector<Case> cases = {
        {"nothing else", [] {}, "The harbour at dawn.\n"},
        {"a changed file",
         [&] {
             write(root / "B.md", doc(id(2), "B", "The lantern at noon, longer.\n"));
             fs::last_write_time(root / "B.md", an_hour_ago + std::chrono::minutes(30));
         },
         "The lantern at noon, longer.\n"},
        {"a new file", [&] { write(root / "C.md", doc(id(3), "C", "A new page.\n")); }, "The harbour at dawn.\n"},
        // The index holds A, the document that lost its text, at a path with no file: only after
        // the alignment has put its row back at A.md can its text be read again.
        {"a row at a path with no file",
         [&] {
             auto conn = index();
             conn.exec("UPDATE node SET disk_path = 'Old/A.md' WHERE ulid = '" + id(1) + "'");
         },
         "The harbour at dawn.\n"},
        // The index holds B in the trash (and so without searchable text); the alignment brings
        // its row back to the file, with an empty text row the look made before it did not see.
        {"a row brought back from the trash",
         [&] {
             auto conn = index();
             conn.exec("UPDATE node SET disk_path = 'Trash/B.md' WHERE ulid = '" + id(2) + "'");
         },
         "The harbour at dawn.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::remove_all(cache);
        fs::create_directories(root);
        fs::create_directories(cache);
        settings();
        write(root / "A.md", doc(id(1), "A", "The harbour at dusk.\n"));
        write(root / "B.md", doc(id(2), "B", "The harbour at dawn.\n"));
        for (const char* name : {"A.md", "B.md"}) fs::last_write_time(root / name, an_hour_ago);
        layout({node(id(1), NodeKind::Document, "A.md"), node(id(2), NodeKind::Document, "B.md")});
        open().index.reset();
        {
            auto conn = index();
            conn.exec("UPDATE doc_fts SET body = '' WHERE ulid = '" + id(1) + "'");
        }
        c.also();
        open().index.reset();
        auto conn = index();
        EXPECT_EQ(body_of(conn, id(1)), "The harbour at dusk.\n");
        EXPECT_EQ(body_of(conn, id(2)), c.b_body);
        EXPECT_TRUE(db_index::list_documents_without_body(conn).empty());
    }
}

// Files changed while the project was closed (a sync tool, git, another editor, or a save whose
// index rows never reached the index because the process was killed) are derived again at open;
// a file whose size and time still match what its rows recorded is not read.
TEST_F(OpenTest, FilesChangedWhileClosedAreReindexedAtOpen) {
    settings();
    const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const std::string old_a = doc(id(1), "A", "The harbour at dusk.\n");
    const std::string old_b = doc(id(2), "B", "The harbour at dawn.\n");
    write(root / "A.md", old_a);
    write(root / "B.md", old_b);
    write(root / "C.md", doc(id(3), "C", "Nothing changes here.\n"));
    for (const char* name : {"A.md", "B.md", "C.md"}) fs::last_write_time(root / name, an_hour_ago);
    layout({node(id(1), NodeKind::Document, "A.md"), node(id(2), NodeKind::Document, "B.md"),
            node(id(3), NodeKind::Document, "C.md")});
    open().index.reset();

    // A: new words of the same length, written ten minutes ago by another program.
    const std::string new_a = doc(id(1), "A", "The lantern at dusk.\n");
    ASSERT_EQ(new_a.size(), old_a.size());
    write(root / "A.md", new_a);
    fs::last_write_time(root / "A.md", an_hour_ago + std::chrono::minutes(50));
    // B: changed, then given back its old size and time, so nothing tells it apart without a read.
    const std::string new_b = doc(id(2), "B", "The lantern at dawn.\n");
    ASSERT_EQ(new_b.size(), old_b.size());
    write(root / "B.md", new_b);
    fs::last_write_time(root / "B.md", an_hour_ago);
    // C: only touched.
    fs::last_write_time(root / "C.md", an_hour_ago + std::chrono::minutes(50));

    open().index.reset();
    auto conn = index();
    EXPECT_EQ(body_of(conn, id(1)), "The lantern at dusk.\n");
    EXPECT_EQ(db_index::get_node(conn, id(1)).content_hash, util_io::content_hash(new_a));
    EXPECT_EQ(body_of(conn, id(2)), "The harbour at dawn.\n");
    EXPECT_EQ(body_of(conn, id(3)), "Nothing changes here.\n");
    // Each stamp now matches its file, so the next open reads none of them.
    for (const auto& row : db_index::list_file_stamps(conn)) {
        SCOPED_TRACE(row.disk_path);
        EXPECT_EQ(row.stamp, util_io::file_stamp(root / row.disk_path));
    }
}

TEST_F(OpenTest, DocumentStartsAreTakenFromTheRecordOnlyWhileTheFileKeepsItsStamp) {
    settings();
    const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (int n : {1, 2, 3, 4}) {
        const std::string name = std::string(1, static_cast<char>('A' + n - 1)) + ".md";
        write(root / name, doc(id(n), "Title " + std::to_string(n)));
        fs::last_write_time(root / name, an_hour_ago);
    }
    layout({node(id(1), NodeKind::Document, "A.md"), node(id(2), NodeKind::Document, "B.md"),
            node(id(3), NodeKind::Document, "C.md"), node(id(4), NodeKind::Document, "D.md")});
    auto titles = [&](OpenedProject opened) {
        binder_model::BinderTree tree = binder_model::new_node_maps(root);
        build_binder_tree(root, opened.layout.nodes, tree, std::nullopt, opened.facts.get());
        std::map<std::string, std::string> out;  // path -> id and title
        for (const auto& [ulid, n] : tree.nodes)
            out[binder_model::path_text(binder_model::node_disk_path(tree, ulid))] = ulid + " " + n.title;
        return out;
    };
    auto heads = [&] {
        auto conn = index();
        std::map<std::string, db_index::EntryHeadRow> out;
        for (auto& h : db_index::list_entry_heads(conn, EntryFactsCache::kHeadReader)) out[h.disk_path] = h;
        return out;
    };
    titles(open());
    auto first = heads();
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first["A.md"].stamp, util_io::file_stamp(root / "A.md"));
    EXPECT_EQ(first["A.md"].id, id(1));
    EXPECT_EQ(first["A.md"].title, "Title 1");

    {
        // What the record says is what a later open takes while the stamp holds: A's title here
        // (its file is not read again), B's record is of another reader and is not used.
        auto conn = index();
        conn.exec("UPDATE entry_head SET title = 'From the record' WHERE disk_path = 'A.md'");
        conn.exec("UPDATE entry_head SET reader = 0, title = 'Old reader' WHERE disk_path = 'B.md'");
    }
    // C: a new title and a new id written by another program while the project was closed.
    write(root / "C.md", doc(id(7), "Changed outside"));
    fs::last_write_time(root / "C.md", an_hour_ago + std::chrono::minutes(50));
    // D: gone.
    fs::remove(root / "D.md");
    // E: new, and written just now, so its stamp proves nothing yet.
    write(root / "E.md", doc(id(5), "Fresh"));

    auto seen = titles(open());
    EXPECT_EQ(seen["A.md"], id(1) + " From the record");
    EXPECT_EQ(seen["B.md"], id(2) + " Title 2");
    EXPECT_EQ(seen["C.md"], id(7) + " Changed outside");
    EXPECT_FALSE(seen.contains("D.md"));
    EXPECT_EQ(seen["E.md"], id(5) + " Fresh");
    auto second = heads();
    EXPECT_EQ(second["C.md"].id, id(7));
    EXPECT_EQ(second["C.md"].stamp, util_io::file_stamp(root / "C.md"));
    EXPECT_EQ(second["B.md"].title, "Title 2");
    EXPECT_FALSE(second.contains("D.md"));
    EXPECT_FALSE(second.contains("E.md"));

    // A rewritten with a new title: its size or time moves, and the file is read again.
    write(root / "A.md", doc(id(1), "Title 1 rewritten"));
    fs::last_write_time(root / "A.md", an_hour_ago + std::chrono::minutes(55));
    EXPECT_EQ(titles(open())["A.md"], id(1) + " Title 1 rewritten");
}

TEST_F(OpenTest, TemporaryFilesOfInterruptedWritesAreSweptAtOpen) {
    settings();
    write(root / "A.md", doc(id(1), "A"));
    layout({node(id(1), NodeKind::Document, "A.md")});
    const auto before = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    const std::vector<fs::path> leftovers = {root / ".~A.md.3", root / "Part" / ".~Ch 2.md.12",
                                             root / ".vantrel" / "snapshots" / ".~manifest-ABCDEFGH.json.1",
                                             cache / ".~index-note.md.4"};
    for (const auto& p : leftovers) {
        write(p, "half a write");
        fs::last_write_time(p, before);
    }
    // Not ours, or still being written by a live writer: kept.
    const std::vector<fs::path> kept = {root / ".~lock.Notes.odt#", root / "Notes.md.3"};
    for (const auto& p : kept) {
        write(p, "keep");
        fs::last_write_time(p, before);
    }
    write(root / ".~B.md.7", "a write in flight");
    open();
    for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(root / ".~B.md.7"));
}

}  // namespace
}  // namespace vantrel::project_lifecycle::testing
