#include "vantrel/util_io/util_io.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "vantrel/platform/hash.hpp"
#include "vantrel/platform/paths.hpp"

namespace vantrel::util_io {
namespace fs = std::filesystem;

namespace {
std::atomic<std::uint64_t> g_temp_counter{0};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};
}  // namespace

std::string content_hash(std::string_view bytes) { return platform::blake3_hex(bytes); }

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

namespace {
[[noreturn]] void fail(const fs::path& p, int err) {
    throw AtomicWriteError(platform::path_to_text(p), err, std::strerror(err));
}
}  // namespace

void atomic_write(const fs::path& target, std::string_view bytes) {
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";

    // Keep the permission bits of an existing target; a new file gets the usual bits less the umask.
    std::optional<mode_t> keep_mode;
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) keep_mode = st.st_mode & 07777;

    Fd out;
    fs::path tmp;
    for (int attempt = 0;; ++attempt) {
        std::uint64_t n = g_temp_counter.fetch_add(1);
        tmp = temp_path_for(target, n);
        out.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, keep_mode ? 0600 : 0666);
        if (out.fd >= 0) break;
        if (errno == EEXIST && attempt < 1000) continue;  // a leftover of another run: take the next number
        fail(tmp, errno);
    }
    if (keep_mode && ::fchmod(out.fd, *keep_mode) != 0) fail(tmp, errno);

    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t w = ::write(out.fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            fail(tmp, errno);
        }
        if (w == 0) throw AtomicWriteError(platform::path_to_text(tmp), EIO, "failed to write whole buffer");
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    if (::fsync(out.fd) != 0) fail(tmp, errno);
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) fail(tmp, errno);

    if (::rename(tmp.c_str(), target.c_str()) != 0) fail(target, errno);

    // Make the rename itself durable.
    Fd dir;
    dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0) ::fsync(dir.fd);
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
