#include "vantrel/fs_watcher/project_watcher.hpp"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "vantrel/logging/log.hpp"
#include "vantrel/platform/hash.hpp"
#include "vantrel/platform/paths.hpp"

namespace vantrel::fs_watcher {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWatcherLogTarget = "fs_watcher";

// The content hash (the same BLAKE3 text as util_io::content_hash) of the regular file at `path`,
// streamed; nothing when it cannot be read as one. A link is not followed (the application never
// writes through one, so a link is never its own write), and a pipe or device is never opened for
// reading, so nothing outside the project is read and nothing can stall the watcher's thread.
std::optional<std::string> hash_regular_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    platform::Blake3 hasher;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        hasher.update(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto digest = hasher.digest();
    return platform::to_hex(digest);
}

std::optional<WatchEvent::Kind> record_kind(EventKind kind) {
    switch (kind) {
        case EventKind::Create: return WatchEvent::Kind::Created;
        case EventKind::Modify: return WatchEvent::Kind::Modified;
        case EventKind::Remove: return WatchEvent::Kind::Removed;
        default: return std::nullopt;
    }
}

}  // namespace

bool is_temp_file_name(const fs::path& path) {
    fs::path name = path.filename();
    if (name.empty() && path.has_relative_path()) name = path.parent_path().filename();
    const std::string& text = name.native();
    return text.size() >= 2 && text.compare(0, 2, ".~") == 0 && platform::is_valid_utf8(text);
}

void watcher_event_handler(OwnWriteRegistry& registry, WatchSender& sender, const NotifierBatch& batch) {
    if (const auto* errors = std::get_if<std::vector<NotifierError>>(&batch)) {
        for (const auto& e : *errors) {
            logging::warn(kWatcherLogTarget, "watcher error: {}", debug_string(e));
            // The system dropped changes: whoever reads the channel must look at the disk.
            if (e.kind == NotifierError::Kind::QueueOverflow) sender.note_lost();
        }
        return;
    }
    const auto& events = std::get<std::vector<NotifierEvent>>(batch);

    // One entry per path: the last create, modify or remove event naming it.
    std::vector<std::pair<fs::path, WatchEvent::Kind>> entries;
    std::map<fs::path, std::size_t> index;
    for (const auto& ev : events) {
        const auto kind = record_kind(ev.kind);
        if (!kind) continue;
        for (const auto& p : ev.paths) {
            auto [it, fresh] = index.try_emplace(p, entries.size());
            if (fresh) {
                entries.emplace_back(p, *kind);
            } else {
                entries[it->second].second = *kind;
            }
        }
    }

    for (auto& [path, kind] : entries) {
        if (is_temp_file_name(path)) {
            logging::debug(kWatcherLogTarget, "watcher: ignoring temp file {}", debug_path(path));
            continue;
        }
        // A file that is gone ends what was written there: the same bytes put back later by
        // someone else are news.
        if (kind == WatchEvent::Kind::Removed) forget_own_writes(registry, path);
        if (auto hash = hash_regular_file(path); hash && consume_own_write(registry, path, *hash)) {
            logging::debug(kWatcherLogTarget, "watcher: suppressing own write {}", debug_path(path));
            continue;
        }
        if (!sender.try_send(WatchEvent{kind, path})) {
            logging::warn(kWatcherLogTarget, "watcher: event channel full, dropping event for {}", debug_path(path));
        }
    }
}

ProjectWatcher start_project_watcher(fs::path root, WatchSender sender, std::shared_ptr<OwnWriteRegistry> registry) {
    NotifierHandler handler = [registry = std::move(registry), sender = std::move(sender)](NotifierBatch batch) mutable {
        watcher_event_handler(*registry, sender, batch);
    };
    return ProjectWatcher(Notifier::start(std::move(root), std::move(handler), kDebounceTime, kTickTime));
}

}  // namespace vantrel::fs_watcher
