#include "main_queue.hpp"

#include <glib.h>

namespace vantrel::shell {

void MainQueue::post(std::function<void()> fn) {
    bool schedule = false;
    {
        std::lock_guard lock(mu_);
        pending_.push_back(std::move(fn));
        if (!scheduled_) scheduled_ = schedule = true;
    }
    // One source drains everything queued so far, in order. Always deferred, even when posted
    // from the main thread itself, so no caller is re-entered.
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
}

int MainQueue::drain(void* self) {
    auto* q = static_cast<MainQueue*>(self);
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard lock(q->mu_);
        batch.swap(q->pending_);
        q->scheduled_ = false;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
}

}  // namespace vantrel::shell
