#pragma once
// The twelve built-in separator pictures, each as PNG (600 px wide, 8-bit greyscale with alpha,
// black on transparent) and SVG. Static data; thread-safe.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::compile_service {

struct SeparatorAsset {
    std::string_view id;
    /// "modern", "classical" or "decorative".
    std::string_view family;
    /// "compile.separator.asset." + id.
    std::string label_key;
    std::span<const unsigned char> png;
    std::span<const unsigned char> svg;
    std::uint32_t width = 600;
    std::uint32_t height = 0;
};

/// The table, in its fixed order ("modern-rule" first, "ornate-sarawak" last).
std::span<const SeparatorAsset> separator_assets();
/// The row whose id equals `id` byte for byte, or nullptr.
const SeparatorAsset* separator_asset(std::string_view id);

/// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::span<const unsigned char> bytes);

}  // namespace vantrel::compile_service
