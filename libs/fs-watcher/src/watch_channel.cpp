/*
 * Passes watch records from one sending end to one receiving end through a bounded queue, which
 * both share under one mutex. The sender does not wait for room: a record that finds the queue
 * full is discarded and leaves a flag that the receiver collects separately. Each end clears its
 * own alive flag when destroyed. A departed sender wakes a waiting receiver, which still drains
 * what is queued before it sees the end; a departed receiver makes later sends fail.
 */
#include "vantrel/fs_watcher/watch_channel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace vantrel::fs_watcher {

namespace detail {
struct ChannelCore {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<WatchEvent> queue;
    std::size_t capacity = kWatchChannelCapacity;
    bool sender_alive = true;
    bool receiver_alive = true;
    bool lost = false;  // a record was discarded for want of room since the receiver last asked
};
}  // namespace detail

const char* to_string(WatchEvent::Kind kind) {
    switch (kind) {
        case WatchEvent::Kind::Created: return "Created";
        case WatchEvent::Kind::Modified: return "Modified";
        case WatchEvent::Kind::Removed: return "Removed";
    }
    return "?";
}

std::pair<WatchSender, WatchReceiver> watch_channel(std::size_t capacity) {
    auto core = std::make_shared<detail::ChannelCore>();
    // A capacity of 0 would make each send find the queue full, so it is raised to 1.
    core->capacity = capacity == 0 ? 1 : capacity;
    return {WatchSender(core), WatchReceiver(core)};
}

// ---- sender

WatchSender::WatchSender(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
WatchSender::WatchSender(WatchSender&& o) noexcept = default;

WatchSender& WatchSender::operator=(WatchSender&& o) noexcept {
    if (this != &o) {
        // The old core moves into a temporary whose destructor closes that channel at the end of
        // this block, so its receiver is woken instead of waiting on.
        WatchSender old(std::move(*this));
        core_ = std::move(o.core_);
    }
    return *this;
}

WatchSender::~WatchSender() {
    if (!core_) return;
    {
        std::lock_guard lock(core_->mu);
        core_->sender_alive = false;
    }
    core_->ready.notify_all();
}

bool WatchSender::try_send(WatchEvent event) {
    if (!core_) return false;
    {
        std::lock_guard lock(core_->mu);
        if (!core_->receiver_alive) return false;
        // With a capacity of 2 and two records queued, the third is the one refused; the queued
        // ones stay.
        if (core_->queue.size() >= core_->capacity) {
            core_->lost = true;
            return false;
        }
        core_->queue.push_back(std::move(event));
    }
    core_->ready.notify_one();
    return true;
}

void WatchSender::note_lost() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    core_->lost = true;
}

// ---- receiver

WatchReceiver::WatchReceiver(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
WatchReceiver::WatchReceiver(WatchReceiver&& o) noexcept = default;

WatchReceiver& WatchReceiver::operator=(WatchReceiver&& o) noexcept {
    if (this != &o) {
        WatchReceiver old(std::move(*this));
        core_ = std::move(o.core_);
    }
    return *this;
}

WatchReceiver::~WatchReceiver() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    core_->receiver_alive = false;
    // The sender may keep the core alive for long, so records nobody can read are released now.
    core_->queue.clear();
}

namespace {
// The caller must hold the core's mutex.
std::optional<WatchEvent> pop(detail::ChannelCore& core) {
    if (core.queue.empty()) return std::nullopt;
    WatchEvent event = std::move(core.queue.front());
    core.queue.pop_front();
    return event;
}
}  // namespace

std::optional<WatchEvent> WatchReceiver::recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mu);
    // An empty result after this wait means the sender is gone and the queue drained; a spurious
    // wake-up only repeats the test.
    core_->ready.wait(lock, [&] { return !core_->queue.empty() || !core_->sender_alive; });
    return pop(*core_);
}

std::optional<WatchEvent> WatchReceiver::recv_for(std::chrono::milliseconds timeout) {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mu);
    // Here an empty result may also mean that the time ran out; is_closed() tells whether the
    // channel has ended.
    core_->ready.wait_for(lock, timeout, [&] { return !core_->queue.empty() || !core_->sender_alive; });
    return pop(*core_);
}

std::optional<WatchEvent> WatchReceiver::try_recv() {
    if (!core_) return std::nullopt;
    std::lock_guard lock(core_->mu);
    return pop(*core_);
}

bool WatchReceiver::take_lost() {
    if (!core_) return false;
    std::lock_guard lock(core_->mu);
    // Reading and clearing under one lock keeps a loss noted in between from being wiped unseen.
    return std::exchange(core_->lost, false);
}

bool WatchReceiver::is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mu);
    return !core_->sender_alive && core_->queue.empty();
}

}  // namespace vantrel::fs_watcher
