/*
 * Holds file events back until the paths they name have been still for the quiet time, then hands
 * them over together. add queues an event and notes for its paths the last change and how many
 * queued events name them; take_due weighs the queue against those notes. Errors wait in a list of
 * their own, without delay. Nothing here locks, so calls must not overlap.
 */
#include <algorithm>
#include <fmt/format.h>

#include "vantrel/fs_watcher/notifier.hpp"
#include "vantrel/platform/text.hpp"

namespace vantrel::fs_watcher {

Debouncer::Debouncer(Clock::duration quiet) : quiet_(quiet) {}

void Debouncer::add(NotifierEvent event) {
    // A burst of identical events on one path (a long write) costs one queued event.
    if (event.paths.size() == 1) {
        auto info = paths_.find(event.paths.front());
        if (info != paths_.end()) {
            // Can miss: the path's latest event may have left while an older one still waits for
            // another path.
            auto latest = queue_.find(info->second.last_seq);
            if (latest != queue_.end() && latest->second.kind == event.kind &&
                latest->second.modify == event.modify && latest->second.paths.size() == 1 &&
                latest->second.paths.front() == event.paths.front()) {
                // Moving the time on also holds back older queued events that name this path.
                info->second.last = std::max(info->second.last, event.time);
                return;
            }
        }
    }
    const std::uint64_t seq = next_seq_++;
    for (const auto& p : event.paths) {
        PathInfo& info = paths_[p];
        // The time never goes back while events are queued: a move settled late carries an earlier
        // time.
        info.last = info.pending == 0 ? event.time : std::max(info.last, event.time);
        info.last_seq = seq;
        ++info.pending;
    }
    queue_.emplace(seq, std::move(event));
}

void Debouncer::add_error(NotifierError error) { errors_.push_back(std::move(error)); }

// With a quiet time of 300 ms, a path changed at 0 and 200 ms keeps its events until 500 ms. An
// event without paths is due at once.
std::vector<NotifierEvent> Debouncer::take_due(Clock::time_point now) {
    std::vector<NotifierEvent> due;
    for (auto it = queue_.begin(); it != queue_.end();) {
        const auto& paths = it->second.paths;
        const bool quiet = std::all_of(paths.begin(), paths.end(), [&](const std::filesystem::path& p) {
            auto info = paths_.find(p);
            return info == paths_.end() || now - info->second.last >= quiet_;
        });
        if (!quiet) {
            ++it;
            continue;
        }
        // A path's entry goes with its last queued event. This must come before the move below,
        // which takes the paths away.
        for (const auto& p : paths) {
            auto info = paths_.find(p);
            if (info != paths_.end() && --info->second.pending == 0) paths_.erase(info);
        }
        due.push_back(std::move(it->second));
        it = queue_.erase(it);
    }
    return due;
}

std::vector<NotifierError> Debouncer::take_errors() {
    std::vector<NotifierError> out;
    // The swap leaves the list empty, so an error is given out once.
    out.swap(errors_);
    return out;
}

// ---- debug forms for log lines

namespace {

const char* kind_name(NotifierError::Kind kind) {
    switch (kind) {
        case NotifierError::Kind::Io: return "Io";
        case NotifierError::Kind::MaxFilesWatch: return "MaxFilesWatch";
        case NotifierError::Kind::QueueOverflow: return "QueueOverflow";
        case NotifierError::Kind::Generic: return "Generic";
    }
    return "Generic";
}

}  // namespace

std::string debug_path(const std::filesystem::path& path) { return platform::quote_debug(path.native()); }

std::string debug_string(const NotifierError& error) {
    std::string paths;
    for (const auto& p : error.paths) {
        if (!paths.empty()) paths += ", ";
        paths += debug_path(p);
    }
    return fmt::format("Error {{ kind: {}, message: {}, paths: [{}] }}", kind_name(error.kind), platform::quote_debug(error.message),
                       paths);
}

}  // namespace vantrel::fs_watcher
