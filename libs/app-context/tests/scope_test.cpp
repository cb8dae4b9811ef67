/*
 * Checks which files the asset scope admits, how asset URLs turn into paths and how a Range header
 * is read. The scope tests lay out real files and links in a temporary folder, because the answer
 * for a link depends on where it leads. The path, URL and range tests are tables of input and
 * expected result that touch no files.
 */
#include <fstream>
#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "vantrel/app_context/scope.hpp"

using namespace vantrel::app_context;
namespace fs = std::filesystem;

namespace {
// Creates the parent folders first, since ofstream does not, and writes one byte so that the file
// exists.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}
}  // namespace

TEST(AssetScope, DefaultPatternsAdmitOnlyTheirLevels) {
    vantrel::test_support::TempDir tmp;
    fs::path data = tmp / "com.vantrel.app";
    for (auto rel : {"backgrounds/bg.webp", "ambient-sounds/rain.ogg", "ambient-sounds/forest/birds.ogg",
                     "ambient-sounds/forest/deep/owl.ogg", "settings.json", "backgrounds/sub/x.png"})
        touch(data / rel);
    AssetScope scope(data);
    // A star covers one level only. The two ambient-sounds patterns reach rain.ogg and
    // forest/birds.ogg, but forest/deep/owl.ogg is one level too far down. A path with a dot part
    // is refused even where it would lead back to an admitted file, as in backgrounds/./bg.webp.
    struct Case {
        std::string rel;
        bool allowed;
    } cases[] = {
        {"backgrounds/bg.webp", true},
        {"ambient-sounds/rain.ogg", true},
        {"ambient-sounds/forest/birds.ogg", true},
        {"ambient-sounds/forest/deep/owl.ogg", false},
        {"settings.json", false},
        {"backgrounds/sub/x.png", false},
        {"backgrounds/missing.png", true},  // judged as given; the read then fails on its own
        {"backgrounds/../settings.json", false},
        {"backgrounds/./bg.webp", false},
    };
    for (const auto& c : cases) EXPECT_EQ(scope.is_allowed((data / c.rel).string()), c.allowed) << c.rel;
    EXPECT_FALSE(scope.is_allowed("/etc/passwd"));
    EXPECT_FALSE(scope.is_allowed("backgrounds/bg.webp"));  // relative
}

TEST(AssetScope, LinkInsideTheScopeCannotLeadOutside) {
    vantrel::test_support::TempDir tmp;
    fs::path data = tmp / "data";
    touch(data / "settings.json");
    fs::create_directories(data / "backgrounds");
    fs::create_symlink(data / "settings.json", data / "backgrounds" / "innocent.png");
    // The same for a folder: this link leads to the parent of the data folder.
    fs::create_symlink(tmp.path(), data / "backgrounds" / "escape");
    AssetScope scope(data);
    EXPECT_FALSE(scope.is_allowed(data / "backgrounds" / "innocent.png"));
    EXPECT_FALSE(scope.is_allowed(data / "backgrounds" / "escape"));
}

TEST(AssetScope, GrowsWithFilesAndFolders) {
    vantrel::test_support::TempDir tmp;
    touch(tmp / "Novel.vantrel/files/ch1.md");
    touch(tmp / "Novel.vantrel/assets/deep/a/b.png");
    touch(tmp / "Novel.vantrel-other/x.png");
    touch(tmp / "picked/one.png");
    touch(tmp / "picked/two.png");
    // A scope built without a data folder admits nothing until something is added.
    AssetScope scope;
    EXPECT_FALSE(scope.is_allowed(tmp / "Novel.vantrel/files/ch1.md"));
    // Admits the folder itself and everything below it at any depth, unlike the single-level
    // default patterns.
    scope.allow_directory(tmp / "Novel.vantrel");
    // Admits this one path; its neighbour two.png stays outside.
    scope.allow_file(tmp / "picked/one.png");
    EXPECT_TRUE(scope.is_allowed(tmp / "Novel.vantrel/files/ch1.md"));
    EXPECT_TRUE(scope.is_allowed(tmp / "Novel.vantrel/assets/deep/a/b.png"));
    EXPECT_TRUE(scope.is_allowed(tmp / "Novel.vantrel"));
    EXPECT_FALSE(scope.is_allowed(tmp / "Novel.vantrel-other/x.png"));  // a prefix of the name is not the folder
    EXPECT_TRUE(scope.is_allowed(tmp / "picked/one.png"));
    EXPECT_FALSE(scope.is_allowed(tmp / "picked/two.png"));
}

TEST(PlainPath, RefusesDotsEmptyPartsAndRelative) {
    // The check works on whole parts between slashes: ".." is refused, while "..b" is an ordinary
    // name. One trailing slash is accepted, but an empty part in the middle is not.
    struct Case {
        const char* path;
        bool plain;
    } cases[] = {{"/a/b.png", true}, {"/", true},       {"/a/b/", true},   {"/a/../b", false}, {"/a/./b", false},
                 {"/..", false},     {"/a//b", false},  {"a/b", false},    {"", false},        {"/a/..b", true}};
    for (const auto& c : cases) EXPECT_EQ(is_plain_absolute_path(c.path), c.plain) << c.path;
}

TEST(AssetUrl, DecodesTheAbsolutePath) {
    // The first three rows spell the leading slash differently and all give a path with exactly
    // one. Query and fragment are dropped. Dot parts are judged after decoding, so %2E%2E is
    // refused like "..", and the host must be localhost in full, not merely begin with it.
    struct Case {
        const char* url;
        std::optional<std::string> path;
    } cases[] = {
        {"asset://localhost/%2Fhome%2Fme%2FNovel.vantrel%2Fa%20b.png", "/home/me/Novel.vantrel/a b.png"},
        {"asset://localhost//home/me/x.png", "/home/me/x.png"},
        {"asset://localhost/home/me/x.png", "/home/me/x.png"},
        {"asset://localhost/%2Fhome%2Fme%2Fx.png?v=2#frag", "/home/me/x.png"},
        {"asset://localhost/%2Fhome%2Fme%2F..%2F..%2Fetc%2Fpasswd", std::nullopt},
        {"asset://localhost/%2Fhome%2F%2E%2E%2Fetc", std::nullopt},
        {"asset://localhost/%2Fa%00b", std::nullopt},
        {"asset://localhost/%2", std::nullopt},
        {"asset://evil/%2Fetc%2Fpasswd", std::nullopt},
        {"asset://localhost.evil/%2Fetc", std::nullopt},
        {"vantrel://app/index.html", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(asset_url_to_path(c.url), c.path) << c.url;
}

TEST(RangeHeader, ReadsOneRange) {
    using K = RangeRequest::Kind;
    // Positions are inclusive, so 1000 bytes end at 999. A suffix counts from the end: -100 starts
    // at 1000 - 100 = 900, and -5000 is cut to the whole file. A start at or past the size, or an
    // empty suffix, is Unsatisfiable. A header that is malformed, reversed, in another unit or
    // lists several ranges is ignored, and the kind is Whole.
    struct Case {
        const char* header;
        std::uint64_t size;
        K kind;
        std::uint64_t first, last;
    } cases[] = {
        {"bytes=0-99", 1000, K::Partial, 0, 99},
        {"bytes=100-", 1000, K::Partial, 100, 999},
        {"bytes=-100", 1000, K::Partial, 900, 999},
        {"bytes=-5000", 1000, K::Partial, 0, 999},
        {"bytes=900-5000", 1000, K::Partial, 900, 999},
        {"bytes=999-999", 1000, K::Partial, 999, 999},
        {"bytes=1000-", 1000, K::Unsatisfiable, 0, 0},
        {"bytes=-0", 1000, K::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
        {"", 1000, K::Whole, 0, 0},
        {"items=0-1", 1000, K::Whole, 0, 0},
        {"bytes=5-1", 1000, K::Whole, 0, 0},
        {"bytes=0-1,5-6", 1000, K::Whole, 0, 0},
        {"bytes=a-b", 1000, K::Whole, 0, 0},
        {"bytes=-", 1000, K::Whole, 0, 0},
        {"bytes= 10 - 19 ", 1000, K::Partial, 10, 19},
    };
    for (const auto& c : cases) {
        auto r = parse_range(c.header, c.size);
        EXPECT_EQ(r.kind, c.kind) << c.header;
        // The range has a meaning only for Partial; the zeros in the other rows are fillers and
        // are not compared.
        if (c.kind == K::Partial) {
            EXPECT_EQ(r.range.first, c.first) << c.header;
            EXPECT_EQ(r.range.last, c.last) << c.header;
        }
    }
}
