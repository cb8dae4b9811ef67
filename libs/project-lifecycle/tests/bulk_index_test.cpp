// A rebuild writes each batch's searchable bodies together after its rows. The index it leaves
// must be the one that writing every body right after its document's rows leaves: the same text
// rows under the same rowids, the same terms at the same places, the same rows everywhere else.
#include <chrono>
#include <unordered_set>

#include "lifecycle_fixture.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/project_lifecycle/align.hpp"
#include "vantrel/project_lifecycle/file_index.hpp"
#include "vantrel/project_lifecycle/rebuild.hpp"

namespace vantrel::project_lifecycle::testing {
namespace {

// The rows of a query whose columns are all quote()d, each row one text.
std::vector<std::string> rows_of(db_index::Connection& conn, const std::string& sql, int columns) {
    auto st = conn.prepare(sql);
    std::vector<std::string> out;
    while (st.step()) {
        std::string line;
        for (int c = 0; c < columns; ++c) line += st.text(c) + "|";
        out.push_back(std::move(line));
    }
    return out;
}

// Each body written right after its document's rows: the alignment, then every file it left,
// one index_file each.
void index_one_by_one(db_index::Connection& conn, const fs::path& root) {
    const std::vector<LayoutEntry> entries = layout_entries(project_manager::load_layout(root));
    std::unordered_set<std::string> already;
    conn.exec("BEGIN IMMEDIATE");
    align_index_with_layout(conn, root, entries, &already);
    align_parents_with_layout(conn, entries);
    conn.exec("COMMIT");
    std::vector<fs::path> files;
    collect_indexable_files(root, files);
    const LayoutIds ids = layout_ids_of(entries);
    conn.exec("BEGIN IMMEDIATE");
    for (const fs::path& file : files) {
        if (already.contains(platform::path_to_text(file.lexically_relative(root)))) continue;
        try {
            index_file(conn, root, file, ids);
        } catch (const RebuildError&) {
        }
    }
    conn.exec("COMMIT");
}

class BulkIndexTest : public ProjectTest {};

TEST_F(BulkIndexTest, RebuildLeavesTheIndexThatOneByOneWritingLeaves) {
    settings();
    // More documents than one batch holds, so bodies are written at a batch's end and at the last.
    const char* words[] = {"harbour", "lantern", "ÉCLAIR", "naïve", "storm", "quiet", "the", "ledger", "über", "rope"};
    std::vector<project_manager::ProjectNode> chapter;
    for (int n = 0; n < 300; ++n) {
        std::string body;
        for (int w = 0; w < 40; ++w) body += std::string(words[(n * 7 + w * 3) % 10]) + (w % 9 == 8 ? ".\n" : " ");
        const std::string path = "Draft/Scene " + std::to_string(n) + ".md";
        const std::string extra = n % 5 == 0 ? "synopsis: Storm number " + std::to_string(n) + "\n" : "";
        write(root / path, doc(id(1000 + n), "Scene " + std::to_string(n), body, extra));
        // Every third scene is left out of the layout: the rebuild's scan indexes it, not the alignment.
        if (n % 3 != 0) chapter.push_back(node(id(1000 + n), project_manager::NodeKind::Document, path));
    }
    // A document whose body is empty, one without front matter, one that claims another's id, and
    // story-bible documents with keywords.
    write(root / "Draft" / "Empty.md", doc(id(2), "Empty", ""));
    write(root / "Draft" / "Bare.md", "# Bare heading\nstorm over the harbour\n");
    write(root / "Draft" / "Twin.md", doc(id(1001), "Twin", "a twin of the lantern\n"));
    write(root / "StoryBible" / "Ann.md",
          doc(id(3), "Ann", "Ann keeps the ledger.\n", "type: character\ntags:\n  - sailor\n  - harbour\n"));
    write(root / "StoryBible" / "Port.md", doc(id(4), "Port", "Lanterns on the quay.\n", "type: place\n"));
    layout({node(id(1), project_manager::NodeKind::Folder, "Draft", chapter),
            node(id(3), project_manager::NodeKind::Document, "StoryBible/Ann.md")});

    auto bulk = index();
    rebuild_index(bulk, root);
    auto one_by_one = db_index::open_index(cache / "reference.sqlite");
    index_one_by_one(one_by_one, root);

    // Files without an id of their own get a fresh one on each side: rows are named by their path.
    const std::string path_of = "(SELECT disk_path FROM node AS p WHERE p.ulid = ";
    const std::vector<std::pair<std::string, int>> queries = {
        {"SELECT quote(rowid), quote(" + path_of + "ulid)), quote(title), quote(synopsis), quote(body) FROM doc_fts "
         "ORDER BY rowid",
         5},
        {"SELECT quote(disk_path), quote(kind), quote(" + path_of + "parent_ulid)), quote(title), quote(synopsis), "
         "quote(content_hash), quote(word_count), quote(scope), quote(length(ulid)) FROM node ORDER BY disk_path",
         9},
        {"SELECT quote(" + path_of + "node_ulid)), quote(keyword) FROM node_keyword ORDER BY 1, 2", 2},
        // Every term of the full-text index with the row, column and place it stands at.
        {"SELECT quote(term), quote(doc), quote(col), quote(offset) FROM temp.vocab ORDER BY term, doc, col, offset", 4},
        {"SELECT quote(rowid), quote(snippet(doc_fts, 3, '[', ']', '...', 8)) FROM doc_fts "
         "WHERE doc_fts MATCH 'lant* OR eclair' ORDER BY rank, rowid",
         2},
    };
    for (db_index::Connection* conn : {&bulk, &one_by_one})
        conn->exec("CREATE VIRTUAL TABLE temp.vocab USING fts5vocab(main, doc_fts, 'instance')");
    for (const auto& [sql, columns] : queries) {
        const std::vector<std::string> expected = rows_of(one_by_one, sql, columns);
        EXPECT_FALSE(expected.empty()) << sql;
        const std::vector<std::string> got = rows_of(bulk, sql, columns);
        ASSERT_EQ(got.size(), expected.size()) << sql;
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << sql;
    }
    // The bodies really are in: a word found only in a body, and in the scene the scan indexed.
    auto st = bulk.prepare("SELECT count(*) FROM doc_fts WHERE doc_fts MATCH 'ledger' AND ulid = ?1");
    st.bind(1, id(1000));
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.integer(0), 1);
    // The full-text index agrees with its stored text.
    bulk.exec("INSERT INTO doc_fts(doc_fts, rank) VALUES ('integrity-check', 0)");
}

// A rebuild writes each row's parent link and file stamp with the row itself. They must be the
// links and stamps the updates of old, one per row after the rows, would give: a parent link for
// every row whose binder parent has a row (folders, documents, an image and a canvas, nested), none
// where the parent has no row or the entry sits at the top, and the stamp of each file as read.
TEST_F(BulkIndexTest, RebuildWritesTheParentLinksAndStampsTheUpdatesWouldGive) {
    settings();
    using project_manager::NodeKind;
    write(root / "Part" / "Chapter" / "One.md", doc(id(10), "One"));
    write(root / "Part" / "Chapter" / "map.png", "not really a picture");
    write(root / "Part" / "Chapter" / "Plan.flow.json", R"({"header": {"canvasId": ")" + id(12) + R"(", "name": "Plan"}})");
    write(root / "Part" / "Two.md", doc(id(13), "Two"));
    write(root / "Loose.md", doc(id(14), "Loose"));
    write(root / "Top.md", doc(id(15), "Top"));
    write(root / "Notes.md", doc(id(16), "Notes"));
    // Its own front matter names another id: the layout's id decides, and the layout's parent.
    write(root / "Claims.md", doc(id(18), "Claims"));
    layout({node(id(1), NodeKind::Folder, "Part",
                 {node(id(2), NodeKind::Folder, "Part/Chapter",
                       {node(id(10), NodeKind::Document, "Part/Chapter/One.md"),
                        node(id(11), NodeKind::Image, "Part/Chapter/map.png"),
                        node(id(12), NodeKind::Canvas, "Part/Chapter/Plan.flow.json")}),
                  node(id(13), NodeKind::Document, "Part/Two.md"),
                  node(id(19), NodeKind::Document, "Part/Missing.md"),
                  node(id(17), NodeKind::Document, "Claims.md")}),
            // A folder that is not on disk has no row: its child stays at the top level.
            node(id(3), NodeKind::Folder, "Gone", {node(id(14), NodeKind::Document, "Loose.md")}),
            node(id(15), NodeKind::Document, "Top.md", {node(id(16), NodeKind::Document, "Notes.md")})});

    // Every file but one was written an hour ago; the one just written gets no stamp (it proves nothing yet).
    for (const char* rel : {"Part/Chapter/One.md", "Part/Chapter/map.png", "Part/Chapter/Plan.flow.json", "Part/Two.md",
                            "Loose.md", "Top.md", "Claims.md"})
        fs::last_write_time(root / rel, fs::file_time_type::clock::now() - std::chrono::hours(1));

    auto conn = index();
    rebuild_index(conn, root);
    const std::vector<std::pair<int, std::optional<std::string>>> expected = {
        {1, std::nullopt}, {2, id(1)},  {10, id(2)},        {11, id(2)},  {12, id(2)},
        {13, id(1)},       {17, id(1)}, {14, std::nullopt}, {15, std::nullopt}, {16, id(15)}};
    for (const auto& [n, parent] : expected) EXPECT_EQ(db_index::get_node(conn, id(n)).parent_ulid, parent) << n;
    EXPECT_FALSE(db_index::find_node(conn, id(3)));
    EXPECT_FALSE(db_index::find_node(conn, id(19)));
    // Nothing is left for the update of each entry's parent link to change.
    for (const LayoutEntry& e : layout_entries(project_manager::load_layout(root)))
        EXPECT_EQ(db_index::set_node_parent(conn, e.ulid, e.parent_ulid), 0) << e.path;
    // Each file's row holds the stamp of the file it was read from.
    const std::vector<db_index::FileStampRow> stamps = db_index::list_file_stamps(conn);
    EXPECT_EQ(stamps.size(), 8u);
    for (const db_index::FileStampRow& row : stamps) {
        if (row.disk_path == "Notes.md") EXPECT_FALSE(row.stamp);
        else EXPECT_EQ(row.stamp, util_io::file_stamp(root / row.disk_path)) << row.disk_path;
    }
}

}  // namespace
}  // namespace vantrel::project_lifecycle::testing
