// Commands of grammar checking: the LanguageTool engine's status, install, start and stop, which
// answer at once and report through "lt_status", and the check of one text.
#include "commands/commands.hpp"
#include "vantrel/command_api/events.hpp"
#include "vantrel/command_api/languagetool_state.hpp"
#include "vantrel/logging/log.hpp"

namespace vantrel::app::commands {
using command_api::Invocation;
using nlohmann::ordered_json;
namespace lt = languagetool;

namespace {

lt::LanguageToolEngine& grammar_engine_of(Invocation& inv) { return inv.ctx().states.languagetool.engine; }

void emit_lt_status(command_api::AppContext* app, const lt::LtStatus& s) {
    command_api::StatusEmitter(*app).emit_event("lt_status", lt::to_json(s));
}

// The status, with "installable": false and the "reason" when LanguageTool is missing and this
// machine cannot install it, so nothing offers an install that cannot work.
ordered_json lt_get_status(Invocation& inv) {
    auto& engine = grammar_engine_of(inv);
    const lt::LtStatus status = engine.reported_status();
    ordered_json j = lt::to_json(status);
    if (status.kind == lt::LtStatus::Kind::NotInstalled || status.kind == lt::LtStatus::Kind::Error) {
        if (auto blocker = lt::install_blocker(engine.config())) {
            j["installable"] = false;
            j["reason"] = *blocker;
        }
    }
    return j;
}

ordered_json lt_install(Invocation& inv) {
    lt::LanguageToolEngine engine = grammar_engine_of(inv);
    // One install at a time: a second one while the first runs starts nothing.
    if (!engine.try_begin_install()) return nullptr;
    command_api::AppContext* app = &inv.ctx();
    command_api::host_spawn([engine, app]() mutable {
        try {
            engine.provision([app](const lt::LtStatus& s) { emit_lt_status(app, s); });
            emit_lt_status(app, lt::LtStatus::ready(engine.using_system_java()));
        } catch (const lt::LtError& e) {
            emit_lt_status(app, lt::LtStatus::error(e.what()));
        }
    });
    return nullptr;
}

ordered_json lt_start(Invocation& inv) {
    lt::LanguageToolEngine engine = grammar_engine_of(inv);
    command_api::AppContext* app = &inv.ctx();
    command_api::host_spawn([engine, app]() mutable {
        try {
            engine.start();
            emit_lt_status(app, lt::LtStatus::ready(engine.using_system_java()));
        } catch (const lt::LtError& e) {
            emit_lt_status(app, lt::LtStatus::error(e.what()));
        }
    });
    return nullptr;
}

ordered_json lt_stop(Invocation& inv) {
    lt::LanguageToolEngine engine = grammar_engine_of(inv);
    command_api::AppContext* app = &inv.ctx();
    command_api::host_spawn([engine, app]() mutable {
        engine.stop();
        emit_lt_status(app, lt::LtStatus::stopped());
    });
    return nullptr;
}

ordered_json check_grammar(Invocation& inv) {
    const auto text = inv.arg<std::string>("text");
    const auto lang = inv.arg<std::string>("lang");
    auto& engine = grammar_engine_of(inv);
    // Not ready, or the server has gone: nothing to check with, and no request is made (the
    // port may belong to another program by now).
    if (!engine.server_alive_and_ready()) return ordered_json::array();
    return lt::grammar_issues(engine.check(text, lang), text);
}

}  // namespace

void register_grammar_commands(CommandTable& t) {
    t.add("check_grammar", Arm::Spawned, check_grammar);
    t.add("lt_get_status", Arm::Spawned, lt_get_status);
    t.add("lt_install", Arm::Spawned, lt_install);
    t.add("lt_start", Arm::Spawned, lt_start);
    t.add("lt_stop", Arm::Spawned, lt_stop);
}

}  // namespace vantrel::app::commands
