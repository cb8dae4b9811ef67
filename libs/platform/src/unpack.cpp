// Unpacking a ZIP archive: every entry checked before anything is written, then unpacked in
// archive order, stored and Deflate files on worker threads ahead of the calling thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "inflate64.hpp"
#include "safe_tree.hpp"
#include "vantrel/platform/archive.hpp"

namespace vantrel::platform {

using namespace detail;

namespace {

// What the checks found out about one entry.
struct ExtractItem {
    std::string name;
    bool readable_here;
    bool encrypted;
    bool deflate64;
    std::uint16_t method;
    std::uint64_t size;
    std::uint64_t compressed;
    std::uint32_t crc;
};

// ---- unpacking on several threads ----
//
// Worker threads read the files' compressed bytes, inflate them and check their size and checksum
// while they write them. A file that is new is written without a name and linked into place once
// whole; one that replaces a file goes to a temporary name beside it, renamed over the old file by
// the calling thread. The calling thread goes through the entries in archive order, counting them
// against the cap. Anything a worker does not find as expected (a link in the way, data that does
// not inflate to exactly the declared size and checksum, a system error) leaves the entry to the
// calling thread, which unpacks it through libzip exactly as one-by-one unpacking does, with the
// same checks and the same errors; when an entry fails, the new files and folders the workers
// made for later entries are removed again. Workers only run ahead over archives whose entries
// cannot touch each other's paths (no name twice, no file where another entry needs a folder), so
// the order in which they write cannot change what is unpacked.

struct ParallelEntry {
    std::size_t index = 0;  // in the archive
    const std::string* name = nullptr;
    std::vector<std::string> comps;
    std::uint16_t method = 0;  // stored or Deflate
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t data_at = 0;
};

std::string joined_path(const std::vector<std::string>& comps, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += '/';
        out += comps[i];
    }
    return out;
}

// The threads to unpack with (0: all on the calling thread) and, in `work`, the entries the
// workers take: stored and Deflate files that are not encrypted.
unsigned parallel_threads(const std::vector<ExtractItem>& items, unsigned wanted, std::vector<ParallelEntry>& work) {
    if (wanted == 0) return 0;
    std::set<std::string> files, folders;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ExtractItem& item = items[i];
        std::vector<std::string> comps = entry_name_components(item.name);
        const bool folder = item.name.ends_with('/');
        if (comps.empty() && !folder) return 0;
        for (std::size_t n = 1; n < comps.size() + folder; ++n) folders.insert(joined_path(comps, n));
        if (folder) continue;
        if (!files.insert(joined_path(comps, comps.size())).second) return 0;
        if (item.encrypted || !(item.method == 0 || item.method == ZIP_CM_DEFLATE)) continue;
        ParallelEntry e;
        e.index = i;
        e.name = &item.name;
        e.comps = std::move(comps);
        e.method = item.method;
        e.crc = item.crc;
        e.compressed = item.compressed;
        e.size = item.size;
        work.push_back(std::move(e));
    }
    for (const std::string& f : files)
        if (folders.count(f)) return 0;
    // A few files each at least, or starting threads costs more than it saves.
    const std::size_t threads = std::min<std::size_t>(wanted, work.size() / 8);
    if (threads == 0) work.clear();
    return static_cast<unsigned>(threads);
}

class UnpackAhead {
public:
    UnpackAhead(SafeTree& tree, int archive_fd, const std::vector<ParallelEntry>& work, unsigned threads)
        : tree_(tree), archive_fd_(archive_fd), work_(work), fresh_(tree.root_is_empty()), slots_(work.size()),
          states_(std::make_unique<std::atomic<int>[]>(work.size())) {
        for (std::size_t k = 0; k < work.size(); ++k) states_[k].store(kPending, std::memory_order_relaxed);
        try {
            for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { run(); });
        } catch (const std::exception&) {
            // Fewer threads than asked for; with none, every entry is left to the caller.
            if (threads_.empty()) {
                for (std::size_t k = 0; k < work.size(); ++k) states_[k].store(kRedo);
            }
        }
    }
    ~UnpackAhead() { stop(); }
    UnpackAhead(const UnpackAhead&) = delete;
    UnpackAhead& operator=(const UnpackAhead&) = delete;

    // Waits for work entry `k` and counts it; a file its worker wrote to a temporary name is
    // renamed into place (throwing as one-by-one unpacking would). Answers false when the caller
    // is to unpack the entry itself. Entries are committed in order; the caller blocks only
    // while the workers are behind.
    bool commit(std::size_t k) {
        if (states_[k].load() == kPending) {
            // Entries are taken in order: waiting for the one a batch further on lets the
            // workers finish a batch before the caller is woken.
            const std::size_t until = std::min(k + kBatch, work_.size() - 1);
            std::unique_lock lock(mu_);
            waiting_for_[0].store(k);
            waiting_for_[1].store(until);
            done_cv_.wait(lock, [&] { return states_[k].load() != kPending && states_[until].load() != kPending; });
            waiting_for_[0].store(SIZE_MAX);
            waiting_for_[1].store(SIZE_MAX);
        }
        Slot& s = slots_[k];
        bool done = false;
        switch (states_[k].load()) {
            case kPlaced:
                try {
                    tree_.count_written(s.written);
                } catch (...) {
                    ::unlinkat(s.dir->fd, work_[k].comps.back().c_str(), 0);
                    states_[k].store(kRedo);
                    throw;
                }
                states_[k].store(kDone);
                done = true;
                break;
            case kReady: done = rename_into_place(k, s); break;
            default: break;
        }
        s.dir.reset();
        return done;
    }

    // After archive entry `failed` failed: stops the workers, removes what they wrote for later
    // entries and the folders they made only for those.
    void undo_after(std::size_t failed, const std::vector<ExtractItem>& items) {
        stop();
        for (std::size_t k = 0; k < work_.size(); ++k) {
            if (work_[k].index > failed && states_[k].load() == kPlaced) {
                ::unlinkat(slots_[k].dir->fd, work_[k].comps.back().c_str(), 0);
                states_[k].store(kRedo);
            }
        }
        std::set<std::string> needed;
        for (std::size_t i = 0; i <= failed && i < items.size(); ++i) {
            std::vector<std::string> comps = entry_name_components(items[i].name);
            for (std::size_t n = 1; n <= comps.size(); ++n) needed.insert(joined_path(comps, n));
        }
        std::vector<std::pair<std::size_t, std::string>> made;  // depth, path
        for (std::size_t k = 0; k < work_.size(); ++k) {
            if (work_[k].index <= failed) continue;
            for (std::size_t n : slots_[k].made) {
                std::string path = joined_path(work_[k].comps, n);
                if (!needed.count(path)) made.emplace_back(n, std::move(path));
            }
        }
        std::sort(made.begin(), made.end(), std::greater<>());
        for (const auto& [depth, path] : made) remove_empty_folder(entry_name_components(path));
    }

private:
    // kPlaced: a new file, linked into place by its worker; kReady: written to a temporary
    // name, to be renamed over the file there; kRedo: left to the caller.
    static constexpr int kPending = 0, kPlaced = 1, kReady = 2, kRedo = 3, kDone = 4;
    static constexpr std::size_t kBatch = 16;

    struct Slot {
        std::shared_ptr<FdGuard> dir;  // the target's folder
        std::string tmp;               // the temporary file written in it
        std::uint64_t written = 0;
        std::vector<std::size_t> made;  // folders made for this entry, by component count
    };

    // What one worker keeps from entry to entry.
    struct Worker {
        std::vector<std::string> parent;
        std::shared_ptr<FdGuard> dir;
        z_stream z{};
        bool z_ready = false;
        std::unique_ptr<char[]> in, out;
        static constexpr std::size_t kBuffer = 128 * 1024;
        ~Worker() {
            if (z_ready) inflateEnd(&z);
        }
    };

    bool rename_into_place(std::size_t k, Slot& s) {
        states_[k].store(kRedo);
        try {
            tree_.count_written(s.written);
            if (::renameat(s.dir->fd, s.tmp.c_str(), s.dir->fd, work_[k].comps.back().c_str()) != 0)
                throw ArchiveError::io_errno(errno);
        } catch (...) {
            ::unlinkat(s.dir->fd, s.tmp.c_str(), 0);
            throw;
        }
        states_[k].store(kDone);
        return true;
    }

    void stop() {
        {
            std::lock_guard lock(mu_);
            stopping_.store(true);
        }
        for (auto& t : threads_) t.join();
        threads_.clear();
        for (std::size_t k = 0; k < slots_.size(); ++k) {
            if (states_[k].load() == kReady) {
                ::unlinkat(slots_[k].dir->fd, slots_[k].tmp.c_str(), 0);
                states_[k].store(kRedo);
            }
        }
    }

    void run() {
        // A worker short of memory leaves every entry it takes to the caller.
        Worker w;
        try {
            w.in = std::make_unique_for_overwrite<char[]>(Worker::kBuffer);
            w.out = std::make_unique_for_overwrite<char[]>(Worker::kBuffer);
            w.z_ready = inflateInit2(&w.z, -MAX_WBITS) == Z_OK;
        } catch (const std::exception&) {
        }
        for (;;) {
            const std::size_t k = next_.fetch_add(1);
            if (k >= work_.size()) return;
            const int state = !stopping_.load() && w.z_ready ? stage(work_[k], slots_[k], w) : kRedo;
            // The caller sets waiting_for_ before it reads the states, and this reads
            // waiting_for_ after setting the state: one of the two sees the other.
            states_[k].store(state);
            if (waiting_for_[0].load() == k || waiting_for_[1].load() == k) {
                std::lock_guard lock(mu_);
                done_cv_.notify_one();
            }
        }
    }

    // Writes entry `e`: a new file is written without a name and linked into place once whole
    // (the one change to its folder, as when a file is created); a file that replaces another
    // is written to a temporary name. Answers the entry's state: kRedo, having removed what it
    // wrote, on anything unexpected (something that took the name meanwhile included).
    int stage(const ParallelEntry& e, Slot& s, Worker& w) {
        FdGuard file(-1);
        try {
            const std::size_t n = e.comps.size();
            if (!w.dir || w.parent.size() != n - 1 || !std::equal(w.parent.begin(), w.parent.end(), e.comps.begin())) {
                w.dir.reset();
                w.dir = std::make_shared<FdGuard>(tree_.open_dirs(e.comps, n - 1, *e.name, &s.made));
                w.parent.assign(e.comps.begin(), e.comps.end() - 1);
            }
            s.dir = w.dir;
            s.written = e.size;
            const std::string& leaf = e.comps.back();
            // Into a destination that was empty, every file is new; whatever else took a name
            // meanwhile makes the link fail, and the entry goes to the caller.
            const bool checked = !fresh_;
            if (fresh_ || !tree_.check_leaf(s.dir->fd, leaf, *e.name))
                file.fd = ::openat(s.dir->fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
            if (file.fd >= 0) {
                if (!(e.method == 0 ? copy_stored(e, file.fd, w) : inflate_into(e, file.fd, w))) return kRedo;
                char proc[40];
                std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", file.fd);
                if (::linkat(AT_FDCWD, proc, s.dir->fd, leaf.c_str(), AT_SYMLINK_FOLLOW) != 0) return kRedo;
                if (::close(file.release()) != 0) {
                    ::unlinkat(s.dir->fd, leaf.c_str(), 0);
                    return kRedo;
                }
                return kPlaced;
            }
            if (!checked) tree_.check_leaf(s.dir->fd, leaf, *e.name);
            file.fd = tree_.create_temp(s.dir->fd, leaf, s.tmp);
            bool ok = e.method == 0 ? copy_stored(e, file.fd, w) : inflate_into(e, file.fd, w);
            if (ok && ::close(file.release()) != 0) ok = false;
            if (!ok) ::unlinkat(s.dir->fd, s.tmp.c_str(), 0);
            return ok ? kReady : kRedo;
        } catch (...) {
            if (file.fd >= 0 && !s.tmp.empty()) ::unlinkat(s.dir->fd, s.tmp.c_str(), 0);
            return kRedo;
        }
    }

    bool copy_stored(const ParallelEntry& e, int fd, Worker& w) {
        if (e.compressed != e.size) return false;
        std::uint64_t left = e.size, at = e.data_at;
        uLong crc = crc32_z(0, nullptr, 0);
        while (left > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, Worker::kBuffer));
            if (!pread_all(archive_fd_, w.in.get(), n, at)) return false;
            crc = crc32_z(crc, reinterpret_cast<const Bytef*>(w.in.get()), n);
            if (!write_all(fd, w.in.get(), n)) return false;
            at += n;
            left -= n;
        }
        return crc == e.crc;
    }

    // Raw Deflate data that ends exactly at the entry's compressed size, inflating to exactly
    // its declared size and checksum.
    bool inflate_into(const ParallelEntry& e, int fd, Worker& w) {
        if (inflateReset(&w.z) != Z_OK) return false;
        std::uint64_t left = e.compressed, at = e.data_at, produced = 0;
        uLong crc = crc32_z(0, nullptr, 0);
        w.z.avail_in = 0;
        for (;;) {
            if (w.z.avail_in == 0) {
                if (left == 0) return false;
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, Worker::kBuffer));
                if (!pread_all(archive_fd_, w.in.get(), n, at)) return false;
                at += n;
                left -= n;
                w.z.next_in = reinterpret_cast<Bytef*>(w.in.get());
                w.z.avail_in = static_cast<uInt>(n);
            }
            w.z.next_out = reinterpret_cast<Bytef*>(w.out.get());
            w.z.avail_out = static_cast<uInt>(Worker::kBuffer);
            const int ret = inflate(&w.z, Z_NO_FLUSH);
            if (ret != Z_OK && ret != Z_STREAM_END) return false;
            const std::size_t got = Worker::kBuffer - w.z.avail_out;
            produced += got;
            if (produced > e.size) return false;
            crc = crc32_z(crc, reinterpret_cast<const Bytef*>(w.out.get()), got);
            if (!write_all(fd, w.out.get(), got)) return false;
            if (ret == Z_STREAM_END) return left == 0 && w.z.avail_in == 0 && produced == e.size && crc == e.crc;
        }
    }

    // Removes the folder at `comps` below the destination when it is empty, never through a link.
    void remove_empty_folder(const std::vector<std::string>& comps) {
        if (comps.empty()) return;
        int cur = ::dup(tree_.root());
        for (std::size_t i = 0; cur >= 0 && i + 1 < comps.size(); ++i) {
            FdGuard parent(cur);
            cur = ::openat(parent.fd, comps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (cur < 0) return;
        FdGuard parent(cur);
        ::unlinkat(parent.fd, comps.back().c_str(), AT_REMOVEDIR);
    }

    SafeTree& tree_;
    int archive_fd_;
    const std::vector<ParallelEntry>& work_;
    const bool fresh_;  // the destination was empty
    std::vector<Slot> slots_;
    std::unique_ptr<std::atomic<int>[]> states_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> waiting_for_[2] = {SIZE_MAX, SIZE_MAX};  // the entries the caller waits for
    std::mutex mu_;
    std::condition_variable done_cv_;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

struct ZipHandle {
    zip_t* za = nullptr;
    ~ZipHandle() {
        if (za) zip_discard(za);
    }
};

// The most a whole extraction may write: the caller's cap, the destination's free space less a
// margin, and a compression ratio no honest archive reaches.
std::uint64_t extraction_cap(const fs::path& dest, std::uint64_t archive_size, const ExtractLimits& limits) {
    std::uint64_t cap = limits.max_total_bytes;
    struct statvfs vfs{};
    if (::statvfs(dest.c_str(), &vfs) == 0) {
        const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        cap = std::min(cap, free > limits.free_space_margin ? free - limits.free_space_margin : 0);
    }
    if (limits.max_ratio > 0) {
        const std::uint64_t by_ratio =
            archive_size > std::numeric_limits<std::uint64_t>::max() / limits.max_ratio
                ? std::numeric_limits<std::uint64_t>::max()
                : archive_size * limits.max_ratio;
        cap = std::min(cap, std::max(by_ratio, limits.ratio_floor));
    }
    return cap;
}

}  // namespace

void unpack_zip(const fs::path& archive, const fs::path& dest, const ExtractLimits& limits) {
    int fd = ::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw ArchiveError::io_errno(errno);
    struct stat ast{};
    if (::fstat(fd, &ast) != 0 || !S_ISREG(ast.st_mode)) {
        int e = errno ? errno : EINVAL;
        ::close(fd);
        throw ArchiveError::io_errno(S_ISREG(ast.st_mode) ? e : EINVAL);
    }
    const std::uint64_t archive_size = static_cast<std::uint64_t>(ast.st_size);
    std::optional<CentralDirectory> central = read_central(fd, archive_size);
    // libzip takes the descriptor over; the span check below reads through its own copy.
    FdGuard probe(::dup(fd));
    if (probe.fd < 0) {
        int e = errno;
        ::close(fd);
        throw ArchiveError::io_errno(e);
    }
    // Where the entries lie is checked on a thread of its own while libzip reads the archive;
    // its verdict is taken where it always came, after libzip's.
    std::future<std::vector<std::uint64_t>> spans;
    if (central) {
        try {
            spans = std::async(std::launch::async,
                               [&] { return check_entry_spans(archive, probe.fd, *central, archive_size); });
        } catch (const std::system_error&) {
            // No thread to be had: checked below on this one.
        }
    }
    ZipHandle h;
    int err = 0;
    h.za = zip_fdopen(fd, ZIP_RDONLY, &err);
    if (!h.za) {
        ::close(fd);
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string text = zip_error_strerror(&ze);
        int sys = zip_error_system_type(&ze) == ZIP_ET_SYS ? zip_error_code_system(&ze) : 0;
        zip_error_fini(&ze);
        if (sys) throw ArchiveError::io_errno(sys);
        throw ArchiveError::zip((err == ZIP_ER_NOZIP || err == ZIP_ER_INCONS ? "invalid Zip archive: "
                                                                              : "unsupported Zip archive: ") +
                               text);
    }
    zip_int64_t count = zip_get_num_entries(h.za, 0);
    if (count < 0) count = 0;
    if (static_cast<std::uint64_t>(count) > limits.max_entries)
        throw ArchiveError::io("refusing to extract " + quote_debug(archive.string()) + ": it holds " + std::to_string(count) +
                              " entries, more than " + std::to_string(limits.max_entries));
    if (!central || central->entries.size() != static_cast<std::size_t>(count))
        throw ArchiveError::zip("invalid Zip archive: the central directory cannot be followed");

    // Every name and every entry's place is tested before anything is written; declared sizes give
    // an early answer to the size cap (the data written is counted again, since a header can lie).
    using Item = ExtractItem;
    std::vector<Item> items;
    items.reserve(static_cast<std::size_t>(count));
    std::uint64_t declared = 0;
    bool needs_libarchive = false;
    for (zip_int64_t i = 0; i < count; ++i) {
        const CentralEntry& c = central->entries[static_cast<std::size_t>(i)];
        if (!is_safe_entry_name(c.raw_name)) throw refusal(archive, c.raw_name);
        zip_stat_t st;
        if (zip_stat_index(h.za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS, &st) != 0 || !st.name)
            throw from_zip_error(zip_get_error(h.za), "invalid Zip archive: ");
        std::string name = st.name;
        if (!is_safe_entry_name(name)) throw refusal(archive, name);
        declared += c.size;
        const bool deflate64 = c.method == kMethodDeflate64;
        bool method_ok = deflate64 || zip_compression_method_supported(c.method, 0);
        bool encrypted = (c.flags & 1) != 0 ||
                         ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE);
        if (!method_ok && !encrypted && !name.ends_with('/')) needs_libarchive = true;
        items.push_back({std::move(name), method_ok, encrypted, deflate64, c.method, c.size, c.compressed, c.crc});
    }
    const std::vector<std::uint64_t> data_at =
        spans.valid() ? spans.get() : check_entry_spans(archive, probe.fd, *central, archive_size);
    const std::uint64_t cap = extraction_cap(dest, archive_size, limits);
    SafeTree tree(archive, dest, cap);
    if (declared > cap) throw tree.too_large();
    if (needs_libarchive) {
        zip_discard(h.za);
        h.za = nullptr;
        extract_with_libarchive(archive, tree);
        return;
    }
    std::vector<char> buf(kChunk);
    // Unpacks entry `i` on this thread, through libzip.
    auto extract_one = [&](std::size_t i) {
        const Item& item = items[i];
        if (item.encrypted) throw ArchiveError::zip(kPasswordRequired);
        // Deflate64 is read raw and decoded here: libzip has no decoder for it.
        zip_file_t* zf = zip_fopen_index(h.za, static_cast<zip_uint64_t>(i), item.deflate64 ? ZIP_FL_COMPRESSED : 0);
        if (!zf) {
            zip_error_t* ze = zip_get_error(h.za);
            int code = zip_error_code_zip(ze);
            if (code == ZIP_ER_COMPNOTSUPP) throw ArchiveError::zip(kMethodUnsupported);
            if (code == ZIP_ER_NOPASSWD || code == ZIP_ER_ENCRNOTSUPP) throw ArchiveError::zip(kPasswordRequired);
            throw from_zip_error(ze, "invalid Zip archive: ");
        }
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zf, zip_fclose);
        if (item.name.ends_with('/')) {
            tree.make_dir(item.name);
            return;
        }
        auto read_some = [&](char* into, std::size_t len) -> std::size_t {
            zip_int64_t n = zip_fread(zf, into, len);
            if (n >= 0) return static_cast<std::size_t>(n);
            zip_error_t* ze = zip_file_get_error(zf);
            if (zip_error_code_zip(ze) == ZIP_ER_CRC) throw ArchiveError::io("Invalid checksum");
            if (zip_error_system_type(ze) == ZIP_ET_SYS && zip_error_code_system(ze))
                throw ArchiveError::io_errno(zip_error_code_system(ze));
            throw ArchiveError::io(zip_error_strerror(ze));
        };
        DeclaredSize size(archive, item.name, item.size);
        tree.write_file(item.name, [&](auto&& put) {
            if (item.deflate64) {
                std::uint32_t crc = 0;
                try {
                    detail::inflate64([&](char* into, std::size_t len) { return read_some(into, len); },
                                      [&](const char* data, std::size_t len) {
                                          size.add(len);
                                          crc = static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(data), len));
                                          put(data, len);
                                      });
                } catch (const detail::Inflate64Error& e) {
                    throw ArchiveError::io(std::string("invalid Deflate64 data: ") + e.what());
                }
                if (crc != item.crc) throw ArchiveError::io("Invalid checksum");
                return;
            }
            for (;;) {
                std::size_t n = read_some(buf.data(), buf.size());
                if (n == 0) break;
                size.add(n);
                put(buf.data(), n);
            }
        });
    };

    std::vector<ParallelEntry> work;
    const unsigned threads = parallel_threads(items, limits.threads, work);
    if (threads == 0) {
        for (std::size_t i = 0; i < items.size(); ++i) extract_one(i);
        return;
    }
    std::vector<std::size_t> by_worker(items.size(), SIZE_MAX);
    for (std::size_t k = 0; k < work.size(); ++k) by_worker[work[k].index] = k;
    for (std::size_t k = 0; k < work.size(); ++k) {
        work[k].data_at = data_at[work[k].index];
        work[k].name = &items[work[k].index].name;
    }
    UnpackAhead ahead(tree, probe.fd, work, threads);
    std::size_t i = 0;
    try {
        for (; i < items.size(); ++i) {
            if (by_worker[i] == SIZE_MAX || !ahead.commit(by_worker[i])) extract_one(i);
        }
    } catch (...) {
        ahead.undo_after(i, items);
        throw;
    }
}

}  // namespace vantrel::platform
