#pragma once
// The open project's binder tree as a managed state. Empty until a project is opened; opening a
// project replaces the tree. Every binder operation holds the lock for its whole tree, disk and
// project.json work; the search index is locked after it (or after it is released), never before.
#include <atomic>
#include <chrono>
#include <optional>

#include "vantrel/binder_model/tree.hpp"
#include "vantrel/command_api/state_lock.hpp"

namespace vantrel::command_api {

struct BinderState {
    /// Nothing while no project is open.
    StateMutex<std::optional<binder_model::BinderTree>> tree;
    /// How long the layout merge of an open or reload waits before testing missing files again
    /// (a sync service may be in the middle of replacing them). Tests shorten it.
    std::atomic<std::chrono::milliseconds::rep> merge_retest_wait_ms{2000};
};

}  // namespace vantrel::command_api
