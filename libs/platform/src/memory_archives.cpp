// Archives written whole in memory: a ZIP package (libzip) and a ustar archive (libarchive).
#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <ctime>
#include <memory>

#include "vantrel/platform/archive.hpp"

namespace vantrel::platform {

std::string zip_to_memory(const std::vector<ZipMemoryEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer) throw ArchiveError::zip(std::string("could not create the archive: ") + zip_error_strerror(&error));
    // The archive takes over one reference to the buffer and drops it when closed or discarded.
    // This second one keeps the finished bytes readable afterwards.
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!archive) {
        zip_source_free(buffer);
        throw ArchiveError::zip(std::string("could not create the archive: ") + zip_error_strerror(&error));
    }
    // Always throws. The message is copied first, because zip_discard frees the archive that owns
    // the error text.
    auto fail = [&](const char* what) {
        std::string text = std::string(what) + ": " + zip_strerror(archive);
        zip_discard(archive);
        zip_source_free(buffer);
        throw ArchiveError::zip(text);
    };
    const std::time_t stamp = std::time(nullptr);
    for (const ZipMemoryEntry& e : entries) {
        // The last argument 0 leaves ownership with the caller: libzip neither copies nor frees
        // the data. It is read only in zip_close, so `entries` must stay unchanged until then.
        zip_source_t* src = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
        if (!src) fail("could not add an archive entry");
        zip_int64_t index = zip_file_add(archive, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // zip_file_add takes over the source only when it succeeds, so after a failure it is
            // still ours to free.
            zip_source_free(src);
            fail("could not add an archive entry");
        }
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, e.stored ? 0 : 6);
        zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), stamp, 0);
    }
    // Entries are compressed and written into the buffer here, not in the loop above. A failed
    // close leaves the archive open, which lets `fail` read its error and discard it.
    if (zip_close(archive) != 0) fail("could not write the archive");
    std::string out;
    zip_stat_t st;
    // If any of these steps fails, `out` stays or becomes empty, and the check below turns that
    // into an error. A short read trims the string to the bytes received.
    if (zip_source_stat(buffer, &st) == 0 && zip_source_open(buffer) == 0) {
        out.resize(st.size);
        zip_int64_t n = zip_source_read(buffer, out.data(), st.size);
        zip_source_close(buffer);
        if (n < 0) out.clear();
        else out.resize(static_cast<std::size_t>(n));
    }
    zip_source_free(buffer);
    if (out.empty()) throw ArchiveError::zip("could not read the archive back");
    return out;
}

std::string tar_to_memory(const std::vector<TarEntry>& entries) {
    // Declared before the writer so that it is destroyed after it: the write callback holds a
    // pointer to this string.
    std::string tar;
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    archive_write_set_format_ustar(a.get());
    // Keeps the last block from being padded to the default 10240 bytes. A single 5-byte file
    // gives 512 for the header, 512 for the data and 1024 for the end marker, 2048 in all.
    archive_write_set_bytes_in_last_block(a.get(), 1);
    auto write_cb = [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
    };
    if (archive_write_open(a.get(), &tar, nullptr, write_cb, nullptr) != ARCHIVE_OK)
        throw ArchiveError::io(archive_error_string(a.get()));
    for (const TarEntry& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> en(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(en.get(), e.name.c_str());
        // Fixed time and owner make the output depend on the entries alone, so equal input gives
        // equal bytes.
        archive_entry_set_mtime(en.get(), 0, 0);
        archive_entry_set_uid(en.get(), 0);
        archive_entry_set_gid(en.get(), 0);
        switch (e.type) {
            case TarEntry::Type::File:
                archive_entry_set_filetype(en.get(), AE_IFREG);
                archive_entry_set_perm(en.get(), 0644);
                // The size goes into the header, which precedes the data, so it must be known
                // before the header is written.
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
                // The link target is what makes this a hard link; the entry carries no data of its
                // own, even if `bytes` is filled.
                archive_entry_set_filetype(en.get(), AE_IFREG);
                archive_entry_set_perm(en.get(), 0644);
                archive_entry_set_hardlink(en.get(), e.link.c_str());
                break;
        }
        // Anything but ARCHIVE_OK stops the whole archive, warnings included.
        if (archive_write_header(a.get(), en.get()) != ARCHIVE_OK) throw ArchiveError::io(archive_error_string(a.get()));
        if (e.type == TarEntry::Type::File && !e.bytes.empty())
            archive_write_data(a.get(), e.bytes.data(), e.bytes.size());
    }
    // Closing flushes what is still held back and writes the end marker, so `tar` is complete only
    // after this.
    if (archive_write_close(a.get()) != ARCHIVE_OK) throw ArchiveError::io(archive_error_string(a.get()));
    return tar;
}

}  // namespace vantrel::platform
