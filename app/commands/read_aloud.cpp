// Commands of read-aloud: the export of sentences to one WAV file with the system voices, its
// cancel, and the join of per-sentence WAV files that the page made in the read-aloud folder. The
// join only ever reads and deletes files of that folder; exports and joins write only a .wav
// destination.
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <system_error>

#include "commands/commands.hpp"
#include "vantrel/command_api/audio_state.hpp"
#include "vantrel/espeak/espeak.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/util_io/util_io.hpp"
#include "vantrel/wav/wav.hpp"

namespace vantrel::app::commands {
using command_api::Invocation;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// $XDG_CACHE_HOME/com.vantrel.app/read-aloud (else ~/.cache/…), made private to the user.
fs::path read_aloud_dir() {
    fs::path cache;
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && fs::path(x).is_absolute()) cache = x;
    else if (const char* h = std::getenv("HOME"); h && fs::path(h).is_absolute()) cache = fs::path(h) / ".cache";
    else throw command_api::internal_error("cannot resolve Vantrel's cache directory");
    const fs::path dir = cache / platform::kAppIdentifier / "read-aloud";
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), 0700);
    ::chmod(dir.c_str(), 0700);
    return dir;
}

// A part must be a .wav file directly in the read-aloud folder and, when it exists, a regular
// file reached without a link. Anything else is refused before any file is touched.
void check_part(const std::string& part, const fs::path& folder_real) {
    const fs::path p(part);
    const std::string name = p.filename().string();
    std::error_code ec;
    const fs::path parent = fs::canonical(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec);
    struct stat st {};
    const bool exists = ::lstat(p.c_str(), &st) == 0;
    if (ec || parent != folder_real || name.size() <= 4 || !name.ends_with(".wav") || (exists && !S_ISREG(st.st_mode)))
        throw command_api::invalid_input_error("not a read-aloud part file: " + part);
}

void check_destination(const fs::path& dest) {
    if (auto why = wav::unsafe_destination(dest)) throw command_api::invalid_input_error(*why);
}

// Answers the command error for a failure of the WAV file being written.
[[noreturn]] void wav_failure(const wav::WavError& e) {
    if (e.kind() == wav::WavError::Kind::Io) throw command_api::command_error_io(e.what());
    throw command_api::internal_error(e.what());
}

ordered_json read_aloud_join_wav_files(Invocation& inv) {
    const auto parts = inv.arg<std::vector<std::string>>("parts");
    const auto dest = inv.opt<std::string>("destPath");
    const fs::path folder = read_aloud_dir();
    std::error_code ec;
    const fs::path folder_real = fs::canonical(folder, ec);
    if (ec) throw command_api::internal_error("cannot open the read-aloud folder " + folder.string() + ": " + ec.message());
    for (const std::string& p : parts) check_part(p, folder_real);
    if (dest) check_destination(*dest);

    // The parts are consumed whatever the outcome.
    struct Consume {
        const std::vector<std::string>& parts;
        ~Consume() {
            std::error_code ignored;
            for (const std::string& p : parts) fs::remove(p, ignored);
        }
    } consume{parts};
    if (!dest) return nullptr;
    std::vector<std::string> bytes;
    for (const std::string& p : parts) {
        std::error_code rec;
        auto b = util_io::read_whole_file(p, rec);
        if (!b) throw command_api::command_error_io(p + ": " + rec.message());
        bytes.push_back(std::move(*b));
    }
    std::string joined;
    try {
        joined = wav::join_wav_parts(bytes);
    } catch (const wav::WavError& e) {
        wav_failure(e);
    }
    bytes.clear();
    const fs::path target(*dest);
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) throw command_api::command_error_io(ec.message());
    }
    try {
        util_io::atomic_write(target, joined);
    } catch (const util_io::AtomicWriteError& e) {
        throw command_api::command_error_io(e.what());
    }
    return nullptr;
}

// Worker processes for an export: the processors this process may use, at most four.
unsigned export_workers() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return static_cast<unsigned>(std::clamp(n, 1, 4));
}

void emit_progress(command_api::AppContext& app, std::size_t done, std::size_t total) {
    command_api::emit_event(app, "read_aloud_export_progress", ordered_json{{"done", done}, {"total", total}});
}

ordered_json read_aloud_export_wav(Invocation& inv) {
    const auto sentences = inv.arg<std::vector<std::string>>("sentences");
    const auto voice_name = inv.opt<std::string>("voiceName");
    const auto lang = inv.arg<std::string>("lang");
    const auto rate = inv.arg<double>("rate");
    const fs::path dest(inv.arg<std::string>("destPath"));
    check_destination(dest);
    std::atomic<bool>& cancel = inv.ctx().states.read_aloud_export.cancel;
    cancel = false;
    try {
        const std::vector<espeak::Voice> voices = espeak::list_voices();
        const auto chosen = espeak::choose_voice(voices, voice_name, lang);
        if (!chosen) throw espeak::SpeechError("no voice is installed");
        if (sentences.empty()) throw wav::WavError::empty();
        // Sentences stream into a temporary file beside the destination as they come; a missing
        // folder fails here, before any sentence is synthesised.
        wav::StreamWriter out(dest);
        espeak::synthesize_in_workers(espeak::default_worker_path(), sentences, voices[*chosen].identifier,
                                      espeak::words_per_minute(rate), export_workers(),
                                      [&](std::size_t i, std::string bytes) {
                                          out.append(bytes);
                                          emit_progress(inv.ctx(), i + 1, sentences.size());
                                          return !cancel.load();
                                      });
        if (cancel) return false;
        out.finish();
        return true;
    } catch (const espeak::SpeechError& e) {
        throw command_api::internal_error(e.what());
    } catch (const wav::WavError& e) {
        wav_failure(e);
    }
}

ordered_json read_aloud_export_cancel(Invocation& inv) {
    inv.ctx().states.read_aloud_export.cancel = true;
    return nullptr;
}

}  // namespace

void register_read_aloud_commands(CommandTable& t) {
    t.add("read_aloud_export_wav", Arm::Spawned, read_aloud_export_wav);
    t.add("read_aloud_export_cancel", Arm::InPlace, read_aloud_export_cancel);
    t.add("read_aloud_join_wav_files", Arm::Spawned, read_aloud_join_wav_files);
}

}  // namespace vantrel::app::commands
