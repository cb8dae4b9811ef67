/*
 * Keeps the user's mixes as one JSON array in mixes.json and offers saving, loading and deleting
 * by id. Nothing is cached: each operation reads and checks the whole file, and a change then
 * rewrites all of it through mixes_json_text and an atomic write. Because reading comes first, a
 * file that fails to parse stops a save or a delete before anything is overwritten. Errors of the
 * parser and of the file system are turned into FocusNoiseError on the way out.
 */
#include "vantrel/ambient_sounds/mixes.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>

#include "vantrel/ambient_sounds/error.hpp"
#include "vantrel/platform/error.hpp"
#include "vantrel/platform/json.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::ambient_sounds {
namespace fs = std::filesystem;

namespace {

constexpr const char* kMixesFileName = "mixes.json";

// The one member `key` of a mix or sound object, which must be there.
const nlohmann::json& member(const nlohmann::json& obj, const char* key, const char* what) {
    // The returned reference points into obj, so it is valid only as long as obj is. key and what
    // also build the message, such as "missing field `volume` in a sound".
    auto it = obj.find(key);
    if (it == obj.end()) throw FocusNoiseError::json(std::string("missing field `") + key + "` in " + what);
    return *it;
}

std::string string_member(const nlohmann::json& obj, const char* key, const char* what) {
    const auto& v = member(obj, key, what);
    if (!v.is_string()) throw FocusNoiseError::json(std::string("`") + key + "` of " + what + " is not a string");
    return v.get<std::string>();
}

// One bad mix or sound fails the whole file, so callers never get a shortened list that a later
// write would make permanent. Members other than those read here are not carried into UserMix and
// disappear at the next write.
std::vector<UserMix> parse_mixes(const std::string& text) {
    nlohmann::json j;
    try {
        j = platform::parse_json_strict(text);
    } catch (const platform::PlatformError& e) {
        throw FocusNoiseError::json(e.detail());
    }
    if (!j.is_array()) throw FocusNoiseError::json("the mixes file is not an array");
    std::vector<UserMix> out;
    for (const auto& m : j) {
        if (!m.is_object()) throw FocusNoiseError::json("a mix is not an object");
        UserMix mix;
        mix.id = string_member(m, "id", "a mix");
        mix.name = string_member(m, "name", "a mix");
        const auto& sounds = member(m, "sounds", "a mix");
        if (!sounds.is_array()) throw FocusNoiseError::json("`sounds` of a mix is not an array");
        for (const auto& s : sounds) {
            if (!s.is_object()) throw FocusNoiseError::json("a sound is not an object");
            MixSound sound;
            sound.id = string_member(s, "id", "a sound");
            const auto& v = member(s, "volume", "a sound");
            // Integers pass this test too, which is needed because volume_text writes 1.0f as 1.
            if (!v.is_number()) throw FocusNoiseError::json("`volume` of a sound is not a number");
            sound.volume = static_cast<float>(v.get<double>());
            mix.sounds.push_back(std::move(sound));
        }
        out.push_back(std::move(mix));
    }
    return out;
}

}  // namespace

// to_chars without a precision gives the shortest text that reads back as the same float, whatever
// the locale: 0.8f becomes 0.8 and 1.0f becomes 1. It adds no terminating zero, so r.ptr marks the
// end; 32 bytes are more than any float needs in this form. JSON has no NaN or infinity, hence
// null.
std::string volume_text(float volume) {
    if (!std::isfinite(volume)) return "null";
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, volume);
    return std::string(buf, r.ptr);
}

nlohmann::ordered_json mix_dto(const UserMix& mix) {
    nlohmann::ordered_json sounds = nlohmann::ordered_json::array();
    for (const MixSound& s : mix.sounds) {
        nlohmann::ordered_json v = nullptr;
        // Widening a float prints it with all its binary digits (0.800000011920929); parsing the
        // float's shortest text gives the double that prints as 0.8.
        if (std::isfinite(s.volume)) {
            // The bound below keeps the cast within the range of int64; a larger whole volume
            // stays a double.
            const double d = std::stod(volume_text(s.volume));
            // A whole volume is written as an integer ("1", not "1.0"), as in the file.
            if (d == std::trunc(d) && std::abs(d) < 9.0e15) v = static_cast<std::int64_t>(d);
            else v = d;
        }
        // sounds is an array, so the braces append one object with two members.
        sounds.push_back({{"id", s.id}, {"volume", v}});
    }
    return {{"id", mix.id}, {"name", mix.name}, {"sounds", std::move(sounds)}};
}

// Written by hand so that volumes keep their short float text; a float stored in a JSON value is
// widened to double and would print with extra digits. The layout is two spaces per level with no
// newline at the end.
std::string mixes_json_text(const std::vector<UserMix>& mixes) {
    if (mixes.empty()) return "[]";
    // Quotes and escapes one string. Bytes that are not valid UTF-8 are replaced instead of making
    // dump throw; other non-ASCII text is written unescaped.
    auto str = [](const std::string& s) { return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
    std::string out = "[\n";
    for (std::size_t i = 0; i < mixes.size(); ++i) {
        const UserMix& m = mixes[i];
        out += "  {\n    \"id\": " + str(m.id) + ",\n    \"name\": " + str(m.name) + ",\n    \"sounds\": ";
        if (m.sounds.empty()) {
            out += "[]";
        } else {
            out += "[\n";
            for (std::size_t k = 0; k < m.sounds.size(); ++k) {
                out += "      {\n        \"id\": " + str(m.sounds[k].id) + ",\n        \"volume\": " +
                       volume_text(m.sounds[k].volume) + "\n      }";
                // JSON allows no comma after the last element: of two sounds, k = 0 adds a comma
                // and k = 1 does not.
                out += k + 1 < m.sounds.size() ? ",\n" : "\n";
            }
            out += "    ]";
        }
        out += "\n  }";
        out += i + 1 < mixes.size() ? ",\n" : "\n";
    }
    out += "]";
    return out;
}

std::vector<UserMix> read_mixes(const fs::path& folder) {
    const fs::path file = folder / kMixesFileName;
    std::error_code ec;
    // No file yet means no mixes. symlink_status looks at the link itself, so a link whose target
    // is gone counts as existing and goes on to the read instead of passing for an empty list.
    if (!fs::exists(fs::symlink_status(file, ec))) return {};
    auto text = util_io::read_whole_file(file, ec);
    if (!text) throw FocusNoiseError::io(ec.message());
    if (!platform::is_valid_utf8(*text)) throw FocusNoiseError::io("stream did not contain valid UTF-8");
    return parse_mixes(*text);
}

void write_mixes(const fs::path& folder, const std::vector<UserMix>& mixes) {
    std::error_code ec;
    // A folder that already exists is not an error here, so the first save can create it and later
    // ones pass through.
    fs::create_directories(folder, ec);
    if (ec) throw FocusNoiseError::io(ec.message());
    try {
        util_io::atomic_write(folder / kMixesFileName, mixes_json_text(mixes));
    } catch (const util_io::AtomicWriteError& e) {
        throw FocusNoiseError::io(e.os_message());
    }
}

// A known id replaces that mix's name and its whole sound list in place, keeping its position; an
// id not in the file is appended under that same id. Without an id a new one is made, and the
// return value is how the caller learns it.
std::string save_mix(const fs::path& folder, std::optional<std::string> id, std::string name,
                     std::vector<MixSound> sounds) {
    std::vector<UserMix> mixes = read_mixes(folder);
    const std::string mix_id = id ? std::move(*id) : platform::new_ulid();
    // Only the first mix with this id is changed, the same one load_mix would return; delete_mix
    // removes every match.
    auto it = std::find_if(mixes.begin(), mixes.end(), [&](const UserMix& m) { return m.id == mix_id; });
    if (it != mixes.end()) {
        it->name = std::move(name);
        it->sounds = std::move(sounds);
    } else {
        mixes.push_back(UserMix{mix_id, std::move(name), std::move(sounds)});
    }
    write_mixes(folder, mixes);
    return mix_id;
}

UserMix load_mix(const fs::path& folder, const std::string& id) {
    for (UserMix& m : read_mixes(folder))
        if (m.id == id) return std::move(m);
    throw FocusNoiseError::unknown_mix(id);
}

void delete_mix(const fs::path& folder, const std::string& id) {
    std::vector<UserMix> mixes = read_mixes(folder);
    const auto removed = std::erase_if(mixes, [&](const UserMix& m) { return m.id == id; });
    // Thrown before the write, so an unknown id leaves the file untouched. Deleting the last mix
    // leaves a file holding [].
    if (removed == 0) throw FocusNoiseError::unknown_mix(id);
    write_mixes(folder, mixes);
}

}  // namespace vantrel::ambient_sounds
