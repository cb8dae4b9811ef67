/*
 * Reads a ZIP archive's directory through positional reads, checks where its entries lie, and
 * words the errors for archives that are turned down. The end record leads to the central
 * directory, whose records become a CentralDirectory; the span check takes that result and reads
 * each local header from the same descriptor. A layout that cannot be followed gives an empty
 * answer in the first step but a thrown refusal in the second. Lengths and offsets come from the
 * archive itself, so they are compared with the real size before they are used.
 */
#include "zip_format.hpp"

#include <cerrno>

#include <algorithm>

namespace vantrel::platform::detail {

// A system error whose errno is 0 falls through to libzip's text. The prefix goes only before that
// text, not before an I/O error.
ArchiveError from_zip_error(zip_error_t* ze, const char* zip_prefix) {
    if (zip_error_system_type(ze) == ZIP_ET_SYS && zip_error_code_system(ze) != 0)
        return ArchiveError::io_errno(zip_error_code_system(ze));
    return ArchiveError::zip(std::string(zip_prefix) + zip_error_strerror(ze));
}

ArchiveError refusal(const fs::path& archive, std::string_view name) {
    return ArchiveError::io("refusing to extract " + quote_debug(archive.string()) +
                           ": it contains an entry whose path would write outside the destination (" + quote_debug(name) +
                           "). The archive is corrupt or crafted; nothing has been extracted.");
}

ArchiveError link_refusal(const fs::path& archive, std::string_view name) {
    return ArchiveError::io("refusing to extract " + quote_debug(archive.string()) + ": the entry " + quote_debug(name) +
                           " would be written through a link that exists in the destination");
}

ArchiveError crafted(const fs::path& archive, std::string_view why) {
    return ArchiveError::io("refusing to extract " + quote_debug(archive.string()) + ": " + std::string(why) +
                           ". The archive is corrupt or crafted; nothing has been extracted.");
}

ArchiveError oversized_entry(const fs::path& archive, std::string_view name, std::uint64_t declared) {
    return ArchiveError::io("refusing to extract " + quote_debug(archive.string()) + ": the entry " + quote_debug(name) +
                           " holds more than the " + std::to_string(declared) + " bytes it declares");
}

// Short reads are continued until `len` bytes have come. The descriptor's own file position is
// neither used nor moved, and after a false answer the buffer may be partly filled.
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

// A short write is followed by another for the rest. On false, some of the data may already be in
// the file.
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

std::optional<CentralDirectory> read_central(int fd, std::uint64_t file_size) {
    // The end record takes 22 bytes even without a comment, so a smaller file cannot be an
    // archive.
    if (file_size < 22) return std::nullopt;
    // The archive comment's length is a 16-bit field, so the end record starts within the last
    // 65557 bytes.
    const std::uint64_t tail_len = std::min<std::uint64_t>(file_size, 22 + 65535);
    std::vector<unsigned char> tail(static_cast<std::size_t>(tail_len));
    if (!pread_all(fd, tail.data(), tail.size(), file_size - tail_len)) return std::nullopt;
    std::optional<std::size_t> eocd;
    // Goes backwards from the last place where a whole record fits, so the signature nearest the
    // end wins. A tail of 22 bytes tries index 0 only.
    for (std::size_t i = tail.size() - 22 + 1; i-- > 0;)
        if (le32(&tail[i]) == 0x06054b50u) {
            eocd = i;
            break;
        }
    if (!eocd) return std::nullopt;
    const unsigned char* e = &tail[*eocd];
    std::uint64_t count = le16(e + 10), cd_size = le32(e + 12), cd_offset = le32(e + 16);
    // A field of all ones says that the real value is in the ZIP64 end record; one such field is
    // enough to take all three values from there.
    if (count == 0xFFFF || cd_size == 0xFFFFFFFFu || cd_offset == 0xFFFFFFFFu) {
        // ZIP64: the locator sits just before the end record.
        const std::uint64_t eocd_at = file_size - tail_len + *eocd;
        if (eocd_at < 20) return std::nullopt;
        unsigned char loc[20];
        if (!pread_all(fd, loc, sizeof loc, eocd_at - 20) || le32(loc) != 0x07064b50u) return std::nullopt;
        unsigned char z[56];
        // Bytes 8 to 15 of the locator hold the offset of the ZIP64 end record.
        if (!pread_all(fd, z, sizeof z, le64(loc + 8)) || le32(z) != 0x06064b50u) return std::nullopt;
        count = le64(z + 32);
        cd_size = le64(z + 40);
        cd_offset = le64(z + 48);
    }
    // The offset is tested first so that the subtraction cannot wrap. A record takes at least 46
    // bytes, so a directory of 92 bytes may claim two entries at most, which also bounds the
    // reserve below.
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
        // The three variable parts must fit before the name and the extra field are read through
        // `r`.
        if (at + 46 + nlen + xlen + clen > cd.size()) return std::nullopt;
        // Assigned by length, so a NUL inside the name is kept.
        c.raw_name.assign(reinterpret_cast<const char*>(r + 46), nlen);
        // ZIP64 extra field: the 64-bit values of the fields that hold all ones, in this order.
        for (std::size_t x = 0; x + 4 <= xlen;) {
            const unsigned char* f = r + 46 + nlen + x;
            const std::size_t id = le16(f), len = le16(f + 2);
            // A field that claims more than what is left ends the walk; the entry keeps the values
            // found so far.
            if (x + 4 + len > xlen) break;
            if (id == 0x0001) {
                std::size_t p = 4;
                auto take = [&](std::uint64_t& v, bool wide) {
                    // A value is present only for a field of all ones, so the others must not
                    // advance `p`. If only the compressed size is all ones, its value is the first
                    // one, at offset 4. When the field is too short, the 32-bit value stays.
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

// The answer follows the order of `cd.entries`; only the separate list of spans is sorted.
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
        // The local header has its own name and extra lengths, which may differ from the central
        // ones, so they are read here. A header at 100 with a 5-byte name, no extra field and 20
        // compressed bytes ends at 155, and its data begins at 135.
        const std::uint64_t end = c.local_offset + 30 + le16(h + 26) + le16(h + 28) + c.compressed;
        if (end < c.local_offset || end > file_size) throw crafted(archive, "an entry's data lies beyond the archive");
        spans.emplace_back(c.local_offset, end);
        data_at.push_back(end - c.compressed);
    }
    std::sort(spans.begin(), spans.end());
    // Once sorted by start, any overlap shows up between neighbours. Spans 100-155 and 155-200
    // only touch and pass; 100-155 and 150-200 are refused.
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].first < spans[i - 1].second) throw crafted(archive, "two entries share the same bytes");
    return data_at;
}

}  // namespace vantrel::platform::detail
