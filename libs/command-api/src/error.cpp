/*
 * Builds command errors and turns them into JSON with a stable text kind, a message and optional
 * details. It also decides, once an exception has unwound through held locks, whether the flags
 * recorded for those locks are set to poisoned.
 */
#include "vantrel/command_api/error.hpp"

namespace vantrel::command_api {

const char* error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound: return "not_found";
        case ErrorKind::Conflict: return "conflict";
        case ErrorKind::Io: return "io";
        case ErrorKind::Database: return "database";
        case ErrorKind::ProjectFormat: return "project_format";
        case ErrorKind::InvalidInput: return "invalid_input";
        case ErrorKind::Internal: return "internal";
    }
    // Reached only for a value outside the listed enumerators, which is then reported as internal.
    return "internal";
}

nlohmann::ordered_json serialize_command_error(const CommandError& e) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["kind"] = error_kind_name(e.kind);
    out["message"] = e.message;
    // The key is left out when there are no details, rather than written as null.
    if (e.details) out["details"] = *e.details;
    return out;
}

CommandError internal_error(std::string message) { return CommandError(ErrorKind::Internal, std::move(message)); }
CommandError command_error_io(std::string message) { return CommandError(ErrorKind::Io, std::move(message)); }
CommandError not_found_error(std::string message) { return CommandError(ErrorKind::NotFound, std::move(message)); }
CommandError conflict_error(std::string message) { return CommandError(ErrorKind::Conflict, std::move(message)); }
CommandError invalid_input_error(std::string message) {
    return CommandError(ErrorKind::InvalidInput, std::move(message));
}
CommandError no_project_open() { return internal_error("No project open"); }

}  // namespace vantrel::command_api

#include "vantrel/command_api/state_lock.hpp"

namespace vantrel::command_api {

void settle_unwound_locks(std::exception_ptr failure) {
    // Taking the list empties it even when the next line returns early, so flags from this failure
    // cannot be applied to a later one.
    auto pending = std::exchange(detail::t_unwound_locks, {});
    if (!failure || pending.empty()) return;
    bool poison = true;
    try {
        // Rethrowing is how the type behind an exception_ptr is examined: a std::system_error is a
        // runtime_error and leaves the flags alone, while a std::out_of_range is a logic_error and
        // sets them.
        std::rethrow_exception(failure);
    } catch (const std::runtime_error&) {
        poison = false;  // an expected failure: the holder's state is consistent
    } catch (...) {
        // Anything else may have left the holder's data half changed: the lock stays poisoned.
    }
    if (poison)
        for (auto& flag : pending) flag->store(true);
}

}  // namespace vantrel::command_api
