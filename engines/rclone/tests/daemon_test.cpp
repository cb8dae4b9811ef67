// The daemon lifecycle and the remote-control calls against Debian's real rclone, with an alias
// remote that points at a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <vector>
#include <thread>
#include <mutex>
#include <condition_variable>
#include <map>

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

TEST_F(RcloneDaemon, PasswordsGivenInTheDialogueAreStoredObscuredAndTheRemoteWorks) {
    RcloneEngine engine(config_for(data));
    engine.start();
    RcClient c = RcClient::from_engine(engine);
    const fs::path plain = dir.path() / "plain";
    fs::create_directories(plain);
    // An encrypted remote with both of its passwords, answered through the dialogue the window
    // drives.
    const std::map<std::string, std::string> answers = {
        {"remote", plain.string()}, {"password", "hunter2-first"}, {"password2", "hunter2-second"}};
    auto q = rc_config_create(c, "vault", "crypt");
    int asked_passwords = 0;
    for (int guard = 0; !q.state.empty() && guard < 40; ++guard) {
        const std::string option = q.option.is_object() ? q.option.value("Name", "") : "";
        if (q.option.is_object() && q.option.value("IsPassword", false)) ++asked_passwords;
        auto it = answers.find(option);
        q = rc_config_continue(c, "vault", "crypt", q.state, it == answers.end() ? "" : it->second);
    }
    ASSERT_TRUE(q.state.empty());
    EXPECT_EQ(asked_passwords, 2);
    const std::string conf = read_file(data / "rclone.conf");
    EXPECT_NE(conf.find("[vault]"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("hunter2"), std::string::npos) << "a password sits readable in rclone.conf:\n" << conf;
    EXPECT_NE(conf.find("password = "), std::string::npos) << conf;

    // The remote decrypts what it encrypted: a file copied in comes back, and only ciphertext
    // lands in the folder underneath.
    const fs::path src = dir.path() / "src";
    fs::create_directories(src);
    write_file(src / "chapter.md", "The lighthouse keeper.");
    rc_copyfile(c, src.string(), "chapter.md", "vault:book", "chapter.md");
    auto items = rc_list(c, "vault:book");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "chapter.md");
    rc_copyfile(c, "vault:book", "chapter.md", (dir.path() / "back").string(), "chapter.md");
    EXPECT_EQ(read_file(dir.path() / "back" / "chapter.md"), "The lighthouse keeper.");
    for (const auto& e : fs::recursive_directory_iterator(plain))
        if (e.is_regular_file()) {
            EXPECT_EQ(read_file(e.path()).find("lighthouse"), std::string::npos) << e.path();
        }

    // Answers to questions that are not passwords go as typed, and so does an empty password.
    EXPECT_FALSE(rc_config_asks_password(c, "alias", "*all-set,0,false"));
    EXPECT_FALSE(rc_config_asks_password(c, "crypt", "*all-set,0,false"));
    EXPECT_TRUE(rc_config_asks_password(c, "crypt", "*all-set,3,false"));
    EXPECT_FALSE(rc_config_asks_password(c, "crypt", "*all-set,999,false"));
    EXPECT_FALSE(rc_config_asks_password(c, "crypt", "*all-set,x,false"));
    EXPECT_FALSE(rc_config_asks_password(c, "crypt", "choose"));
    engine.stop();
}

TEST_F(RcloneDaemon, ADaemonThatDiesIsNoticedAndStartedAgainOnRequest) {
    RcloneEngine engine(config_for(data));
    std::mutex mu;
    std::condition_variable cv;
    std::vector<RcloneStatus> heard;
    engine.set_exit_listener([&](const RcloneStatus& s) {
        std::lock_guard lk(mu);
        heard.push_back(s);
        cv.notify_all();
    });
    auto wait_heard = [&](std::size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return heard.size() >= n; });
    };
    engine.start();
    EXPECT_FALSE(engine.restart_if_exited()) << "a running daemon is left alone";
    const int first = *engine.daemon_pid();

    // Killed from outside (as a crash or the out-of-memory killer would).
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(wait_heard(1)) << "the exit went unnoticed";
    EXPECT_EQ(heard[0].kind, RcloneStatus::Kind::Error);
    EXPECT_NE(heard[0].message.find("stopped unexpectedly"), std::string::npos) << heard[0].message;
    EXPECT_NE(heard[0].message.find("signal 9"), std::string::npos) << heard[0].message;
    EXPECT_EQ(engine.status(), heard[0]);
    EXPECT_FALSE(engine.endpoint());
    EXPECT_TRUE(engine.exited_unexpectedly());
    EXPECT_FALSE(fs::exists(data / "rclone.pid"));
    EXPECT_THROW(RcClient::from_engine(engine), RcloneError);

    // The next action starts it again, and it serves.
    EXPECT_TRUE(engine.restart_if_exited());
    EXPECT_EQ(engine.status(), RcloneStatus::ready());
    EXPECT_FALSE(engine.exited_unexpectedly());
    ASSERT_TRUE(engine.daemon_pid());
    EXPECT_NE(*engine.daemon_pid(), first);
    RcClient c = RcClient::from_engine(engine);
    EXPECT_GT(rc_core_version(c).minor, 0);

    // Ending it on purpose is no crash: nothing is reported and nothing starts again.
    engine.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(heard.size(), 1u);
    }
    EXPECT_EQ(engine.status(), RcloneStatus::stopped());
    EXPECT_FALSE(engine.restart_if_exited());
    EXPECT_FALSE(engine.endpoint());

    // A daemon that exits by itself with an exit code says which.
    engine.start();
    const int third = *engine.daemon_pid();
    ASSERT_EQ(kill(third, SIGTERM), 0);
    ASSERT_TRUE(wait_heard(2));
    EXPECT_NE(heard[1].message.find("stopped unexpectedly"), std::string::npos) << heard[1].message;
    EXPECT_TRUE(engine.restart_if_exited());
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
