#pragma once
// The exit clean-up: the helpers the process started are stopped in a fixed order when the
// application ends (the main window closing, File › Quit, SIGTERM or SIGINT, the test driver's
// end of input).
#include <chrono>
#include <functional>

#include "startup.hpp"

namespace vantrel::app {

/// The stops other parts of the application hand in. Each must end on its own within a few
/// seconds (its requests carry their own time-outs).
enum class ExitStop {
    McpEndpoint,   // the outside agents' endpoint
    LanguageTool,  // the local grammar server
};

/// Registers (or, with an empty function, removes) the stop for `which`. Thread-safe.
void set_exit_stop(command_api::AppContext& app, ExitStop which, std::function<void()> stop);

/// Runs the clean-up, in this order: the endpoint's stop, then the removal of its file
/// `mcp/endpoint.json` in the application data folder (also when no endpoint ran), the
/// LanguageTool stop, and the rclone daemon's stop. Blocks until the steps are done or `limit`
/// has passed, whichever comes first: a stop that hangs cannot keep the process from ending.
/// Writes no log line of its own; a failing stop is dropped and the next one runs. Never throws.
void exit_cleanup(Application& app, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vantrel::app
