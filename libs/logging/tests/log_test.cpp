/*
 * Tests the logging library from its smallest parts up to the installed pipeline: choosing lines
 * by directive, formatting them, naming daily files, pruning by age, queueing, and writing. The
 * smaller tests pass in their own time points, date strings and directive text, so their results
 * do not depend on the day they run or on the caller's environment. File tests work in a temporary
 * folder and read back what was written there. The last test installs the process-wide pipeline,
 * which can be done only once, so no other test in the same process may call init_logging before
 * it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <ctime>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>

#include "file_writer.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/logging/log.hpp"

using namespace vantrel::logging;
using std::chrono::system_clock;
using vantrel::test_support::read_file;
using vantrel::test_support::ScopedEnv;
namespace fs = std::filesystem;

namespace {

// Builds a time point from UTC calendar fields. timegm ignores the local zone, which mktime would
// apply. A tm counts years from 1900 and months from 0, so March 2025 is stored as 125 and 2. It
// holds whole seconds only, so the microseconds are added afterwards.
system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s, long micros = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return system_clock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(micros);
}

// Creates or truncates the file, then sets its times; the write has to come first because it would
// reset the modification time. ASSERT_EQ needs a void function, and a failure there leaves this
// helper but not the calling test.
void touch(const fs::path& p, system_clock::time_point mtime) {
    std::ofstream(p) << "x";
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    struct timespec times[2];
    // Splits the nanosecond count into whole seconds and a remainder: 1.5 s gives 1 and 500000000.
    // The remainder is in the range utimensat accepts for times from 1970 on. Access and
    // modification time get the same value.
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Builds a filter from directive text as if it came from the environment. Warnings are collected
// when the caller passes a vector and discarded otherwise, so tests that don't care about them can
// leave it out.
Filter filter_of(const std::string& env, std::vector<std::string>* warnings = nullptr) {
    return build_filter(env, [&](const std::string& w) {
        if (warnings) warnings->push_back(w);
    });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Filter

TEST(LogFilter, DecidesByTheLongestMatchingTarget) {
    // One row: the directive text, then a level and target, and whether such a line gets through.
    // Matching is by plain string prefix, not by whole path segments: the fixed target `vantrel`
    // covers `vantrel_app` and `vantrel_core` alike.
    struct Case {
        const char* env;
        Level level;
        const char* target;
        bool passes;
    };
    const Case cases[] = {
        // No environment directives: the fixed ones alone.
        {"", Level::Info, "vantrel_app", true},
        {"", Level::Info, "vantrel_app_lib::agent::host", true},
        {"", Level::Debug, "vantrel_app", false},
        {"", Level::Debug, "vantrel_app::commands::cloud_sync", true},
        {"", Level::Trace, "vantrel_app::commands::cloud_sync", false},
        {"", Level::Debug, "cloud_sync::bisync", true},
        {"", Level::Info, "frontend", true},
        {"", Level::Debug, "frontend", false},
        {"", Level::Error, "tao", false},
        {"", Level::Info, "spellcheck", false},
        // A fixed directive replaces an environment directive with the same target.
        {"vantrel=debug", Level::Debug, "vantrel_app", false},
        // A longer environment target still decides for what it matches.
        {"vantrel_app_lib::agent=debug", Level::Debug, "vantrel_app_lib::agent::host", true},
        {"vantrel_app_lib::agent=debug", Level::Debug, "vantrel_app_lib::dispatch", false},
        // A bare level covers every target no fixed directive covers.
        {"debug", Level::Debug, "tao", true},
        {"debug", Level::Trace, "tao", false},
        {"debug", Level::Debug, "vantrel_app", false},
        {"debug", Level::Debug, "frontend", false},
        {"debug", Level::Info, "project_manager", true},
        // A bare target lets every level of it through; levels are read in any case.
        {"spellcheck", Level::Trace, "spellcheck", true},
        {"WARN", Level::Info, "tao", false},
        {"WARN", Level::Warn, "tao", true},
        {"vantrel_app=off", Level::Error, "vantrel_app", false},
        {"vantrel_app=off", Level::Error, "vantrel_core", true},
        // Later environment directives replace earlier ones with the same target.
        {"search=error,search=debug", Level::Debug, "search::index", true},
        {" rclone = info ", Level::Info, "rclone", false},  // blanks inside are not a target
        {" rclone=info ", Level::Info, "rclone", true},
    };
    for (const auto& c : cases) {
        // Each row gets a fresh filter, so no directive carries over to the next. EXPECT_EQ lets
        // the remaining rows run after a mismatch, and the message identifies the row that failed.
        Filter f = filter_of(c.env);
        EXPECT_EQ(f.allows(c.level, c.target), c.passes)
            << "env `" << c.env << "` level " << static_cast<int>(c.level) << " target " << c.target;
    }
}

TEST(LogFilter, ReportsAndSkipsPiecesThatDoNotParse) {
    std::vector<std::string> warnings;
    // Splitting at the commas gives six pieces. Three are malformed and produce a warning each,
    // the empty one and the blank one are skipped silently, and `debug` is applied.
    Filter f = filter_of("vantrel=loud,,tao[span]=debug, ,=info,debug", &warnings);
    // This must stop the test on a mismatch, because the next lines index the vector.
    ASSERT_EQ(warnings.size(), 3u);
    // rfind with position 0 can match only at the start, so this is a prefix check. The reason
    // after the colon is left open, but the piece itself must be quoted exactly.
    EXPECT_EQ(warnings[0].rfind("ignoring `vantrel=loud`: ", 0), 0u) << warnings[0];
    EXPECT_EQ(warnings[1].rfind("ignoring `tao[span]=debug`: ", 0), 0u) << warnings[1];
    EXPECT_EQ(warnings[2].rfind("ignoring `=info`: ", 0), 0u) << warnings[2];
    // The good piece after the bad ones still applies.
    EXPECT_TRUE(f.allows(Level::Debug, "tao"));
    // Eight fixed directives plus the one from the environment.
    EXPECT_EQ(f.directives().size(), 9u);
}

TEST(LogFilter, FixedDirectivesComeInTheirOrderAfterTheEnvironment) {
    Filter f = filter_of("zeta=warn,frontend=trace");
    std::vector<std::string> targets;
    for (auto& d : f.directives()) targets.push_back(d.target);
    // `frontend` is named by both the environment and the fixed set, yet appears once: replacing a
    // directive adds no second entry. The eight fixed targets plus `zeta` make nine.
    EXPECT_EQ(targets, (std::vector<std::string>{"zeta", "frontend", "vantrel", "vantrel_app::commands::cloud_sync",
                                                 "command_api", "story_bible", "cloud_sync", "project_manager",
                                                 "assistant_engine"}));
    EXPECT_FALSE(f.allows(Level::Debug, "frontend"));  // replaced by the fixed frontend=info
}

// ---------------------------------------------------------------------------------------------
// Lines and files

TEST(LogLine, FormatIsTimestampLevelTargetMessageFields) {
    // 123 microseconds must print as .000123, which catches a fraction that is not zero-padded to
    // six digits.
    auto t = utc(2025, 3, 7, 12, 34, 56, 123);
    struct Case {
        Level level;
        const char* text;
    };
    // Level names are right-aligned to five characters, so INFO and WARN carry a leading space and
    // the targets line up.
    for (auto [level, text] : {Case{Level::Trace, "TRACE"}, Case{Level::Debug, "DEBUG"}, Case{Level::Info, " INFO"},
                               Case{Level::Warn, " WARN"}, Case{Level::Error, "ERROR"}}) {
        EXPECT_EQ(format_line(t, level, "vantrel_app", "open_project: done", {}, false),
                  fmt::format("2025-03-07T12:34:56.000123Z {} vantrel_app: open_project: done", text));
    }
    // Fields follow the message as key=value pairs in the order given. A field called `target` is
    // printed like the others and does not replace the line's own target, and a newline in the
    // message is kept as it is.
    EXPECT_EQ(format_line(t, Level::Warn, "frontend", "two\nlines", {{"target", "frontend::"}, {"n", "1"}}, false),
              "2025-03-07T12:34:56.000123Z  WARN frontend: two\nlines target=frontend:: n=1");
}

TEST(LogLine, ColoursWrapOnlyTheLevelAndEscapeTerminalControls) {
    // 999999 is the largest fraction, so rounding instead of truncating would show up as a changed
    // second.
    auto t = utc(2025, 3, 7, 0, 0, 0, 999999);
    EXPECT_EQ(format_line(t, Level::Error, "x", "m", {}, true), "2025-03-07T00:00:00.999999Z \x1b[31mERROR\x1b[0m x: m");
    EXPECT_EQ(format_line(t, Level::Warn, "x", "m", {}, true), "2025-03-07T00:00:00.999999Z \x1b[33m WARN\x1b[0m x: m");
    EXPECT_EQ(format_line(t, Level::Info, "x", "m", {}, true), "2025-03-07T00:00:00.999999Z \x1b[32m INFO\x1b[0m x: m");
    EXPECT_EQ(format_line(t, Level::Debug, "x", "m", {}, true), "2025-03-07T00:00:00.999999Z \x1b[34mDEBUG\x1b[0m x: m");
    EXPECT_EQ(format_line(t, Level::Trace, "x", "m", {}, true), "2025-03-07T00:00:00.999999Z \x1b[35mTRACE\x1b[0m x: m");
    // With colours on, the escape byte in the message becomes the four visible characters \x1b, so
    // message text cannot drive the terminal. The escapes around the level are still real ones.
    EXPECT_EQ(format_line(t, Level::Info, "x", "a\x1b[2Jb", {}, true),
              "2025-03-07T00:00:00.999999Z \x1b[32m INFO\x1b[0m x: a\\x1b[2Jb");
    // The file form keeps the message byte for byte.
    EXPECT_EQ(format_line(t, Level::Info, "x", "a\x1b[2Jb", {}, false), "2025-03-07T00:00:00.999999Z  INFO x: a\x1b[2Jb");
}

TEST(LogLine, DailyFileIsNamedByTheUtcDateWhateverTheLocalZone) {
    ScopedEnv tz("TZ", "America/Los_Angeles");
    ::tzset();
    // The last microsecond of a day still belongs to that day's file.
    EXPECT_EQ(log_file_name(utc(2025, 3, 7, 23, 59, 59, 999999)), "vantrel.log.2025-03-07");
    // Just after midnight UTC the local date (still the 7th in Los Angeles) does not matter.
    EXPECT_EQ(log_file_name(utc(2025, 3, 8, 0, 0, 0)), "vantrel.log.2025-03-08");
    EXPECT_EQ(log_file_name(utc(2024, 2, 29, 12, 0, 0)), "vantrel.log.2024-02-29");
}

TEST(LogLine, ColoursAreOnUnlessNoColorIsNonEmpty) {
    ScopedEnv env;
    env.set("NO_COLOR", nullptr);
    EXPECT_TRUE(console_colours_from_env());
    // An empty NO_COLOR counts as not set, so testing merely for the variable's presence would
    // fail here.
    env.set("NO_COLOR", "");
    EXPECT_TRUE(console_colours_from_env());
    env.set("NO_COLOR", "1");
    EXPECT_FALSE(console_colours_from_env());
}

// ---------------------------------------------------------------------------------------------
// Pruning

TEST(LogPrune, DeletesOnlyOldFilesWithThePrefix) {
    vantrel::test_support::TempDir dir;
    // One reading of the clock serves both the file times and the prune call, so the one-minute
    // margins around the 14-day cutoff do not depend on how fast the test runs.
    auto now = system_clock::now();
    auto days = [&](int n) { return now - std::chrono::hours(24 * n); };
    touch(dir / "vantrel.log.2025-01-01", days(20));
    // This file stays because its modification time is one day old; the date in its name does not
    // count.
    touch(dir / "vantrel.log.2025-01-20", days(1));
    // Without the dot after `log` the name lacks the prefix, so the file stays although it is 20
    // days old.
    touch(dir / "vantrel.log", days(20));
    touch(dir / "notes.txt", days(20));
    touch(dir / "vantrel.log.2025-01-02", days(14) - std::chrono::minutes(1));  // just past the cutoff
    touch(dir / "vantrel.log.2025-01-03", days(14) + std::chrono::minutes(1));  // just inside it
    fs::create_directory(dir / "vantrel.log.folder");
    prune_old_logs(dir.path(), now);
    // directory_iterator gives no fixed order, so the names are compared as a set.
    std::set<std::string> left;
    for (auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"vantrel.log.2025-01-20", "vantrel.log", "notes.txt",
                                           "vantrel.log.2025-01-03", "vantrel.log.folder"}));
}

TEST(LogPrune, MissingFolderIsQuiet) {
    // A folder that is missing, a file, or a link to nowhere cannot be listed: the prune throws
    // nothing, creates nothing, and leaves the old logs beside that path (and the path) alone.
    vantrel::test_support::TempDir dir;
    // Thirty days is well past the cutoff, so a prune that fell back to the parent folder would
    // delete these files and be noticed.
    const auto old = system_clock::now() - std::chrono::hours(24 * 30);
    touch(dir / "vantrel.log.2025-01-01", old);
    touch(dir / "vantrel.log.not-a-folder", old);
    fs::create_symlink(dir / "absent", dir / "vantrel.log.dangling");
    for (const char* name : {"absent", "vantrel.log.not-a-folder", "vantrel.log.dangling"}) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(prune_old_logs(dir / name));
        EXPECT_NO_THROW(prune_old_logs(dir / name, system_clock::now()));
    }
    // symlink_status does not follow links, so even a dangling link left at this path would count
    // as something created.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "absent"))) << "nothing is created";
    std::set<std::string> left;
    for (auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"vantrel.log.2025-01-01", "vantrel.log.not-a-folder", "vantrel.log.dangling"}));
}

// ---------------------------------------------------------------------------------------------
// Queue and writer

TEST(LogQueue, AFullQueueDropsNewLinesAndCountsThem) {
    detail::LossyQueue q(3);
    for (int i = 0; i < 5; ++i) q.push({"2025-03-07", fmt::format("line {}\n", i)});
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.dropped(), 2u);
    // The lines are already queued, so a zero wait is enough to get them.
    auto lines = q.take_all(std::chrono::milliseconds(0));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines.front().text, "line 0\n");  // the oldest lines stay, the newest are dropped
    EXPECT_EQ(lines.back().text, "line 2\n");
    // Taking the lines emptied the queue, so a push is accepted again after earlier drops.
    EXPECT_TRUE(q.push({"2025-03-07", "again\n"}));
}

TEST(LogWriter, WritesQueuedLinesInOrderAndStartsANewFileEachUtcDay) {
    vantrel::test_support::TempDir dir;
    // Text already in the day's file must survive, which shows that the writer appends rather than
    // truncates.
    std::ofstream(dir / "vantrel.log.2025-03-07") << "earlier run\n";
    {
        // The block destroys this writer before the next one opens a file in the same folder.
        detail::FileWriter w(dir.path(), 4);
        w.open_initial("2025-03-07");
        // Not started yet: the queue fills and drops.
        EXPECT_TRUE(w.push({"2025-03-07", "a\n"}));
        EXPECT_TRUE(w.push({"2025-03-07", "b\n"}));
        EXPECT_TRUE(w.push({"2025-03-08", "c\n"}));
        EXPECT_TRUE(w.push({"2025-03-08", "d\n"}));
        // Nothing drains the queue before start(), so the fifth line is certain to exceed the
        // capacity of 4. After start() the outcome would depend on timing.
        EXPECT_FALSE(w.push({"2025-03-08", "dropped\n"}));
        EXPECT_EQ(w.dropped(), 1u);
        w.start();
        // Waits up to ten seconds for the queued lines to be written.
        ASSERT_TRUE(w.flush(std::chrono::seconds(10)));
    }
    // A second run on the same day appends to the same file.
    {
        detail::FileWriter w(dir.path(), 4);
        w.open_initial("2025-03-08");
        w.start();
        w.push({"2025-03-08", "e\n"});
        ASSERT_TRUE(w.flush(std::chrono::seconds(10)));
    }
    // Each line goes to the file of the date it was queued with, not of the date the writer was
    // opened with: c and d reach the file of the 8th although only the 7th was opened explicitly.
    // The refused line is in neither file.
    EXPECT_EQ(read_file(dir / "vantrel.log.2025-03-07"), "earlier run\na\nb\n");
    EXPECT_EQ(read_file(dir / "vantrel.log.2025-03-08"), "c\nd\ne\n");
}

TEST(LogWriter, OpeningInAFolderThatCannotBeMadeFails) {
    vantrel::test_support::TempDir dir;
    std::ofstream(dir / "file") << "x";
    // The parent is a regular file, so no folder can be made below it. Construction sits outside
    // the try block: the failure has to come from open_initial.
    detail::FileWriter w(dir / "file" / "logs");
    try {
        w.open_initial("2025-03-07");
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "initializing rolling file appender failed");
    }
}

// ---------------------------------------------------------------------------------------------
// The whole pipeline (once per process)

TEST(LogPipeline, WritesTheDailyFileAndTheConsoleThroughTheirFilters) {
    vantrel::test_support::TempDir dir;
    ::setenv("NO_COLOR", "1", 1);
    ::unsetenv(kDirectiveEnvVar);
    // A temporary file stands in for the console so that its output can be read back.
    std::FILE* console = std::tmpfile();
    ASSERT_NE(console, nullptr);
    fs::path folder = dir / "logs";
    // Fails if anything earlier in this process has already installed the pipeline.
    EXPECT_FALSE(is_initialized());
    EXPECT_EQ(init_logging({.folder = folder, .console = console}), folder);
    EXPECT_TRUE(is_initialized());
    EXPECT_EQ(log_folder(), folder);

    info("vantrel_app", "open_project: {} documents", 3);
    debug("vantrel_app", "never shown");
    write(Level::Debug, "vantrel_app::commands::cloud_sync", "cloud-sync: tick");
    // With no directive from the environment, nothing covers `tao`, so even an error is filtered
    // out.
    write(Level::Error, "tao", "framework line");
    write(Level::Warn, "frontend", "multi\nline", {{"target", "frontend::editor"}});
    EXPECT_FALSE(enabled(Level::Debug, "vantrel_app"));
    EXPECT_TRUE(enabled(Level::Info, "vantrel_app"));
    // Lines are written in the background, so the files can be compared only after the flush
    // succeeds.
    ASSERT_TRUE(flush());

    // Find the file by name rather than by today's date, in case the test runs across midnight.
    std::string file_text;
    for (auto& e : fs::directory_iterator(folder)) {
        EXPECT_EQ(e.path().filename().string().rfind("vantrel.log.", 0), 0u);
        file_text += read_file(e.path());
    }
    // init_logging writes this line itself, so it appears without any call in the test.
    EXPECT_NE(file_text.find(" INFO vantrel_app_lib: logging to " + folder.string() + "\n"), std::string::npos);
    EXPECT_NE(file_text.find(" INFO vantrel_app: open_project: 3 documents\n"), std::string::npos);
    EXPECT_NE(file_text.find("DEBUG vantrel_app::commands::cloud_sync: cloud-sync: tick\n"), std::string::npos);
    EXPECT_NE(file_text.find(" WARN frontend: multi\nline target=frontend::editor\n"), std::string::npos);
    EXPECT_EQ(file_text.find("never shown"), std::string::npos);
    EXPECT_EQ(file_text.find("framework line"), std::string::npos);
    EXPECT_EQ(file_text.find('\x1b'), std::string::npos);

    // C requires a flush or a reposition between writing and reading the same stream; rewind then
    // puts the reads at the start.
    std::fflush(console);
    std::rewind(console);
    std::string console_text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, console)) > 0) console_text.append(buf, n);
    EXPECT_EQ(console_text, file_text);  // same lines, no colours with NO_COLOR set

    EXPECT_EQ(dropped_lines(), 0u);
    try {
        // The refusal must be an exception, with the first pipeline already in place.
        init_logging({.folder = folder, .console = nullptr});
        FAIL() << "a second pipeline must be refused";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed to set global default subscriber");
    }
}
