#pragma once
// The process-wide logging pipeline: structured events (level, target, message, fields) filtered per
// output and written to the daily file in the log folder and to standard output.
// Every function here is safe to call from any thread; before init_logging nothing is written.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::logging {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

using Field = std::pair<std::string, std::string>;
using Fields = std::vector<Field>;

/// True when an event of this level and target would reach at least one output.
bool enabled(Level level, std::string_view target);

/// Writes one event; dropped when no output's filter lets it through.
void write(Level level, std::string_view target, std::string_view message, const Fields& fields = {});

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::Trace, t, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::Debug, t, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::Info, t, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::Warn, t, f, std::forward<A>(a)...); }
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::Error, t, f, std::forward<A>(a)...); }

// ---------------------------------------------------------------------------------------------
// Filters

/// The environment variable with extra directives, comma-separated: "target=level", "level" or
/// "target" (all levels). Levels: trace, debug, info, warn, error, off (any case).
inline constexpr const char* kDirectiveEnvVar = "VANTREL_LOG";

/// An ordered set of directives. Of the directives whose target begins an event's target, the
/// longest decides; an event no directive matches is dropped. Immutable once built.
class Filter {
public:
    struct Directive {
        std::string target;  // empty: applies to every target
        int min_level;       // lowest Level value that passes; 5 means "off"
    };
    /// Adds a directive, replacing one with exactly the same target.
    void add(std::string target, int min_level);
    bool allows(Level level, std::string_view target) const;
    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;
};

/// Builds a filter from directive text (the environment's) followed by the fixed directives.
/// A piece that does not parse is skipped and reported to `warn` as "ignoring `<piece>`: <reason>".
Filter build_filter(std::string_view env_text, const std::function<void(const std::string&)>& warn);
/// A new filter from $VANTREL_LOG and the fixed directives; bad pieces are reported on stderr.
Filter log_filter();

// ---------------------------------------------------------------------------------------------
// Lines and files

/// One event as a line (without the final newline):
/// "2025-03-07T12:00:00.000000Z  INFO target: message name=value". With `colours` the level is
/// wrapped in its ANSI colour and escape characters of the message are shown escaped.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, const Fields& fields, bool colours);
/// "vantrel.log.YYYY-MM-DD" for the UTC date of `when`.
std::string log_file_name(std::chrono::system_clock::time_point when);
/// Whether the console output uses colours: on unless NO_COLOR is set to a non-empty text.
bool console_colours_from_env();

// ---------------------------------------------------------------------------------------------
// The pipeline

struct LoggingOptions {
    /// Log folder to use in place of the application log folder (tests, tools).
    std::optional<std::filesystem::path> folder;
    /// Console destination; nullptr turns the console output off. The test driver uses stderr so
    /// that its standard output carries only its answers.
    std::FILE* console = stdout;
};

/// Builds the pipeline: resolves the log folder (the application log folder, else
/// "<tmp>/vantrel-logs"), opens the day's file, starts the writer thread and installs both outputs,
/// then logs "logging to <folder>". Returns the log folder. Throws std::runtime_error on the fatal
/// failures ("initializing rolling file appender failed", "failed to set global default subscriber"
/// when a pipeline is already installed). The pipeline lives until the process ends.
std::filesystem::path init_logging(const LoggingOptions& options = {});
/// True once init_logging has installed the pipeline.
bool is_initialized();
/// The folder the file output writes to (empty before init_logging).
std::filesystem::path log_folder();
/// Lines dropped so far because the file queue was full.
std::uint64_t dropped_lines();
/// Waits until every line queued so far has been handed to the file, or the timeout passes.
/// Returns true when the queue drained. Nothing calls this at exit; it serves tests and tools.
bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// Deletes "vantrel.log.*" entries in `folder` last written more than 14 days before `now`.
/// Never fails; logs nothing.
void prune_old_logs(const std::filesystem::path& folder);
void prune_old_logs(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

}  // namespace vantrel::logging
