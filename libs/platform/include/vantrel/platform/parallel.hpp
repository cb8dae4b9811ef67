#pragma once
// Running many independent pieces of work on a few threads.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <sched.h>
#include <thread>
#include <vector>

namespace vantrel::platform {

/// The processors this process may run on (fewer than the machine's when it is pinned), at least 1.
inline unsigned usable_processors() {
    cpu_set_t set;
    const unsigned usable = ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                                          : std::thread::hardware_concurrency();
    return std::max(usable, 1u);
}

/// Threads for `items` pieces of work: one per usable processor, at most 8, and none beyond one
/// per `per_thread` items (a little work is done on the calling thread alone).
inline unsigned threads_for(std::size_t items, std::size_t per_thread = 16) {
    const std::size_t cores = std::clamp(usable_processors(), 1u, 8u);
    return static_cast<unsigned>(std::clamp<std::size_t>(items / per_thread, 1, cores));
}

/// Calls work(i, t) for every i in [0, n), each once, on `threads` threads (the calling thread
/// is thread 0); t tells the thread, so each can keep state of its own. Items are taken in
/// order, one at a time. The first exception thrown is rethrown once every thread has stopped;
/// the others stop taking items. A thread that cannot be started leaves its share to the rest.
template <class Work>
void for_each_index(std::size_t n, unsigned threads, Work&& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_mu;
    auto run = [&](unsigned t) {
        try {
            for (std::size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < n;) work(i, t);
        } catch (...) {
            std::lock_guard lock(error_mu);
            if (!error) error = std::current_exception();
            failed = true;
        }
    };
    std::vector<std::thread> pool;
    try {
        pool.reserve(threads);
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(run, t);
    } catch (const std::exception&) {
        // No more threads to be had: those started and this one share the work.
    }
    run(0);
    for (auto& th : pool) th.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace vantrel::platform
