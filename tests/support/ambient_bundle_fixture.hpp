#pragma once
// Small ZIP bundles for the tests: the 49 catalog files (a few bytes each), names.json, and any
// extra entries a test needs (hostile names, links).
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_helpers.hpp"
#include "vantrel/ambient_sounds/catalog.hpp"

namespace vantrel::ambient_sounds::test {

struct Entry {
    std::string name;
    std::string content;
    std::optional<mode_t> unix_mode;  // a link or device entry when set
};

inline std::string make_zip(const std::filesystem::path& work, const std::vector<Entry>& entries) {
    const auto path = work / "fixture.zip";
    std::filesystem::remove(path);
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const Entry& e : entries) {
        zip_int64_t i;
        if (e.name.ends_with('/')) {
            i = zip_dir_add(za, e.name.substr(0, e.name.size() - 1).c_str(), ZIP_FL_ENC_RAW);
        } else {
            zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
            i = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
        }
        if (e.unix_mode) zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16);
    }
    zip_close(za);
    std::string bytes = test_support::read_file(path);
    std::filesystem::remove(path);
    return bytes;
}

/// Every catalog sound as "<category>/<id>.ogg" holding its id, plus names.json.
inline std::vector<Entry> catalog_entries(const std::string& names_json = R"({"sounds":{"en":{"river":"River"}}})") {
    std::vector<Entry> out;
    for (const auto& e : SOUND_CATALOG) out.push_back({audio_path(e), std::string(e.id), std::nullopt});
    out.push_back({"names.json", names_json, std::nullopt});
    return out;
}

}  // namespace vantrel::ambient_sounds::test
