#pragma once
// Installing the MCP bridge into the data folder: the pinned release of this build is downloaded,
// verified against its pinned SHA-256, made executable and put in place; then agents are switched
// on and the endpoint starts.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vantrel/command_api/app_context.hpp"

namespace vantrel::agent_host {

inline constexpr const char* kPinnedBridgeVersion = "0.1.0";
inline constexpr const char* kBridgePlatform = "linux-x86_64";

/// The pinned SHA-256 of this platform's bridge, empty when the build pins none.
std::string pinned_bridge_sha256();

/// Where the bridge is downloaded from: $VANTREL_MCP_BRIDGE_SOURCE when set, else the build's
/// base (by default the resource folder's mcp-release), + "/v0.1.0/vantrel-mcp-linux-x86_64".
std::string bridge_download_url();

/// Downloads, verifies and installs the bridge, writes VERSION, makes sure a token exists, turns
/// the module on and starts the endpoint, sending "mcp_status" at each step (downloading with
/// progress, then the outcome). Answers at once when an install is already downloading. Throws
/// CommandError kind io: no pin for this platform, or the download's or the files' failure (then
/// also stored as the "error" status; the old bridge stays).
void install_bridge(command_api::AppContext& app);

/// {"installedVersion","pinnedVersion","updateAvailable","platformSupported","bridgePath","clients"}.
nlohmann::ordered_json bridge_info(command_api::AppContext& app, nlohmann::ordered_json clients);

}  // namespace vantrel::agent_host
