#include "vantrel/backup_service/archive.hpp"

#include <atomic>
#include <ctime>
#include <fmt/format.h>
#include <unistd.h>

#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::backup_service {

namespace {
constexpr const char* kTarget = "backup_service";
}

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
    fs::path temp = export_temp_path(dest);
    std::uint64_t bytes = 0;
    {
        ZipWriter writer(temp, make_entry_options(std::time(nullptr)));
        // Temporary files of writes a crash cut short are no part of the project.
        walk_project(root, root, writer, [](std::string_view n) { return util_io::is_temporary_name(n); });
        bytes = writer.finish();
    }
    fs::rename(temp, dest, ec);
    if (ec) throw BackupError::io_errno(ec.value());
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
    fs::path staging;
    static std::atomic<std::uint64_t> counter{0};
    for (int attempt = 0;; ++attempt) {
        staging = parent / fmt::format(".~{}.import-{}-{}", platform::path_to_text(dest.filename()), ::getpid(), counter++);
        if (fs::create_directory(staging, ec)) break;
        if (ec || attempt > 100) throw BackupError::io_errno(ec ? ec.value() : EEXIST);
    }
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

}  // namespace vantrel::backup_service
