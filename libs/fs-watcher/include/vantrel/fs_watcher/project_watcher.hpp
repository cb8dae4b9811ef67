#pragma once
// The project watcher: notices changes other programs make inside the open project's folder and
// hands them, one record per changed path, to the receiver of a bounded channel. It drops the
// atomic write's temporary files (names starting with ".~") and the echoes of the application's
// own writes (recognised by content through the own-write registry), collapses all events on one
// path within a batch into one record, and never waits on the receiver: records that do not fit
// are dropped with a warning.
#include <filesystem>
#include <memory>

#include "vantrel/fs_watcher/notifier.hpp"
#include "vantrel/fs_watcher/own_write_registry.hpp"
#include "vantrel/fs_watcher/watch_channel.hpp"

namespace vantrel::fs_watcher {

/// The handle of a running watcher. It has no operation besides being dropped, which stops it
/// without waiting; once its thread ends the sender is released and the channel closes.
class ProjectWatcher {
public:
    ProjectWatcher(ProjectWatcher&&) noexcept = default;
    ProjectWatcher& operator=(ProjectWatcher&&) noexcept = default;
    const std::filesystem::path& root() const { return notifier_.root(); }

private:
    friend ProjectWatcher start_project_watcher(std::filesystem::path, WatchSender, std::shared_ptr<OwnWriteRegistry>);
    explicit ProjectWatcher(Notifier notifier) : notifier_(std::move(notifier)) {}
    Notifier notifier_;
};

/// Watches `root` (the project folder) recursively with a 300 ms debounce and a 75 ms tick, and
/// feeds every batch to watcher_event_handler with `registry` and `sender`.
/// Throws WatcherError (its text names the notifier, then its message) when the notifier cannot
/// start; the sender is then released, so the receiver sees the end of the stream.
ProjectWatcher start_project_watcher(std::filesystem::path root, WatchSender sender,
                                     std::shared_ptr<OwnWriteRegistry> registry);

/// Handles one notifier batch. Errors: one warning each ("watcher error: ..."), nothing sent.
/// Events: create/modify/remove events are collapsed to one entry per path (the last event naming
/// it wins); then per entry: a last component starting with ".~" is a temporary file and dropped;
/// a readable regular file whose content hash is an expected own write is dropped; otherwise a
/// Created/Modified/Removed record is offered to the channel without waiting (a full or closed
/// channel drops it with a warning). Never throws for a file it cannot read; never blocks.
void watcher_event_handler(OwnWriteRegistry& registry, WatchSender& sender, const NotifierBatch& batch);

/// True when the last component of `path` is valid UTF-8 and starts with ".~".
bool is_temp_file_name(const std::filesystem::path& path);

}  // namespace vantrel::fs_watcher
