#pragma once
// Writing a project folder into a ZIP archive and unpacking an archive into a folder.
//
// Every entry written gets the same options: Deflate level 6, one modification time (the UTC
// moment the archive was begun, in the MS-DOS fields), Unix mode 0100644 and "made by" Unix,
// version 4.5, UTF-8 names with the UTF-8 flag only on names that are not plain ASCII, no
// encryption. No folder entries are written.
// The walk never follows symbolic links and reads only regular files.
//
// Unpacking refuses, before anything is written, every entry name that could land outside the
// destination and every archive whose entries share bytes, caps the entry count and unpacked size,
// streams entry data, stops an entry at its declared size, replaces a file only once its entry was
// read whole with a matching checksum, and never writes through a link that already exists in the
// destination. Entries stored or compressed with Deflate, Deflate64, bzip2, LZMA, XZ or Zstandard
// are read.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/backup_service/error.hpp"
#include "vantrel/platform/archive.hpp"
#include "vantrel/platform/text.hpp"

namespace vantrel::backup_service {

namespace fs = std::filesystem;

/// The options every entry of one archive is started with.
struct ZipEntryOptions {
    std::uint16_t dos_date = 0;
    std::uint16_t dos_time = 0;
};

/// Options for an archive begun at `when` (UTC); a moment outside 1980..2107 gives 1980-01-01 00:00.
ZipEntryOptions make_entry_options(std::time_t when);

/// One thread per processor this process may run on, at most 8.
unsigned default_pack_threads();

/// How finish() compresses. With threads, files up to `max_packed_entry` bytes are read and
/// deflated on that many threads ahead of the writing (larger ones are streamed); the archive's
/// bytes are the same either way.
struct ZipWriterTuning {
    unsigned threads = default_pack_threads();  ///< 0: every entry compressed as it is written
    std::uint64_t max_packed_entry = 4ull << 20;
};

/// A ZIP archive being written to `path`. Entries are added by name and source file; their data is
/// read and compressed by finish(). Not thread-safe.
class ZipWriter {
public:
    /// Throws BackupError(Io) when the archive cannot be started.
    ZipWriter(const fs::path& path, ZipEntryOptions options, ZipWriterTuning tuning = {});
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    /// Adds `source` (a regular file of `size` bytes) under `name`. Throws BackupError: Io
    /// "Large file option has not been set" past 4,294,967,295 bytes, Zip when refused.
    void add_file(const std::string& name, const fs::path& source, std::uint64_t size);
    /// Writes every entry and the central directory. A source that cannot be opened or read
    /// fails with Io (its system error), any other failure with Zip; the file at `path` is then
    /// left as it was. Answers the sum of the bytes read from the sources.
    std::uint64_t finish();
    std::size_t entry_count() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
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

/// The caps of one unpacking. The total written is capped by the least of max_total_bytes, the
/// destination file system's free space less free_space_margin, and max_ratio times the archive's
/// size (but never below ratio_floor; 0 turns the ratio off).
struct ExtractLimits {
    std::uint64_t max_entries = 200'000;
    std::uint64_t max_total_bytes = 64ull << 30;
    std::uint64_t free_space_margin = 64ull << 20;
    /// Deflate cannot pack more than about 1032 to 1; a higher ratio means a crafted archive.
    std::uint64_t max_ratio = 1100;
    std::uint64_t ratio_floor = 1ull << 20;
    /// Threads that inflate and write files ahead of the calling thread, which renames them into
    /// place in archive order (0: every entry unpacked on the calling thread). What is unpacked,
    /// and how a failure ends it, is the same either way.
    unsigned threads = default_pack_threads();
};

/// The entry-name rule of unpacking (platform/archive.hpp): no NUL, no drive or root prefix,
/// and ".." never climbs above the start; the components an accepted name writes to.
using platform::entry_name_components;
using platform::is_safe_entry_name;
/// The text in double quotes as messages show it (platform::quote_debug).
inline std::string quote_text(std::string_view text) { return platform::quote_debug(text); }

/// Unpacks `archive` into `dest` (which must exist), entry by entry in archive order; an entry
/// named with a trailing "/" makes a folder, same-named files are replaced, other files remain.
/// Throws BackupError: Io (archive unreadable or not a regular file, refused name, entries that
/// share bytes, cap passed, an entry larger than it declares, link in the way, write failure,
/// "Invalid checksum"), Zip ("invalid Zip archive: ...", "unsupported Zip archive: ..."). Entries
/// written before a failure stay; the entry that failed leaves its target as it was.
void extract_zip(const fs::path& archive, const fs::path& dest, const ExtractLimits& limits = {});

}  // namespace vantrel::backup_service
