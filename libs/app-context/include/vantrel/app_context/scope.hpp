#pragma once
// The run-time scope of files that pages may reach: the asset scheme serves only files inside
// it, and the file-system plugin reads only files inside its own. Patterns and entries are added
// while the application runs (dialog picks, opened projects) and never removed. Thread-safe.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::app_context {

class AssetScope {
public:
    /// An empty scope.
    AssetScope() = default;
    /// The scope with the default patterns, "$APPDATA" standing for `app_data_dir`.
    explicit AssetScope(const std::filesystem::path& app_data_dir);

    /// Adds a pattern over absolute paths: '*' stands for any name within one folder level.
    void allow_pattern(std::string pattern);
    /// Admits one file.
    void allow_file(const std::filesystem::path& file);
    /// Admits a folder and everything below it.
    void allow_directory(const std::filesystem::path& dir);

    /// True when `path` may be read. The path must be absolute and free of "." and ".."
    /// components; both the path as given and the path with every symbolic link resolved must be
    /// admitted, so a link inside the scope cannot lead outside it. A path that does not exist is
    /// judged as given.
    bool is_allowed(const std::filesystem::path& path) const;

private:
    bool matches(const std::string& path) const;
    mutable std::mutex mu_;
    std::vector<std::string> patterns_;
    std::vector<std::string> files_;
    std::vector<std::string> dirs_;
};

/// Whether a path is absolute and has no empty, "." or ".." component (a lexically plain path).
bool is_plain_absolute_path(std::string_view path);

/// The file an "asset://localhost/<percent-encoded absolute path>" address names: the part after
/// the host, without query and fragment, percent-decoded, with one leading '/' when it has none.
/// Nothing for another scheme or host, a malformed escape, a NUL byte or a path that is not
/// plain (see is_plain_absolute_path).
std::optional<std::string> asset_url_to_path(std::string_view url);

/// A byte range of a file, both ends inclusive.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t length() const { return last - first + 1; }
};

/// The outcome of a Range header for a file of `size` bytes.
struct RangeRequest {
    enum class Kind { Whole, Partial, Unsatisfiable } kind = Kind::Whole;
    ByteRange range;
};

/// Reads a "Range" header ("bytes=a-b", "bytes=a-", "bytes=-n"). An absent or malformed header,
/// another unit, or several ranges give the whole file; a well-formed range that starts past the
/// end gives Unsatisfiable; an end past the file is cut to its last byte.
RangeRequest parse_range(std::string_view header, std::uint64_t size);

}  // namespace vantrel::app_context
