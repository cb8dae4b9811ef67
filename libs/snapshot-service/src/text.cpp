#include "vantrel/snapshot_service/text.hpp"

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
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Printable ASCII is never white space: the common case skips the full check.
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
