#pragma once
// The configuration compiled into the executable: names, version, the asset scope patterns and
// the updater settings. Nothing here is read from a file at run time.
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/platform/version.hpp"

namespace vantrel::app_context {

inline constexpr std::string_view kProductName = "Vantrel";
inline constexpr std::string_view kVersion = platform::kAppVersion;
inline constexpr std::string_view kIdentifier = "com.vantrel.app";
inline constexpr std::string_view kPackageName = "vantrel-app";
/// One line of 41 bytes.
inline constexpr std::string_view kDescription = "Vantrel \u2014 the desktop app's entry point";

/// The custom scheme that serves the embedded front-end, and its one host.
inline constexpr std::string_view kAppScheme = "vantrel";
inline constexpr std::string_view kAppOrigin = "vantrel://app";
/// The scheme that serves files of the asset scope.
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetOrigin = "asset://localhost";

/// The operating system and architecture names the update manifest is keyed by.
inline constexpr std::string_view kUpdateTarget = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";

struct UpdaterConfig {
    /// Manifest addresses; "{{target}}", "{{arch}}" and "{{current_version}}" are filled in.
    std::vector<std::string> endpoints;
    /// The update-signing public key: the Base64 text of a minisign public-key file (or the file's
    /// text itself). Empty means no update can ever be installed.
    std::string pubkey;
};

/// The updater settings of this build.
const UpdaterConfig& updater_config();

/// The asset scope patterns that hold from start-up, in order; "$APPDATA" stands for the
/// application data folder.
const std::vector<std::string>& default_asset_scope();

/// The content-security policy sent with every page the application scheme serves.
std::string_view content_security_policy();

}  // namespace vantrel::app_context
