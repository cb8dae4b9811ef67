#pragma once
// File utilities shared by the whole system: the content hash, the atomic write and UTC timestamps.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantrel::util_io {

/// BLAKE3 of the bytes as 64 lowercase hexadecimal characters. Never fails; thread-safe.
std::string content_hash(std::string_view bytes);

/// Failure of atomic_write. what() is "I/O error writing <path>: <os error>"; the path is the
/// temporary file for create/write/flush failures and the target for a failed rename.
class AtomicWriteError : public std::runtime_error {
public:
    AtomicWriteError(std::string path, int os_errno, std::string os_message);
    const std::string& path() const noexcept { return path_; }
    int os_errno() const noexcept { return errno_; }
    const std::string& os_message() const noexcept { return os_message_; }

private:
    std::string path_;
    int errno_;
    std::string os_message_;
};

/// Replaces `target` with exactly `bytes`: writes ".~<name>.<n>" beside it (created exclusively,
/// never through a link; a clash takes the next counter value), flushes it to the device, keeps an
/// existing target's permission bits (a new file gets 0666 less the umask), renames it over the
/// target and flushes the folder.
/// A reader sees the whole old or the whole new file. The folder is not created.
/// Throws AtomicWriteError; a failed call leaves its temporary file. Thread-safe.
void atomic_write(const std::filesystem::path& target, std::string_view bytes);

/// The name the next atomic write would use for `target` with counter value `n` (for tests).
std::filesystem::path temp_path_for(const std::filesystem::path& target, std::uint64_t n);

/// Seconds since 1970 as "YYYY-MM-DDTHH:MM:SS" (UTC, no zone letter). Never fails.
std::string format_timestamp(std::uint64_t secs);
/// The current time as format_timestamp text; a clock before 1970 gives 1970-01-01T00:00:00.
std::string now_timestamp();
/// The current time as ISO-8601 UTC with a trailing Z: "YYYY-MM-DDTHH:MM:SSZ".
std::string now_timestamp_z();
/// Seconds since 1970, now.
std::uint64_t unix_now_secs();
/// Milliseconds since 1970, now.
std::uint64_t unix_now_ms();

}  // namespace vantrel::util_io
