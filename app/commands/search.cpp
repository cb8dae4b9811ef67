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
    ordered_json out = ordered_json::array();
    for (auto& h : hits) {
        ordered_json o = ordered_json::object();
        o["ulid"] = std::move(h.ulid);
        o["title"] = std::move(h.title);
        o["disk_path"] = std::move(h.disk_path);
        o["snippet"] = std::move(h.snippet);
        o["rank"] = h.rank;
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace

void register_search_commands(CommandTable& t) { t.add("search_documents", Arm::Spawned, search_documents); }

}  // namespace vantrel::app::commands
