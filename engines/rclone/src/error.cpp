/*
 * Turns the engine's failures and states into text and JSON. An error is built from a kind and a
 * bare message; the kind decides the prefix that what() shows, while the bare message is stored
 * beside it. Status values become JSON objects whose "kind" names come from status_kind_name.
 */
#include "vantrel/rclone/error.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vantrel/rclone/status.hpp"

namespace vantrel::rclone {

namespace {

// Kinds returned without a prefix have messages that already read as full sentences. An Io error
// with "disk full" shows as "I/O error: disk full".
std::string display(RcloneError::Kind kind, const std::string& m) {
    switch (kind) {
        case RcloneError::Kind::Provision: return "provision error: " + m;
        case RcloneError::Kind::ChecksumMismatch: return m;
        case RcloneError::Kind::StartupTimeout: return m;
        case RcloneError::Kind::Rc: return "rclone rc error: " + m;
        case RcloneError::Kind::JobFailed: return "async job failed: " + m;
        case RcloneError::Kind::Io: return "I/O error: " + m;
        case RcloneError::Kind::Http: return "HTTP error: " + m;
        case RcloneError::Kind::Json: return "JSON error: " + m;
        case RcloneError::Kind::NotStarted: return m;
    }
    // Reached for a value outside the enumerators, which a cast could produce.
    return m;
}

}  // namespace

// The base class is initialised before the members, so display() reads the message before it is
// moved from.
RcloneError::RcloneError(Kind kind, std::string message)
    : std::runtime_error(display(kind, message)), kind_(kind), message_(std::move(message)) {}

RcloneError RcloneError::checksum_mismatch(const std::string& expected, const std::string& got) {
    return {Kind::ChecksumMismatch, fmt::format("checksum mismatch \u2014 expected {}, got {}", expected, got)};
}

RcloneError RcloneError::startup_timeout(std::uint64_t seconds) {
    return {Kind::StartupTimeout, fmt::format("rclone rcd startup timed out after {}s", seconds)};
}

RcloneError RcloneError::not_started() {
    return {Kind::NotStarted, "rclone daemon not started; call start() first"};
}

const char* status_kind_name(RcloneStatus::Kind kind) {
    switch (kind) {
        case RcloneStatus::Kind::NotInstalled: return "notInstalled";
        case RcloneStatus::Kind::Downloading: return "downloading";
        case RcloneStatus::Kind::Installing: return "installing";
        case RcloneStatus::Kind::Stopped: return "stopped";
        case RcloneStatus::Kind::Starting: return "starting";
        case RcloneStatus::Kind::Ready: return "ready";
        case RcloneStatus::Kind::Error: return "error";
    }
    return "error";
}

// Extra fields appear just for the states that have them: progress for Downloading, a message for
// Error.
nlohmann::ordered_json to_json(const RcloneStatus& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["kind"] = status_kind_name(s.kind);
    if (s.kind == RcloneStatus::Kind::Downloading) {
        j["downloaded"] = s.downloaded;
        // An unknown size is written as null rather than left out, so "total" is present
        // throughout a download.
        j["total"] = s.total ? nlohmann::ordered_json(*s.total) : nlohmann::ordered_json(nullptr);
    } else if (s.kind == RcloneStatus::Kind::Error) {
        j["message"] = s.message;
    }
    return j;
}

}  // namespace vantrel::rclone
