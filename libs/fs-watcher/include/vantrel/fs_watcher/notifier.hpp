#pragma once
// A debounced, recursive file-system notifier over inotify.
//
// One inotify watch per folder of the tree, added as folders appear (a new folder is scanned right
// after its watch is in place, so entries made before that are reported too) and removed as they go.
// Symbolic links are never followed: a link to a folder is reported as an entry but not watched.
// Raw events are held until their paths have been quiet for the debounce time; every tick the
// events that became due are handed to the handler as one batch, then the errors gathered since the
// last tick as a batch of their own. The handler runs on the notifier's one thread, one call at a
// time. Dropping the Notifier stops it without waiting: its thread ends at its next wake-up,
// delivering nothing more, and then releases the handler.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace vantrel::fs_watcher {

/// Failure to start watching.
class WatcherError : public std::runtime_error {
public:
    enum class Kind {
        Io,             // an operating-system call failed; the message carries its text
        InvalidPath,    // the root is neither a file nor a folder
        MaxFilesWatch,  // the system's limit of watches or notifier instances is reached
        Generic,        // anything else (the notifier's thread could not start)
    };
    WatcherError(Kind kind, std::string message);
    Kind kind() const noexcept { return kind_; }
    /// The message without the notifier prefix.
    const std::string& detail() const noexcept { return detail_; }

private:
    Kind kind_;
    std::string detail_;
};

/// The fixed text for a root that is neither a file nor a folder.
inline constexpr const char* kNotFileOrDirMessage = "Input watch path is neither a file nor a directory.";

using Clock = std::chrono::steady_clock;

enum class EventKind { Any, Access, Create, Modify, Remove, Other };
enum class ModifyKind { Any, Data, Metadata, Name };

/// One debounced change: its kind family and the paths it names (a rename names the old path, the
/// new path or both, old first).
struct NotifierEvent {
    EventKind kind = EventKind::Any;
    ModifyKind modify = ModifyKind::Any;  // meaningful for EventKind::Modify only
    std::vector<std::filesystem::path> paths;
    Clock::time_point time{};
};

/// A problem met while watching; watching goes on.
struct NotifierError {
    enum class Kind { Io, MaxFilesWatch, QueueOverflow, Generic };
    Kind kind = Kind::Generic;
    std::string message;
    std::vector<std::filesystem::path> paths;
};

/// Debug form for log lines: `Error { kind: QueueOverflow, message: "...", paths: ["..."] }`.
std::string debug_string(const NotifierError& error);

/// The path quoted for log lines: wrapped in double quotes, backslashes and double quotes escaped
/// with a backslash, control characters escaped (\t \r \n \0, others \u{..}), bytes that are not
/// UTF-8 as \xNN.
std::string debug_path(const std::filesystem::path& path);

/// What the handler is given: the due events of a tick, or the errors gathered since the last one.
using NotifierBatch = std::variant<std::vector<NotifierEvent>, std::vector<NotifierError>>;
using NotifierHandler = std::move_only_function<void(NotifierBatch)>;

/// Holds raw events until each of their paths has been quiet for the debounce time. Pure logic
/// driven by the caller's clock; not thread-safe on its own.
class Debouncer {
public:
    explicit Debouncer(Clock::duration quiet);

    /// Queues an event (stamped with its time). An event identical in kind and paths to the latest
    /// queued event for its single path is merged into it (only the path's quiet time moves).
    void add(NotifierEvent event);
    void add_error(NotifierError error);

    /// The queued events all of whose paths have had no event for the quiet time at `now`, in the
    /// order they were added; they leave the queue.
    std::vector<NotifierEvent> take_due(Clock::time_point now);
    /// Every error gathered so far, oldest first; they leave the queue.
    std::vector<NotifierError> take_errors();
    /// Events still waiting for their quiet time.
    std::size_t pending() const { return queue_.size(); }

private:
    struct PathInfo {
        Clock::time_point last{};
        std::uint64_t last_seq = 0;
        std::size_t pending = 0;
    };
    Clock::duration quiet_;
    std::uint64_t next_seq_ = 1;
    std::map<std::uint64_t, NotifierEvent> queue_;
    std::map<std::filesystem::path, PathInfo> paths_;
    std::vector<NotifierError> errors_;
};

/// Debounce time and tick of the project watcher.
inline constexpr std::chrono::milliseconds kDebounceTime{300};
inline constexpr std::chrono::milliseconds kTickTime{75};

class Notifier {
public:
    /// Starts watching `root` (made absolute against the current folder): a folder recursively, a
    /// file on its own. Event paths are the root joined with the entry's relative name.
    /// Throws WatcherError when the root is missing, is neither a file nor a folder, or its watch
    /// or the thread cannot be set up; the handler is then released before the throw returns.
    /// A sub-folder that cannot be watched is reported as an error batch instead.
    static Notifier start(std::filesystem::path root, NotifierHandler handler,
                          Clock::duration debounce = kDebounceTime, Clock::duration tick = kTickTime);

    Notifier(Notifier&&) noexcept;
    Notifier& operator=(Notifier&&) noexcept;
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;
    /// Stops without waiting (see above).
    ~Notifier();

    const std::filesystem::path& root() const;

    struct Core;

private:
    explicit Notifier(std::shared_ptr<Core> core);
    void stop() noexcept;
    std::shared_ptr<Core> core_;
};

}  // namespace vantrel::fs_watcher
