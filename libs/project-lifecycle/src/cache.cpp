/*
 * Gives each project folder a lasting id, kept in the name of a marker file inside it, and turns
 * that id into a cache folder under the app data. project_cache_dir asks ensure_project_id, which
 * answers from a map in memory while the folder is unchanged, and otherwise lists the folder and
 * settles on one marker or writes a new one. A cache folder that cannot be had is logged and comes
 * back as an empty optional. Apart from this, the project folders of a directory are listed, named
 * from their settings and sorted without regard to case.
 */
#include "vantrel/project_lifecycle/cache.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucasemap.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <mutex>

#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/project_manager/settings.hpp"

namespace vantrel::project_lifecycle {
namespace fs = std::filesystem;

namespace {
constexpr const char* kCacheTarget = "project_manager";

// The id read from a project folder, with the folder's identity and times as they were before it
// was listed. While they are the same, the folder holds the same entries and is not listed again
// (every call of an agent asks for the project's id). A folder whose entries changed less than two
// seconds before it was listed could change again within the same timestamp, so such a listing is
// not kept.
struct KnownId {
    dev_t dev;
    ino_t ino;
    timespec mtime;
    timespec ctime;
    std::string id;
};
// Guards known_ids. It is held for the lookup and for the store, not while the folder is listed,
// so two threads may list the same folder at once.
std::mutex known_ids_mu;
std::map<std::string, KnownId> known_ids;

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool unchanged(const KnownId& k, const struct stat& st) {
    return k.dev == st.st_dev && k.ino == st.st_ino && same_time(k.mtime, st.st_mtim) && same_time(k.ctime, st.st_ctim);
}

// A clock that cannot be read, or a folder time that lies in the future, counts as not settled;
// the cost is only another listing.
bool settled(const struct stat& st) {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    return now.tv_sec - st.st_mtim.tv_sec >= 2;
}
}  // namespace

// The id becomes a single folder name below the app data, so neither a slash nor a dot may pass:
// "..", "a/b" and a 65-character id are refused.
bool is_plausible_project_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::optional<std::pair<std::string, fs::path>> parse_project_id_marker(const fs::directory_entry& entry) {
    std::string name = platform::path_to_text(entry.path().filename());
    if (name.size() < kProjectIdMarkerPrefix.size() || !name.starts_with(kProjectIdMarkerPrefix)) return std::nullopt;
    std::string id = name.substr(kProjectIdMarkerPrefix.size());
    if (!is_plausible_project_id(id)) return std::nullopt;
    return std::make_pair(std::move(id), entry.path());
}

std::optional<std::string> ensure_project_id(const fs::path& root) {
    struct stat before{};
    // Taken before the listing: an entry added while the listing runs moves the folder's times
    // past these, so a remembered id fails unchanged() on the next call.
    const bool stated = ::stat(root.c_str(), &before) == 0 && S_ISDIR(before.st_mode);
    if (stated) {
        std::lock_guard lk(known_ids_mu);
        auto it = known_ids.find(root.native());
        if (it != known_ids.end() && unchanged(it->second, before)) return it->second.id;
    }
    std::vector<std::pair<std::string, fs::path>> markers;
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    if (!ec) {
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            if (auto m = parse_project_id_marker(*it)) markers.push_back(std::move(*m));
        }
    }
    if (!markers.empty()) {
        // The smallest id wins, so devices that see the same markers settle on the same one,
        // whatever order the disk lists them in. With 01B and 01A present, 01A is returned and 01B
        // is removed.
        std::stable_sort(markers.begin(), markers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 1; i < markers.size(); ++i) {
            std::error_code rm;
            if (!fs::remove(markers[i].second, rm) && rm)
                logging::warn(kCacheTarget, "cloud-sync: could not remove superseded project id marker {}: {}",
                              platform::path_to_text(markers[i].second), rm.message());
        }
        // With more than one marker the removals above have changed the folder, so the times in
        // before no longer describe it.
        if (markers.size() == 1 && stated && settled(before)) {
            std::lock_guard lk(known_ids_mu);
            known_ids[root.native()] = KnownId{before.st_dev, before.st_ino, before.st_mtim, before.st_ctim, markers.front().first};
        }
        return markers.front().first;
    }
    std::string id = platform::new_ulid();
    fs::path marker = root / (std::string(kProjectIdMarkerPrefix) + id);
    // The file stays empty, since its name carries the id. O_NOFOLLOW makes the open fail if a
    // link stands at that name.
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        logging::warn(kCacheTarget, "cloud-sync: could not write project id marker: {}",
                      std::error_code(errno, std::generic_category()).message());
        // An id that could not be written is not handed out: the next call would make a different
        // one.
        return std::nullopt;
    }
    ::close(fd);
    return id;
}

std::optional<fs::path> project_cache_dir(const fs::path& app_data_dir, const fs::path& root) {
    if (app_data_dir.empty()) {
        logging::warn(kCacheTarget, "project-cache: cannot resolve app-data dir: {}", "no application data folder");
        return std::nullopt;
    }
    auto id = ensure_project_id(root);
    if (!id) return std::nullopt;
    if (!is_plausible_project_id(*id)) {
        logging::warn(kCacheTarget, "project-cache: refusing to resolve a cache directory for implausible project id {}", *id);
        return std::nullopt;
    }
    fs::path dir = app_data_dir / "projects" / *id;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        logging::warn(kCacheTarget, "project-cache: could not create {}: {}", platform::path_to_text(dir), ec.message());
        return std::nullopt;
    }
    return dir;
}

std::vector<DeviceProject> list_projects_in_folder(const fs::path& folder) {
    std::vector<DeviceProject> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        std::error_code sec;
        if (!fs::is_directory(fs::status(p, sec))) continue;
        std::string name = p.filename().string();
        std::size_t dot = name.rfind('.');
        // The last dot decides: "a.b.vantrel" is a project with the fallback name "a.b", while
        // ".vantrel" has nothing before its dot and is skipped.
        if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "vantrel") continue;
        std::string display;
        try {
            display = project_manager::load_settings(p).name;
        } catch (const std::exception&) {
            // No readable settings: the folder's name stands in for the project's.
        }
        if (display.empty()) display = platform::lossy_utf8(name.substr(0, dot));
        out.push_back({platform::path_to_text(p), std::move(display)});
    }
    return out;
}

std::string unicode_lower(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", 0, &status);
    if (U_FAILURE(status)) return std::string(text);
    // Lowercasing can lengthen UTF-8 text, so the first try has room to spare: 10 bytes in give a
    // buffer of 46.
    std::string out(text.size() * 3 + 16, '\0');
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &status);
    // On overflow n is the length needed. The status must be reset, since ICU functions do nothing
    // when they are handed a failure.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(n) + 1, '\0');
        status = U_ZERO_ERROR;
        n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                 static_cast<int32_t>(text.size()), &status);
    }
    ucasemap_close(map);
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

void sort_device_projects(std::vector<DeviceProject>& projects) {
    // Each key is made once, not per comparison. The project is moved only inside emplace_back,
    // after unicode_lower has read its name.
    std::vector<std::pair<std::string, DeviceProject>> keyed;
    keyed.reserve(projects.size());
    for (auto& p : projects) keyed.emplace_back(unicode_lower(p.name), std::move(p));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    projects.clear();
    for (auto& [k, p] : keyed) projects.push_back(std::move(p));
}

// A missing folder is created, so a first run gives an empty list. Only a failure to create it is
// an error; a folder that cannot be listed also comes back empty.
std::expected<DeviceProjects, std::error_code> list_device_projects(const fs::path& app_data_dir) {
    DeviceProjects out{app_data_dir / "Projects", {}};
    std::error_code ec;
    fs::create_directories(out.dir, ec);
    if (ec) return std::unexpected(ec);
    out.projects = list_projects_in_folder(out.dir);
    sort_device_projects(out.projects);
    return out;
}

}  // namespace vantrel::project_lifecycle
