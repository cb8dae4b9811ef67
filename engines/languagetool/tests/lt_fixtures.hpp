#pragma once
// Fixtures of the LanguageTool tests: the stand-in server jar the build compiles, packed as the
// archive the engine downloads, and the look-up of Java processes that run it.
#include <dirent.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/platform/process.hpp"

namespace vantrel::test_support {

inline std::filesystem::path lt_build_dir() {
    if (const char* b = std::getenv("VANTREL_BUILD_DIR")) return b;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

inline std::string standin_jar() { return read_file(lt_build_dir() / "lt-standin" / "languagetool-server.jar"); }

/// A ZIP archive holding `entries` (name, bytes), in that order; a name ending in "/" is a folder.
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    TempDir tmp("lt-zip");
    const auto path = tmp / "a.zip";
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open");
    std::vector<std::string> keep;
    keep.reserve(entries.size());
    for (const auto& [name, bytes] : entries) {
        if (!name.empty() && name.back() == '/') {
            zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        keep.push_back(bytes);
        zip_source_t* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
        if (zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(src);
            throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(z));
        }
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close");
    return read_file(path);
}

/// The archive the engine downloads: LanguageTool-6.6/languagetool-server.jar (the stand-in),
/// plus any `extra` entries.
inline std::string lt_archive(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::vector<std::pair<std::string, std::string>> entries{{"LanguageTool-6.6/", ""},
                                                             {"LanguageTool-6.6/languagetool-server.jar", standin_jar()},
                                                             {"LanguageTool-6.6/README.md", "stand-in"}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    return make_zip(entries);
}

/// Process ids of the running processes whose command line names `needle` in one argument.
inline std::vector<pid_t> processes_naming(const std::string& needle) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (!end || *end || pid <= 0) continue;
        auto args = platform::process_cmdline(static_cast<pid_t>(pid));
        if (!args) continue;
        for (const auto& a : *args)
            if (a.find(needle) != std::string::npos) {
                out.push_back(static_cast<pid_t>(pid));
                break;
            }
    }
    closedir(d);
    return out;
}

}  // namespace vantrel::test_support
