#include "vantrel/util_io/util_io.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vantrel/platform/hash.hpp"
#include "vantrel/platform/paths.hpp"

namespace vantrel::util_io {
namespace fs = std::filesystem;

namespace {
std::atomic<std::uint64_t> g_temp_counter{0};
const fs::file_time_type g_process_start = fs::file_time_type::clock::now();

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};
}  // namespace

std::string content_hash(std::string_view bytes) { return platform::blake3_hex(bytes); }

std::string content_hash_of(std::span<const std::string_view> pieces) {
    platform::Blake3 h;
    for (std::string_view piece : pieces) h.update(piece);
    const auto digest = h.digest();
    return platform::to_hex(digest);
}

AtomicWriteError::AtomicWriteError(std::string path, int os_errno, std::string os_message)
    : std::runtime_error(fmt::format("I/O error writing {}: {}", path, os_message)),
      path_(std::move(path)),
      errno_(os_errno),
      os_message_(std::move(os_message)) {}

fs::path temp_path_for(const fs::path& target, std::uint64_t n) {
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    fs::path fname = target.filename();
    std::string name;
    if (fname.empty() || fname == ".." || fname == "." || fname == "/")
        name = fmt::format(".~vantrel_tmp.{}", n);
    else
        name = fmt::format(".~{}.{}", platform::path_to_text(fname), n);
    return folder / name;
}

bool is_temporary_name(std::string_view name) { return name.size() >= 2 && name.starts_with(".~"); }

bool is_own_leftover_name(std::string_view name) {
    if (!is_temporary_name(name) || name.size() < 4) return false;
    const std::string_view rest = name.substr(2);
    auto all_digits = [](std::string_view t) {
        return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // ".~<name>.<digits>": the atomic write's counter after the last dot.
    if (std::size_t dot = rest.rfind('.'); dot != std::string_view::npos && dot > 0 && all_digits(rest.substr(dot + 1)))
        return true;
    // ".~<name>.restore-<pid>-<n>"
    if (std::size_t at = rest.rfind(".restore-"); at != std::string_view::npos && at > 0) {
        const std::string_view tail = rest.substr(at + 9);
        const std::size_t dash = tail.find('-');
        if (dash != std::string_view::npos && all_digits(tail.substr(0, dash)) && all_digits(tail.substr(dash + 1)))
            return true;
    }
    return rest.starts_with("backup-") && rest.ends_with(".zip");
}

fs::file_time_type process_start_time() { return g_process_start; }

std::optional<fs::path> keep_unreadable_copy(const fs::path& file, std::string* why) {
    std::string stamp = now_timestamp_z();
    std::erase(stamp, ':');
    std::erase(stamp, '-');
    const std::string base = file.filename().string() + ".unreadable-" + stamp;
    std::error_code ec;
    for (int n = 1; n < 100; ++n) {
        fs::path target = file.parent_path() / (n == 1 ? base : fmt::format("{}-{}", base, n));
        if (fs::exists(fs::symlink_status(target, ec))) continue;
        if (fs::copy_file(file, target, fs::copy_options::none, ec)) return target;
        if (ec == std::errc::file_exists) continue;
        break;
    }
    if (why) *why = ec ? ec.message() : "no free name for the copy";
    return std::nullopt;
}

namespace {

// Sweeps the folder open at `dir` (closed here), at `path`, and the folders below it. Answers
// false when a folder could not be listed for another reason than its permissions: the sweep
// stops there, as a listing that fails does.
bool sweep_folder(int dir, const fs::path& path, fs::file_time_type older_than, std::size_t& removed) {
    DIR* d = ::fdopendir(dir);
    if (d == nullptr) {
        ::close(dir);
        return false;
    }
    const int fd = ::dirfd(d);
    bool go_on = true;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            go_on = errno == 0;
            break;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st{};
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            // Only the names are looked at: a path is made for a folder that is entered and a file
            // that may go.
            const int sub = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                if (errno == EACCES || errno == EPERM) continue;
                go_on = false;
                break;
            }
            if (!sweep_folder(sub, path / std::string(name), older_than, removed)) {
                go_on = false;
                break;
            }
            continue;
        }
        if (type != DT_REG || !is_own_leftover_name(name)) continue;
        const fs::path file = path / std::string(name);
        std::error_code fec;
        const fs::file_time_type written = fs::last_write_time(file, fec);
        if (fec || written >= older_than) continue;
        if (fs::remove(file, fec)) ++removed;
    }
    ::closedir(d);
    return go_on;
}

}  // namespace

std::size_t sweep_leftover_temporaries(const fs::path& folder, fs::file_time_type older_than) {
    std::size_t removed = 0;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    sweep_folder(dir, folder, older_than, removed);
    return removed;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool is_settled(const FileStamp& stamp) {
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    constexpr std::int64_t kSettledNs = 2'000'000'000;
    return now_ns - stamp.mtime_ns >= kSettledNs;
}

std::optional<FileStamp> settled_file_stamp(const fs::path& path) {
    std::optional<FileStamp> stamp = file_stamp(path);
    if (!stamp || !is_settled(*stamp)) return std::nullopt;
    return stamp;
}

namespace {
[[noreturn]] void fail(const fs::path& p, int err) {
    throw AtomicWriteError(platform::path_to_text(p), err, std::strerror(err));
}
}  // namespace

namespace {

// The plain file name of `target` when it has one that can be opened inside its folder.
bool has_plain_name(const fs::path& target) {
    const fs::path name = target.filename();
    return !name.empty() && name != "." && name != "..";
}

// The atomic write's steps. `dir` is the target folder's open descriptor, with every name taken
// relative to it, or AT_FDCWD, with whole paths and the folder opened at the end for its flush.
void write_and_replace(int dir, const fs::path& target, std::span<const std::string_view> pieces,
                       std::optional<mode_t> keep_mode, const std::function<void()>& while_flushing = {},
                       std::optional<std::pair<uid_t, gid_t>> owner = std::nullopt) {
    const bool in_dir = dir != AT_FDCWD;
    const fs::path target_name = in_dir ? target.filename() : target;

    // Every failure names the file being written, never its temporary name.
    Fd out;
    fs::path tmp;
    for (int attempt = 0;; ++attempt) {
        std::uint64_t n = g_temp_counter.fetch_add(1);
        tmp = temp_path_for(target, n);
        const fs::path tmp_name = in_dir ? tmp.filename() : tmp;
        out.fd = ::openat(dir, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          keep_mode ? 0600 : 0666);
        if (out.fd >= 0) break;
        if (errno == EEXIST && attempt < 1000) continue;  // a leftover of another run: take the next number
        fail(target, errno);
    }
    const fs::path tmp_name = in_dir ? tmp.filename() : tmp;
    // From here on a failure removes the temporary file: a write cut short by a full disk would
    // otherwise keep its part of the little room left, and make the next save fail too.
    struct RemoveUnlessRenamed {
        int dir;
        const fs::path& name;
        bool renamed = false;
        ~RemoveUnlessRenamed() {
            if (!renamed) ::unlinkat(dir, name.c_str(), 0);
        }
    } leftover{dir, tmp_name};
    if (keep_mode && ::fchmod(out.fd, *keep_mode) != 0) fail(target, errno);
    if (owner && ::fchown(out.fd, owner->first, owner->second) != 0) fail(target, errno);

    for (std::string_view bytes : pieces) {
        const char* p = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0) {
            ssize_t w = ::write(out.fd, p, left);
            if (w < 0) {
                if (errno == EINTR) continue;
                fail(target, errno);
            }
            if (w == 0) throw AtomicWriteError(platform::path_to_text(target), EIO, "failed to write whole buffer");
            p += w;
            left -= static_cast<std::size_t>(w);
        }
    }
    if (while_flushing) {
        // The disk starts on the bytes now; the fsync below then waits only for what is left.
        ::sync_file_range(out.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        while_flushing();
    }
    if (::fsync(out.fd) != 0) fail(target, errno);
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) fail(target, errno);

    if (::renameat(dir, tmp_name.c_str(), dir, target_name.c_str()) != 0) fail(target, errno);
    leftover.renamed = true;

    // Make the rename itself durable.
    if (in_dir) {
        ::fsync(dir);
        return;
    }
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    Fd folder_fd;
    folder_fd.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd.fd >= 0) ::fsync(folder_fd.fd);
}

}  // namespace

namespace {

// Keeps the permission bits of an existing target (and, for root, its owner); a new file gets
// `new_file_mode`, or the usual bits less the umask.
void write_keeping(const fs::path& target, std::string_view bytes, std::optional<mode_t> new_file_mode) {
    std::optional<mode_t> mode = new_file_mode;
    std::optional<std::pair<uid_t, gid_t>> owner;
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        mode = st.st_mode & 07777;
        // Only root can hand a file to another user; a root process editing a user's file leaves
        // it the user's.
        if (::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0)) owner = std::pair{st.st_uid, st.st_gid};
    }
    write_and_replace(AT_FDCWD, target, std::span<const std::string_view>(&bytes, 1), mode, {}, owner);
}

}  // namespace

void atomic_write(const fs::path& target, std::string_view bytes) { write_keeping(target, bytes, std::nullopt); }

void atomic_write(const fs::path& target, std::string_view bytes, unsigned new_file_mode) {
    write_keeping(target, bytes, static_cast<mode_t>(new_file_mode & 07777));
}

void atomic_write_in(const FolderLock& folder, const fs::path& target, std::span<const std::string_view> pieces,
                     std::optional<unsigned> keep_mode, const std::function<void()>& while_flushing) {
    std::optional<mode_t> mode;
    if (keep_mode) mode = static_cast<mode_t>(*keep_mode & 07777);
    const bool in_dir = folder.held() && has_plain_name(target);
    write_and_replace(in_dir ? folder.fd() : AT_FDCWD, target, pieces, mode, while_flushing);
}

void atomic_write_in(const FolderLock& folder, const fs::path& target, std::string_view bytes,
                     std::optional<unsigned> keep_mode, const std::function<void()>& while_flushing) {
    atomic_write_in(folder, target, std::span<const std::string_view>(&bytes, 1), keep_mode, while_flushing);
}

ReadFileError::ReadFileError(int os_errno, const std::string& os_message)
    : std::runtime_error(os_message), errno_(os_errno) {}

namespace {

// Opens `name` (relative to `dir`, or a whole path with AT_FDCWD) without blocking, checks that
// it is a regular file and reads it whole. Answers the open descriptor (the caller closes it) or
// -1 with `ec` set.
int open_and_read(int dir, const fs::path& name, std::string& out, struct stat& st, std::error_code& ec) {
    ec.clear();
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for good.
    Fd in;
    in.fd = ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in.fd < 0) {
        ec = {errno, std::system_category()};
        return -1;
    }
    if (::fstat(in.fd, &st) != 0) {
        ec = {errno, std::system_category()};
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        // A folder answers as reading one always has; FIFOs, sockets and devices are refused.
        ec = {S_ISDIR(st.st_mode) ? EISDIR : EINVAL, std::system_category()};
        return -1;
    }
    // The descriptor was opened with no status flag but O_NONBLOCK, so clearing them all in one
    // call leaves it blocking as a plain open would have.
    ::fcntl(in.fd, F_SETFL, 0);
    // The size the file has now is read straight into the string, with room for one byte more: a
    // file still at that size fills it short by that byte, and that answer ends the read without
    // another one to find the end. A file that grows meanwhile is read on to its end, one that
    // shrinks ends where it ends.
    const std::size_t expected = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    std::size_t got = 0;
    int read_errno = 0;
    bool ended = false;
    out.clear();
    out.resize_and_overwrite(expected + 1, [&](char* p, std::size_t n) {
        while (got < n) {
            ssize_t r = ::read(in.fd, p + got, n - got);
            if (r < 0) {
                if (errno == EINTR) continue;
                read_errno = errno;
                break;
            }
            if (r == 0) {
                ended = true;
                break;
            }
            got += static_cast<std::size_t>(r);
            if (got == expected) {
                ended = true;
                break;
            }
        }
        return got;
    });
    if (read_errno != 0) {
        ec = {read_errno, std::system_category()};
        return -1;
    }
    if (!ended) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(in.fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                ec = {errno, std::system_category()};
                return -1;
            }
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    int fd = in.fd;
    in.fd = -1;
    return fd;
}

}  // namespace

std::optional<std::string> read_whole_file(const fs::path& path, std::error_code& ec) {
    std::string out;
    struct stat st{};
    int fd = open_and_read(AT_FDCWD, path, out, st, ec);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    return out;
}

std::optional<std::string> read_whole_file(const fs::path& path, std::error_code& ec, std::optional<FileStamp>& stamp) {
    stamp.reset();
    std::string out;
    struct stat st{};
    int fd = open_and_read(AT_FDCWD, path, out, st, ec);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    const FileStamp taken{static_cast<std::int64_t>(st.st_size),
                          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    if (is_settled(taken)) stamp = taken;
    return out;
}

HeldFileRead::HeldFileRead(HeldFileRead&& other) noexcept
    : bytes(std::move(other.bytes)), mode(other.mode), fd_(std::exchange(other.fd_, -1)) {}

HeldFileRead& HeldFileRead::operator=(HeldFileRead&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close_in_background(fd_);
        bytes = std::move(other.bytes);
        mode = other.mode;
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

HeldFileRead::~HeldFileRead() {
    if (fd_ >= 0) close_in_background(fd_);
}

std::optional<HeldFileRead> read_file_in(const FolderLock& folder, const fs::path& target, std::error_code& ec) {
    const bool in_dir = folder.held() && has_plain_name(target);
    HeldFileRead read;
    struct stat st{};
    read.fd_ = open_and_read(in_dir ? folder.fd() : AT_FDCWD, in_dir ? target.filename() : target, read.bytes, st, ec);
    if (read.fd_ < 0) return std::nullopt;
    read.mode = st.st_mode & 07777;
    return read;
}

namespace {

// The background closer: a queue and one thread, never destroyed, so that descriptors handed over
// just before the process exits are no trouble.
struct Closer {
    std::mutex mu;
    std::condition_variable wake;
    std::vector<int> fds;

    Closer() {
        std::thread([this] {
            std::vector<int> batch;
            for (;;) {
                {
                    std::unique_lock lk(mu);
                    wake.wait(lk, [this] { return !fds.empty(); });
                    batch.swap(fds);
                }
                for (int fd : batch) ::close(fd);
                batch.clear();
            }
        }).detach();
    }
};

}  // namespace

void close_in_background(int fd) noexcept {
    if (fd < 0) return;
    try {
        static Closer* closer = new Closer();
        {
            std::lock_guard lk(closer->mu);
            closer->fds.push_back(fd);
        }
        closer->wake.notify_one();
    } catch (...) {
        // No thread or no memory: closed here, as it always could be.
        ::close(fd);
    }
}

ReadFileError ReadFileError::of(const std::error_code& ec) {
    if (ec.value() == EINVAL) return ReadFileError(EINVAL, "not a regular file");
    return ReadFileError(ec.value(), std::strerror(ec.value()));
}

std::string read_whole_file(const fs::path& path) {
    std::error_code ec;
    auto bytes = read_whole_file(path, ec);
    if (!bytes) throw ReadFileError::of(ec);
    return std::move(*bytes);
}

FolderLock::FolderLock(const fs::path& folder) {
    fs::path dir = folder.empty() ? fs::path(".") : folder;
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // A file system without advisory locks: carry on unlocked rather than refuse to save.
        ::close(fd_);
        fd_ = -1;
        return;
    }
}

FolderLock::~FolderLock() {
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

std::string format_timestamp(std::uint64_t s) {
    std::uint64_t second = s % 60, minute = (s / 60) % 60, hour = (s / 3600) % 24, days = s / 86400;
    auto leap = [](std::uint64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    std::uint64_t year = 1970;
    // Skip whole 400-year cycles first (146097 days each), then step year by year.
    year += (days / 146097) * 400;
    days %= 146097;
    while (days >= (leap(year) ? 366u : 365u)) {
        days -= leap(year) ? 366 : 365;
        ++year;
    }
    static const int mlen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 0;
    while (true) {
        std::uint64_t len = mlen[month] + ((month == 1 && leap(year)) ? 1 : 0);
        if (days < len) break;
        days -= len;
        ++month;
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month + 1, days + 1, hour, minute, second);
}

std::uint64_t unix_now_secs() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t unix_now_ms() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string now_timestamp() { return format_timestamp(unix_now_secs()); }
std::string now_timestamp_z() { return now_timestamp() + "Z"; }

}  // namespace vantrel::util_io
