#include "vantrel/language_packs/pack_writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <memory>
#include <stdexcept>

namespace vantrel::language_packs {

std::string gzip_compress(std::string_view data) {
    z_stream z{};
    // 16 + window bits: a gzip wrapper with the default header (no name, time 0, OS unknown).
    if (deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzip: cannot start the compressor");
    gz_header header{};
    header.os = 255;
    deflateSetHeader(&z, &header);
    std::string out;
    out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    const std::size_t written = out.size() - z.avail_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip: compression failed");
    out.resize(written);
    return out;
}

std::string write_tar_gz(const std::vector<TarEntry>& entries) {
    std::string tar;
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    archive_write_set_format_ustar(a.get());
    archive_write_set_bytes_in_last_block(a.get(), 1);
    auto write_cb = [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
    };
    if (archive_write_open(a.get(), &tar, nullptr, write_cb, nullptr) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a.get()));
    for (const TarEntry& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> en(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(en.get(), e.name.c_str());
        archive_entry_set_mtime(en.get(), 0, 0);
        archive_entry_set_uid(en.get(), 0);
        archive_entry_set_gid(en.get(), 0);
        switch (e.type) {
            case TarEntry::Type::File:
                archive_entry_set_filetype(en.get(), AE_IFREG);
                archive_entry_set_perm(en.get(), 0644);
                archive_entry_set_size(en.get(), static_cast<la_int64_t>(e.bytes.size()));
                break;
            case TarEntry::Type::Directory:
                archive_entry_set_filetype(en.get(), AE_IFDIR);
                archive_entry_set_perm(en.get(), 0755);
                break;
            case TarEntry::Type::Symlink:
                archive_entry_set_filetype(en.get(), AE_IFLNK);
                archive_entry_set_perm(en.get(), 0777);
                archive_entry_set_symlink(en.get(), e.link.c_str());
                break;
            case TarEntry::Type::Hardlink:
                archive_entry_set_filetype(en.get(), AE_IFREG);
                archive_entry_set_perm(en.get(), 0644);
                archive_entry_set_hardlink(en.get(), e.link.c_str());
                break;
        }
        if (archive_write_header(a.get(), en.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
        if (e.type == TarEntry::Type::File && !e.bytes.empty())
            archive_write_data(a.get(), e.bytes.data(), e.bytes.size());
    }
    if (archive_write_close(a.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
    return gzip_compress(tar);
}

}  // namespace vantrel::language_packs
