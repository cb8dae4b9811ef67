#pragma once
// The hand-over from the project watcher to whoever consumes its records: a bounded first-in
// first-out queue with one sending and one receiving end. Sending never waits; receiving may.
// Dropping the sender closes the stream (the receiver drains what is queued, then sees the end);
// dropping the receiver makes every later send fail.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

namespace vantrel::fs_watcher {

/// Room of the channel between the watcher and the project's event task.
inline constexpr std::size_t kWatchChannelCapacity = 64;

/// One changed entry of the watched folder (file or folder), by absolute path.
struct WatchEvent {
    enum class Kind { Created, Modified, Removed };
    Kind kind;
    std::filesystem::path path;

    friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};

/// "Created", "Modified" or "Removed".
const char* to_string(WatchEvent::Kind kind);

namespace detail {
struct ChannelCore;
}

class WatchSender {
public:
    WatchSender(WatchSender&&) noexcept;
    WatchSender& operator=(WatchSender&&) noexcept;
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender();

    /// Queues `event` without waiting. False (and the event discarded) when the channel is full,
    /// the receiver is gone or this sender was moved from. Thread-safe.
    bool try_send(WatchEvent event);
    /// Tells the receiver that changes went unrecorded (see WatchReceiver::take_lost), as a full
    /// channel does by itself. Thread-safe.
    void note_lost();

private:
    friend std::pair<WatchSender, class WatchReceiver> watch_channel(std::size_t);
    explicit WatchSender(std::shared_ptr<detail::ChannelCore> core);
    std::shared_ptr<detail::ChannelCore> core_;
};

class WatchReceiver {
public:
    WatchReceiver(WatchReceiver&&) noexcept;
    WatchReceiver& operator=(WatchReceiver&&) noexcept;
    WatchReceiver(const WatchReceiver&) = delete;
    WatchReceiver& operator=(const WatchReceiver&) = delete;
    ~WatchReceiver();

    /// Waits for the next record; nothing once the sender is gone and the queue is drained.
    std::optional<WatchEvent> recv();
    /// As recv, but gives up after `timeout` (nothing then, too; tell the two apart with is_closed).
    std::optional<WatchEvent> recv_for(std::chrono::milliseconds timeout);
    /// The next record if one is queued, without waiting.
    std::optional<WatchEvent> try_recv();
    /// True when the sender is gone and nothing is left to receive.
    bool is_closed() const;
    /// True when a record was discarded for want of room since the last call (the records
    /// received since then may not name every change: the consumer must look at the disk itself).
    /// A full channel held records when it happened, so a receiver that drains the queue and then
    /// asks never misses it; a loss noted with note_lost is seen by the next call.
    bool take_lost();

private:
    friend std::pair<WatchSender, WatchReceiver> watch_channel(std::size_t);
    explicit WatchReceiver(std::shared_ptr<detail::ChannelCore> core);
    std::shared_ptr<detail::ChannelCore> core_;
};

/// A new channel with room for `capacity` records (at least one).
std::pair<WatchSender, WatchReceiver> watch_channel(std::size_t capacity = kWatchChannelCapacity);

}  // namespace vantrel::fs_watcher
