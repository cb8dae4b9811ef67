#pragma once
// Deflating an archive's files on several threads ahead of the archive's writer, which takes each
// entry's packed bytes in entry order. Memory stays bounded: only files up to a size limit are
// packed ahead (larger ones are left to the writer, which streams them), and workers stop taking
// new files while the packed bytes waiting for the writer pass a budget.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::platform::detail {

/// One file to pack: its path (opened without following a link) and the size the walk saw.
struct PackJob {
    std::string path;
    std::uint64_t size = 0;
};

/// What became of one file.
struct PackedEntry {
    enum class Kind {
        Packed,  ///< `data` holds the raw Deflate stream of `size` bytes with checksum `crc`
        Stream,  ///< too large to pack ahead: the writer reads and compresses it itself
        Failed,  ///< the file could not be opened or read: `error` is the system error
    };
    Kind kind = Kind::Stream;
    std::vector<char> data;
    std::uint64_t size = 0;
    std::uint64_t packed_size = 0;
    std::uint32_t crc = 0;
    int error = 0;
};

struct PackLimits {
    unsigned threads = 1;
    /// Files larger than this (as seen by the walk, or found while reading) are streamed.
    std::uint64_t max_entry_size = 4ull << 20;
    /// Packed bytes that may wait for the writer before workers pause.
    std::uint64_t max_waiting_bytes = 64ull << 20;
    /// How far past the entry the writer asked for last the workers may run.
    std::size_t max_ahead = 1024;
};

/// Opens a source file for reading: never through a link, without blocking on a pipe put in a
/// file's place, and only a regular file (EINVAL otherwise). Answers the descriptor, or -1 with
/// errno set.
int open_source_file(const std::string& path);

/// Raw Deflate at level 6 with the parameters the archive library uses for its own entries, so
/// that an entry packed here has the very bytes the library would have written.
class Deflater {
public:
    Deflater();
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    /// Appends the complete Deflate stream of `data` to `out`.
    void pack(const char* data, std::size_t len, std::vector<char>& out);

private:
    struct Stream;
    Stream* z_;
};

class PackAhead {
public:
    /// Starts `limits.threads` workers over `jobs`, taken in order.
    PackAhead(std::vector<PackJob> jobs, PackLimits limits);
    /// Stops the workers and waits for them.
    ~PackAhead();
    PackAhead(const PackAhead&) = delete;
    PackAhead& operator=(const PackAhead&) = delete;

    /// Waits until entry `i` is done and answers it. The entry stays the caller's until release(i).
    PackedEntry& take(std::size_t i);
    /// Frees entry `i`'s packed bytes (its sizes and checksum stay readable).
    void release(std::size_t i);

private:
    void work();
    bool may_claim(std::size_t j) const;

    std::vector<PackJob> jobs_;
    PackLimits limits_;
    std::vector<PackedEntry> results_;
    std::vector<char> done_;
    std::mutex mu_;
    std::condition_variable work_cv_, done_cv_;
    std::size_t next_ = 0;
    std::size_t wanted_ = 0;
    std::uint64_t waiting_bytes_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vantrel::platform::detail
