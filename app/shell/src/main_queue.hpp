#pragma once
// Work for the GTK main thread, posted from any thread and run there in the order it was posted.
#include <functional>
#include <future>
#include <mutex>
#include <vector>

namespace vantrel::shell {

class MainQueue {
public:
    /// Queues `fn` to run on the main thread. Never blocks.
    void post(std::function<void()> fn);

    /// Runs `fn` on the main thread and waits for its result. Never call it from the main thread.
    template <class F>
    auto run_and_wait(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto fut = task->get_future();
        post([task] { (*task)(); });
        return fut.get();
    }

private:
    static int drain(void* self);
    std::mutex mu_;
    std::vector<std::function<void()>> pending_;
    bool scheduled_ = false;
};

}  // namespace vantrel::shell
