#pragma once
// The invoke handler: finds a command by name and runs its arm; every invoke is answered once.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "command_table.hpp"
#include "vantrel/command_api/app_context.hpp"

namespace vantrel::app {

/// The answer of one invoke: ok with the command's value, or the rejection value (the command
/// error record, or a plain string).
struct Answer {
    bool ok = true;
    nlohmann::ordered_json value;
};

using Responder = std::function<void(Answer)>;

class Dispatcher {
public:
    Dispatcher(command_api::AppContext& app, CommandTable table);

    /// Dispatches one invoke. Spawned commands return at once and answer from the runtime; in-place
    /// and inline commands answer before this returns. A name not in the table is answered
    /// "Command <name> not found" and false is returned. Thread-safe.
    bool invoke(const std::string& name, nlohmann::json args, std::string window_label, Responder respond,
                bool bytes_payload = false);

    /// Dispatches and waits for the answer (test driver, tests).
    Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                std::string window_label = "main");

    const CommandTable& table() const { return table_; }
    command_api::AppContext& app() { return app_; }

private:
    command_api::AppContext& app_;
    CommandTable table_;
};

/// Runs a body and turns its outcome into an answer: a CommandError or a library error becomes the
/// error record (command_error_of), a CommandFailure its value, anything else the record of kind
/// "internal" (logged as a fault).
Answer run_body(const Handler& handler, command_api::Invocation& inv);

}  // namespace vantrel::app
