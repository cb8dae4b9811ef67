// The built-in separator pictures are the files in assets/separators, byte for byte, and their
// recorded sizes are the pictures' own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "test_helpers.hpp"
#include "vantrel/compile_service/separators.hpp"

namespace fs = std::filesystem;
using namespace vantrel::compile_service;

// Loops over separator_assets(), reads each id's .png and .svg from the source tree, and compares
// them with the bytes held in the table. It then checks the recorded width and height against the
// PNG header and the SVG's attributes. VANTREL_SOURCE_DIR must name the source root, or the test
// stops at once.
TEST(SeparatorPictures, AreTheAssetFilesWithTheirOwnSizes) {
    const char* source = std::getenv("VANTREL_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const fs::path dir = fs::path(source) / "libs/compile-service/assets/separators";
    // Without a fixed count, an empty table would pass, as the loop would check nothing.
    ASSERT_EQ(separator_assets().size(), 12u);
    for (const SeparatorAsset& a : separator_assets()) {
        SCOPED_TRACE(std::string(a.id));
        const std::string png = vantrel::test_support::read_file(dir / (std::string(a.id) + ".png"));
        const std::string svg = vantrel::test_support::read_file(dir / (std::string(a.id) + ".svg"));
        ASSERT_FALSE(png.empty());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.png.data()), a.png.size()), png);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.svg.data()), a.svg.size()), svg);
        // The PNG header's width and height (big-endian, at bytes 16 and 20).
        auto be32 = [&](std::size_t at) {
            // Each byte goes through uint8_t first, because a signed char of 0x80 or more would
            // spread its sign into the upper bits. Bytes 00 00 02 58 give 2 * 256 + 88 = 600.
            return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
                   (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
        };
        EXPECT_EQ(be32(16), a.width);
        EXPECT_EQ(be32(20), a.height);
        EXPECT_NE(svg.find("width=\"" + std::to_string(a.width) + "\" height=\"" + std::to_string(a.height) + "\""),
                  std::string::npos);
    }
}
