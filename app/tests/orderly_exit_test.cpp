// What a save leaves to background work must be on disk once the process has ended in an orderly
// way: the test driver's end of input is such an end, as closing the window is. Each test runs a
// real driver process, lets it end, and reads what it left behind.
#include <gtest/gtest.h>

#include <map>

#include "driver_process.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/db_index/index_db.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/project_lifecycle/cache.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/project_manager/settings.hpp"
#include "vantrel/snapshot_service/store.hpp"
#include "vantrel/util_io/util_io.hpp"

using namespace vantrel;
using nlohmann::json;
namespace fs = std::filesystem;
namespace dio = document_io;

namespace {

std::string doc_id(int n) {
    std::string digits = std::to_string(n);
    return "01J9ZQ4V7C2D8K3M5N6P7R" + std::string(4 - digits.size(), '0') + digits;
}

std::string chapter(int n) { return "c" + std::to_string(n) + ".md"; }

void make_project(const fs::path& root, int count) {
    fs::create_directories(root);
    test_support::write_file(root / ".vantrel-id-EXITTEST", "");
    project_manager::ProjectLayout layout = project_manager::default_project_layout();
    for (int i = 0; i < count; ++i) {
        dio::DocumentMeta m;
        m.id = doc_id(i);
        m.title = "Chapter";
        test_support::write_file(root / chapter(i), dio::render_front_matter(m, "The harbour was quiet.\n"));
        layout.nodes.push_back(
            project_manager::ProjectNode{m.id, project_manager::NodeKind::Document, chapter(i), {}, std::nullopt});
    }
    project_manager::save_project_layout(root, layout);
    project_manager::save_settings(root, project_manager::new_project_settings("Exit"));
}

json save(int n, const std::string& body, const std::string& expected) {
    return {{"cmd", "write_document_cmd"},
            {"args",
             {{"args",
               {{"path", chapter(n)},
                {"meta", {{"id", doc_id(n)}, {"title", "Chapter"}}},
                {"body", body},
                {"expected_hash", expected}}}}}};
}

struct OrderlyExit : ::testing::Test {
    test_support::TempDir dir{"vantrel-exit"};
    fs::path data = dir.path() / "data";
    fs::path root = dir.path() / "Exit.vantrel";

    std::vector<json> run(const std::vector<json>& requests) {
        test_support::DriverProcess driver(data, dir.path(), "driver", requests);
        EXPECT_TRUE(driver.started());
        auto answers = driver.wait();
        EXPECT_TRUE(driver.exited_cleanly());
        return answers;
    }
    fs::path cache() {
        auto c = project_lifecycle::project_cache_dir(data / "com.vantrel.app", root);
        EXPECT_TRUE(c);
        return c.value_or(fs::path());
    }
};

}  // namespace

// The last saves before the end of input answer at once and leave their index rows to a
// background task; the rows are in the index file when the process is gone, without any open.
TEST_F(OrderlyExit, IndexRowsOfTheLastSavesAreWrittenBeforeTheProcessEnds) {
    ASSERT_TRUE(fs::exists(test_support::invoke_path())) << test_support::invoke_path() << " is not built";
    constexpr int kDocs = 30;
    make_project(root, kDocs);
    std::vector<json> requests{{{"cmd", "open_project_cmd"}, {"args", {{"path", root.string()}}}}};
    for (int i = 0; i < kDocs; ++i)
        requests.push_back(save(i, "The lighthouse keeper " + std::to_string(i) + " climbed.\n",
                                util_io::content_hash(test_support::read_file(root / chapter(i)))));
    auto answers = run(requests);
    ASSERT_EQ(answers.size(), requests.size());
    for (const auto& a : answers) ASSERT_TRUE(a.contains("ok")) << a.dump();

    auto conn = db_index::open_index(cache() / "index.sqlite");
    for (int i = 0; i < kDocs; ++i) {
        SCOPED_TRACE(chapter(i));
        auto st = conn.prepare("SELECT c3 FROM doc_fts_content WHERE c0 = ?1");
        st.bind(1, doc_id(i));
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text(0), "The lighthouse keeper " + std::to_string(i) + " climbed.\n");
    }
}

// The index's write-ahead log is cut short when the process ends, after searches that read the
// index side by side with extra connections: no log as large as the index stays in the cache.
TEST_F(OrderlyExit, TheIndexLeavesNoWriteAheadLogBehind) {
    ASSERT_TRUE(fs::exists(test_support::invoke_path())) << test_support::invoke_path() << " is not built";
    make_project(root, 200);
    auto answers = run({{{"cmd", "open_project_cmd"}, {"args", {{"path", root.string()}}}},
                        {{"cmd", "search_documents"}, {"args", {{"query", "harbour"}}}},
                        {{"cmd", "search_documents"}, {"args", {{"query", "qui*"}}}}});
    ASSERT_EQ(answers.size(), 3u);
    for (const auto& a : answers) ASSERT_TRUE(a.contains("ok")) << a.dump();
    EXPECT_EQ(answers[1]["ok"].size(), 50u);
    const fs::path wal = cache() / "index.sqlite-wal";
    std::error_code ec;
    const auto left = fs::file_size(wal, ec);
    EXPECT_TRUE(ec || left == 0) << left << " bytes of log left in " << wal;
    auto conn = db_index::open_index(cache() / "index.sqlite");
    auto st = conn.prepare("SELECT count(*) FROM doc_fts WHERE doc_fts MATCH 'harbour'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.integer(0), 200);
}

// Every save that changed a document records its automatic snapshot, also in a burst of saves
// that ends with the end of input: the snapshots still queued are recorded before the process goes.
TEST_F(OrderlyExit, EveryAutomaticSnapshotOfABurstOfSavesIsRecorded) {
    ASSERT_TRUE(fs::exists(test_support::invoke_path())) << test_support::invoke_path() << " is not built";
    constexpr int kDocs = 400;
    make_project(root, kDocs);
    std::vector<json> requests{{{"cmd", "open_project_cmd"}, {"args", {{"path", root.string()}}}}};
    for (int i = 0; i < kDocs; ++i)
        requests.push_back(save(i, "Draft " + std::to_string(i) + ".\n",
                                util_io::content_hash(test_support::read_file(root / chapter(i)))));
    auto answers = run(requests);
    ASSERT_EQ(answers.size(), requests.size());
    for (const auto& a : answers) ASSERT_TRUE(a.contains("ok")) << a.dump();

    std::map<std::string, int> autos;
    for (const auto& e : snapshot_service::load_snapshot_entries(snapshot_service::snapshots_dir(root)))
        if (e.kind == snapshot_service::SnapshotKind::Auto) ++autos[e.node_ulid];
    ASSERT_EQ(autos.size(), static_cast<std::size_t>(kDocs));
    for (int i = 0; i < kDocs; ++i) {
        SCOPED_TRACE(chapter(i));
        EXPECT_EQ(autos[doc_id(i)], 1);
        auto kept = snapshot_service::list_node_snapshots(root, doc_id(i));
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_NE(snapshot_service::read_snapshot_body(root, kept[0].id).find("Draft " + std::to_string(i) + "."),
                  std::string::npos);
    }
}
