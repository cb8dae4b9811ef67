#pragma once
// Start-up shared by the application and the test driver: the application data folder, logging,
// the managed states, the engines' start-up and the dispatch with its command table.
#include <memory>

#include "dispatch.hpp"
#include "vantrel/command_api/app_context.hpp"

namespace vantrel::app {

struct Application {
    std::unique_ptr<command_api::AppContext> context;
    std::unique_ptr<Dispatcher> dispatcher;
};

struct StartOptions {
    /// Console log lines go to standard error instead of standard output (the test driver, whose
    /// standard output carries only its answers).
    bool console_to_stderr = false;
};

/// Runs every start-up step that needs no window. Throws std::runtime_error on a fatal failure.
std::unique_ptr<Application> start_application(const StartOptions& options = {});

/// The orderly end of the process, on every road out (the window closing, the test driver's end
/// of input): what saves left in the background is finished before the process goes, since it
/// ends without waiting for background tasks. The automatic snapshots still queued are recorded
/// and the index rows still pending from the last saves go into the index. Blocking; never throws.
void finish_application(Application& app);

/// Builds the context and dispatch for an application data folder without logging or engines
/// (in-process tests).
std::unique_ptr<Application> make_application(const std::filesystem::path& app_data_dir);

}  // namespace vantrel::app
