#include "vantrel/doc_import/zip_reader.hpp"

#include <zip.h>

#include <cstring>

#include "vantrel/platform/utf8.hpp"

namespace vantrel::doc_import {

struct ZipArchive::Impl {
    zip_t* za = nullptr;
    ZipLimits limits;
    std::uint64_t total_read = 0;
    ~Impl() {
        if (za) zip_discard(za);
    }
};

namespace {

std::string zip_error_text(int code) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string s = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return s;
}

std::string archive_error_text(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

zip_int64_t locate(zip_t* za, std::string_view name) {
    std::string n(name);
    zip_int64_t idx = zip_name_locate(za, n.c_str(), 0);
    if (idx < 0) idx = zip_name_locate(za, n.c_str(), ZIP_FL_ENC_RAW);
    return idx;
}

}  // namespace

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::optional<ZipArchive> ZipArchive::open_file(const std::filesystem::path& path, ZipError& error, ZipLimits limits) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == 0 && !ec) {
        error = {ZipErrorKind::NotZip, zip_error_text(ZIP_ER_NOZIP)};
        return std::nullopt;
    }
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!za) {
        error.kind = (code == ZIP_ER_OPEN || code == ZIP_ER_READ || code == ZIP_ER_NOENT) ? ZipErrorKind::Io
                                                                                          : ZipErrorKind::NotZip;
        error.message = zip_error_text(code);
        return std::nullopt;
    }
    auto impl = std::make_unique<Impl>();
    impl->za = za;
    impl->limits = limits;
    return ZipArchive(std::move(impl));
}

std::optional<ZipArchive> ZipArchive::open_memory(std::string_view bytes, ZipError& error, ZipLimits limits) {
    // An empty input would open as an empty archive; it is no archive at all.
    if (bytes.empty()) {
        error = {ZipErrorKind::NotZip, zip_error_text(ZIP_ER_NOZIP)};
        return std::nullopt;
    }
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
    if (!src) {
        error = {ZipErrorKind::NotZip, zip_error_strerror(&ze)};
        zip_error_fini(&ze);
        return std::nullopt;
    }
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &ze);
    if (!za) {
        error = {ZipErrorKind::NotZip, zip_error_strerror(&ze)};
        zip_source_free(src);
        zip_error_fini(&ze);
        return std::nullopt;
    }
    zip_error_fini(&ze);
    auto impl = std::make_unique<Impl>();
    impl->za = za;
    impl->limits = limits;
    return ZipArchive(std::move(impl));
}

bool ZipArchive::has_entry(std::string_view name) const { return locate(impl_->za, name) >= 0; }

std::vector<std::string> ZipArchive::entry_names() const {
    std::vector<std::string> out;
    zip_int64_t n = zip_get_num_entries(impl_->za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(impl_->za, static_cast<zip_uint64_t>(i), 0);
        if (name) out.emplace_back(name);
    }
    return out;
}

std::optional<std::string> ZipArchive::read(std::string_view name, ZipError& error) {
    zip_t* za = impl_->za;
    const ZipLimits& lim = impl_->limits;
    std::string shown(name.substr(0, 200));
    zip_int64_t idx = locate(za, name);
    if (idx < 0) {
        error = {ZipErrorKind::Missing, "no entry " + shown};
        return std::nullopt;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(idx), 0, &st) != 0) {
        error = {ZipErrorKind::Missing, "cannot open entry " + shown + ": " + archive_error_text(za)};
        return std::nullopt;
    }
    std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    std::uint64_t comp = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    if (size > lim.max_entry_size) {
        error = {ZipErrorKind::Limit, "entry " + shown + " is too large"};
        return std::nullopt;
    }
    if (size > lim.ratio_floor && (comp == 0 || size / comp >= lim.max_ratio)) {
        error = {ZipErrorKind::Limit, "entry " + shown + " is compressed suspiciously well"};
        return std::nullopt;
    }
    if (size > lim.max_total_size - std::min(impl_->total_read, lim.max_total_size)) {
        error = {ZipErrorKind::Limit, "the archive holds too much data"};
        return std::nullopt;
    }
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(idx), 0);
    if (!zf) {
        error = {ZipErrorKind::Missing, "cannot open entry " + shown + ": " + archive_error_text(za)};
        return std::nullopt;
    }
    std::string out;
    out.resize(static_cast<std::size_t>(size));
    std::uint64_t got = 0;
    // Read one byte past the declared size to notice an entry that inflates to more than it says.
    for (;;) {
        char extra[1];
        char* dst = got < size ? out.data() + got : extra;
        zip_uint64_t want = got < size ? size - got : 1;
        zip_int64_t n = zip_fread(zf, dst, want);
        if (n < 0) {
            error = {ZipErrorKind::Read, "cannot read entry " + shown + ": " + zip_error_strerror(zip_file_get_error(zf))};
            zip_fclose(zf);
            return std::nullopt;
        }
        if (n == 0) break;
        if (got >= size) {
            error = {ZipErrorKind::Limit, "entry " + shown + " is larger than it declares"};
            zip_fclose(zf);
            return std::nullopt;
        }
        got += static_cast<std::uint64_t>(n);
    }
    int rc = zip_fclose(zf);
    if (rc != 0) {
        error = {ZipErrorKind::Read, "cannot read entry " + shown + ": " + zip_error_text(rc)};
        return std::nullopt;
    }
    if (got != size) {
        error = {ZipErrorKind::Read, "entry " + shown + " is shorter than it declares"};
        return std::nullopt;
    }
    impl_->total_read += size;
    return out;
}

std::optional<std::string> ZipArchive::read_text(std::string_view name, ZipError& error) {
    auto bytes = read(name, error);
    if (!bytes) return std::nullopt;
    if (!platform::utf8::valid(*bytes)) {
        error = {ZipErrorKind::Read, "entry " + std::string(name.substr(0, 200)) + " is not valid UTF-8"};
        return std::nullopt;
    }
    return bytes;
}

bool zip_has_entry(const std::filesystem::path& path, std::string_view name) {
    ZipError err;
    auto za = ZipArchive::open_file(path, err);
    return za && za->has_entry(name);
}

}  // namespace vantrel::doc_import
