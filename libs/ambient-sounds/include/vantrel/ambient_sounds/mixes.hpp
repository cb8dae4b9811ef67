#pragma once
// The writer's own mixes, kept in "<bundle folder>/mixes.json". Reading and writing take no lock;
// callers that change the file one after another see each other's changes.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vantrel::ambient_sounds {

struct MixSound {
    std::string id;
    float volume = 0;
    bool operator==(const MixSound&) const = default;
};

struct UserMix {
    std::string id;
    std::string name;
    std::vector<MixSound> sounds;
    bool operator==(const UserMix&) const = default;
};

/// The mixes in file order; none when the file does not exist. Throws FocusNoiseError: Io for a
/// file that cannot be read or is not UTF-8, Json for anything but an array of complete mixes
/// (a member given twice, a missing member or a value of the wrong type included).
std::vector<UserMix> read_mixes(const std::filesystem::path& folder);

/// Replaces mixes.json with `mixes` through the atomic write, creating the folder first. Throws
/// FocusNoiseError(Io).
void write_mixes(const std::filesystem::path& folder, const std::vector<UserMix>& mixes);

/// The file's text for `mixes`: two-space pretty print, members id, name, sounds (id, volume),
/// volumes in the shortest form that reads back as the same 32-bit float, no final newline.
std::string mixes_json_text(const std::vector<UserMix>& mixes);

/// A volume as JSON text: the shortest decimal of the 32-bit float, "null" when not finite.
std::string volume_text(float volume);

/// The record answered for a mix or a preset: {"id","name","sounds":[{"id","volume"}]} with
/// volumes written as volume_text does.
nlohmann::ordered_json mix_dto(const UserMix& mix);

/// Saves a mix: replaces the name and sounds of the first mix with `id`, or appends a new one (a
/// fresh ULID when `id` is none). Answers the id. A file that cannot be read is never overwritten.
std::string save_mix(const std::filesystem::path& folder, std::optional<std::string> id, std::string name,
                     std::vector<MixSound> sounds);
/// The first mix with `id`; throws FocusNoiseError(UnknownMix) when there is none.
UserMix load_mix(const std::filesystem::path& folder, const std::string& id);
/// Removes every mix with `id`; throws FocusNoiseError(UnknownMix), file untouched, when none.
void delete_mix(const std::filesystem::path& folder, const std::string& id);

}  // namespace vantrel::ambient_sounds
