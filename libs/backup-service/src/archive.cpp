#include "vantrel/backup_service/archive.hpp"

#include <ctime>

#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"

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
        walk_project(root, root, writer, nullptr);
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
    fs::create_directories(dest, ec);
    if (ec) throw BackupError::io_errno(ec.value());
    extract_zip(archive, dest, limits);
    logging::write(logging::Level::Info, kTarget, "project archive imported",
                   {{"archive", platform::path_to_text(archive)}, {"dest", platform::path_to_text(dest)}});
    return dest;
}

}  // namespace vantrel::backup_service
