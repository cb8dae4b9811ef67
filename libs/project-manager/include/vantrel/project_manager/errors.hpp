#pragma once
// Errors of the project files: the JSON reader's error (message plus position) and the error of
// one project file (I/O or JSON, with the file's path).
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vantrel::project_manager {

/// A reading or writing failure of the JSON codec. what() is the message followed by
/// " at line <l> column <c>" when the failure has a position in a text (line 0 means none).
class JsonError : public std::runtime_error {
public:
    explicit JsonError(std::string message, std::size_t line = 0, std::size_t column = 0);
    /// The message without the position.
    const std::string& message() const noexcept { return message_; }
    std::size_t line() const noexcept { return line_; }
    std::size_t column() const noexcept { return column_; }

private:
    std::string message_;
    std::size_t line_;
    std::size_t column_;
};

/// The error of reading or writing one project file (project.json, settings.json, .folder.json).
/// what() is fmt_file_error's text: "I/O error at {path}: {e}" or "JSON error in {path}: {e}".
class FileError : public std::runtime_error {
public:
    enum class Kind { Io, Json };

    /// An I/O failure; `code` is the system error (empty for failures without one, such as
    /// bytes that are not valid UTF-8).
    static FileError io(const std::filesystem::path& file, std::string detail, std::error_code code = {});
    static FileError json(const std::filesystem::path& file, const JsonError& error);

    Kind kind() const noexcept { return kind_; }
    /// The file's full path as display text.
    const std::string& path_text() const noexcept { return path_; }
    /// The carried error's own display text ({e}).
    const std::string& detail() const noexcept { return detail_; }
    /// The system error of an I/O failure (empty for JSON failures).
    std::error_code code() const noexcept { return code_; }
    /// True only for an I/O failure because the file does not exist.
    bool is_not_found() const noexcept;

private:
    FileError(Kind kind, std::string path, std::string detail, std::error_code code);
    Kind kind_;
    std::string path_;
    std::string detail_;
    std::error_code code_;
};

/// "I/O error at {path}: {e}" or "JSON error in {path}: {e}".
std::string fmt_file_error(const FileError& error);

}  // namespace vantrel::project_manager
