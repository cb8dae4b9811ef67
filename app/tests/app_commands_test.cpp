// The application's own commands (log_event, reveal_log_dir) in process, and the command surface
// end to end through the test driver.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/version.hpp"

using namespace vantrel;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
using test_support::eventually;
using test_support::read_file;

namespace {

// Runs commands on an in-process application and then on the separate driver executable. In
// process, logging is shared by the whole test binary, so log tests set it up first and find their
// lines by unique message texts. The driver tests write requests to a file, run the executable
// through the shell with its three streams redirected, and check the lines it printed. Temporary
// folders and environment overrides keep these runs away from the user's own data and log folders.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
}

// The logging pipeline of this test process, pointed at a folder of its own (once per process).
const fs::path& process_log_folder() {
    // Allocated and not deleted, so the folder is still there for anything logged while the
    // process shuts down.
    static test_support::TempDir* dir = new test_support::TempDir("vantrel-app-logs");
    static fs::path folder = [] {
        if (!logging::is_initialized()) logging::init_logging({.folder = dir->path(), .console = nullptr});
        // Asks the logger for its folder instead of returning dir, because logging may have been
        // set up elsewhere before.
        return logging::log_folder();
    }();
    return folder;
}

std::string all_log_text() {
    // Lines logged just before must reach the file before it is read.
    EXPECT_TRUE(logging::flush());
    std::string text;
    // Reads every file with the log prefix, since a run across midnight may leave two. Directory
    // order is unspecified, so tests search the text and do not rely on the order of files.
    for (auto& e : fs::directory_iterator(process_log_folder()))
        if (e.path().filename().string().starts_with("vantrel.log.")) text += read_file(e.path());
    return text;
}

// The folder is declared first, so it exists before the application is built in it and goes away
// after it.
struct AppFixture : ::testing::Test {
    test_support::TempDir dir;
    std::unique_ptr<app::Application> application = app::make_application(dir / "data");
    app::Answer call(const std::string& name, json args = json::object()) {
        return application->dispatcher->call(name, std::move(args));
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// log_event

TEST_F(AppFixture, LogEventWritesFrontendLinesWithTheirLevelAndTarget) {
    // Must come before the first log_event call: lines written before the pipeline has its folder
    // would not be found there.
    process_log_folder();
    struct Case {
        const char* level;
        const char* target;
        const char* message;
        const char* expected;  // the line after the timestamp
    };
    // Just the exact texts "warn" and "error" give their own level; other spellings, other names
    // and the empty text become INFO. Levels are padded to five characters, so WARN and INFO
    // follow an extra blank. A newline in the message is written as it is.
    const Case cases[] = {
        {"warn", "editor", "le-1", " WARN frontend: le-1 target=frontend::editor"},
        {"error", "store/settings", "le-2", "ERROR frontend: le-2 target=frontend::store/settings"},
        {"info", "x", "le-3", " INFO frontend: le-3 target=frontend::x"},
        {"WARN", "x", "le-4", " INFO frontend: le-4 target=frontend::x"},
        {"warning", "x", "le-5", " INFO frontend: le-5 target=frontend::x"},
        {"debug", "x", "le-6", " INFO frontend: le-6 target=frontend::x"},
        {"", "", "le-7", " INFO frontend: le-7 target=frontend::"},
        {"Error", "x", "le-8\nsecond line", " INFO frontend: le-8\nsecond line target=frontend::x"},
    };
    for (const auto& c : cases) {
        auto a = call("log_event", {{"level", c.level}, {"target", c.target}, {"message", c.message}});
        // An unknown level is no error: the command still succeeds with null.
        EXPECT_TRUE(a.ok);
        EXPECT_TRUE(a.value.is_null());
    }
    std::string text = all_log_text();
    for (const auto& c : cases) {
        // "<timestamp> <level> ..." at the start of a line, the timestamp 27 characters long.
        auto at = text.find(c.expected);
        ASSERT_NE(at, std::string::npos) << c.expected;
        // Keeps at - 28 from wrapping around below zero.
        ASSERT_GE(at, 28u);
        // The 28 characters are the timestamp and one blank. Index 10 is the T between date and
        // time, index 26 the Z, and index 27 the blank.
        std::string stamp = text.substr(at - 28, 28);
        EXPECT_EQ(stamp[10], 'T') << stamp;
        EXPECT_EQ(stamp.substr(26), "Z ") << stamp;
        // The timestamp must open the text or follow a newline, so the entry starts a line of its
        // own.
        EXPECT_TRUE(at == 28 || text[at - 29] == '\n');
    }
}

// ---------------------------------------------------------------------------------------------
// reveal_log_dir

TEST_F(AppFixture, RevealLogDirCreatesTheFolderAndStartsTheFileManagerOnIt) {
    // A data folder with a blank in its name: the path travels as one argument, never through a shell.
    fs::path data = dir / "xdg data";
    fs::path bin = dir / "bin";
    fs::path record = dir / "argv.txt";
    fs::create_directories(bin);
    {
        std::ofstream stub(bin / "xdg-open");
        stub << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir / "argv.tmp").string()
             << "'\nmv '" << (dir / "argv.tmp").string() << "' '" << record.string() << "'\n";
    }
    ::chmod((bin / "xdg-open").c_str(), 0755);
    test_support::ScopedEnv env;
    env.set("XDG_DATA_HOME", data.c_str());
    // The stub's folder comes first so that it is found before an installed xdg-open; the system
    // folders stay because the stub needs mv.
    env.set("PATH", (bin.string() + ":/usr/bin:/bin").c_str());

    fs::path logs = data / "com.vantrel.app" / "logs";
    // Makes sure it is the command that creates the folder.
    ASSERT_FALSE(fs::exists(logs));
    auto a = call("reveal_log_dir");
    EXPECT_TRUE(a.ok) << a.value.dump();
    EXPECT_TRUE(a.value.is_null());
    EXPECT_TRUE(fs::is_directory(logs));
    // The command can return before the stub has finished, so the record is polled for.
    ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
    // One line means the blank did not split the path; a split would have recorded two.
    EXPECT_EQ(lines_of(read_file(record)), std::vector<std::string>{logs.string()});
}

TEST_F(AppFixture, RevealLogDirReportsAMissingFileManagerOrLogFolder) {
    fs::path empty_bin = dir / "empty-bin";
    fs::create_directories(empty_bin);
    {
        test_support::ScopedEnv env;
        // The log folder can be resolved here, so the failure comes from starting the file
        // manager.
        env.set("XDG_DATA_HOME", (dir / "xdg").c_str());
        env.set("PATH", empty_bin.c_str());
        auto a = call("reveal_log_dir");
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value.dump(),
                  ordered_json({{"kind", "internal"}, {"message", "could not open log dir: No such file or directory"}})
                      .dump());
    }
    {
        // No data folder can be resolved: there is no fallback folder here.
        test_support::ScopedEnv env;
        // With XDG_DATA_HOME and HOME both gone there is nothing to build the data folder's path
        // from.
        env.set("XDG_DATA_HOME", nullptr);
        env.set("HOME", nullptr);
        auto a = call("reveal_log_dir");
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value["kind"], "internal");
        // Just the beginning is fixed; the rest of the message gives the cause.
        EXPECT_EQ(a.value["message"].get<std::string>().rfind("could not resolve log dir: ", 0), 0u) << a.value.dump();
        EXPECT_EQ(a.value.size(), 2u);
    }
}

// ---------------------------------------------------------------------------------------------
// The test driver

namespace {

// For a test binary at /b/tests/app_tests the two parent steps give /b, and so
// /b/bin/vantrel-invoke. VANTREL_BUILD_DIR takes precedence when it is set.
fs::path driver_path() {
    if (const char* build = std::getenv("VANTREL_BUILD_DIR")) return fs::path(build) / "bin" / "vantrel-invoke";
    // Test binaries live in <build>/tests.
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "vantrel-invoke";
}

struct DriverRun {
    int exit_code = -1;
    std::vector<std::string> out;
    std::string err;
};

// Waits for the driver to end before reading its output. The paths stand in single quotes, so
// blanks are fine but a quote in the folder's name would break the command.
DriverRun run_driver(const test_support::TempDir& dir, const std::string& input) {
    // The temporary stream closes at the end of this statement, so the input is written out before
    // the driver opens it.
    std::ofstream(dir / "in.jsonl") << input;
    // Removing VANTREL_LOG keeps the caller's setting from changing what the driver logs.
    std::string cmd = "env -u VANTREL_LOG XDG_DATA_HOME='" + (dir / "data").string() + "' '" + driver_path().string() +
                      "' < '" + (dir / "in.jsonl").string() + "' > '" + (dir / "out.jsonl").string() + "' 2> '" +
                      (dir / "err.txt").string() + "'";
    int status = std::system(cmd.c_str());
    DriverRun r;
    // The value from std::system is a wait status, not an exit code; -1 stands for a shell that
    // did not exit normally.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = lines_of(read_file(dir / "out.jsonl"));
    r.err = read_file(dir / "err.txt");
    return r;
}

}  // namespace

TEST(Driver, AnswersEachRequestInOrderAndPrintsEvents) {
    ASSERT_TRUE(fs::exists(driver_path())) << driver_path() << " is not built";
    test_support::TempDir dir;
    auto r = run_driver(dir, R"({"cmd":"get_app_version"}
{"cmd":"no_such_command","args":{}}
{"cmd":"log_event","args":{"level":"warn","target":"x"}}
{"cmd":"log_event","args":{"level":5,"target":"x","message":"m"}}
{"cmd":"log_event","args":{"level":"warn","target":"driver","message":"from the driver"}}

{"sleep_ms":30}
{"cmd":"app_ready"}
{"cmd":"get_app_version","args":null}
)");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Eight requests give eight answers, and app_ready adds one event line, so nine in all. The
    // blank input line produces nothing.
    ASSERT_EQ(r.out.size(), 9u) << r.err;
    for (const auto& line : r.out) EXPECT_TRUE(json::accept(line)) << line;  // nothing but JSON lines
    const std::string version_answer = R"({"ok":")" + std::string(vantrel::platform::kAppVersion) + R"("})";
    EXPECT_EQ(r.out[0], version_answer);
    EXPECT_EQ(r.out[1], R"({"err":"Command no_such_command not found"})");
    EXPECT_EQ(r.out[2],
              R"({"err":"invalid args `message` for command `log_event`: command log_event missing required key message"})");
    auto wrong_type = json::parse(r.out[3]);
    ASSERT_TRUE(wrong_type.contains("err"));
    // The text after the prefix describes the type mismatch and is left open here.
    EXPECT_EQ(wrong_type["err"].get<std::string>().rfind("invalid args `level` for command `log_event`: ", 0), 0u);
    EXPECT_EQ(r.out[4], R"({"ok":null})");
    EXPECT_EQ(r.out[5], R"({"ok":null})");  // sleep_ms
    // The event is printed before the answer of the command that sent it.
    EXPECT_EQ(r.out[6], R"({"event":"app_ready","payload":null})");
    EXPECT_EQ(r.out[7], R"({"ok":null})");
    // An args of null works like leaving args out, as in the first request.
    EXPECT_EQ(r.out[8], version_answer);

    // The start-up logged to the day's file in the data folder; the console went to stderr.
    fs::path logs = dir / "data" / "com.vantrel.app" / "logs";
    std::string text;
    for (auto& e : fs::directory_iterator(logs)) {
        EXPECT_EQ(e.path().filename().string().rfind("vantrel.log.", 0), 0u);
        text += read_file(e.path());
    }
    EXPECT_NE(text.find("vantrel_app_lib: logging to " + logs.string()), std::string::npos) << text;
    EXPECT_NE(text.find(" WARN frontend: from the driver target=frontend::driver\n"), std::string::npos) << text;
    // The start-up line goes to stderr as well as to the file, which keeps stdout free for the
    // answers.
    EXPECT_NE(r.err.find("logging to " + logs.string()), std::string::npos);
}

// Without requests the driver prints nothing to stdout, not even a start-up event.
TEST(Driver, EmptyInputExitsZero) {
    ASSERT_TRUE(fs::exists(driver_path())) << driver_path() << " is not built";
    test_support::TempDir dir;
    auto r = run_driver(dir, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.empty());
}
