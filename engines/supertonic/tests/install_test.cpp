// The synthesis entry, the status and marker formats, the verified download and the whole install
// served from 127.0.0.1: the tiny model's files and a runtime archive made of the real library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "speech_model_fixture.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/platform/hash.hpp"
#include "error_of.hpp"
#include "vantrel/supertonic/install.hpp"
#include "vantrel/wav/wav.hpp"

namespace vantrel::supertonic {
namespace {
namespace fs = std::filesystem;
using test_support::FileServer;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;


// Copies the bytes because `off` need not be aligned. It reads in the machine's byte order, which
// on x86-64 is the little-endian order of WAV. The caller must make sure that four bytes exist at
// `off`.
std::uint32_t u32_at(const std::string& b, std::size_t off) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

// Reading and packing the real library happens once per process; later tests share the same string
// by reference.
const std::string& archive_with_runtime() {
    static const std::string a = test_support::runtime_archive(read_file(test_support::test_onnxruntime()));
    return a;
}

// Comparing the dumped text checks key order and number format as well. 0.42f must print as 0.42,
// not as the longer digits of its double value, a whole number keeps its ".0", and infinity, which
// JSON cannot express, becomes null.
TEST(SupertonicStatus, JsonPutsTheKindFirst) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        SupertonicStatus status;
        const char* json;
    } cases[] = {
        {SupertonicStatus::not_installed(), R"({"kind":"not_installed"})"},
        {SupertonicStatus::downloading(1048576, 484206688), R"({"kind":"downloading","downloaded":1048576,"total":484206688})"},
        {SupertonicStatus::downloading(5, std::nullopt), R"({"kind":"downloading","downloaded":5,"total":null})"},
        {SupertonicStatus::ready(0.42f), R"({"kind":"ready","rtf":0.42})"},
        {SupertonicStatus::ready(2.0f), R"({"kind":"ready","rtf":2.0})"},
        {SupertonicStatus::ready(inf), R"({"kind":"ready","rtf":null})"},
        {SupertonicStatus::error("download failed: x"), R"({"kind":"error","message":"download failed: x"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_json(c.status).dump(), c.json);
}

// The model name is not looked at, so "other" still yields its rtf. An absent file, a wrong type,
// an array at the top and cut-off JSON all read as no value instead of throwing.
// 0.30000001192092896 is 0.3f widened to double, so it narrows back to exactly 0.3f.
TEST(InstalledMarker, CountsOnlyANumericRtf) {
    TempDir dir;
    struct Case {
        const char* content;  // null: no file
        std::optional<float> rtf;
    } cases[] = {
        {nullptr, std::nullopt},
        {R"({"model":"supertonic-3","rtf":0.30000001192092896})", 0.3f},
        {R"({"model":"other","rtf":2})", 2.0f},
        {R"({"model":"supertonic-3","rtf":"fast"})", std::nullopt},
        {R"({"model":"supertonic-3","rtf":null})", std::nullopt},
        {R"([{"rtf":1}])", std::nullopt},
        {R"({"rtf":1)", std::nullopt},
    };
    for (const Case& c : cases) {
        // Clears the previous case's file, so that a null case really finds none.
        fs::remove(dir / "installed.json");
        if (c.content) write_file(dir / "installed.json", c.content);
        EXPECT_EQ(read_installed_rtf(dir.path()), c.rtf) << (c.content ? c.content : "(none)");
    }
}

// Length is samples divided by the header's rate: 1600 / 160 = 10 s and 88200 / 44100 = 2 s. The
// result never falls below 0.1: 8 / 160 = 0.05 is raised to it, and empty audio or an unreadable
// header gives the same value.
TEST(InstalledMarker, AudioLengthIsReadAtTheWavsOwnRate) {
    EXPECT_DOUBLE_EQ(wav_audio_seconds(wav::encode_wav(std::vector<float>(1600, 0.1f), 160)), 10.0);
    EXPECT_DOUBLE_EQ(wav_audio_seconds(wav::encode_wav(std::vector<float>(88200, 0.1f), 44100)), 2.0);
    EXPECT_DOUBLE_EQ(wav_audio_seconds(wav::encode_wav(std::vector<float>(8, 0.1f), 160)), 0.1);
    EXPECT_DOUBLE_EQ(wav_audio_seconds(wav::encode_wav({}, 160)), 0.1);
    EXPECT_DOUBLE_EQ(wav_audio_seconds("RIFF"), 0.1);
}

// Only the last extension is swapped; a name without one gets ".part" appended.
TEST(CheckedDownload, PartFileReplacesTheExtension) {
    EXPECT_EQ(checked_part_path("/d/onnx/tts.json"), "/d/onnx/tts.part");
    EXPECT_EQ(checked_part_path("/d/voice_styles/F1.json"), "/d/voice_styles/F1.part");
    EXPECT_EQ(checked_part_path("/d/onnxruntime-archive"), "/d/onnxruntime-archive.part");
}

// Whatever goes wrong, the destination must still hold "old". The new body replaces it only once
// its digest matches.
TEST(CheckedDownload, FailuresKeepTheOldFileAndLeaveNoPart) {
    FileServer server;
    const std::string body = "{\"new\": true}";
    server.put("/tts.json", body);
    std::string dead;
    {
        // The server stops at the end of this block, leaving an address where nothing listens, for
        // the case of a failed connection.
        FileServer gone;
        dead = gone.url("/tts.json");
    }
    TempDir dir;
    const fs::path dest = dir / "onnx/tts.json";
    const std::string digest = platform::sha256_hex(body);
    // A pin in capitals must be accepted, so digests are compared without regard to case.
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // It has the length of a real digest, so the refusal comes from the comparison. The message
    // repeats the pin as given and shows the computed digest in lower case.
    const std::string wrong(64, 'A');
    struct Case {
        std::string url, sha256, error;  // error empty: the download is taken
    } cases[] = {
        {server.url("/missing.json"), digest, "download failed: HTTP 404 Not Found"},
        {server.url("/tts.json"), wrong, "integrity check failed: expected SHA-256 " + wrong + ", got " + digest},
        {dead, digest, "download failed: "},
        {server.url("/tts.json"), upper, ""},
    };
    for (const Case& c : cases) {
        fs::create_directories(dest.parent_path());
        write_file(dest, "old");
        std::vector<std::uint64_t> seen;
        const std::string err = error_of<InstallError>(
            [&] { download_checked(c.url, dest, c.sha256, [&](std::uint64_t n) { seen.push_back(n); }); });
        if (c.error.empty()) {
            EXPECT_EQ(err, "(no error)");
            EXPECT_EQ(read_file(dest), body);
            // Progress reports the running total, not the size of each piece, so the last value is
            // the whole body.
            EXPECT_EQ(seen.back(), body.size());
        } else {
            EXPECT_TRUE(err.starts_with(c.error)) << err;
            EXPECT_EQ(read_file(dest), "old");
        }
        EXPECT_EQ(fs::directory_iterator(dest.parent_path())->path().filename(), "tts.json") << c.url;
    }
    // A bare file name has no parent directory and is refused.
    EXPECT_EQ(error_of<InstallError>([&] { download_checked(server.url("/tts.json"), "tts.json", digest, {}); }),
              "bad destination");
}

// Serves the model files and the runtime archive locally. Tests provoke failures by replacing a
// served body or editing `descriptor`, then calling provision(), which installs into `dir`.
class Install : public ::testing::Test {
protected:
    void SetUp() override {
        // Goes through text so that the descriptor passes the same parsing and checks as one read
        // from a file.
        descriptor = parse_model_descriptor(test_support::serve_speech_model(server, archive_with_runtime()).dump(),
                                            "/descriptor.json");
    }
    // Returns the measured rtf. Without a `statuses` vector the reports are dropped.
    float provision(std::vector<SupertonicStatus>* statuses = nullptr) {
        return provision_supertonic(dir.path(), descriptor, [&](const SupertonicStatus& s) {
            if (statuses) statuses->push_back(s);
        });
    }
    // Leaves out the archive, which is served outside /model/. The server's log keeps growing
    // within a test, so counts after a second install include the first.
    std::vector<std::string> model_requests() {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            if (r.starts_with("/model/")) out.push_back(r);
        return out;
    }
    FileServer server;
    TempDir dir{"vantrel-speech-install"};
    ModelDescriptor descriptor;
};

// Progress runs over the whole install, from 0 to the descriptor's total, and may not step back
// when one file ends and the next begins.
TEST_F(Install, DownloadsVerifiesExtractsMeasuresAndMarks) {
    std::vector<SupertonicStatus> statuses;
    const float rtf = provision(&statuses);
    EXPECT_GT(rtf, 0.0f);
    const std::uint64_t total = descriptor.total();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), SupertonicStatus::downloading(0, total));
    EXPECT_EQ(statuses.back(), SupertonicStatus::downloading(total, total));
    for (std::size_t i = 1; i < statuses.size(); ++i) EXPECT_GE(statuses[i].downloaded, statuses[i - 1].downloaded);

    EXPECT_EQ(model_requests().size(), 16u);
    for (const ModelFile& f : descriptor.files) EXPECT_EQ(platform::sha256_file_hex(dir / f.path), f.sha256) << f.path;
    EXPECT_TRUE(fs::is_regular_file(dir / "libonnxruntime.so"));
    // The library must be a real file, since the archive it came from is deleted.
    EXPECT_FALSE(fs::is_symlink(dir / "libonnxruntime.so"));
    EXPECT_FALSE(fs::exists(dir / "onnxruntime-archive"));
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        EXPECT_NE(e.path().extension(), ".part") << e.path();
    // The marker holds the float widened to double, which is why reading it back below gives
    // exactly the same float.
    EXPECT_EQ(read_file(dir / "installed.json"),
              "{\"model\":\"supertonic-3\",\"rtf\":" + nlohmann::json(static_cast<double>(rtf)).dump() + "}");
    EXPECT_EQ(read_installed_rtf(dir.path()), rtf);

    // Over a complete install only the archive is fetched again; a file changed on disk is
    // fetched again too.
    write_file(dir / "voice_styles/M2.json", "{}");
    std::vector<SupertonicStatus> again;
    provision(&again);
    // The 16 requests of the first install plus one for the damaged M2.json; the 15 intact files
    // pass their digest check and are not requested.
    EXPECT_EQ(model_requests().size(), 17u);
    EXPECT_EQ(model_requests().back(), "/model/voice_styles/M2.json");
    // Files already in place count towards progress, so a run that fetches little still ends at
    // the full total.
    EXPECT_EQ(again.back(), SupertonicStatus::downloading(total, total));

    SupertonicState state;
    const std::string wav = synthesize_wav(dir.path(), state, "Hello", "en", "F1", 1.0f);
    // A 44-byte header, then 150 samples of two bytes each.
    EXPECT_EQ(wav.size(), 44u + 2 * 150);
}

// Model files are installed before the archive, so a bad archive leaves them in place for the next
// attempt. The marker is absent after both failures.
TEST_F(Install, FailuresKeepWhatWasVerified) {
    server.put("/runtime.tgz", "");  // not the pinned bytes
    const std::string err = error_of<InstallError>([&] { provision(); });
    EXPECT_TRUE(err.starts_with("integrity check failed: expected SHA-256 " + descriptor.runtime_sha256)) << err;
    EXPECT_TRUE(fs::is_regular_file(dir / "voice_styles/M5.json"));
    EXPECT_FALSE(fs::exists(dir / "onnxruntime-archive.part"));
    EXPECT_FALSE(fs::exists(dir / "installed.json"));

    // An archive without the library's entry stays for a look; nothing is marked installed.
    const std::string other = test_support::runtime_archive("x", "onnxruntime-linux-x64-1.31.1/lib/other.so");
    server.put("/runtime.tgz", other);
    // The pin is moved to the new archive so that the digest check passes and the failure comes
    // from extraction.
    descriptor.runtime_sha256 = platform::sha256_hex(other);
    EXPECT_EQ(error_of<InstallError>([&] { provision(); }),
              "onnxruntime-linux-x64-1.31.1/lib/libonnxruntime.so.1.31.1 not found in the ONNX Runtime archive");
    EXPECT_TRUE(fs::exists(dir / "onnxruntime-archive"));
    EXPECT_FALSE(fs::exists(dir / "installed.json"));
    // Still 16 after two attempts: the second one reused every model file.
    EXPECT_EQ(model_requests().size(), 16u);
}

// One missing pin is enough to refuse the install, before the first status and the first request.
TEST_F(Install, UnpinnedDescriptorDownloadsNothing) {
    descriptor.files[3].sha256.clear();
    std::vector<SupertonicStatus> statuses;
    EXPECT_EQ(error_of<InstallError>([&] { provision(&statuses); }), "the natural voices are not pinned in this build");
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(server.requests().empty());
}

// Position matters as well as presence. The message counts files from 1 and names the first one
// out of place.
TEST(ModelDescriptorFile, MustListTheSixteenPathsInOrder) {
    FileServer server;
    nlohmann::json d = test_support::serve_speech_model(server, "archive");
    EXPECT_EQ(parse_model_descriptor(d.dump(), "/d.json").files[15].path, "voice_styles/M5.json");
    std::swap(d["files"][0], d["files"][1]);
    EXPECT_EQ(error_of([&] { parse_model_descriptor(d.dump(), "/d.json"); }),
              "bad model file /d.json: file 1 must be onnx/duration_predictor.onnx, not onnx/text_encoder.onnx");
    // After the removal the second entry is out of place too, yet the count is what gets reported,
    // so the count is checked first.
    d["files"].erase(0);
    EXPECT_EQ(error_of([&] { parse_model_descriptor(d.dump(), "/d.json"); }), "bad model file /d.json: expected 16 files");
}

// Cases carry several faults at once, and the message shows which check comes first: "f1" with
// zh-Hans reports the voice, M4 with zh-Hans its missing file. Regional tags, underscores and
// capitals all lead to "es".
TEST(SynthesisEntry, ChecksTheVoiceThenItsStyleThenTheLanguage) {
    TempDir dir{"vantrel-speech"};
    test_support::install_speech_model(dir.path());
    fs::remove(dir / "voice_styles/M4.json");
    // Shared by all cases, so the engine loaded by the first, failing call serves the rest.
    SupertonicState state;
    struct Case {
        const char* voice;
        const char* lang;
        std::string error;  // empty: speaks
    } cases[] = {
        {"f1", "zh-Hans", "unknown voice f1"},
        {"M4", "zh-Hans", (dir / "voice_styles/M4.json").string() + ": No such file or directory"},
        {"F1", "zh-Hans", "Supertonic does not read zh-Hans"},
        {"F1", "", "Supertonic does not read "},
        {"F1", "es-MX", ""},
        {"F1", "es_mx", ""},
        {"F1", "ES", ""},
    };
    for (const Case& c : cases) {
        const std::string err = error_of([&] { synthesize_wav(dir.path(), state, "Hola", c.lang, c.voice, 1.0f); });
        EXPECT_EQ(err, c.error.empty() ? "(no error)" : c.error) << c.voice << " " << c.lang;
        EXPECT_TRUE(state.engine) << "the engine is loaded before the voice is looked at";
    }
    // "<es>Hola.</es>": 14 characters at 10 samples each, 160 Hz, every sample 0.5.
    const std::string wav = synthesize_wav(dir.path(), state, "Hola", "es", "F1", 1.0f);
    ASSERT_EQ(wav.size(), 44u + 2 * 140);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // Bytes 24 to 27 of a WAV header hold the sample rate.
    EXPECT_EQ(u32_at(wav, 24), 160u);
    std::int16_t first = 0;
    std::memcpy(&first, wav.data() + 44, 2);
    // 0.5 × 32767 = 16383.5, and the fraction is cut off rather than rounded up.
    EXPECT_EQ(first, 16383);

    // Forces a new load; with the engine still held, removing the vocoder file would not be
    // noticed.
    state.engine.reset();
    fs::remove(dir / "onnx/vocoder.onnx");
    EXPECT_TRUE(error_of([&] { synthesize_wav(dir.path(), state, "Hola", "es", "f1", 1.0f); }).starts_with("ONNX Runtime: "))
        << "a failed load wins over an unknown voice";
    // A failed load leaves the state empty instead of holding a half-made engine.
    EXPECT_FALSE(state.engine);
}

}  // namespace
}  // namespace vantrel::supertonic
