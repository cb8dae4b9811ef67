#pragma once
// The neural voices on the writer's machine: the state shared by the commands (the loaded engine,
// the last status, the running install), the one synthesis entry that turns a text into WAV
// bytes, and the install: sixteen model files and the ONNX Runtime archive, each verified against
// its pinned SHA-256, the library taken out of the archive, a test synthesis that measures the
// real-time factor, and the marker installed.json.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vantrel/supertonic/supertonic.hpp"

namespace vantrel::supertonic {

/// What the front-end is told about the install.
struct SupertonicStatus {
    enum class Kind { NotInstalled, Downloading, Ready, Error };
    Kind kind = Kind::NotInstalled;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    float rtf = 0;
    std::string message;

    static SupertonicStatus not_installed() { return {}; }
    static SupertonicStatus downloading(std::uint64_t done, std::optional<std::uint64_t> total) {
        return {Kind::Downloading, done, total, 0, {}};
    }
    static SupertonicStatus ready(float rtf) { return {Kind::Ready, 0, std::nullopt, rtf, {}}; }
    static SupertonicStatus error(std::string message) { return {Kind::Error, 0, std::nullopt, 0, std::move(message)}; }
    bool operator==(const SupertonicStatus&) const = default;
};

/// {"kind": …} followed by the variant's fields ("downloaded", "total"; "rtf" as the shortest
/// decimal of the 32-bit value, null when not finite; "message").
nlohmann::ordered_json to_json(const SupertonicStatus& status);

/// The managed state of the neural voices. `engine` is loaded by the first synthesis and held
/// locked for a whole synthesis; `status` is the last status recorded in this run; `installing`
/// is set, by the one compare-and-set that admits an install, for as long as that install runs.
struct SupertonicState {
    std::mutex engine_mu;
    std::unique_ptr<Engine> engine;
    std::mutex status_mu;
    std::optional<SupertonicStatus> status;
    std::atomic<bool> installing{false};
};

/// The one way to speak with the neural voices: loads the engine into `state` when it has none,
/// checks the voice (exactly one of kVoiceIds: "unknown voice <v>"), reads its style file, reduces
/// `lang` to its lower-cased primary subtag ("Supertonic does not read <lang>" when unsupported),
/// synthesises under the engine lock ("the voice model is not loaded" when an uninstall took the
/// engine meanwhile) and answers the WAV file. Throws SupertonicError. Safe from several threads;
/// syntheses on one state run one at a time.
std::string synthesize_wav(const std::filesystem::path& data_folder, SupertonicState& state, std::string_view text,
                           std::string_view lang, std::string_view voice, float speed);

/// The rtf of installed.json when it is an object with a numeric "rtf"; none otherwise.
std::optional<float> read_installed_rtf(const std::filesystem::path& data_folder);

/// One file to download: its path in the data folder, its size (for progress) and its digest.
struct ModelFile {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
};

/// Where the model and the runtime come from.
struct ModelDescriptor {
    std::string base;              // the model files' location; a file is base + "/" + path
    std::vector<ModelFile> files;  // the sixteen files, in download order
    std::string runtime_url;
    std::uint64_t runtime_size = 0;
    std::string runtime_sha256;
    /// The download total: the sixteen sizes and the archive's.
    std::uint64_t total() const;
};

/// The sixteen model paths, in download order.
extern const std::array<std::string_view, 16> kModelPaths;
/// The library's entry in the runtime archive.
inline constexpr std::string_view kRuntimeEntry = "onnxruntime-linux-x64-1.31.1/lib/libonnxruntime.so.1.31.1";
/// The sentence the install speaks to measure this machine's speed.
inline constexpr std::string_view kTestSentence =
    "Hoy escuchamos una prueba corta de lectura natural, con calma y claridad aqu\u00ed.";

/// The descriptor this build pins, or the one of the file that VANTREL_SPEECH_MODEL_DESCRIPTOR
/// names (read on every call). Throws SupertonicError(BadModelFile) naming that file when it
/// cannot be read or does not describe the sixteen paths in order.
ModelDescriptor model_descriptor();
/// Reads a descriptor file's text (see model_descriptor).
ModelDescriptor parse_model_descriptor(std::string_view text, const std::filesystem::path& path);

/// Why an install ended; what() is the text the status shows.
class InstallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Downloads `url` into `destination` through "<destination without extension>.part", verifying
/// the bytes against `sha256` (ASCII case ignored) before the rename. Failures, word for word:
/// "bad destination", "download failed: <cause>", "download failed: HTTP <code> <reason>",
/// "download interrupted: <cause>", "integrity check failed: expected SHA-256 <pinned>, got
/// <actual>", or the system's own text for a file error. No part file survives a failure; the
/// destination is replaced only by verified bytes.
void download_checked(const std::string& url, const std::filesystem::path& destination, const std::string& sha256,
                      const std::function<void(std::uint64_t)>& progress);

/// The part file of a destination: its extension replaced by "part" ("onnx/tts.json" ->
/// "onnx/tts.part"), ".part" appended when it has none.
std::filesystem::path checked_part_path(const std::filesystem::path& destination);

/// Runs the install in `data_folder`: every file that does not already have its digest is
/// downloaded, then the archive; the library is written, a test synthesis on a state of its own
/// measures rtf, and installed.json is written last. `on_status` receives every progress record.
/// Answers rtf; throws InstallError with the message the status shows.
float provision_supertonic(const std::filesystem::path& data_folder, const ModelDescriptor& descriptor,
                           const std::function<void(const SupertonicStatus&)>& on_status);

/// Takes the library out of the archive, deletes the archive, runs the test synthesis and answers
/// rtf = elapsed seconds ÷ seconds of audio (at least 0.1), the audio's length read at the
/// sample rate of the WAV's header. Throws InstallError.
float finish_supertonic_install(const std::filesystem::path& archive, const std::filesystem::path& library,
                                const std::filesystem::path& data_folder);

/// Seconds of audio in a synthesised WAV: the samples after its 44-byte header at the sample rate
/// its header states, and at least 0.1.
double wav_audio_seconds(std::string_view wav);

/// Deletes installed.json, onnx/, voice_styles/ and the library; failures are skipped.
void remove_installed_files(const std::filesystem::path& data_folder);

}  // namespace vantrel::supertonic
