// The statistics commands: the statistics panel's figures for the manuscript or a selection, and
// the home view's quick counts of any project folder.
#include "commands/commands.hpp"
#include "commands/statistics_ops.hpp"
#include "vantrel/command_api/language_pack_state.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/project_manager/errors.hpp"

namespace vantrel::app::commands {

using command_api::Invocation;
using nlohmann::ordered_json;

namespace {

// The part-of-speech tagger for a language: an engine exists only for exactly "en" or "es", and
// only a ready one is used.
statistics::PosTagger pos_tagger_for(command_api::AppContext& app, const std::string& lang) {
    // A language without an engine gives a null handle, which must be tested before the status is
    // read through it. Either way out yields an empty tagger, and the statistics are then computed
    // without one.
    language_packs::EngineHandle e = app.states.language_packs.engine(language_packs::PackKind::Pos, lang);
    if (!e || e->with([](language_packs::EngineData& d) { return d.status.kind; }) != language_packs::PackStatus::Kind::Ready)
        return {};
    // The lambda keeps its own copy of the handle, because the local one is gone by the time the
    // tagger is called. Readiness was checked once, above, and is not checked again per batch.
    return [e](const std::vector<std::vector<std::string>>& sentences) {
        std::vector<std::vector<statistics::TaggedToken>> out;
        for (auto& sentence : language_packs::tag_batch(*e, sentences)) {
            std::vector<statistics::TaggedToken> tokens;
            tokens.reserve(sentence.size());
            for (auto& t : sentence) {
                std::optional<std::string> upos;
                // A token without a tag keeps an empty optional, so untagged stays distinct from
                // any tag name.
                if (t.upos) upos = language_packs::upos_name(*t.upos);
                // The values fill TaggedToken by position. The last two are both flags, so
                // exchanging them would compile and silently swap adverbs and gerunds.
                tokens.push_back({std::move(t.word), std::move(upos), t.is_adverb_heuristic, t.is_gerund});
            }
            out.push_back(std::move(tokens));
        }
        return out;
    };
}

// Turns only FileError into a command error and lets other exceptions pass unchanged. The work has
// to run inside f, since anything computed before the call is outside the try.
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
    // The last argument is true for a selection of documents and false for the whole manuscript.
    return with_layout_errors([&] { return statistics::compute_statistics(root, scope, tagger, scope.has_value()); });
}

namespace {

// StatsScopeDto: {"kind": "whole"} or {"kind": "documents", "ulids": [...]}; other keys ignored.
struct StatsScopeDto {
    // An empty optional means the whole manuscript; a list, even an empty one, means a selection.
    statistics::StatisticsScope scope;
};

void from_json(const nlohmann::json& j, StatsScopeDto& out) {
    const std::string kind = command_api::read_variant_tag(j, "kind", "StatsScopeDto");
    if (kind == "whole") {
        out.scope = std::nullopt;
        return;
    }
    if (kind != "documents") command_api::refuse_unknown_variant(kind, {"whole", "documents"});
    auto ulids = j.find("ulids");
    // This call must not return, as the iterator is dereferenced on the next line.
    if (ulids == j.end()) command_api::refuse_missing_field("ulids");
    // {"kind": "documents", "ulids": []} stores an engaged, empty list, so it remains a selection
    // of nothing and does not become the whole manuscript.
    out.scope = command_api::read_arg_value<std::vector<std::string>>(*ulids);
}

ordered_json project_statistics_cmd(Invocation& inv) {
    statistics::StatisticsScope scope = inv.arg<StatsScopeDto>("scope").scope;
    auto lang = inv.arg<std::string>("lang");
    return statistics::statistics_to_json(project_statistics(inv.ctx(), lang, scope));
}

ordered_json home_project_quick_stats_cmd(Invocation& inv) {
    auto path = inv.arg<std::string>("path");
    // Works from the given path alone, so no project has to be open and no tagger is involved.
    return statistics::quick_stats_to_json(with_layout_errors([&] { return statistics::quick_project_stats(path); }));
}

}  // namespace

void register_statistics_commands(CommandTable& t) {
    t.add("project_statistics_cmd", Arm::Spawned, project_statistics_cmd);
    t.add("home_project_quick_stats_cmd", Arm::Spawned, home_project_quick_stats_cmd);
}

}  // namespace vantrel::app::commands
