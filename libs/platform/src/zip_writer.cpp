// Writing a ZIP archive through libzip, the files' data deflated ahead on several threads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "pack_ahead.hpp"
#include "vantrel/platform/archive.hpp"
#include "vantrel/platform/memory.hpp"
#include "vantrel/platform/parallel.hpp"
#include "zip_format.hpp"

namespace vantrel::platform {

using detail::FdGuard;
using detail::from_zip_error;

namespace {

constexpr std::uint64_t kZip32Limit = 0xFFFFFFFFull;
constexpr const char* kLargeFile = "Large file option has not been set";

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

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

struct ZipWriter::Impl {
    zip_t* za = nullptr;
    fs::path path;
    ZipEntryOptions options;
    std::uint64_t bytes = 0;
    std::size_t entries = 0;
    // The first failure of a source, reported in place of libzip's generic read error.
    std::optional<ArchiveError> source_error;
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

    void fail(ArchiveError e, int zip_code, int sys) {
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
                    s->fail(ArchiveError::io_errno(p->error), ZIP_ER_OPEN, p->error);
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
                s->fail(ArchiveError::io_errno(e), ZIP_ER_OPEN, e);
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
                    s->fail(ArchiveError::io_errno(e), ZIP_ER_READ, e);
                    return -1;
                }
                s->read_so_far += static_cast<std::uint64_t>(n);
                if (s->read_so_far > kZip32Limit) {
                    s->fail(ArchiveError::io(kLargeFile), ZIP_ER_READ, EFBIG);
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
                    s->fail(ArchiveError::io_errno(p->error), ZIP_ER_OPEN, p->error);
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

unsigned default_pack_threads() { return std::clamp(usable_processors(), 1u, 8u); }

ZipWriter::ZipWriter(const fs::path& path, ZipEntryOptions options, ZipWriterTuning tuning)
    : impl_(std::make_unique<Impl>()) {
    // Each entry's compressor allocates and frees a few hundred KiB.
    keep_freed_memory();
    impl_->path = path;
    impl_->options = options;
    impl_->tuning = tuning;
    int err = 0;
    impl_->za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!impl_->za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        ArchiveError e = from_zip_error(&ze);
        zip_error_fini(&ze);
        throw e;
    }
}

ZipWriter::~ZipWriter() {
    if (impl_ && impl_->za) zip_discard(impl_->za);
}

std::size_t ZipWriter::entry_count() const { return impl_->entries; }

void ZipWriter::add_file(const std::string& name, const fs::path& source, std::uint64_t size) {
    if (size > kZip32Limit) throw ArchiveError::io(kLargeFile);
    auto* fsrc = new FileSource{source.string(), size, impl_.get(), impl_->jobs.size()};
    zip_error_init(&fsrc->error);
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* src = zip_source_function_create(file_source_cb, fsrc, &ze);
    if (!src) {
        zip_error_fini(&fsrc->error);
        delete fsrc;
        ArchiveError e = from_zip_error(&ze);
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

// libzip always records "version made by" 6.3 and offers no way to choose it; the entries we
// write are marked 4.5 (the lower byte of the field; the upper byte, the host, stays Unix).
void mark_made_by_version(const fs::path& archive) {
    constexpr unsigned char kVersion = 45;
    int fd = ::open(archive.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw ArchiveError::io_errno(errno);
    FdGuard guard(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) throw ArchiveError::io_errno(errno);
    std::optional<detail::CentralDirectory> cd = detail::read_central(fd, static_cast<std::uint64_t>(st.st_size));
    if (!cd) throw ArchiveError::zip("the written archive's central directory cannot be read back");
    std::uint64_t at = cd->cd_offset;
    for (const auto& e : cd->entries) {
        unsigned char h[46];
        if (!detail::pread_all(fd, h, sizeof h, at)) throw ArchiveError::io_errno(errno ? errno : EIO);
        if (::pwrite(fd, &kVersion, 1, static_cast<off_t>(at + 4)) != 1) throw ArchiveError::io_errno(errno);
        at += 46 + e.raw_name.size() + detail::le16(h + 30) + detail::le16(h + 32);
    }
    if (::fsync(fd) != 0) throw ArchiveError::io_errno(errno);
}

}  // namespace

std::uint64_t ZipWriter::finish() {
    if (impl_->entries == 0) {
        // libzip removes an archive without entries; an empty project still gets a valid one.
        zip_discard(impl_->za);
        impl_->za = nullptr;
        static const char kEmpty[22] = {'P', 'K', 5, 6};
        int fd = ::open(impl_->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) throw ArchiveError::io_errno(errno);
        FdGuard g(fd);
        if (::write(fd, kEmpty, sizeof kEmpty) != static_cast<ssize_t>(sizeof kEmpty) || ::fsync(fd) != 0)
            throw ArchiveError::io_errno(errno);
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

}  // namespace vantrel::platform
