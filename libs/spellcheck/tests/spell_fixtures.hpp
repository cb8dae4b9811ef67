#pragma once
// Dictionaries for the spellcheck tests: the build's resource folder (Debian's English and
// Spanish dictionaries), small hand-made Hunspell pairs, and the German dictionary of the npm
// fixture package.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_helpers.hpp"

namespace vantrel::test_support {

/// The build folder the tests run from (its `dictionaries` is the resource-dictionary folder).
inline std::filesystem::path build_dir() {
    const char* b = std::getenv("VANTREL_BUILD_DIR");
    return b ? std::filesystem::path(b) : std::filesystem::path("build");
}
inline std::filesystem::path resource_dictionaries() { return build_dir() / "dictionaries"; }

/// The npm fixture package's folder (`index.aff`, `index.dic`), installed by scripts/deps.
inline std::filesystem::path npm_dictionary(const std::string& folder) {
    const char* s = std::getenv("VANTREL_SOURCE_DIR");
    std::filesystem::path src = s ? std::filesystem::path(s) : std::filesystem::current_path();
    return src / "libs/spellcheck/tests/fixtures/node_modules" / ("dictionary-" + folder);
}

/// A tiny UTF-8 dictionary knowing only `words` (one per line in the word list).
inline void write_tiny_dictionary(const std::filesystem::path& folder, const std::string& stem,
                                  const std::vector<std::string>& words, const std::string& aff_head = "SET UTF-8\n") {
    std::filesystem::create_directories(folder);
    write_file(folder / (stem + ".aff"), aff_head + "TRY esianrtolcdugmphbyfvkwz\n");
    std::string dic = std::to_string(words.size()) + "\n";
    for (const auto& w : words) dic += w + "\n";
    write_file(folder / (stem + ".dic"), dic);
}

}  // namespace vantrel::test_support
