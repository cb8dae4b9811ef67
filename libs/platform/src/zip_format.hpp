#pragma once
// The parts of the ZIP format that the writer and the unpacker read themselves: the central
// directory with each entry's raw name, method, sizes and local header, where each entry's data
// lies, and the texts of the refusals an unpacking gives.
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/platform/archive.hpp"
#include "vantrel/platform/text.hpp"

namespace vantrel::platform::detail {

namespace fs = std::filesystem;

inline constexpr std::size_t kChunk = 64 * 1024;
inline constexpr const char* kPasswordRequired = "unsupported Zip archive: Password required to decrypt file";
inline constexpr const char* kMethodUnsupported = "unsupported Zip archive: Compression method not supported";
inline constexpr std::uint16_t kMethodDeflate64 = 9;

/// Closes the descriptor it holds when it goes.
struct FdGuard {
    int fd = -1;
    explicit FdGuard(int f) : fd(f) {}
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// The failure of a libzip call: system errors become I/O errors with their own text, the rest
// ZIP errors with libzip's description.
// The failure of a libzip call: system errors become I/O errors with their own text, the rest
// ZIP errors with libzip's description.
ArchiveError from_zip_error(zip_error_t* ze, const char* zip_prefix = "");

/// The refusal of an entry name that would write outside the destination.
ArchiveError refusal(const fs::path& archive, std::string_view name);
/// The refusal of an entry that would be written through a link in the destination.
ArchiveError link_refusal(const fs::path& archive, std::string_view name);
/// The refusal of an archive whose layout is crafted (`why` says how).
ArchiveError crafted(const fs::path& archive, std::string_view why);
/// The refusal of an entry that holds more than the bytes it declares.
ArchiveError oversized_entry(const fs::path& archive, std::string_view name, std::uint64_t declared);

// libzip does not tell where an entry's data lies nor keeps a name's bytes after a NUL, and both
// matter before anything is written: a crafted archive may point many central entries at one
// local entry (a small archive then unpacks to many times its size), or hide a NUL in a name.

struct CentralEntry {
    std::string raw_name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t local_offset = 0;
};

struct CentralDirectory {
    std::vector<CentralEntry> entries;
    std::uint64_t cd_offset = 0;
};

inline std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const unsigned char* p) { return static_cast<std::uint32_t>(le16(p)) | (static_cast<std::uint32_t>(le16(p + 2)) << 16); }
inline std::uint64_t le64(const unsigned char* p) { return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

/// Reads `len` bytes at `at`; false at the end of the file or on an error.
bool pread_all(int fd, void* buf, std::size_t len, std::uint64_t at);
/// Writes all of `data`; false on an error.
bool write_all(int fd, const char* data, std::size_t len);

/// Reads the central directory and the local header sizes of `fd` (an archive of `file_size`
/// bytes). Answers none when the layout cannot be followed; libzip then reports the fault.
std::optional<CentralDirectory> read_central(int fd, std::uint64_t file_size);

/// Refuses an archive whose entries share or overlap their bytes, or lie outside the file.
/// Answers where each entry's data begins.
std::vector<std::uint64_t> check_entry_spans(const fs::path& archive, int fd, const CentralDirectory& cd,
                                             std::uint64_t file_size);

}  // namespace vantrel::platform::detail
