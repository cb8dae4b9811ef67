/*
 * Runs the rclone daemon on the loopback address with fresh credentials and follows it until it
 * ends. A start picks the executable, ends the previous daemon, spawns and records a new one,
 * hands it to a watcher thread and probes it until it answers. The engine's state sits in one
 * shared block: lifecycle_mu lets one start or stop run at a time, while slot_mu covers the daemon
 * pointer for short moments. Inside each daemon, child_mu and the ended flag settle whether the
 * watcher or end() collects the child.
 */
#include "vantrel/rclone/engine.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/random.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <thread>

#include "engine_shared.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/error.hpp"
#include "vantrel/platform/hash.hpp"
#include "vantrel/platform/process.hpp"
#include "vantrel/platform/text.hpp"
#include "vantrel/rclone/client.hpp"
#include "vantrel/util_io/util_io.hpp"
#include "vantrel/platform/json.hpp"

#ifndef VANTREL_RCLONE_VERSION
// The #ifndef guards let a build supply its own version, download base and digest. The three
// belong together, because the digest has to be that of the archive the version and base lead to.
#define VANTREL_RCLONE_VERSION "v1.74.3"
#endif
#ifndef VANTREL_RCLONE_DOWNLOAD_BASE
#define VANTREL_RCLONE_DOWNLOAD_BASE "https://downloads.rclone.org"
#endif
#ifndef VANTREL_RCLONE_SHA256
#define VANTREL_RCLONE_SHA256 ""
#endif

namespace fs = std::filesystem;

namespace vantrel::rclone {

namespace {

constexpr const char* kEngineLog = "rclone";

// Gives 48 hex characters from 24 random bytes.
std::string random_token() {
    unsigned char buf[24];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from the first unfilled byte.
    while (got < sizeof buf) {
        ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw RcloneError::io(std::string("no randomness for the daemon's credentials: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    return platform::to_hex(std::span<const std::uint8_t>(buf, sizeof buf));
}

std::uint16_t choose_free_port() {
    try {
        return platform::free_loopback_port();
    } catch (const platform::PlatformError& e) {
        // Rewrapped because start() catches RcloneError to set the error status; another type
        // would pass it by and leave the status at Starting.
        throw RcloneError::io(e.detail());
    }
}

// The data folder holds the remotes' credentials: only its owner may read it.
void secure_data_dir(const fs::path& dir, const fs::path& conf) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw RcloneError::io(ec.message() + ": " + dir.string());
    struct stat st {};
    // The mask 077 covers the bits of group and others: a folder with 0755 leaves 055 and is set
    // to 0700, one with 0700 leaves 0 and is not touched.
    if (stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        if (chmod(dir.c_str(), 0700) != 0)
            throw RcloneError::io(std::string("cannot restrict ") + dir.string() + ": " + std::strerror(errno));
        logging::info(kEngineLog, "rclone: restricted {} to its owner", dir.string());
    }
    // There is no O_TRUNC, so remotes already in the file survive. O_NOFOLLOW makes the open fail
    // when the last part of the path is a symbolic link. The mode 0600 applies when the file is
    // created, which is why an existing file is checked through the descriptor below.
    int fd = open(conf.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw RcloneError::io(std::string(std::strerror(errno)) + ": " + conf.string());
    struct stat cst {};
    if (fstat(fd, &cst) == 0 && (cst.st_mode & 077) != 0) {
        if (fchmod(fd, 0600) != 0) {
            // Saved first, because close() may change errno before the message is built.
            int e = errno;
            close(fd);
            throw RcloneError::io(std::string("cannot restrict ") + conf.string() + ": " + std::strerror(e));
        }
        logging::info(kEngineLog, "rclone: restricted {} to its owner", conf.string());
    }
    close(fd);
}

// The whole text must be one number, apart from outer white space and one leading plus: "+123\n"
// gives 123, while "12a", "-5" and 4294967296, which overflows 32 bits, give none.
std::optional<std::uint32_t> parse_pid_text(std::string text) {
    text = std::string(platform::trim_ascii_space(text));
    if (!text.empty() && text.front() == '+') text.erase(text.begin());
    if (text.empty()) return std::nullopt;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

// Process ids are reused, so the number alone proves nothing. The process must belong to the
// current user and carry both "rcd" and this very config path, written as two arguments or joined
// by "=". Ids of 1 and below are turned away first, since kill() takes 0 and negative values as
// groups of processes.
bool is_our_daemon(pid_t pid, const fs::path& conf) {
    if (pid <= 1 || pid == getpid()) return false;
    if (!platform::process_owned_by_me(pid)) return false;
    auto args = platform::process_cmdline(pid);
    if (!args) return false;
    bool rcd = false, config = false;
    const std::string conf_text = conf.string();
    for (std::size_t i = 0; i < args->size(); ++i) {
        const std::string& a = (*args)[i];
        if (a == "rcd") rcd = true;
        if (a == "--config" && i + 1 < args->size() && (*args)[i + 1] == conf_text) config = true;
        if (a == "--config=" + conf_text) config = true;
    }
    return rcd && config;
}

// A daemon left behind by an earlier run (a crash): ended only when it is provably ours.
void stop_leftover_daemon(const fs::path& data_dir) {
    const fs::path pid_file = data_dir / "rclone.pid";
    std::error_code read_ec;
    const std::optional<std::string> text = util_io::read_whole_file(pid_file, read_ec);
    if (!text) return;
    auto pid = parse_pid_text(*text);
    if (!pid) return;  // not a number: left in place
    const pid_t p = static_cast<pid_t>(*pid);
    // The range is checked before the converted id is used: with a 32-bit pid_t, 4294967295 would
    // turn into -1, which kill() reads as every process it may signal.
    if (*pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()) &&
        is_our_daemon(p, data_dir / "rclone.conf")) {
        logging::info(kEngineLog, "Stopping rclone daemon left by an earlier session (pid {})", *pid);
        kill(p, SIGTERM);
        // Allows 50 rounds of 100 ms, about 5 seconds, for a clean exit before SIGKILL. try_reap
        // is for a daemon that is a child of this process: an exited child keeps its id until it
        // is collected.
        for (int i = 0; i < 50 && platform::process_alive(p) && !platform::try_reap(p); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (platform::process_alive(p) && !platform::try_reap(p)) {
            kill(p, SIGKILL);
            platform::try_reap(p);
        }
    }
    // The file is removed even when the number belonged to some other process, since the record is
    // stale then. A text that is not a number has returned earlier.
    std::error_code ec;
    fs::remove(pid_file, ec);
}

// Success is any 2xx reply. Failure to connect, usual while the daemon is still coming up, arrives
// as an RcloneError and ends in why, which a success leaves untouched.
bool probe(const DaemonEndpoint& ep, long timeout_ms, std::string& why) {
    try {
        RcClient c(ep, timeout_ms);
        auto [status, body] = c.post_raw("rc/noop", "{}");
        if (status >= 200 && status < 300) return true;
        why = "HTTP " + std::to_string(status);
    } catch (const RcloneError& e) {
        why = e.what();
    }
    return false;
}

}  // namespace

// Trailing slashes of the base are dropped so that the join has exactly one. Version v1.74.3 gives
// the path /v1.74.3/rclone-v1.74.3-linux-amd64.zip below the base.
std::string download_url(const std::string& base, const std::string& version) {
    std::string b = base;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b + "/" + version + "/rclone-" + version + "-linux-amd64.zip";
}

DownloadDescriptor pinned_descriptor() {
    return {VANTREL_RCLONE_VERSION, download_url(VANTREL_RCLONE_DOWNLOAD_BASE, VANTREL_RCLONE_VERSION),
            VANTREL_RCLONE_SHA256};
}

// The other fields keep their defaults. A data folder must be set before start() or provision(),
// which both refuse an empty or relative one.
RcloneConfig pinned_config() {
    RcloneConfig c;
    auto d = pinned_descriptor();
    c.version = d.version;
    c.url = d.url;
    c.sha256 = d.sha256;
    return c;
}

fs::path rclone_binary_path(const fs::path& data_dir) { return data_dir / "bin" / "rclone"; }

// Needs the executable and a record naming the configured version. Provisioning writes that record
// last, so an install that broke off, or one of another version, counts as not installed; so does
// a record that cannot be parsed.
bool is_installed_at(const RcloneConfig& config) {
    std::error_code ec;
    if (!fs::exists(rclone_binary_path(config.data_dir), ec)) return false;
    const std::optional<std::string> text = util_io::read_whole_file(config.data_dir / "version.json", ec);
    if (!text) return false;
    try {
        auto j = platform::parse_json(*text);
        if (!j.is_object() || !j.contains("rclone_version") || !j.contains("sha256")) return false;
        if (!j["rclone_version"].is_string() || !j["sha256"].is_string()) return false;
        return j["rclone_version"].get<std::string>() == config.version;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

std::optional<fs::path> find_rclone_on_path() { return platform::find_on_path("rclone"); }

Daemon::~Daemon() { end(); }

// Flag and kill change under one lock because the watcher may collect the child too. Once a child
// is collected its id can go to another process, and a second kill could hit that one.
void Daemon::end() {
    std::lock_guard lk(child_mu);
    if (ended) return;
    platform::kill_and_reap(pid);
    ended = true;
}

RcloneEngine::RcloneEngine(RcloneConfig config) : s_(std::make_shared<Shared>()) { s_->config = std::move(config); }

// Returns a copy, so provision() can work through a whole download without holding the lock
// against set_data_dir.
RcloneConfig RcloneEngine::config() const {
    std::shared_lock lk(s_->config_mu);
    return s_->config;
}

void RcloneEngine::set_data_dir(const fs::path& dir) {
    std::unique_lock lk(s_->config_mu);
    s_->config.data_dir = dir;
}

RcloneStatus RcloneEngine::status() const {
    std::shared_lock lk(s_->status_mu);
    return s_->status;
}

void RcloneEngine::set_status(RcloneStatus status) {
    std::unique_lock lk(s_->status_mu);
    s_->status = std::move(status);
}

// The engine's own build wins; the one on PATH is considered when the configuration allows it.
std::optional<fs::path> RcloneEngine::executable() const {
    RcloneConfig cfg = config();
    if (is_installed_at(cfg)) return rclone_binary_path(cfg.data_dir);
    if (cfg.allow_path_binary) return find_rclone_on_path();
    return std::nullopt;
}

bool RcloneEngine::is_installed() const { return executable().has_value(); }

// A value means that a daemon is recorded, not that it answers yet: start() records it before the
// first probe.
std::optional<DaemonEndpoint> RcloneEngine::endpoint() const {
    std::lock_guard lk(s_->slot_mu);
    if (!s_->daemon) return std::nullopt;
    return s_->daemon->endpoint;
}

std::optional<int> RcloneEngine::daemon_pid() const {
    std::lock_guard lk(s_->slot_mu);
    if (!s_->daemon) return std::nullopt;
    return s_->daemon->pid;
}

namespace {

// Asks the daemon to quit, gives it half a second and then ends it in any case. child_mu is
// released before the request, so the watcher can take it meanwhile; seeing stopping, it leaves
// the child for end() to collect.
void stop_daemon(const std::shared_ptr<Daemon>& d) {
    {
        std::lock_guard lk(d->child_mu);
        if (d->ended) return;
        // Must be set before core/quit is sent, or the watcher could see the exit first and report
        // a crash.
        d->stopping = true;
    }
    logging::info(kEngineLog, "Stopping rclone rcd (port {})", d->endpoint.port);
    try {
        RcClient c(d->endpoint, 3000);
        (void)c.post_raw("core/quit", "{}");
    } catch (const RcloneError&) {
        // A daemon that does not answer is ended by the signal below.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    d->end();
    std::error_code ec;
    fs::remove(d->pid_file, ec);
}

std::string exit_text(int wait_status) {
    if (WIFEXITED(wait_status)) return "exit code " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) return "ended by signal " + std::to_string(WTERMSIG(wait_status));
    return "ended";
}

// Waits, on a thread of its own, for the daemon to exit. An exit nobody asked for is collected,
// the daemon's record is dropped and the engine's status says so; the next action starts the
// daemon again (restart_if_exited).
void watch_daemon_exit(const std::shared_ptr<RcloneEngine::Shared>& shared, const std::shared_ptr<Daemon>& daemon) {
    // A pidfd becomes readable when its process exits, so the thread can sleep in poll() instead
    // of asking again and again. If none can be had, the daemon still runs, but an exit goes
    // unreported.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, daemon->pid, 0));
    if (pidfd < 0) {
        logging::warn(kEngineLog, "rclone: cannot watch the daemon (pid {}): {}", daemon->pid, std::strerror(errno));
        return;
    }
    // The thread waits for as long as the daemon lives. A strong reference would keep the record
    // alive all that time, and dropping the last other one would no longer end the daemon.
    std::weak_ptr<RcloneEngine::Shared> weak_shared = shared;
    std::weak_ptr<Daemon> weak_daemon = daemon;
    std::thread([weak_shared, weak_daemon, pidfd] {
        pollfd p{pidfd, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        close(pidfd);
        std::shared_ptr<Daemon> d = weak_daemon.lock();
        if (!d) return;  // the record was dropped, and with it the daemon, on purpose
        std::string how = "ended";
        {
            // Held across the wait and the flag, so that end() cannot signal the id once it has
            // been collected. If the child was already collected elsewhere, waitpid fails and the
            // text stays "ended".
            std::lock_guard lk(d->child_mu);
            if (d->ended || d->stopping) return;
            int wait_status = 0;
            pid_t r;
            do {
                r = waitpid(d->pid, &wait_status, 0);
            } while (r < 0 && errno == EINTR);
            if (r == d->pid) how = exit_text(wait_status);
            kill(-d->pid, SIGKILL);  // helpers it may have left in its group
            d->ended = true;
        }
        std::shared_ptr<RcloneEngine::Shared> s = weak_shared.lock();
        if (!s) return;
        const RcloneStatus status = RcloneStatus::error("rclone stopped unexpectedly (" + how +
                                                        "); it starts again with the next cloud action");
        {
            std::lock_guard lk(s->slot_mu);
            // A stop or a newer start has already taken this daemon out of the slot, so its exit
            // must not change the engine's state.
            if (s->daemon != d) return;
            s->daemon.reset();
            s->exited = true;
            // Written while slot_mu is still held: a new daemon cannot be recorded in between and
            // then have its status overwritten by this old error. Keep the order slot_mu, then
            // status_mu.
            std::unique_lock st(s->status_mu);
            s->status = status;
        }
        std::error_code ec;
        fs::remove(d->pid_file, ec);
        logging::warn(kEngineLog, "rclone rcd (pid {}, port {}) {}", d->pid, d->endpoint.port, how);
        std::function<void(const RcloneStatus&)> listener;
        {
            std::lock_guard lk(s->listener_mu);
            // Copied and then called without the lock, so the listener may itself call
            // set_exit_listener without a deadlock.
            listener = s->exit_listener;
        }
        if (listener) listener(status);
    }).detach();
}

}  // namespace

// The listener runs on the watcher's thread, not on the caller's, and has to cope with that. An
// empty function turns the notice off.
void RcloneEngine::set_exit_listener(std::function<void(const RcloneStatus&)> listener) {
    std::lock_guard lk(s_->listener_mu);
    s_->exit_listener = std::move(listener);
}

bool RcloneEngine::exited_unexpectedly() const {
    std::lock_guard lk(s_->slot_mu);
    return s_->exited;
}

// Returns true after a successful restart and false when none was due; a failed start throws. The
// flag is cleared once a new daemon is recorded, so a start that fails before that is tried again
// next time.
bool RcloneEngine::restart_if_exited() {
    if (!exited_unexpectedly()) return false;
    logging::info(kEngineLog, "Starting rclone again after it stopped unexpectedly");
    start();
    return true;
}

// Blocks until the daemon answers, the startup time runs out or the process exits. A missing
// executable throws before the status is touched.
void RcloneEngine::start() {
    auto exe = executable();
    if (!exe) throw RcloneError::provision("call provision() before start()");
    std::lock_guard life(s_->lifecycle_mu);
    // A daemon that answers already serves: a second start must not end it in the middle of a job.
    // One that runs another program than a start would (a newer build was just installed beside
    // the one on PATH) makes way for it.
    {
        std::shared_ptr<Daemon> current;
        {
            // Copied out because the probe below may take 2 seconds, and endpoint() and
            // daemon_pid() need slot_mu meanwhile.
            std::lock_guard lk(s_->slot_mu);
            current = s_->daemon;
        }
        std::string why;
        if (current && current->exe == *exe && !platform::try_reap(current->pid) &&
            probe(current->endpoint, 2000, why)) {
            set_status(RcloneStatus::ready());
            return;
        }
    }
    const RcloneConfig cfg = config();
    if (cfg.data_dir.empty() || cfg.data_dir.is_relative())
        throw RcloneError::provision("the rclone engine has no data folder");
    set_status(RcloneStatus::starting());
    try {
        const fs::path conf = cfg.data_dir / "rclone.conf";
        secure_data_dir(cfg.data_dir, conf);
        std::shared_ptr<Daemon> old;
        {
            std::lock_guard lk(s_->slot_mu);
            old = std::move(s_->daemon);
        }
        // Both clean-ups must come before the new pid file is written, as each of them removes the
        // file at that same path. They also keep two daemons from sharing one rclone.conf.
        if (old) stop_daemon(old);
        stop_leftover_daemon(cfg.data_dir);

        auto d = std::make_shared<Daemon>();
        d->exe = *exe;
        d->endpoint.port = choose_free_port();
        d->endpoint.user = random_token();
        d->endpoint.password = random_token();
        d->pid_file = cfg.data_dir / "rclone.pid";
        logging::info(kEngineLog, "Spawning rclone rcd on 127.0.0.1:{}", d->endpoint.port);
        // The credentials travel in the environment, never on the command line, where any user
        // of the machine could read them.
        try {
            // is_our_daemon recognises a leftover by the "rcd" and "--config" arguments given
            // here, so a change to them has to be made there too.
            d->pid = platform::spawn_tied(
                *exe, {"rcd", "--rc-addr", "127.0.0.1:" + std::to_string(d->endpoint.port), "--config", conf.string()},
                {"RCLONE_RC_USER=" + d->endpoint.user, "RCLONE_RC_PASS=" + d->endpoint.password});
        } catch (const platform::PlatformError& e) {
            throw RcloneError::io(e.detail());
        }
        {
            // Written before the first probe, so that a later run can find the daemon even if this
            // one breaks off during startup.
            std::ofstream out(d->pid_file, std::ios::binary | std::ios::trunc);
            out << d->pid;
        }
        {
            std::lock_guard lk(s_->slot_mu);
            // Must come before the watcher starts: it ignores a daemon that is not in the slot,
            // and a very quick exit would then go unreported.
            s_->daemon = d;
            s_->exited = false;
        }
        watch_daemon_exit(s_, d);
        // Readiness: probe every 300 ms until the deadline.
        const auto deadline = std::chrono::steady_clock::now() + cfg.startup_timeout;
        set_status(RcloneStatus::starting());
        while (true) {
            // Checked before each probe, so a timeout of zero fails without one, and a probe begun
            // just before the deadline can overrun it by its own 2 seconds.
            if (std::chrono::steady_clock::now() >= deadline) {
                auto err = RcloneError::startup_timeout(
                    static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(cfg.startup_timeout).count()));
                set_status(RcloneStatus::error(err.what()));
                std::shared_ptr<Daemon> taken;
                {
                    std::lock_guard lk(s_->slot_mu);
                    // The watcher may have emptied the slot already, in which case there is
                    // nothing left to stop.
                    if (s_->daemon == d) taken = std::move(s_->daemon);
                }
                if (taken) stop_daemon(taken);
                throw err;
            }
            {
                std::lock_guard lk(d->child_mu);
                // Set by the watcher; without this check a daemon that dies at once would be
                // probed until the deadline.
                if (d->ended) throw RcloneError::io("rclone exited while it was starting");
            }
            std::string why;
            if (probe(d->endpoint, 2000, why)) {
                logging::info(kEngineLog, "rclone rcd ready on port {}", d->endpoint.port);
                set_status(RcloneStatus::ready());
                break;
            }
            logging::debug(kEngineLog, "rcd not ready yet: {}", why);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        logging::info(kEngineLog, "rclone engine ready on port {}", d->endpoint.port);
    } catch (const RcloneError& e) {
        // The timeout branch has set its own error status already, before it stopped the daemon.
        if (e.kind() != RcloneError::Kind::StartupTimeout) set_status(RcloneStatus::error(e.what()));
        throw;
    }
}

// Waits for a start in progress, which holds lifecycle_mu through all its probes. The slot is
// emptied first, so endpoint() offers nothing while the daemon shuts down. Without a daemon just
// the status changes.
void RcloneEngine::stop() {
    std::lock_guard life(s_->lifecycle_mu);
    std::shared_ptr<Daemon> taken;
    {
        std::lock_guard lk(s_->slot_mu);
        taken = std::move(s_->daemon);
    }
    if (taken) stop_daemon(taken);
    set_status(RcloneStatus::stopped());
}

}  // namespace vantrel::rclone
