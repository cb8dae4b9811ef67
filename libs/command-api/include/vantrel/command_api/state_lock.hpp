#pragma once
// Managed-state locks that remember an abnormal exit: when a holder leaves by an exception the lock
// is marked poisoned for good, and every later lock_state answers "internal state lock poisoned".
#include <atomic>
#include <exception>
#include <mutex>

#include "vantrel/command_api/error.hpp"

namespace vantrel::command_api {

template <class T>
class StateMutex {
public:
    StateMutex() = default;
    explicit StateMutex(T value) : value_(std::move(value)) {}

    class Guard {
    public:
        Guard(Guard&& o) noexcept : m_(o.m_), lock_(std::move(o.lock_)), uncaught_(o.uncaught_) { o.m_ = nullptr; }
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_ && lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) m_->poisoned_.store(true);
        }
        T& operator*() { return m_->value_; }
        T* operator->() { return &m_->value_; }
        /// Releases early (the guard is then empty).
        void unlock() {
            if (lock_.owns_lock()) lock_.unlock();
        }

    private:
        friend class StateMutex;
        Guard(StateMutex* m, std::unique_lock<std::mutex> l)
            : m_(m), lock_(std::move(l)), uncaught_(std::uncaught_exceptions()) {}
        StateMutex* m_;
        std::unique_lock<std::mutex> lock_;
        int uncaught_;
    };

    /// Waits for the lock. Throws CommandError{internal, "internal state lock poisoned"} (with the
    /// mutex released) when an earlier holder left by an exception.
    Guard lock() {
        std::unique_lock<std::mutex> l(mu_);
        if (poisoned_.load()) {
            l.unlock();
            throw internal_error("internal state lock poisoned");
        }
        return Guard(this, std::move(l));
    }
    /// Locks even when poisoned (for the few users that carry on regardless).
    Guard lock_ignoring_poison() { return Guard(this, std::unique_lock<std::mutex>(mu_)); }
    bool is_poisoned() const { return poisoned_.load(); }

private:
    std::mutex mu_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

/// The shared helper every command uses to lock a managed state.
template <class T>
typename StateMutex<T>::Guard lock_state(StateMutex<T>& m) {
    return m.lock();
}

}  // namespace vantrel::command_api
