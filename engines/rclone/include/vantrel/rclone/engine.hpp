#pragma once
// The rclone engine: one per process, shared by every command and background task. It installs
// the pinned rclone build on demand, runs rclone's remote-control daemon on a free loopback port
// for as long as the application runs, and hands the daemon's address and credentials to the
// remote-control client (client.hpp).
//
// Copies of an RcloneEngine share one configuration, one status and one daemon slot; every member
// function is safe to call from several threads at once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vantrel/rclone/error.hpp"
#include "vantrel/rclone/status.hpp"

namespace vantrel::rclone {

/// The pinned build the engine installs: version, download address of its linux-amd64 archive and
/// the archive's SHA-256 (64 lowercase hexadecimal characters; empty when the build was configured
/// without one, and then installing refuses).
struct DownloadDescriptor {
    std::string version;
    std::string url;
    std::string sha256;
};

/// The descriptor compiled into this build (the download base, version and digest are build
/// settings). The URL is <base>/<version>/rclone-<version>-linux-amd64.zip.
DownloadDescriptor pinned_descriptor();
/// The download URL for a base address (no trailing slash needed) and a version.
std::string download_url(const std::string& base, const std::string& version);

struct RcloneConfig {
    std::filesystem::path data_dir = "__unconfigured__";
    std::string version;
    std::string url;
    std::string sha256;
    /// How long a start waits for the daemon to answer.
    std::chrono::milliseconds startup_timeout{15000};
    /// Whether an rclone found on PATH may stand in for the engine's own build.
    bool allow_path_binary = true;
};

/// What a remote-control client needs of the running daemon.
struct DaemonEndpoint {
    std::uint16_t port = 0;
    std::string user;
    std::string password;
};

/// The configuration the application registers: the pinned build, no data folder yet, 15 s start-up.
RcloneConfig pinned_config();

class RcloneEngine {
public:
    explicit RcloneEngine(RcloneConfig config = {});

    /// A copy of the configuration.
    RcloneConfig config() const;
    /// Replaces the data folder (start-up does this once, before anything else runs).
    void set_data_dir(const std::filesystem::path& dir);

    RcloneStatus status() const;
    /// Stores a status; emits nothing.
    void set_status(RcloneStatus status);

    /// True when the pinned build is installed in the data folder (bin/rclone with a matching
    /// version.json), or, failing that, when an rclone executable is on PATH. Reads only.
    bool is_installed() const;
    /// The executable a start would run: the engine's own build, else the one on PATH; none when
    /// neither exists.
    std::optional<std::filesystem::path> executable() const;

    /// Starts the daemon and waits until it answers (at most the start-up time-out). A start while
    /// a daemon of this engine answers leaves it running and succeeds, unless it runs another
    /// program than executable() names now: that one is replaced. Stores starting, then ready
    /// or error. Throws RcloneError: Provision "call provision() before start()" when nothing is
    /// installed (status unchanged), Io when the process cannot be started, StartupTimeout.
    void start();
    /// Stops the daemon (quit request, a short grace period, then the process group is killed) and
    /// stores stopped. Never fails.
    void stop();

    /// Called, from a thread of the engine's own, with the error status stored when the daemon
    /// exits without being asked to (a crash, a kill). Replaces any earlier listener.
    void set_exit_listener(std::function<void(const RcloneStatus&)> listener);
    /// Whether the daemon exited without being asked to and has not been started again since.
    bool exited_unexpectedly() const;
    /// Starts the daemon again when it exited without being asked to; answers whether it did.
    /// Throws as start() does (the daemon then still counts as exited, so the next call tries
    /// again).
    bool restart_if_exited();

    /// Downloads, verifies and unpacks the pinned build (provision.cpp). Calls `on_status` with
    /// each download progress and with installing. A second run waits for a running one. Throws
    /// RcloneError; stores the statuses as it goes and ends with stopped (unless starting or ready)
    /// or error.
    void provision(const std::function<void(const RcloneStatus&)>& on_status);

    /// The running daemon's address and credentials, or none when no daemon is recorded. Never
    /// waits for a start or a stop in progress.
    std::optional<DaemonEndpoint> endpoint() const;
    /// The process id of the recorded daemon (tests), or none.
    std::optional<int> daemon_pid() const;

    struct Shared;

private:
    std::shared_ptr<Shared> s_;
};

/// bin/rclone under the data folder.
std::filesystem::path rclone_binary_path(const std::filesystem::path& data_dir);
/// True when bin/rclone exists and version.json names exactly `config.version`.
bool is_installed_at(const RcloneConfig& config);
/// The first executable file named "rclone" in the folders of $PATH, or none.
std::optional<std::filesystem::path> find_rclone_on_path();

}  // namespace vantrel::rclone
