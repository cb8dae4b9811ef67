// One application per data folder: a lock file claims the folder and a local socket beside it
// takes the requests of later starts.
#include "vantrel/platform/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "vantrel/platform/error.hpp"
#include "vantrel/platform/hash.hpp"
#include "vantrel/platform/json.hpp"

namespace vantrel::platform {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Checked before each receive, so a line may exceed it by less than one buffer.
constexpr std::size_t kMaxRequest = 1 << 20;

// Reads errno, so it has to follow the failed call directly or errno must be set first.
[[noreturn]] void fail_io(const std::string& what, const fs::path& path) {
    throw PlatformError(PlatformError::Kind::Io, what + ": " + std::strerror(errno) + ": " + path.string());
}

// The socket lives in the folder itself when its path fits an address; otherwise in the user's
// runtime folder under a name made from the folder's path.
fs::path socket_path(const fs::path& dir) {
    fs::path own = dir / "instance.sock";
    // The strict comparison leaves room for the terminating zero.
    if (own.native().size() < sizeof(sockaddr_un{}.sun_path)) return own;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    fs::path base = runtime && *runtime ? fs::path(runtime) : fs::temp_directory_path();
    // Holder and later starts compute the same name from the folder's absolute path. Sixteen hex
    // digits of the hash keep it short however long that path is.
    return base / ("vantrel-" + sha256_hex(fs::absolute(dir).string()).substr(0, 16) + ".sock");
}

// Zeroing first leaves the copied path terminated. Answers false when it does not fit, without
// setting errno.
bool make_address(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    return true;
}

// Whether the other end of a connected socket runs as this user.
bool peer_is_me(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so the peer cannot choose them. A failed query counts
    // as a different user.
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

// Limits each single receive or send, not the whole exchange. 2500 ms becomes 2 s and 500000 µs;
// zero would mean waiting without limit, so callers pass a positive time.
void set_timeout(int fd, std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a signal that would end the process.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One line, without its newline; none when the peer ends first, stays silent or sends too much.
std::optional<std::string> read_line(int fd) {
    std::string out;
    char buf[4096];
    while (out.size() <= kMaxRequest) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
        // Anything after the newline is dropped: a connection carries one line each way.
        if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    }
    return std::nullopt;
}

// Closes the descriptor at the end of its scope. Copying is disabled because two owners would
// close it twice.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

}  // namespace

struct InstanceClaim::State {
    // -1 marks a descriptor that is not open, which lets the destructor clean up a claim that was
    // only partly built.
    int lock_fd = -1;
    int listen_fd = -1;
    // A pipe: the destructor writes to the second end to wake the server thread from its poll.
    int wake[2] = {-1, -1};
    fs::path socket;
    std::thread server;
};

InstanceClaim::InstanceClaim(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The order matters. The thread is woken and joined before the descriptors it uses are closed, and
// the lock goes last: once it is free, another start may create its own socket at the same path,
// and removing the file then would delete that one. Must not run inside on_request, which is
// called on the thread being joined.
InstanceClaim::~InstanceClaim() {
    if (state_->wake[1] >= 0) {
        char c = 1;
        (void)!::write(state_->wake[1], &c, 1);
    }
    if (state_->server.joinable()) state_->server.join();
    for (int fd : {state_->wake[0], state_->wake[1], state_->listen_fd})
        if (fd >= 0) ::close(fd);
    std::error_code ec;
    fs::remove(state_->socket, ec);
    if (state_->lock_fd >= 0) ::close(state_->lock_fd);
}

// Starts the thread that answers later starts; a second call does nothing while it exists.
// on_request runs on that thread, one request at a time. Connections made before this call wait in
// the listen queue.
void InstanceClaim::serve(std::function<bool(const std::vector<std::string>&)> on_request) {
    if (state_->server.joinable()) return;
    // The thread may hold a plain pointer because the destructor joins it before the state is
    // freed.
    State* s = state_.get();
    s->server = std::thread([s, on_request = std::move(on_request)] {
        for (;;) {
            pollfd fds[2] = {{s->listen_fd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Tested before the listening socket, so a shutdown wins over requests still waiting.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            Fd conn(::accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (conn.fd < 0) continue;
            if (!peer_is_me(conn.fd)) continue;
            // Connections are served one after another, so a peer that stays silent is dropped
            // after two seconds.
            set_timeout(conn.fd, std::chrono::milliseconds(2000));
            auto line = read_line(conn.fd);
            if (!line) continue;
            std::vector<std::string> args;
            try {
                const auto j = parse_json(*line);
                // A missing args entry or an element that is not a string throws and ends in the
                // catch below; the connection then closes without an answer.
                for (const auto& a : j.at("args")) args.push_back(a.get<std::string>());
            } catch (const std::exception&) {
                continue;
            }
            bool taken = false;
            try {
                // An exception is answered as busy, since one leaving the thread function would
                // end the process.
                taken = on_request(args);
            } catch (const std::exception&) {
                taken = false;
            }
            write_all(conn.fd, taken ? "taken\n" : "busy\n");
        }
    });
}

// Answers null when another holder has the lock and throws on other failures. The socket is
// already listening on return, so later starts can connect before serve is called.
std::unique_ptr<InstanceClaim> claim_instance(const fs::path& dir) {
    std::error_code ec;
    // An error is ignored here because opening the lock file below then fails and reports it.
    fs::create_directories(dir, ec);
    const fs::path lock_path = dir / "instance.lock";
    auto st = std::make_unique<InstanceClaim::State>();
    // The claim is the lock, not the file's existence, so a leftover file does no harm: the kernel
    // releases the lock when the process ends, even by a crash. O_CLOEXEC matters because a
    // started program that inherited the descriptor would keep the folder claimed.
    st->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (st->lock_fd < 0) fail_io("cannot open the instance lock", lock_path);
    if (::flock(st->lock_fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved because close may change errno.
        const int err = errno;
        ::close(st->lock_fd);
        if (err == EWOULDBLOCK) return nullptr;
        errno = err;
        fail_io("cannot lock the instance lock", lock_path);
    }
    // From here on the claim closes what it opened, whatever fails.
    std::unique_ptr<InstanceClaim> claim(new InstanceClaim(std::move(st)));
    InstanceClaim::State& s = *claim->state_;
    s.socket = socket_path(dir);
    sockaddr_un addr{};
    if (!make_address(s.socket, addr)) {
        // Set by hand, as make_address leaves errno alone and fail_io reports it.
        errno = ENAMETOOLONG;
        fail_io("cannot listen for other starts", s.socket);
    }
    // Whatever socket file is there was left by an application that has ended: the lock was free.
    fs::remove(s.socket, ec);
    // The mode is narrowed before listen, and connections are refused until then, so none gets in
    // under the wider mode.
    s.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.listen_fd < 0 || ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(s.socket.c_str(), 0600) != 0 || ::listen(s.listen_fd, 8) != 0)
        fail_io("cannot listen for other starts", s.socket);
    if (::pipe2(s.wake, O_CLOEXEC) != 0) fail_io("cannot make a pipe", s.socket);
    return claim;
}

// Answers true only when the holder replies taken. Only a failed connection is retried, until the
// deadline.
bool forward_to_instance(const fs::path& dir, const std::vector<std::string>& args, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    sockaddr_un addr{};
    if (!make_address(socket_path(dir), addr)) return false;
    // The JSON dump escapes newlines inside arguments, so the one added here is the only one and
    // marks the end.
    const std::string request = nlohmann::json{{"args", args}}.dump() + "\n";
    for (;;) {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.fd < 0) return false;
        if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            // Only an application of this user may be given the request.
            if (!peer_is_me(fd.fd)) return false;
            // Once sent, the request is never sent again (it may be acted on late): the answer is
            // awaited until the deadline, as the holder may still be opening its window.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The time left may be zero or negative by now, and zero would switch the timeout off.
            set_timeout(fd.fd, std::max(left, std::chrono::milliseconds(100)));
            if (!write_all(fd.fd, request)) return false;
            auto reply = read_line(fd.fd);
            return reply && *reply == "taken";
        }
        // Checked after the attempt, so even a wait of zero tries once.
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Returns the claim, or null once the running application has taken the arguments. Each round
// tries both ways, because the holder may end between the failed claim and the forward, and the
// next round then gets the folder. A busy answer is also tried again until the deadline, after
// which it throws.
std::unique_ptr<InstanceClaim> claim_or_forward(const fs::path& dir, const std::vector<std::string>& args,
                                                std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        if (auto claim = claim_instance(dir)) return claim;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (forward_to_instance(dir, args, std::max(left, std::chrono::milliseconds(200)))) return nullptr;
        if (Clock::now() >= deadline)
            throw PlatformError(PlatformError::Kind::Process,
                                "another Vantrel runs on this data folder and did not answer: " + dir.string());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace vantrel::platform
