#include "vantrel/project_lifecycle/project_lock.hpp"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/json.hpp"

namespace vantrel::project_lifecycle {
namespace fs = std::filesystem;

namespace {

std::string user_name() {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return pw->pw_name;
    return "uid " + std::to_string(::getuid());
}

std::string host_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    if (::lseek(fd, 0, SEEK_SET) < 0) return out;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > 64 * 1024) break;
    }
    return out;
}

LockOwner parse_owner(const std::string& text) {
    LockOwner owner;
    nlohmann::json j = platform::parse_json(text, nullptr, false);
    if (!j.is_object()) return owner;
    auto str = [&](const char* key) {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    owner.user = str("user");
    owner.host = str("host");
    owner.data_dir = str("dataDir");
    if (auto it = j.find("pid"); it != j.end() && it->is_number_integer()) owner.pid = it->get<std::int64_t>();
    return owner;
}

void write_owner(int fd, const LockOwner& me) {
    nlohmann::json j = {{"user", me.user}, {"host", me.host}, {"dataDir", me.data_dir}, {"pid", me.pid}};
    const std::string text = j.dump() + "\n";
    // Written over the old owner and cut to length afterwards, so the file is never empty; a
    // reader that catches it half written sees no owner and reads again.
    std::size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::pwrite(fd, text.data() + off, text.size() - off, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
    (void)::ftruncate(fd, static_cast<off_t>(text.size()));
}

}  // namespace

LockOwner LockOwner::current(const fs::path& data_dir) {
    std::error_code ec;
    fs::path dir = fs::weakly_canonical(data_dir, ec);
    if (ec) dir = data_dir;
    return {user_name(), host_name(), platform::path_to_text(dir), static_cast<std::int64_t>(::getpid())};
}

bool LockOwner::same_owner(const LockOwner& other) const {
    return user == other.user && host == other.host && data_dir == other.data_dir;
}

std::string LockOwner::describe() const {
    std::string out = user.empty() ? std::string("an unknown user") : user;
    if (!host.empty()) out += " on " + host;
    std::string details;
    if (pid > 0) details = "process " + std::to_string(pid);
    if (!data_dir.empty()) details += (details.empty() ? "" : ", ") + std::string("data folder ") + data_dir;
    if (!details.empty()) out += " (" + details + ")";
    return out;
}

ProjectLock::ProjectLock(ProjectLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ProjectLock& ProjectLock::operator=(ProjectLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ProjectLock::~ProjectLock() {
    // Closing the descriptor releases the lock; the file stays and is taken over by the next holder.
    if (fd_ >= 0) ::close(fd_);
}

fs::path project_lock_path(const fs::path& root) { return root / ".vantrel" / ".~lock"; }

std::variant<ProjectLock, LockOwner> ProjectLock::acquire(const fs::path& root, const LockOwner& me) {
    std::error_code ec;
    // A ".vantrel" that is a link is refused by the open itself; no lock file is made through it.
    if (fs::is_symlink(fs::symlink_status(root / ".vantrel", ec))) return ProjectLock();
    fs::create_directories(root / ".vantrel", ec);
    const fs::path path = project_lock_path(root);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return ProjectLock();
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            write_owner(fd, me);
            return ProjectLock(fd);
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            ::close(fd);
            return ProjectLock();
        }
        break;
    }
    // The holder writes its owner just after it takes the lock: a file read before that (or
    // while it is written) names nobody, so it is read again for a short while.
    LockOwner holder = parse_owner(read_all(fd));
    for (int tries = 0; holder.user.empty() && tries < 50; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        holder = parse_owner(read_all(fd));
    }
    ::close(fd);
    if (holder.same_owner(me)) return ProjectLock();
    return holder;
}

}  // namespace vantrel::project_lifecycle
