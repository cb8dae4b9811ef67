/*
 * Stands in for the application behind the SyncHost interface, so a test can run sync code and
 * then read back what it was asked to do. Calls append to plain public vectors and counters, and a
 * mutex guards the lists because spawned tasks run on threads of their own. Two flags make the
 * host withhold its cache folder or refuse a backup. The free functions put files and documents on
 * disk with chosen text and revision vectors, which is how a test sets up both sides of a conflict
 * before calling sync.
 */
#pragma once
// Shared pieces of the cloud-sync tests: a host that records what sync asks of the application,
// and small project fixtures.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/cloud_sync/host.hpp"
#include "vantrel/document_io/store.hpp"

namespace vantrel::cloud_sync::testing {

class RecordingHost : public SyncHost {
public:
    explicit RecordingHost(std::filesystem::path cache) : cache_(std::move(cache)) {}
    void emit_event(const std::string& name, nlohmann::ordered_json payload) override {
        std::lock_guard lk(mu_);
        events.push_back({name, std::move(payload)});
    }
    std::optional<std::filesystem::path> project_cache_dir(const std::filesystem::path&) override {
        if (!cache_available) return std::nullopt;
        std::filesystem::create_directories(cache_);
        return cache_;
    }
    void record_own_write(const std::filesystem::path& path, const std::string& hash) override {
        std::lock_guard lk(mu_);
        own_writes.emplace_back(path, hash);
        // Own writes and backups share this one list, so a test can check which came first; only
        // the last path component is kept.
        order.push_back("own:" + path.filename().string());
    }
    void reload_binder(const std::filesystem::path&) override { ++reloads; }
    std::string installation_id() override { return "INSTALLB"; }
    void spawn(std::function<void()> task) override {
        ++spawned;
        // The thread is detached and nothing here joins it, so a test has to wait for the task's
        // effects itself.
        std::thread(std::move(task)).detach();
    }
    void back_up_before_restore(const std::filesystem::path& root) override {
        std::lock_guard lk(mu_);
        // Logged before the refusal check: a refused backup still shows in order, but not in
        // backed_up.
        order.push_back("backup:" + root.filename().string());
        if (refuse_backup) throw std::runtime_error("could not back up the project before restoring: disk full");
        backed_up.push_back(root);
    }

    std::vector<std::pair<std::string, nlohmann::ordered_json>> named(const std::string& name) {
        std::lock_guard lk(mu_);
        std::vector<std::pair<std::string, nlohmann::ordered_json>> out;
        for (const auto& e : events)
            if (e.first == name) out.push_back(e);
        // A copy, so the caller can index it after the lock is released.
        return out;
    }
    std::vector<std::string> names() {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.first);
        return out;
    }

    std::mutex mu_;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    std::vector<std::pair<std::filesystem::path, std::string>> own_writes;
    std::vector<std::string> order;
    int reloads = 0;
    std::atomic<int> spawned{0};
    bool cache_available = true;
    bool refuse_backup = false;
    std::vector<std::filesystem::path> backed_up;

private:
    std::filesystem::path cache_;
};

/// Writes a fixture file, creating its folders.
inline void put(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    test_support::write_file(p, bytes);
}

// The default id makes two copies count as the same document; tests about different documents pass
// another id.
inline const std::string kDocId = "01J0000000000000000000000A";

/// Writes a document with exactly the given vector.
inline void write_doc(const std::filesystem::path& p, const std::string& body, document_io::RevVector rev,
                      const std::string& id = kDocId, const std::string& title = "Chapter") {
    std::filesystem::create_directories(p.parent_path());
    document_io::DocumentMeta meta;
    meta.id = id;
    meta.title = title;
    document_io::write_document_with_vector(p, meta, body, rev, "");
}

inline std::string body_of(const std::filesystem::path& p) { return document_io::read_document(p).body; }

}  // namespace vantrel::cloud_sync::testing
