// Commands of the ambient sounds: the bundle's status, install and uninstall, the catalog and the
// presets with their display names, and the writer's own mixes. The install runs in the
// background and reports through "ambient_sounds_status" events.
#include <cmath>
#include <limits>

#include "commands/commands.hpp"
#include "vantrel/ambient_sounds/bundle.hpp"
#include "vantrel/ambient_sounds/catalog.hpp"
#include "vantrel/ambient_sounds/error.hpp"
#include "vantrel/ambient_sounds/mixes.hpp"
#include "vantrel/command_api/audio_state.hpp"

namespace vantrel::app::commands {
using command_api::Invocation;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace as = ambient_sounds;

namespace {

constexpr const char* kStatusEvent = "ambient_sounds_status";

// Returns an owning pointer, so a background task that captures it keeps the engine alive after
// the command has returned.
std::shared_ptr<as::FocusNoiseEngine> engine_of(Invocation& inv) { return inv.ctx().states.focus_noise.engine; }

// The status, with "installable": false and the "reason" while the bundle is missing and this
// build pins none to install.
ordered_json ambient_sounds_get_status(Invocation& inv) {
    const auto engine = engine_of(inv);
    // Taken once, so that the JSON and the test below speak of the same state even if a background
    // install changes it in between.
    const as::FocusNoiseStatus status = engine->status();
    ordered_json j = as::to_json(status);
    const bool missing = status.kind == as::FocusNoiseStatus::Kind::NotInstalled || status.kind == as::FocusNoiseStatus::Kind::Error;
    if (missing && !engine->pinned()) {
        j["installable"] = false;
        j["reason"] = "not_pinned";
    }
    return j;
}

// Returns null at once; the outcome of the install reaches the windows only through events. The
// task captures the engine and the emitter as shared pointers and not inv, because it can still be
// running when this call is over.
ordered_json ambient_sounds_install(Invocation& inv) {
    auto engine = engine_of(inv);
    auto emitter = std::make_shared<command_api::StatusEmitter>(inv.ctx());
    command_api::host_spawn([engine, emitter] {
        auto emit = [&](const as::FocusNoiseStatus& s) { emitter->emit_event(kStatusEvent, as::to_json(s)); };
        try {
            switch (engine->provision(emit)) {
                // provision sends nothing for a bundle that is already there, so ready is sent
                // here and a window waiting for the install still gets its answer.
                case as::FocusNoiseEngine::Outcome::AlreadyInstalled: emit(as::FocusNoiseStatus::ready()); break;
                default: break;  // installed: ready was sent; ignored and cancelled send nothing
            }
        } catch (const as::FocusNoiseError& e) {
            // The caller already has its null reply by now, so a failed install can only be
            // reported as an error status.
            emit(as::FocusNoiseStatus::error(e.what()));
        }
    });
    return nullptr;
}

ordered_json ambient_sounds_uninstall(Invocation& inv) {
    engine_of(inv)->uninstall();
    return nullptr;
}

// The sounds and their order come from SOUND_CATALOG; the names file in the data folder supplies
// only the display names for the requested language.
ordered_json ambient_sounds_get_catalog(Invocation& inv) {
    const auto lang = inv.arg<std::string>("lang");
    const as::NamesFile names = as::read_names_file(engine_of(inv)->data_dir());
    ordered_json out = ordered_json::array();
    for (const auto& e : as::SOUND_CATALOG)
        out.push_back({{"id", e.id},
                       {"displayName", as::lookup_display_name(names.sounds, lang, std::string(e.id))},
                       {"category", e.category},
                       {"license", e.license},
                       {"author", e.author}});
    return out;
}

ordered_json ambient_sounds_get_presets(Invocation& inv) {
    const auto lang = inv.arg<std::string>("lang");
    const as::NamesFile names = as::read_names_file(engine_of(inv)->data_dir());
    ordered_json out = ordered_json::array();
    for (const auto& p : as::BUILTIN_PRESETS) {
        // A preset is put into the form of a writer's mix, so that mix_dto gives both the same
        // JSON shape and the window can read them alike.
        as::UserMix mix{std::string(p.id), as::lookup_display_name(names.presets, lang, std::string(p.id)), {}};
        for (const auto& s : p.sounds) mix.sounds.push_back({std::string(s.id), s.volume});
        out.push_back(as::mix_dto(mix));
    }
    return out;
}

ordered_json ambient_mix_list(Invocation& inv) {
    const fs::path folder = engine_of(inv)->data_dir();
    ordered_json out = ordered_json::array();
    for (const auto& m : as::read_mixes(folder)) out.push_back(as::mix_dto(m));
    return out;
}

ordered_json ambient_mix_load(Invocation& inv) {
    const auto id = inv.arg<std::string>("id");
    const fs::path folder = engine_of(inv)->data_dir();
    return as::mix_dto(as::load_mix(folder, id));
}

// The sounds of a mix to save: objects with a string `id` and a numeric `volume` that is finite
// as a 32-bit float (an infinite volume could not be written back into the file).
std::vector<as::MixSound> read_mix_sounds(Invocation& inv) {
    const auto v = inv.arg<nlohmann::json>("sounds");
    // Checked before the loop because nlohmann also iterates over objects, and over a plain value
    // as if it were a single element. An empty array passes and gives a mix without sounds.
    if (!v.is_array()) inv.fail("sounds", "invalid type: " + platform::describe_json_value(v) + ", expected a sequence");
    std::vector<as::MixSound> out;
    for (const auto& s : v) {
        try {
            command_api::RecordArg rec(s, "MixSoundDto", {"id", "volume"});
            // The 0 is only a placeholder; the volume is filled in once it has passed the range
            // check.
            as::MixSound sound{rec.get<std::string>("id"), 0};
            const double volume = rec.get<double>("volume");
            // The test is made on the double, since converting a value outside the float range is
            // undefined in C++. The largest float is about 3.4e38, so 1e38 passes and 1e39 is
            // refused.
            if (!std::isfinite(volume) || std::abs(volume) > std::numeric_limits<float>::max())
                throw command_api::ArgError("volume " + platform::describe_json_value(s.at("volume")) +
                                            " is out of range");
            sound.volume = static_cast<float>(volume);
            out.push_back(std::move(sound));
        } catch (const command_api::ArgError& e) {
            // The entry's error is reported against the "sounds" argument as a whole, and the
            // first bad entry ends the reading, so no partial list is returned.
            inv.fail("sounds", e.what());
        } catch (const nlohmann::json::exception& e) {
            // Errors of nlohmann itself, such as at() on an entry that is not an object, become
            // the same argument failure.
            inv.fail("sounds", e.what());
        }
    }
    return out;
}

// The arguments are read and checked before save_mix is called, so a bad sound leaves the stored
// mixes as they were.
ordered_json ambient_mix_save(Invocation& inv) {
    auto id = inv.opt<std::string>("id");
    auto name = inv.arg<std::string>("name");
    auto sounds = read_mix_sounds(inv);
    const fs::path folder = engine_of(inv)->data_dir();
    return as::save_mix(folder, std::move(id), std::move(name), std::move(sounds));
}

ordered_json ambient_mix_delete(Invocation& inv) {
    const auto id = inv.arg<std::string>("id");
    const fs::path folder = engine_of(inv)->data_dir();
    as::delete_mix(folder, id);
    return nullptr;
}

}  // namespace

// These commands are spawned because they read or change files or ask the engine, and the calling
// thread should not wait for that.
void register_ambient_sounds_commands(CommandTable& t) {
    t.add("ambient_sounds_get_catalog", Arm::Spawned, ambient_sounds_get_catalog);
    t.add("ambient_sounds_get_presets", Arm::Spawned, ambient_sounds_get_presets);
    t.add("ambient_sounds_get_status", Arm::Spawned, ambient_sounds_get_status);
    t.add("ambient_sounds_install", Arm::Spawned, ambient_sounds_install);
    t.add("ambient_sounds_uninstall", Arm::Spawned, ambient_sounds_uninstall);
    t.add("ambient_mix_save", Arm::Spawned, ambient_mix_save);
    t.add("ambient_mix_list", Arm::Spawned, ambient_mix_list);
    t.add("ambient_mix_load", Arm::Spawned, ambient_mix_load);
    t.add("ambient_mix_delete", Arm::Spawned, ambient_mix_delete);
}

}  // namespace vantrel::app::commands
