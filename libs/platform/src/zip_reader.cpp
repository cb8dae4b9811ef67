// Reading a ZIP archive's entries one at a time through libzip.
#include <zip.h>

#include <utility>

#include "vantrel/platform/archive.hpp"

namespace vantrel::platform {

namespace {

// The text belongs to the zip_error_t, so it is copied before zip_error_fini releases it.
std::string zip_code_text(int code) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string s = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return s;
}

}  // namespace

// Owns the archive handle. zip_discard closes it without writing anything back.
struct ZipReader::Impl {
    zip_t* za = nullptr;
    ~Impl() {
        if (za) zip_discard(za);
    }
};

// Only carries the handle; closing it is the work of Entry, which also deletes this struct.
struct ZipReader::Entry::File {
    zip_file_t* zf = nullptr;
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
ZipReader::~ZipReader() = default;

ZipReader ZipReader::open_file(const fs::path& path) {
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!za) {
        // A file that cannot be found, opened or read counts as an I/O error; other codes, such as
        // the one for a file that is no archive, count as ZIP errors.
        const bool io = code == ZIP_ER_OPEN || code == ZIP_ER_READ || code == ZIP_ER_NOENT;
        throw ArchiveError(io ? ArchiveError::Kind::Io : ArchiveError::Kind::Zip, zip_code_text(code));
    }
    auto impl = std::make_unique<Impl>();
    impl->za = za;
    return ZipReader(std::move(impl));
}

// The bytes are not copied: the 0 passed to zip_source_buffer_create leaves the buffer with the
// caller, who must keep it alive as long as the reader.
ZipReader ZipReader::open_memory(std::string_view bytes) {
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
    if (!src) {
        ArchiveError e = ArchiveError::zip(zip_error_strerror(&ze));
        zip_error_fini(&ze);
        throw e;
    }
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &ze);
    if (!za) {
        ArchiveError e = ArchiveError::zip(zip_error_strerror(&ze));
        // A successful open takes over the source; after a failed one it is still ours to free.
        zip_source_free(src);
        zip_error_fini(&ze);
        throw e;
    }
    zip_error_fini(&ze);
    auto impl = std::make_unique<Impl>();
    impl->za = za;
    return ZipReader(std::move(impl));
}

// Made by the same helper as the message of open_file, so the two texts match for ZIP_ER_NOZIP.
std::string ZipReader::not_an_archive() { return zip_code_text(ZIP_ER_NOZIP); }

std::size_t ZipReader::size() const {
    const zip_int64_t n = zip_get_num_entries(impl_->za, 0);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

std::string ZipReader::raw_name(std::size_t i) const {
    // The raw flag asks for the stored bytes without conversion to UTF-8. They come back as a C
    // string, so the result ends at the first NUL.
    const char* raw = zip_get_name(impl_->za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw) throw ArchiveError::zip(zip_strerror(impl_->za));
    return raw;
}

// Entries whose name libzip cannot give are left out, so a position in this list need not be an
// entry's index; use find for that.
std::vector<std::string> ZipReader::names() const {
    std::vector<std::string> out;
    for (std::size_t i = 0, n = size(); i < n; ++i)
        if (const char* name = zip_get_name(impl_->za, static_cast<zip_uint64_t>(i), 0)) out.emplace_back(name);
    return out;
}

std::optional<std::size_t> ZipReader::find(std::string_view name) const {
    const std::string n(name);
    zip_int64_t idx = zip_name_locate(impl_->za, n.c_str(), 0);
    // The first lookup compares names as libzip converts them, the second the stored bytes, so a
    // name in another encoding is found by either form.
    if (idx < 0) idx = zip_name_locate(impl_->za, n.c_str(), ZIP_FL_ENC_RAW);
    if (idx < 0) return std::nullopt;
    return static_cast<std::size_t>(idx);
}

ZipEntryStat ZipReader::stat(std::size_t i) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(impl_->za, static_cast<zip_uint64_t>(i), 0, &st) != 0)
        throw ArchiveError::io(zip_strerror(impl_->za));
    ZipEntryStat out;
    // libzip marks which fields it filled in; an unknown size is reported as 0, the same as an
    // empty entry.
    out.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    out.compressed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // The upper half of the attributes is a file mode only when the entry was made on Unix:
    // 0x81A40000 gives 0x81A4, which is octal 100644, a regular file with rw-r--r--. Otherwise
    // unix_mode keeps its default.
    if (zip_file_get_external_attributes(impl_->za, static_cast<zip_uint64_t>(i), 0, &opsys, &attr) == 0 &&
        opsys == ZIP_OPSYS_UNIX)
        out.unix_mode = attr >> 16;
    return out;
}

// The entry reads through this reader's archive handle, so the reader must live as long as the
// entry is being read.
ZipReader::Entry ZipReader::open(std::size_t i) {
    zip_file_t* zf = zip_fopen_index(impl_->za, static_cast<zip_uint64_t>(i), 0);
    if (!zf) {
        const int code = zip_error_code_zip(zip_get_error(impl_->za));
        // An unknown compression or encryption method is a ZIP error; any other failure to open
        // counts as I/O.
        const bool unsupported = code == ZIP_ER_COMPNOTSUPP || code == ZIP_ER_ENCRNOTSUPP;
        throw ArchiveError(unsupported ? ArchiveError::Kind::Zip : ArchiveError::Kind::Io, zip_strerror(impl_->za));
    }
    return Entry(new Entry::File{zf});
}

ZipReader::Entry::Entry(File* file) : file_(file) {}
// The source is left with null, so just one Entry closes the handle.
ZipReader::Entry::Entry(Entry&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}
ZipReader::Entry& ZipReader::Entry::operator=(Entry&& other) noexcept {
    // Without this test, assigning an entry to itself would close the file it is meant to keep.
    if (this != &other) {
        if (file_) zip_fclose(file_->zf);
        delete file_;
        file_ = std::exchange(other.file_, nullptr);
    }
    return *this;
}
ZipReader::Entry::~Entry() {
    // The result of closing is dropped, since a destructor should not throw; call close() to learn
    // of it.
    if (file_) zip_fclose(file_->zf);
    delete file_;
}

// Answers 0 at the end of the data and may give fewer bytes than asked. The entry must still be
// open: after close() or a move there is no handle to read from.
std::size_t ZipReader::Entry::read(char* buf, std::size_t len) {
    const zip_int64_t n = zip_fread(file_->zf, buf, len);
    if (n < 0) throw ArchiveError::io(zip_file_strerror(file_->zf));
    return static_cast<std::size_t>(n);
}

void ZipReader::Entry::close() {
    if (!file_) return;
    const int rc = zip_fclose(file_->zf);
    delete file_;
    // Cleared before the throw, so the destructor does not close the handle again and a second
    // close() does nothing.
    file_ = nullptr;
    if (rc != 0) throw ArchiveError::io(zip_code_text(rc));
}

}  // namespace vantrel::platform
