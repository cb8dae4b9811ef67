#pragma once
// WAV files as read-aloud makes and joins them. A synthesised sentence is a canonical 44-byte-header
// PCM16 mono file; the join copies the first file's format chunk and puts 300 ms of silence
// between the sentences' sample data. Every function here is pure and safe from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::wav {

/// Why a WAV could not be made or joined. what() is the text the callers answer.
class WavError : public std::runtime_error {
public:
    enum class Kind {
        Empty,          // "nothing to export"
        NotWav,         // "the speech engine returned audio that is not WAV"
        FormatChanged,  // "the speech engine changed audio format between sentences"
        BadFormat,      // a format chunk too short to give a byte rate and block alignment
        TooLarge,       // the sizes do not fit the file's 32-bit fields
        Io,             // "I/O error writing <path>: <os error>"
    };
    WavError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    static WavError empty();
    static WavError not_wav();
    static WavError format_changed();

private:
    Kind kind_;
};

/// The largest number of samples encode_wav accepts: the RIFF size (36 + 2 per sample) must fit
/// 32 bits.
inline constexpr std::uint64_t kMaxEncodedSamples = (0xFFFFFFFFull - 36) / 2;

/// The complete canonical WAV (44-byte header, 16-bit signed PCM, one channel) of `samples` at
/// `sample_rate`. Each sample is clamped to [-1, 1], scaled by 32767 in float arithmetic and
/// truncated toward zero; NaN becomes 0. Throws WavError(TooLarge) beyond kMaxEncodedSamples.
std::string encode_wav(std::span<const float> samples, std::uint32_t sample_rate);

/// The same file for samples that are already 16-bit (the system voices' output).
std::string encode_pcm16_wav(std::span<const std::int16_t> samples, std::uint32_t sample_rate);

/// The format and sample bodies found in one buffer; views into it.
struct WavChunks {
    std::string_view fmt;
    std::string_view data;
};

/// Walks the chunks of a RIFF/WAVE buffer (from offset 12; the last "fmt " and "data" count; odd
/// sizes skip their pad byte; a truncated last chunk gives the bytes present). None when the
/// buffer is shorter than 20 bytes, lacks "RIFF"/"WAVE" or has no "fmt " or "data" chunk.
std::optional<WavChunks> parse_wav_chunks(std::string_view bytes);

/// Bytes of 300 ms of silence for a format body: byte rate × 300 / 1000, less its remainder
/// modulo the block alignment (0 counts as 1). Throws WavError(BadFormat) for a body shorter
/// than 14 bytes.
std::uint32_t gap_bytes(std::string_view fmt);

/// Joins whole WAV files into one: the first file's format body, then every file's samples with
/// gap_bytes of zeros between them. Throws WavError (Empty, NotWav for the first buffer that is
/// not WAV, FormatChanged for the first format body that differs, BadFormat, TooLarge).
std::string join_wav_parts(const std::vector<std::string>& parts);

/// Refuses a destination a WAV export or join may not write: the name must end in ".wav", and an
/// existing entry there must be a regular file reached without a symbolic link. Answers the
/// reason, or none when the path may be written.
std::optional<std::string> unsafe_destination(const std::filesystem::path& dest);

/// Streams sentences into one joined WAV file: they go into a temporary file beside the
/// destination as they come (the format of the first one, silence between them), and finish()
/// writes the sizes and renames the file into place. A writer dropped before finish() removes
/// its temporary file. One thread at a time.
class StreamWriter {
public:
    /// Creates the temporary file ".~<name>.<n>" beside `dest`. Throws WavError(Io) when the
    /// folder does not exist or cannot be written.
    explicit StreamWriter(const std::filesystem::path& dest);
    ~StreamWriter();
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    /// Appends one whole WAV file's samples. Throws WavError (NotWav, FormatChanged, BadFormat,
    /// TooLarge, Io); the writer is then unusable and its file is removed when it goes.
    void append(std::string_view wav_file);
    /// How many sentences were appended.
    std::size_t count() const noexcept { return count_; }
    /// Writes the sizes, flushes, and renames the file onto the destination. Throws
    /// WavError(Empty) when nothing was appended, WavError(Io) when a write fails.
    void finish();
    /// The temporary file's path.
    const std::filesystem::path& temp_path() const noexcept { return temp_; }

private:
    void write_all(const void* data, std::size_t len, std::uint64_t offset);
    [[noreturn]] void io_error(const std::filesystem::path& path, int err);

    std::filesystem::path dest_;
    std::filesystem::path temp_;
    int fd_ = -1;
    std::string fmt_;
    std::uint32_t gap_ = 0;
    std::uint64_t data_len_ = 0;
    std::uint64_t offset_ = 0;
    std::size_t count_ = 0;
    bool done_ = false;
};

}  // namespace vantrel::wav
