// The full-text search command: reads the query and the optional filters, searches the open
// project's index and answers the hits in rank order.
#include "commands/commands.hpp"
#include "vantrel/command_api/search_state.hpp"

namespace vantrel::app::commands {
using command_api::Invocation;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The filters: an object with the keys label, status, language, folder and limit (each missing or
// null meaning absent, other keys ignored), or the same five values as an array.
struct FiltersArg {
    db_index::SearchFilters filters;
};

void from_json(const json& j, FiltersArg& out) {
    command_api::RecordArg r(j, "SearchFilters", {"label", "status", "language", "folder", "limit"});
    out.filters.label = r.get<std::optional<std::string>>("label");
    out.filters.status = r.get<std::optional<std::string>>("status");
    out.filters.language = r.get<std::optional<std::string>>("language");
    out.filters.folder = r.get<std::optional<std::string>>("folder");
    out.filters.limit = r.get<std::optional<std::uint64_t>>("limit");
}

ordered_json search_documents(Invocation& inv) {
    auto query = inv.arg<std::string>("query");
    std::optional<db_index::SearchFilters> filters;
    if (auto given = inv.opt<FiltersArg>("filters")) filters = std::move(given->filters);
    auto hits = command_api::search_project(inv.ctx().states.search, std::move(query), std::move(filters));
    // Each hit's five fields are placed in their order into room made for them at once: set one by
    // one by name, each would first be looked for among those already set, and the object's room
    // would grow three times.
    ordered_json out = ordered_json::array();
    auto& list = out.get_ref<ordered_json::array_t&>();
    list.reserve(hits.size());
    for (auto& h : hits) {
        ordered_json& o = list.emplace_back(ordered_json::value_t::object);
        auto& fields = o.get_ref<ordered_json::object_t&>();
        fields.reserve(5);
        fields.emplace_back("ulid", std::move(h.ulid));
        fields.emplace_back("title", std::move(h.title));
        fields.emplace_back("disk_path", std::move(h.disk_path));
        fields.emplace_back("snippet", std::move(h.snippet));
        fields.emplace_back("rank", h.rank);
    }
    return out;
}

}  // namespace

void register_search_commands(CommandTable& t) { t.add("search_documents", Arm::Spawned, search_documents); }

}  // namespace vantrel::app::commands
