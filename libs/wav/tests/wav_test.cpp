// The WAV encoder, the chunk walk, the join and the streaming writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/wav/wav.hpp"

using namespace vantrel::wav;
using vantrel::test_support::read_file;
using vantrel::test_support::TempDir;
using vantrel::test_support::write_file;
namespace fs = std::filesystem;

namespace {

// Starts at the highest byte, at + 3, and shifts down, so bytes 24 00 00 00 in hex give 36. The
// cast to unsigned char matters where char is signed: a byte such as 0xAC would otherwise widen to
// a negative number and set the upper bits.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}
std::int16_t i16_at(const std::string& b, std::size_t at) {
    // The two bytes are joined as an int and then narrowed, which brings back the sign: 01 80 in
    // hex is 0x8001 and reads as -32767.
    return static_cast<std::int16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::string le32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// A 16-byte PCM format body.
std::string fmt_body(std::uint32_t rate, std::uint16_t channels = 1, std::uint16_t bits = 16) {
    // Bytes per block: one 16-bit channel gives 2, so a rate of 44100 writes a byte rate of 88200.
    const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
    return le16(1) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}
std::string chunk(const std::string& id, const std::string& body, bool pad = true) {
    // The size field holds the body's own length, without the pad byte: "odd" declares 3 but takes
    // 4 bytes after its header.
    std::string s = id + le32(static_cast<std::uint32_t>(body.size())) + body;
    if (pad && body.size() % 2) s.push_back('\0');
    return s;
}
// The computed size counts the four bytes of "WAVE" and the chunks, not the first eight bytes. A
// declared value of 0 means "compute it", so a literal size of 0 cannot be asked for.
std::string riff(const std::string& chunks, std::uint32_t declared = 0) {
    return "RIFF" + le32(declared ? declared : static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}
std::string wav(const std::string& fmt, const std::string& data) { return riff(chunk("fmt ", fmt) + chunk("data", data)); }

}  // namespace

// The expected values fix the scale at 32767 with truncation toward zero: 0.99999 scales to about
// 32766.67 and gives 32766, -0.5 scales to -16383.5 and gives -16383. Rounding would fail both
// cases. The negative limit is -32767, not -32768, and NaN becomes silence.
TEST(EncodeWav, SamplesAreClampedScaledAndTruncated) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float in;
        std::int16_t out;
    } cases[] = {
        {1.5f, 32767},  {1.0f, 32767},    {inf, 32767},     {-1.0f, -32767},  {-2.0f, -32767},
        {-inf, -32767}, {0.99999f, 32766}, {-0.5f, -16383}, {0.0f, 0},        {std::nanf(""), 0},
    };
    std::vector<float> in;
    for (const auto& c : cases) in.push_back(c.in);
    const std::string out = encode_wav(in, 44100);
    // Two bytes per sample follow the 44-byte header. This has to be an ASSERT, because the loop
    // below reads at offsets that exist only if the size is right.
    ASSERT_EQ(out.size(), 44 + 2 * in.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(i16_at(out, 44 + 2 * i), cases[i].out) << "sample " << i;
}

TEST(EncodeWav, HeaderIsTheCanonicalFortyFourBytes) {
    const std::string empty = encode_wav({}, 44100);
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(empty.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own eight-byte header, so an empty file of 44 bytes declares
    // 36.
    EXPECT_EQ(u32_at(empty, 4), 36u);
    EXPECT_EQ(empty.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(empty, 16), 16u);
    EXPECT_EQ(empty.substr(20, 16), fmt_body(44100));  // PCM, mono, byte rate 88200, align 2, 16 bits
    EXPECT_EQ(empty.substr(36, 4), "data");
    EXPECT_EQ(u32_at(empty, 40), 0u);

    const std::vector<float> three{0.1f, 0.2f, 0.3f};
    const std::string s = encode_wav(three, 0);  // a rate of 0 is written as it is
    // Three samples add 6 bytes to both sizes: 36 + 6 here and 0 + 6 in the data chunk at offset
    // 40.
    EXPECT_EQ(u32_at(s, 4), 42u);
    EXPECT_EQ(u32_at(s, 24), 0u);
    EXPECT_EQ(u32_at(s, 40), 6u);
}

TEST(ParseWavChunks, WalksChunksAsTheyAreLaidOut) {
    const std::string fmt = fmt_body(22050);
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> data;  // none: not WAV
    };
    // Damaged sizes are written by hand: the truncated case declares 1000 bytes and holds 3. The
    // huge size plus its eight-byte chunk header is exactly 2^32, which is 0 in 32-bit arithmetic.
    // The "too short" string passes its length because its zero bytes would otherwise end it after
    // "RIFF".
    const Case cases[] = {
        {"plain", wav(fmt, "abcd"), "abcd"},
        {"list chunk between", riff(chunk("fmt ", fmt) + chunk("LIST", "INFOxx") + chunk("data", "ab")), "ab"},
        {"odd chunk skips its pad byte", riff(chunk("fmt ", fmt) + chunk("junk", "odd") + chunk("data", "zz")), "zz"},
        {"chunk after data", riff(chunk("fmt ", fmt) + chunk("data", "12") + chunk("LIST", "tail")), "12"},
        {"last data counts", riff(chunk("fmt ", fmt) + chunk("data", "11") + chunk("data", "22")), "22"},
        {"truncated data gives the bytes present", riff(chunk("fmt ", fmt) + "data" + le32(1000) + "xyz"), "xyz"},
        {"wrong RIFF size is not read", riff(chunk("fmt ", fmt) + chunk("data", "ok"), 7), "ok"},
        {"empty data counts", wav(fmt, ""), ""},
        {"too short", std::string("RIFF\0\0\0\0WAVE", 12), std::nullopt},
        {"no RIFF", "RIFX" + wav(fmt, "ab").substr(4), std::nullopt},
        {"no WAVE", wav(fmt, "ab").replace(8, 4, "AVI "), std::nullopt},
        {"no data", riff(chunk("fmt ", fmt)), std::nullopt},
        {"no fmt", riff(chunk("data", "ab")), std::nullopt},
        {"case matters", riff(chunk("FMT ", fmt) + chunk("data", "ab")), std::nullopt},
        // A size near 4 GiB must not wrap the walk back into the buffer.
        {"huge chunk size ends the walk", riff(chunk("fmt ", fmt) + "junk" + le32(0xFFFFFFF8u) + chunk("data", "ab")),
         std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = parse_wav_chunks(c.bytes);
        // An empty data chunk is a result and differs from no result. The ASSERT also guarantees
        // that c.data holds a value when it is dereferenced below.
        ASSERT_EQ(got.has_value(), c.data.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->data, *c.data) << c.name;
            EXPECT_EQ(got->fmt, fmt) << c.name;
        }
    }
}

// The gap is byte rate * 300 / 1000, rounded down to a multiple of the block align. For 44101 that
// is 13230, and with an align of 4 it drops to 3307 blocks, or 13228 bytes. An align of 0 gives
// the same result as 1.
TEST(JoinWavParts, GapIsThreeHundredMillisecondsOfWholeBlocks) {
    const struct {
        std::uint32_t byte_rate;
        std::uint16_t align;
        std::uint32_t gap;
    } cases[] = {{48000, 2, 14400}, {44101, 4, 13228}, {44101, 0, 13230}, {44101, 1, 13230}, {0, 2, 0}};
    for (const auto& c : cases) {
        // Built by hand because fmt_body derives the byte rate from the align, and so could not
        // pair 44101 with an align of 4 or 0.
        const std::string fmt = le16(1) + le16(1) + le32(c.byte_rate) + le32(c.byte_rate) + le16(c.align) + le16(16);
        EXPECT_EQ(gap_bytes(fmt), c.gap) << c.byte_rate << "/" << c.align;
        const std::string out = join_wav_parts({wav(fmt, "AAAA"), wav(fmt, "BB")});
        // The 6 is the data of both parts, "AAAA" and "BB". Two parts get one gap between them and
        // none at the end, so the first case comes to 44 + 6 + 14400 bytes.
        ASSERT_EQ(out.size(), 44u + 6 + c.gap);
        EXPECT_EQ(u32_at(out, 4), 36u + 6 + c.gap);
        EXPECT_EQ(u32_at(out, 40), 6u + c.gap);
        EXPECT_EQ(out.substr(44, 4), "AAAA");
        EXPECT_EQ(out.substr(48, c.gap), std::string(c.gap, '\0'));
        EXPECT_EQ(out.substr(48 + c.gap), "BB");
    }
}

TEST(JoinWavParts, CopiesTheFirstFormatBodyAndDropsOtherChunks) {
    const std::string fmt18 = fmt_body(24000) + le16(0);  // an 18-byte body with its extension size
    const std::string one = riff(chunk("fmt ", fmt18) + chunk("LIST", "INFOabc") + chunk("data", "xyz1"));
    const std::string out = join_wav_parts({one});
    // The RIFF size is the 18-byte format body, 4 data bytes, and 20 for "WAVE" and two chunk
    // headers, 42 in all. A single part gets no gap.
    EXPECT_EQ(out, "RIFF" + le32(18 + 4 + 20) + "WAVEfmt " + le32(18) + fmt18 + "data" + le32(4) + "xyz1");
}

TEST(JoinWavParts, RefusesWhatCannotBeJoined) {
    // The reference part for the cases below: 24000 Hz, against which a part at 22050 Hz counts as
    // a format change.
    const std::string a = wav(fmt_body(24000), "aa");
    const struct {
        const char* name;
        std::vector<std::string> parts;
        WavError::Kind kind;
        const char* message;
    } cases[] = {
        {"nothing", {}, WavError::Kind::Empty, "nothing to export"},
        {"second is not WAV", {a, "hello"}, WavError::Kind::NotWav, "the speech engine returned audio that is not WAV"},
        // Every buffer is parsed before the formats are compared.
        {"not WAV wins over a later format change", {a, wav(fmt_body(22050), "b"), "junk"}, WavError::Kind::NotWav,
         "the speech engine returned audio that is not WAV"},
        {"rate differs", {a, wav(fmt_body(22050), "bb")}, WavError::Kind::FormatChanged,
         "the speech engine changed audio format between sentences"},
        {"format body too short", {wav("0123456789abc", "bb")}, WavError::Kind::BadFormat, nullptr},
    };
    for (const auto& c : cases) {
        try {
            // A refusal has to arrive as a WavError; a normal return falls through to the failure
            // on the next line.
            join_wav_parts(c.parts);
            ADD_FAILURE() << c.name << ": joined";
        } catch (const WavError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name;
            // A null message means that only the kind is checked, as for the 13-byte format body,
            // which is shorter than the 16 bytes PCM needs.
            if (c.message) {
                EXPECT_STREQ(e.what(), c.message) << c.name;
            }
        }
    }
}

TEST(UnsafeDestination, OnlyWavFilesThatAreRegularOrNew) {
    TempDir dir{"vantrel-wav-dest"};
    write_file(dir / "story.md", "text");
    fs::create_symlink(dir / "story.md", dir / "link.wav");
    fs::create_directory(dir / "folder.wav");
    write_file(dir / "old.wav", "x");
    ::mkfifo((dir / "pipe.wav").c_str(), 0600);
    EXPECT_FALSE(unsafe_destination(dir / "new.wav"));
    EXPECT_FALSE(unsafe_destination(dir / "old.wav"));
    // The names without a final .wav extension are refused even where nothing exists yet. The
    // link, the folder and the pipe have a fitting name and are refused for what stands at the
    // path.
    for (const char* bad : {"story.md", "new.WAV.md", ".wav", "link.wav", "folder.wav", "pipe.wav", "noext"})
        EXPECT_TRUE(unsafe_destination(dir / bad)) << bad;
}

TEST(StreamWriter, WritesWhatTheJoinWouldAndOpensInPythonWave) {
    TempDir dir{"vantrel-wav-stream"};
    std::vector<std::string> parts;
    for (int k = 0; k < 3; ++k) {
        // The lengths are 100, 137 and 174 samples, so parts swapped or cut would change the bytes
        // compared below.
        std::vector<float> s(100 + 37 * k);
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::sin(static_cast<float>(i + k)) * 0.5f;
        parts.push_back(encode_wav(s, 22050));
    }
    const fs::path dest = dir / "chapter.wav";
    {
        StreamWriter w(dest);
        for (const auto& p : parts) w.append(p);
        EXPECT_FALSE(fs::exists(dest));  // nothing in place until finish
        w.finish();
        EXPECT_FALSE(fs::exists(w.temp_path()));
    }
    EXPECT_EQ(read_file(dest), join_wav_parts(parts));
    // At 22050 Hz mono, 300 ms is 13230 bytes or 6615 frames, and three parts have two gaps. The
    // command exits 0 only if frames, rate and sample width all match, and it needs python3 on the
    // path.
    const std::string cmd = "python3 -c \"import wave,sys; w=wave.open(sys.argv[1]); "
                            "sys.exit(0 if (w.getnframes(),w.getframerate(),w.getsampwidth())==(100+137+174+2*6615,22050,2) else 1)\" " +
                            dest.string();
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(StreamWriter, ADroppedOrFailedWriterLeavesNothing) {
    TempDir dir{"vantrel-wav-drop"};
    const fs::path dest = dir / "out.wav";
    write_file(dest, "earlier export");
    fs::path temp;
    {
        StreamWriter w(dest);
        // The path is kept outside the block because it is checked after the writer has been
        // destroyed.
        temp = w.temp_path();
        w.append(encode_wav(std::vector<float>(10, 0.1f), 22050));
        // The second part changes the rate from 22050 to 24000. The writer is then dropped without
        // finish, which must remove its temporary file and leave the earlier export as it was.
        EXPECT_THROW(w.append(encode_wav(std::vector<float>(10, 0.1f), 24000)), WavError);
    }
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(read_file(dest), "earlier export");
    {
        StreamWriter w(dest);
        try {
            // With no part appended, finish must throw instead of replacing the earlier export
            // with an empty file.
            w.finish();
            ADD_FAILURE() << "finished with nothing";
        } catch (const WavError& e) {
            EXPECT_EQ(e.kind(), WavError::Kind::Empty);
        }
    }
    EXPECT_EQ(fs::directory_iterator(dir.path())->path(), dest);
    try {
        // The constructor itself must throw, since the folder for its file does not exist.
        StreamWriter w(dir / "missing" / "out.wav");
        ADD_FAILURE() << "opened in a missing folder";
    } catch (const WavError& e) {
        EXPECT_EQ(e.kind(), WavError::Kind::Io);
        // Only the start of the message is compared, up to the folder, which leaves the file name
        // and the system's reason open.
        EXPECT_TRUE(std::string(e.what()).starts_with("I/O error writing " + (dir / "missing").string())) << e.what();
    }
}
