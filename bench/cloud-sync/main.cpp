// Times the project upload and the pull of a project as cloud sync runs them: the upload is one
// copy job of the rclone daemon with the upload's filter rules, followed until it ends with the
// application's status polls; the download is the pull the application runs (one copy job with
// the pull's rules, its status and progress polls, then the check for settings.json).
//
// usage: cloud-sync-bench DATA_DIR PROJECT REMOTE_DIR DOWNLOAD_DIR
//   prints "upload <seconds>" and "download <seconds>".
// usage: cloud-sync-bench --rules upload|pull
//   prints that transfer's filter rules, one a line, for the same run on the command line.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "vantrel/cloud_sync/host.hpp"
#include "vantrel/cloud_sync/remote.hpp"
#include "vantrel/cloud_sync/rules.hpp"
#include "vantrel/rclone/calls.hpp"
#include "vantrel/rclone/engine.hpp"

namespace fs = std::filesystem;
using namespace vantrel;

namespace {

// The pull's host: its progress events go nowhere, and nothing else is asked of it.
class QuietHost : public cloud_sync::SyncHost {
public:
    void emit_event(const std::string&, nlohmann::ordered_json) override {}
    std::optional<fs::path> project_cache_dir(const fs::path&) override { return std::nullopt; }
    void record_own_write(const fs::path&, const std::string&) override {}
    void reload_binder(const fs::path&) override {}
    std::string installation_id() override { return "BENCHAAA"; }
    void spawn(std::function<void()> task) override { task(); }
    void back_up_before_restore(const fs::path&) override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--rules") == 0) {
        const bool upload = std::strcmp(argv[2], "upload") == 0;
        for (const auto& r : upload ? cloud_sync::upload_filter_rules() : cloud_sync::pull_filter_rules())
            std::printf("%s\n", r.c_str());
        return 0;
    }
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
        QuietHost host;
        auto down = cloud_sync::pull_project(client, host, "bench:Novel", download, std::chrono::seconds(600));
        auto t2 = clock::now();
        engine.stop();
        if (!up.success || down.kind != cloud_sync::PullResult::Kind::Done) {
            std::fprintf(stderr, "cloud-sync-bench: a copy failed: %s %s\n", up.error.c_str(), down.message.c_str());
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
