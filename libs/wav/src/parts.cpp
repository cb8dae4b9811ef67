/*
 * Chooses the cache folder for read-aloud parts, tells which paths in it a join may take, and
 * joins parts into a destination. Consuming wraps the join: the parts are read into memory, joined
 * there, written in one atomic step, and deleted on the way out. The joins do not run the path
 * check themselves; that is left to their caller.
 */
#include "vantrel/wav/parts.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "vantrel/platform/paths.hpp"
#include "vantrel/util_io/util_io.hpp"
#include "vantrel/wav/wav.hpp"

namespace vantrel::wav {
namespace fs = std::filesystem;

std::optional<fs::path> read_aloud_dir() {
    fs::path cache;
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && fs::path(x).is_absolute()) cache = x;
    else if (const char* h = std::getenv("HOME"); h && fs::path(h).is_absolute()) cache = fs::path(h) / ".cache";
    else return std::nullopt;
    const fs::path dir = cache / platform::kAppIdentifier / "read-aloud";
    std::error_code ec;
    // mkdir makes a single level, so the parents come first. The chmod matters for a folder that
    // already existed, whose mode mkdir leaves alone.
    fs::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), 0700);
    ::chmod(dir.c_str(), 0700);
    return dir;
}

bool is_read_aloud_part(const std::string& part, const fs::path& folder_real) {
    const fs::path p(part);
    const std::string name = p.filename().string();
    std::error_code ec;
    // Only the parent is resolved, so a link in the last component stays visible to lstat. A
    // missing parent sets ec, which refuses the part.
    const fs::path parent = fs::canonical(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec);
    struct stat st {};
    const bool exists = ::lstat(p.c_str(), &st) == 0;
    return !ec && parent == folder_real && name.size() > 4 && name.ends_with(".wav") && (!exists || S_ISREG(st.st_mode));
}

void join_wav_files(const std::vector<std::string>& parts, const fs::path& dest) {
    std::vector<std::string> bytes;
    for (const std::string& p : parts) {
        std::error_code rec;
        auto b = util_io::read_whole_file(p, rec);
        if (!b) throw WavError(WavError::Kind::Io, p + ": " + rec.message());
        bytes.push_back(std::move(*b));
    }
    // Reading and joining come before any folder is made, so a bad part leaves the destination
    // untouched.
    std::string joined = join_wav_parts(bytes);
    bytes.clear();
    if (dest.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(dest.parent_path(), ec);
        if (ec) throw WavError(WavError::Kind::Io, ec.message());
    }
    util_io::atomic_write(dest, joined);
}

void consume_wav_parts(const std::vector<std::string>& parts, const std::optional<fs::path>& dest) {
    // Built before the join, so its destructor also runs while an exception unwinds.
    struct DeleteParts {
        const std::vector<std::string>& parts;
        ~DeleteParts() {
            // A part left behind stays in the cache folder, which is the cache's to clear.
            std::error_code ignored;
            for (const std::string& p : parts) fs::remove(p, ignored);
        }
    } delete_parts{parts};
    if (dest) join_wav_files(parts, *dest);
}

}  // namespace vantrel::wav
