/*
 * Pairs a failure category with its message in one exception. what() gives the category's prefix
 * and the message together, while detail() gives the message alone for callers that word the
 * failure themselves.
 */
#pragma once
#include <stdexcept>
#include <string>

namespace vantrel::platform {

/// The one error type of the platform layer.
class PlatformError : public std::runtime_error {
public:
    enum class Kind { Io, Json, Process, Unicode, Random };
    PlatformError(Kind kind, const std::string& message)
        : std::runtime_error(prefix(kind) + message), kind_(kind), detail_(message) {}
    Kind kind() const noexcept { return kind_; }
    /// The message without its kind prefix.
    const std::string& detail() const noexcept { return detail_; }

    // Static because the constructor calls it for the base class, before kind_ is set.
    static std::string prefix(Kind kind) {
        switch (kind) {
            case Kind::Io: return "IO error: ";
            case Kind::Json: return "JSON error: ";
            case Kind::Process: return "Process error: ";
            case Kind::Unicode: return "Unicode error: ";
            case Kind::Random: return "Random error: ";
        }
        return "";
    }

private:
    Kind kind_;
    std::string detail_;
};

}  // namespace vantrel::platform
