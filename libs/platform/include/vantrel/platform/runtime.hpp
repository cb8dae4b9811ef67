#pragma once
// The process-wide runtime: a fixed worker pool with timers for short tasks, and a blocking
// pool that grows whenever every thread is busy, so a body waiting on a peer never starves others.
#include <chrono>
#include <cstddef>
#include <functional>

namespace boost::asio {
class io_context;
}

namespace vantrel::platform {

class Runtime {
public:
    /// The shared runtime, created on first use. Worker count: $VANTREL_WORKER_THREADS when set
    /// to a positive number, else one per logical processor.
    static Runtime& instance();

    /// Runs `task` on the blocking pool; never waits for a free thread. Exceptions escaping the
    /// task are caught and dropped (callers catch what they want to report).
    void spawn_blocking(std::function<void()> task);
    /// Runs a short task on the worker pool.
    void post(std::function<void()> task);
    /// Runs `task` on the worker pool after `delay`.
    void run_after(std::chrono::milliseconds delay, std::function<void()> task);
    /// The worker pool's I/O context, for timers of callers' own.
    boost::asio::io_context& io();
    std::size_t worker_count() const;

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

private:
    Runtime();
    ~Runtime();
    struct Impl;
    Impl* impl_;
};

}  // namespace vantrel::platform
