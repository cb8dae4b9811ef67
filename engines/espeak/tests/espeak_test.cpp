// The system voices: the voice choice, the rate, and sentences synthesised in this process and in
// worker processes, checked against the eSpeak NG program itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/espeak/espeak.hpp"
#include "vantrel/wav/wav.hpp"

using namespace vantrel::espeak;
using vantrel::test_support::read_file;
using vantrel::test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// The sample data of a WAV without the silence after the speech.
std::string trimmed_samples(const std::string& file) {
    auto chunks = vantrel::wav::parse_wav_chunks(file);
    EXPECT_TRUE(chunks.has_value());
    if (!chunks) return {};
    std::string_view d = chunks->data;
    while (d.size() >= 2 && d[d.size() - 1] == 0 && d[d.size() - 2] == 0) d.remove_suffix(2);
    return std::string(d);
}

// What the eSpeak NG program makes of `text` (given on its standard input) in a new process.
std::string program_wav(const fs::path& work, const std::string& text, const std::string& voice, int wpm) {
    vantrel::test_support::write_file(work / "in.txt", text);
    const std::string cmd = "espeak-ng -v " + voice + " -s " + std::to_string(wpm) + " -w " + (work / "ref.wav").string() +
                            " --stdin < " + (work / "in.txt").string();
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read_file(work / "ref.wav");
}

}  // namespace

TEST(ChooseVoice, NameThenNameWithMoreThenLanguageThenTheDefault) {
    const std::vector<Voice> voices{{"Afrikaans", "af", "gmw/af"},
                                    {"English (Great Britain)", "en-gb", "gmw/en"},
                                    {"English (America)", "en-us", "gmw/en-US"},
                                    {"Portuguese (Brazil)", "pt-br", "roa/pt-BR"},
                                    {"Spanish (Spain)", "ES", "roa/es"}};
    const struct {
        std::optional<std::string> name;
        std::string lang;
        std::optional<std::size_t> want;
    } cases[] = {
        {"English (America)", "es", 2},
        {"English (America) premium", "", 2},  // the name, a blank, more
        {"English (America)X", "pt", 3},       // no blank: the language decides
        {"english (america)", "de", 1},        // names match case-sensitively; no German: the default
        {std::nullopt, "pt_BR", 3},
        {std::nullopt, "EN-au", 1},
        {std::nullopt, "es-MX", 4},  // upper-case voice tags match too
        {std::nullopt, "", 0},       // the empty subtag matches the first voice
        {std::nullopt, "-x", 0},
        {"Nobody", "zz", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_voice(voices, c.name, c.lang), c.want) << c.name.value_or("(none)") << " / " << c.lang;
}

TEST(ChooseVoice, TheRegionOfTheLanguageChoosesAndABareLanguageTakesItsStandardVoice) {
    // In the engine's own order: a language's regions alphabetically.
    const std::vector<Voice> voices{{"English (Caribbean)", "en-029", "gmw/en-029"},
                                    {"English (Great Britain)", "en-gb", "gmw/en"},
                                    {"English (Scotland)", "en-gb-scotland", "gmw/en-GB-scotland"},
                                    {"English (America)", "en-us", "gmw/en-US"},
                                    {"French (Belgium)", "fr-be", "roa/fr-BE"},
                                    {"French (France)", "fr-fr", "roa/fr"},
                                    {"Spanish (Spain)", "es", "roa/es"},
                                    {"Spanish (Latin America)", "es-419", "roa/es-419"}};
    const struct {
        std::string lang;
        std::size_t want;
    } cases[] = {
        {"en", 1},          {"en-GB", 1}, {"en_US.UTF-8", 3}, {"en-US", 3}, {"en-029", 0}, {"en-AU", 1},
        {"en-gb-scotland", 2}, {"fr", 5},  {"fr-BE", 4},       {"es", 6},    {"es-ES", 6},  {"es-419", 7},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_voice(voices, std::nullopt, c.lang), c.want) << c.lang;
    EXPECT_EQ(choose_voice({{"Afrikaans", "af", "gmw/af"}}, std::nullopt, "zz"), std::nullopt);
}

TEST(WordsPerMinute, RateIsClampedThenScaled) {
    const std::pair<double, int> cases[] = {{1.0, 175}, {0.2, 88}, {0.5, 88}, {8.0, 1050}, {6.0, 1050}, {1.5, 263}, {NAN, 175}};
    for (auto [rate, wpm] : cases) EXPECT_EQ(words_per_minute(rate), wpm) << rate;
}

TEST(SystemVoices, ListedInTheLibrarysOrderWithNameAndFirstLanguage) {
    const auto voices = list_voices();
    ASSERT_FALSE(voices.empty());
    auto find = [&](const std::string& name) {
        return std::find_if(voices.begin(), voices.end(), [&](const Voice& v) { return v.name == name; });
    };
    ASSERT_NE(find("English (Great Britain)"), voices.end());
    EXPECT_EQ(find("English (Great Britain)")->lang, "en-gb");
    ASSERT_NE(find("English (America)"), voices.end());
    EXPECT_EQ(find("English (America)")->identifier, "gmw/en-US");
}

TEST(SystemVoices, ASentenceSoundsAsTheEspeakProgramSaysIt) {
    TempDir dir{"vantrel-espeak"};
    const std::string text = "-v The quick brown fox, it said, jumps over the lazy dog.";
    const std::string ours = synthesize_wav(text, "gmw/en-US", 263);
    auto chunks = vantrel::wav::parse_wav_chunks(ours);
    ASSERT_TRUE(chunks);
    EXPECT_EQ(chunks->fmt, vantrel::wav::encode_wav({}, 22050).substr(20, 16));
    EXPECT_GT(chunks->data.size(), 22050u);  // more than half a second of speech
    // The text goes to the program on its standard input, so its leading "-v" is text there too.
    EXPECT_EQ(trimmed_samples(ours), trimmed_samples(program_wav(dir.path(), text, "gmw/en-US", 263)));
}

TEST(SpeechWorkers, SentencesComeBackInReadingOrder) {
    TempDir dir{"vantrel-espeak-workers"};
    const std::vector<std::string> sentences{"One.", "Two is a little longer.", "Three.", "", "Cinco, seis."};
    std::vector<std::size_t> order;
    std::vector<std::string> got;
    // One worker per sentence: each is its worker's first, as in a new eSpeak NG process.
    synthesize_in_workers(VANTREL_SPEECH_WORKER, sentences, "roa/es", 175, 5, [&](std::size_t i, std::string wav) {
        order.push_back(i);
        got.push_back(std::move(wav));
        return true;
    });
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        if (sentences[i].empty()) continue;  // the program reads nothing then; the worker answers a WAV all the same
        EXPECT_TRUE(trimmed_samples(got[i]) == trimmed_samples(program_wav(dir.path(), sentences[i], "roa/es", 175)))
            << "sentence " << i;
    }
    EXPECT_TRUE(vantrel::wav::parse_wav_chunks(got[3]));

    // Fewer workers than sentences: still every sentence, in order, each a WAV of the same format.
    order.clear();
    synthesize_in_workers(VANTREL_SPEECH_WORKER, sentences, "roa/es", 175, 2, [&](std::size_t i, std::string wav) {
        order.push_back(i);
        auto c = vantrel::wav::parse_wav_chunks(wav);
        EXPECT_TRUE(c && c->fmt == vantrel::wav::parse_wav_chunks(got[0])->fmt) << i;
        return true;
    });
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));

    // Stopping after the second sentence hands over no third.
    order.clear();
    synthesize_in_workers(VANTREL_SPEECH_WORKER, sentences, "roa/es", 175, 2, [&](std::size_t i, std::string) {
        order.push_back(i);
        return i < 1;
    });
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1}));

    EXPECT_THROW(synthesize_in_workers("/nonexistent/worker", sentences, "roa/es", 175, 2,
                                       [](std::size_t, std::string) { return true; }),
                 SpeechError);
    try {
        synthesize_in_workers(VANTREL_SPEECH_WORKER, sentences, "xx/none", 175, 2, [](std::size_t, std::string) { return true; });
        ADD_FAILURE() << "an unknown voice file synthesised";
    } catch (const SpeechError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("speech engine: cannot use the voice xx/none")) << e.what();
    }
}

// The worker is found beside the program in a build tree, and among the prefix's helper programs
// where a package installs it (the program in <prefix>/bin, the worker in <prefix>/libexec/vantrel).
TEST(SpeechWorkers, TheWorkerIsFoundBesideTheProgramOrInTheInstalledHelpers) {
    TempDir dir{"vantrel-espeak-worker"};
    namespace fs = std::filesystem;
    auto touch = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
    };
    const fs::path build_exe = dir / "build/bin/vantrel";
    touch(dir / "build/bin/vantrel-speech-worker");
    EXPECT_EQ(vantrel::espeak::worker_path_for_executable(build_exe), dir / "build/bin/vantrel-speech-worker");
    const fs::path installed_exe = dir / "usr/bin/vantrel";
    touch(dir / "usr/libexec/vantrel/vantrel-speech-worker");
    EXPECT_EQ(vantrel::espeak::worker_path_for_executable(installed_exe),
              dir / "usr/libexec/vantrel/vantrel-speech-worker");
    // A test program of a build tree, one folder beside bin/.
    EXPECT_EQ(vantrel::espeak::worker_path_for_executable(dir / "build/tests/vantrel_espeak_test"),
              dir / "build/bin/vantrel-speech-worker");
}
