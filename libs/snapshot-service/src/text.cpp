#include "vantrel/snapshot_service/text.hpp"

#include <bit>
#include <cstring>

namespace vantrel::snapshot_service {

std::size_t white_space_len(std::string_view t, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
    unsigned char c = b(i);
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
    std::size_t left = t.size() - i;
    if (c == 0xC2 && left >= 2) return (b(i + 1) == 0x85 || b(i + 1) == 0xA0) ? 2 : 0;
    if (left < 3) return 0;
    unsigned char c1 = b(i + 1), c2 = b(i + 2);
    if (c == 0xE1) return (c1 == 0x9A && c2 == 0x80) ? 3 : 0;  // U+1680
    if (c == 0xE2) {
        if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
        if (c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
        return 0;
    }
    if (c == 0xE3) return (c1 == 0x80 && c2 == 0x80) ? 3 : 0;  // U+3000
    return 0;
}

std::vector<std::string_view> word_tokens(std::string_view text) {
    std::vector<std::string_view> out;
    out.reserve(text.size() / 5 + 1);  // prose averages a little over five bytes a word
    std::size_t start = 0;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        // Printable ASCII is never white space: the common case skips the full check, eight bytes
        // at a time. A byte below 0x21 borrows in the subtraction and sets its top bit, a byte from
        // 0x80 has it set already; no byte in between sets it, and a borrow only reaches the bytes
        // after one that caused it, so the lowest bit set marks the first byte to look at.
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, text.data() + i, 8);
            if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
            const std::uint64_t stop = ((w - 0x2121212121212121ULL) | w) & 0x8080808080808080ULL;
            if (stop == 0) {
                i += 8;
                continue;
            }
            i += static_cast<std::size_t>(std::countr_zero(stop)) / 8;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c > 0x20 && c < 0x80) {
            ++i;
            continue;
        }
        std::size_t ws = white_space_len(text, i);
        if (ws) {
            i += ws;
            out.push_back(text.substr(start, i - start));
            start = i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

}  // namespace vantrel::snapshot_service
