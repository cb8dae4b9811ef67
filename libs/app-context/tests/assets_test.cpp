/*
 * Covers the asset lookup table, the Brotli helpers, content-type detection and percent decoding.
 * The table tests compress plain strings into a Fixture, build an AssetTable over its entries, and
 * check which path a request resolves to or which bytes come back after decoding. The Fixture owns
 * the storage behind the entries, so it has to outlive the table and any entry looked up through
 * it.
 */
#include <gtest/gtest.h>

#include "vantrel/app_context/assets.hpp"

using namespace vantrel::app_context;

namespace {

// The entries hold raw pointers into blobs, so blobs must stay unchanged once the constructor has
// run.
struct Fixture {
    std::vector<std::string> blobs;
    std::vector<AssetEntry> entries;
    std::vector<std::string> keys;
    Fixture(std::initializer_list<std::pair<const char*, std::string>> files) {
        blobs.reserve(files.size());
        keys.reserve(files.size());
        for (const auto& [path, plain] : files) {
            blobs.push_back(brotli_encode(plain));
            keys.emplace_back(path);
        }
        // A second pass, because a growing vector moves its strings and a short string keeps its
        // bytes inside the object. A data pointer is taken only after the last push_back.
        for (std::size_t i = 0; i < blobs.size(); ++i)
            entries.push_back(AssetEntry{keys[i], reinterpret_cast<const std::uint8_t*>(blobs[i].data()),
                                         blobs[i].size()});
    }
};

std::string decode(const AssetEntry* e) { return brotli_decode({e->compressed, e->compressed_size}); }

}  // namespace

TEST(AssetTable, LookupFallsBackInOrder) {
    Fixture f{{"/index.html", "<!doctype html>index"},
              {"/about.html", "about page"},
              {"/guide/index.html", "guide index"},
              {"/assets/index-AbC_12-z.js", "console.log(1)"}};
    AssetTable t(f.entries);
    // An exact key wins; otherwise "/about" is answered by /about.html and "/guide" by
    // /guide/index.html. What matches nothing, such as "/x.png", gets /index.html. The last row
    // shows decoding before lookup, as %73 is "s".
    struct Case {
        const char* request;
        const char* found;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/about", "/about.html"},
        {"/about/", "/about.html"},
        {"/guide", "/guide/index.html"},
        {"/project/%2Fhome%2Fme%2FNovel.vantrel", "/index.html"},
        {"/x.png", "/index.html"},
        {"/assets/index-AbC_12-z.js", "/assets/index-AbC_12-z.js"},
        {"/ASSETS/index-AbC_12-z.js", "/index.html"},  // keys are case-sensitive
        {"/assets/index-AbC_12-z.j%73", "/assets/index-AbC_12-z.js"},
    };
    for (const auto& c : cases) {
        auto r = t.resolve(c.request);
        ASSERT_NE(r.entry, nullptr) << c.request;
        EXPECT_EQ(r.path, c.found) << c.request;
    }
    EXPECT_EQ(decode(t.resolve("/about").entry), "about page");
}

TEST(AssetTable, NotFoundOnlyWithoutIndex) {
    // Without /index.html the final fallback has nothing to give, so the entry is null, while
    // exact keys still resolve.
    Fixture f{{"/assets/a-12345678.css", "body{}"}};
    AssetTable t(f.entries);
    EXPECT_EQ(t.resolve("/nothing").entry, nullptr);
    EXPECT_NE(t.resolve("/assets/a-12345678.css").entry, nullptr);
}

TEST(AssetTable, EveryEntryDecodesToItsBytes) {
    std::string binary(70000, '\0');
    // Fills the buffer with varied bytes, zeros included: i = 1 gives 7919 >> 3 = 989, which is
    // 0xDD once cut to a byte.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7919u) >> 3);
    Fixture f{{"/index.html", "<html></html>"}, {"/assets/font-abcdefgh.woff2", "wOF2" + binary}, {"/assets/e-12345678.js", ""}};
    AssetTable t(f.entries);
    EXPECT_EQ(decode(t.find("/assets/font-abcdefgh.woff2")), "wOF2" + binary);
    EXPECT_EQ(decode(t.find("/assets/e-12345678.js")), "");
}

TEST(Brotli, CorruptStreamIsRefused) {
    std::string good = brotli_encode("some text that is long enough to compress a little bit");
    // Half a stream ends before its final block, so the decoder runs out of input.
    std::string bad = good.substr(0, good.size() / 2);
    EXPECT_THROW(brotli_decode({reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()}), std::runtime_error);
    // Here the stream itself is complete, so the decoder must also notice that input is left over.
    std::string trailing = good + "xx";
    EXPECT_THROW(brotli_decode({reinterpret_cast<const std::uint8_t*>(trailing.data()), trailing.size()}),
                 std::runtime_error);
}

TEST(ContentType, FromBytesThenExtension) {
    // A known signature in the bytes beats the extension, as misnamed.js shows. The /dir.v2/noext
    // row makes sure a dot in a folder name is not read as the start of an extension.
    struct Case {
        const char* path;
        std::string bytes;
        const char* type;
    } cases[] = {
        {"/index.html", "<!doctype html>", "text/html"},
        {"/assets/a-1.js", "export {}", "text/javascript"},
        {"/assets/a-1.css", "body{}", "text/css"},
        {"/assets/logo-1.png", "\x89PNG\r\n\x1a\n....", "image/png"},
        {"/assets/f-1.woff2", "wOF2....", "application/font-woff"},
        {"/assets/f-1.woff", "wOFF....", "application/font-woff"},
        {"/assets/blob-1.bin", "\x01\x02", "application/octet-stream"},
        {"/assets/noext", "abc", "application/octet-stream"},
        {"/dir.v2/noext", "abc", "application/octet-stream"},
        {"/assets/misnamed.js", "\x89PNG\r\n\x1a\n", "image/png"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path, c.bytes), c.type) << c.path;
}

TEST(PercentDecode, RefusesMalformedAndNul) {
    EXPECT_EQ(percent_decode("a%20b%2Fc"), "a b/c");
    EXPECT_EQ(percent_decode("%e2%80%94"), "\xe2\x80\x94");
    EXPECT_FALSE(percent_decode("%"));
    EXPECT_FALSE(percent_decode("%2"));
    EXPECT_FALSE(percent_decode("%zz"));
    // %00 is a well-formed escape but is still refused, since a NUL would cut the path short in C
    // calls.
    EXPECT_FALSE(percent_decode("a%00b"));
}
