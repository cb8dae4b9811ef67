// Reading a tar archive entry by entry through libarchive.
#include <archive.h>
#include <archive_entry.h>

#include <utility>

#include "vantrel/platform/archive.hpp"

namespace vantrel::platform {

namespace {

// libarchive may have no message set and answer null. The text belongs to the handle, so the error
// has to be built before the handle is freed.
ArchiveError failure(struct archive* a) {
    const char* text = archive_error_string(a);
    return ArchiveError::io(text ? text : "");
}

}  // namespace

struct TarReader::Impl {
    struct archive* a = nullptr;
    // Also frees the handle when open_file throws halfway, since the Impl owns it from the moment
    // it is created.
    ~Impl() {
        if (a) archive_read_free(a);
    }
};

TarReader::TarReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TarReader::TarReader(TarReader&&) noexcept = default;
TarReader& TarReader::operator=(TarReader&&) noexcept = default;
TarReader::~TarReader() = default;

TarReader TarReader::open_file(const fs::path& path, unsigned filters) {
    auto impl = std::make_unique<Impl>();
    impl->a = archive_read_new();
    if (!impl->a) throw ArchiveError::io("");
    // Only the compressions asked for are recognised; an uncompressed tar opens whatever the bits
    // are.
    if (filters & kTarZstd) archive_read_support_filter_zstd(impl->a);
    if (filters & kTarGzip) archive_read_support_filter_gzip(impl->a);
    archive_read_support_format_tar(impl->a);
    if (archive_read_open_filename(impl->a, path.c_str(), 64 * 1024) != ARCHIVE_OK) throw failure(impl->a);
    return TarReader(std::move(impl));
}

// Moves to the next entry, skipping data of the current one that was not read; an empty answer
// means the archive has ended.
std::optional<TarItem> TarReader::next(bool retry_fails) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(impl_->a, &entry);
    if (rc == ARCHIVE_EOF) return std::nullopt;
    // libarchive's codes fall with severity: ARCHIVE_RETRY is -10, ARCHIVE_WARN -20,
    // ARCHIVE_FAILED -25. Warnings therefore pass, failures throw, and a retry code throws only
    // when retry_fails is set.
    if (rc < ARCHIVE_WARN || (retry_fails && rc != ARCHIVE_OK && rc != ARCHIVE_WARN)) throw failure(impl_->a);
    TarItem item;
    if (const char* name = archive_entry_pathname(entry)) item.name = name;
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG: item.kind = TarItem::Kind::File; break;
        case AE_IFDIR: item.kind = TarItem::Kind::Directory; break;
        case AE_IFLNK: item.kind = TarItem::Kind::Symlink; break;
        default: item.kind = TarItem::Kind::Other; break;
    }
    // Kept apart from kind, because the file type has no value for a hard link.
    item.hardlink = archive_entry_hardlink(entry) != nullptr;
    if (const char* to = archive_entry_symlink(entry)) item.link = to;
    item.perm = static_cast<std::uint32_t>(archive_entry_perm(entry));
    item.size = archive_entry_size(entry);
    return item;
}

// Reads from the entry next() last moved to; 0 means its data is used up.
std::size_t TarReader::read(char* buf, std::size_t len) {
    const la_ssize_t n = archive_read_data(impl_->a, buf, len);
    if (n < 0) throw failure(impl_->a);
    return static_cast<std::size_t>(n);
}

}  // namespace vantrel::platform
