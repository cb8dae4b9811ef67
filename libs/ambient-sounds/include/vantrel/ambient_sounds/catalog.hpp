#pragma once
// The fixed set of ambient sounds, the ten built-in presets, and their display names from the
// bundle's names.json. Everything here is read-only and safe from any thread.
#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::ambient_sounds {

struct SoundCatalogEntry {
    std::string_view id;
    std::string_view category;
    std::string_view license;
    std::string_view author;
};

/// The 49 sounds in their fixed order: eight categories, each category's rows together.
extern const std::array<SoundCatalogEntry, 49> SOUND_CATALOG;

/// Where a sound's recording lies in the bundle folder: "<category>/<id>.ogg".
std::string audio_path(const SoundCatalogEntry& entry);

struct PresetSound {
    std::string_view id;
    float volume;
};
struct AmbientPreset {
    std::string_view id;
    std::vector<PresetSound> sounds;
};

/// The ten built-in presets in their fixed order; every sound id is a catalog id.
extern const std::array<AmbientPreset, 10> BUILTIN_PRESETS;

/// Language code → (id → display name).
using NameMap = std::map<std::string, std::map<std::string, std::string>>;

struct NamesFile {
    NameMap sounds;
    NameMap presets;
};

/// Reads "<folder>/names.json". A missing, unreadable or malformed file (a member given twice at
/// the top, a value of the wrong type, anything after the value) gives no names at all. Never
/// throws.
NamesFile read_names_file(const std::filesystem::path& folder);

/// The name of `id` for `lang`, else for "en", else the id itself. Codes and ids match exactly.
std::string lookup_display_name(const NameMap& map, const std::string& lang, const std::string& id);

}  // namespace vantrel::ambient_sounds
