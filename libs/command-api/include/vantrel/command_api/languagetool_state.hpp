#pragma once
// The managed LanguageTool state: the one grammar-checking engine of the process, its start-up
// and its stop at exit.
#include "vantrel/languagetool/engine.hpp"

namespace vantrel::command_api {

struct AppContext;

struct LanguageToolState {
    languagetool::LanguageToolEngine engine{languagetool::pinned_config()};
};

/// Start-up: applies the engine-descriptor overrides, points the engine at <app data>/languagetool
/// and stores stopped when LanguageTool is installed and the status is still not_installed, or
/// not_installed when it is not. Emits nothing; never throws.
void init_languagetool(AppContext& app);
/// Exit: stops the server (quit request, 800 ms, then killed) and stores stopped, without an
/// event; a start still waiting gives up. Blocking; never throws.
void shutdown_languagetool(AppContext& app);

}  // namespace vantrel::command_api
