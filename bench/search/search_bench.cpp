// Search and indexing benchmark over projects written by bench/make-project.
//
//   vantrel-bench-search search PROJECT WORK_DIR [LABEL]
//       indexes PROJECT, then times prefix queries through search_project (the body of the
//       search_documents command) and `rg -l -i` over the same Markdown files, taking turns; a LABEL names a
//       variant in the lines printed ("search 20000 docs prefix query median: ...").
//   vantrel-bench-search index PROJECT_SMALL PROJECT_LARGE WORK_DIR
//       times registering and indexing every document (upsert_node + update_fts_body) of each
//       project into a fresh index, and a bulk import of the same files into a bare FTS5 table
//       by the sqlite3 command-line tool; each three times, taking turns, compared by medians.
//
// Prints lines "search <figure>: <value> <unit>" and "search ratio vs <peer>: <x>".
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "vantrel/command_api/search_state.hpp"
#include "vantrel/db_index/index_db.hpp"
#include "vantrel/db_index/node_registry.hpp"

namespace fs = std::filesystem;
using namespace vantrel;
using bench::Clock;
using bench::median;
using bench::run_quiet;
using bench::seconds_since;

namespace {

struct Doc {
    std::string ulid;
    std::string title;
    std::string rel_path;
    std::string body;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The front matter of a generated document: "---", "id: ...", "title: \"...\"", "---", body.
Doc parse_doc(const fs::path& root, const fs::path& file) {
    Doc d;
    d.rel_path = fs::relative(file, root).generic_string();
    std::string text = read_file(file);
    if (text.rfind("---\n", 0) == 0) {
        auto end = text.find("\n---\n", 3);
        if (end != std::string::npos) {
            std::istringstream fm(text.substr(4, end - 3));
            for (std::string line; std::getline(fm, line);) {
                if (line.rfind("id: ", 0) == 0) d.ulid = line.substr(4);
                if (line.rfind("title: ", 0) == 0) {
                    d.title = line.substr(7);
                    if (d.title.size() >= 2 && d.title.front() == '"') d.title = d.title.substr(1, d.title.size() - 2);
                }
            }
            d.body = text.substr(end + 5);
            if (!d.body.empty() && d.body.front() == '\n') d.body.erase(0, 1);
            return d;
        }
    }
    d.body = text;
    return d;
}

std::vector<fs::path> documents_of(const fs::path& project) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(project / "Manuscript"))
        if (e.is_regular_file() && e.path().extension() == ".md") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::int64_t count_words(const std::string& s) {
    std::int64_t n = 0;
    bool in_word = false;
    for (unsigned char c : s) {
        bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
        if (!space && !in_word) ++n;
        in_word = !space;
    }
    return n;
}

// Registers and indexes every document of the project into a fresh index: reads each file,
// upserts its node row and sets its searchable body, in transactions of 500 documents.
// Returns (seconds, documents).
std::pair<double, std::size_t> build_index(const fs::path& project, const fs::path& index_path) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(index_path.string() + suffix);
    auto conn = db_index::open_index(index_path);
    auto files = documents_of(project);
    auto t0 = Clock::now();
    db_index::NodeRow folder;
    folder.ulid = "01BENCHF01DER0000000000000";
    folder.kind = "folder";
    folder.disk_path = "Manuscript";
    folder.title = "Manuscript";
    db_index::upsert_node(conn, folder);
    constexpr std::size_t kBatch = 500;
    for (std::size_t start = 0; start < files.size(); start += kBatch) {
        db_index::Savepoint batch(conn, "rebuild_batch");
        // As the project's rebuild does: the batch's bodies are written together after its rows,
        // each new document's text row once, with its body.
        db_index::PendingFtsBodies bodies;
        bodies.defer_text_rows(conn);
        for (std::size_t i = start; i < std::min(files.size(), start + kBatch); ++i) {
            Doc d = parse_doc(project, files[i]);
            db_index::NodeRow row;
            row.ulid = d.ulid;
            row.kind = "document";
            row.parent_ulid = folder.ulid;
            row.disk_path = d.rel_path;
            row.title = d.title;
            row.word_count = count_words(d.body);
            row.order_index = static_cast<std::int64_t>(i);
            db_index::upsert_node(conn, row);
            bodies.add(d.ulid, d.body);
        }
        if (!bodies.write(conn).empty()) throw std::runtime_error("search bench: a body could not be written");
        batch.release();
    }
    db_index::set_schema_version(conn);
    return {seconds_since(t0), files.size()};
}

// The same files imported by the sqlite3 tool into a bare FTS5 table in one transaction.
double peer_import(const fs::path& project, const fs::path& db_path) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path.string() + suffix);
    std::string dir = (project / "Manuscript").string();
    std::string quoted;
    for (char c : dir) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    std::string sql =
        "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -8000;"
        "CREATE VIRTUAL TABLE t USING fts5(ulid UNINDEXED, title, synopsis, body, "
        "tokenize = 'unicode61 remove_diacritics 2');"
        "BEGIN; INSERT INTO t(ulid, title, synopsis, body) SELECT name, name, NULL, readfile(name) FROM fsdir('" +
        quoted + "') WHERE name LIKE '%.md'; COMMIT;";
    return run_quiet({"sqlite3", db_path.string(), sql});
}

std::vector<std::string> sample_prefixes(const fs::path& project, std::size_t count) {
    auto files = documents_of(project);
    std::mt19937 rng(7);
    std::vector<std::string> out;
    while (out.size() < count && !files.empty()) {
        Doc d = parse_doc(project, files[rng() % files.size()]);
        std::istringstream words(d.body);
        std::vector<std::string> ws;
        for (std::string w; words >> w;)
            if (w.size() >= 5 && std::all_of(w.begin(), w.end(), [](unsigned char c) { return std::isalpha(c); }))
                ws.push_back(w);
        if (ws.empty()) continue;
        std::string w = ws[rng() % ws.size()];
        std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
        out.push_back(w.substr(0, 4));
    }
    return out;
}

// `label` names a variant ("20000 docs"): its lines are "search <label> <figure>: ..." and the
// index is built in a file of its own.
int cmd_search(const fs::path& project, const fs::path& work, const std::string& label = "") {
    fs::create_directories(work);
    auto index_path = fs::absolute(work / (label.empty() ? "search-index.sqlite" : "search-index-variant.sqlite"));
    auto [build_s, docs] = build_index(project, index_path);
    const std::string name = label.empty() ? "search" : "search " + label;
    std::printf("%s index build (%zu docs): %.2f s\n", name.c_str(), docs, build_s);

    command_api::SearchState state;
    *state.connection.lock() = db_index::open_index(index_path);
    auto prefixes = sample_prefixes(project, 40);
    // The index just built is written out now, not while the queries are timed.
    ::sync();
    std::string dir = (project / "Manuscript").string();
    // rg answers 1 when nothing matched.
    auto peer_query = [&](const std::string& p) { return run_quiet({"rg", "-l", "-i", p, dir}, 1); };
    // One warm-up pass of each, then timed passes where ours and rg's take turns, query by query,
    // as many runs each.
    for (const auto& p : prefixes) {
        command_api::search_project(state, p + "*", std::nullopt);
        peer_query(p);
    }
    std::vector<double> ours, peer;
    std::size_t hits = 0;
    for (int round = 0; round < 5; ++round)
        for (const auto& p : prefixes) {
            auto t0 = Clock::now();
            hits += command_api::search_project(state, p + "*", std::nullopt).size();
            ours.push_back(seconds_since(t0));
            double t = peer_query(p);
            if (t < 0) {
                std::fprintf(stderr, "search: rg failed\n");
                return 1;
            }
            peer.push_back(t);
        }
    double our_median = median(ours), peer_median = median(peer);
    if (label.empty()) {
        std::printf("search prefix query median (%zu docs, %zu hits/query): %.3f ms\n", docs,
                    hits / ours.size(), our_median * 1000);
    } else {
        std::printf("%s hits per query: %zu\n", name.c_str(), hits / ours.size());
        std::printf("%s prefix query median: %.3f ms\n", name.c_str(), our_median * 1000);
    }
    std::printf("%s rg -l -i median: %.1f ms\n", name.c_str(), peer_median * 1000);
    std::printf("%s ratio vs rg -l -i: %.4f\n", name.c_str(), our_median / peer_median);
    if (!label.empty()) fs::remove(index_path);
    return 0;
}

int cmd_index(const fs::path& small, const fs::path& large, const fs::path& work) {
    fs::create_directories(work);
    double per_doc[2] = {0, 0};
    double ratio_large = 0;
    int k = 0;
    for (const auto& project : {small, large}) {
        // Each side three times, taking turns, so that a slow spell of the disk does not fall on
        // one side only; the medians are compared.
        std::vector<double> ours_runs, peer_runs;
        std::size_t docs = 0;
        for (int run = 0; run < 3; ++run) {
            auto [secs, count] = build_index(project, fs::absolute(work / "index-bench.sqlite"));
            ours_runs.push_back(secs);
            docs = count;
            double peer = peer_import(project, fs::absolute(work / "peer-bench.sqlite"));
            if (peer < 0) {
                std::fprintf(stderr, "search: sqlite3 import failed\n");
                return 1;
            }
            peer_runs.push_back(peer);
        }
        const double secs = median(ours_runs), peer = median(peer_runs);
        per_doc[k] = secs / static_cast<double>(docs);
        std::printf("search indexing %zu docs: %.2f s\n", docs, secs);
        std::printf("search indexing per doc at %zu docs: %.3f ms\n", docs, per_doc[k] * 1000);
        std::printf("search sqlite3 fts5 import %zu docs: %.2f s\n", docs, peer);
        if (k == 1) ratio_large = secs / peer;
        else std::printf("search indexing %zu docs vs sqlite3 import: %.2f x\n", docs, secs / peer);
        ++k;
    }
    std::printf("search indexing per-doc growth (large vs small): %.2f x\n", per_doc[1] / per_doc[0]);
    std::printf("search ratio vs sqlite3 fts5 import: %.2f\n", ratio_large);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    db_index::configure_engine();
    try {
        std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "search" && argc == 4) return cmd_search(argv[2], argv[3]);
        if (mode == "search" && argc == 5) return cmd_search(argv[2], argv[3], argv[4]);
        if (mode == "index" && argc == 5) return cmd_index(argv[2], argv[3], argv[4]);
        std::fprintf(stderr,
                     "usage: vantrel-bench-search search PROJECT WORK_DIR [LABEL]\n"
                     "       vantrel-bench-search index PROJECT_SMALL PROJECT_LARGE WORK_DIR\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "search: %s\n", e.what());
        return 1;
    }
}
