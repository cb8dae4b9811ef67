#include "vantrel/backup_service/zip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <dirent.h>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/statvfs.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <set>
#include <zlib.h>

#include "inflate64.hpp"
#include "pack_ahead.hpp"

#include "vantrel/platform/memory.hpp"
#include "vantrel/platform/paths.hpp"

namespace vantrel::backup_service {

namespace {

constexpr std::uint64_t kZip32Limit = 0xFFFFFFFFull;
constexpr const char* kLargeFile = "Large file option has not been set";
constexpr std::size_t kChunk = 64 * 1024;

std::string prefix_for(BackupError::Kind k) {
    switch (k) {
        case BackupError::Kind::Io: return "I/O error: ";
        case BackupError::Kind::Zip: return "ZIP error: ";
        case BackupError::Kind::Json: return "JSON error: ";
        case BackupError::Kind::Manifest: return "Manifest error: ";
    }
    return "";
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// The failure of a libzip call: system errors become I/O errors with their own text, the rest
// ZIP errors with libzip's description.
BackupError from_zip_error(zip_error_t* ze, const char* zip_prefix = "") {
    if (zip_error_system_type(ze) == ZIP_ET_SYS && zip_error_code_system(ze) != 0)
        return BackupError::io_errno(zip_error_code_system(ze));
    return BackupError::zip(std::string(zip_prefix) + zip_error_strerror(ze));
}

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

}  // namespace

std::string os_error_text(int err) { return std::strerror(err) + std::string(" (os error ") + std::to_string(err) + ")"; }

BackupError::BackupError(Kind kind, const std::string& detail)
    : std::runtime_error(prefix_for(kind) + detail), kind_(kind), detail_(detail) {}

BackupError BackupError::io_errno(int err) { return io(os_error_text(err)); }

ZipEntryOptions make_entry_options(std::time_t when) {
    std::tm tm{};
    ZipEntryOptions o;
    if (!::gmtime_r(&when, &tm) || tm.tm_year + 1900 < 1980 || tm.tm_year + 1900 > 2107) {
        o.dos_date = static_cast<std::uint16_t>((0 << 9) | (1 << 5) | 1);
        o.dos_time = 0;
        return o;
    }
    o.dos_date = static_cast<std::uint16_t>(((tm.tm_year + 1900 - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    o.dos_time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    return o;
}

// ---------------------------------------------------------------------------------------------
// Writer

struct ZipWriter::Impl {
    zip_t* za = nullptr;
    fs::path path;
    ZipEntryOptions options;
    std::uint64_t bytes = 0;
    std::size_t entries = 0;
    // The first failure of a source, reported in place of libzip's generic read error.
    std::optional<BackupError> source_error;
    ZipWriterTuning tuning;
    // Every entry's file, in entry order, and the workers that deflate them ahead of libzip.
    std::vector<detail::PackJob> jobs;
    std::unique_ptr<detail::PackAhead> ahead;
};

namespace {

// A libzip source that opens the file only when its data is needed (so thousands of entries do
// not hold thousands of descriptors), never through a link, and counts what it reads. When the
// entry was deflated ahead, the source hands libzip those bytes as already compressed data, with
// their size and checksum, and libzip copies them as they are.
struct FileSource {
    std::string path;
    std::uint64_t size = 0;
    ZipWriter::Impl* writer = nullptr;
    std::size_t index = 0;
    int fd = -1;
    std::uint64_t read_so_far = 0;
    detail::PackedEntry* packed = nullptr;
    zip_error_t error{};

    void fail(BackupError e, int zip_code, int sys) {
        if (!writer->source_error) writer->source_error = std::move(e);
        zip_error_set(&error, zip_code, sys);
    }

    // The entry as the workers left it; none when the file is read here.
    detail::PackedEntry* ahead() {
        if (!packed && writer->ahead) packed = &writer->ahead->take(index);
        return packed && packed->kind != detail::PackedEntry::Kind::Stream ? packed : nullptr;
    }
};

zip_int64_t file_source_cb(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<FileSource*>(ud);
    switch (cmd) {
        case ZIP_SOURCE_OPEN: {
            s->read_so_far = 0;
            if (detail::PackedEntry* p = s->ahead()) {
                if (p->kind == detail::PackedEntry::Kind::Failed) {
                    s->fail(BackupError::io_errno(p->error), ZIP_ER_OPEN, p->error);
                    return -1;
                }
                s->writer->bytes += p->size;
                return 0;
            }
            // Without blocking, and only a regular file: a pipe put in a file's place after the
            // walk saw it would otherwise hold the backup for good.
            s->fd = detail::open_source_file(s->path);
            if (s->fd < 0) {
                int e = errno;
                s->fail(BackupError::io_errno(e), ZIP_ER_OPEN, e);
                return -1;
            }
            return 0;
        }
        case ZIP_SOURCE_READ: {
            if (detail::PackedEntry* p = s->ahead()) {
                const std::uint64_t left = p->data.size() - s->read_so_far;
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, len));
                std::memcpy(data, p->data.data() + s->read_so_far, n);
                s->read_so_far += n;
                return static_cast<zip_int64_t>(n);
            }
            for (;;) {
                ssize_t n = ::read(s->fd, data, len);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    int e = errno;
                    s->fail(BackupError::io_errno(e), ZIP_ER_READ, e);
                    return -1;
                }
                s->read_so_far += static_cast<std::uint64_t>(n);
                if (s->read_so_far > kZip32Limit) {
                    s->fail(BackupError::io(kLargeFile), ZIP_ER_READ, EFBIG);
                    return -1;
                }
                s->writer->bytes += static_cast<std::uint64_t>(n);
                return n;
            }
        }
        case ZIP_SOURCE_CLOSE:
            if (s->packed && s->packed->kind == detail::PackedEntry::Kind::Packed && s->writer->ahead)
                s->writer->ahead->release(s->index);
            if (s->fd >= 0) ::close(s->fd);
            s->fd = -1;
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            if (detail::PackedEntry* p = s->ahead()) {
                if (p->kind == detail::PackedEntry::Kind::Failed) {
                    s->fail(BackupError::io_errno(p->error), ZIP_ER_OPEN, p->error);
                    return -1;
                }
                st->size = p->size;
                st->comp_size = p->packed_size;
                st->comp_method = ZIP_CM_DEFLATE;
                st->crc = p->crc;
                st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
                return sizeof(zip_stat_t);
            }
            st->size = s->size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, data, len);
        case ZIP_SOURCE_FREE:
            if (s->fd >= 0) ::close(s->fd);
            zip_error_fini(&s->error);
            delete s;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default: zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

}  // namespace

unsigned default_pack_threads() {
    // The processors this process may run on (fewer than the machine's when it is pinned).
    cpu_set_t set;
    const unsigned usable = ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                                          : std::thread::hardware_concurrency();
    return std::clamp(usable, 1u, 8u);
}

ZipWriter::ZipWriter(const fs::path& path, ZipEntryOptions options, ZipWriterTuning tuning)
    : impl_(std::make_unique<Impl>()) {
    // Each entry's compressor allocates and frees a few hundred KiB.
    platform::keep_freed_memory();
    impl_->path = path;
    impl_->options = options;
    impl_->tuning = tuning;
    int err = 0;
    impl_->za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!impl_->za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        BackupError e = from_zip_error(&ze);
        zip_error_fini(&ze);
        throw e;
    }
}

ZipWriter::~ZipWriter() {
    if (impl_ && impl_->za) zip_discard(impl_->za);
}

std::size_t ZipWriter::entry_count() const { return impl_->entries; }

void ZipWriter::add_file(const std::string& name, const fs::path& source, std::uint64_t size) {
    if (size > kZip32Limit) throw BackupError::io(kLargeFile);
    auto* fsrc = new FileSource{source.string(), size, impl_.get(), impl_->jobs.size()};
    zip_error_init(&fsrc->error);
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* src = zip_source_function_create(file_source_cb, fsrc, &ze);
    if (!src) {
        zip_error_fini(&fsrc->error);
        delete fsrc;
        BackupError e = from_zip_error(&ze);
        zip_error_fini(&ze);
        throw e;
    }
    zip_error_fini(&ze);
    zip_flags_t enc = is_ascii(name) ? ZIP_FL_ENC_GUESS : ZIP_FL_ENC_UTF_8;
    zip_int64_t idx = zip_file_add(impl_->za, name.c_str(), src, enc);
    if (idx < 0) {
        zip_source_free(src);
        throw from_zip_error(zip_get_error(impl_->za));
    }
    auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(impl_->za, i, ZIP_CM_DEFLATE, 6) < 0 ||
        zip_file_set_dostime(impl_->za, i, impl_->options.dos_time, impl_->options.dos_date, 0) < 0 ||
        zip_file_set_external_attributes(impl_->za, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) < 0)
        throw from_zip_error(zip_get_error(impl_->za));
    impl_->jobs.push_back({source.string(), size});
    ++impl_->entries;
}

namespace {
void mark_made_by_version(const fs::path& archive);
}  // namespace

std::uint64_t ZipWriter::finish() {
    if (impl_->entries == 0) {
        // libzip removes an archive without entries; an empty project still gets a valid one.
        zip_discard(impl_->za);
        impl_->za = nullptr;
        static const char kEmpty[22] = {'P', 'K', 5, 6};
        int fd = ::open(impl_->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) throw BackupError::io_errno(errno);
        FdGuard g(fd);
        if (::write(fd, kEmpty, sizeof kEmpty) != static_cast<ssize_t>(sizeof kEmpty) || ::fsync(fd) != 0)
            throw BackupError::io_errno(errno);
        return 0;
    }
    if (impl_->tuning.threads > 0) {
        detail::PackLimits limits;
        limits.threads = impl_->tuning.threads;
        limits.max_entry_size = impl_->tuning.max_packed_entry;
        try {
            impl_->ahead = std::make_unique<detail::PackAhead>(std::move(impl_->jobs), limits);
        } catch (const std::exception&) {
            // No threads to be had: libzip compresses every entry as it writes it.
        }
    }
    if (zip_close(impl_->za) < 0) {
        if (impl_->source_error) throw *impl_->source_error;
        throw from_zip_error(zip_get_error(impl_->za));
    }
    impl_->za = nullptr;
    impl_->ahead.reset();
    mark_made_by_version(impl_->path);
    return impl_->bytes;
}

namespace {

void walk(const fs::path& folder, const std::string& prefix, ZipWriter& writer, const SkipRule& skip) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) throw BackupError::io_errno(ec.value());
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw BackupError::io_errno(ec.value());
        std::string name = platform::path_to_text(it->path().filename());
        if (skip && skip(name)) continue;
        std::string entry_name = prefix.empty() ? name : prefix + "/" + name;
        auto st = it->symlink_status(ec);
        if (ec) throw BackupError::io_errno(ec.value());
        if (fs::is_directory(st)) {
            walk(it->path(), entry_name, writer, skip);
        } else if (fs::is_regular_file(st)) {
            auto size = it->file_size(ec);
            if (ec) throw BackupError::io_errno(ec.value());
            writer.add_file(entry_name, it->path(), size);
        }
        // Links are not followed and special files (pipes, sockets, devices) are never read.
    }
    if (ec) throw BackupError::io_errno(ec.value());
}

}  // namespace

void walk_project(const fs::path& root, const fs::path& folder, ZipWriter& writer, const SkipRule& skip) {
    std::string prefix;
    if (folder != root) {
        for (const auto& part : fs::relative(folder, root)) {
            if (!prefix.empty()) prefix += "/";
            prefix += platform::path_to_text(part);
        }
    }
    walk(folder, prefix, writer, skip);
}

std::uint64_t archive_project_to(const fs::path& root, const fs::path& temp, const fs::path& final_path,
                                 std::time_t when, const SkipRule& skip) {
    std::error_code ec;
    try {
        std::uint64_t bytes = 0;
        {
            ZipWriter writer(temp, make_entry_options(when));
            walk_project(root, root, writer, skip);
            bytes = writer.finish();
        }
        fs::rename(temp, final_path, ec);
        if (ec) throw BackupError::io_errno(ec.value());
        return bytes;
    } catch (...) {
        fs::remove(temp, ec);
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

constexpr const char* kPasswordRequired = "unsupported Zip archive: Password required to decrypt file";
constexpr const char* kMethodUnsupported = "unsupported Zip archive: Compression method not supported";
constexpr std::uint16_t kMethodDeflate64 = 9;

BackupError refusal(const fs::path& archive, std::string_view name) {
    return BackupError::io("refusing to extract " + quote_text(archive.string()) +
                           ": it contains an entry whose path would write outside the destination (" + quote_text(name) +
                           "). The archive is corrupt or crafted; nothing has been extracted.");
}

BackupError link_refusal(const fs::path& archive, std::string_view name) {
    return BackupError::io("refusing to extract " + quote_text(archive.string()) + ": the entry " + quote_text(name) +
                           " would be written through a link that exists in the destination");
}

BackupError crafted(const fs::path& archive, std::string_view why) {
    return BackupError::io("refusing to extract " + quote_text(archive.string()) + ": " + std::string(why) +
                           ". The archive is corrupt or crafted; nothing has been extracted.");
}

BackupError oversized_entry(const fs::path& archive, std::string_view name, std::uint64_t declared) {
    return BackupError::io("refusing to extract " + quote_text(archive.string()) + ": the entry " + quote_text(name) +
                           " holds more than the " + std::to_string(declared) + " bytes it declares");
}

// ---- the central directory, read by us ----
//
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

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) { return static_cast<std::uint32_t>(le16(p)) | (static_cast<std::uint32_t>(le16(p + 2)) << 16); }
std::uint64_t le64(const unsigned char* p) { return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

bool pread_all(int fd, void* buf, std::size_t len, std::uint64_t at) {
    auto* p = static_cast<char*>(buf);
    while (len > 0) {
        ssize_t n = ::pread(fd, p, len, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Reads the central directory and the local header sizes of `fd` (an archive of `file_size`
// bytes). Answers none when the layout cannot be followed; libzip then reports the fault.
std::optional<CentralDirectory> read_central(int fd, std::uint64_t file_size) {
    if (file_size < 22) return std::nullopt;
    const std::uint64_t tail_len = std::min<std::uint64_t>(file_size, 22 + 65535);
    std::vector<unsigned char> tail(static_cast<std::size_t>(tail_len));
    if (!pread_all(fd, tail.data(), tail.size(), file_size - tail_len)) return std::nullopt;
    std::optional<std::size_t> eocd;
    for (std::size_t i = tail.size() - 22 + 1; i-- > 0;)
        if (le32(&tail[i]) == 0x06054b50u) {
            eocd = i;
            break;
        }
    if (!eocd) return std::nullopt;
    const unsigned char* e = &tail[*eocd];
    std::uint64_t count = le16(e + 10), cd_size = le32(e + 12), cd_offset = le32(e + 16);
    if (count == 0xFFFF || cd_size == 0xFFFFFFFFu || cd_offset == 0xFFFFFFFFu) {
        // ZIP64: the locator sits just before the end record.
        const std::uint64_t eocd_at = file_size - tail_len + *eocd;
        if (eocd_at < 20) return std::nullopt;
        unsigned char loc[20];
        if (!pread_all(fd, loc, sizeof loc, eocd_at - 20) || le32(loc) != 0x07064b50u) return std::nullopt;
        unsigned char z[56];
        if (!pread_all(fd, z, sizeof z, le64(loc + 8)) || le32(z) != 0x06064b50u) return std::nullopt;
        count = le64(z + 32);
        cd_size = le64(z + 40);
        cd_offset = le64(z + 48);
    }
    if (cd_offset > file_size || cd_size > file_size - cd_offset || count > cd_size / 46) return std::nullopt;
    std::vector<unsigned char> cd(static_cast<std::size_t>(cd_size));
    if (!pread_all(fd, cd.data(), cd.size(), cd_offset)) return std::nullopt;
    CentralDirectory out;
    out.cd_offset = cd_offset;
    out.entries.reserve(static_cast<std::size_t>(count));
    std::size_t at = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
        if (at + 46 > cd.size() || le32(&cd[at]) != 0x02014b50u) return std::nullopt;
        const unsigned char* r = &cd[at];
        CentralEntry c;
        c.flags = le16(r + 8);
        c.method = le16(r + 10);
        c.crc = le32(r + 16);
        c.compressed = le32(r + 20);
        c.size = le32(r + 24);
        const std::size_t nlen = le16(r + 28), xlen = le16(r + 30), clen = le16(r + 32);
        c.local_offset = le32(r + 42);
        if (at + 46 + nlen + xlen + clen > cd.size()) return std::nullopt;
        c.raw_name.assign(reinterpret_cast<const char*>(r + 46), nlen);
        // ZIP64 extra field: the 64-bit values of the fields that hold all ones, in this order.
        for (std::size_t x = 0; x + 4 <= xlen;) {
            const unsigned char* f = r + 46 + nlen + x;
            const std::size_t id = le16(f), len = le16(f + 2);
            if (x + 4 + len > xlen) break;
            if (id == 0x0001) {
                std::size_t p = 4;
                auto take = [&](std::uint64_t& v, bool wide) {
                    if (!wide || p + 8 > 4 + len) return;
                    v = le64(f + p);
                    p += 8;
                };
                take(c.size, c.size == 0xFFFFFFFFu);
                take(c.compressed, c.compressed == 0xFFFFFFFFu);
                take(c.local_offset, c.local_offset == 0xFFFFFFFFu);
            }
            x += 4 + len;
        }
        out.entries.push_back(std::move(c));
        at += 46 + nlen + xlen + clen;
    }
    return out;
}

// Refuses an archive whose entries share or overlap their bytes, or lie outside the file. Answers
// where each entry's data begins.
std::vector<std::uint64_t> check_entry_spans(const fs::path& archive, int fd, const CentralDirectory& cd,
                                             std::uint64_t file_size) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    std::vector<std::uint64_t> data_at;
    spans.reserve(cd.entries.size());
    data_at.reserve(cd.entries.size());
    for (const auto& c : cd.entries) {
        unsigned char h[30];
        if (c.local_offset > file_size || !pread_all(fd, h, sizeof h, c.local_offset) || le32(h) != 0x04034b50u)
            throw crafted(archive, "an entry's local header is missing");
        const std::uint64_t end = c.local_offset + 30 + le16(h + 26) + le16(h + 28) + c.compressed;
        if (end < c.local_offset || end > file_size) throw crafted(archive, "an entry's data lies beyond the archive");
        spans.emplace_back(c.local_offset, end);
        data_at.push_back(end - c.compressed);
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].first < spans[i - 1].second) throw crafted(archive, "two entries share the same bytes");
    return data_at;
}

// Writes entries below one destination folder without ever following a link that is already
// there. Each file is written to a temporary file beside its target and renamed over it only
// once the whole entry was read and its checksum matched, so a damaged entry never replaces a
// file that is already there, and a pipe or device in the target's place is replaced, not opened.
class SafeTree {
public:
    SafeTree(const fs::path& archive, const fs::path& dest, std::uint64_t cap) : archive_(archive), cap_(cap) {
        root_ = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root_ < 0) throw BackupError::io_errno(errno);
    }
    ~SafeTree() { ::close(root_); }
    SafeTree(const SafeTree&) = delete;
    SafeTree& operator=(const SafeTree&) = delete;

    // Opens (creating when missing) the folders `comps[0..count)`; answers a descriptor. The
    // folders made are added to `made` (when given), each as the count of components it has.
    int open_dirs(const std::vector<std::string>& comps, std::size_t count, std::string_view name,
                  std::vector<std::size_t>* made = nullptr) {
        int cur = ::dup(root_);
        if (cur < 0) throw BackupError::io_errno(errno);
        for (std::size_t i = 0; i < count; ++i) {
            FdGuard parent(cur);
            const char* c = comps[i].c_str();
            if (::mkdirat(parent.fd, c, 0755) == 0) {
                if (made) made->push_back(i + 1);
            } else if (errno != EEXIST) {
                throw BackupError::io_errno(errno);
            }
            int next = ::openat(parent.fd, c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                int e = errno;
                struct stat st{};
                if (::fstatat(parent.fd, c, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                    throw link_refusal(archive_, name);
                throw BackupError::io_errno(e);
            }
            cur = next;
        }
        return cur;
    }

    void make_dir(std::string_view name) {
        auto comps = entry_name_components(name);
        FdGuard d(open_dirs(comps, comps.size(), name));
    }

    // Writes the file of entry `name`; `fill(write)` streams its data and throws on any fault
    // (a checksum that does not match included), which leaves the target as it was.
    template <class Fill>
    void write_file(std::string_view name, Fill&& fill) {
        auto comps = entry_name_components(name);
        if (comps.empty()) throw BackupError::io_errno(EISDIR);
        FdGuard dir(open_dirs(comps, comps.size() - 1, name));
        const std::string& leaf = comps.back();
        check_leaf(dir.fd, leaf, name);
        std::string tmp;
        FdGuard file(create_temp(dir.fd, leaf, tmp));
        const int fd = file.fd;
        try {
            fill([&](const char* data, std::size_t len) {
                total_ += len;
                if (total_ > cap_) throw too_large();
                while (len > 0) {
                    ssize_t n = ::write(fd, data, len);
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) throw BackupError::io_errno(errno);
                    data += n;
                    len -= static_cast<std::size_t>(n);
                }
            });
            if (::close(file.release()) != 0) throw BackupError::io_errno(errno);
            if (::renameat(dir.fd, tmp.c_str(), dir.fd, leaf.c_str()) != 0) throw BackupError::io_errno(errno);
        } catch (...) {
            ::unlinkat(dir.fd, tmp.c_str(), 0);
            throw;
        }
    }

    // Refuses a leaf that is a link, a file with other names, or a folder; answers whether
    // something is there.
    bool check_leaf(int dir, const std::string& leaf, std::string_view name) const {
        struct stat st{};
        if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1)) throw link_refusal(archive_, name);
        if (S_ISDIR(st.st_mode)) throw BackupError::io_errno(EISDIR);
        return true;
    }

    // Creates a new temporary file beside `leaf` in `dir`; answers its descriptor and its name.
    // Safe to call from several threads.
    int create_temp(int dir, const std::string& leaf, std::string& tmp) {
        for (int attempt = 0;; ++attempt) {
            tmp = ".~" + leaf.substr(0, 200) + ".restore-" + std::to_string(::getpid()) + "-" +
                  std::to_string(temp_counter_++);
            int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd >= 0) return fd;
            if (errno != EEXIST || attempt > 100) throw BackupError::io_errno(errno);
        }
    }

    // Counts a file's bytes, written elsewhere, against the cap.
    void count_written(std::uint64_t n) {
        total_ += n;
        if (total_ > cap_) throw too_large();
    }

    int root() const { return root_; }

    // True when the destination holds nothing (as an import's new folder).
    bool root_is_empty() const {
        int fd = ::openat(root_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            return false;
        }
        bool empty = true;
        while (struct dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                empty = false;
                break;
            }
        }
        ::closedir(d);
        return empty;
    }

    BackupError too_large() const {
        return BackupError::io("refusing to extract " + quote_text(archive_.string()) + ": it unpacks to more than " +
                               std::to_string(cap_) + " bytes");
    }

private:
    fs::path archive_;
    std::uint64_t cap_;
    int root_ = -1;
    std::uint64_t total_ = 0;
    std::atomic<std::uint64_t> temp_counter_{0};
};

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

bool write_all(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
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
                throw BackupError::io_errno(errno);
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

// Counts an entry's bytes against what its header declares.
class DeclaredSize {
public:
    DeclaredSize(const fs::path& archive, std::string_view name, std::uint64_t declared)
        : archive_(archive), name_(name), declared_(declared) {}
    void add(std::size_t n) {
        seen_ += n;
        if (seen_ > declared_) throw oversized_entry(archive_, name_, declared_);
    }

private:
    const fs::path& archive_;
    std::string_view name_;
    std::uint64_t declared_;
    std::uint64_t seen_ = 0;
};

// Unpacks with libarchive: used when an entry's method (LZMA, XZ, Zstandard, ...) is beyond libzip.
void extract_with_libarchive(const fs::path& archive, SafeTree& tree) {
    struct archive* a = archive_read_new();
    std::unique_ptr<struct archive, int (*)(struct archive*)> guard(a, archive_read_free);
    archive_read_support_format_zip_seekable(a);
    if (archive_read_open_filename(a, archive.c_str(), kChunk) != ARCHIVE_OK)
        throw BackupError::zip(std::string("invalid Zip archive: ") + archive_error_string(a));
    std::vector<char> buf(kChunk);
    for (;;) {
        struct archive_entry* e = nullptr;
        int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) throw BackupError::zip(std::string("invalid Zip archive: ") + archive_error_string(a));
        const char* raw = archive_entry_pathname_utf8(e);
        if (!raw) raw = archive_entry_pathname(e);
        std::string name = raw ? raw : "";
        if (!is_safe_entry_name(name)) throw refusal(archive, name);
        if (archive_entry_is_encrypted(e)) throw BackupError::zip(kPasswordRequired);
        if (name.ends_with('/') || archive_entry_filetype(e) == AE_IFDIR) {
            tree.make_dir(name);
            continue;
        }
        const std::uint64_t declared = archive_entry_size_is_set(e) && archive_entry_size(e) >= 0
                                           ? static_cast<std::uint64_t>(archive_entry_size(e))
                                           : std::numeric_limits<std::uint64_t>::max();
        DeclaredSize size(archive, name, declared);
        tree.write_file(name, [&](auto&& put) {
            for (;;) {
                la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
                if (n == 0) break;
                if (n < 0) {
                    std::string why = archive_error_string(a) ? archive_error_string(a) : "i/o error";
                    if (why.find("CRC") != std::string::npos) throw BackupError::io("Invalid checksum");
                    if (why.find("nsupported") != std::string::npos) throw BackupError::zip(kMethodUnsupported);
                    throw BackupError::io(why);
                }
                size.add(static_cast<std::size_t>(n));
                put(buf.data(), static_cast<std::size_t>(n));
            }
        });
    }
}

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

// libzip always records "version made by" 6.3 and offers no way to choose it; the entries we
// write are marked 4.5 (the lower byte of the field; the upper byte, the host, stays Unix).
void mark_made_by_version(const fs::path& archive) {
    constexpr unsigned char kVersion = 45;
    int fd = ::open(archive.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw BackupError::io_errno(errno);
    FdGuard guard(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) throw BackupError::io_errno(errno);
    std::optional<CentralDirectory> cd = read_central(fd, static_cast<std::uint64_t>(st.st_size));
    if (!cd) throw BackupError::zip("the written archive's central directory cannot be read back");
    std::uint64_t at = cd->cd_offset;
    for (const auto& e : cd->entries) {
        unsigned char h[46];
        if (!pread_all(fd, h, sizeof h, at)) throw BackupError::io_errno(errno ? errno : EIO);
        if (::pwrite(fd, &kVersion, 1, static_cast<off_t>(at + 4)) != 1) throw BackupError::io_errno(errno);
        at += 46 + e.raw_name.size() + le16(h + 30) + le16(h + 32);
    }
    if (::fsync(fd) != 0) throw BackupError::io_errno(errno);
}

}  // namespace

void extract_zip(const fs::path& archive, const fs::path& dest, const ExtractLimits& limits) {
    int fd = ::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw BackupError::io_errno(errno);
    struct stat ast{};
    if (::fstat(fd, &ast) != 0 || !S_ISREG(ast.st_mode)) {
        int e = errno ? errno : EINVAL;
        ::close(fd);
        throw BackupError::io_errno(S_ISREG(ast.st_mode) ? e : EINVAL);
    }
    const std::uint64_t archive_size = static_cast<std::uint64_t>(ast.st_size);
    std::optional<CentralDirectory> central = read_central(fd, archive_size);
    // libzip takes the descriptor over; the span check below reads through its own copy.
    FdGuard probe(::dup(fd));
    if (probe.fd < 0) {
        int e = errno;
        ::close(fd);
        throw BackupError::io_errno(e);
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
        if (sys) throw BackupError::io_errno(sys);
        throw BackupError::zip((err == ZIP_ER_NOZIP || err == ZIP_ER_INCONS ? "invalid Zip archive: "
                                                                              : "unsupported Zip archive: ") +
                               text);
    }
    zip_int64_t count = zip_get_num_entries(h.za, 0);
    if (count < 0) count = 0;
    if (static_cast<std::uint64_t>(count) > limits.max_entries)
        throw BackupError::io("refusing to extract " + quote_text(archive.string()) + ": it holds " + std::to_string(count) +
                              " entries, more than " + std::to_string(limits.max_entries));
    if (!central || central->entries.size() != static_cast<std::size_t>(count))
        throw BackupError::zip("invalid Zip archive: the central directory cannot be followed");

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
        if (item.encrypted) throw BackupError::zip(kPasswordRequired);
        // Deflate64 is read raw and decoded here: libzip has no decoder for it.
        zip_file_t* zf = zip_fopen_index(h.za, static_cast<zip_uint64_t>(i), item.deflate64 ? ZIP_FL_COMPRESSED : 0);
        if (!zf) {
            zip_error_t* ze = zip_get_error(h.za);
            int code = zip_error_code_zip(ze);
            if (code == ZIP_ER_COMPNOTSUPP) throw BackupError::zip(kMethodUnsupported);
            if (code == ZIP_ER_NOPASSWD || code == ZIP_ER_ENCRNOTSUPP) throw BackupError::zip(kPasswordRequired);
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
            if (zip_error_code_zip(ze) == ZIP_ER_CRC) throw BackupError::io("Invalid checksum");
            if (zip_error_system_type(ze) == ZIP_ET_SYS && zip_error_code_system(ze))
                throw BackupError::io_errno(zip_error_code_system(ze));
            throw BackupError::io(zip_error_strerror(ze));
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
                    throw BackupError::io(std::string("invalid Deflate64 data: ") + e.what());
                }
                if (crc != item.crc) throw BackupError::io("Invalid checksum");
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

}  // namespace vantrel::backup_service
