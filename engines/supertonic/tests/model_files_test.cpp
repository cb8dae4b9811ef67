// The readers of tts.json, unicode_indexer.json and the voice styles, text preparation, the
// length arithmetic and the noise: no runtime needed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "error_of.hpp"
#include "vantrel/supertonic/supertonic.hpp"

namespace vantrel::supertonic {
namespace {

const std::filesystem::path kPath = "/data/onnx/tts.json";


// Unknown members sit at the top level and inside both objects, so skipping must work at each
// depth. "odd" holds an escaped quote and a closing brace, which would end the object early for a
// skipper that ignored escapes or string bounds.
TEST(ModelFiles, ConfigTakesItsFourFieldsAndSkipsOthers) {
    const Config c = parse_config(R"({"v": [1, {"x": null}], "ae": {"sample_rate": 44100, "extra": {"a": [true]},
        "base_chunk_size": 512}, "ttl": {"latent_dim": 24, "chunk_compress_factor": 6, "odd": "\"}"}})",
                                  kPath);
    EXPECT_EQ(c.sample_rate, 44100u);
    EXPECT_EQ(c.base_chunk_size, 512u);
    EXPECT_EQ(c.chunk_compress_factor, 6u);
    EXPECT_EQ(c.latent_dim, 24u);
}

// Lines and columns count from 1 and point at the offending token, such as the value at column 24.
// A missing field has no token, so the place is the brace closing its object, column 25 in the
// fifth case. The duplicate is refused at its key, before its empty object can be faulted for
// lacking fields.
TEST(ModelFiles, ConfigRefusalsNameTheFileAndThePlace) {
    struct Case {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"ae": {"sample_rate": 44100.0, "base_chunk_size": 1}, "ttl": {"chunk_compress_factor": 1, "latent_dim": 1}})",
         "expected an unsigned 32-bit integer, found the fractional number 44100.0 at line 1, column 24"},
        {R"({"ae": {"sample_rate": 4294967296, "base_chunk_size": 1}, "ttl": {"chunk_compress_factor": 1, "latent_dim": 1}})",
         "4294967296 is out of range for an unsigned 32-bit integer at line 1, column 24"},
        {R"({"ae": {"sample_rate": -1, "base_chunk_size": 1}, "ttl": {"chunk_compress_factor": 1, "latent_dim": 1}})",
         "-1 is out of range for an unsigned 32-bit integer at line 1, column 24"},
        {"{\"ae\": {\"sample_rate\": 1, \"base_chunk_size\": 1},\n  \"ttl\": {\"chunk_compress_factor\": 1, \"latent_dim\": 1},\n  \"ae\": {}}",
         "duplicate field `ae` at line 3, column 3"},
        {R"({"ae": {"sample_rate": 1}, "ttl": {"chunk_compress_factor": 1, "latent_dim": 1}})",
         "missing field `base_chunk_size` at line 1, column 25"},
        {R"({"ae": {"sample_rate": "1", "base_chunk_size": 1}})", "expected an unsigned 32-bit integer at line 1, column 24"},
        {R"({"ae": {"sample_rate": 1, "base_chunk_size": 1}, "ttl": {"chunk_compress_factor": 1, "latent_dim": 1}} x)",
         "unexpected content after the value at line 1, column 104"},
        {R"([])", "expected the configuration object at line 1, column 1"},
        {"", "expected the configuration object at line 1, column 1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] { parse_config(c.json, kPath); }),
                  std::string("bad model file /data/onnx/tts.json: ") + c.message)
            << c.json;
}

// An id's index in the array is its code point, so [-1, 5, 7] maps U+0001 to 5 and U+0002 to 7.
TEST(ModelFiles, IndexerMapsCodePointsAndAnswersMinusOneBeyondItsEnd) {
    const auto ids = parse_indexer(" [-1, 5, 7] ", "/i.json");
    EXPECT_EQ(ids, (std::vector<std::int64_t>{-1, 5, 7}));
    // The length is explicit because the text holds a NUL, and the literal is split so that A is
    // not read as part of the hex escape. Six bytes give five ids: U+0000 finds the -1 stored at
    // index 0, while A (65) and U+00E9 (233, two bytes) lie past the end.
    EXPECT_EQ(token_ids(std::string_view("\x01\x02\x00" "A\u00e9", 6), ids), (std::vector<std::int64_t>{5, 7, -1, -1, -1}));
    // Going through a double would round the upper limit to 2^63, which does not fit.
    EXPECT_EQ(parse_indexer("[-9223372036854775808, 9223372036854775807]", "/i.json").back(),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(error_of([] { parse_indexer("[1, 2.5]", "/i.json"); }),
              "bad model file /i.json: expected a signed 64-bit integer, found the fractional number 2.5 at line 1, column 5");
    EXPECT_EQ(error_of([] { parse_indexer("{}", "/i.json"); }),
              "bad model file /i.json: expected an array of token ids at line 1, column 1");
}

// Six numbers match the product of dims, 1*2*3, but the nesting does not: two groups, with rows of
// 2, 1 and 3. Values are stored in reading order, so 4.5 lands at index 3.
TEST(ModelFiles, VoiceStyleFlattensThreeLevelsAndKeepsDimsUnchecked) {
    const VoiceStyle s = parse_voice_style(
        R"({"style_dp": {"dims": [1, 2, 3], "data": [[[1, 2], [3]], [[4.5, 1e-50, 1e39]]]},
            "style_ttl": {"data": [], "dims": []}, "extra": 1})",
        "/F1.json");
    EXPECT_EQ(s.style_dp.dims, (std::vector<std::uint64_t>{1, 2, 3}));
    ASSERT_EQ(s.style_dp.data.size(), 6u);
    EXPECT_EQ(s.style_dp.data[0], 1.0f);
    EXPECT_EQ(s.style_dp.data[3], 4.5f);
    // 1e-50 is too small for a float and becomes 0; 1e39 exceeds the largest, about 3.4e38, and
    // becomes infinity. Neither is refused.
    EXPECT_EQ(s.style_dp.data[4], 0.0f);
    EXPECT_TRUE(std::isinf(s.style_dp.data[5]));
}

// Numbers must sit exactly three arrays deep: [[1]] fails at the 1, where a third array is due.
TEST(ModelFiles, VoiceStyleRefusals) {
    struct Case {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"style_dp": {"dims": [1, -2], "data": []}, "style_ttl": {"data": [], "dims": []}})",
         "-2 is out of range for an unsigned 64-bit integer at line 1, column 27"},
        {R"({"style_dp": {"dims": [1], "data": [[1]]}, "style_ttl": {"data": [], "dims": []}})",
         "expected an array of numbers inside data at line 1, column 38"},
        {R"({"style_dp": {"dims": [1], "data": [[[true]]]}, "style_ttl": {"data": [], "dims": []}})",
         "expected a number at line 1, column 39"},
        {R"({"style_dp": {"dims": [1], "data": []}})", "missing field `style_ttl` at line 1, column 39"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] { parse_voice_style(c.json, "/F1.json"); }), std::string("bad model file /F1.json: ") + c.message)
            << c.json;
}

// A file that cannot be opened is reported without the "bad model file" prefix of the parse
// errors.
TEST(ModelFiles, UnreadableFileGivesThePathAndTheSystemsText) {
    EXPECT_EQ(error_of([] { read_config("/nonexistent/onnx/tts.json"); }),
              "/nonexistent/onnx/tts.json: No such file or directory");
}

TEST(TextPreparation, MatchesTheModelsTrainingRules) {
    struct Case {
        const char* in;
        const char* lang;
        const char* out;
    } cases[] = {
        {"Hello", "en", "<en>Hello.</en>"},
        {"Hi !", "en", "<en>Hi!</en>"},
        {"a/b_c", "en", "<en>a b c.</en>"},
        {"mail@home", "en", "<en>mail at home.</en>"},
        {"@home", "en", "<en>at home.</en>"},
        {" \t\u3000\n", "en", "<en></en>"},
        {"", "es", "<es></es>"},
        {"She said \u201CHi\u201D", "en", "<en>She said \"Hi\"</en>"},
        {"quote \"\"\"x", "en", "<en>quote \"x.</en>"},
        {"it''''s", "en", "<en>it's.</en>"},
        {"Fin \u00BB", "fr", "<fr>Fin \u00BB</fr>"},
        {"\u7D42\u308F\u308A\u3002", "ja", "<ja>\u7D42\u308F\u308A\u3002</ja>"},
        {"Wait\u2026", "en", "<en>Wait...</en>"},
        {"A\u2014B \u2013 C", "en", "<en>A-B - C.</en>"},
        {"\u2665love\u00A9 \\x", "en", "<en>love x.</en>"},
        {"one ,two ; three :", "en", "<en>one,two; three:</en>"},
        {"[a] | #b \u2192 c\u2190", "en", "<en>a b c.</en>"},
        {"\uFB01ne \u2460", "en", "<en>fine 1.</en>"},
        {"caf\u00E9", "es", "<es>cafe\u0301.</es>"},
        {"x `y\u2019", "en", "<en>x'y'</en>"},
        {"say \"", "en", "<en>say \"</en>"},
    };
    for (const Case& c : cases) EXPECT_EQ(preprocess_text(c.in, c.lang), c.out) << c.in;
}

// One latent step covers base_chunk_size * chunk_compress_factor samples, here 6, and a part step
// counts as whole: 100 samples give 17, 6 give 1, 7 give 2. Speed divides the duration; zero,
// negative and NaN speeds act as 0.1, hence 1000 samples for one second. A zero, negative or NaN
// duration gives no samples but still one step. The last case saturates, where adding 5 before
// dividing by 6 would wrap.
TEST(Lengths, FollowTheDurationAndTheSpeed) {
    const Config cfg{.sample_rate = 100, .base_chunk_size = 3, .chunk_compress_factor = 2, .latent_dim = 4};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float duration, speed;
        std::uint64_t wav_len, latent_len;
    } cases[] = {
        {1.0f, 1.0f, 100, 17},  {1.0f, 2.0f, 50, 9},     {1.0f, 0.0f, 1000, 167}, {1.0f, -3.0f, 1000, 167},
        {1.0f, nan, 1000, 167}, {0.0f, 1.0f, 0, 1},      {-2.0f, 1.0f, 0, 1},     {nan, 1.0f, 0, 1},
        {0.06f, 1.0f, 6, 1},    {0.07f, 1.0f, 7, 2},     {1e30f, 0.1f, std::numeric_limits<std::uint64_t>::max(),
                                                          std::numeric_limits<std::uint64_t>::max() / 6 + 1},
    };
    for (const Case& c : cases) {
        const Lengths l = compute_lengths(cfg, c.duration, c.speed);
        EXPECT_EQ(l.wav_len, c.wav_len) << c.duration << " at " << c.speed;
        EXPECT_EQ(l.latent_len, c.latent_len) << c.duration << " at " << c.speed;
        // latent_dim * chunk_compress_factor, 4*2, whatever the duration and speed.
        EXPECT_EQ(l.channels, 8u);
    }
}

// With 200000 samples the standard error is about 0.0022 for the mean and 0.0032 for the variance,
// so a tolerance of 0.02 makes a chance failure very unlikely.
TEST(Noise, IsStandardNormalAndFreshOnEveryCall) {
    const std::vector<float> a = generate_noise(200000);
    double sum = 0, sq = 0;
    for (float x : a) {
        ASSERT_TRUE(std::isfinite(x));
        sum += x;
        sq += double(x) * x;
    }
    const double mean = sum / a.size();
    EXPECT_NEAR(mean, 0.0, 0.02);
    EXPECT_NEAR(sq / a.size() - mean * mean, 1.0, 0.02);
    // A generator reseeded with the same value on each call would fail here.
    EXPECT_NE(generate_noise(8), generate_noise(8));
    EXPECT_TRUE(generate_noise(0).empty());
}

// F6 and zh have the right form but are still refused: matching is against known entries, with
// case significant.
TEST(Voices, IdsAndLanguagesCompareExactly) {
    EXPECT_TRUE(is_voice_id("F1"));
    EXPECT_TRUE(is_voice_id("M5"));
    EXPECT_FALSE(is_voice_id("f1"));
    EXPECT_FALSE(is_voice_id("F6"));
    EXPECT_TRUE(is_supported_language("vi"));
    EXPECT_FALSE(is_supported_language("EN"));
    EXPECT_FALSE(is_supported_language("zh"));
}

}  // namespace
}  // namespace vantrel::supertonic
