// The entry-name rule of unpacking, in its three strictnesses: the default (".." applied while it
// stays inside), no ".." at all, and leading separators dropped; the archives written in memory
// read back through the entry readers, and the kinds of their failures.
#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.hpp"
#include "vantrel/platform/archive.hpp"

using namespace vantrel::platform;

namespace {

// The stream is a temporary, destroyed at the end of the statement, so the data is flushed and the
// file closed before a caller opens it for reading.
void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Entry `i` read whole through `read`, in small pieces.
template <class Source>
std::string read_whole(Source& source) {
    std::string out;
    // Three bytes force several reads per entry: the six bytes of "h\xc3\xa9llo" come as two full
    // pieces, then a read of 0 ends the loop. A failure has to arrive as an exception, since 0
    // means the end of the data.
    char buf[3];
    while (std::size_t n = source.read(buf, sizeof buf)) out.append(buf, n);
    return out;
}

// The placed components joined with "/", or "refused".
std::string placed(std::string_view name, EntryNameRule rule) {
    auto components = entry_path_components(name, rule);
    // A refused name gives no value, which is different from an empty list: the name "" is
    // accepted and joins to "".
    if (!components) return "refused";
    std::string out;
    for (const auto& part : *components) out += (out.empty() ? "" : "/") + part;
    return out;
}

}  // namespace

TEST(EntryNameRule, PlacesOrRefusesByTheRule) {
    const EntryNameRule standard{}, no_dot_dot{.strip_root = false, .apply_dot_dot = false},
        stripped{.strip_root = true, .apply_dot_dot = false};
    // One name with the text `placed` must give under each of the three rules.
    struct Case {
        std::string name;
        std::string standard, no_dot_dot, stripped;
    };
    // "a/../b" drops "a" and leaves "b" by default, while in "a/../../b" the second ".." would
    // climb above the root, so even the default refuses it. The name with a NUL is built with its
    // length, as the bare literal would end at "a" and test another name.
    const std::vector<Case> cases = {
        {"a/b.txt", "a/b.txt", "a/b.txt", "a/b.txt"},
        {"a\\b.txt", "a/b.txt", "a/b.txt", "a/b.txt"},
        {"./a//b/", "a/b", "a/b", "a/b"},
        {"a/../b", "b", "refused", "refused"},
        {"a/../../b", "refused", "refused", "refused"},
        {"../b", "refused", "refused", "refused"},
        {"/abs/x", "refused", "refused", "abs/x"},
        {"\\\\share\\x", "refused", "refused", "share/x"},
        {"C:x", "refused", "refused", "refused"},
        {"/C:/x", "refused", "refused", "refused"},
        {"1:x", "1:x", "1:x", "1:x"},
        {std::string("a\0b", 3), "refused", "refused", "refused"},
        {"x..y/..z", "x..y/..z", "x..y/..z", "x..y/..z"},
        {"", "", "", ""},
        {"/", "refused", "refused", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(placed(c.name, standard), c.standard) << c.name;
        EXPECT_EQ(placed(c.name, no_dot_dot), c.no_dot_dot) << c.name;
        EXPECT_EQ(placed(c.name, stripped), c.stripped) << c.name;
        // The yes-or-no check must agree with the default rule, so "" counts as acceptable
        // although it places nothing.
        EXPECT_EQ(is_safe_entry_name(c.name), c.standard != "refused") << c.name;
    }
    // This call has no separate mark for refusal: a refused name comes back as an empty list.
    EXPECT_EQ(entry_name_components("../x"), std::vector<std::string>{});
}

TEST(ZipArchives, WrittenInMemoryReadBackEntryByEntry) {
    // A long run of one byte deflates to far less than 5000 bytes, so the comparison of packed and
    // full size below cannot be close.
    const std::string big(5000, 'x');
    const std::string bytes = zip_to_memory({{"mimetype", "application/epub+zip", true},
                                             {"dir/caf\xc3\xa9.txt", "h\xc3\xa9llo"},
                                             {"big.txt", big}});
    ZipReader reader = ZipReader::open_memory(bytes);
    ASSERT_EQ(reader.size(), 3u);
    EXPECT_EQ(reader.names(), (std::vector<std::string>{"mimetype", "dir/caf\xc3\xa9.txt", "big.txt"}));
    EXPECT_EQ(reader.raw_name(1), "dir/caf\xc3\xa9.txt");
    EXPECT_EQ(reader.find("big.txt"), std::optional<std::size_t>(2));
    // The lookup distinguishes case.
    EXPECT_EQ(reader.find("Big.txt"), std::nullopt);
    const ZipEntryStat stored = reader.stat(0), packed = reader.stat(2);
    EXPECT_EQ(stored.size, stored.compressed);
    EXPECT_EQ(packed.size, big.size());
    EXPECT_LT(packed.compressed, packed.size);
    ZipReader::Entry entry = reader.open(1);
    EXPECT_EQ(read_whole(entry), "h\xc3\xa9llo");
    entry.close();
    ZipReader::Entry second = reader.open(2);
    EXPECT_EQ(read_whole(second), big);
}

TEST(ZipArchives, FailuresCarryTheirKind) {
    vantrel::test_support::TempDir dir;
    // Turns the outcome into text, so a call that throws nothing shows as "none" in the
    // comparison. An exception of another type is not caught here and fails the test.
    auto kind_of = [](auto&& f) -> std::string {
        try {
            f();
        } catch (const ArchiveError& e) {
            return e.kind() == ArchiveError::Kind::Io ? "io" : "zip";
        }
        return "none";
    };
    // This file exists and can be read but has the wrong content, which must give "zip"; a file
    // that cannot be opened gives "io".
    write_bytes(dir / "text.zip", "this is no archive at all");
    EXPECT_EQ(kind_of([&] { ZipReader::open_file(dir / "missing.zip"); }), "io");
    EXPECT_EQ(kind_of([&] { ZipReader::open_file(dir / "text.zip"); }), "zip");
    // The first two letters match a ZIP signature, yet that alone must not pass for an archive.
    EXPECT_EQ(kind_of([&] { ZipReader::open_memory("PK no archive"); }), "zip");
    EXPECT_EQ(kind_of([&] { unpack_zip(dir / "text.zip", dir.path()); }), "zip");
    EXPECT_EQ(kind_of([&] { unpack_zip(dir / "missing.zip", dir.path()); }), "io");

    // A stored entry whose data no longer matches its checksum fails as it is read.
    std::string bytes = zip_to_memory({{"a.txt", "abcdefgh", true}});
    // The entry is stored, not deflated, so its text stands in the archive as written and can be
    // found and altered there.
    const std::size_t at = bytes.find("abcdefgh");
    ASSERT_NE(at, std::string::npos);
    // Only one data byte changes; lengths and headers stay right. The archive therefore still
    // opens, outside `kind_of`, and the damage must show up while the entry is read.
    bytes[at] = 'X';
    ZipReader reader = ZipReader::open_memory(bytes);
    EXPECT_EQ(kind_of([&] {
                  ZipReader::Entry entry = reader.open(0);
                  read_whole(entry);
              }),
              "io");
}

TEST(TarArchives, WrittenInMemoryReadBackWithTheirKinds) {
    vantrel::test_support::TempDir dir;
    // The symlink's target is relative to its own directory, the hard link's is a path from the
    // archive's root.
    write_bytes(dir / "pack.tar", tar_to_memory({{"d", "", TarEntry::Type::Directory},
                                                  {"d/a.txt", "alpha"},
                                                  {"d/link", "", TarEntry::Type::Symlink, "a.txt"},
                                                  {"d/hard", "", TarEntry::Type::Hardlink, "d/a.txt"}}));
    TarReader reader = TarReader::open_file(dir / "pack.tar", kTarGzip);
    std::vector<std::string> seen;
    // `next` moves the reader on, and `read_whole(reader)` takes the data of the item it stands
    // at, so each file is read before the next call.
    while (std::optional<TarItem> item = reader.next()) {
        ASSERT_TRUE(item->name);
        // The kind goes into the line as its number, so reordering the enumerators of
        // `TarItem::Kind` changes the expected text.
        std::string line = *item->name + " " + std::to_string(static_cast<int>(item->kind));
        if (item->hardlink) line += " hard";
        if (item->link) line += " -> " + *item->link;
        if (item->kind == TarItem::Kind::File && !item->hardlink) line += " " + read_whole(reader);
        seen.push_back(line);
    }
    // The directory written as "d" comes back as "d/". The hard link sets its own flag and leaves
    // `link` empty, so its line has no arrow.
    EXPECT_EQ(seen, (std::vector<std::string>{"d/ 1", "d/a.txt 0 alpha", "d/link 2 -> a.txt", "d/hard 3 hard"}));

    // 600 bytes are more than one 512-byte tar block, so there is a full block to examine, but it
    // holds no valid header. Opening and `next` share the try block because either may report it.
    write_bytes(dir / "bad.tar", std::string(600, 'z'));
    try {
        TarReader bad = TarReader::open_file(dir / "bad.tar", kTarGzip);
        bad.next();
        ADD_FAILURE() << "a damaged archive was read";
    } catch (const ArchiveError& e) {
        EXPECT_EQ(e.kind(), ArchiveError::Kind::Io);
        EXPECT_FALSE(e.detail_or("damaged").empty());
    }
    EXPECT_THROW(TarReader::open_file(dir / "missing.tar", kTarGzip), ArchiveError);
}
