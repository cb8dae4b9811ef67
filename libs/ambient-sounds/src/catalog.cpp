/*
 * Holds the fixed tables of sounds and ready-made presets, and turns ids into relative audio paths
 * and display names. A display name takes two steps: read_names_file loads names.json from a
 * folder into maps by language, then lookup_display_name searches one of those maps. Failure is
 * quiet on this path: a file that cannot be read or is rejected gives empty maps, and an id
 * without a name is returned as it is. The tables and the names are tied together by id alone.
 */
#include "vantrel/ambient_sounds/catalog.hpp"

#include <nlohmann/json.hpp>

#include "vantrel/platform/paths.hpp"
#include "vantrel/util_io/util_io.hpp"
#include "vantrel/platform/json.hpp"

namespace vantrel::ambient_sounds {

namespace {
// The recordings of the bundle are the project's own, released under CC0.
constexpr std::string_view kAuthor = "Vantrel ambient-sound bundle";
}  // namespace

// Each row starts with the id and the category, which audio_path joins into the file's path, so
// renaming either one moves the path as well. The size in the type must follow the rows: one row
// too many does not compile, while one too few compiles and leaves a last entry without values of
// its own.
const std::array<SoundCatalogEntry, 49> SOUND_CATALOG{{
    {"river", "nature", "CC0", kAuthor},
    {"campfire", "nature", "CC0", kAuthor},
    {"wind_forest", "nature", "CC0", kAuthor},
    {"ocean_waves", "nature", "CC0", kAuthor},
    {"waterfall", "nature", "CC0", kAuthor},
    {"forest_ambience", "nature", "CC0", kAuthor},
    {"thunder_distant", "nature", "CC0", kAuthor},
    {"light_rain", "rain", "CC0", kAuthor},
    {"heavy_rain", "rain", "CC0", kAuthor},
    {"rain_on_window", "rain", "CC0", kAuthor},
    {"rain_on_roof", "rain", "CC0", kAuthor},
    {"rain_in_forest", "rain", "CC0", kAuthor},
    {"rain_thunder", "rain", "CC0", kAuthor},
    {"birds_chirping", "animals", "CC0", kAuthor},
    {"crickets_night", "animals", "CC0", kAuthor},
    {"seagulls", "animals", "CC0", kAuthor},
    {"owl_hoot", "animals", "CC0", kAuthor},
    {"cat_purring", "animals", "CC0", kAuthor},
    {"farm_night", "animals", "CC0", kAuthor},
    {"city_ambience", "urban", "CC0", kAuthor},
    {"busy_street", "urban", "CC0", kAuthor},
    {"distant_siren", "urban", "CC0", kAuthor},
    {"construction_site", "urban", "CC0", kAuthor},
    {"highway_traffic", "urban", "CC0", kAuthor},
    {"distant_fireworks", "urban", "CC0", kAuthor},
    {"coffee_shop", "places", "CC0", kAuthor},
    {"library_quiet", "places", "CC0", kAuthor},
    {"office_typing", "places", "CC0", kAuthor},
    {"restaurant_diner", "places", "CC0", kAuthor},
    {"subway_station", "places", "CC0", kAuthor},
    {"airport_terminal", "places", "CC0", kAuthor},
    {"train_interior", "transport", "CC0", kAuthor},
    {"airplane_cabin", "transport", "CC0", kAuthor},
    {"helicopter_flyby", "transport", "CC0", kAuthor},
    {"car_interior", "transport", "CC0", kAuthor},
    {"rowing_boat", "transport", "CC0", kAuthor},
    {"kayaking", "transport", "CC0", kAuthor},
    {"clock_ticking", "things", "CC0", kAuthor},
    {"typewriter", "things", "CC0", kAuthor},
    {"keyboard_typing", "things", "CC0", kAuthor},
    {"page_turn", "things", "CC0", kAuthor},
    {"fan_ambience", "things", "CC0", kAuthor},
    {"computer_noises", "things", "CC0", kAuthor},
    {"white_noise", "noise", "CC0", kAuthor},
    {"pink_noise", "noise", "CC0", kAuthor},
    {"brown_noise", "noise", "CC0", kAuthor},
    {"soft_brown_noise", "noise", "CC0", kAuthor},
    {"pink_noise_filtered", "noise", "CC0", kAuthor},
    {"air_tone_noise", "noise", "CC0", kAuthor},
}};

// The sound ids are plain strings that the compiler does not compare with SOUND_CATALOG, so an id
// renamed there has to be renamed here too.
const std::array<AmbientPreset, 10> BUILTIN_PRESETS{{
    AmbientPreset{"rainy_night", {{"heavy_rain", 0.8f}, {"wind_forest", 0.25f}}},
    AmbientPreset{"ocean_breeze", {{"ocean_waves", 0.7f}, {"wind_forest", 0.3f}}},
    AmbientPreset{"campfire_night", {{"campfire", 0.65f}, {"crickets_night", 0.4f}}},
    AmbientPreset{"cafe_focus", {{"coffee_shop", 0.65f}, {"light_rain", 0.2f}}},
    AmbientPreset{"forest_morning", {{"birds_chirping", 0.6f}, {"river", 0.45f}, {"forest_ambience", 0.3f}}},
    AmbientPreset{"thunderstorm", {{"rain_thunder", 0.85f}, {"thunder_distant", 0.5f}}},
    AmbientPreset{"deep_focus_noise", {{"brown_noise", 0.5f}}},
    AmbientPreset{"city_night", {{"city_ambience", 0.4f}, {"rain_on_window", 0.35f}}},
    AmbientPreset{"coastal_storm", {{"ocean_waves", 0.75f}, {"rain_thunder", 0.55f}, {"wind_forest", 0.4f}}},
    AmbientPreset{"quiet_library", {{"library_quiet", 0.5f}, {"clock_ticking", 0.2f}, {"page_turn", 0.15f}}},
}};

// The row with id light_rain and category rain gives rain/light_rain.ogg, relative to the folder
// the bundle is unpacked into.
std::string audio_path(const SoundCatalogEntry& entry) {
    return std::string(entry.category) + "/" + std::string(entry.id) + ".ogg";
}

namespace {

// Reads one member of names.json: language code to (id to name); a key given twice keeps the
// later value. Throws on any value of the wrong type.
NameMap read_name_map(const nlohmann::json& v) {
    if (!v.is_object()) throw std::runtime_error("not an object");
    NameMap out;
    for (const auto& [lang, names] : v.items()) {
        if (!names.is_object()) throw std::runtime_error("not an object");
        // The entry is made even when names is an empty object, so "de": {} gives a language
        // without names, and a lookup in it goes on to English.
        auto& dst = out[lang];
        // get throws when a name is not a string; read_names_file catches that and drops the whole
        // file, not just this name.
        for (const auto& [id, name] : names.items()) dst[id] = name.get<std::string>();
    }
    return out;
}

}  // namespace

// All or nothing: the result is either everything the file holds or an empty NamesFile, and the
// caller is not told why it is empty.
NamesFile read_names_file(const std::filesystem::path& folder) {
    std::error_code ec;
    auto text = util_io::read_whole_file(folder / "names.json", ec);
    if (!text || !platform::is_valid_utf8(*text)) return {};
    try {
        // Keys given twice inside a map keep the later value; the two members themselves may
        // appear only once.
        int sounds_seen = 0, presets_seen = 0;
        // The parsed object keeps one value per key, so a repeated member can only be noticed
        // while parsing. Keys of the outermost object arrive at depth 1, language codes at 2 and
        // ids at 3; the depth test keeps a language or id that happens to be called "sounds" out
        // of the count.
        nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            if (event == nlohmann::json::parse_event_t::key && depth == 1) {
                if (parsed == "sounds") ++sounds_seen;
                if (parsed == "presets") ++presets_seen;
            }
            // True keeps the parsed element; false would discard it from the result.
            return true;
        };
        const nlohmann::json j = platform::parse_json(*text, cb);
        if (!j.is_object() || sounds_seen > 1 || presets_seen > 1) return {};
        NamesFile out;
        // A member that is absent leaves its map empty and is no error; other top-level keys are
        // ignored.
        if (auto it = j.find("sounds"); it != j.end()) out.sounds = read_name_map(*it);
        if (auto it = j.find("presets"); it != j.end()) out.presets = read_name_map(*it);
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

// Tries the wanted language, then English, then gives up and returns the id. With only {"en":
// {"river": "River"}} loaded, "de" and "river" give "River", while "de" and "campfire" give
// "campfire".
std::string lookup_display_name(const NameMap& map, const std::string& lang, const std::string& id) {
    for (const std::string& code : {lang, std::string("en")}) {
        if (auto l = map.find(code); l != map.end())
            if (auto n = l->second.find(id); n != l->second.end()) return n->second;
    }
    return id;
}

}  // namespace vantrel::ambient_sounds
