// Project open and index rebuild timings over generated projects.
//   vantrel-bench-lifecycle open <project> <work>
//       cold open (empty cache: full rebuild), warm open (index current), and the sqlite3 tool
//       reading every document and importing the bodies into an FTS5 table in one transaction.
//   vantrel-bench-lifecycle rebuild <small project> <large project> <work>
//       rebuild time per document over an empty index at both sizes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "bench_timing.hpp"
#include "vantrel/db_index/index_db.hpp"
#include "vantrel/project_lifecycle/open.hpp"
#include "vantrel/project_lifecycle/rebuild.hpp"

namespace fs = std::filesystem;
using namespace vantrel;
using bench::Clock;
using bench::median;
using bench::run_quiet;
using bench::seconds_since;

namespace {

// In WAL mode SQLite keeps "-wal" and "-shm" files beside the database, so all three names go
// together and no leftover log sits next to a new file. A name that does not exist is no error for
// fs::remove, which lets the first run pass.
void remove_index(const fs::path& db) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
}

// Walks the whole project tree and matches the extension exactly. The count only labels the
// printed lines; the per-document time divides by what rebuild_index returns.
std::size_t count_documents(const fs::path& project) {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(project))
        if (e.is_regular_file() && e.path().extension() == ".md") ++n;
    return n;
}

// Hands back run_quiet's result, which cmd_open takes as seconds, or as a failure when negative.
double peer_import(const fs::path& project, const fs::path& db) {
    remove_index(db);
    std::string quoted;
    // The path goes inside an SQL string literal, where a quote is written twice: it's becomes
    // it''s.
    for (char c : project.string()) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    // fsdir and readfile come with the sqlite3 shell, not the library, so this SQL has to run
    // through the tool. fsdir also lists folders and other files, hence the LIKE filter.
    std::string sql =
        "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
        "CREATE VIRTUAL TABLE t USING fts5(ulid UNINDEXED, title, synopsis, body, "
        "tokenize = 'unicode61 remove_diacritics 2');"
        "BEGIN; INSERT INTO t(ulid, title, synopsis, body) SELECT name, name, NULL, readfile(name) FROM fsdir('" +
        quoted + "') WHERE name LIKE '%.md'; COMMIT;";
    return run_quiet({"sqlite3", db.string(), sql});
}

int cmd_open(const fs::path& project, const fs::path& work) {
    fs::create_directories(work);
    const fs::path cache = fs::absolute(work / "cache");
    const std::size_t docs = count_documents(project);
    const project_lifecycle::OpenOptions options{project_lifecycle::MergeOptions{std::chrono::milliseconds(0)}};
    std::vector<double> cold, warm, peer;
    for (int run = 0; run < 3; ++run) {
        // Emptying the cache is what makes the next open cold; it happens before the clock starts,
        // so the deletion is not timed.
        fs::remove_all(cache);
        fs::create_directories(cache);
        auto t0 = Clock::now();
        project_lifecycle::open_project(project, cache, options);
        cold.push_back(seconds_since(t0));
        // These opens reuse the cache the cold open just filled, so they must come after it in the
        // same round. Three rounds give three cold and six warm samples.
        for (int w = 0; w < 2; ++w) {
            t0 = Clock::now();
            project_lifecycle::open_project(project, cache, options);
            warm.push_back(seconds_since(t0));
        }
        double p = peer_import(project, fs::absolute(work / "peer.sqlite"));
        if (p < 0) {
            std::fprintf(stderr, "lifecycle: sqlite3 import failed\n");
            return 1;
        }
        peer.push_back(p);
    }
    const double c = median(cold), w = median(warm), p = median(peer);
    std::printf("lifecycle cold open %zu docs: %.0f ms\n", docs, c * 1000);
    std::printf("lifecycle warm open %zu docs: %.0f ms\n", docs, w * 1000);
    std::printf("lifecycle sqlite3 read and fts5 import %zu docs: %.0f ms\n", docs, p * 1000);
    // Below 1 the cold open beat the tool: 600 ms against 400 ms prints 1.50.
    std::printf("lifecycle ratio vs sqlite3: %.2f\n", c / p);
    std::printf("lifecycle warm open share of cold open: %.3f\n", w / c);
    return 0;
}

// Times only rebuild_index: clearing the old file and opening the new one come before the clock
// starts. conn goes out of scope at the end of each pass, before the next remove_index deletes its
// file.
double rebuild_per_doc(const fs::path& project, const fs::path& work) {
    const fs::path db = fs::absolute(work / "rebuild.sqlite");
    std::vector<double> per_doc;
    for (int run = 0; run < 3; ++run) {
        remove_index(db);
        auto conn = db_index::open_index(db);
        auto t0 = Clock::now();
        std::size_t files = project_lifecycle::rebuild_index(conn, project);
        // An empty project divides by 1 instead of 0. With 4000 files in 2 s the sample is 0.0005
        // s, printed as 0.500 ms.
        per_doc.push_back(seconds_since(t0) / static_cast<double>(std::max<std::size_t>(files, 1)));
    }
    return median(per_doc);
}

int cmd_rebuild(const fs::path& small, const fs::path& large, const fs::path& work) {
    fs::create_directories(work);
    const double a = rebuild_per_doc(small, work);
    const double b = rebuild_per_doc(large, work);
    std::printf("lifecycle rebuild per document at %zu docs: %.3f ms\n", count_documents(small), a * 1000);
    std::printf("lifecycle rebuild per document at %zu docs: %.3f ms\n", count_documents(large), b * 1000);
    // Near 1 means the time grows in step with the project; 0.60 ms against 0.50 ms prints 1.20.
    std::printf("lifecycle rebuild per-document ratio large vs small: %.2f\n", b / a);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // args leaves out the program name, so size 3 is the mode and two paths. Wrong usage exits
    // with 2, a failed sqlite3 import with 1.
    if (args.size() == 3 && args[0] == "open") return cmd_open(args[1], args[2]);
    if (args.size() == 4 && args[0] == "rebuild") return cmd_rebuild(args[1], args[2], args[3]);
    std::fprintf(stderr, "usage: vantrel-bench-lifecycle open <project> <work> | rebuild <small> <large> <work>\n");
    return 2;
}
