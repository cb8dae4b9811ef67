#include "vantrel/platform/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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

void spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw PlatformError(PlatformError::Kind::Process, std::strerror(rc));
    // Reap it in the background so it never lingers as a zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

void spawn_detached_program(const std::filesystem::path& exe, const std::vector<std::string>& args,
                            const std::vector<std::string>& env) {
    std::string program = exe.string();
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

struct SpawnRequest {
    std::filesystem::path exe;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::promise<pid_t> result;
};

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
            if (eq != std::string::npos && entry.starts_with(std::string_view(x).substr(0, eq + 1))) replaced = true;
        }
        if (!replaced) env_store.emplace_back(entry);
    }
    for (const auto& x : req.env) env_store.push_back(x);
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
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(126);
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        signal(SIGPIPE, SIG_DFL);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            if (devnull > 2) close(devnull);
        }
        syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
        execve(exe.c_str(), argv.data(), envp.data());
        int e = errno;
        ssize_t ignored = write(errpipe[1], &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    setpgid(pid, pid);
    close(errpipe[1]);
    int child_errno = 0;
    ssize_t n;
    do {
        n = read(errpipe[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close(errpipe[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        waitpid(pid, nullptr, 0);
        throw PlatformError(PlatformError::Kind::Process, std::string(std::strerror(child_errno)) + ": " + req.exe.string());
    }
    return pid;
}

class Spawner {
public:
    static Spawner& instance() {
        static Spawner* s = new Spawner();  // lives as long as the process
        return *s;
    }
    pid_t spawn(SpawnRequest req) {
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

pid_t spawn_tied(const std::filesystem::path& exe, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env) {
    SpawnRequest req;
    req.exe = exe;
    req.args = args;
    req.env = extra_env;
    return Spawner::instance().spawn(std::move(req));
}

bool try_reap(pid_t pid) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

void kill_and_reap(pid_t pid) {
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

bool process_owned_by_me(pid_t pid) {
    struct stat st {};
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return false;
    return st.st_uid == getuid();
}

bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    if (kill(pid, 0) == 0) return true;
    return errno == EPERM;
}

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
