/*
 * Publishes the embedded separator pictures as a table that can be searched by id, and turns bytes
 * into base64 text. The table is built on first use and then lives until the program ends, so
 * pointers into it stay valid.
 */
#include "vantrel/compile_service/separators.hpp"

#include <array>

#include "separator_data.hpp"

namespace vantrel::compile_service {

std::span<const SeparatorAsset> separator_assets() {
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static const std::array<SeparatorAsset, 12> table = [] {
        std::array<SeparatorAsset, 12> t;
        for (std::size_t i = 0; i < t.size(); ++i) {
            const detail::RawSeparator& r = detail::kRawSeparators[i];
            t[i] = {r.id, r.family, std::string("compile.separator.asset.") + r.id, {r.png_begin, r.png_end}, {r.svg_begin, r.svg_end},
                    r.width, r.height};
        }
        return t;
    }();
    return table;
}

const SeparatorAsset* separator_asset(std::string_view id) {
    for (const SeparatorAsset& a : separator_assets())
        if (a.id == id) return &a;
    return nullptr;
}

std::string base64_encode(std::span<const unsigned char> b) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups of four characters: 4 bytes need 8.
    out.reserve((b.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= b.size(); i += 3) {
        // Three bytes form 24 bits, read as four 6-bit indexes: "Man" becomes "TWFu".
        std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // Leftover bytes are padded: "M" gives "TQ==" and "Ma" gives "TWE=".
    if (i + 1 == b.size()) {
        std::uint32_t v = b[i] << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == b.size()) {
        std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace vantrel::compile_service
