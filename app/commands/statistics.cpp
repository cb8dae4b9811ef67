// The statistics commands: the statistics panel's figures for the manuscript or a selection, and
// the home view's quick counts of any project folder.
#include "commands/commands.hpp"
#include "commands/statistics_ops.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/project_manager/errors.hpp"

namespace vantrel::app::commands {

using command_api::Invocation;
using nlohmann::ordered_json;

namespace {

// The part-of-speech tagger for a language: an engine exists only for exactly "en" or "es", and
// only a ready one is used. No engine is installed yet, so every language goes without.
statistics::PosTagger pos_tagger_for(command_api::AppContext&, const std::string&) { return {}; }

template <class F>
auto with_layout_errors(F f) {
    try {
        return f();
    } catch (const project_manager::FileError& e) {
        throw command_api::internal_error(e.what());
    }
}

}  // namespace

statistics::ProjectStatistics project_statistics(command_api::AppContext& app, const std::string& lang,
                                                 const statistics::StatisticsScope& scope) {
    std::filesystem::path root = command_api::current_project_root(app.states.snapshot);
    statistics::PosTagger tagger = pos_tagger_for(app, lang);
    return with_layout_errors([&] { return statistics::compute_statistics(root, scope, tagger, scope.has_value()); });
}

namespace {

// StatsScopeDto: {"kind": "whole"} or {"kind": "documents", "ulids": [...]}; other keys ignored.
statistics::StatisticsScope read_scope(const Invocation& inv) {
    auto raw = inv.arg<nlohmann::json>("scope");
    if (!raw.is_object()) inv.fail("scope", "invalid type: expected internally tagged enum StatsScopeDto");
    auto kind = raw.find("kind");
    if (kind == raw.end()) inv.fail("scope", "missing field `kind`");
    if (!kind->is_string() || (*kind != "whole" && *kind != "documents"))
        inv.fail("scope", "unknown variant " + kind->dump() + ", expected `whole` or `documents`");
    if (*kind == "whole") return std::nullopt;
    auto ulids = raw.find("ulids");
    if (ulids == raw.end()) inv.fail("scope", "missing field `ulids`");
    if (!ulids->is_array()) inv.fail("scope", "invalid type: expected a sequence of strings for `ulids`");
    std::vector<std::string> out;
    for (const auto& u : *ulids) {
        if (!u.is_string()) inv.fail("scope", "invalid type: " + u.dump() + ", expected a string in `ulids`");
        out.push_back(u.get<std::string>());
    }
    return out;
}

ordered_json project_statistics_cmd(Invocation& inv) {
    statistics::StatisticsScope scope = read_scope(inv);
    auto lang = inv.arg<std::string>("lang");
    return statistics::statistics_to_json(project_statistics(inv.ctx(), lang, scope));
}

ordered_json home_project_quick_stats_cmd(Invocation& inv) {
    auto path = inv.arg<std::string>("path");
    return statistics::quick_stats_to_json(with_layout_errors([&] { return statistics::quick_project_stats(path); }));
}

}  // namespace

void register_statistics_commands(CommandTable& t) {
    t.add("project_statistics_cmd", Arm::Spawned, project_statistics_cmd);
    t.add("home_project_quick_stats_cmd", Arm::Spawned, home_project_quick_stats_cmd);
}

}  // namespace vantrel::app::commands
