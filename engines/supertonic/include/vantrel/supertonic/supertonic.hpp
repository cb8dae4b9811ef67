#pragma once
// The on-device neural voices: the model's files (configuration, code-point table, voice styles),
// the engine that holds the four ONNX Runtime sessions, text preparation and the synthesis that
// turns one text into mono float samples. ONNX Runtime is loaded at run time from the data
// folder's libonnxruntime.so, by absolute path, once per process.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::supertonic {

/// The error of the engine and the synthesis; what() is the text the callers answer.
class SupertonicError : public std::runtime_error {
public:
    enum class Kind {
        OnnxRuntime,          // "ONNX Runtime: <message>"
        File,                 // "<path>: <os error>"
        BadModelFile,         // "bad model file <path>: <reader's message>"
        UnsupportedLanguage,  // "unsupported language <code>"
        Refused,              // a request the voices cannot take (unknown voice, language, no engine)
    };
    SupertonicError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    static SupertonicError onnx(const std::string& message) { return {Kind::OnnxRuntime, "ONNX Runtime: " + message}; }
    static SupertonicError file(const std::filesystem::path& path, const std::string& os_error) {
        return {Kind::File, path.string() + ": " + os_error};
    }
    static SupertonicError bad_model_file(const std::filesystem::path& path, const std::string& message) {
        return {Kind::BadModelFile, "bad model file " + path.string() + ": " + message};
    }
    static SupertonicError unsupported_language(std::string_view code) {
        return {Kind::UnsupportedLanguage, "unsupported language " + std::string(code)};
    }
    static SupertonicError refused(const std::string& text) { return {Kind::Refused, text}; }

private:
    Kind kind_;
};

/// The voices, in their order.
inline constexpr std::array<std::string_view, 10> kVoiceIds = {"F1", "F2", "F3", "F4", "F5",
                                                               "M1", "M2", "M3", "M4", "M5"};
/// The languages the model reads, in their order.
inline constexpr std::array<std::string_view, 31> kSupportedLanguages = {
    "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
    "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi"};

bool is_voice_id(std::string_view voice);
bool is_supported_language(std::string_view code);

/// onnx/tts.json: the framing of the autoencoder and the text-to-latent stage.
struct Config {
    std::uint32_t sample_rate = 0;
    std::uint64_t base_chunk_size = 0;
    std::uint64_t chunk_compress_factor = 0;
    std::uint64_t latent_dim = 0;
};

/// One conditioning tensor of a voice: its shape and its values, flattened in row-major order.
struct StyleComponent {
    std::vector<std::uint64_t> dims;
    std::vector<float> data;
};

/// voice_styles/<voice>.json.
struct VoiceStyle {
    StyleComponent style_ttl;
    StyleComponent style_dp;
};

// Strict readers of the three JSON files. Known keys must appear exactly once, unknown keys are
// skipped at any depth, unsigned fields take only integers in their range, nothing may follow the
// value. Each throws SupertonicError(BadModelFile) naming `path` and the problem's line and column.
Config parse_config(std::string_view text, const std::filesystem::path& path);
std::vector<std::int64_t> parse_indexer(std::string_view text, const std::filesystem::path& path);
VoiceStyle parse_voice_style(std::string_view text, const std::filesystem::path& path);

// The same, reading the file first; an unreadable file throws SupertonicError(File).
Config read_config(const std::filesystem::path& path);
std::vector<std::int64_t> read_indexer(const std::filesystem::path& path);
VoiceStyle read_voice_style(const std::filesystem::path& path);

/// The text as the model reads it: NFKD, the character replacements and removals, white space
/// collapsed and trimmed, no space before punctuation, doubled quotes collapsed, a full stop
/// added when the text ends without closing punctuation, and wrapped as "<lang>…</lang>".
/// Never fails; ill-formed UTF-8 reads as U+FFFD.
std::string preprocess_text(std::string_view text, std::string_view lang);

/// Token ids of a prepared text: the indexer's entry at each character's code point, -1 past its
/// end.
std::vector<std::int64_t> token_ids(std::string_view prepared, const std::vector<std::int64_t>& indexer);

/// The lengths of one synthesis.
struct Lengths {
    std::uint64_t wav_len = 0;     // samples kept from the vocoder
    std::uint64_t latent_len = 0;  // L, latent frames (at least 1)
    std::uint64_t channels = 0;    // C
};
/// wav_len = sample_rate × (duration ÷ max(speed, 0.1)) in float arithmetic, truncated and
/// saturated (NaN speed counts as 0.1; negative or NaN results give 0); L = ceil(wav_len ÷ chunk)
/// and at least 1; C = latent_dim × chunk_compress_factor. The configuration must have passed
/// the engine load's checks (no zero chunk, no overflow).
Lengths compute_lengths(const Config& config, float duration, float speed);

/// The most latent values (C × L) one synthesis may ask for; a longer prediction is refused.
inline constexpr std::uint64_t kMaxLatentValues = std::uint64_t{1} << 26;

/// `count` standard-normal floats (Box–Muller, cosine branch) from this thread's generator, which
/// is seeded from the system once per thread.
std::vector<float> generate_noise(std::size_t count);

/// The loaded model: configuration, code-point table and the four sessions, released when the
/// engine goes. One synthesis at a time (the caller's lock).
class Engine {
public:
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    const Config& config() const noexcept;
    const std::vector<std::int64_t>& indexer() const noexcept;
    /// The inputs each session declares, in the models' load order.
    const std::vector<std::vector<std::string>>& session_inputs() const noexcept;

    struct Impl;
    explicit Engine(std::unique_ptr<Impl> impl);
    Impl& impl() noexcept { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

/// The path of the runtime library inside a data folder.
std::filesystem::path runtime_library_path(const std::filesystem::path& data_folder);

/// Loads the engine from `data_folder` (onnx/tts.json, onnx/unicode_indexer.json and the four
/// models). The first call of the process loads ONNX Runtime from the folder's library and
/// creates the process's environment; its outcome is kept for the life of the process, except
/// that a library file that does not exist yet is not held against later loads. Throws
/// SupertonicError; nothing is kept from a failed load. Safe from several threads.
std::unique_ptr<Engine> load_engine(const std::filesystem::path& data_folder);

/// The version the loaded runtime reports, or none before a successful initialisation.
std::optional<std::string> runtime_version();

/// Speaks one prepared unit of text: language check (exact, one of kSupportedLanguages), text
/// preparation, token ids, the seven session runs, and the vocoder's samples cut to the predicted
/// length. Throws SupertonicError (UnsupportedLanguage before any work, OnnxRuntime for every
/// failure of the runtime or of a tensor's shape). The engine stays usable after a failure.
std::vector<float> synthesize_samples(Engine& engine, std::string_view text, std::string_view lang,
                                      const VoiceStyle& style, float speed);

}  // namespace vantrel::supertonic
