/*
 * Configures the LanguageTool engine and settles its initial status at start-up, then shuts it
 * down at exit; standard exceptions from either step are logged here and do not reach the caller.
 */
#include "vantrel/command_api/languagetool_state.hpp"

#include "vantrel/command_api/app_context.hpp"
#include "vantrel/command_api/engine_descriptors.hpp"
#include "vantrel/logging/log.hpp"

namespace vantrel::command_api {

void init_languagetool(AppContext& app) {
    try {
        auto& engine = app.states.languagetool.engine;
        languagetool::LtConfig cfg = engine.config();
        languagetool::apply_descriptor_overrides(cfg, engine_descriptors());
        // Assigned after the descriptor overrides, so the folder under the app data directory wins
        // over whatever they put in dir.
        cfg.dir = app.app_data_dir / "languagetool";
        engine.set_config(std::move(cfg));
        // With an installation present, only NotInstalled is changed to stopped; any other status
        // the engine already has is kept.
        if (!engine.is_installed())
            engine.set_status(languagetool::LtStatus::not_installed());
        else if (engine.status().kind == languagetool::LtStatus::Kind::NotInstalled)
            engine.set_status(languagetool::LtStatus::stopped());
    } catch (const std::exception& e) {
        logging::error("languagetool", "languagetool: start-up failed: {}", e.what());
    }
}

void shutdown_languagetool(AppContext& app) {
    try {
        app.states.languagetool.engine.shutdown();
    } catch (const std::exception& e) {
        logging::warn("languagetool", "exit: the LanguageTool server did not stop cleanly: {}", e.what());
    } catch (...) {
        // Leaving anyway: the server is tied to this process and ends with it.
    }
}

}  // namespace vantrel::command_api
