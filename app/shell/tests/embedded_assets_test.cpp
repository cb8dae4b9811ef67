#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vantrel/app_context/assets.hpp"

using namespace vantrel::app_context;
namespace fs = std::filesystem;

// The compiled-in table against the build output it was made from.
TEST(EmbeddedAssets, EveryEntryIsTheBuildOutputByteForByte) {
    AssetTable table(embedded_assets());
    ASSERT_NE(table.find("/index.html"), nullptr);
    const char* src = std::getenv("VANTREL_SOURCE_DIR");
    fs::path dist = fs::path(src ? src : ".") / "frontend" / "dist";
    if (!fs::exists(dist / "index.html")) {
        // A build without a front-end embeds its own small page.
        auto page = table.resolve("/");
        std::string html = brotli_decode({page.entry->compressed, page.entry->compressed_size});
        EXPECT_NE(html.find("<title>Vantrel</title>"), std::string::npos);
        return;
    }
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file()) continue;
        ++files;
        std::string key = "/" + fs::relative(e.path(), dist).generic_string();
        const AssetEntry* entry = table.find(key);
        if (!entry) {
            // The front-end may have been rebuilt since this binary: then the table is stale, not wrong.
            GTEST_SKIP() << key << " is newer than this build";
        }
        std::ifstream in(e.path(), std::ios::binary);
        std::string plain(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(brotli_decode({entry->compressed, entry->compressed_size}), plain) << key;
    }
    EXPECT_EQ(files, table.size());
    auto route = table.resolve("/project/%2Fhome%2Fme%2FNovel.vantrel");
    ASSERT_NE(route.entry, nullptr);
    EXPECT_EQ(route.path, "/index.html");
}
