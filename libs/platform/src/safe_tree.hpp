#pragma once
// Writing an unpacked archive's files below one destination folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "zip_format.hpp"

namespace vantrel::platform::detail {

// Writes entries below one destination folder without ever following a link that is already
// there. Each file is written to a temporary file beside its target and renamed over it only
// once the whole entry was read and its checksum matched, so a damaged entry never replaces a
// file that is already there, and a pipe or device in the target's place is replaced, not opened.
class SafeTree {
public:
    SafeTree(const fs::path& archive, const fs::path& dest, std::uint64_t cap) : archive_(archive), cap_(cap) {
        root_ = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root_ < 0) throw ArchiveError::io_errno(errno);
    }
    ~SafeTree() { ::close(root_); }
    SafeTree(const SafeTree&) = delete;
    SafeTree& operator=(const SafeTree&) = delete;

    // Opens (creating when missing) the folders `comps[0..count)`; answers a descriptor. The
    // folders made are added to `made` (when given), each as the count of components it has.
    int open_dirs(const std::vector<std::string>& comps, std::size_t count, std::string_view name,
                  std::vector<std::size_t>* made = nullptr) {
        int cur = ::dup(root_);
        if (cur < 0) throw ArchiveError::io_errno(errno);
        for (std::size_t i = 0; i < count; ++i) {
            FdGuard parent(cur);
            const char* c = comps[i].c_str();
            if (::mkdirat(parent.fd, c, 0755) == 0) {
                if (made) made->push_back(i + 1);
            } else if (errno != EEXIST) {
                throw ArchiveError::io_errno(errno);
            }
            int next = ::openat(parent.fd, c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                int e = errno;
                struct stat st{};
                if (::fstatat(parent.fd, c, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                    throw link_refusal(archive_, name);
                throw ArchiveError::io_errno(e);
            }
            cur = next;
        }
        return cur;
    }

    void make_dir(std::string_view name) {
        auto comps = entry_name_components(name);
        FdGuard d(open_dirs(comps, comps.size(), name));
    }

    // Writes the file of entry `name`; `fill(write)` streams its data and throws on any fault
    // (a checksum that does not match included), which leaves the target as it was.
    template <class Fill>
    void write_file(std::string_view name, Fill&& fill) {
        auto comps = entry_name_components(name);
        if (comps.empty()) throw ArchiveError::io_errno(EISDIR);
        FdGuard dir(open_dirs(comps, comps.size() - 1, name));
        const std::string& leaf = comps.back();
        check_leaf(dir.fd, leaf, name);
        std::string tmp;
        FdGuard file(create_temp(dir.fd, leaf, tmp));
        const int fd = file.fd;
        try {
            fill([&](const char* data, std::size_t len) {
                total_ += len;
                if (total_ > cap_) throw too_large();
                while (len > 0) {
                    ssize_t n = ::write(fd, data, len);
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) throw ArchiveError::io_errno(errno);
                    data += n;
                    len -= static_cast<std::size_t>(n);
                }
            });
            if (::close(file.release()) != 0) throw ArchiveError::io_errno(errno);
            if (::renameat(dir.fd, tmp.c_str(), dir.fd, leaf.c_str()) != 0) throw ArchiveError::io_errno(errno);
        } catch (...) {
            ::unlinkat(dir.fd, tmp.c_str(), 0);
            throw;
        }
    }

    // Refuses a leaf that is a link, a file with other names, or a folder; answers whether
    // something is there.
    bool check_leaf(int dir, const std::string& leaf, std::string_view name) const {
        struct stat st{};
        if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1)) throw link_refusal(archive_, name);
        if (S_ISDIR(st.st_mode)) throw ArchiveError::io_errno(EISDIR);
        return true;
    }

    // Creates a new temporary file beside `leaf` in `dir`; answers its descriptor and its name.
    // Safe to call from several threads.
    int create_temp(int dir, const std::string& leaf, std::string& tmp) {
        for (int attempt = 0;; ++attempt) {
            tmp = ".~" + leaf.substr(0, 200) + ".restore-" + std::to_string(::getpid()) + "-" +
                  std::to_string(temp_counter_++);
            int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd >= 0) return fd;
            if (errno != EEXIST || attempt > 100) throw ArchiveError::io_errno(errno);
        }
    }

    // Counts a file's bytes, written elsewhere, against the cap.
    void count_written(std::uint64_t n) {
        total_ += n;
        if (total_ > cap_) throw too_large();
    }

    int root() const { return root_; }

    // True when the destination holds nothing (as an import's new folder).
    bool root_is_empty() const {
        int fd = ::openat(root_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            return false;
        }
        bool empty = true;
        while (struct dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                empty = false;
                break;
            }
        }
        ::closedir(d);
        return empty;
    }

    ArchiveError too_large() const {
        return ArchiveError::io("refusing to extract " + quote_debug(archive_.string()) + ": it unpacks to more than " +
                               std::to_string(cap_) + " bytes");
    }

private:
    fs::path archive_;
    std::uint64_t cap_;
    int root_ = -1;
    std::uint64_t total_ = 0;
    std::atomic<std::uint64_t> temp_counter_{0};
};

// Counts an entry's bytes against what its header declares.
class DeclaredSize {
public:
    DeclaredSize(const fs::path& archive, std::string_view name, std::uint64_t declared)
        : archive_(archive), name_(name), declared_(declared) {}
    void add(std::size_t n) {
        seen_ += n;
        if (seen_ > declared_) throw oversized_entry(archive_, name_, declared_);
    }

private:
    const fs::path& archive_;
    std::string_view name_;
    std::uint64_t declared_;
    std::uint64_t seen_ = 0;
};

/// Unpacks `archive` into `tree` with libarchive, entry by entry, with the same name rule and
/// refusals as the libzip road.
void extract_with_libarchive(const fs::path& archive, SafeTree& tree);

}  // namespace vantrel::platform::detail
