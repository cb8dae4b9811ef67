// Commands of the neural voices: status, install and uninstall of the model, speaking one text
// (answered as the WAV file's bytes) and exporting sentences to one WAV file. The install runs in
// the background and reports through "supertonic_status" events.
#include <atomic>
#include <exception>

#include "commands/commands.hpp"
#include "vantrel/command_api/audio_state.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/supertonic/install.hpp"
#include "vantrel/wav/wav.hpp"

namespace vantrel::app::commands {
using command_api::Invocation;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace st = supertonic;

namespace {

constexpr const char* kStatusEvent = "supertonic_status";
constexpr const char* kNotInstalled = "the natural voices are not installed";

fs::path supertonic_dir(command_api::AppContext& app) { return app.app_data_dir / "supertonic"; }

// Records the status, then tells the windows (the lock is not held while the event goes out).
void set_supertonic_status(command_api::AppContext& app, st::SupertonicState& state, const st::SupertonicStatus& s) {
    {
        std::lock_guard lk(state.status_mu);
        state.status = s;
    }
    command_api::emit_event(app, kStatusEvent, st::to_json(s));
}

ordered_json supertonic_get_status(Invocation& inv) {
    st::SupertonicState& state = inv.ctx().states.supertonic;
    {
        std::lock_guard lk(state.status_mu);
        if (state.status && state.status->kind != st::SupertonicStatus::Kind::NotInstalled) return st::to_json(*state.status);
    }
    const auto rtf = st::read_installed_rtf(supertonic_dir(inv.ctx()));
    return st::to_json(rtf ? st::SupertonicStatus::ready(*rtf) : st::SupertonicStatus::not_installed());
}

ordered_json supertonic_install(Invocation& inv) {
    st::SupertonicState& state = inv.ctx().states.supertonic;
    // One install at a time: the flag is taken by the same step that tests it.
    bool idle = false;
    if (!state.installing.compare_exchange_strong(idle, true)) return nullptr;
    command_api::AppContext* app = &inv.ctx();
    const fs::path folder = supertonic_dir(*app);
    command_api::host_spawn([app, &state, folder] {
        st::SupertonicStatus end;
        try {
            const st::ModelDescriptor descriptor = st::model_descriptor();
            const float rtf = st::provision_supertonic(
                folder, descriptor, [&](const st::SupertonicStatus& s) { set_supertonic_status(*app, state, s); });
            end = st::SupertonicStatus::ready(rtf);
        } catch (const std::exception& e) {
            logging::warn("supertonic", "supertonic_install: {}", e.what());
            end = st::SupertonicStatus::error(e.what());
        }
        set_supertonic_status(*app, state, end);
        state.installing = false;
    });
    return nullptr;
}

ordered_json supertonic_uninstall(Invocation& inv) {
    st::SupertonicState& state = inv.ctx().states.supertonic;
    {
        // Waits for a synthesis in progress.
        std::lock_guard lk(state.engine_mu);
        state.engine.reset();
    }
    st::remove_installed_files(supertonic_dir(inv.ctx()));
    set_supertonic_status(inv.ctx(), state, st::SupertonicStatus::not_installed());
    return nullptr;
}

ordered_json supertonic_synthesize(Invocation& inv) {
    const auto text = inv.arg<std::string>("text");
    const auto lang = inv.arg<std::string>("lang");
    const auto voice = inv.arg<std::string>("voice");
    const auto rate = inv.arg<float>("rate");
    const fs::path folder = supertonic_dir(inv.ctx());
    if (!st::read_installed_rtf(folder)) throw command_api::internal_error(kNotInstalled);
    const std::string wav = st::synthesize_wav(folder, inv.ctx().states.supertonic, text, lang, voice, rate);
    // Answered as the file's bytes, not as JSON.
    return ordered_json::binary(std::vector<std::uint8_t>(wav.begin(), wav.end()));
}

ordered_json read_aloud_export_supertonic(Invocation& inv) {
    const auto sentences = inv.arg<std::vector<std::string>>("sentences");
    const auto lang = inv.arg<std::string>("lang");
    const auto voice = inv.arg<std::string>("voice");
    const auto rate = inv.arg<float>("rate");
    const fs::path dest(inv.arg<std::string>("destPath"));
    if (auto why = wav::unsafe_destination(dest)) throw command_api::invalid_input_error(*why);
    std::atomic<bool>& cancel = inv.ctx().states.read_aloud_export.cancel;
    cancel = false;
    const fs::path folder = supertonic_dir(inv.ctx());
    // Without an install the engine is not touched, so a failed runtime load is never recorded
    // before the library is in place.
    if (!st::read_installed_rtf(folder)) throw command_api::internal_error(kNotInstalled);
    try {
        if (sentences.empty()) throw wav::WavError::empty();
        // Sentences stream into a temporary file beside the destination, renamed at the end; a
        // cancel or a failure removes it.
        wav::StreamWriter out(dest);
        for (std::size_t i = 0; i < sentences.size(); ++i) {
            if (cancel) return false;
            out.append(st::synthesize_wav(folder, inv.ctx().states.supertonic, sentences[i], lang, voice, rate));
            command_api::emit_event(inv.ctx(), "read_aloud_export_progress",
                                    ordered_json{{"done", i + 1}, {"total", sentences.size()}});
        }
        if (cancel) return false;
        out.finish();
        return true;
    } catch (const wav::WavError& e) {
        // Every failure of the streamed file answers kind "internal", an I/O one too.
        throw command_api::internal_error(e.what());
    }
}

}  // namespace

void register_supertonic_commands(CommandTable& t) {
    t.add("supertonic_get_status", Arm::InPlace, supertonic_get_status);
    t.add("supertonic_install", Arm::InPlace, supertonic_install);
    t.add("supertonic_uninstall", Arm::Spawned, supertonic_uninstall);
    t.add("supertonic_synthesize", Arm::Spawned, supertonic_synthesize);
    t.add("read_aloud_export_supertonic", Arm::Spawned, read_aloud_export_supertonic);
}

}  // namespace vantrel::app::commands
