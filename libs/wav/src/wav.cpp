/*
 * Turns samples into WAV bytes and joins WAV files, either in memory or straight to disk. Both
 * joins take the same path: the chunk walk finds the format and samples of a file, the format must
 * match the first one byte for byte, and the length of the silence comes from that format. The
 * in-memory join knows the total before it builds the header. The stream writer puts down a header
 * for zero samples, keeps a running total, and rewrites the header at the end.
 */
#include "vantrel/wav/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "vantrel/util_io/util_io.hpp"

namespace vantrel::wav {
namespace fs = std::filesystem;

WavError WavError::empty() { return WavError(Kind::Empty, "nothing to export"); }
WavError WavError::not_wav() { return WavError(Kind::NotWav, "the speech engine returned audio that is not WAV"); }
WavError WavError::format_changed() {
    return WavError(Kind::FormatChanged, "the speech engine changed audio format between sentences");
}

namespace {

// WAV fields are little-endian, so the low byte goes first whatever the machine's own order: 44100
// (0xAC44) becomes 44 AC.
void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::uint32_t get_u32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    // The cast to unsigned char keeps bytes from 0x80 up from sign-extending into the higher bits.
    // There is no bounds check here: the caller must have four bytes at this offset.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}
std::uint16_t get_u16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// The clamp must precede the cast, because converting an out-of-range float to an integer is
// undefined; NaN would slip through both comparisons, so it goes first. 0.1 gives 3276.7 and so
// 3276, and -1 gives -32767, so -32768 is never produced.
std::int16_t to_pcm16(float x) {
    if (std::isnan(x)) return 0;
    if (x > 1.0f) x = 1.0f;
    if (x < -1.0f) x = -1.0f;
    return static_cast<std::int16_t>(x * 32767.0f);  // truncates toward zero
}

// The header of a joined file up to the start of the samples: RIFF, fmt chunk, data chunk head.
std::string joined_header(std::string_view fmt, std::uint64_t data_len) {
    std::string out;
    out.reserve(28 + fmt.size());
    out += "RIFF";
    // The RIFF size leaves out its own 8-byte head: 4 bytes of "WAVE" and two 8-byte chunk heads
    // make the 20. The narrowing loses nothing once check_joined_size has passed.
    put_u32(out, static_cast<std::uint32_t>(fmt.size() + data_len + 20));
    out += "WAVEfmt ";
    put_u32(out, static_cast<std::uint32_t>(fmt.size()));
    out.append(fmt);
    out += "data";
    put_u32(out, static_cast<std::uint32_t>(data_len));
    return out;
}

// Whether a joined file with this format body and sample length can be described.
void check_joined_size(std::size_t fmt_len, std::uint64_t data_len) {
    // Summed in 64 bits so the total cannot wrap before it is compared. A 16-byte format body
    // leaves room for 4294967259 data bytes.
    if (static_cast<std::uint64_t>(fmt_len) + data_len + 20 > 0xFFFFFFFFull)
        throw WavError(WavError::Kind::TooLarge, "the joined audio is too long for one WAV file (4 GiB)");
}

std::string canonical_header(std::size_t samples, std::uint32_t sample_rate) {
    if (samples > kMaxEncodedSamples)
        throw WavError(WavError::Kind::TooLarge, "the audio is too long for one WAV file (4 GiB)");
    const auto data_len = static_cast<std::uint32_t>(samples * 2);
    std::string out;
    out += "RIFF";
    // Ten samples give a data length of 20 and a RIFF size of 56, in a file of 64 bytes.
    put_u32(out, 36 + data_len);
    out += "WAVEfmt ";
    put_u32(out, 16);
    // PCM tag, then one channel; the fields after them are sample rate, bytes per second, bytes
    // per frame and bits per sample.
    put_u16(out, 1);
    put_u16(out, 1);
    put_u32(out, sample_rate);
    put_u32(out, sample_rate * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    out += "data";
    put_u32(out, data_len);
    return out;
}

}  // namespace

std::string encode_wav(std::span<const float> samples, std::uint32_t sample_rate) {
    std::string out = canonical_header(samples.size(), sample_rate);
    out.reserve(44 + 2 * samples.size());
    // The unsigned cast keeps the two's complement bits, so -3276 is stored as 0xF334.
    for (float x : samples) put_u16(out, static_cast<std::uint16_t>(to_pcm16(x)));
    return out;
}

std::string encode_pcm16_wav(std::span<const std::int16_t> samples, std::uint32_t sample_rate) {
    std::string out = canonical_header(samples.size(), sample_rate);
    out.reserve(44 + 2 * samples.size());
    for (std::int16_t x : samples) put_u16(out, static_cast<std::uint16_t>(x));
    return out;
}

std::optional<WavChunks> parse_wav_chunks(std::string_view b) {
    if (b.size() < 20 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return std::nullopt;
    std::optional<std::string_view> fmt, data;
    std::uint64_t i = 12;
    const std::uint64_t len = b.size();
    while (i + 8 <= len) {
        const std::string_view id = b.substr(i, 4);
        const std::uint64_t size = get_u32(b, i + 4);
        const std::uint64_t start = i + 8;
        // The loop condition guarantees start <= len, so this subtraction cannot wrap.
        const std::uint64_t present = std::min(size, len - start);
        const std::string_view body = b.substr(start, present);
        if (id == "fmt ") fmt = body;
        else if (id == "data") data = body;
        // Steps by the declared size, not the bytes present: a 3-byte body at 20 puts the next
        // chunk at 24. In 64 bits a huge size carries i past the end and stops the loop instead of
        // wrapping.
        i = start + size + (size & 1);
    }
    if (!fmt || !data) return std::nullopt;
    return WavChunks{*fmt, *data};
}

std::uint32_t gap_bytes(std::string_view fmt) {
    if (fmt.size() < 14)
        throw WavError(WavError::Kind::BadFormat, "the speech engine returned a WAV format chunk of " +
                                                      std::to_string(fmt.size()) + " bytes, too short to join");
    const std::uint64_t byte_rate = get_u32(fmt, 8);
    std::uint64_t align = get_u16(fmt, 12);
    if (align == 0) align = 1;
    std::uint64_t gap = byte_rate * 300 / 1000;
    // Cutting to whole frames keeps the following samples aligned: a byte rate of 22050 with
    // alignment 2 gives 6615, cut to 6614.
    gap -= gap % align;
    return static_cast<std::uint32_t>(gap);
}

std::string join_wav_parts(const std::vector<std::string>& parts) {
    // These are views into the parts, so no samples are copied until the output is built.
    std::vector<WavChunks> chunks;
    chunks.reserve(parts.size());
    for (const std::string& p : parts) {
        auto c = parse_wav_chunks(p);
        if (!c) throw WavError::not_wav();
        chunks.push_back(*c);
    }
    if (chunks.empty()) throw WavError::empty();
    const std::string_view fmt = chunks.front().fmt;
    for (const WavChunks& c : chunks)
        if (c.fmt != fmt) throw WavError::format_changed();
    const std::uint64_t gap = gap_bytes(fmt);
    std::uint64_t data_len = 0;
    for (const WavChunks& c : chunks) data_len += c.data.size();
    // The empty check above keeps size() - 1 from wrapping. Sentences of 10 and 20 mono 16-bit
    // samples at 22050 Hz give 20 + 13230 + 40 = 13290 data bytes.
    data_len += gap * (chunks.size() - 1);
    check_joined_size(fmt.size(), data_len);
    std::string out = joined_header(fmt, data_len);
    out.reserve(out.size() + data_len);
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        if (k > 0) out.append(gap, '\0');
        out.append(chunks[k].data);
    }
    return out;
}

std::optional<std::string> unsafe_destination(const fs::path& dest) {
    const std::string name = dest.filename().string();
    if (name.size() <= 4 || !name.ends_with(".wav")) return "the destination must be a .wav file: " + dest.string();
    // lstat looks at the entry itself, so even a link to a regular file is refused; a path with
    // nothing there passes.
    struct stat st {};
    if (::lstat(dest.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return "the destination is not a regular file: " + dest.string();
    return std::nullopt;
}

StreamWriter::StreamWriter(const fs::path& dest) : dest_(dest) {
    for (std::uint64_t n = 0;; ++n) {
        temp_ = util_io::temp_path_for(dest, n);
        // O_EXCL refuses a name already in use, and the loop then tries the next number, up to
        // 1001. Any other error ends the search at once.
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) break;
        if (errno != EEXIST || n > 1000) io_error(temp_, errno);
    }
}

StreamWriter::~StreamWriter() {
    if (fd_ >= 0) ::close(fd_);
    // Goes by done_ and not by fd_, so a failed close or rename in finish() still gets the
    // temporary file removed.
    if (!done_) ::unlink(temp_.c_str());
}

void StreamWriter::io_error(const fs::path& path, int err) {
    throw WavError(WavError::Kind::Io,
                   "I/O error writing " + path.string() + ": " + std::error_code(err, std::system_category()).message());
}

void StreamWriter::write_all(const void* data, std::size_t len, std::uint64_t offset) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        // pwrite may take fewer bytes than asked, hence the loop. The explicit offset lets
        // finish() go back to the header without seeking.
        const ssize_t n = ::pwrite(fd_, p, len, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            io_error(temp_, errno);
        }
        p += n;
        len -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

void StreamWriter::append(std::string_view wav_file) {
    if (fd_ < 0 || done_) throw WavError(WavError::Kind::Io, "I/O error writing " + temp_.string() + ": closed");
    auto c = parse_wav_chunks(wav_file);
    if (!c) throw WavError::not_wav();
    if (count_ == 0) {
        gap_ = gap_bytes(c->fmt);
        fmt_.assign(c->fmt);
        check_joined_size(fmt_.size(), c->data.size());
        // A placeholder of the final length, since only the size fields change later; with a
        // 16-byte format the samples start at 44.
        const std::string head = joined_header(fmt_, 0);
        write_all(head.data(), head.size(), 0);
        offset_ = head.size();
    } else {
        if (c->fmt != fmt_) throw WavError::format_changed();
        // Tested with the silence included and before any of this sentence is written.
        check_joined_size(fmt_.size(), data_len_ + gap_ + c->data.size());
        static const std::string zeros(65536, '\0');
        // Silence goes before a sentence, so none trails the last one. A gap of 150000 bytes is
        // written as 65536, 65536 and 18928.
        for (std::uint64_t left = gap_; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
            write_all(zeros.data(), n, offset_);
            offset_ += n;
            left -= n;
        }
        data_len_ += gap_;
    }
    write_all(c->data.data(), c->data.size(), offset_);
    offset_ += c->data.size();
    data_len_ += c->data.size();
    ++count_;
}

void StreamWriter::finish() {
    if (count_ == 0) throw WavError::empty();
    const std::string head = joined_header(fmt_, data_len_);
    write_all(head.data(), head.size(), 0);
    // Flushed before the rename, so the destination name is not given to data still waiting to
    // reach the disk.
    if (::fsync(fd_) != 0) io_error(temp_, errno);
    if (::close(fd_) != 0) {
        // Dropped even though close failed, so the destructor does not close the same number
        // again.
        fd_ = -1;
        io_error(temp_, errno);
    }
    fd_ = -1;
    if (::rename(temp_.c_str(), dest_.c_str()) != 0) io_error(dest_, errno);
    done_ = true;
}

}  // namespace vantrel::wav
