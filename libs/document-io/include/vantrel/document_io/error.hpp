#pragma once
// The one error type of the document layer.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace vantrel::document_io {

class DocumentError : public std::runtime_error {
public:
    enum class Kind {
        Io,           // reading the file failed, or its bytes are not UTF-8: "I/O error: <os error>"
        Write,        // the atomic write failed: "Write error: I/O error writing <path>: <os error>"
        Conflict,     // the file changed since it was read: "Write conflict: expected hash <e>, got <a>"
        Yaml,         // the front matter does not parse: "YAML parse error: <message>"
        InvalidPath,  // a path that does not name a file inside the project: "Invalid path: <message>"
        Invalid,      // a document the reader would refuse, never written: "Invalid document: <message>"
    };

    static DocumentError io(std::string os_message) { return {Kind::Io, std::move(os_message)}; }
    /// Io for bytes that are not UTF-8, the first ill-formed one at `offset` (its value `byte`):
    /// "I/O error: stream did not contain valid UTF-8".
    static DocumentError not_utf8(std::size_t offset, unsigned char byte);
    static DocumentError write(std::string atomic_write_message) { return {Kind::Write, std::move(atomic_write_message)}; }
    static DocumentError conflict(std::string expected, std::string actual);
    static DocumentError yaml(std::string message) { return {Kind::Yaml, std::move(message)}; }
    static DocumentError invalid_path(std::string message) { return {Kind::InvalidPath, std::move(message)}; }
    static DocumentError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }

    Kind kind() const noexcept { return kind_; }
    /// The cause without the display prefix: the OS error text (Io), the atomic write's display
    /// text (Write), the reader's message (Yaml, Invalid), the path complaint (InvalidPath).
    const std::string& detail() const noexcept { return detail_; }
    /// Conflict only: the hash the caller expected and the hash found on disk.
    const std::string& expected() const noexcept { return expected_; }
    const std::string& actual() const noexcept { return actual_; }
    /// Bytes that are not UTF-8 only: where the first ill-formed byte is, and its value.
    const std::optional<std::size_t>& invalid_utf8_at() const noexcept { return invalid_utf8_at_; }
    unsigned char invalid_byte() const noexcept { return invalid_byte_; }

private:
    DocumentError(Kind kind, std::string detail);
    Kind kind_;
    std::string detail_;
    std::string expected_;
    std::string actual_;
    std::optional<std::size_t> invalid_utf8_at_;
    unsigned char invalid_byte_ = 0;
};

}  // namespace vantrel::document_io
