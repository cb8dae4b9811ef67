#include "vantrel/command_api/search_state.hpp"

namespace vantrel::command_api {

std::vector<db_index::SearchHit> search_project(SearchState& state, std::string query,
                                                std::optional<db_index::SearchFilters> filters) {
    auto guard = lock_state(state.connection);
    // Expected failures leave with the lock released first: only a holder that fails unexpectedly
    // marks the state poisoned.
    if (!guard->has_value()) {
        guard.unlock();
        throw no_project_open();
    }
    try {
        return db_index::search_index(**guard, query, filters.value_or(db_index::SearchFilters{}));
    } catch (const db_index::IndexError& e) {
        guard.unlock();
        throw CommandError(ErrorKind::Database, std::string("Database error: ") + e.what());
    }
}

}  // namespace vantrel::command_api
