#pragma once
// The one error of the LanguageTool engine. Its what() is the text that reaches the writer, in an
// error status, an "lt_status" event or a command error.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vantrel::languagetool {

class LtError : public std::runtime_error {
public:
    enum class Kind {
        NotReady,          // "engine not ready (state: {})"
        Provision,         // "provisioning failed: {}"
        ChecksumMismatch,  // "checksum mismatch: expected {}, got {}"
        NoJava,            // the fixed text of no_java()
        StartupTimeout,    // "server startup timed out after {}s"
        Io,                // "IO error: {}"
        Http,              // "HTTP error: {}"
        Json,              // "JSON error: {}"
        Zip,               // "zip error: {}"
    };

    LtError(Kind kind, const std::string& payload);
    static LtError not_ready(const std::string& state) { return {Kind::NotReady, state}; }
    static LtError provision(const std::string& m) { return {Kind::Provision, m}; }
    static LtError checksum_mismatch(const std::string& expected, const std::string& got);
    static LtError no_java() { return {Kind::NoJava, ""}; }
    static LtError startup_timeout(std::uint64_t seconds) { return {Kind::StartupTimeout, std::to_string(seconds)}; }
    static LtError io(const std::string& m) { return {Kind::Io, m}; }
    static LtError http(const std::string& m) { return {Kind::Http, m}; }
    static LtError json(const std::string& m) { return {Kind::Json, m}; }
    static LtError zip(const std::string& m) { return {Kind::Zip, m}; }

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

}  // namespace vantrel::languagetool
