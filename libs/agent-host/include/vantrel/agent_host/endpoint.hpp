#pragma once
// Starting and stopping the agent endpoint, the bridge's install state, and the module status.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vantrel/command_api/app_context.hpp"

namespace vantrel::agent_host {

/// <app data>/mcp/bin/vantrel-mcp and its version file <app data>/mcp/bin/VERSION.
std::filesystem::path bridge_exe_path(const std::filesystem::path& app_data);
std::filesystem::path bridge_version_file(const std::filesystem::path& app_data);
/// The installed bridge's version (trimmed), or nothing when the executable or its version file
/// is missing.
std::optional<std::string> bridge_installed(const std::filesystem::path& app_data);

/// Enabled unless the setting "mcp.enabled" is the boolean false.
bool mcp_enabled_setting(command_api::AppContext& app);

/// {"kind":"not_installed"|"ready"|"disabled"} or {"kind":"error","message":…}; a stored
/// "downloading" or "error" status wins.
nlohmann::ordered_json compute_mcp_status(command_api::AppContext& app);
/// Replaces the stored status (nothing clears it).
void store_mcp_status(command_api::AppContext& app, std::optional<nlohmann::ordered_json> status);
/// Computes the status, emits "mcp_status" with it and answers it.
nlohmann::ordered_json mcp_status_event(command_api::AppContext& app);

/// Starts the endpoint when the bridge is installed, the module enabled and none runs: a fresh
/// token, 127.0.0.1:47917 (else a port the system chooses), then the endpoint file. A failure is
/// logged and stored as the "error" status. Emits "mcp_status" after a start attempt.
void start_mcp_endpoint(command_api::AppContext& app);
/// Stops a running endpoint (requests in progress finish on their own), deletes the endpoint file
/// when it still names that endpoint, and empties the client list. Emits nothing. With `wait`
/// (the exit clean-up) it returns once every stopped endpoint has finished.
void stop_mcp_endpoint(command_api::AppContext& app, bool wait = false);
/// True while an endpoint started by start_mcp_endpoint is running.
bool endpoint_running(command_api::AppContext& app);
/// The running endpoint's port, or 0.
std::uint16_t endpoint_port(command_api::AppContext& app);

}  // namespace vantrel::agent_host
