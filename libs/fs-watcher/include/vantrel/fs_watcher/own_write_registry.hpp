#pragma once
// The own-write registry: for every file the application writes itself, the content hashes it
// expects to see there. Whoever handles a change notice hashes the file's current bytes and asks
// whether that content is an expected own write; if so the notice is an echo of our own save.
//
// One registry serves the whole process and every project opened in it. Every operation takes the
// registry's one mutex for its whole duration (file-system lookups of the normalisation included)
// and takes no other lock, so callers may hold locks of their own. All operations are thread-safe.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::fs_watcher {

/// At most this many expected hashes are kept per path; older ones are dropped.
inline constexpr std::size_t kOwnWriteQueueLimit = 8;

class OwnWriteRegistry {
public:
    OwnWriteRegistry() = default;
    OwnWriteRegistry(const OwnWriteRegistry&) = delete;
    OwnWriteRegistry& operator=(const OwnWriteRegistry&) = delete;

private:
    friend void record_own_write_canonical(OwnWriteRegistry&, const std::filesystem::path&, std::string);
    friend bool consume_own_write(OwnWriteRegistry&, const std::filesystem::path&, std::string_view);
    friend void forget_own_writes(OwnWriteRegistry&, const std::filesystem::path&);
    friend std::vector<std::string> queued_hashes(OwnWriteRegistry&, const std::filesystem::path&);
    friend std::size_t registry_size(OwnWriteRegistry&);

    std::mutex mu_;
    // Keys compare component by component (std::filesystem::path ordering).
    std::map<std::filesystem::path, std::deque<std::string>> table_;
};

/// The key under which the registry files `path`: its canonical form when it resolves; else, when
/// it has a parent and a last component, the canonical parent joined with the last component as
/// given (a file not written yet, or already removed); else `path` unchanged. Never fails.
std::filesystem::path normalize_watch_path(const std::filesystem::path& path);

/// Records `hash` (the content hash of exactly the bytes written) as an expected own write of the
/// file at `path`. Call it just before or just after the write. A hash already queued for the path
/// moves to the newest place; beyond kOwnWriteQueueLimit the oldest is dropped. Never fails.
void record_own_write(OwnWriteRegistry& registry, const std::filesystem::path& path, std::string hash);

/// The same for a path the caller knows to be canonical already (absolute, no link, no "." or
/// ".."): it is filed as it is.
void record_own_write_canonical(OwnWriteRegistry& registry, const std::filesystem::path& path, std::string hash);

/// True when `hash` is queued for `path` (the change is an echo of an own write); every older hash
/// of that path is then dropped and the matching one stays, so asking again with it is true again.
/// False when the path was never recorded or the hash is not queued; nothing changes then and no
/// entry is ever created. Never fails.
bool consume_own_write(OwnWriteRegistry& registry, const std::filesystem::path& path, std::string_view hash);

/// The hashes queued for `path`, oldest first (empty when none). For inspection and tests.
/// Forgets the writes recorded for `path`: its file is gone, so bytes that appear there later are
/// not this process's write, whatever they hold.
void forget_own_writes(OwnWriteRegistry& registry, const std::filesystem::path& path);

std::vector<std::string> queued_hashes(OwnWriteRegistry& registry, const std::filesystem::path& path);

/// How many paths have an entry. For inspection and tests.
std::size_t registry_size(OwnWriteRegistry& registry);

}  // namespace vantrel::fs_watcher
