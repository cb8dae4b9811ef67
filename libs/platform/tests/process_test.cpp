// Programs started tied to this process: their own group, the extra environment, reaping, and the
// end that comes with their parent's.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/platform/error.hpp"
#include "vantrel/platform/process.hpp"

using namespace vantrel::platform;
using vantrel::test_support::read_file;
using vantrel::test_support::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Started as a helper (this test binary again, with VANTREL_TIED_HELPER naming a file): starts a
// tied sleeper, writes its id to the file and ends at once, before any test runs.
const bool kHelperRan = [] {
    // This check sits in the initializer of a namespace-scope constant, so it runs before main and
    // gtest get control. A normal run finds the variable unset, and kHelperRan is false.
    const char* out = std::getenv("VANTREL_TIED_HELPER");
    if (!out) return false;
    const pid_t child = spawn_tied("/bin/sleep", {"30"});
    {
        // The id goes to a temporary name first, and the stream closes at the end of this block,
        // so the content is complete before the rename.
        std::ofstream f(std::string(out) + ".tmp");
        f << child;
    }
    // A rename within one folder replaces the name in one step, so a test that sees the file can
    // read the whole id without checking for a line end.
    std::rename((std::string(out) + ".tmp").c_str(), out);
    // _exit skips static destructors and exit handlers; main has not begun, and other statics may
    // not be built yet. Nothing here kills the sleeper, so it can only end early through its tie
    // to this process.
    _exit(0);
}();

// Waits up to `limit` for `ready`; answers whether it came.
template <class F>
bool wait_for(F ready, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Gone, or only a zombie waiting for whoever inherited it.
bool ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return true;
    std::string all;
    try {
        all.assign(std::istreambuf_iterator<char>(in), {});
    } catch (const std::exception&) {
        return true;  // it went between the open and the read
    }
    // The second field of stat is the program name in parentheses and may itself hold spaces or
    // ')', so the search runs from the end. In "1234 (sleep) Z 1" the last ')' is at index 11 and
    // the state letter at 13.
    const auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

}  // namespace

TEST(SpawnTied, RunsInItsOwnGroupWithTheExtraEnvironmentAndEndsWithItsHelpers) {
    ASSERT_FALSE(kHelperRan);
    TempDir dir("vantrel-tied");
    const fs::path out = dir.path() / "out";
    const pid_t pid = spawn_tied("/bin/sh",
                                 {"-c", "sleep 30 & echo \"$VANTREL_TIED_VALUE $!\" > \"$VANTREL_TIED_OUT\"; wait"},
                                 {"VANTREL_TIED_VALUE=given", "VANTREL_TIED_OUT=" + out.string()});
    // The redirection creates the file before echo writes to it, so existence alone is not enough;
    // the closing line end shows that the id is complete.
    ASSERT_TRUE(wait_for([&] { return fs::exists(out) && read_file(out).ends_with("\n"); }));
    const std::string text = read_file(out);
    ASSERT_TRUE(text.starts_with("given ")) << text;
    // "given " is six characters, so in "given 4242\n" the number starts at index 6, and stol
    // stops at the line end.
    const pid_t helper = static_cast<pid_t>(std::stol(text.substr(6)));

    EXPECT_EQ(getpgid(pid), pid);
    EXPECT_EQ(getpgid(helper), pid) << "the program's own helpers share its group";
    EXPECT_TRUE(process_alive(pid));
    EXPECT_TRUE(process_owned_by_me(pid));
    auto args = process_cmdline(pid);
    ASSERT_TRUE(args);
    EXPECT_EQ(args->at(0), "/bin/sh");
    EXPECT_EQ(args->at(1), "-c");
    EXPECT_FALSE(try_reap(pid)) << "still running";

    kill_and_reap(pid);
    EXPECT_FALSE(process_alive(pid)) << "collected, not left as a zombie";
    // The sleeper is the shell's child, not ours, so it is not collected here; ended() therefore
    // also accepts a zombie.
    EXPECT_TRUE(wait_for([&] { return ended(helper); })) << "the whole group ends";
    EXPECT_TRUE(try_reap(pid));
    kill_and_reap(pid);  // a second end is harmless
}

TEST(SpawnTied, EndsWhenTheProcessThatStartedItEnds) {
    TempDir dir("vantrel-tied");
    const fs::path out = dir.path() / "child";
    // /proc/self/exe is this test binary, and the variable sends it into the kHelperRan
    // initializer instead of the tests.
    const pid_t helper = spawn_tied("/proc/self/exe", {}, {"VANTREL_TIED_HELPER=" + out.string()});
    ASSERT_TRUE(wait_for([&] { return fs::exists(out); }));
    const pid_t child = static_cast<pid_t>(std::stol(read_file(out)));
    ASSERT_TRUE(wait_for([&] { return try_reap(helper); })) << "the helper ends by itself";
    EXPECT_TRUE(wait_for([&] { return ended(child); })) << "its sleeper was ended with it";
    kill(child, SIGKILL);  // never leave it running should the check above fail
}

TEST(Starting, AProgramThatCannotStartIsAProcessErrorNamingIt) {
    TempDir dir("vantrel-tied");
    const fs::path not_exec = dir.path() / "plain.txt";
    vantrel::test_support::write_file(not_exec, "text");
    const std::pair<const char*, std::function<void(const fs::path&)>> starters[] = {
        {"spawn_tied", [](const fs::path& exe) { spawn_tied(exe, {}); }},
        {"run_captured", [](const fs::path& exe) { run_captured(exe, {}); }},
        {"spawn_connected", [](const fs::path& exe) { spawn_connected(exe); }},
    };
    for (const auto& [name, start] : starters) {
        // A bare name is looked up on PATH by the programs that take one.
        std::vector<fs::path> programs{dir.path() / "missing", not_exec};
        if (std::string_view(name) != "spawn_tied") programs.emplace_back("vantrel-no-such-program");
        for (const fs::path& exe : programs) {
            SCOPED_TRACE(std::string(name) + " " + exe.string());
            try {
                start(exe);
                ADD_FAILURE() << "started";
            } catch (const PlatformError& e) {
                EXPECT_EQ(e.kind(), PlatformError::Kind::Process);
                EXPECT_NE(e.detail().find(exe.string()), std::string::npos) << e.detail();
            }
        }
    }
}

TEST(ProcessCmdline, AProcessEndingWhileItIsReadIsNoProcessNotAnError) {
    // Short-lived programs are collected on another thread while this one reads their command
    // lines over and over: a read that straddles the end answers nothing, and none throws.
    for (int i = 0; i < 200; ++i) {
        const pid_t pid = spawn_tied("/bin/true", {});
        std::atomic<bool> reaped{false};
        std::thread reaper([&] {
            while (!try_reap(pid)) std::this_thread::yield();
            reaped = true;
        });
        bool threw = false;
        while (!reaped && !threw) {
            try {
                (void)process_cmdline(pid);
            } catch (const std::exception&) {
                // Only a flag is set here: leaving the test with the reaper still joinable would
                // call std::terminate, so the assertion waits until after join.
                threw = true;
            }
        }
        reaper.join();
        ASSERT_FALSE(threw) << "reading the command line of a process that ended threw";
        EXPECT_FALSE(process_cmdline(pid)) << "a collected process has no command line";
    }
}

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // The test lowers the soft limit to 128, so a hard limit of at least 256 leaves a rise that
    // can be seen.
    if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 256) GTEST_SKIP() << "no finite hard limit to raise to";
    rlimit lowered = before;
    lowered.rlim_cur = 128;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(vantrel::platform::raise_open_file_limit(), before.rlim_max);
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    EXPECT_EQ(vantrel::platform::raise_open_file_limit(), before.rlim_max);  // already there
    ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST(RunCaptured, AnswersTheExitCodeAndTheOutputWithTheArgumentsUntouched) {
    struct Case {
        const char* what;
        fs::path exe;
        std::vector<std::string> args;
        RunOptions options;
        int exit_code;
        std::string output;
    };
    // The first case writes to standard output before standard error, yet expects "err\nout\n":
    // the result puts standard error ahead of standard output, not the order of writing.
    const Case cases[] = {
        {"error before output", "/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, {}, 3, "err\nout\n"},
        {"arguments reach the program as they are, no shell reads them", "printf",
         {"%s|", "a b", "$HOME", ";", "*", "`id`"}, {}, 0, "a b|$HOME|;|*|`id`|"},
        {"standard input is empty", "cat", {}, {}, 0, ""},
        {"a signal is no exit code", "/bin/sh", {"-c", "kill -9 $$"}, {}, -1, ""},
        {"nothing collected when not asked", "/bin/sh", {"-c", "echo out; exit 4"}, {.capture = false}, 4, ""},
        {"a quick program well within its limit", "/bin/sh", {"-c", "echo done"}, {.time_limit = 10s}, 0, "done\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = run_captured(c.exe, c.args, c.options);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.output, c.output);
        EXPECT_FALSE(r.timed_out);
    }
}

TEST(RunCaptured, TheProgramGetsNoDescriptorOfOurs) {
    // A descriptor this process holds open across exec is not handed on.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 3);
    // ls prints one name per line when its output is not a terminal, so a shell holding just its
    // three standard streams gives 0, 1 and 2.
    const RunResult r = run_captured("/bin/sh", {"-c", "ls /proc/$$/fd"});
    ::close(fd);
    EXPECT_EQ(r.output, "0\n1\n2\n");
}

TEST(RunCaptured, TheTimeLimitEndsTheWholeGroupEvenWhenAHelperHoldsTheOutputOpen) {
    TempDir dir("vantrel-run");
    const fs::path out = dir.path() / "helper";
    for (bool capture : {true, false}) {
        SCOPED_TRACE(capture ? "captured" : "not captured");
        // The file of the first round would satisfy the wait below at once, with the id of a
        // sleeper that has already ended, so the second round must start without it.
        fs::remove(out);
        // With -c, the first argument after the script becomes $0, here the path for the helper's
        // id. The sleeper inherits standard output, so reading until that closes would take its
        // full 30 seconds; the limit of 1 second has to cut this short.
        const RunResult r = run_captured(
            "/bin/sh", {"-c", "sleep 30 & echo $! > \"$0\"; echo started; wait", out.string()},
            {.time_limit = 1s, .capture = capture});
        EXPECT_TRUE(r.timed_out);
        EXPECT_EQ(r.exit_code, -1);
        if (capture) {
            EXPECT_EQ(r.output, "started\n") << "what came before the limit is kept";
        }
        ASSERT_TRUE(wait_for([&] { return fs::exists(out) && read_file(out).ends_with("\n"); }));
        const pid_t helper = static_cast<pid_t>(std::stol(read_file(out)));
        EXPECT_TRUE(wait_for([&] { return ended(helper); })) << "the helper was ended with the program";
        kill(helper, SIGKILL);
    }
}

TEST(SpawnConnected, TheChildReadsAndWritesThroughOneSocket) {
    const ConnectedChild child = spawn_connected("cat");
    const std::string text = "through the socket";
    ASSERT_EQ(::write(child.fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Closing just the write half gives cat its end of input while the read half stays open for
    // the reply; without it cat would wait for more and the loop below would not end.
    ASSERT_EQ(::shutdown(child.fd, SHUT_WR), 0);
    std::string back;
    char buf[64];
    // read gives 0 once cat has ended and its side is closed. A stream may deliver the text in
    // several pieces, so they are appended.
    for (ssize_t n; (n = ::read(child.fd, buf, sizeof buf)) > 0;) back.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(back, text);
    ::close(child.fd);
    EXPECT_TRUE(wait_for([&] { return try_reap(child.pid); }));
}
