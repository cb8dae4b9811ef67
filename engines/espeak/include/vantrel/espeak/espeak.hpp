#pragma once
// The system voices (eSpeak NG): the voice list, the choice of a voice for a name and a language,
// the speaking rate, and one WAV file per sentence. The library keeps one voice and one output
// callback per process, so the process's own calls are serialised, and an export synthesises its
// sentences in worker processes side by side.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::espeak {

/// A failure of the speech engine; what() starts with "speech engine: ".
class SpeechError : public std::runtime_error {
public:
    explicit SpeechError(const std::string& detail) : std::runtime_error("speech engine: " + detail) {}
};

struct Voice {
    std::string name;        // display name, "English (America)"
    std::string lang;        // the voice's first language, "en-us"
    std::string identifier;  // its voice file, "gmw/en-US"
    bool operator==(const Voice&) const = default;
};

/// The voice set when neither a name nor a language chooses one.
inline constexpr const char* kDefaultVoiceName = "English (Great Britain)";

/// Every installed voice in the library's order. Throws SpeechError. Thread-safe.
std::vector<Voice> list_voices();

/// The index of the voice for `name` and `lang`: the voice whose name equals `name`, or the first
/// whose name followed by one blank starts `name`; else the voice of exactly the language and
/// region of `lang` ("en_US.UTF-8" is "en-us"), else the language's standard voice (British
/// English, French of France, else the voice of the bare language); else the first whose
/// lower-cased language starts with the primary subtag of `lang` (empty matches any); else the
/// voice named kDefaultVoiceName; else none.
std::optional<std::size_t> choose_voice(const std::vector<Voice>& voices, const std::optional<std::string>& name,
                                        const std::string& lang);

/// Words per minute for a speaking rate (1 = normal): round(175 × rate clamped to 0.5..6).
int words_per_minute(double rate);

/// One sentence as a 22,050 Hz mono 16-bit WAV, synthesised in this process with the voice file
/// `identifier` at `wpm`. The text is plain UTF-8 (never markup). Throws SpeechError. Thread-safe
/// (serialised with the process's other calls).
std::string synthesize_wav(const std::string& text, const std::string& identifier, int wpm);

/// Synthesises `sentences` in up to `workers` copies of the worker program `worker` (the text
/// travels through pipes), and hands each sentence's WAV to `on_sentence` in reading order. A
/// false answer from `on_sentence` stops the work (the workers are ended). Throws SpeechError
/// when a worker cannot start, fails or ends early.
void synthesize_in_workers(const std::filesystem::path& worker, const std::vector<std::string>& sentences,
                           const std::string& identifier, int wpm, unsigned workers,
                           const std::function<bool(std::size_t index, std::string wav)>& on_sentence);

/// The worker program's body: reads its job from standard input, writes each sentence's result
/// to standard output. Answers the exit status.
int worker_main();

/// The worker program "vantrel-speech-worker" beside the running executable, else in
/// `libexec/vantrel` of the executable's prefix (an installed copy), else in the bin folder beside
/// the executable's folder (as in a build tree).
std::filesystem::path default_worker_path();
/// The same search from a given executable path (tests); an empty path searches from the
/// current folder.
std::filesystem::path worker_path_for_executable(const std::filesystem::path& exe);

}  // namespace vantrel::espeak
