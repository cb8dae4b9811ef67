/*
 * Remembers, per path, the content hashes of the application's own writes, so that the watcher can
 * tell their echoes from other programs' changes. Writers record a hash, the watcher's handler
 * asks for a match and forgets a path once it is removed. Both sides reduce the path to one normal
 * form, and one mutex guards the table.
 */
#include "vantrel/fs_watcher/own_write_registry.hpp"

#include <algorithm>
#include <system_error>

namespace vantrel::fs_watcher {

namespace fs = std::filesystem;

namespace {

// The last component and its parent, or false when the path has none ("/", "x/..", "").
bool split_last(const fs::path& path, fs::path& parent, fs::path& name) {
    fs::path p = path;
    // A trailing separator names the same entry as the path without it.
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    if (!p.has_filename()) return false;
    name = p.filename();
    if (name == "." || name == "..") return false;
    // A bare name such as "a.txt" has no parent to resolve, so normalize_watch_path returns it
    // unchanged.
    if (!p.has_parent_path()) return false;
    parent = p.parent_path();
    return true;
}

}  // namespace

// A file already gone cannot be resolved itself, so its parent is resolved and the name put back;
// a plain file thus keeps its key after removal.
fs::path normalize_watch_path(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (!ec) return resolved;
    fs::path parent, name;
    if (split_last(path, parent, name)) {
        fs::path resolved_parent = fs::canonical(parent, ec);
        if (!ec) return resolved_parent / name;
    }
    return path;
}

void record_own_write(OwnWriteRegistry& registry, const fs::path& path, std::string hash) {
    record_own_write_canonical(registry, normalize_watch_path(path), std::move(hash));
}

// The path must already be in normalize_watch_path's form, or lookups will miss it.
void record_own_write_canonical(OwnWriteRegistry& registry, const fs::path& path, std::string hash) {
    std::lock_guard lock(registry.mu_);
    auto& queue = registry.table_[path];
    // A repeated hash moves to the newest end: A, B plus A gives B, A. Beyond the limit the oldest
    // go first.
    std::erase(queue, hash);
    queue.push_back(std::move(hash));
    while (queue.size() > kOwnWriteQueueLimit) queue.pop_front();
}

bool consume_own_write(OwnWriteRegistry& registry, const fs::path& path, std::string_view hash) {
    std::lock_guard lock(registry.mu_);
    auto it = registry.table_.find(normalize_watch_path(path));
    if (it == registry.table_.end()) return false;
    auto& queue = it->second;
    auto match = std::find(queue.begin(), queue.end(), hash);
    if (match == queue.end()) return false;
    // Drops only the hashes older than the match: A, B, C matched on B leaves B, C. Further events
    // for B still match, while a return to A counts as a foreign change.
    queue.erase(queue.begin(), match);
    return true;
}

void forget_own_writes(OwnWriteRegistry& registry, const fs::path& path) {
    std::lock_guard lock(registry.mu_);
    registry.table_.erase(normalize_watch_path(path));
}

std::vector<std::string> queued_hashes(OwnWriteRegistry& registry, const fs::path& path) {
    std::lock_guard lock(registry.mu_);
    auto it = registry.table_.find(normalize_watch_path(path));
    if (it == registry.table_.end()) return {};
    return {it->second.begin(), it->second.end()};
}

// Counts paths, not hashes.
std::size_t registry_size(OwnWriteRegistry& registry) {
    std::lock_guard lock(registry.mu_);
    return registry.table_.size();
}

}  // namespace vantrel::fs_watcher
