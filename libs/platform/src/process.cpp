/*
 * Starts child processes in several ways, and waits for, kills or looks up processes by pid.
 * Detached children are reaped by a background thread and their pid is not handed out. Tied
 * children go through a queue to one long-lived thread that forks them, because the kernel binds
 * their death signal to the forking thread. Captured runs block until the child ends or a time
 * limit passes. Tied and connected children are handed to the caller, who has to reap them;
 * try_reap and kill_and_reap do that. A start that fails is thrown as a PlatformError.
 */
#include "vantrel/platform/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "vantrel/platform/error.hpp"

extern char** environ;

namespace vantrel::platform {

// posix_spawnp looks the program up on PATH. The child keeps this process's environment, stdout
// and stderr; only stdin is replaced.
void spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own takes the child off the controlling terminal, so a hangup or Ctrl-C
    // there does not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The posix_spawn family returns the error number instead of setting errno.
    if (rc != 0) throw PlatformError(PlatformError::Kind::Process, std::strerror(rc));
    // Reap it in the background so it never lingers as a zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Unlike in spawn_detached, `env` is the child's whole environment, with nothing added from
// `environ`, and the program is not searched for on PATH.
void spawn_detached_program(const std::filesystem::path& exe, const std::vector<std::string>& args,
                            const std::vector<std::string>& env) {
    std::string program = exe.string();
    // posix_spawn takes arrays of mutable char pointers ending in null. The copies provide
    // writable strings, and must not change once pointers into them are taken.
    std::vector<std::string> arg_store(args);
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (auto& a : arg_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store(env);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Closes what the child would inherit beyond the three standard streams, including descriptors
    // opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw PlatformError(PlatformError::Kind::Process, std::string(std::strerror(rc)) + ": " + program);
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

namespace {

// One start order passed from a calling thread to the Spawner thread; `result` carries back the
// pid or the exception.
struct SpawnRequest {
    std::filesystem::path exe;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::promise<pid_t> result;
};

// Returns only once the exec has succeeded or failed. The close-on-exec pipe tells which: a
// successful exec closes the child's write end, so the parent reads end-of-file, while a failed
// one sends errno first.
pid_t fork_exec(SpawnRequest& req) {
    // Everything the child needs is prepared before the fork: between fork and exec only
    // async-signal-safe calls are made.
    std::string exe = req.exe.string();
    std::vector<char*> argv;
    argv.push_back(exe.data());
    for (auto& a : req.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& x : req.env) {
            auto eq = x.find('=');
            // The match includes the "=": a requested PATH=/x drops the inherited PATH=/bin but
            // keeps PATHEXT=y. A request without "=" replaces nothing and is merely appended.
            if (eq != std::string::npos && entry.starts_with(std::string_view(x).substr(0, eq + 1))) replaced = true;
        }
        if (!replaced) env_store.emplace_back(entry);
    }
    for (const auto& x : req.env) env_store.push_back(x);
    // Pointers are taken only when env_store is complete, since growing it could move the strings
    // and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    int errpipe[2];
    if (pipe2(errpipe, O_CLOEXEC) != 0) throw PlatformError(PlatformError::Kind::Process, std::strerror(errno));
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(errpipe[0]);
        close(errpipe[1]);
        throw PlatformError(PlatformError::Kind::Process, std::strerror(e));
    }
    if (pid == 0) {
        // The parent makes the same call after the fork, so the group exists whichever process
        // runs first; kill(-pid) depends on it.
        setpgid(0, 0);
        // The kernel sends this signal when the forking thread ends, not just when the process
        // does.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Had the parent died before prctl took effect, no signal would ever come. The changed
        // parent pid reveals that case.
        if (getppid() != parent) _exit(126);
        sigset_t all;
        sigemptyset(&all);
        // Blocked and ignored signals survive an exec, so both are reset here. The set is empty,
        // which unblocks everything.
        sigprocmask(SIG_SETMASK, &all, nullptr);
        signal(SIGPIPE, SIG_DFL);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            // If the parent ran with a standard stream closed, open may itself have answered 0, 1
            // or 2, and closing that would undo the redirection.
            if (devnull > 2) close(devnull);
        }
        // Marks the descriptors instead of closing them, because errpipe[1] must stay usable to
        // report a failed exec.
        syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
        execve(exe.c_str(), argv.data(), envp.data());
        int e = errno;
        ssize_t ignored = write(errpipe[1], &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    setpgid(pid, pid);
    // While the parent held its own copy of the write end, the read below could never see
    // end-of-file.
    close(errpipe[1]);
    int child_errno = 0;
    ssize_t n;
    do {
        n = read(errpipe[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close(errpipe[0]);
    // A complete errno means the exec failed. The child is reaped here because the caller never
    // learns its pid.
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        waitpid(pid, nullptr, 0);
        throw PlatformError(PlatformError::Kind::Process, std::string(std::strerror(child_errno)) + ": " + req.exe.string());
    }
    return pid;
}

// Runs fork_exec for all callers on a thread that never returns, so a tied child does not die when
// the thread that asked for it ends. Starts are handled one at a time, in queue order.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* s = new Spawner();  // lives as long as the process
        return *s;
    }
    pid_t spawn(SpawnRequest req) {
        // The future must be taken before the request is moved into the queue. Its get() blocks
        // until the loop has an answer, and rethrows fork_exec's exception in the caller's thread.
        auto fut = req.result.get_future();
        {
            std::lock_guard lk(mu_);
            queue_.push_back(std::move(req));
        }
        cv_.notify_one();
        return fut.get();
    }

private:
    Spawner() {
        std::thread([this] { loop(); }).detach();
    }
    void loop() {
        for (;;) {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return !queue_.empty(); });
            SpawnRequest req = std::move(queue_.front());
            queue_.pop_front();
            // The lock is dropped for the fork so that other threads can queue requests meanwhile.
            lk.unlock();
            try {
                req.result.set_value(fork_exec(req));
            } catch (...) {
                req.result.set_exception(std::current_exception());
            }
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<SpawnRequest> queue_;
};

}  // namespace

// Entries of `extra_env` written as NAME=value override inherited ones. The child leads its own
// process group, so kill_and_reap also reaches helpers that stay in it.
pid_t spawn_tied(const std::filesystem::path& exe, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env) {
    SpawnRequest req;
    req.exe = exe;
    req.args = args;
    req.env = extra_env;
    return Spawner::instance().spawn(std::move(req));
}

namespace {

// The program to start: a bare name from PATH, anything else as it is.
std::string program_text(const std::filesystem::path& exe) {
    const std::string name = exe.string();
    if (name.find('/') != std::string::npos) return name;
    auto found = find_on_path(name);
    if (!found) throw PlatformError(PlatformError::Kind::Process, name + ": not found on PATH");
    return found->string();
}

// posix_spawn of `program` with `args` and this environment; the file actions are the caller's.
pid_t spawn_with(const std::string& program, const std::vector<std::string>& args, posix_spawn_file_actions_t* actions,
                 posix_spawnattr_t* attr) {
    std::vector<std::string> store(args);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    // File actions run in the order they were added, so this one has to come last: run earlier, it
    // would close the pipe or socket ends that the caller's dup2 actions copy from.
    posix_spawn_file_actions_addclosefrom_np(actions, 3);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), actions, attr, argv.data(), environ);
    if (rc != 0) throw PlatformError(PlatformError::Kind::Process, program + ": " + std::strerror(rc));
    return pid;
}

// Setting -1 makes a second call do nothing. run_captured relies on that, closing ends early and
// again in its Cleanup, and also reads -1 as "this pipe is finished".
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// The exit code is -1 when a signal or the time limit ended the child. Captured output is all of
// stderr followed by all of stdout, not the order of writing. A time limit of zero or less means
// no limit.
RunResult run_captured(const std::filesystem::path& exe, const std::vector<std::string>& args, const RunOptions& options) {
    const std::string program = program_text(exe);
    int err_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Releases everything on each way out, the throws included; pipe ends that were never opened
    // are still -1 and are passed over.
    struct Cleanup {
        posix_spawn_file_actions_t* actions;
        posix_spawnattr_t* attr;
        int* pipes[2];
        ~Cleanup() {
            posix_spawn_file_actions_destroy(actions);
            posix_spawnattr_destroy(attr);
            for (int* p : pipes) {
                close_fd(p[0]);
                close_fd(p[1]);
            }
        }
    } cleanup{&actions, &attr, {err_pipe, out_pipe}};
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 asks for a new group whose id is the child's pid, which lets the time limit kill
    // helpers through -pid.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.capture) {
        if (pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
            throw PlatformError(PlatformError::Kind::Process, program + ": " + std::strerror(errno));
        // The copies made by dup2 do not carry close-on-exec, so they stay open in the program
        // while the original pipe ends go.
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    const pid_t pid = spawn_with(program, args, &actions, &attr);
    // If the write ends stayed open here, the reads would not reach end-of-file after the child is
    // gone.
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);

    // The child's end is watched through a pidfd beside its pipes, so a time limit needs no
    // polling loop and a helper that keeps the pipes open cannot hold the wait past it.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    using clock = std::chrono::steady_clock;
    const bool limited = options.time_limit.count() > 0;
    const auto deadline = clock::now() + options.time_limit;
    RunResult result;
    std::string err_text, out_text;
    std::string* sinks[2] = {&err_text, &out_text};
    int* reads[2] = {&err_pipe[0], &out_pipe[0]};
    bool exited = false;
    char buf[4096];
    // Runs until the child is reaped and both pipes are finished. Without capture both ends are -1
    // from the start, so only the exit counts.
    while (!exited || *reads[0] >= 0 || *reads[1] >= 0) {
        pollfd fds[3];
        int count = 0;
        int which[3];
        for (int i = 0; i < 2; ++i)
            if (*reads[i] >= 0) {
                fds[count] = {*reads[i], POLLIN, 0};
                which[count++] = i;
            }
        // The pidfd of an ended child stays readable, so it is left out once the child is reaped;
        // otherwise poll would return at once in each round.
        if (!exited && pidfd >= 0) {
            fds[count] = {pidfd, POLLIN, 0};
            which[count++] = 2;
        }
        int wait_ms = -1;
        if (limited) {
            // Rounded up so that 0.4 ms left becomes a wait of 1; rounding down would pass 0 and
            // spin until the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
            wait_ms = static_cast<int>(std::max<long long>(0, left));
        }
        // Without a pidfd (an old kernel) the end is checked every few milliseconds.
        if (!exited && pidfd < 0 && (wait_ms < 0 || wait_ms > 10)) wait_ms = 10;
        const int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
        if (ready < 0 && errno != EINTR) break;
        for (int k = 0; ready > 0 && k < count; ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // The pidfd is there only to wake poll; the waitpid below collects the exit.
            if (which[k] == 2) continue;
            const int i = which[k];
            const ssize_t n = ::read(*reads[i], buf, sizeof buf);
            if (n > 0)
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                close_fd(*reads[i]);
        }
        if (!exited) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                exited = true;
                result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        // This also ends the wait for a child that has exited while a helper still holds its
        // pipes. Its exit code is then kept and timed_out stays false.
        if (limited && clock::now() >= deadline) {
            if (!exited) {
                ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                result.exit_code = -1;
                result.timed_out = true;
            }
            break;
        }
    }
    // Only a failed poll leads here, since the other ways out of the loop have already reaped the
    // child.
    if (!exited && !result.timed_out) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (pidfd >= 0) ::close(pidfd);
    result.output = err_text + out_text;
    return result;
}

// The child gets one end of a socket pair as both stdin and stdout, and inherits stderr. The
// caller owns the returned descriptor as well as the pid.
ConnectedChild spawn_connected(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    const std::string program = program_text(exe);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        throw PlatformError(PlatformError::Kind::Process, program + ": " + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
    pid_t pid = -1;
    try {
        pid = spawn_with(program, args, &actions, nullptr);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        ::close(sv[0]);
        ::close(sv[1]);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    return ConnectedChild{pid, sv[0]};
}

// True means there is nothing left to wait for: the child was reaped just now, or ECHILD says it
// is not a waitable child of this process. A child still running makes waitpid return 0, which
// gives false.
bool try_reap(pid_t pid) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

void kill_and_reap(pid_t pid) {
    // Zero and negative values have special meanings for kill: 0 addresses the caller's own group
    // and -1 every process it may signal.
    if (pid <= 0) return;
    if (try_reap(pid)) {
        kill(-pid, SIGKILL);  // helpers the daemon may have left in its group
        return;
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::optional<std::vector<std::string>> process_cmdline(pid_t pid) {
    // Read with plain calls: the process may end between the open and the read, and the read
    // then fails (ESRCH). That is "no such process", not an error to throw.
    const std::string file = "/proc/" + std::to_string(pid) + "/cmdline";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string all;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            all.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        break;
    }
    ::close(fd);
    // A NUL ends each argument, so empty ones are kept: a, NUL, NUL, b, NUL gives "a", "" and "b".
    // Text after the last NUL still counts, and an empty file gives an empty list, not nullopt.
    std::vector<std::string> out;
    std::string cur;
    for (char c : all) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// A process that has already gone has no /proc entry and gives false.
bool process_owned_by_me(pid_t pid) {
    struct stat st {};
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return false;
    return st.st_uid == getuid();
}

// Signal 0 delivers nothing and only checks the target. EPERM means the process exists but may not
// be signalled, and a zombie counts as alive until it is reaped.
bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    if (kill(pid, 0) == 0) return true;
    return errno == EPERM;
}

// A name with a slash comes back as it is, without a check that it exists. Empty PATH entries are
// skipped instead of meaning the current folder: "/a::/b" tries /a, then /b.
std::optional<std::filesystem::path> find_on_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return std::filesystem::path(program);
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / program;
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::uint16_t free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw PlatformError(PlatformError::Kind::Io, std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free one, which getsockname then reads back. The socket is
    // closed before returning, so the number is not reserved for the caller.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int e = errno;
        close(fd);
        throw PlatformError(PlatformError::Kind::Io, std::strerror(e));
    }
    close(fd);
    return ntohs(addr.sin_port);
}

// Raises the soft limit to the hard one, which needs no privilege, and answers the soft limit then
// in force. If raising fails that is the old value; 0 means the limit could not be read.
std::uint64_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace vantrel::platform
