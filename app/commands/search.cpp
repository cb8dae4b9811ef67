// The full-text search command: reads the query and the optional filters, searches the open
// project's index and answers the hits in rank order.
#include "commands/commands.hpp"
#include "vantrel/command_api/search_state.hpp"

namespace vantrel::app::commands {
using command_api::Invocation;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// One field of the filters, read by the command layer's argument reader.
template <class T>
T read_field(const Invocation& inv, const json& v) {
    try {
        return command_api::read_arg_value<T>(v);
    } catch (const command_api::ArgError& e) {
        inv.fail("filters", e.what());
    }
}

// The filters: an object with the keys label, status, language, folder and limit (each missing or
// null meaning absent, other keys ignored), or the same five values as an array.
std::optional<db_index::SearchFilters> read_filters(const Invocation& inv) {
    auto given = inv.opt<json>("filters");
    if (!given) return std::nullopt;
    const json* v = &*given;
    db_index::SearchFilters f;
    if (v->is_object()) {
        auto field = [&](const char* key) -> const json& {
            static const json null_value;
            auto it = v->find(key);
            return it == v->end() ? null_value : *it;
        };
        f.label = read_field<std::optional<std::string>>(inv, field("label"));
        f.status = read_field<std::optional<std::string>>(inv, field("status"));
        f.language = read_field<std::optional<std::string>>(inv, field("language"));
        f.folder = read_field<std::optional<std::string>>(inv, field("folder"));
        f.limit = read_field<std::optional<std::uint64_t>>(inv, field("limit"));
        return f;
    }
    if (v->is_array()) {
        const auto& a = *v;
        for (std::size_t i = 0; i < 5; ++i)
            if (a.size() <= i)
                inv.fail("filters", "invalid length " + std::to_string(i) + ", expected struct SearchFilters with 5 elements");
        f.label = read_field<std::optional<std::string>>(inv, a[0]);
        f.status = read_field<std::optional<std::string>>(inv, a[1]);
        f.language = read_field<std::optional<std::string>>(inv, a[2]);
        f.folder = read_field<std::optional<std::string>>(inv, a[3]);
        f.limit = read_field<std::optional<std::uint64_t>>(inv, a[4]);
        if (a.size() > 5)
            inv.fail("filters", "invalid length " + std::to_string(a.size()) + ", expected fewer elements in array");
        return f;
    }
    inv.fail("filters", "invalid type: " + platform::describe_json_value(*v) + ", expected struct SearchFilters");
}

ordered_json search_documents(Invocation& inv) {
    auto query = inv.arg<std::string>("query");
    auto filters = read_filters(inv);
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
