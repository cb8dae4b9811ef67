#pragma once
// The one error of the rclone engine. Its what() is the display text that reaches the front-end
// and the logs: "provision error: ...", "rclone rc error: ...", "HTTP error: ..." and so on.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vantrel::rclone {

class RcloneError : public std::runtime_error {
public:
    enum class Kind {
        Provision,         // "provision error: {}"
        ChecksumMismatch,  // "checksum mismatch — expected {}, got {}"
        StartupTimeout,    // "rclone rcd startup timed out after {}s"
        Rc,                // "rclone rc error: {}"
        JobFailed,         // "async job failed: {}"
        Io,                // "I/O error: {}"
        Http,              // "HTTP error: {}"
        Json,              // "JSON error: {}"
        NotStarted,        // the bare message: no daemon to talk to
    };

    RcloneError(Kind kind, std::string message);
    static RcloneError provision(std::string m) { return {Kind::Provision, std::move(m)}; }
    static RcloneError checksum_mismatch(const std::string& expected, const std::string& got);
    static RcloneError startup_timeout(std::uint64_t seconds);
    static RcloneError rc(std::string m) { return {Kind::Rc, std::move(m)}; }
    static RcloneError job_failed(std::string m) { return {Kind::JobFailed, std::move(m)}; }
    static RcloneError io(std::string m) { return {Kind::Io, std::move(m)}; }
    static RcloneError http(std::string m) { return {Kind::Http, std::move(m)}; }
    static RcloneError json(std::string m) { return {Kind::Json, std::move(m)}; }
    /// "rclone daemon not started; call start() first".
    static RcloneError not_started();

    Kind kind() const noexcept { return kind_; }
    /// The payload without the kind's prefix.
    const std::string& message() const noexcept { return message_; }

private:
    Kind kind_;
    std::string message_;
};

/// The display text of an error (its what()).
inline std::string fmt_rclone_error(const RcloneError& e) { return e.what(); }

}  // namespace vantrel::rclone
