#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include <sys/mman.h>
#include <unistd.h>

#include "blake3_simd.hpp"
#include "temp_dir.hpp"
#include "vantrel/platform/error.hpp"
#include "vantrel/platform/hash.hpp"
#include "vantrel/platform/ulid.hpp"

using namespace vantrel::platform;
namespace fs = std::filesystem;

namespace {

// The input pattern of the published BLAKE3 test vectors: byte i is i % 251.
std::string pattern(std::size_t len) {
    std::string s(len, '\0');
    for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

std::string run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(command.c_str(), "r"), ::pclose);
    if (!p) return {};
    std::string out;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

bool have_b3sum() { return run("command -v b3sum") != ""; }

// b3sum's hex output for the bytes (written to a file in `dir`), `out_len` bytes of output.
std::string b3sum_hex(const vantrel::test_support::TempDir& dir, const std::string& bytes, std::size_t out_len = 32) {
    fs::path f = dir / "input.bin";
    std::ofstream(f, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return run("b3sum --no-names --num-threads 1 --length " + std::to_string(out_len) + " '" + f.string() + "'");
}

std::string xof_hex(const std::string& bytes, std::size_t out_len) {
    Blake3 h;
    h.update(bytes);
    std::string out(out_len, '\0');
    h.finalize(reinterpret_cast<std::uint8_t*>(out.data()), out_len);
    return to_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(out.data()), out_len));
}

// Runs the body on every kernel width the processor has: 16 lanes, 8 lanes, the portable code.
template <class F>
void on_every_path(F body) {
    for (int lanes : {16, 8, 1}) {
        detail::blake3_limit_lanes(lanes);
        if (lanes > 1 && detail::blake3_lanes() != lanes) continue;  // the processor lacks that kernel
        SCOPED_TRACE(lanes == 1 ? "portable path" : std::to_string(lanes) + "-lane path");
        body();
    }
    detail::blake3_limit_lanes(16);
}

}  // namespace

TEST(Blake3, EmptyInputIsThePublishedDigest) {
    EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Blake3, AgreesWithB3sumAcrossChunkAndTreeBoundaries) {
    if (!have_b3sum()) GTEST_SKIP() << "b3sum is not installed (scripts/deps installs it)";
    vantrel::test_support::TempDir dir;
    const std::size_t lengths[] = {0,    1,    63,   64,   65,   1023, 1024,  1025,  2048,   2049,  3072,   3073,
                                   4096, 4097, 8192, 8193, 9217, 16384, 16385, 17409, 31744, 49153, 65537, 102400,
                                   (1 << 18) + 1, (1 << 20) + 1, (3 << 19) + 5 * 1024 + 3};
    for (std::size_t len : lengths) {
        std::string input = pattern(len);
        std::string expected = b3sum_hex(dir, input);
        ASSERT_EQ(expected.size(), 64u) << "b3sum gave no digest for length " << len;
        on_every_path([&] { EXPECT_EQ(blake3_hex(input), expected) << "length " << len; });
    }
}

TEST(Blake3, ExtendedOutputAgreesWithB3sum) {
    if (!have_b3sum()) GTEST_SKIP() << "b3sum is not installed (scripts/deps installs it)";
    vantrel::test_support::TempDir dir;
    for (std::size_t len : {0u, 1u, 1024u, 1025u, 102400u}) {
        std::string input = pattern(len);
        std::string expected = b3sum_hex(dir, input, 131);
        ASSERT_EQ(expected.size(), 262u);
        EXPECT_EQ(xof_hex(input, 131), expected) << "length " << len;
        // The first 32 bytes of the long output are the digest.
        EXPECT_EQ(xof_hex(input, 32), expected.substr(0, 64));
    }
}

TEST(Blake3, LargeRandomInputAgreesWithB3sum) {
    if (!have_b3sum()) GTEST_SKIP() << "b3sum is not installed (scripts/deps installs it)";
    vantrel::test_support::TempDir dir;
    std::string input((5 << 20) + 777, '\0');
    random_bytes(input.data(), input.size());
    std::string expected = b3sum_hex(dir, input);
    on_every_path([&] { EXPECT_EQ(blake3_hex(input), expected); });
}

TEST(Blake3, IncrementalUpdatesInAnySplitEqualOneShot) {
    std::string input((64 << 10) + 4099, '\0');
    random_bytes(input.data(), input.size());
    on_every_path([&] {
        const std::string whole = blake3_hex(input);
        const std::size_t splits[] = {1, 7, 63, 64, 65, 1000, 1023, 1024, 1025, 4096, 8191, 8193, 20000};
        for (std::size_t step : splits) {
            Blake3 h;
            for (std::size_t at = 0; at < input.size(); at += step)
                h.update(input.data() + at, std::min(step, input.size() - at));
            EXPECT_EQ(to_hex(h.digest()), whole) << "pieces of " << step;
        }
        // Uneven pieces: a small piece, then a long run of whole chunks, then odd sizes.
        Blake3 h;
        std::size_t sizes[] = {3, 9 * 1024 + 5, 1, 16 * 1024, 511, 17, 40 * 1024};
        std::size_t at = 0;
        for (std::size_t n : sizes) {
            h.update(input.data() + at, n);
            at += n;
        }
        h.update(input.data() + at, input.size() - at);
        EXPECT_EQ(to_hex(h.digest()), whole);
        // Finalizing does not change the state: more input after a digest still counts.
        Blake3 g;
        g.update(input.data(), 5000);
        (void)g.digest();
        g.update(input.data() + 5000, input.size() - 5000);
        EXPECT_EQ(to_hex(g.digest()), whole);
    });
}

// The kernels ask for the next group of chunks ahead of time; input that ends right before memory
// the process may not touch must hash the same as a copy of it (nothing past its end is read).
TEST(Blake3, InputEndingAtAnUnreadablePageHashesLikeACopy) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t span = 80 * 1024;  // a multiple of every page size in use
    void* region = ::mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    auto* bytes = static_cast<char*>(region);
    ASSERT_EQ(::mprotect(bytes + span, page, PROT_NONE), 0);
    random_bytes(bytes, span);
    // Lengths that leave the last group of 8 or 16 chunks whole, one byte over, or short.
    for (std::size_t len : {std::size_t{16 * 1024}, std::size_t{16 * 1024 + 1}, std::size_t{32 * 1024 + 1},
                            std::size_t{24 * 1024 + 7}, span}) {
        const char* start = bytes + span - len;
        const std::string copy(start, len);
        on_every_path([&] {
            EXPECT_EQ(to_hex(blake3(std::string_view(start, len))), blake3_hex(copy)) << "length " << len;
        });
    }
    ::munmap(region, span + page);
}

TEST(Sha256, KnownAnswers) {
    struct Case {
        std::string input;
        const char* hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    vantrel::test_support::TempDir dir;
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.input), c.hex);
        fs::path f = dir / "in.bin";
        std::ofstream(f, std::ios::binary).write(c.input.data(), static_cast<std::streamsize>(c.input.size()));
        EXPECT_EQ(sha256_file_hex(f), c.hex);
    }
}

TEST(Sha256, MissingFileIsAnIoError) {
    vantrel::test_support::TempDir dir;
    try {
        sha256_file_hex(dir / "absent.bin");
        FAIL() << "expected a failure";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.kind(), PlatformError::Kind::Io);
        EXPECT_NE(std::string(e.what()).find("absent.bin"), std::string::npos);
    }
}

TEST(Hex, LowercaseHighNibbleFirst) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(to_hex(bytes), "000fa5ff");
}
