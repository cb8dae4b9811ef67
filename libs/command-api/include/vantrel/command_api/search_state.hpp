#pragma once
// The open project's index connection as the search commands see it, and the search they run.
#include <optional>
#include <string>
#include <vector>

#include "vantrel/command_api/state_lock.hpp"
#include "vantrel/db_index/search.hpp"
#include "vantrel/db_index/sqlite.hpp"

namespace vantrel::command_api {

/// Holds the open project's index connection, or nothing until a project activation stores one.
/// Everything that uses the connection holds the lock for as long as it does.
struct SearchState {
    StateMutex<std::optional<db_index::Connection>> connection;
};

/// Searches the open project's index under the state's lock (held for the whole search).
/// Throws CommandError: "internal state lock poisoned"; {internal, "No project open"} when the
/// state holds no connection (checked before the query, so a blank query answers it too);
/// {database, "Database error: <IndexError text>"} when the search fails. A blank query gives an
/// empty list. Used by the search command and the agents' search tool.
std::vector<db_index::SearchHit> search_project(SearchState& state, std::string query,
                                                std::optional<db_index::SearchFilters> filters);

}  // namespace vantrel::command_api
