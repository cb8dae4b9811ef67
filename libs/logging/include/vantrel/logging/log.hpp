#pragma once
// The process-wide logging pipeline: structured events (level, target, message, fields) filtered per
// output and written to the daily file in the log folder and to standard output.
// Every function here is safe to call from any thread; before init_logging nothing is written.
#include <filesystem>
#include <fmt/format.h>
#include <initializer_list>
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

/// Builds the pipeline: resolves the log folder (the application log folder, else
/// "<tmp>/vantrel-logs"), opens the day's file, starts the writer thread and installs both outputs.
/// Returns the log folder. Throws std::runtime_error on the fatal failures
/// ("initializing rolling file appender failed", "failed to set global default subscriber").
std::filesystem::path init_logging();

/// Deletes "vantrel.log.*" files in `folder` last written more than 14 days ago. Never fails.
void prune_old_logs(const std::filesystem::path& folder);

}  // namespace vantrel::logging
