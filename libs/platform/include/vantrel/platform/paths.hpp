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

/// Whether `root` itself counts as lying within `root`.
enum class RootItself { Within, Outside };

/// Whether `path` is `root` or lies below it, compared name by name: "/a/bc" is not within "/a/b",
/// "." names and repeated or trailing separators are passed over, and both must be absolute or
/// both relative. `root_itself` says what `root` itself (or "root/") answers. A path holding a
/// ".." name, or an empty path or root, is never within: ".." is not folded, because where it
/// leads depends on the links before it. Nothing is read from the disk and symbolic links are not
/// followed: a caller that must know where a path really leads compares both resolved (as
/// std::filesystem::weakly_canonical gives them). Never throws; thread-safe.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root, RootItself root_itself);

/// A path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_to_text(const std::filesystem::path& p);
/// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
/// True when `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace vantrel::platform
