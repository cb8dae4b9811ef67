#pragma once
// Reading ZIP packages (DOCX, ODT, EPUB) for the import readers, through platform::ZipReader.
//
// - Entries are found by their exact name: case-sensitive, forward slashes, no normalisation.
// - Every read checks the entry's CRC; a damaged entry fails with kind Read.
// - Limits guard against archive bombs: each entry's uncompressed size, the total of all bytes
//   read through one archive, and the ratio of uncompressed to compressed size of an entry. An
//   entry over a limit fails with kind Limit before anything is inflated, and a read that
//   inflates more than the entry declares stops at once. Callers report Limit failures as an
//   invalid file.
// No std::expected here: the readers also build with the fuzzing toolchain.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::doc_import {

struct ZipLimits {
    std::uint64_t max_entry_size = 256ull << 20;  // uncompressed bytes of one entry
    std::uint64_t max_total_size = 1ull << 30;    // uncompressed bytes read through one archive
    std::uint64_t max_ratio = 250;                // uncompressed / compressed size of one entry...
    std::uint64_t ratio_floor = 1ull << 20;       // ...checked only for entries above this size
};

enum class ZipErrorKind {
    NotZip,   // the file or bytes cannot be opened as a ZIP archive
    Missing,  // no entry of that name, or its record cannot be opened (encrypted, unsupported, damaged)
    Read,     // reading or inflating failed, the CRC did not match, or the text is not UTF-8
    Limit,    // a size or ratio limit was exceeded
    Io,       // the file could not be opened or read
};

struct ZipError {
    ZipErrorKind kind = ZipErrorKind::NotZip;
    std::string message;  // a short display text, e.g. "entry word/document.xml is too large"
};

class ZipArchive {
public:
    // Opens a file. Gives none and fills `error` (NotZip or Io) on failure.
    static std::optional<ZipArchive> open_file(const std::filesystem::path& path, ZipError& error,
                                               ZipLimits limits = {});
    // Opens bytes held in memory; the bytes must outlive the archive.
    static std::optional<ZipArchive> open_memory(std::string_view bytes, ZipError& error, ZipLimits limits = {});

    ZipArchive(ZipArchive&&) noexcept;
    ZipArchive& operator=(ZipArchive&&) noexcept;
    ~ZipArchive();

    // True when an entry of exactly that name exists.
    bool has_entry(std::string_view name) const;
    // The names of all entries, in the archive's order.
    std::vector<std::string> entry_names() const;
    // Reads an entry whole as bytes.
    std::optional<std::string> read(std::string_view name, ZipError& error);
    // Reads an entry whole; it must be valid UTF-8 (else kind Read).
    std::optional<std::string> read_text(std::string_view name, ZipError& error);

private:
    struct Impl;
    explicit ZipArchive(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// True when the file opens as a ZIP archive holding an entry of exactly that name; never fails.
bool zip_has_entry(const std::filesystem::path& path, std::string_view name);

}  // namespace vantrel::doc_import
