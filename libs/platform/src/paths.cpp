/*
 * Works out the application's folders from environment variables and checks paths and text. Log
 * and local data folders derive from app_data_dir, so its exception passes through them too. Path
 * checks compare names only: nothing is looked up on disk and links are not resolved.
 */
#include "vantrel/platform/paths.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "vantrel/platform/error.hpp"
#include "vantrel/platform/utf8.hpp"

namespace vantrel::platform {
namespace fs = std::filesystem;

namespace {
// Unset, empty and relative values all give nullptr, so callers fall through to their next choice.
const char* env_abs(const char* name) {
    const char* v = std::getenv(name);
    if (v && *v && v[0] == '/') return v;
    return nullptr;
}
}  // namespace

fs::path app_data_dir() {
    if (const char* xdg = env_abs("XDG_DATA_HOME")) return fs::path(xdg) / kAppIdentifier;
    if (const char* home = env_abs("HOME")) return fs::path(home) / ".local" / "share" / kAppIdentifier;
    throw PlatformError(PlatformError::Kind::Io, "cannot resolve the application data folder: neither XDG_DATA_HOME nor HOME is set");
}

fs::path app_local_data_dir() { return app_data_dir(); }

fs::path app_log_dir() { return app_local_data_dir() / "logs"; }

fs::path temp_dir() {
    if (const char* t = env_abs("TMPDIR")) return fs::path(t);
    return fs::path("/tmp");
}

bool is_valid_utf8(std::string_view s) { return utf8::valid(s); }

std::string lossy_utf8(std::string_view s) { return utf8::lossy(s); }

std::string path_to_text(const fs::path& p) { return lossy_utf8(p.native()); }

namespace {

// The names of `p` that count, "." and empty ones passed over; false for a ".." or no name at all.
bool counted_names(const fs::path& p, std::vector<fs::path>& out) {
    for (const fs::path& part : p) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        out.push_back(part);
    }
    return !out.empty();
}

}  // namespace

// Compares whole names, not text: with root /data/a, the path /data/a/x is inside, while /data/ab
// is not, since "ab" differs from "a". A ".." in either path gives false.
bool is_within(const fs::path& path, const fs::path& root, RootItself root_itself) {
    std::vector<fs::path> root_names, names;
    if (!counted_names(root, root_names) || !counted_names(path, names) || names.size() < root_names.size())
        return false;
    if (!std::equal(root_names.begin(), root_names.end(), names.begin())) return false;
    return names.size() > root_names.size() || root_itself == RootItself::Within;
}

}  // namespace vantrel::platform
