/*
 * Opens a zip archive from a file or from bytes in memory and hands out whole entries as strings,
 * within limits on size, compression ratio and total volume. Both open functions put a platform
 * reader, the caller's limits and a running byte count into one Impl, which later calls share.
 * Reading an entry finds it, weighs its declared sizes against the limits, and only then allocates
 * and inflates. Archive exceptions raised on these paths become a ZipError and an empty optional.
 */
#include "vantrel/doc_import/zip_reader.hpp"

#include "vantrel/platform/archive.hpp"
#include "vantrel/platform/utf8.hpp"

namespace vantrel::doc_import {

struct ZipArchive::Impl {
    platform::ZipReader reader;
    ZipLimits limits;
    // Grows by an entry's size only once that entry has been read in full, so failed reads cost
    // nothing and reading one entry twice counts twice.
    std::uint64_t total_read = 0;
};

namespace {

ZipErrorKind open_kind(const platform::ArchiveError& e) {
    return e.kind() == platform::ArchiveError::Kind::Io ? ZipErrorKind::Io : ZipErrorKind::NotZip;
}

}  // namespace

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving leaves impl_ null in the source, and the other methods use it unchecked, so a moved-from
// archive may only be assigned to or destroyed.
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::optional<ZipArchive> ZipArchive::open_file(const std::filesystem::path& path, ZipError& error, ZipLimits limits) {
    std::error_code ec;
    // A failed size query returns the largest value, not 0, so files that cannot be examined go on
    // to the reader below, which reports the real cause.
    if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == 0 && !ec) {
        error = {ZipErrorKind::NotZip, platform::ZipReader::not_an_archive()};
        return std::nullopt;
    }
    try {
        return ZipArchive(std::make_unique<Impl>(Impl{platform::ZipReader::open_file(path), limits}));
    } catch (const platform::ArchiveError& e) {
        error = {open_kind(e), e.detail()};
        return std::nullopt;
    }
}

std::optional<ZipArchive> ZipArchive::open_memory(std::string_view bytes, ZipError& error, ZipLimits limits) {
    // An empty input would open as an empty archive; it is no archive at all.
    if (bytes.empty()) {
        error = {ZipErrorKind::NotZip, platform::ZipReader::not_an_archive()};
        return std::nullopt;
    }
    try {
        return ZipArchive(std::make_unique<Impl>(Impl{platform::ZipReader::open_memory(bytes), limits}));
    } catch (const platform::ArchiveError& e) {
        error = {ZipErrorKind::NotZip, e.detail()};
        return std::nullopt;
    }
}

bool ZipArchive::has_entry(std::string_view name) const { return impl_->reader.find(name).has_value(); }

std::vector<std::string> ZipArchive::entry_names() const { return impl_->reader.names(); }

std::optional<std::string> ZipArchive::read(std::string_view name, ZipError& error) {
    platform::ZipReader& reader = impl_->reader;
    const ZipLimits& lim = impl_->limits;
    // Shortened for error messages only; the lookup uses the full name.
    std::string shown(name.substr(0, 200));
    const std::optional<std::size_t> idx = reader.find(name);
    if (!idx) {
        error = {ZipErrorKind::Missing, "no entry " + shown};
        return std::nullopt;
    }
    platform::ZipEntryStat st;
    try {
        st = reader.stat(*idx);
    } catch (const platform::ArchiveError& e) {
        error = {ZipErrorKind::Missing, "cannot open entry " + shown + ": " + e.detail()};
        return std::nullopt;
    }
    const std::uint64_t size = st.size, comp = st.compressed;
    if (size > lim.max_entry_size) {
        error = {ZipErrorKind::Limit, "entry " + shown + " is too large"};
        return std::nullopt;
    }
    // The division drops the remainder: with a max_ratio of 100, 9,999 bytes from 100 give 99 and
    // pass, while 10,000 are refused. Testing comp for 0 first avoids dividing by zero.
    if (size > lim.ratio_floor && (comp == 0 || size / comp >= lim.max_ratio)) {
        error = {ZipErrorKind::Limit, "entry " + shown + " is compressed suspiciously well"};
        return std::nullopt;
    }
    // Compares with what is left of the allowance, since adding size to the total could overflow;
    // with a limit of 100 and 70 read, 30 passes and 31 does not. The min keeps the unsigned
    // subtraction from wrapping.
    if (size > lim.max_total_size - std::min(impl_->total_read, lim.max_total_size)) {
        error = {ZipErrorKind::Limit, "the archive holds too much data"};
        return std::nullopt;
    }
    std::optional<platform::ZipReader::Entry> entry;
    try {
        entry.emplace(reader.open(*idx));
    } catch (const platform::ArchiveError& e) {
        error = {ZipErrorKind::Missing, "cannot open entry " + shown + ": " + e.detail()};
        return std::nullopt;
    }
    std::string out;
    out.resize(static_cast<std::size_t>(size));
    std::uint64_t got = 0;
    try {
        // Read one byte past the declared size to notice an entry that inflates to more than it says.
        for (;;) {
            char extra[1];
            // Once out is full the probe byte goes to extra, so an oversized entry cannot write
            // past the buffer; an empty entry starts here directly.
            char* dst = got < size ? out.data() + got : extra;
            const std::uint64_t want = got < size ? size - got : 1;
            const std::size_t n = entry->read(dst, static_cast<std::size_t>(want));
            if (n == 0) break;
            if (got >= size) {
                error = {ZipErrorKind::Limit, "entry " + shown + " is larger than it declares"};
                return std::nullopt;
            }
            got += n;
        }
        entry->close();
    } catch (const platform::ArchiveError& e) {
        error = {ZipErrorKind::Read, "cannot read entry " + shown + ": " + e.detail()};
        return std::nullopt;
    }
    if (got != size) {
        error = {ZipErrorKind::Read, "entry " + shown + " is shorter than it declares"};
        return std::nullopt;
    }
    impl_->total_read += size;
    return out;
}

// The bytes count towards the archive's total even when the UTF-8 check then refuses them, because
// read has already added them.
std::optional<std::string> ZipArchive::read_text(std::string_view name, ZipError& error) {
    auto bytes = read(name, error);
    if (!bytes) return std::nullopt;
    if (!platform::utf8::valid(*bytes)) {
        error = {ZipErrorKind::Read, "entry " + std::string(name.substr(0, 200)) + " is not valid UTF-8"};
        return std::nullopt;
    }
    return bytes;
}

// False also covers a file that cannot be opened as an archive; the reason is discarded.
bool zip_has_entry(const std::filesystem::path& path, std::string_view name) {
    ZipError err;
    auto za = ZipArchive::open_file(path, err);
    return za && za->has_entry(name);
}

}  // namespace vantrel::doc_import
