// Times the project upload and the pull of a project as cloud sync runs them: one copy job of the
// rclone daemon with the transfer's filter rules, followed until it ends with the application's
// status polls (at most 0.5 s apart).
//
// usage: cloud-sync-bench DATA_DIR PROJECT REMOTE_DIR DOWNLOAD_DIR
// prints "upload <seconds>" and "download <seconds>".
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "vantrel/cloud_sync/rules.hpp"
#include "vantrel/rclone/calls.hpp"
#include "vantrel/rclone/engine.hpp"

namespace fs = std::filesystem;
using namespace vantrel;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: cloud-sync-bench DATA_DIR PROJECT REMOTE_DIR DOWNLOAD_DIR\n");
        return 2;
    }
    const fs::path data = argv[1], project = argv[2], remote = argv[3], download = argv[4];
    fs::create_directories(data);
    std::ofstream(data / "rclone.conf") << "[bench]\ntype = alias\nremote = " << remote.string() << "\n";
    rclone::RcloneConfig cfg = rclone::pinned_config();
    cfg.data_dir = data;
    rclone::RcloneEngine engine(cfg);
    try {
        engine.start();
        rclone::RcClient client = rclone::RcClient::from_engine(engine);
        using clock = std::chrono::steady_clock;
        const auto poll = std::chrono::milliseconds(500);
        auto t0 = clock::now();
        auto job = rclone::rc_sync_copy(client, project.string(), "bench:Novel/", cloud_sync::upload_filter_rules());
        auto up = rclone::wait_job(client, job, poll, std::chrono::seconds(300));
        auto t1 = clock::now();
        job = rclone::rc_sync_copy(client, "bench:Novel", download.string(), cloud_sync::pull_filter_rules());
        auto down = rclone::wait_job(client, job, poll, std::chrono::seconds(600));
        auto t2 = clock::now();
        engine.stop();
        if (!up.success || !down.success) {
            std::fprintf(stderr, "cloud-sync-bench: a copy failed: %s %s\n", up.error.c_str(), down.error.c_str());
            return 1;
        }
        std::printf("upload %.6f\ndownload %.6f\n", std::chrono::duration<double>(t1 - t0).count(),
                    std::chrono::duration<double>(t2 - t1).count());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cloud-sync-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
