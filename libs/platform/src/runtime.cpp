/*
 * Runs tasks on two sets of threads. A fixed number of workers drive one io_context, which serves
 * posted tasks and timers. Tasks that block go to a separate pool that grows on demand and shrinks
 * when idle, so they do not hold up the workers. Exceptions from tasks are swallowed in both.
 */
#include "vantrel/platform/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace vantrel::platform {

namespace {
std::size_t worker_threads_from_env() {
    if (const char* v = std::getenv("VANTREL_WORKER_THREADS")) {
        char* end = nullptr;
        long n = std::strtol(v, &end, 10);
        // "8" gives 8, while "8x", "0", "2000" and an empty value fall back to the hardware count.
        if (end && *end == '\0' && n > 0 && n <= 1024) return static_cast<std::size_t>(n);
    }
    unsigned hc = std::thread::hardware_concurrency();
    return hc == 0 ? 1 : hc;
}

void run_guarded(std::function<void()>& task) {
    try {
        task();
    } catch (...) {
        // Tasks report their own failures; nothing escapes into the pool.
    }
}
}  // namespace

struct Runtime::Impl {
    asio::io_context io;
    // Keeps io.run() from returning while there is no work, which would end the workers.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> workers;

    // Blocking pool: idle threads wait for work; a task that finds none idle starts a new thread.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    std::size_t idle = 0;
    std::size_t threads = 0;

    void blocking_loop() {
        std::unique_lock lk(mu);
        for (;;) {
            ++idle;
            // The wait releases `mu`, and a thread left without work for 30 seconds ends. The
            // counters change only under `mu`.
            bool got = cv.wait_for(lk, std::chrono::seconds(30), [&] { return !queue.empty(); });
            --idle;
            if (!got) {
                --threads;
                return;
            }
            auto task = std::move(queue.front());
            queue.pop_front();
            lk.unlock();
            run_guarded(task);
            lk.lock();
        }
    }
};

Runtime& Runtime::instance() {
    // Never destroyed: detached tasks may still run while static destructors execute.
    static Runtime* rt = new Runtime();
    return *rt;
}

Runtime::Runtime() : impl_(new Impl) {
    std::size_t n = worker_threads_from_env();
    for (std::size_t i = 0; i < n; ++i) {
        impl_->workers.emplace_back([this] { impl_->io.run(); });
        impl_->workers.back().detach();
    }
}

Runtime::~Runtime() = default;

void Runtime::spawn_blocking(std::function<void()> task) {
    std::unique_lock lk(impl_->mu);
    impl_->queue.push_back(std::move(task));
    // Compared with the queue length because a notified thread counts as idle until it wakes. With
    // one idle thread and two quick tasks, the second sees 1 < 2 and starts a thread.
    if (impl_->idle >= impl_->queue.size()) {
        impl_->cv.notify_one();
        return;
    }
    ++impl_->threads;
    std::thread([impl = impl_] { impl->blocking_loop(); }).detach();
}

void Runtime::post(std::function<void()> task) {
    asio::post(impl_->io, [t = std::move(task)]() mutable { run_guarded(t); });
}

void Runtime::run_after(std::chrono::milliseconds delay, std::function<void()> task) {
    auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
    // The handler holds the timer's shared pointer, as destroying the timer would cancel the wait.
    timer->async_wait([timer, t = std::move(task)](const boost::system::error_code& ec) mutable {
        if (!ec) run_guarded(t);
    });
}

asio::io_context& Runtime::io() { return impl_->io; }

std::size_t Runtime::worker_count() const { return impl_->workers.size(); }

}  // namespace vantrel::platform
