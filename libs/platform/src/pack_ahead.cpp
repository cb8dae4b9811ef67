#include "pack_ahead.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace vantrel::platform::detail {

int open_source_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

struct Deflater::Stream {
    z_stream z{};
};

Deflater::Deflater() : z_(new Stream) {
    // Level 6, no zlib header, a 32 KiB window and the largest memory level: the archive
    // library's own settings for Deflate entries.
    if (deflateInit2(&z_->z, 6, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete z_;
        throw std::bad_alloc();
    }
}

Deflater::~Deflater() {
    deflateEnd(&z_->z);
    delete z_;
}

void Deflater::pack(const char* data, std::size_t len, std::vector<char>& out) {
    z_stream& z = z_->z;
    deflateReset(&z);
    const std::size_t start = out.size();
    out.resize(start + deflateBound(&z, static_cast<uLong>(len)));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(len);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + start);
    z.avail_out = static_cast<uInt>(out.size() - start);
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate did not finish within its bound");
    out.resize(out.size() - z.avail_out);
}

namespace {

// Reads the whole file into the start of `buf` (its `length` first bytes), or stops once it holds
// more than `limit` bytes (the entry is then streamed). Answers false with errno set when the file
// cannot be opened or read.
bool read_source(const PackJob& job, std::uint64_t limit, std::vector<char>& buf, std::size_t& length,
                 bool& too_large) {
    too_large = false;
    int fd = open_source_file(job.path);
    if (fd < 0) return false;
    // Room for the size the walk saw and one byte more, so that a file read whole needs one read
    // past its end and no growing.
    if (buf.size() < job.size + 1) buf.resize(static_cast<std::size_t>(job.size) + 1);
    std::size_t have = 0;
    for (;;) {
        if (buf.size() == have) buf.resize(std::max<std::size_t>(buf.size() * 2, 64 * 1024));
        ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            errno = e;
            return false;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        if (have > limit) {
            too_large = true;
            break;
        }
    }
    ::close(fd);
    length = have;
    return true;
}

}  // namespace

PackAhead::PackAhead(std::vector<PackJob> jobs, PackLimits limits)
    : jobs_(std::move(jobs)), limits_(limits), results_(jobs_.size()), done_(jobs_.size(), 0) {
    const unsigned n = std::max(1u, limits_.threads);
    threads_.reserve(n);
    try {
        for (unsigned t = 0; t < n; ++t) threads_.emplace_back([this] { work(); });
    } catch (...) {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        work_cv_.notify_all();
        for (auto& th : threads_) th.join();
        throw;
    }
}

PackAhead::~PackAhead() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    work_cv_.notify_all();
    for (auto& th : threads_) th.join();
}

// The entry the writer waits for (or any before it) may always be taken, so the writer never
// waits on a budget; others only within the look-ahead and the byte budget.
bool PackAhead::may_claim(std::size_t j) const {
    return j <= wanted_ || (j < wanted_ + limits_.max_ahead && waiting_bytes_ < limits_.max_waiting_bytes);
}

void PackAhead::work() {
    // Without a compressor (no memory for one) every file this thread takes is left to the writer.
    std::optional<Deflater> deflater;
    try {
        deflater.emplace();
    } catch (const std::exception&) {
    }
    std::vector<char> buf;
    for (;;) {
        std::size_t i;
        {
            std::unique_lock lk(mu_);
            work_cv_.wait(lk, [&] { return stop_ || next_ >= jobs_.size() || may_claim(next_); });
            if (stop_ || next_ >= jobs_.size()) return;
            i = next_++;
        }
        PackedEntry r;
        const PackJob& job = jobs_[i];
        bool too_large = false;
        std::size_t length = 0;
        try {
            if (!deflater || job.size > limits_.max_entry_size) {
                r.kind = PackedEntry::Kind::Stream;
            } else if (!read_source(job, limits_.max_entry_size, buf, length, too_large)) {
                r.kind = PackedEntry::Kind::Failed;
                r.error = errno ? errno : EIO;
            } else if (too_large) {
                r.kind = PackedEntry::Kind::Stream;
            } else {
                r.kind = PackedEntry::Kind::Packed;
                r.size = length;
                r.crc = static_cast<std::uint32_t>(
                    crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(buf.data()), length));
                deflater->pack(buf.data(), length, r.data);
                r.data.shrink_to_fit();
                r.packed_size = r.data.size();
            }
        } catch (const std::exception&) {
            // Out of memory for this file: the writer reads and compresses it itself.
            r = PackedEntry{};
            r.kind = PackedEntry::Kind::Stream;
            std::vector<char>().swap(buf);
        }
        if (buf.capacity() > 2 * limits_.max_entry_size) std::vector<char>().swap(buf);
        {
            std::lock_guard lk(mu_);
            waiting_bytes_ += r.data.size();
            results_[i] = std::move(r);
            done_[i] = 1;
        }
        done_cv_.notify_all();
    }
}

PackedEntry& PackAhead::take(std::size_t i) {
    std::unique_lock lk(mu_);
    if (i > wanted_) {
        wanted_ = i;
        work_cv_.notify_all();
    }
    done_cv_.wait(lk, [&] { return done_[i] != 0; });
    return results_[i];
}

void PackAhead::release(std::size_t i) {
    {
        std::lock_guard lk(mu_);
        waiting_bytes_ -= results_[i].data.size();
        std::vector<char>().swap(results_[i].data);
    }
    work_cv_.notify_all();
}

}  // namespace vantrel::platform::detail
