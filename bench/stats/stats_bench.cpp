// stats: the statistics of a whole manuscript (project.json read, every document read and parsed,
// plain text extracted, every figure and the word frequency counted) against `wc -w` over the
// same document files. The peer's time includes starting its process; ours runs in this one.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "vantrel/statistics/statistics.hpp"

// POSIX leaves this declaration to the program; run_wc passes it on so that wc inherits this
// process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sorts its own copy. The index is the upper middle: 7 values give v[3], the fourth smallest, and
// 4 values give v[2]. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Answers wc's exit status, or -1 when it could not be started or was ended by a signal. The
// argument array points into the strings of `files`, so they must stay unchanged until the spawn
// returns.
int run_wc(const std::vector<std::string>& files) {
    std::vector<char*> argv{const_cast<char*>("wc"), const_cast<char*>("-w")};
    for (const auto& f : files) argv.push_back(const_cast<char*>(f.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only descriptor 1 is redirected, so wc's own error messages still reach the terminal.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, "wc", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vantrel-bench-stats PROJECT_DIR\n");
        return 2;
    }
    fs::path root = argv[1];
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root / "Manuscript"))
        if (e.path().extension() == ".md") files.push_back(e.path().string());
    // Directory iteration has no specified order; sorting gives wc the same argument order on each
    // machine.
    std::sort(files.begin(), files.end());

    const int runs = 7;
    std::vector<double> mine, peer;
    vantrel::statistics::ProjectStatistics s;
    for (int r = 0; r < runs; ++r) {
        auto t0 = Clock::now();
        // Each run overwrites `s`, so the word and document counts printed below come from the
        // last one.
        s = vantrel::statistics::compute_statistics(root, std::nullopt, {}, false);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    for (int r = 0; r < runs; ++r) {
        auto t0 = Clock::now();
        // The timed span covers the spawn, the counting and the wait for the exit.
        if (run_wc(files) != 0) {
            std::fprintf(stderr, "stats: wc -w failed\n");
            return 1;
        }
        peer.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const double a = median(mine), b = median(peer);
    std::printf("stats statistics of %llu words in %llu documents: %.1f ms\n",
                static_cast<unsigned long long>(s.word_count), static_cast<unsigned long long>(s.document_count), a);
    std::printf("stats wc -w over the same files: %.1f ms\n", b);
    // Above 1 means the statistics took longer than wc: 300 ms against 150 ms prints 2.00.
    std::printf("stats ratio vs wc -w: %.2f\n", a / b);
    std::printf("stats under one second: %s\n", a < 1000.0 ? "yes" : "no");
    return 0;
}
