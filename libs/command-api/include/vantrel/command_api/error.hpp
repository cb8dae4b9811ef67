#pragma once
// The command error record every failing command answers, and the failure that carries an answer
// of another form (a plain string, an object of the command's own).
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace vantrel::command_api {

enum class ErrorKind { NotFound, Conflict, Io, Database, ProjectFormat, InvalidInput, Internal };

/// The JSON name of a kind: "not_found", "conflict", "io", "database", "project_format",
/// "invalid_input", "internal".
const char* error_kind_name(ErrorKind kind);

/// Thrown by command bodies; the dispatch answers serialize_command_error(*this).
class CommandError : public std::runtime_error {
public:
    CommandError(ErrorKind kind, std::string message, std::optional<nlohmann::ordered_json> details = std::nullopt)
        : std::runtime_error(message), kind(kind), message(std::move(message)), details(std::move(details)) {}
    ErrorKind kind;
    std::string message;
    std::optional<nlohmann::ordered_json> details;
};

/// {kind, message[, details]}; details is written whenever present, also when it is JSON null.
nlohmann::ordered_json serialize_command_error(const CommandError& e);

CommandError internal_error(std::string message);
inline CommandError internal_error_str(std::string_view message) { return internal_error(std::string(message)); }
CommandError command_error_io(std::string message);
CommandError not_found_error(std::string message);
CommandError conflict_error(std::string message);
CommandError invalid_input_error(std::string message);
/// {internal, "No project open"}.
CommandError no_project_open();

/// A failure answered with this exact JSON value (plain-text failures of the framework and of the
/// commands that never answer the error record).
class CommandFailure : public std::runtime_error {
public:
    explicit CommandFailure(nlohmann::ordered_json value)
        : std::runtime_error(value.is_string() ? value.get<std::string>() : value.dump()), value(std::move(value)) {}
    nlohmann::ordered_json value;
};

}  // namespace vantrel::command_api
