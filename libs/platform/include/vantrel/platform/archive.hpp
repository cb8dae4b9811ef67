#pragma once
// Archives: the one rule for where an entry's name may place it when it is unpacked below a
// folder, writing a ZIP archive from files, and unpacking one into a folder. Sizes, entry counts
// and the kinds of entries written stay with each caller, which passes its caps in.
//
// Every entry written gets the same options: Deflate level 6, one modification time (the UTC
// moment the archive was begun, in the MS-DOS fields), Unix mode 0100644 and "made by" Unix,
// version 4.5, UTF-8 names with the UTF-8 flag only on names that are not plain ASCII, no
// encryption. No folder entries are written.
//
// Unpacking refuses, before anything is written, every entry name that could land outside the
// destination and every archive whose entries share bytes, caps the entry count and unpacked size,
// streams entry data, stops an entry at its declared size, replaces a file only once its entry was
// read whole with a matching checksum, and never writes through a link that already exists in the
// destination. Entries stored or compressed with Deflate, Deflate64, bzip2, LZMA, XZ or Zstandard
// are read.
//
// The name rule's functions are pure and safe from any thread; a writer is used by one thread.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::platform {

namespace fs = std::filesystem;

/// The failure of writing or unpacking an archive. Its display texts:
///   Io  "I/O error: <cause>"       (an operating-system error: "<message> (os error <n>)")
///   Zip "ZIP error: <description>" ("invalid Zip archive: ...", "unsupported Zip archive: ...")
class ArchiveError : public std::runtime_error {
public:
    enum class Kind { Io, Zip };
    ArchiveError(Kind kind, const std::string& detail);
    Kind kind() const noexcept { return kind_; }
    /// The text after the kind's prefix.
    const std::string& detail() const noexcept { return detail_; }
    /// The detail, or `otherwise` when it is empty (a library that gave no text).
    std::string detail_or(std::string_view otherwise) const {
        return detail_.empty() ? std::string(otherwise) : detail_;
    }

    static ArchiveError io(const std::string& detail) { return {Kind::Io, detail}; }
    static ArchiveError io_errno(int err);
    static ArchiveError zip(const std::string& detail) { return {Kind::Zip, detail}; }

private:
    Kind kind_;
    std::string detail_;
};

/// "<message> (os error <n>)".
std::string os_error_text(int err);

/// How strict the name rule is beyond what it always refuses (a NUL, a drive prefix such as
/// "C:", and ".." climbing above the start). "/" and "\" both separate components.
struct EntryNameRule {
    /// Leading separators are dropped ("/a/b" places "a/b") instead of refusing the name.
    bool strip_root = false;
    /// A ".." that stays inside is applied ("a/../b" places "b"); when false any ".." refuses.
    bool apply_dot_dot = true;
};

/// The components an entry name places its entry at ("." and empty parts dropped, ".."
/// applied), or none when the rule refuses the name. An empty name (or one of "." and
/// separators only) gives no components: the folder itself.
std::optional<std::vector<std::string>> entry_path_components(std::string_view name, EntryNameRule rule = {});

/// True when the rule accepts the name.
bool is_safe_entry_name(std::string_view name, EntryNameRule rule = {});

/// The components an accepted name places its entry at (empty for a refused one).
std::vector<std::string> entry_name_components(std::string_view name);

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
    /// Throws ArchiveError(Io) when the archive cannot be started.
    ZipWriter(const fs::path& path, ZipEntryOptions options, ZipWriterTuning tuning = {});
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    /// Adds `source` (a regular file of `size` bytes) under `name`. Throws ArchiveError: Io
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

/// Unpacks `archive` into `dest` (which must exist), entry by entry in archive order; an entry
/// named with a trailing "/" makes a folder, same-named files are replaced, other files remain.
/// Throws ArchiveError: Io (archive unreadable or not a regular file, refused name, entries that
/// share bytes, cap passed, an entry larger than it declares, link in the way, write failure,
/// "Invalid checksum"), Zip ("invalid Zip archive: ...", "unsupported Zip archive: ..."). Entries
/// written before a failure stay; the entry that failed leaves its target as it was.
void unpack_zip(const fs::path& archive, const fs::path& dest, const ExtractLimits& limits = {});

/// What the central directory says of one entry.
struct ZipEntryStat {
    std::uint64_t size = 0;        ///< uncompressed bytes (0 when not recorded)
    std::uint64_t compressed = 0;  ///< compressed bytes (0 when not recorded)
    /// The Unix mode (type and permissions) when the entry was made on Unix.
    std::optional<std::uint32_t> unix_mode;
};

/// A ZIP archive opened for reading its entries one at a time (libzip underneath), for callers
/// that place or hold entries by rules of their own. Every read checks the entry's checksum at
/// its end. Failures are ArchiveErrors whose detail is the archive library's own text, for the
/// caller to word. Not thread-safe.
class ZipReader {
public:
    /// Opens the archive at `path`. Throws ArchiveError: Io when the file cannot be opened or
    /// read, Zip when it is not an archive that can be read.
    static ZipReader open_file(const fs::path& path);
    /// Opens bytes held in memory, which must outlive the reader. Throws ArchiveError(Zip).
    static ZipReader open_memory(std::string_view bytes);
    /// The archive library's text for bytes that are not an archive.
    static std::string not_an_archive();

    ZipReader(ZipReader&&) noexcept;
    ZipReader& operator=(ZipReader&&) noexcept;
    ~ZipReader();

    /// The number of entries.
    std::size_t size() const;
    /// Entry `i`'s name as stored, bytes unchanged. Throws ArchiveError(Zip) when it cannot be read.
    std::string raw_name(std::size_t i) const;
    /// The names of all entries as the archive library decodes them, in the archive's order.
    std::vector<std::string> names() const;
    /// The index of the entry of exactly this name (decoded, else as stored), or none.
    std::optional<std::size_t> find(std::string_view name) const;
    /// Entry `i`'s sizes and mode. Throws ArchiveError(Io) when they cannot be read.
    ZipEntryStat stat(std::size_t i) const;

    /// One entry's data, read in order.
    class Entry {
    public:
        Entry(Entry&&) noexcept;
        Entry& operator=(Entry&&) noexcept;
        ~Entry();
        /// Reads up to `len` bytes into `buf`; answers how many (0 at the end). Throws
        /// ArchiveError(Io) on damaged data or a checksum that does not match.
        std::size_t read(char* buf, std::size_t len);
        /// Closes the entry. Throws ArchiveError(Io) when closing reports an error.
        void close();

    private:
        friend class ZipReader;
        struct File;
        explicit Entry(File* file);
        File* file_;
    };

    /// Opens entry `i` for reading. Throws ArchiveError: Zip when its method or encryption is not
    /// supported, Io on any other failure.
    Entry open(std::size_t i);

private:
    struct Impl;
    explicit ZipReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

/// One entry of an archive written from memory.
struct ZipMemoryEntry {
    std::string name;
    std::string data;
    bool stored = false;  ///< kept as it is; otherwise Deflate level 6
};

/// The bytes of a ZIP archive holding `entries` in order, UTF-8 names, every entry dated now.
/// Throws ArchiveError(Zip) with "could not create the archive: ...", "could not add an archive
/// entry: ...", "could not write the archive: ..." or "could not read the archive back".
std::string zip_to_memory(const std::vector<ZipMemoryEntry>& entries);

/// One entry of a tar archive written from memory.
struct TarEntry {
    enum class Type { File, Directory, Symlink, Hardlink };
    std::string name;
    std::string bytes;  // File
    Type type = Type::File;
    std::string link;   // Symlink, Hardlink
};

/// The bytes of an uncompressed ustar archive holding the entries in the given order, mode 0644
/// (folders 0755, links 0777), owner 0, time 0. Throws ArchiveError(Io) with libarchive's text
/// on a writer failure.
std::string tar_to_memory(const std::vector<TarEntry>& entries);

/// The compressions a tar archive is read in; a reader takes only those it is opened with.
enum TarFilter : unsigned { kTarGzip = 1u << 0, kTarZstd = 1u << 1 };

/// One tar entry's header.
struct TarItem {
    enum class Kind { File, Directory, Symlink, Other };
    std::optional<std::string> name;  ///< its path name, none when the header holds none
    Kind kind = Kind::Other;
    bool hardlink = false;            ///< a hard link to an earlier entry
    std::optional<std::string> link;  ///< a symbolic link's target
    std::uint32_t perm = 0;           ///< permission bits
    std::int64_t size = 0;            ///< bytes of data (negative when not recorded)
};

/// A tar archive (compressed as its filters allow) read entry by entry through libarchive.
/// Failures are ArchiveError(Io) whose detail is libarchive's text, empty when it gives none, so
/// that callers word the failure themselves. Not thread-safe.
class TarReader {
public:
    /// Opens the archive at `path`, read with the `filters` (TarFilter bits) and the ustar family.
    static TarReader open_file(const fs::path& path, unsigned filters);

    TarReader(TarReader&&) noexcept;
    TarReader& operator=(TarReader&&) noexcept;
    ~TarReader();

    /// The next entry's header, or none at the end. A header read with a warning is taken; one
    /// that fails throws, and so does one that asks to be retried when `retry_fails`.
    std::optional<TarItem> next(bool retry_fails = false);
    /// Reads up to `len` bytes of the current entry's data into `buf`; answers how many (0 at
    /// its end).
    std::size_t read(char* buf, std::size_t len);

private:
    struct Impl;
    explicit TarReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::platform
