// Commands of read-aloud: the export of sentences to one WAV file with the system voices, its
// cancel, and the join of per-sentence WAV files that the page made in the read-aloud folder. The
// join only ever reads and deletes files of that folder; exports and joins write only a .wav
// destination.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include "commands/commands.hpp"
#include "vantrel/command_api/audio_state.hpp"
#include "vantrel/espeak/espeak.hpp"
#include "vantrel/wav/parts.hpp"
#include "vantrel/wav/wav.hpp"

namespace vantrel::app::commands {
using command_api::Invocation;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

void check_destination(const fs::path& dest) {
    if (auto why = wav::unsafe_destination(dest)) throw command_api::invalid_input_error(*why);
}

ordered_json read_aloud_join_wav_files(Invocation& inv) {
    const auto parts = inv.arg<std::vector<std::string>>("parts");
    const auto dest = inv.opt<std::string>("destPath");
    const std::optional<fs::path> folder = wav::read_aloud_dir();
    if (!folder) throw command_api::internal_error("cannot resolve Vantrel's cache directory");
    std::error_code ec;
    const fs::path folder_real = fs::canonical(*folder, ec);
    if (ec) throw command_api::internal_error("cannot open the read-aloud folder " + folder->string() + ": " + ec.message());
    for (const std::string& p : parts)
        if (!wav::is_read_aloud_part(p, folder_real)) throw command_api::invalid_input_error("not a read-aloud part file: " + p);
    if (dest) check_destination(*dest);
    wav::consume_wav_parts(parts, dest ? std::optional<fs::path>(*dest) : std::nullopt);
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
