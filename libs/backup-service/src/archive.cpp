#include "vantrel/backup_service/archive.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::backup_service {

namespace {

constexpr const char* kTarget = "backup_service";

// A new hidden folder beside `dest`: ".~<name>.<tag>-<pid>-<n>".
fs::path make_sibling_folder(const fs::path& dest, std::string_view tag) {
    static std::atomic<std::uint64_t> counter{0};
    fs::path parent = dest.parent_path();
    if (parent.empty()) parent = ".";
    std::error_code ec;
    for (int attempt = 0;; ++attempt) {
        fs::path folder =
            parent / fmt::format(".~{}.{}-{}-{}", platform::path_to_text(dest.filename()), tag, ::getpid(), counter++);
        if (fs::create_directory(folder, ec)) return folder;
        if (ec || attempt > 100) throw BackupError::io_errno(ec ? ec.value() : EEXIST);
    }
}

// Removes the folders that restores over `dest` left beside it when their process died: a
// half-unpacked backup, or the replaced project a kill kept from being removed.
void sweep_abandoned_restores(const fs::path& dest) {
    fs::path parent = dest.parent_path();
    if (parent.empty()) parent = ".";
    const std::string prefix = ".~" + platform::path_to_text(dest.filename()) + ".restore-";
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = platform::path_to_text(it->path().filename());
        if (!name.starts_with(prefix)) continue;
        const std::string rest = name.substr(prefix.size());
        const std::size_t dash = rest.find('-');
        if (dash == std::string::npos || dash == 0) continue;
        long pid = 0;
        try {
            pid = std::stol(rest.substr(0, dash));
        } catch (const std::exception&) {
            continue;
        }
        // A restore still running in another process keeps its folder.
        if (pid <= 0 || (pid != ::getpid() && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH))) continue;
        std::error_code rm;
        fs::remove_all(it->path(), rm);
        if (rm)
            logging::warn(kTarget, "restore: could not remove {} left by an interrupted restore: {}",
                          platform::path_to_text(it->path()), rm.message());
        else
            logging::info(kTarget, "restore: removed {} left by an interrupted restore", platform::path_to_text(it->path()));
    }
}

// Gives `into` every file, link and folder of `from` that it lacks at the same place, so that what
// the archive does not hold stays as it was: files as hard links (copies where the file system
// has none), links as links. Where the two hold different kinds of entry, `into`'s stays.
void carry_over_missing(const fs::path& from, const fs::path& into) {
    std::error_code ec;
    fs::recursive_directory_iterator it(from, fs::directory_options::none, ec);
    if (ec) throw BackupError::io_errno(ec.value());
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw BackupError::io_errno(ec.value());
        const fs::path rel = it->path().lexically_relative(from);
        const fs::path target = into / rel;
        std::error_code st;
        const fs::file_status source = it->symlink_status(st);
        if (st) throw BackupError::io_errno(st.value());
        const fs::file_status there = fs::symlink_status(target, st);
        if (fs::exists(there)) {
            if (!(fs::is_directory(source) && fs::is_directory(there))) it.disable_recursion_pending();
            continue;
        }
        std::error_code made;
        if (fs::is_directory(source)) {
            fs::create_directory(target, it->path(), made);
        } else if (fs::is_symlink(source)) {
            fs::copy_symlink(it->path(), target, made);
        } else if (fs::is_regular_file(source)) {
            fs::create_hard_link(it->path(), target, made);
            if (made) {
                made.clear();
                fs::copy_file(it->path(), target, fs::copy_options::none, made);
            }
        } else {
            continue;  // sockets, pipes: nothing a project holds
        }
        if (made) throw BackupError::io_errno(made.value());
    }
}

bool holds_a_project(const fs::path& dir) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(dir / "settings.json", ec)) ||
           fs::exists(fs::symlink_status(dir / "project.json", ec));
}

bool empty_or_missing(const fs::path& dir) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(dir, ec);
    if (!fs::exists(st)) return true;
    return fs::is_directory(st) && fs::is_empty(dir, ec) && !ec;
}

// Swaps the folders `a` and `b` in one step: at every moment each path holds one whole tree.
// Where the file system cannot swap, `b` is moved aside first and put back if `a` cannot take
// its place. Throws BackupError Io.
void swap_folders(const fs::path& a, const fs::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) throw BackupError::io_errno(err);
    logging::warn(kTarget, "restore: {} cannot swap folders in one step; replacing it in two", platform::path_to_text(b));
    const fs::path aside = make_sibling_folder(b, "restore");
    std::error_code ec;
    fs::remove(aside, ec);
    fs::rename(b, aside, ec);
    if (ec) throw BackupError::io_errno(ec.value());
    fs::rename(a, b, ec);
    if (ec) {
        const int why = ec.value();
        fs::rename(aside, b, ec);
        throw BackupError::io_errno(why);
    }
    fs::rename(aside, a, ec);
    if (ec) throw BackupError::io_errno(ec.value());
}

}  // namespace

fs::path export_temp_path(const fs::path& dest) {
    std::string name = dest.filename().string();
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        name += ".vanl.tmp";
    else
        name = name.substr(0, dot + 1) + "vanl.tmp";
    return dest.parent_path() / name;
}

std::uint64_t export_archive(const fs::path& root, const fs::path& dest) {
    std::error_code ec;
    if (dest.has_parent_path()) {
        fs::create_directories(dest.parent_path(), ec);
        if (ec) throw BackupError::io_errno(ec.value());
    }
    // Temporary files of writes a crash cut short are no part of the project.
    const std::uint64_t bytes = archive_project_to(root, export_temp_path(dest), dest, std::time(nullptr),
                                                   [](std::string_view n) { return util_io::is_temporary_name(n); });
    logging::write(logging::Level::Info, kTarget, "project archive exported",
                   {{"path", platform::path_to_text(dest)}, {"bytes", std::to_string(bytes)}});
    return bytes;
}

fs::path import_archive(const fs::path& archive, const fs::path& dest, const ExtractLimits& limits) {
    std::error_code ec;
    fs::path parent = dest.parent_path();
    if (parent.empty()) parent = ".";
    fs::create_directories(parent, ec);
    if (ec) throw BackupError::io_errno(ec.value());
    // The files go into a hidden sibling folder that takes the destination's name only once every
    // file is in: an import that fails half-way (a damaged entry, a full disk, a crash) never
    // leaves something at the destination that looks like a whole project.
    const fs::path staging = make_sibling_folder(dest, "import");
    try {
        extract_zip(archive, staging, limits);
    } catch (...) {
        fs::remove_all(staging, ec);
        throw;
    }
    // Renaming over an empty folder replaces it; anything else at the destination refuses.
    fs::rename(staging, dest, ec);
    if (ec) {
        const int err = ec.value();
        fs::remove_all(staging, ec);
        throw BackupError::io_errno(err);
    }
    logging::write(logging::Level::Info, kTarget, "project archive imported",
                   {{"archive", platform::path_to_text(archive)}, {"dest", platform::path_to_text(dest)}});
    return dest;
}

void restore_archive(const fs::path& archive, const fs::path& given, const ExtractLimits& limits) {
    std::error_code ec;
    fs::create_directories(given, ec);
    if (ec) throw BackupError::io_errno(ec.value());
    // The folder itself is swapped, not a link to it, nor the empty name after a trailing slash.
    fs::path dest = given.has_filename() ? given : given.parent_path();
    if (fs::is_symlink(fs::symlink_status(dest, ec))) {
        dest = fs::canonical(dest, ec);
        if (ec) throw BackupError::io_errno(ec.value());
    }
    // A folder that holds no project has no book to keep whole: the files go straight in.
    const bool fresh = empty_or_missing(dest);
    if (!fresh && !holds_a_project(dest)) {
        extract_zip(archive, dest, limits);
        return;
    }
    sweep_abandoned_restores(dest);
    // The backup is unpacked beside the project, completed with what the project holds and the
    // backup lacks, and swapped in at once: a kill at any point leaves the project wholly as it
    // was or wholly restored, and an unpack that fails leaves it untouched.
    const fs::path staging = make_sibling_folder(dest, "restore");
    try {
        extract_zip(archive, staging, limits);
        if (fresh) {
            fs::rename(staging, dest, ec);
            if (ec) throw BackupError::io_errno(ec.value());
            return;
        }
        carry_over_missing(dest, staging);
        swap_folders(staging, dest);
    } catch (...) {
        fs::remove_all(staging, ec);
        throw;
    }
    // The staging folder now holds the project as it was (kept in its "Before restore" backup).
    fs::remove_all(staging, ec);
    if (ec)
        logging::warn(kTarget, "restore: could not remove the replaced project at {}: {}", platform::path_to_text(staging),
                      ec.message());
}

}  // namespace vantrel::backup_service
