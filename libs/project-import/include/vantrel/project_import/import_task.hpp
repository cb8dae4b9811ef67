#pragma once
// The blocking body of a project import: parse the source, create the project, write the tree and
// project.json, and build the index. The caller then opens the project.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace vantrel::project_import {

/// The log target of the import's events.
inline constexpr const char* kImportLogTarget = "vantrel_app::commands::import";

/// A destination the import refuses before anything is written (not absolute, "/" or the home
/// folder itself, an existing file, or a folder that already holds anything). what() is the text
/// shown to the writer.
class DestinationRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Throws DestinationRefused when `dest` may not receive an import. Touches nothing.
void check_import_destination(const std::string& dest);

/// Holds the one import allowed at a time into a destination: constructing it waits until no
/// other import holds the same destination (compared as an absolute, normalised path).
class DestinationLock {
public:
    explicit DestinationLock(const std::string& dest);
    ~DestinationLock();
    DestinationLock(const DestinationLock&) = delete;
    DestinationLock& operator=(const DestinationLock&) = delete;

private:
    std::string key_;
};

/// Imports `source` into a new project at `dest` (created with its missing parents): serialised
/// per destination, refused (DestinationRefused) when the destination is not empty; then parse,
/// create the project with `name` and the language (when present and not empty), write the tree,
/// save project.json, rebuild the index (a failure is logged, not thrown) and close it. The
/// source's pictures are stored under StoryBible/assets and linked from their documents; its
/// author, when it names one, becomes the project's. What the source held that the project does
/// not goes to `left_out` (kind -> count) when one is given. Answers `dest` exactly as given.
/// Throws ImportError or DestinationRefused.
using LeftOut = std::map<std::string, std::size_t>;
std::string run_import_task(const std::string& source, const std::string& dest, const std::string& name,
                            const std::optional<std::string>& language, LeftOut* left_out = nullptr);

/// A duration in its short form: the largest of s, ms, µs, ns that keeps the value at least 1,
/// with every significant fractional digit ("1.5s", "250ms", "12.3µs").
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace vantrel::project_import
