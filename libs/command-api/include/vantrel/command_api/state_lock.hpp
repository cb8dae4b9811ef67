#pragma once
// Managed-state locks that remember an abnormal exit. When a holder is left by an exception, the
// lock is noted on this thread; the boundary that catches the exception (the dispatch, a background
// task) then settles it: an expected failure (a std::runtime_error: our error records and the
// libraries' errors) leaves the state usable, anything else (a logic error, a bad access, an unknown
// exception) poisons it for good, and every later lock_state answers "internal state lock poisoned".
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vantrel/command_api/error.hpp"

namespace vantrel::command_api {

namespace detail {
using PoisonFlag = std::shared_ptr<std::atomic<bool>>;
/// Locks whose holders were left by an exception on this thread and not yet settled.
inline thread_local std::vector<PoisonFlag> t_unwound_locks;
}  // namespace detail

/// Settles the locks left by an exception on this thread since the last call: `failure` null (the
/// work ended normally, or caught what it threw) or a std::runtime_error releases them cleanly; any
/// other exception poisons them. Call it where failures are caught for good.
void settle_unwound_locks(std::exception_ptr failure);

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
            if (m_ && lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) {
                try {
                    detail::t_unwound_locks.push_back(m_->poisoned_);
                } catch (...) {
                    m_->poisoned_->store(true);  // no memory to defer the decision: be safe
                }
            }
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
    /// mutex released) when an earlier holder was left by an unexpected failure.
    Guard lock() {
        std::unique_lock<std::mutex> l(mu_);
        if (poisoned_->load()) {
            l.unlock();
            throw internal_error("internal state lock poisoned");
        }
        return Guard(this, std::move(l));
    }
    /// Takes the lock only if it is free and not poisoned; nothing otherwise.
    std::optional<Guard> try_lock() {
        std::unique_lock<std::mutex> l(mu_, std::try_to_lock);
        if (!l.owns_lock() || poisoned_->load()) return std::nullopt;
        return Guard(this, std::move(l));
    }
    /// Locks even when poisoned (for the few users that carry on regardless).
    Guard lock_ignoring_poison() { return Guard(this, std::unique_lock<std::mutex>(mu_)); }
    bool is_poisoned() const { return poisoned_->load(); }

private:
    std::mutex mu_;
    detail::PoisonFlag poisoned_ = std::make_shared<std::atomic<bool>>(false);
    T value_{};
};

/// The shared helper every command uses to lock a managed state.
template <class T>
typename StateMutex<T>::Guard lock_state(StateMutex<T>& m) {
    return m.lock();
}

}  // namespace vantrel::command_api
