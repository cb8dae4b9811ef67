/*
 * Turns text into WAV data with eSpeak NG, either in this process or spread over worker processes.
 * In-process calls take g_mu, initialise the library on first use and gather samples through a
 * callback into the vector g_sink points to. synthesize_in_workers sends each worker its whole job
 * over a socket, then collects the answers in reading order; worker_main is the other end and uses
 * the same in-process path. Both ends share the helpers and limits below, so a change to the
 * message layout must be made on both sides.
 */
#include "vantrel/espeak/espeak.hpp"

#include <espeak-ng/speak_lib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "vantrel/platform/error.hpp"
#include "vantrel/platform/process.hpp"
#include "vantrel/wav/wav.hpp"

namespace vantrel::espeak {
namespace fs = std::filesystem;

namespace {

// The library's state is process-wide: one voice, one rate, one output callback.
std::mutex g_mu;
// 0 until the library is initialised, then its output rate in Hz. Guarded by g_mu, as is g_sink.
int g_sample_rate = 0;
// Set only while synthesize_locked runs; it points to that call's local vector.
std::vector<std::int16_t>* g_sink = nullptr;

// Called by the library with one chunk of samples at a time, and with a null `wav` at the end of
// synthesis. Answering 0 tells it to go on.
int collect(short* wav, int count, espeak_EVENT*) {
    if (wav && count > 0 && g_sink) g_sink->insert(g_sink->end(), wav, wav + count);
    return 0;
}

std::string code_text(espeak_ERROR e) { return "error code " + std::to_string(static_cast<int>(e)); }

// Initialises the library once; callers hold g_mu.
void ensure_initialised() {
    // The rate is stored last, so after a failed attempt it is still 0 and the next call tries
    // again.
    if (g_sample_rate > 0) return;
    // Synchronous output hands the samples to the callback instead of a sound device. The option
    // makes missing voice data come back as an error, where the library would otherwise exit the
    // process.
    const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (rate <= 0) throw SpeechError("eSpeak NG could not be initialised (its voice data is missing)");
    espeak_SetSynthCallback(collect);
    g_sample_rate = rate;
}

// The caller must hold g_mu. Voice and rate are set on each call, because the library keeps
// whatever the previous call chose.
std::vector<std::int16_t> synthesize_locked(const std::string& text, const std::string& identifier, int wpm) {
    ensure_initialised();
    if (espeak_ERROR e = espeak_SetVoiceByName(identifier.c_str()); e != EE_OK)
        throw SpeechError("cannot use the voice " + identifier + ": " + code_text(e));
    if (espeak_ERROR e = espeak_SetParameter(espeakRATE, wpm, 0); e != EE_OK)
        throw SpeechError("cannot set the speaking rate: " + code_text(e));
    std::vector<std::int16_t> samples;
    g_sink = &samples;
    // Clears the pointer on the throwing paths too. Declared after `samples`, it is destroyed
    // first, so g_sink never points to a dead vector.
    struct Reset {
        ~Reset() { g_sink = nullptr; }
    } reset;
    // Plain text: no markup and no phoneme input is interpreted.
    espeak_ERROR e = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
    if (e == EE_OK) e = espeak_Synchronize();
    if (e != EE_OK) throw SpeechError("synthesis failed: " + code_text(e));
    return samples;
}

// ---- the worker protocol: little-endian 32-bit lengths ----

void put_u32(std::string& out, std::uint32_t v) {
    // Lowest byte first: 300 (0x12C) is sent as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// One read may return less than asked, so it loops until `len` bytes are in. End of input before
// that is a failure, even when part of the data has arrived.
bool read_exact(int fd, void* buf, std::size_t len) {
    char* p = static_cast<char*>(buf);
    while (len > 0) {
        const ssize_t n = ::read(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_exact(int fd, const void* buf, std::size_t len, bool socket) {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        // On the parent's socket a worker that is gone must show up as an error, not as a SIGPIPE
        // that ends the whole program. The worker writes to plain standard output, where send
        // might not apply.
        const ssize_t n = socket ? ::send(fd, p, len, MSG_NOSIGNAL) : ::write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_u32(int fd, std::uint32_t& v) {
    unsigned char b[4];
    if (!read_exact(fd, b, 4)) return false;
    // The top byte is widened to unsigned first, since a value of 128 or more shifted by 24 does
    // not fit an int.
    v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    return true;
}

// The length is checked before the resize, so a wrong one cannot cause a huge allocation. Length 0
// is valid and gives an empty string.
bool read_blob(int fd, std::string& out, std::uint32_t limit) {
    std::uint32_t len = 0;
    if (!read_u32(fd, len) || len > limit) return false;
    out.resize(len);
    return read_exact(fd, out.data(), len);
}

// Opens each job; worker_main refuses input that starts otherwise.
constexpr char kMagic[4] = {'V', 'S', 'W', '1'};
// 16 MiB, 16,777,216 bytes, checked by the parent before sending and by the worker on reading.
constexpr std::uint32_t kMaxText = 16u << 20;
constexpr std::uint32_t kMaxResult = 0xFFFFFFFFu;

// A plain handle without a destructor: whoever holds one must call end_worker. -1 means no process
// or no descriptor.
struct Worker {
    pid_t pid = -1;
    int fd = -1;
};

void end_worker(Worker& w) {
    if (w.fd >= 0) ::close(w.fd);
    w.fd = -1;
    platform::kill_and_reap(w.pid);
    w.pid = -1;
}

// Turns the platform's exception into SpeechError, the one type callers are told to expect.
Worker start_worker(const fs::path& exe) {
    try {
        const platform::ConnectedChild child = platform::spawn_connected(exe);
        return Worker{child.pid, child.fd};
    } catch (const platform::PlatformError& e) {
        throw SpeechError("cannot start the speech worker " + e.detail());
    }
}

}  // namespace

// The list and its strings belong to the library, so they are copied while the lock is held. A
// null pointer ends the list; missing names become empty strings.
std::vector<Voice> list_voices() {
    std::lock_guard lk(g_mu);
    ensure_initialised();
    const espeak_VOICE** list = espeak_ListVoices(nullptr);
    if (!list) throw SpeechError("the voice list cannot be read");
    std::vector<Voice> out;
    for (const espeak_VOICE** v = list; *v; ++v) {
        Voice voice;
        voice.name = (*v)->name ? (*v)->name : "";
        // languages: a priority byte, then the language, repeated; the first one is the voice's.
        if ((*v)->languages && (*v)->languages[0]) voice.lang = (*v)->languages + 1;
        voice.identifier = (*v)->identifier ? (*v)->identifier : "";
        out.push_back(std::move(voice));
    }
    return out;
}

namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which UTF-8
// bytes can be as plain char.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The voice of a language when its region does not choose one: the engine lists a language's
// regions alphabetically, so its first English voice is the Caribbean one.
std::string standard_tag(const std::string& subtag) {
    if (subtag == "en") return "en-gb";
    if (subtag == "fr") return "fr-fr";
    return subtag;
}

}  // namespace

std::optional<std::size_t> choose_voice(const std::vector<Voice>& voices, const std::optional<std::string>& name,
                                        const std::string& lang) {
    // "en_US.UTF-8" is read as "en-us".
    std::string tag = lower(lang.substr(0, lang.find_first_of(".@")));
    std::replace(tag.begin(), tag.end(), '_', '-');
    const std::string subtag = tag.substr(0, tag.find('-'));
    if (name)
        for (std::size_t i = 0; i < voices.size(); ++i) {
            const std::string& display = voices[i].name;
            // The blank stops partial words from matching: a voice "German" is taken for "German
            // slow" but not for "Germanic".
            if (*name == display || name->starts_with(display + " ")) return i;
        }
    // From the most to the least specific: "en_AU" tries "en-au", then "en-gb", then "en". An
    // empty tag is skipped, as it would match a voice that has no language.
    for (const std::string& wanted : {tag, standard_tag(subtag), subtag}) {
        if (wanted.empty()) continue;
        for (std::size_t i = 0; i < voices.size(); ++i)
            if (lower(voices[i].lang) == wanted) return i;
    }
    // An empty subtag is a prefix of everything, so an empty `lang` ends here with the first
    // voice.
    for (std::size_t i = 0; i < voices.size(); ++i)
        if (lower(voices[i].lang).starts_with(subtag)) return i;
    for (std::size_t i = 0; i < voices.size(); ++i)
        if (voices[i].name == kDefaultVoiceName) return i;
    return std::nullopt;
}

int words_per_minute(double rate) {
    // clamp would let NaN through, and lround has no defined result for it. Otherwise the result
    // lies between 88 (87.5 rounded up) and 1050.
    if (std::isnan(rate)) rate = 1.0;
    return static_cast<int>(std::lround(175.0 * std::clamp(rate, 0.5, 6.0)));
}

std::string synthesize_wav(const std::string& text, const std::string& identifier, int wpm) {
    std::lock_guard lk(g_mu);
    const std::vector<std::int16_t> samples = synthesize_locked(text, identifier, wpm);
    // g_sample_rate is read after the synthesis, which may be the call that first sets it, and
    // still under the lock.
    return wav::encode_pcm16_wav(samples, static_cast<std::uint32_t>(g_sample_rate));
}

void synthesize_in_workers(const fs::path& exe, const std::vector<std::string>& sentences, const std::string& identifier,
                           int wpm, unsigned workers,
                           const std::function<bool(std::size_t, std::string)>& on_sentence) {
    if (sentences.empty()) return;
    // At least one worker and never more than sentences. The empty list had to be handled first,
    // since clamp needs its lower bound not above the upper one.
    const std::size_t n = std::clamp<std::size_t>(workers, 1, sentences.size());
    std::vector<Worker> pool;
    // Ends all workers however the function is left: finished, stopped by the callback or by an
    // exception.
    struct EndAll {
        std::vector<Worker>& pool;
        ~EndAll() {
            for (Worker& w : pool) end_worker(w);
        }
    } end_all{pool};
    // Each worker gets every n-th sentence and reads its whole job before it answers, so the
    // jobs can all be written before any answer is read.
    for (std::size_t k = 0; k < n; ++k) {
        // With 10 sentences and 4 workers, worker 1 gets sentences 1, 5 and 9. The worker joins
        // the pool at once, so a throw further down still ends it.
        pool.push_back(start_worker(exe));
        std::string job(kMagic, 4);
        put_u32(job, static_cast<std::uint32_t>(identifier.size()));
        job += identifier;
        put_u32(job, static_cast<std::uint32_t>(wpm));
        std::uint32_t count = 0;
        for (std::size_t i = k; i < sentences.size(); i += n) ++count;
        put_u32(job, count);
        for (std::size_t i = k; i < sentences.size(); i += n) {
            if (sentences[i].size() > kMaxText) throw SpeechError("a sentence is too long to synthesise");
            put_u32(job, static_cast<std::uint32_t>(sentences[i].size()));
            job += sentences[i];
        }
        // Closes only the sending direction: the worker sees the end of its input, while its
        // answers can still be read.
        if (!write_exact(pool[k].fd, job.data(), job.size(), true) || ::shutdown(pool[k].fd, SHUT_WR) != 0)
            throw SpeechError("the speech worker stopped before it took its sentences");
    }
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        // Each worker answers in the order of its own job, so going round the pool restores
        // reading order: with 4 workers, sentence 5 is the second answer of worker 1.
        Worker& w = pool[i % n];
        unsigned char status = 0;
        std::string body;
        if (!read_exact(w.fd, &status, 1) || !read_blob(w.fd, body, kMaxResult))
            throw SpeechError("the speech worker ended before it finished");
        // With a non-zero status the body is the error message instead of a WAV.
        if (status != 0) throw SpeechError(body);
        if (!on_sentence(i, std::move(body))) return;
    }
}

// Exit status 0 means all sentences were answered, 1 that a synthesis failed (its message was
// sent), 2 that the job was malformed or cut short, 3 that an answer could not be written.
int worker_main() {
    // The worker ends with the program that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::signal(SIGPIPE, SIG_DFL);
    char magic[4];
    std::string identifier;
    std::uint32_t wpm = 0, count = 0;
    if (!read_exact(0, magic, 4) || std::memcmp(magic, kMagic, 4) != 0 || !read_blob(0, identifier, 4096) ||
        !read_u32(0, wpm) || !read_u32(0, count))
        return 2;
    // All texts are read before the first answer. Answering earlier could fill the socket while
    // the parent is still writing the job, leaving both sides waiting.
    std::vector<std::string> texts(count);
    for (auto& t : texts)
        if (!read_blob(0, t, kMaxText)) return 2;
    for (const std::string& text : texts) {
        std::string body;
        unsigned char status = 0;
        try {
            body = synthesize_wav(text, identifier, static_cast<int>(wpm));
        } catch (const std::exception& e) {
            status = 1;
            body = e.what();
            // The message travels without its prefix; the parent adds it again.
            if (body.starts_with("speech engine: ")) body.erase(0, 15);
        }
        std::string head(1, static_cast<char>(status));
        put_u32(head, static_cast<std::uint32_t>(body.size()));
        if (!write_exact(1, head.data(), head.size(), false) || !write_exact(1, body.data(), body.size(), false)) return 3;
        // The parent throws at the first failed sentence and reads no further, so the rest is not
        // synthesised.
        if (status != 0) return 1;
    }
    return 0;
}

// Only the first two places are checked for existence. The last is returned as it is, so a missing
// worker shows up when it is started. For /build/tests/x the last place is
// /build/bin/vantrel-speech-worker.
fs::path worker_path_for_executable(const fs::path& exe) {
    std::error_code ec;
    const fs::path dir = exe.empty() ? fs::path(".") : exe.parent_path();
    // Beside the program (a build tree); an installed copy keeps it among the prefix's helper
    // programs; the test programs of a build tree find it in the tree's bin folder.
    fs::path p = dir / "vantrel-speech-worker";
    if (fs::exists(p, ec)) return p;
    if (fs::path installed = dir.parent_path() / "libexec" / "vantrel" / "vantrel-speech-worker"; fs::exists(installed, ec))
        return installed;
    return dir.parent_path() / "bin" / "vantrel-speech-worker";
}

fs::path default_worker_path() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, the empty path makes the search start from the current folder.
    return worker_path_for_executable(ec ? fs::path() : self);
}

}  // namespace vantrel::espeak
