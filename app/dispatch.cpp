#include "dispatch.hpp"

#include <condition_variable>
#include <fmt/format.h>
#include <future>
#include <mutex>

#include "error_map.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/runtime.hpp"

namespace vantrel::app {
using command_api::CommandFailure;

Dispatcher::Dispatcher(command_api::AppContext& app, CommandTable table) : app_(app), table_(std::move(table)) {}

Answer run_body(const Handler& handler, command_api::Invocation& inv) {
    // Every catch settles the state locks the failure left behind: expected failures release
    // them, unexpected ones poison them.
    try {
        // Paths cut short at a NUL would name other files: no command runs with one.
        command_api::refuse_nul_in_paths(inv.args);
        Answer a{true, handler(inv)};
        command_api::settle_unwound_locks(nullptr);
        return a;
    } catch (const CommandFailure& f) {
        command_api::settle_unwound_locks(std::current_exception());
        return Answer{false, f.value};
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        // A library's failure is answered here with the record its type maps to; it is expected,
        // as the command error it becomes.
        if (auto e = command_error_of(failure)) {
            command_api::settle_unwound_locks(std::make_exception_ptr(*e));
            return Answer{false, command_api::serialize_command_error(*e)};
        }
        command_api::settle_unwound_locks(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            logging::error("vantrel_app_lib::dispatch", "{}: command failed unexpectedly: {}", inv.command, e.what());
            return Answer{false, command_api::serialize_command_error(command_api::internal_error(e.what()))};
        } catch (...) {
            logging::error("vantrel_app_lib::dispatch", "{}: command failed with an unknown exception", inv.command);
            return Answer{false,
                          command_api::serialize_command_error(command_api::internal_error("unknown failure"))};
        }
    }
}

bool Dispatcher::invoke(const std::string& name, nlohmann::json args, std::string window_label, Responder respond,
                        bool bytes_payload) {
    const CommandSpec* spec = table_.find(name);
    if (!spec) {
        respond(Answer{false, nlohmann::ordered_json(fmt::format("Command {} not found", name))});
        return false;
    }
    auto inv = std::make_shared<command_api::Invocation>();
    inv->command = spec->name;
    inv->args = std::move(args);
    inv->bytes_payload = bytes_payload;
    inv->window_label = std::move(window_label);
    inv->app = &app_;
    if (spec->arm == Arm::Spawned) {
        platform::Runtime::instance().spawn_blocking([spec, inv, respond = std::move(respond)] {
            // Background work the body leaves (a save's index rows) starts once the answer is out.
            command_api::AfterAnswer after;
            respond(run_body(spec->handler, *inv));
            after.run();
        });
    } else {
        respond(run_body(spec->handler, *inv));
    }
    return true;
}

Answer Dispatcher::call(const std::string& name, nlohmann::json args, std::string window_label) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto fut = promise->get_future();
    invoke(name, std::move(args), std::move(window_label), [promise](Answer a) { promise->set_value(std::move(a)); });
    return fut.get();
}

}  // namespace vantrel::app
