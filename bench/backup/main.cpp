// backup-bench: times one operation and prints its seconds (and a check value) on one line.
//   backup-bench backup PROJECT BACKUPS_DIR   write_backup of the project        -> "<secs> <bytes>"
//   backup-bench import ARCHIVE DEST          import_archive into a new folder   -> "<secs>"
//   backup-bench diff OLD NEW                 diff_words of two text files       -> "<secs> <changed ops>"
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "vantrel/backup_service/archive.hpp"
#include "vantrel/backup_service/backup.hpp"
#include "vantrel/platform/memory.hpp"
#include "vantrel/snapshot_service/diff.hpp"

namespace {

std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    // Memory is held the way the application holds it (freed blocks stay in the process).
    vantrel::platform::keep_freed_memory();
    if (argc != 4) {
        std::fprintf(stderr, "usage: backup-bench backup|import|diff A B\n");
        return 2;
    }
    std::string mode = argv[1];
    try {
        if (mode == "backup") {
            auto t0 = std::chrono::steady_clock::now();
            auto w = vantrel::backup_service::write_backup(argv[2], argv[3], "Auto", "2024-07-09T08:05:03");
            std::printf("%.6f %llu\n", seconds_since(t0), static_cast<unsigned long long>(w.size_bytes));
        } else if (mode == "import") {
            auto t0 = std::chrono::steady_clock::now();
            vantrel::backup_service::import_archive(argv[2], argv[3]);
            std::printf("%.6f\n", seconds_since(t0));
        } else if (mode == "diff") {
            std::string a = slurp(argv[2]), b = slurp(argv[3]);
            auto t0 = std::chrono::steady_clock::now();
            auto ops = vantrel::snapshot_service::diff_words(a, b);
            double secs = seconds_since(t0);
            std::size_t changed = 0;
            for (const auto& op : ops) changed += op.op != vantrel::snapshot_service::DiffTag::Equal;
            std::printf("%.6f %zu\n", secs, changed);
        } else {
            std::fprintf(stderr, "backup-bench: unknown mode %s\n", mode.c_str());
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "backup-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
