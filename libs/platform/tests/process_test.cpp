// Programs started tied to this process: their own group, the extra environment, reaping, and the
// end that comes with their parent's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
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
    const char* out = std::getenv("VANTREL_TIED_HELPER");
    if (!out) return false;
    const pid_t child = spawn_tied("/bin/sleep", {"30"});
    {
        std::ofstream f(std::string(out) + ".tmp");
        f << child;
    }
    std::rename((std::string(out) + ".tmp").c_str(), out);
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
    ASSERT_TRUE(wait_for([&] { return fs::exists(out) && read_file(out).ends_with("\n"); }));
    const std::string text = read_file(out);
    ASSERT_TRUE(text.starts_with("given ")) << text;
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
    EXPECT_TRUE(wait_for([&] { return ended(helper); })) << "the whole group ends";
    EXPECT_TRUE(try_reap(pid));
    kill_and_reap(pid);  // a second end is harmless
}

TEST(SpawnTied, EndsWhenTheProcessThatStartedItEnds) {
    TempDir dir("vantrel-tied");
    const fs::path out = dir.path() / "child";
    const pid_t helper = spawn_tied("/proc/self/exe", {}, {"VANTREL_TIED_HELPER=" + out.string()});
    ASSERT_TRUE(wait_for([&] { return fs::exists(out); }));
    const pid_t child = static_cast<pid_t>(std::stol(read_file(out)));
    ASSERT_TRUE(wait_for([&] { return try_reap(helper); })) << "the helper ends by itself";
    EXPECT_TRUE(wait_for([&] { return ended(child); })) << "its sleeper was ended with it";
    kill(child, SIGKILL);  // never leave it running should the check above fail
}

TEST(SpawnTied, AProgramThatCannotStartIsAProcessErrorNamingIt) {
    TempDir dir("vantrel-tied");
    const fs::path not_exec = dir.path() / "plain.txt";
    vantrel::test_support::write_file(not_exec, "text");
    for (const fs::path& exe : {dir.path() / "missing", not_exec}) {
        try {
            spawn_tied(exe, {});
            ADD_FAILURE() << exe;
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.kind(), PlatformError::Kind::Process);
            EXPECT_NE(e.detail().find(exe.string()), std::string::npos) << e.detail();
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
