/*
 * Builds what an engine test combines: a configuration over a data folder, archive bytes, a local
 * HTTP server that hands them out, and scripts or a version.json planted in the folder. A test can
 * register an archive with put, give the address from url to the configuration, and read requests
 * afterwards to see which paths were fetched. The handler runs on the server's threads while the
 * test calls from its own, so the file map and the request log share one mutex.
 */
#pragma once
// Shared pieces of the engine tests: an engine over a temporary data folder, a loopback file server
// for downloads, and ZIP archives built on the spot.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <zip.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/rclone/engine.hpp"

namespace vantrel::rclone::testing {

inline RcloneConfig config_for(const std::filesystem::path& data_dir) {
    RcloneConfig c;
    c.data_dir = data_dir;
    c.version = "v1.74.3";
    c.url = "http://127.0.0.1:1/unused.zip";
    c.sha256 = "";
    c.startup_timeout = std::chrono::milliseconds(15000);
    return c;
}

/// Serves registered files on 127.0.0.1 and records every requested path.
class FileServer {
public:
    FileServer() {
        server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(mu_);
            // Recorded before the lookup, so paths answered with 404 are in the log too, and a
            // path fetched twice appears twice.
            requests_.push_back(req.path);
            auto it = files_.find(req.path);
            if (it == files_.end()) {
                res.status = 404;
                res.set_content("not found", "text/plain");
                return;
            }
            res.set_content(it->second, "application/zip");
        });
        // The system picks a free port, so tests running side by side do not collide. Binding
        // before the thread starts means port_ is settled before url can read it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~FileServer() {
        // stop makes listen_after_bind return, which is what lets join finish; joining first would
        // wait forever.
        server_.stop();
        thread_.join();
    }
    void put(const std::string& path, std::string bytes) {
        std::lock_guard lk(mu_);
        files_[path] = std::move(bytes);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<std::string> requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::map<std::string, std::string> files_;
    std::vector<std::string> requests_;
};

/// A ZIP archive (in memory) with the given entries.
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    test_support::TempDir dir("vantrel-zip");
    const auto path = dir.path() / "a.zip";
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& [name, data] : entries) {
        // A name ending in a slash becomes a directory entry, and its data is ignored.
        if (name.ends_with("/")) {
            zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        // The final 0 leaves the bytes owned by `entries`. libzip reads them only in zip_close, so
        // they must stay alive until then.
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    // The archive reaches the disk here, so it has to come before the file is read back.
    zip_close(z);
    return test_support::read_file(path);
}

/// Writes an executable shell script.
inline void write_script(const std::filesystem::path& p, const std::string& body) {
    std::filesystem::create_directories(p.parent_path());
    test_support::write_file(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
}

/// Marks `data_dir` as holding the engine's own build of `version` (bin/rclone must exist).
inline void write_version_json(const std::filesystem::path& data_dir, const std::string& version) {
    test_support::write_file(data_dir / "version.json",
                             "{\n  \"rclone_version\": \"" + version + "\",\n  \"sha256\": \"00\"\n}");
}

inline bool have_rclone() { return find_rclone_on_path().has_value(); }

}  // namespace vantrel::rclone::testing
