#pragma once
// The engine's status as the front-end sees it, in "lt_status" events and in lt_get_status.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace vantrel::languagetool {

struct LtStatus {
    enum class Kind { NotInstalled, Downloading, Installing, Starting, Ready, Stopped, Error };
    Kind kind = Kind::NotInstalled;
    std::uint64_t downloaded = 0;        // Downloading only
    std::optional<std::uint64_t> total;  // Downloading only; none when the length is not announced
    bool using_system_java = false;      // Ready only
    std::string message;                 // Error only

    static LtStatus not_installed() { return {}; }
    static LtStatus downloading(std::uint64_t done, std::optional<std::uint64_t> total) {
        return {Kind::Downloading, done, total, false, {}};
    }
    static LtStatus installing() { return {Kind::Installing, 0, std::nullopt, false, {}}; }
    static LtStatus starting() { return {Kind::Starting, 0, std::nullopt, false, {}}; }
    static LtStatus ready(bool using_system_java = false) { return {Kind::Ready, 0, std::nullopt, using_system_java, {}}; }
    static LtStatus stopped() { return {Kind::Stopped, 0, std::nullopt, false, {}}; }
    static LtStatus error(std::string m) { return {Kind::Error, 0, std::nullopt, false, std::move(m)}; }

    bool operator==(const LtStatus&) const = default;
};

/// "not_installed", "downloading", "installing", "starting", "ready", "stopped", "error".
const char* lt_status_kind_name(LtStatus::Kind kind);
/// {"kind"} followed by the variant's fields: "downloaded" and "total" (null when unknown),
/// "using_system_java", or "message".
nlohmann::ordered_json to_json(const LtStatus& status);
/// The short text used inside "engine not ready (state: ...)": the kind's name, with the byte
/// counts for downloading ("downloading (5/10 bytes)", "downloading (5 bytes)") and the message
/// for error ("error: ...").
std::string lt_status_text(const LtStatus& status);

}  // namespace vantrel::languagetool
