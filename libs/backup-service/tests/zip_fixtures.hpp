/*
 * Builds ZIP bytes by hand and reads them back, so that tests control every header field. The
 * builder runs each entry's plain data through the checksum, appends a local header and body to
 * one buffer and a matching central record to another, then joins the two and closes with the end
 * record. The reader goes the opposite way: from the end record to the central directory, then
 * record by record. The text and byte generators depend only on their arguments, so a failing run
 * can be repeated.
 */
#pragma once
// Small helpers for the archive tests: a raw ZIP builder (stored entries with any names, even
// duplicated or hostile ones, and a CRC that can be falsified) and a central-directory reader that
// shows the header fields the writer sets.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_helpers.hpp"
#include "vantrel/backup_service/error.hpp"

namespace zip_fixtures {

// Table-driven CRC-32 in the reflected form that ZIP uses. For empty input the two inversions
// cancel and the result is 0.
inline std::uint32_t crc32(std::string_view data) {
    static std::uint32_t table[256] = {};
    // Slot 0 is 0 even in a filled table, so slot 1 is the one that tells whether the table has
    // been built.
    if (!table[1]) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    }
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// `data` is the plain content, which gives the checksum and the uncompressed size whatever the
// method; `packed` is read only when `method` is not 0.
struct RawEntry {
    std::string name;
    std::string data;
    bool break_crc = false;
    /// Compression method and the compressed bytes when not stored (0).
    std::uint16_t method = 0;
    std::string packed;
};

// Least significant byte first, as ZIP stores numbers. Bits above the low 16 are dropped.
inline void put16(std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, so 0x04034b50 comes out as the bytes 50 4B 03 04, which begin with "PK".
inline void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

/// Writes a ZIP of stored entries exactly as given.
inline void write_raw_zip(const std::filesystem::path& path, const std::vector<RawEntry>& entries) {
    std::string out, cd;
    for (const auto& e : entries) {
        // Flipping one bit guarantees a mismatch, and both headers carry the same wrong value, so
        // they still agree with each other.
        std::uint32_t crc = crc32(e.data) ^ (e.break_crc ? 1u : 0u);
        // Taken before the local header is appended, because the central record must point at that
        // header's first byte. With a 4-byte name and 4 bytes of data first, the second entry
        // starts at 30 + 4 + 4 = 38.
        std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        const std::string& body = e.method ? e.packed : e.data;
        put16(out, 0);
        put16(out, e.method);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(body.size()));
        put32(out, static_cast<std::uint32_t>(e.data.size()));
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, 0);
        out += e.name;
        out += body;
        put32(cd, 0x02014b50);
        // The high byte 3 says the entry was made on Unix, which gives the upper half of the
        // external attributes below its meaning as a file mode.
        put16(cd, 0x031E);
        put16(cd, 20);
        put16(cd, 0);
        put16(cd, e.method);
        put16(cd, 0);
        put16(cd, 0x21);
        put32(cd, crc);
        put32(cd, static_cast<std::uint32_t>(body.size()));
        put32(cd, static_cast<std::uint32_t>(e.data.size()));
        put16(cd, static_cast<std::uint32_t>(e.name.size()));
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        put32(cd, 0100644u << 16);
        put32(cd, offset);
        cd += e.name;
    }
    // Must be read before the directory is appended, while the buffer holds nothing but local
    // entries.
    std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
    out += cd;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(cd.size()));
    put32(out, cd_offset);
    put16(out, 0);
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the function returns.
    std::ofstream(path, std::ios::binary) << out;
}

/// One central-directory record as written.
struct CdRecord {
    std::string name;
    std::uint16_t made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t uncompressed = 0;
    std::uint32_t external = 0;
};

// Follows the offsets and lengths found in the file as they stand, so it expects a well-formed
// archive. A file without an end record, or one that cannot be opened, gives an empty list.
inline std::vector<CdRecord> read_central_directory(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    auto u16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
    };
    auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | (static_cast<std::uint32_t>(u16(at + 2)) << 16)); };
    // The explicit length of 4 goes with a search from the back, since the end record comes after
    // all entries.
    std::size_t eocd = s.rfind(std::string("PK\x05\x06", 4));
    std::vector<CdRecord> out;
    if (eocd == std::string::npos) return out;
    std::size_t count = u16(eocd + 10);
    std::size_t at = u32(eocd + 16);
    for (std::size_t i = 0; i < count; ++i) {
        CdRecord r;
        r.made_by = u16(at + 4);
        r.flags = u16(at + 8);
        r.method = u16(at + 10);
        r.time = u16(at + 12);
        r.date = u16(at + 14);
        r.uncompressed = u32(at + 24);
        std::size_t nlen = u16(at + 28), xlen = u16(at + 30), clen = u16(at + 32);
        r.external = u32(at + 38);
        r.name = s.substr(at + 46, nlen);
        out.push_back(r);
        // The name, extra field and comment follow the 46 fixed bytes, so all three lengths count:
        // a 4-byte name alone puts the next record 50 bytes on.
        at += 46 + nlen + xlen + clen;
    }
    return out;
}

/// `words` words of made-up prose, paragraphs now and then; the same for the same seed.
inline std::string prose(std::size_t words, std::uint32_t seed) {
    static const char* kWords[] = {"the", "lighthouse", "keeper", "wrote", "letters", "nobody", "answered",
                                   "until", "spring", "came", "over", "grey", "water", "and", "she", "smiled"};
    std::string out;
    for (std::size_t i = 0; i < words; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, which keeps the sequence the same on every
        // platform.
        seed = seed * 1664525u + 1013904223u;
        // The index comes from the upper bits, as the low bits of such a generator repeat after a
        // short cycle.
        out += kWords[(seed >> 16) % (sizeof kWords / sizeof *kWords)];
        // Both bits must be set, so about one word in four ends a paragraph.
        out += (seed & 0x300) == 0x300 ? ".\n\n" : " ";
    }
    return out;
}

/// `bytes` random bytes, which no compressor packs; the same for the same seed.
inline std::string noise(std::size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(bytes, '\0');
    for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
    return out;
}

/// The text of the BackupError that `f` throws, or "<no error>".
inline std::string error_text(const std::function<void()>& f) {
    // Other exception types pass through to the caller and are not turned into text.
    try {
        f();
    } catch (const vantrel::backup_service::BackupError& e) {
        return e.what();
    }
    return "<no error>";
}

inline std::string slurp(const std::filesystem::path& p) { return vantrel::test_support::read_file(p); }

// Creates missing parent folders first, so a test can name a nested path directly.
inline void spit(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    vantrel::test_support::write_file(p, std::string(bytes));
}

}  // namespace zip_fixtures
