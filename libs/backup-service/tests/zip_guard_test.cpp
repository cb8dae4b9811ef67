// Unpacking archives that lie: entries that break their checksum or exceed their declared size
// never replace what is there, entries that share bytes or hide a NUL in their name are refused,
// the total is capped by free space and compression ratio, special files in the destination
// never stall the unpacking, and Deflate64 entries are read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <future>

#include "temp_dir.hpp"
#include "vantrel/backup_service/zip.hpp"
#include "zip_fixtures.hpp"

using namespace vantrel::backup_service;
using namespace zip_fixtures;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A pseudo-random text of common words: compresses well, yet holds no repeat as long as 258 bytes.
std::string words(std::size_t count, std::uint32_t seed) {
    static const char* kWords[] = {"harbour", "night", "pier", "water", "lantern", "they", "walked", "to", "the",
                                   "morning", "came", "slowly", "and", "a", "boat", "rope", "salt", "gull"};
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        seed = seed * 1664525u + 1013904223u;
        out += kWords[(seed >> 16) % (sizeof kWords / sizeof *kWords)];
        out += (seed & 0x100) ? ".\n" : " ";
    }
    return out;
}

// The raw deflate data and CRC libzip writes for `plain`.
std::string deflated(const fs::path& scratch, const std::string& plain) {
    int err = 0;
    zip_t* za = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    zip_file_add(za, "x", zip_source_buffer(za, plain.data(), plain.size(), 0), 0);
    zip_set_file_compression(za, 0, ZIP_CM_DEFLATE, 9);
    EXPECT_EQ(zip_close(za), 0);
    za = zip_open(scratch.c_str(), ZIP_RDONLY, &err);
    zip_file_t* f = zip_fopen_index(za, 0, ZIP_FL_COMPRESSED);
    std::string packed;
    char buf[4096];
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) packed.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
    zip_discard(za);
    return packed;
}

// Deflate bits, least significant first; Huffman codes go most significant bit first.
struct BitWriter {
    std::string out;
    unsigned acc = 0;
    int n = 0;
    void bits(std::uint32_t v, int count) {
        for (int i = 0; i < count; ++i) {
            acc |= ((v >> i) & 1u) << n;
            if (++n == 8) {
                out += static_cast<char>(acc);
                acc = 0;
                n = 0;
            }
        }
    }
    void code(std::uint32_t c, int len) {
        for (int i = len - 1; i >= 0; --i) bits((c >> i) & 1u, 1);
    }
    // The fixed code of a literal/length symbol.
    void symbol(unsigned s) {
        if (s < 144) code(0x30 + s, 8);
        else if (s < 256) code(0x190 + s - 144, 9);
        else if (s < 280) code(s - 256, 7);
        else code(0xC0 + s - 280, 8);
    }
    std::string finish() {
        if (n) out += static_cast<char>(acc);
        return out;
    }
};

struct ZipGuard : ::testing::Test {
    vantrel::test_support::TempDir tmp;
    fs::path dest = tmp.path() / "dest";
    ZipGuard() { fs::create_directories(dest); }
};

}  // namespace

TEST_F(ZipGuard, AnEntryThatFailsItsChecksumLeavesTheExistingFileAsItWas) {
    spit(dest / "a.md", "precious");
    fs::path archive = tmp.path() / "crc.zip";
    write_raw_zip(archive, {{"b.md", "fine"}, {"a.md", "damaged version", true}});
    EXPECT_EQ(error_text([&] { extract_zip(archive, dest); }), "I/O error: Invalid checksum");
    EXPECT_EQ(slurp(dest / "a.md"), "precious");
    EXPECT_EQ(slurp(dest / "b.md"), "fine");
    EXPECT_EQ(names_in(dest), (std::vector<std::string>{"a.md", "b.md"})) << "no temporary file is left";
}

TEST_F(ZipGuard, APipeInTheDestinationIsReplacedWithoutWaiting) {
    ASSERT_EQ(::mkfifo((dest / "a.md").c_str(), 0600), 0);
    fs::path archive = tmp.path() / "plain.zip";
    write_raw_zip(archive, {{"a.md", "restored"}});
    auto done = std::async(std::launch::async, [&] { return error_text([&] { extract_zip(archive, dest); }); });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Serve the other end of the pipe so the stuck writer can finish, then fail.
        ADD_FAILURE() << "unpacking blocked on a pipe";
        int r = ::open((dest / "a.md").c_str(), O_RDONLY | O_NONBLOCK);
        char sink[4096];
        while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
            if (r >= 0) (void)::read(r, sink, sizeof sink);
        if (r >= 0) ::close(r);
    }
    EXPECT_EQ(done.get(), "<no error>");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest / "a.md")));
    EXPECT_EQ(slurp(dest / "a.md"), "restored");
}

TEST_F(ZipGuard, AnEntryIsStoppedAtItsDeclaredSize) {
    // A real deflated entry whose headers claim one byte.
    const std::string big(1 << 20, 'a');
    const std::string packed = deflated(tmp.path() / "scratch.zip", big);
    fs::path archive = tmp.path() / "liar.zip";
    write_raw_zip(archive, {{"big.bin", big, false, 8, packed}});
    std::string bytes = slurp(archive);
    // Patch the uncompressed size (and the CRC of the one byte it claims) in both headers.
    const std::uint32_t crc = crc32("a");
    for (std::size_t at = 0; (at = bytes.find("PK", at)) != std::string::npos; at += 2) {
        std::size_t size_at = 0, crc_at = 0;
        if (bytes.compare(at, 4, "PK\x03\x04", 4) == 0) size_at = at + 22, crc_at = at + 14;
        if (bytes.compare(at, 4, "PK\x01\x02", 4) == 0) size_at = at + 24, crc_at = at + 16;
        if (!size_at) continue;
        std::string one, c;
        put32(one, 1);
        put32(c, crc);
        bytes.replace(size_at, 4, one);
        bytes.replace(crc_at, 4, c);
    }
    spit(archive, bytes);
    spit(dest / "big.bin", "kept");
    EXPECT_EQ(error_text([&] { extract_zip(archive, dest); }),
              "I/O error: refusing to extract " + quote_text(archive.string()) +
                  ": the entry \"big.bin\" holds more than the 1 bytes it declares");
    EXPECT_EQ(slurp(dest / "big.bin"), "kept");
    EXPECT_EQ(names_in(dest), (std::vector<std::string>{"big.bin"}));
}

TEST_F(ZipGuard, CentralEntriesThatShareOneLocalEntryAreRefused) {
    // One local entry, listed three times in the central directory under different names.
    fs::path archive = tmp.path() / "shared.zip";
    write_raw_zip(archive, {{"a.md", "payload"}});
    std::string bytes = slurp(archive);
    const std::size_t cd = bytes.find("PK\x01\x02", 0, 4), eocd = bytes.find("PK\x05\x06", 0, 4);
    const std::string record = bytes.substr(cd, eocd - cd);
    std::string copies = record;
    for (char c : {'b', 'c'}) {
        std::string r = record;
        r[46] = c;
        copies += r;
    }
    std::string end = bytes.substr(eocd);
    std::string count, size;
    put16(count, 3);
    put32(size, static_cast<std::uint32_t>(copies.size()));
    end.replace(8, 2, count);
    end.replace(10, 2, count);
    end.replace(12, 4, size);
    spit(archive, bytes.substr(0, cd) + copies + end);
    EXPECT_EQ(error_text([&] { extract_zip(archive, dest); }),
              "I/O error: refusing to extract " + quote_text(archive.string()) +
                  ": two entries share the same bytes. The archive is corrupt or crafted; nothing has been extracted.");
    EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(ZipGuard, ANameHoldingANulIsRefused) {
    fs::path archive = tmp.path() / "nul.zip";
    const std::string name("a.md\0/../../x.md", 16);
    write_raw_zip(archive, {{"fine.md", "x"}, {name, "payload"}});
    EXPECT_EQ(error_text([&] { extract_zip(archive, dest); }),
              "I/O error: refusing to extract " + quote_text(archive.string()) +
                  ": it contains an entry whose path would write outside the destination (" + quote_text(name) +
                  "). The archive is corrupt or crafted; nothing has been extracted.");
    EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(ZipGuard, TheTotalIsCappedByFreeSpaceAndCompressionRatio) {
    const std::string zeros(200'000, '\0');
    fs::path archive = tmp.path() / "zeros.zip";
    write_raw_zip(archive, {{"zeros.bin", zeros, false, 8, deflated(tmp.path() / "scratch.zip", zeros)}});
    const std::uint64_t archive_size = fs::file_size(archive);
    ASSERT_GT(200'000 / archive_size, 20u);

    struct Case {
        const char* name;
        ExtractLimits limits;
        std::uint64_t cap;  // 0: the extraction succeeds
    };
    ExtractLimits ratio;
    ratio.max_ratio = 20;
    ratio.ratio_floor = 0;
    ExtractLimits floor = ratio;
    floor.ratio_floor = 1 << 20;
    ExtractLimits no_room;
    no_room.free_space_margin = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {"ratio above the limit", ratio, archive_size * 20},
        {"small archives may reach the floor", floor, 0},
        {"no free space beyond the margin", no_room, 1},
        {"defaults", ExtractLimits{}, 0},
    };
    for (const auto& c : cases) {
        fs::remove_all(dest);
        fs::create_directories(dest);
        const std::string text = error_text([&] { extract_zip(archive, dest, c.limits); });
        if (c.cap == 0) {
            EXPECT_EQ(text, "<no error>") << c.name;
            EXPECT_EQ(slurp(dest / "zeros.bin"), zeros) << c.name;
        } else {
            EXPECT_TRUE(text.starts_with("I/O error: refusing to extract " + quote_text(archive.string()) +
                                         ": it unpacks to more than "))
                << c.name << ": " << text;
            if (c.cap > 1) {
                EXPECT_NE(text.find(std::to_string(c.cap) + " bytes"), std::string::npos) << text;
            }
            EXPECT_TRUE(fs::is_empty(dest)) << c.name;
        }
    }
}

TEST_F(ZipGuard, Deflate64EntriesAreRead) {
    // A fixed-code block that uses what only Deflate64 has: the long length code (16 extra bits)
    // and the distance codes 30 and 31 (distances beyond 32 KiB).
    std::string literals;
    for (int i = 0; i < 40000; ++i) literals += static_cast<char>('a' + (i * 7 + i / 26) % 26);
    BitWriter w;
    w.bits(1, 1);  // last block
    w.bits(1, 2);  // fixed codes
    for (unsigned char c : literals) w.symbol(c);
    w.symbol(285);  // length 3 + 19997
    w.bits(19997, 16);
    w.code(30, 5);  // distance 32769 + 7231
    w.bits(7231, 14);
    w.symbol(257);  // length 3
    w.code(31, 5);  // distance 49153 + 10847
    w.bits(10847, 14);
    w.symbol(256);
    const std::string long_reach = literals + literals.substr(0, 20000) + literals.substr(0, 3);

    // Dynamic codes, as a Deflate64 writer makes them for ordinary text.
    const std::string text = words(20000, 7);
    fs::path archive = tmp.path() / "deflate64.zip";
    write_raw_zip(archive, {{"Chapter/long.md", long_reach, false, 9, w.finish()},
                            {"text.md", text, false, 9, deflated(tmp.path() / "scratch.zip", text)}});
    extract_zip(archive, dest);
    EXPECT_EQ(slurp(dest / "Chapter" / "long.md"), long_reach);
    EXPECT_EQ(slurp(dest / "text.md"), text);

    // A checksum that does not match is caught as for any other method.
    fs::path bad = tmp.path() / "deflate64-crc.zip";
    write_raw_zip(bad, {{"text.md", text, true, 9, deflated(tmp.path() / "scratch.zip", text)}});
    spit(dest / "text.md", "kept");
    EXPECT_EQ(error_text([&] { extract_zip(bad, dest); }), "I/O error: Invalid checksum");
    EXPECT_EQ(slurp(dest / "text.md"), "kept");

    // Truncated data is an error, not a short file.
    fs::path cut = tmp.path() / "deflate64-cut.zip";
    const std::string packed = deflated(tmp.path() / "scratch.zip", text);
    write_raw_zip(cut, {{"text.md", text, false, 9, packed.substr(0, packed.size() / 2)}});
    EXPECT_TRUE(error_text([&] { extract_zip(cut, dest); }).starts_with("I/O error: invalid Deflate64 data: "));
    EXPECT_EQ(slurp(dest / "text.md"), "kept");
}
