#pragma once
// The engine's status as the front-end sees it in "rclone_status" events and in rclone_get_status.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace vantrel::rclone {

struct RcloneStatus {
    enum class Kind { NotInstalled, Downloading, Installing, Stopped, Starting, Ready, Error };
    Kind kind = Kind::NotInstalled;
    std::uint64_t downloaded = 0;         // Downloading only
    std::optional<std::uint64_t> total;   // Downloading only; none when the length is unknown
    std::string message;                  // Error only

    static RcloneStatus not_installed() { return {}; }
    static RcloneStatus downloading(std::uint64_t done, std::optional<std::uint64_t> total) {
        return {Kind::Downloading, done, total, {}};
    }
    static RcloneStatus installing() { return {Kind::Installing, 0, std::nullopt, {}}; }
    static RcloneStatus stopped() { return {Kind::Stopped, 0, std::nullopt, {}}; }
    static RcloneStatus starting() { return {Kind::Starting, 0, std::nullopt, {}}; }
    static RcloneStatus ready() { return {Kind::Ready, 0, std::nullopt, {}}; }
    static RcloneStatus error(std::string m) { return {Kind::Error, 0, std::nullopt, std::move(m)}; }

    bool operator==(const RcloneStatus&) const = default;
};

/// "notInstalled", "downloading", "installing", "stopped", "starting", "ready", "error".
const char* status_kind_name(RcloneStatus::Kind kind);
/// {"kind"} plus "downloaded" and "total" (null when unknown) for downloading, "message" for error.
nlohmann::ordered_json to_json(const RcloneStatus& status);

}  // namespace vantrel::rclone
