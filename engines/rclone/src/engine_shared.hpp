#pragma once
// The parts every copy of an RcloneEngine shares.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "vantrel/rclone/engine.hpp"

namespace vantrel::rclone {

/// A daemon started by this process. Dropping the last reference ends it, so a daemon never
/// outlives its record.
struct Daemon {
    pid_t pid = -1;
    DaemonEndpoint endpoint;
    /// The program it runs (the engine's own build or the one on PATH).
    std::filesystem::path exe;
    std::filesystem::path pid_file;
    std::mutex child_mu;
    bool ended = false;
    /// Set when this process asks the daemon to end, so that its exit is not taken for a crash.
    bool stopping = false;
    ~Daemon();
    /// Kills the process group and collects the child, once.
    void end();
};

struct RcloneEngine::Shared {
    mutable std::shared_mutex config_mu;
    RcloneConfig config;
    mutable std::shared_mutex status_mu;
    RcloneStatus status;
    /// Starts and stops run one at a time.
    std::mutex lifecycle_mu;
    /// Guards only the pointer below, for short copies and swaps.
    mutable std::mutex slot_mu;
    std::shared_ptr<Daemon> daemon;
    /// Installs run one at a time.
    std::mutex install_mu;
    /// Set (under slot_mu) when the recorded daemon exited without being asked to; cleared when a
    /// new daemon is recorded.
    bool exited = false;
    std::mutex listener_mu;
    std::function<void(const RcloneStatus&)> exit_listener;
};

}  // namespace vantrel::rclone
