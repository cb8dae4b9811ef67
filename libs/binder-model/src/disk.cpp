#include "vantrel/binder_model/disk.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel::binder_model {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

bool lexists(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

// Existence check, then a plain rename: the best a file system without the no-replace rename
// and without hard links offers.
std::error_code checked_rename(const fs::path& from, const fs::path& to) {
    if (lexists(to)) return std::make_error_code(std::errc::file_exists);
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

}  // namespace

std::error_code rename_no_replace_fallback(const fs::path& from, const fs::path& to) {
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0) return last_error();
    if (S_ISDIR(st.st_mode)) return checked_rename(from, to);
    // For files a hard link claims the new name atomically; EEXIST when it is taken.
    if (::link(from.c_str(), to.c_str()) != 0) {
        int err = errno;
        if (err == EEXIST) return std::make_error_code(std::errc::file_exists);
        if (err == EPERM || err == EOPNOTSUPP || err == EXDEV || err == EMLINK) return checked_rename(from, to);
        return {err, std::system_category()};
    }
    if (::unlink(from.c_str()) != 0) {
        std::error_code ec = last_error();
        ::unlink(to.c_str());
        return ec;
    }
    return {};
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
        // EINVAL also answers a folder moved into itself; the fallback reports that case again.
        return rename_no_replace_fallback(from, to);
    }
    return {err, std::system_category()};
}

}  // namespace vantrel::binder_model
