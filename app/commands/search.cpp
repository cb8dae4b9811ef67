// The full-text search command: reads the query and the optional filters, searches the open
// project's index and answers the hits in rank order.
#include <charconv>

#include "commands/commands.hpp"
#include "vantrel/command_api/search_state.hpp"

namespace vantrel::app::commands {
using command_api::Invocation;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// How an argument error names the value it found, in the wording the front-end already knows
// from every other argument error.
std::string describe_found(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "unit value";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case json::value_t::number_float: {
            char buf[400];
            auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
            std::string text(buf, r.ptr);
            if (text.find('.') == std::string::npos) text += ".0";
            return "floating point `" + text + "`";
        }
        case json::value_t::string: return "string " + json(v.get<std::string>()).dump();
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

std::optional<std::string> read_text(const Invocation& inv, const json& v) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) inv.fail("filters", "invalid type: " + describe_found(v) + ", expected a string");
    return v.get<std::string>();
}

std::optional<std::uint64_t> read_limit(const Invocation& inv, const json& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        if (v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
        inv.fail("filters", "invalid value: " + describe_found(v) + ", expected u64");
    }
    inv.fail("filters", "invalid type: " + describe_found(v) + ", expected u64");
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
        f.label = read_text(inv, field("label"));
        f.status = read_text(inv, field("status"));
        f.language = read_text(inv, field("language"));
        f.folder = read_text(inv, field("folder"));
        f.limit = read_limit(inv, field("limit"));
        return f;
    }
    if (v->is_array()) {
        const auto& a = *v;
        for (std::size_t i = 0; i < 5; ++i)
            if (a.size() <= i)
                inv.fail("filters", "invalid length " + std::to_string(i) + ", expected struct SearchFilters with 5 elements");
        f.label = read_text(inv, a[0]);
        f.status = read_text(inv, a[1]);
        f.language = read_text(inv, a[2]);
        f.folder = read_text(inv, a[3]);
        f.limit = read_limit(inv, a[4]);
        if (a.size() > 5)
            inv.fail("filters", "invalid length " + std::to_string(a.size()) + ", expected fewer elements in array");
        return f;
    }
    inv.fail("filters", "invalid type: " + describe_found(*v) + ", expected struct SearchFilters");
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
