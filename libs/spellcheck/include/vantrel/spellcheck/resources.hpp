#pragma once
// Where the files that ship with the application live.
#include <filesystem>
#include <optional>

namespace vantrel::spellcheck {

/// The application's resource folder, found from the running executable: the folder above
/// `bin/` when it holds the dictionaries or the catalog (a build folder), else `share/vantrel`
/// beside `bin/` (an installation). Nothing when neither exists.
std::optional<std::filesystem::path> application_resource_dir();
/// The same search from a given executable path (tests).
std::optional<std::filesystem::path> resource_dir_for_executable(const std::filesystem::path& exe);

}  // namespace vantrel::spellcheck
