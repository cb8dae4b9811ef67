#pragma once
// File utilities shared by the whole system: the content hash, the atomic write, the whole-file
// read, the folder lock that keeps writers of one folder apart, and UTC timestamps.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel::util_io {

/// BLAKE3 of the bytes as 64 lowercase hexadecimal characters. Never fails; thread-safe.
std::string content_hash(std::string_view bytes);
/// The content hash of the pieces' bytes one after the other, without joining them.
std::string content_hash_of(std::span<const std::string_view> pieces);

/// Failure of atomic_write. what() is "I/O error writing <path>: <os error>", the path being the
/// target (the file the caller writes), whichever step failed.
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
/// existing target's permission bits (a new file gets 0666 less the umask) and, when this process
/// runs as root, its owner, renames it over the target (a link there is replaced, not followed)
/// and flushes the folder.
/// A reader sees the whole old or the whole new file. The folder is not created.
/// Throws AtomicWriteError; a failed call removes its temporary file, whatever step failed.
/// Thread-safe.
void atomic_write(const std::filesystem::path& target, std::string_view bytes);
/// The same write where a new file (no target replaced) gets exactly the permission bits
/// `new_file_mode`, 0600 for one only this user may read; an existing target keeps its bits.
void atomic_write(const std::filesystem::path& target, std::string_view bytes, unsigned new_file_mode);

class FolderLock;

/// The same write inside a locked folder, through the lock's open descriptor: the folder's path
/// is not looked up again and its flush uses that descriptor. `target` names a file directly in
/// the locked folder. `keep_mode`: the permission bits for the new file (the caller read them
/// from the file it replaces), none for 0666 less the umask. A lock that holds no descriptor, or
/// a target without a plain file name, takes the path-based road above with the same bits.
/// `while_flushing`, when given, runs once the bytes are in the temporary file and on their way to
/// the disk, before the flush waits for them: work that needs nothing of the flush overlaps it.
/// When it throws, the temporary file is removed, the target is left as it was and the exception
/// goes on to the caller. Throws AtomicWriteError as atomic_write does.
void atomic_write_in(const FolderLock& folder, const std::filesystem::path& target, std::string_view bytes,
                     std::optional<unsigned> keep_mode, const std::function<void()>& while_flushing = {});
/// The same with the file's bytes given as pieces written one after the other (a large text is
/// not joined in memory to be written).
void atomic_write_in(const FolderLock& folder, const std::filesystem::path& target,
                     std::span<const std::string_view> pieces, std::optional<unsigned> keep_mode,
                     const std::function<void()>& while_flushing = {});

/// The name the next atomic write would use for `target` with counter value `n` (for tests).
std::filesystem::path temp_path_for(const std::filesystem::path& target, std::uint64_t n);

/// True for a name in the program's temporary namespace (beginning ".~"): such files are work in
/// progress, never part of a project, and are left out of backups, archives and uploads.
bool is_temporary_name(std::string_view name);

/// True for the temporary names this program itself writes and abandons only when it dies
/// mid-write: ".~<name>.<digits>" (the atomic write), ".~<name>.restore-<pid>-<n>" (an archive
/// being unpacked) and ".~backup-<...>.zip" (a backup being written). Other ".~" names (another
/// program's lock files, say) are not ours to delete.
bool is_own_leftover_name(std::string_view name);

/// Deletes every regular file below `folder` (links never followed, the folder itself included)
/// whose name is_own_leftover_name and whose modification time is before `older_than`, so a
/// temporary file some live writer is still filling is left alone. Answers how many went.
/// Unreadable folders and files that cannot be deleted are skipped. Never throws.
std::size_t sweep_leftover_temporaries(const std::filesystem::path& folder, std::filesystem::file_time_type older_than);

/// Copies `file` beside itself as "<name>.unreadable-<UTC time>" (with "-2", "-3", ... when that
/// name is taken), so that the bytes of a damaged file survive whatever replaces it. Answers the
/// copy's path, or none when no copy could be made (`why` then holds the cause). Never throws.
std::optional<std::filesystem::path> keep_unreadable_copy(const std::filesystem::path& file, std::string* why = nullptr);

/// The time this process started (taken when the library was loaded).
std::filesystem::file_time_type process_start_time();

/// A file's size and modification time, recorded beside a content hash so that a later check can
/// tell, without reading the file, that it has not changed.
struct FileStamp {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

/// The stamp of the file at `path` (links followed), or none when it cannot be examined.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

/// The stamp of the file at `path` to record with what was just read from it, taken before the
/// read: none when it cannot be examined or was changed within the last two seconds. A file
/// rewritten within one tick of the file system's clock can keep its size and time, so a stamp
/// that recent proves nothing; leaving it unrecorded makes the next check read the file again.
std::optional<FileStamp> settled_file_stamp(const std::filesystem::path& path);
/// Whether a stamp is older than the two seconds settled_file_stamp asks for, by the clock now.
bool is_settled(const FileStamp& stamp);

/// Failure of read_whole_file. what() is the system's error text ("Is a directory" for a folder),
/// or "not a regular file" (os_errno EINVAL) for a pipe, socket or device.
class ReadFileError : public std::runtime_error {
public:
    ReadFileError(int os_errno, const std::string& os_message);
    /// The error for a failure read_whole_file(path, ec) reported in `ec`.
    static ReadFileError of(const std::error_code& ec);
    int os_errno() const noexcept { return errno_; }
    /// The error as a std::error_code in the system category.
    std::error_code code() const noexcept { return {errno_, std::system_category()}; }

private:
    int errno_;
};

/// The whole content of the regular file at `path` (links followed). The file is opened without
/// blocking and checked before anything is read, so a pipe, socket, device or folder is refused
/// at once instead of stalling the caller. Throws ReadFileError. Thread-safe.
std::string read_whole_file(const std::filesystem::path& path);
/// The same, answering none and setting `ec` instead of throwing.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::error_code& ec);
/// The same, setting `stamp` to the file's settled stamp as settled_file_stamp would answer it,
/// taken from the opened file before anything is read (none when the file changed within the
/// last two seconds or could not be read).
std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::error_code& ec,
                                           std::optional<FileStamp>& stamp);

/// A regular file read whole, whose descriptor stays open while the object lives. A file
/// replaced while its reader still holds it keeps its blocks until the last close, so the replace
/// does not wait for them to be freed; the closing is handed to a background thread
/// (close_in_background), off the caller's way.
class HeldFileRead {
public:
    HeldFileRead() = default;
    HeldFileRead(HeldFileRead&& other) noexcept;
    HeldFileRead& operator=(HeldFileRead&& other) noexcept;
    HeldFileRead(const HeldFileRead&) = delete;
    HeldFileRead& operator=(const HeldFileRead&) = delete;
    ~HeldFileRead();

    std::string bytes;
    /// The file's permission bits.
    unsigned mode = 0;

private:
    friend std::optional<HeldFileRead> read_file_in(const FolderLock&, const std::filesystem::path&, std::error_code&);
    int fd_ = -1;
};

/// Reads the file `target` of the locked folder as read_whole_file does (links followed, only a
/// regular file), opened through the lock's descriptor when it holds one. Answers none and sets
/// `ec` when the file cannot be opened or read.
std::optional<HeldFileRead> read_file_in(const FolderLock& folder, const std::filesystem::path& target,
                                         std::error_code& ec);

/// Closes `fd` on a background thread (one for the process, started on first use). For
/// descriptors whose last close may have to free a replaced file's blocks. Never throws.
void close_in_background(int fd) noexcept;

/// An exclusive advisory lock (flock) on a folder, held for the object's life. Every writer of a
/// file that first checks what is on disk and then replaces it takes the lock of the file's
/// folder across both steps, so a second writer, in this process or another one, waits and then
/// sees the first one's result. The lock belongs to the open folder descriptor, so two threads
/// of one process wait for each other just as two processes do. A folder that cannot be opened
/// is not locked (the write that follows reports the problem). Not re-entrant: one thread must
/// not take the lock of the same folder twice.
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    /// Whether the lock is held.
    bool held() const noexcept { return fd_ >= 0; }
    /// The locked folder's open descriptor, -1 when the lock is not held.
    int fd() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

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
