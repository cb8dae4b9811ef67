// The logging pipeline: two outputs (the daily file through the writer queue, and the console),
// each with its own filter, both using one line format.
#include "vantrel/logging/log.hpp"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "file_writer.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/text.hpp"

namespace vantrel::logging {
namespace fs = std::filesystem;
using std::chrono::system_clock;

// ---------------------------------------------------------------------------------------------
// Filters

namespace {

// One above Level::Error (4), so the test in Filter::allows fails for every Level value.
constexpr int kOff = 5;

struct FixedDirective {
    const char* target;
    Level level;
};
// Added after the environment's directives, in this order; each replaces an environment
// directive with exactly the same target.
constexpr FixedDirective kFixedDirectives[] = {
    {"vantrel", Level::Info},         {"vantrel_app::commands::cloud_sync", Level::Debug},
    {"command_api", Level::Info},     {"story_bible", Level::Info},
    {"cloud_sync", Level::Debug},     {"project_manager", Level::Info},
    {"frontend", Level::Info},        {"assistant_engine", Level::Info},
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A level name (any case) or its number (0 = off ... 5 = trace), as the lowest passing Level value.
std::optional<int> parse_level(std::string_view text) {
    // The numbers run against the enum: "5" gives Trace (0), "2" gives Warn (3) and "0" gives kOff
    // (5).
    std::string t = lower(text);
    if (t == "trace" || t == "5") return static_cast<int>(Level::Trace);
    if (t == "debug" || t == "4") return static_cast<int>(Level::Debug);
    if (t == "info" || t == "3") return static_cast<int>(Level::Info);
    if (t == "warn" || t == "2") return static_cast<int>(Level::Warn);
    if (t == "error" || t == "1") return static_cast<int>(Level::Error);
    if (t == "off" || t == "0") return kOff;
    return std::nullopt;
}

// An empty target passes here; parse_directive checks for that itself.
bool valid_target(std::string_view t) {
    for (char c : t)
        if (std::isspace(static_cast<unsigned char>(c)) || c == '=' || c == '"') return false;
    return true;
}

// Parses one directive; answers the reason when it does not parse.
std::optional<std::string> parse_directive(std::string_view piece, std::string& target, int& level) {
    if (piece.find_first_of("[]{}") != std::string_view::npos) return "span and field filters are not supported";
    auto eq = piece.find('=');
    // Without "=", a level name wins over a target: "info" sets the level for all targets, while
    // "story_bible" lets every level of that target through.
    if (eq == std::string_view::npos) {
        if (auto l = parse_level(piece)) {
            target.clear();
            level = *l;
            return std::nullopt;
        }
        if (!valid_target(piece)) return fmt::format("invalid target `{}`", piece);
        target = std::string(piece);
        level = static_cast<int>(Level::Trace);
        return std::nullopt;
    }
    // Splits at the first "=", so "a=b=info" fails on the level "b=info". Spaces next to the "="
    // are not trimmed: "a = info" fails on the target "a ".
    std::string_view t = piece.substr(0, eq), l = piece.substr(eq + 1);
    if (t.empty()) return std::string("a target is missing before `=`");
    if (!valid_target(t)) return fmt::format("invalid target `{}`", t);
    auto parsed = parse_level(l);
    if (!parsed) return fmt::format("invalid level `{}`: expected trace, debug, info, warn, error or off", l);
    target = std::string(t);
    level = *parsed;
    return std::nullopt;
}

}  // namespace

// Keeps targets unique, which allows relies on: two different prefixes of one target cannot have
// the same length, so the longest match is never a tie.
void Filter::add(std::string target, int min_level) {
    for (auto& d : directives_) {
        if (d.target == target) {
            d.min_level = min_level;
            return;
        }
    }
    directives_.push_back(Directive{std::move(target), min_level});
}

bool Filter::allows(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        // The match is on plain text, not on "::" parts, so "frontend" also covers "frontend2". An
        // empty target matches everything with length 0 and loses to any other match. For example,
        // a Debug event of "vantrel_app_lib" matches "vantrel" at Info and is dropped, while one
        // of "vantrel_app::commands::cloud_sync" passes through its longer directive.
        if (!target.starts_with(d.target)) continue;
        if (!best || d.target.size() > best->target.size()) best = &d;
    }
    return best && static_cast<int>(level) >= best->min_level;
}

Filter build_filter(std::string_view env_text, const std::function<void(const std::string&)>& warn) {
    Filter f;
    std::size_t start = 0;
    // In "a=warn,,info" the pieces are "a=warn", an empty one that is skipped, and "info". The
    // last piece sets start to size + 1, which ends the loop.
    while (start <= env_text.size()) {
        std::size_t comma = env_text.find(',', start);
        if (comma == std::string_view::npos) comma = env_text.size();
        std::string_view piece = platform::trim_ascii_space(env_text.substr(start, comma - start));
        start = comma + 1;
        if (piece.empty()) continue;
        std::string target;
        int level = 0;
        if (auto reason = parse_directive(piece, target, level)) {
            if (warn) warn(fmt::format("ignoring `{}`: {}", piece, *reason));
            continue;
        }
        f.add(std::move(target), level);
    }
    // The environment can still refine these with a longer target: "cloud_sync=error" is replaced
    // by Debug here, but "cloud_sync::x=error" stays and decides for the targets it begins.
    for (const auto& d : kFixedDirectives) f.add(d.target, static_cast<int>(d.level));
    return f;
}

Filter log_filter() {
    const char* v = std::getenv(kDirectiveEnvVar);
    std::string text = v ? v : "";
    // Text that is not valid UTF-8 is discarded whole, leaving just the fixed directives. Bad
    // pieces go to stderr because init_logging builds its filters before the pipeline is
    // installed.
    if (!platform::is_valid_utf8(text)) text.clear();
    return build_filter(text, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
}

// ---------------------------------------------------------------------------------------------
// Lines

namespace {

struct UtcParts {
    std::tm tm{};
    long micros = 0;
    bool ok = false;
};

UtcParts utc_parts(system_clock::time_point when) {
    UtcParts p;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    long long secs = us / 1000000;
    long long frac = us % 1000000;
    // Division truncates towards zero, so a time before 1970 needs a borrow: -1 microsecond gives
    // 0 and -1, which become second -1 and fraction 999999.
    if (frac < 0) {
        frac += 1000000;
        secs -= 1;
    }
    std::time_t t = static_cast<std::time_t>(secs);
    p.ok = ::gmtime_r(&t, &p.tm) != nullptr;
    p.micros = static_cast<long>(frac);
    return p;
}

std::string date_text(const UtcParts& p) {
    // tm_year counts from 1900 and tm_mon from 0, so 125, 2 and 7 give "2025-03-07".
    return fmt::format("{:04}-{:02}-{:02}", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday);
}

// Names are padded to five characters so that the targets line up.
const char* level_name(Level l) {
    switch (l) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
    }
    return "?????";
}

const char* level_colour(Level l) {
    switch (l) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

// The console shows escape characters of logged text escaped, so a logged message (the front-end's
// lines, for one) cannot drive the terminal.
void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\x1b')
            out += "\\x1b";
        else
            out += c;
    }
}

// Takes time parts already split, so that write can use one clock reading for both outputs and the
// file date. Colours and escaping are separate switches because the console is escaped even when
// its colours are off.
std::string format_impl(const UtcParts& p, Level level, std::string_view target, std::string_view message,
                        const Fields& fields, bool colours, bool escape) {
    std::string out;
    // The timestamp takes 27 characters, and the level, colour codes and separators up to 18, so
    // 48 covers them. Fields are not counted; the string grows for them.
    out.reserve(48 + target.size() + message.size());
    if (p.ok)
        out += fmt::format("{}T{:02}:{:02}:{:02}.{:06}Z", date_text(p), p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec,
                           p.micros);
    else
        out += "<unknown time>";
    out += ' ';
    if (colours) out += level_colour(level);
    out += level_name(level);
    if (colours) out += "\x1b[0m";
    out += ' ';
    // Only logged text goes through here; the colour codes are appended directly, or they would be
    // escaped too.
    auto put = [&](std::string_view s) {
        if (escape)
            append_escaped(out, s);
        else
            out += s;
    };
    put(target);
    out += ": ";
    put(message);
    for (const auto& [name, value] : fields) {
        out += ' ';
        put(name);
        out += '=';
        put(value);
    }
    return out;
}

}  // namespace

std::string format_line(system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, const Fields& fields, bool colours) {
    return format_impl(utc_parts(when), level, target, message, fields, colours, colours);
}

std::string log_file_name(system_clock::time_point when) { return "vantrel.log." + date_text(utc_parts(when)); }

bool console_colours_from_env() {
    const char* v = std::getenv("NO_COLOR");
    // Any non-empty value turns colours off, even "0".
    return !(v && *v);
}

// ---------------------------------------------------------------------------------------------
// The pipeline

namespace {

// Everything is filled in before the pointer is published and the filters are only read
// afterwards, so they need no lock. console_mu keeps lines from different threads from mixing.
struct Pipeline {
    Filter file_filter;
    Filter console_filter;
    std::unique_ptr<detail::FileWriter> writer;
    std::FILE* console = nullptr;
    bool colours = false;
    std::mutex console_mu;
};

// Filled once; never torn down, so lines may be logged until the process ends.
std::atomic<Pipeline*> g_pipeline{nullptr};
// Held for all of init_logging, so two threads cannot both find no pipeline and each install one.
std::mutex g_init_mu;

}  // namespace

bool enabled(Level level, std::string_view target) {
    // Pairs with the release store in init_logging: a thread that sees the pointer also sees the
    // filled pipeline.
    Pipeline* p = g_pipeline.load(std::memory_order_acquire);
    if (!p) return false;
    return p->file_filter.allows(level, target) || (p->console && p->console_filter.allows(level, target));
}

void write(Level level, std::string_view target, std::string_view message, const Fields& fields) {
    Pipeline* p = g_pipeline.load(std::memory_order_acquire);
    if (!p) return;
    // Checked again although log has asked enabled, because write can be called directly and must
    // choose the outputs.
    bool to_file = p->file_filter.allows(level, target);
    bool to_console = p->console && p->console_filter.allows(level, target);
    if (!to_file && !to_console) return;
    UtcParts parts = utc_parts(system_clock::now());
    if (to_file) {
        std::string line = format_impl(parts, level, target, message, fields, false, false);
        line += '\n';
        // The date travels with the line, so one queued just before midnight still goes to its own
        // day's file. The result is ignored because the queue counts its drops.
        p->writer->push(detail::QueuedLine{date_text(parts), std::move(line)});
    }
    if (to_console) {
        std::string line = format_impl(parts, level, target, message, fields, p->colours, true);
        line += '\n';
        std::lock_guard lk(p->console_mu);
        std::fwrite(line.data(), 1, line.size(), p->console);
        // Shows the line at once, even where stdio would buffer, as when output goes to a pipe.
        std::fflush(p->console);
    }
}

fs::path init_logging(const LoggingOptions& options) {
    std::lock_guard lk(g_init_mu);
    fs::path folder;
    if (options.folder) {
        folder = *options.folder;
    } else {
        try {
            folder = platform::app_log_dir();
        } catch (const std::exception&) {
            folder = platform::temp_dir() / "vantrel-logs";
        }
    }
    std::error_code ec;
    fs::create_directories(folder, ec);  // a failure shows when the file is opened

    auto writer = std::make_unique<detail::FileWriter>(folder);
    // Opened before the check for an existing pipeline, so a second call with a folder that cannot
    // be opened reports the file failure instead.
    writer->open_initial(date_text(utc_parts(system_clock::now())));
    if (g_pipeline.load()) {
        // A second pipeline is refused; the new writer is discarded before its thread starts.
        throw std::runtime_error("failed to set global default subscriber");
    }
    // If the thread cannot start, this throws with nothing installed, and init_logging may be
    // called again.
    writer->start();

    auto p = std::make_unique<Pipeline>();
    p->writer = std::move(writer);
    p->file_filter = log_filter();
    p->console = options.console;
    p->colours = console_colours_from_env();
    p->console_filter = log_filter();
    // Must follow all the assignments above, since other threads may use the pipeline from here
    // on. release gives up ownership, so the pipeline is never deleted.
    g_pipeline.store(p.release(), std::memory_order_release);

    // Comes after the store, because write drops events while no pipeline is installed.
    info("vantrel_app_lib", "logging to {}", platform::path_to_text(folder));
    return folder;
}

bool is_initialized() { return g_pipeline.load(std::memory_order_acquire) != nullptr; }

fs::path log_folder() {
    Pipeline* p = g_pipeline.load(std::memory_order_acquire);
    return p ? p->writer->folder() : fs::path();
}

std::uint64_t dropped_lines() {
    Pipeline* p = g_pipeline.load(std::memory_order_acquire);
    return p ? p->writer->dropped() : 0;
}

bool flush(std::chrono::milliseconds timeout) {
    Pipeline* p = g_pipeline.load(std::memory_order_acquire);
    // Without a pipeline nothing can be queued, so the queue counts as drained.
    return p ? p->writer->flush(timeout) : true;
}

// ---------------------------------------------------------------------------------------------
// Clean-up of old files

void prune_old_logs(const fs::path& folder) { prune_old_logs(folder, system_clock::now()); }

void prune_old_logs(const fs::path& folder, system_clock::time_point now) {
    constexpr auto kKeep = std::chrono::seconds(14 * 24 * 3600);
    // At midnight on 15 March the cutoff is midnight on 1 March. A file written exactly then is
    // kept, as the test below is strict.
    auto cutoff = now - kKeep;
    // Keeps the cutoff from falling before 1970 when the clock reads less than 14 days after it.
    if (now.time_since_epoch() < kKeep) cutoff = system_clock::time_point{};
    std::error_code ec;
    // The error-code forms here and in the loop do not throw for a missing or unreadable folder;
    // the clean-up just ends.
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path& entry = it->path();
        // The converted name serves only for the prefix test; lstat and unlink use the original
        // path, so names that are not valid UTF-8 still work.
        std::string name = platform::lossy_utf8(entry.filename().native());
        if (!name.starts_with("vantrel.log.")) continue;
        // The entry's own time, as listed: a link is judged by the link, not what it points at.
        struct stat st{};
        // An entry that has vanished since it was listed is skipped, and so are directories,
        // whatever their name.
        if (::lstat(entry.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        auto written = system_clock::time_point{std::chrono::duration_cast<system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
        // The result is ignored, so a file that cannot be deleted does not stop the rest. For a
        // link, the link itself is removed.
        if (written < cutoff) ::unlink(entry.c_str());
    }
}

}  // namespace vantrel::logging
