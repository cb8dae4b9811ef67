#pragma once
// The assistant's status as the front-end sees it: a value tagged by "kind".
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace vantrel::ollama {

struct AssistantStatus {
    enum class Kind { NotInstalled, NeedsInstall, ServerDown, Downloading, Indexing, Ready, Error };
    Kind kind = Kind::NotInstalled;
    std::uint64_t downloaded = 0;           // Downloading
    std::optional<std::uint64_t> total;     // Downloading; none when the size is unknown
    std::string message;                    // Error

    static AssistantStatus not_installed() { return {}; }
    static AssistantStatus needs_install() { return {Kind::NeedsInstall}; }
    static AssistantStatus server_down() { return {Kind::ServerDown}; }
    static AssistantStatus downloading(std::uint64_t d, std::optional<std::uint64_t> t) {
        return {Kind::Downloading, d, t, {}};
    }
    static AssistantStatus indexing() { return {Kind::Indexing}; }
    static AssistantStatus ready() { return {Kind::Ready}; }
    static AssistantStatus error(std::string m) { return {Kind::Error, 0, std::nullopt, std::move(m)}; }
    bool operator==(const AssistantStatus&) const = default;
};

/// {"kind": "ready"}, {"kind": "downloading", "downloaded": n, "total": n|null},
/// {"kind": "error", "message": "..."}.
nlohmann::ordered_json to_json(const AssistantStatus& s);
/// The variant name as a log line prints it: "Ready", "Downloading { downloaded: 1, total: None }".
std::string debug_form(const AssistantStatus& s);

}  // namespace vantrel::ollama
