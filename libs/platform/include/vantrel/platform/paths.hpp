#pragma once
// Where the application keeps its data on this system.
#include <filesystem>
#include <string>

namespace vantrel::platform {

inline constexpr const char* kAppIdentifier = "com.vantrel.app";

/// $XDG_DATA_HOME/com.vantrel.app, else $HOME/.local/share/com.vantrel.app.
/// Throws PlatformError(Io) when neither variable gives an absolute path.
std::filesystem::path app_data_dir();
/// The local application data folder (the same folder on this system).
std::filesystem::path app_local_data_dir();
/// app_local_data_dir() / "logs".
std::filesystem::path app_log_dir();
/// $TMPDIR, else /tmp.
std::filesystem::path temp_dir();

/// A path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_to_text(const std::filesystem::path& p);
/// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
/// True when `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace vantrel::platform
