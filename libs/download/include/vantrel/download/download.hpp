#pragma once
// One verified download: the body streams into `<destination>.part` while its SHA-256 is computed,
// the digest is compared with the pinned one, and only a match is renamed to `<destination>`. A
// failed, refused or cancelled download never leaves its part file behind.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace vantrel::download {

/// Why a download failed. `detail()` is the bare cause (the transfer's or the system's text), so
/// each caller can word the failure in its own error texts.
class DownloadError : public std::runtime_error {
public:
    enum class Kind {
        Network,           // could not connect, the transfer broke, or the server answered an error status
        Stalled,           // nothing (or too little) arrived for the idle time-out
        Io,                // the part file could not be written, or renamed into place
        TooLarge,          // the body passed the caller's size cap
        ChecksumMismatch,  // the bytes arrived but do not have the pinned digest
        Cancelled,         // the caller asked to stop
    };
    DownloadError(Kind kind, std::string detail, std::string expected = {}, std::string actual = {});
    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    /// For ChecksumMismatch: the pinned digest and the digest of what arrived.
    const std::string& expected() const noexcept { return expected_; }
    const std::string& actual() const noexcept { return actual_; }

private:
    Kind kind_;
    std::string detail_;
    std::string expected_;
    std::string actual_;
};

/// Bytes written so far and the announced length (none when the server sent no length).
struct Progress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    bool operator==(const Progress&) const = default;
};

struct Request {
    std::string url;
    /// Where the verified bytes end up; they are written to part_path(destination) first.
    std::filesystem::path destination;
    /// The pinned SHA-256 as 64 lowercase hexadecimal characters, compared exactly. Empty: no
    /// digest check, for callers that verify the bytes another way (a signature).
    std::string expected_sha256;
    /// False leaves the verified file at its part path, for callers that put several files in
    /// place together or unpack the part file themselves.
    bool rename_into_place = true;
    /// True: an HTTP error status fails the download (Network) before a part file exists. False:
    /// its body is taken like any other and fails the digest check instead.
    bool fail_on_http_error = true;
    /// True: only a final status from 200 to 299 is taken; any other fails (Network) before a part
    /// file exists, with the detail "HTTP <code> <reason phrase>" ("HTTP 404 Not Found").
    bool success_status_only = false;
    /// Protocols the first request may use (curl's list form): http or https, or "file" for a
    /// caller that installs from a file that ships with the application.
    std::string protocols = "https,http";
    /// Protocols a redirect may lead to (curl's list form).
    std::string redirect_protocols = "https";
    /// 0: no cap. Otherwise a body longer than this fails with TooLarge as soon as it passes it.
    std::uint64_t max_bytes = 0;
    std::chrono::seconds connect_timeout{30};
    /// The transfer is abandoned (Stalled) when fewer than `low_speed_bytes` per second arrive for
    /// `low_speed_time`; there is no overall limit, so a large file on a slow line takes its time.
    long low_speed_bytes = 1024;
    std::chrono::seconds low_speed_time{60};
    /// Called once when the body starts (downloaded 0), then at most once per 64 KiB or 100 ms,
    /// and always once with the final count; all calls come from the calling thread.
    std::function<void(const Progress&)> on_progress;
    /// Polled during the transfer (at least once a second, even while stalled); true stops it
    /// with Cancelled.
    std::function<bool()> cancelled;
};

struct Result {
    std::filesystem::path path;  // the destination, or the part path when not renamed
    std::string sha256;          // lowercase hexadecimal digest of the bytes written
    std::uint64_t bytes = 0;
    long http_status = 0;
};

/// The file:// address of a local path: bytes outside the unreserved set and "/" are
/// percent-encoded. What the build ships beside the application downloads from there.
std::string file_url(const std::filesystem::path& path);

/// `destination` with ".part" appended to its file name.
std::filesystem::path part_path(const std::filesystem::path& destination);

/// Runs the download described by `request`, blocking the calling thread. The destination's
/// folder must exist. Throws DownloadError; on every failure the part file is removed and the
/// destination is untouched. Safe to call from several threads for different destinations.
Result fetch(const Request& request);

}  // namespace vantrel::download
