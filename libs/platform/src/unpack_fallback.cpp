// Unpacking through libarchive: the road for entries whose method (LZMA, XZ, Zstandard, ...) is
// beyond libzip.
#include <archive.h>
#include <archive_entry.h>

#include "safe_tree.hpp"

namespace vantrel::platform::detail {

// Walks the archive entry by entry: each header is vetted first, then its data is streamed in
// kChunk pieces into the tree. Failures leave as ArchiveError.
void extract_with_libarchive(const fs::path& archive, SafeTree& tree) {
    struct archive* a = archive_read_new();
    // Taken straight after creation so that the handle is freed on a normal return and on each
    // throw below.
    std::unique_ptr<struct archive, int (*)(struct archive*)> guard(a, archive_read_free);
    archive_read_support_format_zip_seekable(a);
    if (archive_read_open_filename(a, archive.c_str(), kChunk) != ARCHIVE_OK)
        throw ArchiveError::zip(std::string("invalid Zip archive: ") + archive_error_string(a));
    std::vector<char> buf(kChunk);
    for (;;) {
        struct archive_entry* e = nullptr;
        int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) break;
        // libarchive's codes fall as severity grows, so this stops on ARCHIVE_FAILED and
        // ARCHIVE_FATAL, while a header read with a mere warning is still used.
        if (r < ARCHIVE_WARN) throw ArchiveError::zip(std::string("invalid Zip archive: ") + archive_error_string(a));
        const char* raw = archive_entry_pathname_utf8(e);
        // The UTF-8 form is null when the stored name cannot be converted; the unconverted name
        // then stands in, and an empty string if that is null too.
        if (!raw) raw = archive_entry_pathname(e);
        std::string name = raw ? raw : "";
        if (!is_safe_entry_name(name)) throw refusal(archive, name);
        if (archive_entry_is_encrypted(e)) throw ArchiveError::zip(kPasswordRequired);
        if (name.ends_with('/') || archive_entry_filetype(e) == AE_IFDIR) {
            tree.make_dir(name);
            continue;
        }
        // An absent or negative size becomes the largest 64-bit value, a limit that no count of
        // bytes can exceed.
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
                    // The kind of failure is told from the message text. The missing first letter
                    // lets "nsupported" match both "Unsupported" and "unsupported".
                    if (why.find("CRC") != std::string::npos) throw ArchiveError::io("Invalid checksum");
                    if (why.find("nsupported") != std::string::npos) throw ArchiveError::zip(kMethodUnsupported);
                    throw ArchiveError::io(why);
                }
                // Counted before the chunk is handed on, so a throw here keeps that chunk from
                // being written.
                size.add(static_cast<std::size_t>(n));
                put(buf.data(), static_cast<std::size_t>(n));
            }
        });
    }
}

}  // namespace vantrel::platform::detail
