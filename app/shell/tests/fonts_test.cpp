/*
 * Packs a real WOFF2 font, a broken one and a script into an asset table and installs its fonts
 * twice into one temporary folder. Only the real font may become a TrueType file, and the second
 * run must leave that file untouched. The font comes from the front-end's packages, and without
 * them the test is skipped.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "fonts.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"

using namespace vantrel;
namespace fs = std::filesystem;

// The window's WOFF2 fonts become TrueType files the PDF output can set text in; what is not a
// font is left out, and a second start reuses what the first wrote.
TEST(BundledFonts, UnpackedOnceAndBrokenOnesLeftOut) {
    const char* source = std::getenv("VANTREL_SOURCE_DIR");
    fs::path woff2 = fs::path(source ? source : ".") /
                     "frontend/node_modules/@fontsource/literata/files/literata-latin-400-normal.woff2";
    if (!fs::exists(woff2)) GTEST_SKIP() << "the front-end's font packages are not installed";
    auto packed = [](const std::string& bytes) {
        std::string c = app_context::brotli_encode(bytes);
        return std::vector<std::uint8_t>(c.begin(), c.end());
    };
    // The table entries below hold bare pointers into these vectors, so the vectors must outlive
    // the table.
    const auto good = packed(test_support::read_file(woff2));
    const auto broken = packed("wOF2 and then nothing a font would hold");
    const auto script = packed("console.log(1)");
    const app_context::AssetEntry entries[] = {
        {"/assets/literata-latin-400-normal-AbC123.woff2", good.data(), good.size()},
        {"/assets/broken-XyZ.woff2", broken.data(), broken.size()},
        {"/assets/index-Q1.js", script.data(), script.size()},
    };
    app_context::AssetTable table(entries);
    test_support::TempDir dir("fonts-test");
    const fs::path fonts = dir.path() / "fonts";

    EXPECT_EQ(shell::install_bundled_fonts(table, fonts), 1u);
    const fs::path ttf = fonts / "literata-latin-400-normal-AbC123.ttf";
    ASSERT_TRUE(fs::is_regular_file(ttf));
    // The explicit length keeps the zero bytes; a plain C string would end at the first one.
    EXPECT_EQ(test_support::read_file(ttf).substr(0, 4), std::string("\0\1\0\0", 4));
    EXPECT_FALSE(fs::exists(fonts / "broken-XyZ.ttf"));
    const auto written = fs::last_write_time(ttf);

    // The count is 1 again, so it includes fonts already in place and not just those written.
    EXPECT_EQ(shell::install_bundled_fonts(table, fonts), 1u);
    EXPECT_EQ(fs::last_write_time(ttf), written);
}
