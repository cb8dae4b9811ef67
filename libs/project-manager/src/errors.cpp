/*
 * Gives parse and file failures one text form and keeps their parts for callers. A JsonError folds
 * its line and column into its text, and FileError::json takes over that finished text as the
 * detail of a file error.
 */
#include "vantrel/project_manager/errors.hpp"

#include "vantrel/platform/paths.hpp"

namespace vantrel::project_manager {

namespace {
std::string with_position(const std::string& message, std::size_t line, std::size_t column) {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string display(FileError::Kind kind, const std::string& path, const std::string& detail) {
    return (kind == FileError::Kind::Io ? "I/O error at " : "JSON error in ") + path + ": " + detail;
}
}  // namespace

JsonError::JsonError(std::string message, std::size_t line, std::size_t column)
    : std::runtime_error(with_position(message, line, column)), message_(std::move(message)), line_(line),
      column_(column) {}

// The base class is initialised before the members, so the display text is built while path and
// detail still hold their values; the moves come after.
FileError::FileError(Kind kind, std::string path, std::string detail, std::error_code code)
    : std::runtime_error(display(kind, path, detail)), kind_(kind), path_(std::move(path)),
      detail_(std::move(detail)), code_(code) {}

FileError FileError::io(const std::filesystem::path& file, std::string detail, std::error_code code) {
    return FileError(Kind::Io, platform::path_to_text(file), std::move(detail), code);
}

FileError FileError::json(const std::filesystem::path& file, const JsonError& error) {
    return FileError(Kind::Json, platform::path_to_text(file), error.what(), {});
}

bool FileError::is_not_found() const noexcept {
    return kind_ == Kind::Io && code_ == std::errc::no_such_file_or_directory;
}

std::string fmt_file_error(const FileError& error) { return error.what(); }

}  // namespace vantrel::project_manager
