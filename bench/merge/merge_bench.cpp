// merge: the line merge of two edited copies of a 20,000-word chapter (one paragraph per line,
// edits scattered over both copies, a few of them overlapping) against `git merge-file -p --diff3`
// on the same three files. Both sides read the three files and write the merged text; the peer's
// time includes starting its process, ours runs in this one. Each run writes its output to a new
// file: rewriting the last run's file in place makes ext4 push the old blocks out when it is
// closed, a flush whose cost follows the disk's other traffic rather than the merge. Also reports
// whether the outputs agree (every line ends in a line feed here, so the marker rule makes no
// difference).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vantrel/document_io/merge.hpp"
#include "vantrel/platform/memory.hpp"
#include "vantrel/util_io/util_io.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string slurp(const fs::path& p) { return vantrel::util_io::read_whole_file(p); }

// One write of the whole text, as git's output reaches its file.
void spit(const fs::path& p, const std::string& s) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    for (std::size_t at = 0; at < s.size();) {
        ssize_t n = ::write(fd, s.data() + at, s.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::vector<std::string> dictionary() {
    std::vector<std::string> words;
    std::ifstream in("/usr/share/dict/words");
    for (std::string w; std::getline(in, w);)
        if (!w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
            words.push_back(w);
    if (words.empty()) words = {"harbour", "lantern", "gull", "rope", "tide", "boat", "quay", "mist"};
    return words;
}

// Paragraphs of 40 to 160 words, separated by blank lines, 20,000 words in all.
std::vector<std::string> chapter(std::mt19937& rng, const std::vector<std::string>& words) {
    std::vector<std::string> lines;
    int left = 20000;
    while (left > 0) {
        int n = std::min(left, 40 + static_cast<int>(rng() % 121));
        std::string p;
        for (int i = 0; i < n; ++i) p += (i ? " " : "") + words[rng() % words.size()];
        lines.push_back(p + ".\n");
        lines.push_back("\n");
        left -= n;
    }
    return lines;
}

std::string join(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int run_git(const fs::path& dir) {
    const char* argv[] = {"git", "merge-file", "-p", "--diff3", "-L", "ours", "-L", "original", "-L", "theirs",
                          "ours.md", "base.md", "theirs.md", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, "git.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int rc = posix_spawnp(&pid, "git", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    // Memory is held the way the application holds it (freed blocks stay in the process).
    vantrel::platform::keep_freed_memory();
    fs::path dir = argc > 1 ? argv[1] : fs::temp_directory_path() / "vantrel-bench-merge";
    fs::create_directories(dir);
    std::mt19937 rng(11);
    auto words = dictionary();
    std::vector<std::string> base = chapter(rng, words);
    std::vector<std::string> ours = base, theirs = base;
    const std::size_t n = base.size();
    // Every 10th paragraph edited on one side or the other; every 50th on both (a conflict).
    for (std::size_t i = 0; i < n; i += 2) {
        std::size_t para = i / 2;
        if (para % 50 == 7) {
            ours[i] = "Ours rewrote this paragraph.\n";
            theirs[i] = "Theirs rewrote it differently.\n";
        } else if (para % 10 == 3) {
            ours[i] = "An edit on our side. " + ours[i];
        } else if (para % 10 == 8) {
            theirs[i] = theirs[i].substr(0, theirs[i].size() / 2) + " (cut there).\n";
        }
    }
    ours.insert(ours.begin() + static_cast<long>(n / 3), {"A new paragraph of ours.\n", "\n"});
    theirs.erase(theirs.begin() + static_cast<long>(2 * n / 3), theirs.begin() + static_cast<long>(2 * n / 3 + 2));
    spit(dir / "base.md", join(base));
    spit(dir / "ours.md", join(ours));
    spit(dir / "theirs.md", join(theirs));

    // Turns with the peer: ours, git, ours, git, ... and the median of each.
    const int runs = 30;
    std::vector<double> mine, peer;
    std::string merged;
    for (int r = 0; r < runs; ++r) {
        fs::remove(dir / "ours.out");
        auto t0 = Clock::now();
        auto m = vantrel::document_io::merge_text_three_way(slurp(dir / "base.md"), slurp(dir / "ours.md"),
                                                           slurp(dir / "theirs.md"));
        spit(dir / "ours.out", m.text);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        merged = std::move(m.text);
        fs::remove(dir / "git.out");
        t0 = Clock::now();
        int rc = run_git(dir);
        peer.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (rc < 0) {
            std::fprintf(stderr, "merge: git merge-file could not be run\n");
            return 1;
        }
    }
    const double a = median(mine), b = median(peer);
    std::printf("merge three-way merge of 20000 words (%zu lines): %.3f ms\n", n, a);
    std::printf("merge git merge-file --diff3: %.3f ms\n", b);
    std::printf("merge ratio vs git merge-file: %.3f\n", a / b);
    std::printf("merge output same as git merge-file: %s\n", merged == slurp(dir / "git.out") ? "yes" : "no");
    return 0;
}
