/*
 * Builds a ZIP archive in memory with matching checksums, sizes and offsets. Each entry's local
 * header and data go straight to the output, while its directory record collects in a second
 * string. That string is appended after the last entry, and the end record then points back to it.
 * The small writers below emit numbers low byte first, as ZIP requires.
 */
#pragma once
// Wraps fuzz input as one entry of a small stored ZIP package, so that the package readers' XML
// handling is reached by most inputs rather than stopping at the archive check.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fuzz_support {

inline void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out, central;
    for (const auto& [name, data] : entries) {
        const std::uint32_t crc =
            static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        // Taken before the local header is written, since the directory record must point at the
        // header's first byte. The first entry gets 0; the next gets 30 plus the first one's name
        // and data lengths.
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, 0);
        put16(out, 0);  // stored
        put16(out, 0);
        put16(out, 0);
        put32(out, crc);
        // The compressed and uncompressed sizes are equal because the data is stored as it is.
        put32(out, static_cast<std::uint32_t>(data.size()));
        put32(out, static_cast<std::uint32_t>(data.size()));
        put16(out, static_cast<std::uint16_t>(name.size()));
        put16(out, 0);
        out += name;
        out += data;
        put32(central, 0x02014b50);
        put16(central, 20);
        put16(central, 20);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, crc);
        put32(central, static_cast<std::uint32_t>(data.size()));
        put32(central, static_cast<std::uint32_t>(data.size()));
        put16(central, static_cast<std::uint16_t>(name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, offset);
        central += name;
    }
    // Must be read before the directory is appended, or it would point past its start.
    const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The count is written twice, for this disk and for the whole archive, which are the same
    // here.
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, cd_offset);
    put16(out, 0);
    return out;
}

// A tiny PNG that the wrapped packages carry as their picture.
inline std::string tiny_png() { return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16); }

}  // namespace fuzz_support
