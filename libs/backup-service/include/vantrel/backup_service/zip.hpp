#pragma once
// Writing a project folder into a ZIP archive and unpacking an archive into a folder, through
// platform/archive.hpp (which states what every entry written gets and what unpacking refuses);
// here its failures are BackupErrors of the same kind and text. The walk never follows symbolic
// links and reads only regular files.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vantrel/backup_service/error.hpp"
#include "vantrel/platform/archive.hpp"
#include "vantrel/platform/text.hpp"

namespace vantrel::backup_service {

namespace fs = std::filesystem;

using platform::default_pack_threads;
using platform::entry_name_components;
using platform::ExtractLimits;
using platform::is_safe_entry_name;
using platform::make_entry_options;
using platform::ZipEntryOptions;
using platform::ZipWriterTuning;

/// The text in double quotes as messages show it (platform::quote_debug).
inline std::string quote_text(std::string_view text) { return platform::quote_debug(text); }

/// The BackupError of the same kind and text as an archive's failure.
BackupError backup_error(const platform::ArchiveError& e);

/// A ZIP archive being written to `path` (platform::ZipWriter). Not thread-safe.
class ZipWriter {
public:
    /// Throws BackupError(Io) when the archive cannot be started.
    ZipWriter(const fs::path& path, ZipEntryOptions options, ZipWriterTuning tuning = {});

    /// Adds `source` (a regular file of `size` bytes) under `name`. Throws BackupError: Io
    /// "Large file option has not been set" past 4,294,967,295 bytes, Zip when refused.
    void add_file(const std::string& name, const fs::path& source, std::uint64_t size);
    /// Writes every entry and the central directory. A source that cannot be opened or read
    /// fails with Io (its system error), any other failure with Zip; the file at `path` is then
    /// left as it was. Answers the sum of the bytes read from the sources.
    std::uint64_t finish();
    std::size_t entry_count() const { return writer_->entry_count(); }

private:
    std::unique_ptr<platform::ZipWriter> writer_;
};

/// Answers true for a listing item's name that the walk leaves out (with all below it).
using SkipRule = std::function<bool(std::string_view name)>;

/// Adds every regular file below `folder` to `writer`, named by its path relative to `root` with
/// "/" between components, in listing order, depth first. Symbolic links and other special files
/// are left out. Throws BackupError(Io) when a folder cannot be listed.
void walk_project(const fs::path& root, const fs::path& folder, ZipWriter& writer, const SkipRule& skip);

/// Archives the project below `root` (what `skip` leaves in, entries dated `when`) into `temp`,
/// then moves the finished archive to `final_path`, replacing a file there. Answers the bytes read
/// from the sources. Any failure removes `temp` (it may sit in the writer's own folder, where
/// nothing else would clear it) and leaves `final_path` as it was; throws BackupError.
std::uint64_t archive_project_to(const fs::path& root, const fs::path& temp, const fs::path& final_path,
                                 std::time_t when, const SkipRule& skip);

/// Unpacks `archive` into `dest` (which must exist) as platform::unpack_zip does, entry by
/// entry in archive order; an entry named with a trailing "/" makes a folder, same-named files
/// are replaced, other files remain.
/// Throws BackupError: Io (archive unreadable or not a regular file, refused name, entries that
/// share bytes, cap passed, an entry larger than it declares, link in the way, write failure,
/// "Invalid checksum"), Zip ("invalid Zip archive: ...", "unsupported Zip archive: ..."). Entries
/// written before a failure stay; the entry that failed leaves its target as it was.
void extract_zip(const fs::path& archive, const fs::path& dest, const ExtractLimits& limits = {});

}  // namespace vantrel::backup_service
