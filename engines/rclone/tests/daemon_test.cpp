// The daemon lifecycle and the remote-control calls against Debian's real rclone, with an alias
// remote that points at a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "rclone_fixtures.hpp"
#include "vantrel/rclone/calls.hpp"
#include "vantrel/rclone/client.hpp"

using namespace vantrel::rclone;
using namespace vantrel::rclone::testing;
using vantrel::test_support::read_file;
using vantrel::test_support::TempDir;
using vantrel::test_support::write_file;
namespace fs = std::filesystem;

namespace {

std::string cmdline_of(int pid) {
    std::string all = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : all)
        if (c == '\0') c = ' ';
    return all;
}

std::string environ_of(int pid) { return read_file("/proc/" + std::to_string(pid) + "/environ"); }

// Defines an alias remote through the question-and-answer configuration, as the connection
// dialogue does.
void define_alias(RcClient& c, const std::string& name, const fs::path& target) {
    auto q = rc_config_create(c, name, "alias");
    int guard = 0;
    while (!q.state.empty() && guard++ < 10) {
        std::string answer;
        if (q.option.is_object() && q.option.value("Name", "") == "remote") answer = target.string();
        q = rc_config_continue(c, name, "alias", q.state, answer);
    }
    ASSERT_TRUE(q.state.empty());
}

class RcloneDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_rclone()) GTEST_SKIP() << "rclone is not installed";
    }
    TempDir dir{"vantrel-rclone"};
    fs::path data = dir.path() / "rclone";
};

}  // namespace

TEST_F(RcloneDaemon, StartsSecuredDaemonAndStopsIt) {
    RcloneEngine engine(config_for(data));
    EXPECT_TRUE(engine.is_installed());  // Debian's rclone on PATH stands in for the own build
    engine.start();
    EXPECT_EQ(engine.status(), RcloneStatus::ready());
    auto pid = engine.daemon_pid();
    ASSERT_TRUE(pid);
    auto ep = engine.endpoint();
    ASSERT_TRUE(ep);

    // The command line names the port and our configuration, never the credentials; they travel
    // in the environment.
    const std::string cmd = cmdline_of(*pid);
    EXPECT_NE(cmd.find("rcd --rc-addr 127.0.0.1:" + std::to_string(ep->port) + " --config " + (data / "rclone.conf").string()),
              std::string::npos)
        << cmd;
    EXPECT_EQ(cmd.find("--rc-no-auth"), std::string::npos);
    EXPECT_EQ(cmd.find(ep->password), std::string::npos);
    EXPECT_NE(environ_of(*pid).find("RCLONE_RC_PASS=" + ep->password), std::string::npos);
    EXPECT_EQ(read_file(data / "rclone.pid"), std::to_string(*pid));
    // Its own process group.
    EXPECT_EQ(getpgid(*pid), *pid);

    // Only the owner may read the folder and the remotes' configuration.
    struct stat st {};
    ASSERT_EQ(stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((data / "rclone.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A call without the credentials is refused.
    RcClient anonymous(DaemonEndpoint{ep->port, "", ""});
    EXPECT_EQ(anonymous.post_raw("rc/noop", "{}").first, 401);
    RcClient wrong(DaemonEndpoint{ep->port, ep->user, "wrong"});
    EXPECT_EQ(wrong.post_raw("rc/noop", "{}").first, 401);

    // A second start while the daemon answers keeps it (a job may be running on it).
    engine.start();
    EXPECT_EQ(engine.daemon_pid(), pid);

    engine.stop();
    EXPECT_EQ(engine.status(), RcloneStatus::stopped());
    EXPECT_FALSE(engine.endpoint());
    EXPECT_FALSE(fs::exists(data / "rclone.pid"));
    EXPECT_NE(kill(*pid, 0), 0);
    EXPECT_THROW(RcClient::from_engine(engine), RcloneError);
    // Stopping again, with nothing running, still stores stopped.
    engine.stop();
    EXPECT_EQ(engine.status(), RcloneStatus::stopped());
}

TEST_F(RcloneDaemon, RemoteCallsAgainstAnAliasRemote) {
    RcloneEngine engine(config_for(data));
    engine.start();
    RcClient c = RcClient::from_engine(engine);
    const fs::path remote_root = dir.path() / "remote";
    fs::create_directories(remote_root);
    define_alias(c, "box", remote_root);
    EXPECT_NE(read_file(data / "rclone.conf").find("remote = " + remote_root.string()), std::string::npos);

    // Listing: a folder that does not exist is empty; a remote that does not exist is an error.
    EXPECT_TRUE(rc_list(c, "box:nothing-here").empty());
    try {
        rc_list(c, "nosuchremote:x");
        FAIL() << "a missing remote must not list as empty";
    } catch (const RcloneError& e) {
        EXPECT_EQ(e.kind(), RcloneError::Kind::Rc);
        EXPECT_EQ(std::string(e.what()).rfind("rclone rc error: rc/operations/list HTTP error: ", 0), 0u) << e.what();
        EXPECT_EQ(std::string(e.what()).find("input"), std::string::npos);
    }

    // A copy job with a filter, waited for.
    const fs::path src = dir.path() / "src";
    fs::create_directories(src / "sub");
    write_file(src / "a.md", "alpha");
    write_file(src / "sub" / "b.md", "beta");
    write_file(src / "skip.part", "partial");
    auto job = rc_sync_copy(c, src.string(), "box:proj", {"- *.part"});
    auto status = wait_job(c, job, std::chrono::milliseconds(100), std::chrono::milliseconds(30000));
    EXPECT_TRUE(status.finished);
    EXPECT_TRUE(status.success) << status.error;
    EXPECT_EQ(read_file(remote_root / "proj" / "sub" / "b.md"), "beta");
    EXPECT_FALSE(fs::exists(remote_root / "proj" / "skip.part"));
    auto stats = rc_core_stats(c, job);
    EXPECT_EQ(stats.last_error, "");

    auto items = rc_list(c, "box:proj");
    std::map<std::string, bool> names;
    for (const auto& i : items) names[i.name] = i.is_dir;
    EXPECT_EQ(names, (std::map<std::string, bool>{{"a.md", false}, {"sub", true}}));

    EXPECT_TRUE(rc_stat(c, "box:proj", "a.md"));
    EXPECT_FALSE(rc_stat(c, "box:proj", "zzz.md"));
    auto adapter = rc_stat(engine, "box:proj", "a.md");
    EXPECT_TRUE(adapter.exists);
    EXPECT_FALSE(adapter.failure);

    rc_copyfile(c, "box:proj", "a.md", (dir.path() / "back").string(), "renamed.md");
    EXPECT_EQ(read_file(dir.path() / "back" / "renamed.md"), "alpha");
    rc_mkdir(c, "box:made/deeper");
    EXPECT_TRUE(fs::is_directory(remote_root / "made" / "deeper"));
    EXPECT_THROW(rc_copyfile(c, "box:proj", "missing.md", "box:proj", "x.md"), RcloneError);

    auto version = rc_core_version(c);
    EXPECT_GT(version.major + version.minor, 0);

    // A refused configuration step never carries the answer the writer typed back into the text.
    try {
        rc_config_continue(c, "box2", "nosuchtype", "bogus-state", "hunter2-secret");
        FAIL();
    } catch (const RcloneError& e) {
        EXPECT_EQ(std::string(e.what()).find("hunter2-secret"), std::string::npos) << e.what();
    }

    rc_config_delete(c, "box");
    EXPECT_EQ(read_file(data / "rclone.conf").find("[box]"), std::string::npos);
    engine.stop();
}

TEST_F(RcloneDaemon, ClientsBuiltConcurrentlyNeverFailWhileTheDaemonRuns) {
    RcloneEngine engine(config_for(data));
    engine.start();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                try {
                    RcClient c = RcClient::from_engine(engine);
                    if (c.post_raw("rc/noop", "{}").first != 200) ++failures;
                } catch (const RcloneError&) {
                    ++failures;
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    engine.stop();
}

TEST_F(RcloneDaemon, LeftoverDaemonIsEndedOnlyWhenItIsProvablyOurs) {
    fs::create_directories(data);
    // A process that is not an rclone daemon of this data folder, named in the pid file.
    pid_t foreign = fork();
    if (foreign == 0) {
        execl("/bin/sleep", "sleep", "30", nullptr);
        _exit(1);
    }
    write_file(data / "rclone.pid", "+" + std::to_string(foreign) + "\n");
    RcloneEngine engine(config_for(data));
    engine.start();
    EXPECT_EQ(kill(foreign, 0), 0) << "a foreign process must be left alone";
    kill(foreign, SIGKILL);
    waitpid(foreign, nullptr, 0);
    engine.stop();

    // A daemon of ours left by an earlier run (same configuration file, same user).
    const fs::path conf = data / "rclone.conf";
    auto exe = find_rclone_on_path();
    pid_t leftover = fork();
    if (leftover == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execl(exe->c_str(), "rclone", "rcd", "--rc-addr", "127.0.0.1:0", "--rc-no-auth", "--config", conf.c_str(), nullptr);
        _exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    write_file(data / "rclone.pid", std::to_string(leftover));
    engine.start();
    // It was ended (and, being this test's child, already collected by the engine's check).
    waitpid(leftover, nullptr, WNOHANG);
    EXPECT_NE(kill(leftover, 0), 0);
    EXPECT_NE(engine.daemon_pid(), std::optional<int>(leftover));

    // A pid file holding letters is left in place and the start goes on.
    engine.stop();
    write_file(data / "rclone.pid", "abc");
    engine.start();
    EXPECT_EQ(engine.status(), RcloneStatus::ready());
    engine.stop();
}

TEST(RcloneStart, RefusedWhenNothingIsInstalled) {
    TempDir dir("vantrel-rclone");
    auto cfg = config_for(dir.path() / "rclone");
    cfg.allow_path_binary = false;
    RcloneEngine engine(cfg);
    engine.set_status(RcloneStatus::not_installed());
    try {
        engine.start();
        FAIL();
    } catch (const RcloneError& e) {
        EXPECT_EQ(std::string(e.what()), "provision error: call provision() before start()");
    }
    EXPECT_EQ(engine.status(), RcloneStatus::not_installed());
    EXPECT_FALSE(fs::exists(dir.path() / "rclone" / "rclone.pid"));
}

TEST(RcloneStart, DaemonThatNeverAnswersTimesOutAndIsEnded) {
    TempDir dir("vantrel-rclone");
    const fs::path data = dir.path() / "rclone";
    write_script(data / "bin" / "rclone", "exec sleep 60");
    write_version_json(data, "v1.74.3");
    auto cfg = config_for(data);
    cfg.startup_timeout = std::chrono::milliseconds(1000);
    RcloneEngine engine(cfg);
    try {
        engine.start();
        FAIL();
    } catch (const RcloneError& e) {
        EXPECT_EQ(std::string(e.what()), "rclone rcd startup timed out after 1s");
    }
    EXPECT_EQ(engine.status(), RcloneStatus::error("rclone rcd startup timed out after 1s"));
    EXPECT_FALSE(engine.endpoint());
    EXPECT_FALSE(fs::exists(data / "rclone.pid"));
}

TEST(RcloneStart, ProgramThatCannotRunIsAnIoError) {
    TempDir dir("vantrel-rclone");
    const fs::path data = dir.path() / "rclone";
    fs::create_directories(data / "bin");
    write_file(data / "bin" / "rclone", "not a program");  // not executable
    write_version_json(data, "v1.74.3");
    RcloneEngine engine(config_for(data));
    try {
        engine.start();
        FAIL();
    } catch (const RcloneError& e) {
        EXPECT_EQ(e.kind(), RcloneError::Kind::Io) << e.what();
    }
    EXPECT_EQ(engine.status().kind, RcloneStatus::Kind::Error);
}
