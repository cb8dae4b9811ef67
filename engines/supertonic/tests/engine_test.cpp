// The engine through the real ONNX Runtime with the tiny model of fixtures/ (make_models.py): its
// outputs are exact, so lengths and sample values are expectations, not guesses.
#include <gtest/gtest.h>

#include <fstream>

#include "speech_model_fixture.hpp"
#include "temp_dir.hpp"
#include "error_of.hpp"
#include "vantrel/supertonic/supertonic.hpp"

namespace vantrel::supertonic {
namespace {
namespace fs = std::filesystem;
using test_support::TempDir;


// The temporary stream closes at the end of the statement, so the text is on disk before the next
// call reads it. Opening follows a symbolic link, which is why tests remove a library path before
// writing to it.
void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Each test gets its own model directory, so it may delete or overwrite files freely. A loaded
// runtime belongs to the process, not to the directory; tests that depend on its load state
// therefore use IN_FRESH_PROCESS.
class Engine : public ::testing::Test {
protected:
    void SetUp() override { test_support::install_speech_model(dir.path()); }
    // Parses the file on each call, so a test can alter the returned style without touching later
    // ones.
    VoiceStyle voice(const std::string& id) { return read_voice_style(dir.path() / "voice_styles" / (id + ".json")); }
    TempDir dir{"vantrel-speech"};
};

// Runs `body` in a fresh process of this test binary, so it sees the runtime before any load.
#define IN_FRESH_PROCESS(body)                                      \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                 \
    EXPECT_EXIT(                                                    \
        {                                                           \
            body;                                                   \
            std::exit(::testing::Test::HasFailure() ? 1 : 0);       \
        },                                                          \
        ::testing::ExitedWithCode(0), "")

// A library that is absent must not be remembered as a failure: the same process loads it once the
// file appears, and only then is a version reported.
TEST_F(Engine, MissingLibraryIsNotHeldAgainstALaterInstall) {
    // The threadsafe style starts the test binary again and runs this test from its beginning,
    // SetUp included. Failed expectations inside the body reach the parent only through exit code
    // 1.
    IN_FRESH_PROCESS({
        fs::remove(dir.path() / "libonnxruntime.so");
        const std::string first = error_of([&] { load_engine(dir.path()); });
        EXPECT_EQ(first, "ONNX Runtime: " + (dir.path() / "libonnxruntime.so").string() +
                             ": cannot open shared object file: No such file or directory");
        EXPECT_FALSE(runtime_version());
        fs::create_symlink(test_support::test_onnxruntime(), dir.path() / "libonnxruntime.so");
        EXPECT_TRUE(load_engine(dir.path()));
        EXPECT_EQ(runtime_version().value_or("").substr(0, 5), "1.31.");
    });
}

// Unlike an absent file, one that exists but cannot be loaded settles the outcome: with a good
// library in its place, the second call still gives the first message word for word.
TEST_F(Engine, BrokenLibraryFailsForTheRestOfTheProcess) {
    IN_FRESH_PROCESS({
        fs::remove(dir.path() / "libonnxruntime.so");
        write(dir.path() / "libonnxruntime.so", "not a library");
        const std::string first = error_of([&] { load_engine(dir.path()); });
        EXPECT_TRUE(first.starts_with("ONNX Runtime: " + (dir.path() / "libonnxruntime.so").string())) << first;
        fs::remove(dir.path() / "libonnxruntime.so");
        fs::create_symlink(test_support::test_onnxruntime(), dir.path() / "libonnxruntime.so");
        EXPECT_EQ(error_of([&] { load_engine(dir.path()); }), first);
    });
}

// zlib is a genuine shared library, so opening it succeeds and the failure comes from looking up
// the entry point.
TEST_F(Engine, LibraryWithoutTheRuntimesEntryPointIsRefused) {
    IN_FRESH_PROCESS({
        fs::remove(dir.path() / "libonnxruntime.so");
        fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", dir.path() / "libonnxruntime.so");
        EXPECT_EQ(error_of([&] { load_engine(dir.path()); }),
                  "ONNX Runtime: " + (dir.path() / "libonnxruntime.so").string() + ": OrtGetApiBase is not exported");
    });
}

// The comparison fixes both the order of the sessions and the order of inputs within each one.
TEST_F(Engine, LoadsTheFourSessionsWithTheContractsInputs) {
    auto engine = load_engine(dir.path());
    EXPECT_EQ(engine->config().sample_rate, 160u);
    // The table covers code points 0 to 127, so token_ids gives -1 for anything above.
    EXPECT_EQ(engine->indexer().size(), 128u);
    const std::vector<std::vector<std::string>> inputs = {
        {"text_ids", "style_dp", "text_mask"},
        {"text_ids", "style_ttl", "text_mask"},
        {"noisy_latent", "text_emb", "style_ttl", "latent_mask", "text_mask", "current_step", "total_step"},
        {"latent"}};
    EXPECT_EQ(engine->session_inputs(), inputs);
}

// "<en>Hello.</en>" has 4 + 6 + 5 = 15 characters: 150 samples for F1, 300 for M3, 75 for F1 at
// speed 2. In the accented case U+0301 lies outside the indexer, yet it still counts towards the
// length.
TEST_F(Engine, SynthesisLengthFollowsCharactersVoiceAndSpeed) {
    auto engine = load_engine(dir.path());
    struct Case {
        const char* text;
        const char* lang;
        const char* voice;
        float speed;
        std::size_t samples;  // characters of the tagged text × 10 (F) or × 20 (M), ÷ speed
    } cases[] = {
        {"Hello", "en", "F1", 1.0f, 150},  // "<en>Hello.</en>"
        {"Hello", "en", "M3", 1.0f, 300},
        {"Hello", "en", "F1", 2.0f, 75},
        {"Hello", "en", "F1", 0.0f, 1500},  // below 0.1 reads as 0.1
        {"  \n ", "en", "F2", 1.0f, 90},    // "<en></en>" still runs every session
        {"caf\u00e9", "fr", "F1", 1.0f, 150},  // "<fr>cafe\u0301.</fr>": code points, not bytes
    };
    for (const Case& c : cases) {
        const std::vector<float> s = synthesize_samples(*engine, c.text, c.lang, voice(c.voice), c.speed);
        ASSERT_EQ(s.size(), c.samples) << c.text << " " << c.voice;
        // Five denoising steps end at (4 + 1) / 5 = 1.0 whatever the noise; the vocoder halves it.
        for (float x : s) ASSERT_EQ(x, 0.5f) << c.text;
    }
}

// The prediction asks for 150 samples but the vocoder delivers fewer; the result is neither padded
// nor refused.
TEST_F(Engine, VocoderOutputShorterThanThePredictionIsKeptWhole) {
    // Has to be written before load_engine, which reads the settings. A frame now covers 2 × 2 = 4
    // samples, and 150 / 4 = 37.5 rounds up to 38 frames.
    write(dir.path() / "onnx/tts.json",
          R"({"ae": {"sample_rate": 160, "base_chunk_size": 2}, "ttl": {"chunk_compress_factor": 2, "latent_dim": 1}})");
    auto engine = load_engine(dir.path());
    // 150 predicted samples, 4 per frame: 38 frames of 2 channels give 76 samples.
    EXPECT_EQ(synthesize_samples(*engine, "Hello", "en", voice("F1"), 1.0f).size(), 76u);
}

// All refusals go through one engine, and the last call shows that none of them spoiled it.
TEST_F(Engine, RefusalsLeaveTheEngineUsable) {
    auto engine = load_engine(dir.path());
    // Language codes are matched exactly at this level; synthesize_wav is the one that accepts
    // "ES".
    EXPECT_EQ(error_of([&] { synthesize_samples(*engine, "Hi", "EN", voice("F1"), 1.0f); }), "unsupported language EN");

    VoiceStyle short_dims = voice("F1");
    short_dims.style_ttl.data.push_back(1.0f);  // three values for a [1, 1, 2] shape
    EXPECT_EQ(error_of([&] { synthesize_samples(*engine, "Hi", "en", short_dims, 1.0f); }),
              "ONNX Runtime: the shape [1, 1, 2] of `style_ttl` does not hold its 3 values");

    VoiceStyle wrong_rank = voice("F1");
    // The product of the dimensions stays 1, so the value count still fits and only the rank is
    // wrong. The test therefore looks just for the prefix and the input's name.
    wrong_rank.style_dp.dims = {1, 1};
    const std::string rank = error_of([&] { synthesize_samples(*engine, "Hi", "en", wrong_rank, 1.0f); });
    EXPECT_TRUE(rank.starts_with("ONNX Runtime: ") && rank.find("style_dp") != std::string::npos) << rank;

    VoiceStyle endless = voice("F1");
    // Large but finite and of the right shape, so the call gets as far as the length check.
    endless.style_dp.data = {1e30f};
    EXPECT_TRUE(error_of([&] { synthesize_samples(*engine, "Hi", "en", endless, 1.0f); })
                    .ends_with("is too long to synthesise at once"));

    // "<en>Hi.</en>" is 12 characters at 10 samples each.
    EXPECT_EQ(synthesize_samples(*engine, "Hi", "en", voice("F1"), 1.0f).size(), 120u);
}

// The replaced model loads without complaint; its empty answer shows up only when synthesis runs
// it.
TEST_F(Engine, DurationWithoutValuesIsAnError) {
    // SetUp has already put a working model there, and copy_file would fail without
    // overwrite_existing.
    fs::copy_file(test_support::speech_model_fixture() / "../faulty/empty_duration.onnx",
                  dir.path() / "onnx/duration_predictor.onnx", fs::copy_options::overwrite_existing);
    auto engine = load_engine(dir.path());
    EXPECT_EQ(error_of([&] { synthesize_samples(*engine, "Hi", "en", voice("F1"), 1.0f); }),
              "ONNX Runtime: the duration predictor answered no values");
}

// Faults are stacked on purpose: vocoder.onnx stays broken to the end, so the later expectations
// also show that tts.json and unicode_indexer.json are reported ahead of a bad model.
TEST_F(Engine, LoadFailuresNameTheFile) {
    const fs::path onnx = dir.path() / "onnx";
    fs::remove(onnx / "vocoder.onnx");
    EXPECT_EQ(error_of([&] { load_engine(dir.path()); }), "ONNX Runtime: " + (onnx / "vocoder.onnx").string() + " does not exist");

    write(onnx / "vocoder.onnx", "not a model");
    const std::string bad = error_of([&] { load_engine(dir.path()); });
    EXPECT_TRUE(bad.starts_with("ONNX Runtime: ")) << bad;

    // A chunk size of 0 is valid JSON but is refused as a setting.
    write(onnx / "tts.json",
          R"({"ae": {"sample_rate": 160, "base_chunk_size": 0}, "ttl": {"chunk_compress_factor": 2, "latent_dim": 1}})");
    EXPECT_TRUE(error_of([&] { load_engine(dir.path()); }).starts_with("bad model file " + (onnx / "tts.json").string() + ": "));

    fs::remove(onnx / "unicode_indexer.json");
    // The good settings must be back first, or their error would hide the missing indexer.
    fs::copy_file(test_support::speech_model_fixture() / "onnx/tts.json", onnx / "tts.json", fs::copy_options::overwrite_existing);
    EXPECT_EQ(error_of([&] { load_engine(dir.path()); }),
              (onnx / "unicode_indexer.json").string() + ": No such file or directory");
}

}  // namespace
}  // namespace vantrel::supertonic
