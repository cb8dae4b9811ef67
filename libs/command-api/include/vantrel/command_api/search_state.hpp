#pragma once
// The open project's index connection as the search commands see it, and the search they run.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/command_api/error.hpp"
#include "vantrel/command_api/state_lock.hpp"
#include "vantrel/db_index/search.hpp"
#include "vantrel/db_index/sqlite.hpp"
#include "vantrel/index_facts/placement.hpp"

namespace vantrel::command_api {

/// A saved document whose index rows are still to be refreshed from its file.
struct PendingIndexWrite {
    std::filesystem::path root;      ///< the project folder the document was saved in
    std::string relative;            ///< "/" between components
    std::filesystem::path absolute;
    /// The binder's id for the path when the save happened; used only if the index does not
    /// know the path yet.
    std::optional<std::string> layout_ulid;
    /// The binder's folders above the document and the document itself (parents first) when the
    /// save happened; they become the parent links of its new row, under the same condition.
    std::vector<index_facts::BinderPlace> binder_places;
};

/// Holds the open project's index connection, or nothing until a project activation stores one.
/// Everything that uses the connection holds the lock for as long as it does, and takes it through
/// lock_index, so that it sees every document saved before.
///
/// A document save answers once the file is on disk; its index rows are refreshed right after the
/// answer by a background task. Until then the save waits in `pending`: whoever takes the index
/// first (that task or any reader) applies what is pending before going on.
struct SearchState {
    StateMutex<std::optional<db_index::Connection>> connection;

    /// Read-only connections to the same index file, for making a search's snippets side by side.
    /// Used only with the connection's lock held; replaced when the index file changes.
    std::vector<db_index::Connection> readers;

    std::mutex pending_mu;
    std::condition_variable pending_idle;
    std::vector<PendingIndexWrite> pending;
    int pending_tasks = 0;  ///< background tasks started and not finished; waited for on destruction

    SearchState() = default;
    SearchState(const SearchState&) = delete;
    SearchState& operator=(const SearchState&) = delete;
    ~SearchState();
};

using IndexGuard = StateMutex<std::optional<db_index::Connection>>::Guard;

/// Locks the index connection and applies the pending document saves to it first. Throws
/// CommandError "internal state lock poisoned" as lock_state does.
IndexGuard lock_index(SearchState& state);

/// Runs `step` on the open index connection, if any, under the lock, for index work that is
/// derived data and never answered: no open index and a poisoned lock skip it, and a failing step
/// is handed to `skipped` (with its std::exception), never thrown.
template <class Step, class Skipped>
void best_effort_index_step(SearchState& state, Step&& step, Skipped&& skipped) {
    try {
        auto guard = lock_index(state);
        if (!guard->has_value()) return;
        try {
            step(**guard);
        } catch (const std::exception& e) {
            skipped(e);
        }
    } catch (const CommandError&) {
        // A poisoned index lock: the next open rebuilds what is missing.
    }
}

/// Applies the pending document saves now. Called before files are moved: a save's rows are read
/// from its file where it was saved. A poisoned index is left as it is. Never throws.
void apply_pending_index_writes(SearchState& state) noexcept;

/// As lock_index, for a poisoned lock too (the project activation replacing the connection).
IndexGuard lock_index_ignoring_poison(SearchState& state);

/// Closes the index connection `held` (the state's, locked) and its readers: the readers first, then
/// the connection with its write-ahead log cut short (db_index::close_index). The state then holds
/// none. Called when a project is replaced by the next one and on exit. Never throws.
void close_held_index(SearchState& state, IndexGuard& held) noexcept;

/// Queues a saved document's index refresh and starts the background task that applies it once
/// the running command is answered (spawn_after_answer). A
/// second save of the same file before that replaces the first (the rows come from the file).
void defer_index_write(SearchState& state, PendingIndexWrite write);

/// Refreshes one saved document's rows from its file in `conn`: derives its facts, keeps them
/// under the id of the row that holds the path (else `layout_ulid`, else the front matter's) and
/// replaces its rows. A row new to the index is placed under the binder's folders of
/// `binder_places` (a folder row the index lacks is added). Unreadable files and failed writes are logged and skipped.
void apply_saved_document(db_index::Connection& conn, const PendingIndexWrite& write);

/// Searches the open project's index under the state's lock (held for the whole search).
/// Throws CommandError: "internal state lock poisoned"; {internal, "No project open"} when the
/// state holds no connection (checked before the query, so a blank query answers it too);
/// {database, "Database error: <IndexError text>"} when the search fails. A blank query gives an
/// empty list. Used by the search command and the agents' search tool.
std::vector<db_index::SearchHit> search_project(SearchState& state, std::string query,
                                                std::optional<db_index::SearchFilters> filters);

}  // namespace vantrel::command_api
