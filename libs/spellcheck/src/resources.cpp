/*
 * Finds the spelling resources from the location of the running program. The directory above the
 * executable's own is tried first, then share/vantrel below it; an unreadable link or no match
 * yields no value.
 */
#include "vantrel/spellcheck/resources.hpp"

#include <system_error>

namespace vantrel::spellcheck {
namespace fs = std::filesystem;

namespace {
bool holds_resources(const fs::path& dir) {
    std::error_code ec;
    return fs::is_directory(dir / "dictionaries", ec) || fs::is_directory(dir / "dictionary-catalog", ec);
}
}  // namespace

std::optional<fs::path> resource_dir_for_executable(const fs::path& exe) {
    // "/opt/v/bin/app" gives "/opt/v"; "bin/app" leaves nothing and ends the search.
    const fs::path prefix = exe.parent_path().parent_path();
    if (prefix.empty()) return std::nullopt;
    if (holds_resources(prefix)) return prefix;
    const fs::path share = prefix / "share" / "vantrel";
    std::error_code ec;
    if (fs::is_directory(share, ec)) return share;
    return std::nullopt;
}

std::optional<fs::path> application_resource_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return resource_dir_for_executable(exe);
}

}  // namespace vantrel::spellcheck
