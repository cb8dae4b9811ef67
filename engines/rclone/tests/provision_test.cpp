// Installing the pinned build from a server on 127.0.0.1: download, digest check, unpacking and
// the version record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "rclone_fixtures.hpp"
#include "vantrel/platform/hash.hpp"
#include "vantrel/rclone/client.hpp"

using namespace vantrel::rclone;
using namespace vantrel::rclone::testing;
using vantrel::test_support::read_file;
using vantrel::test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// exec replaces the shell without changing the process id, so the process the engine starts
// becomes the daemon itself. "$@" passes the arguments on unchanged, even those with spaces.
const std::string kWrapper = "#!/bin/sh\nexec rclone \"$@\"\n";

class Provision : public ::testing::Test {
protected:
    // The digest is computed from the archive passed in, so the download verifies when the server
    // holds those same bytes under path. The rclone on PATH is switched off because it would
    // otherwise count as installed, and provision() is tested on an empty folder.
    RcloneConfig cfg(const std::string& path, const std::string& archive) {
        auto c = config_for(data);
        c.url = server.url(path);
        c.sha256 = vantrel::platform::sha256_hex(archive);
        c.allow_path_binary = false;
        return c;
    }
    // dir must stay above data: members are initialised in the order of their declaration, and
    // data is built from dir's path.
    TempDir dir{"vantrel-rclone"};
    fs::path data = dir.path() / "rclone";
    FileServer server;
};

}  // namespace

TEST_F(Provision, InstallsVerifiedBuildAndRecordsItsVersion) {
    // The executable sits below a versioned folder here, below x/ in other tests and at the top
    // level in another, so it is found by its file name and not by a fixed path.
    const std::string zip = make_zip({{"rclone-v1.74.3-linux-amd64/", ""},
                                      {"rclone-v1.74.3-linux-amd64/README.txt", "read me"},
                                      {"rclone-v1.74.3-linux-amd64/rclone", kWrapper}});
    server.put("/v1.74.3/rclone-v1.74.3-linux-amd64.zip", zip);
    auto c = cfg("/v1.74.3/rclone-v1.74.3-linux-amd64.zip", zip);
    RcloneEngine engine(c);
    EXPECT_FALSE(engine.is_installed());
    std::vector<RcloneStatus> seen;
    engine.provision([&](const RcloneStatus& s) { seen.push_back(s); });

    // The line that reads seen.size() - 2 needs two entries, so this has to be an assertion that
    // ends the test.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front().kind, RcloneStatus::Kind::Downloading);
    EXPECT_EQ(seen.front().total, std::optional<std::uint64_t>(zip.size()));
    // The last progress report carries the full size, and installing follows it. The final stopped
    // state is stored in the engine but not passed to the callback.
    EXPECT_EQ(seen[seen.size() - 2].downloaded, zip.size());
    EXPECT_EQ(seen.back(), RcloneStatus::installing());
    EXPECT_EQ(engine.status(), RcloneStatus::stopped());

    // The record is compared byte for byte, including the two-space indent and the missing newline
    // at the end.
    EXPECT_EQ(read_file(data / "version.json"),
              "{\n  \"rclone_version\": \"v1.74.3\",\n  \"sha256\": \"" + c.sha256 + "\"\n}");
    EXPECT_EQ(read_file(data / "bin" / "rclone"), kWrapper);
    struct stat st {};
    ASSERT_EQ(stat((data / "bin" / "rclone").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_FALSE(fs::exists(data / "rclone.part"));
    EXPECT_TRUE(engine.is_installed());
    EXPECT_EQ(engine.executable(), data / "bin" / "rclone");

    // A second install finds the build and asks for nothing.
    const auto requests = server.requests().size();
    engine.provision([](const RcloneStatus&) {});
    // The request count stands still, which shows that the installed build was recognised without
    // asking the server.
    EXPECT_EQ(server.requests().size(), requests);

    // The installed build runs the daemon (the wrapper hands over to Debian's rclone).
    if (have_rclone()) {
        engine.start();
        EXPECT_EQ(engine.status(), RcloneStatus::ready());
        engine.stop();
    }
}

// The writer whose rclone on PATH is too old for two-way sync installs the pinned build while
// that rclone's daemon runs: the next start puts the new build in its place.
TEST_F(Provision, InstalledBuildReplacesTheDaemonOfThePathRclone) {
    if (!have_rclone()) GTEST_SKIP() << "rclone is not installed";
    // This build leaves a mark beside itself before it hands over to Debian's rclone.
    const std::string zip = make_zip({{"x/rclone", "#!/bin/sh\ntouch \"$0.ran\"\nexec rclone \"$@\"\n"}});
    server.put("/r.zip", zip);
    auto c = cfg("/r.zip", zip);
    // cfg() turns this off. Here the rclone on PATH has to serve first, so that there is a running
    // daemon to replace.
    c.allow_path_binary = true;
    RcloneEngine engine(c);
    ASSERT_NE(engine.executable(), data / "bin" / "rclone");
    engine.start();
    const auto before = engine.daemon_pid();
    ASSERT_TRUE(before);

    // An empty callback is accepted. Installing changes what executable() returns at once, while
    // the old daemon is replaced only by the start() that follows.
    engine.provision({});
    EXPECT_EQ(engine.executable(), data / "bin" / "rclone");
    engine.start();
    EXPECT_EQ(engine.status(), RcloneStatus::ready());
    const auto after = engine.daemon_pid();
    ASSERT_TRUE(after);
    EXPECT_NE(after, before);
    // Signal 0 only asks whether the process exists. An ended child that nobody has waited for
    // would still answer, so this also shows that the engine collected it.
    EXPECT_NE(kill(*before, 0), 0);
    // $0 is the script's own path, so its touch creates bin/rclone.ran. The mark proves that the
    // new build was launched, which a changed process id alone would not.
    EXPECT_TRUE(fs::exists(data / "bin" / "rclone.ran"));
    RcClient::from_engine(engine).post("rc/noop", nlohmann::json::object());
    // Started again with nothing new, it stays.
    engine.start();
    // A start replaces a running daemon when the executable has changed, as above; with the same
    // executable the process id stays.
    EXPECT_EQ(engine.daemon_pid(), after);
    engine.stop();
}

// The blocks share one data folder and run in order. The archive without an executable leaves
// rclone.part behind, so the blocks that expect no part file have to come before it.
TEST_F(Provision, FailuresLeaveTheFolderAsTheyShould) {
    const std::string good = make_zip({{"x/rclone", kWrapper}});
    // Both names are near misses: one differs in case, the other has a suffix. The executable's
    // name must match exactly.
    const std::string no_binary = make_zip({{"x/RCLONE", kWrapper}, {"x/rclone.1", "manual"}});
    server.put("/good.zip", good);
    server.put("/nobin.zip", no_binary);

    {  // the digest does not match: the part file goes, nothing is installed
        auto c = cfg("/good.zip", good);
        // The false digest has the 64 characters of a real SHA-256 in hex, so it is refused by the
        // comparison and not for its length.
        c.sha256 = std::string(64, 'a');
        RcloneEngine engine(c);
        try {
            engine.provision({});
            FAIL();
        } catch (const RcloneError& e) {
            EXPECT_EQ(std::string(e.what()), "checksum mismatch \u2014 expected " + std::string(64, 'a') + ", got " +
                                                 vantrel::platform::sha256_hex(good));
        }
        EXPECT_FALSE(fs::exists(data / "rclone.part"));
        EXPECT_FALSE(fs::exists(data / "bin" / "rclone"));
        EXPECT_EQ(engine.status().kind, RcloneStatus::Kind::Error);
    }
    {  // not found: an HTTP error, and no part file is created
        RcloneEngine engine(cfg("/missing.zip", good));
        try {
            engine.provision({});
            FAIL();
        } catch (const RcloneError& e) {
            EXPECT_EQ(e.kind(), RcloneError::Kind::Http) << e.what();
        }
        EXPECT_FALSE(fs::exists(data / "rclone.part"));
    }
    {  // an archive without the executable keeps its part file
        // cfg() hashes this same archive, so the digest check passes and the failure comes from
        // unpacking.
        RcloneEngine engine(cfg("/nobin.zip", no_binary));
        try {
            engine.provision({});
            FAIL();
        } catch (const RcloneError& e) {
            EXPECT_EQ(std::string(e.what()), "provision error: rclone binary 'rclone' not found in zip");
        }
        EXPECT_TRUE(fs::exists(data / "rclone.part"));
    }
    {  // without a pinned digest nothing is downloaded or run
        auto c = cfg("/good.zip", good);
        c.sha256.clear();
        // The earlier blocks have already made requests, so the count is taken here and compared
        // afterwards, not expected to be zero.
        const auto before = server.requests().size();
        RcloneEngine engine(c);
        try {
            engine.provision({});
            FAIL();
        } catch (const RcloneError& e) {
            EXPECT_EQ(e.kind(), RcloneError::Kind::Provision);
            EXPECT_NE(std::string(e.what()).find("refusing to install"), std::string::npos);
        }
        EXPECT_EQ(server.requests().size(), before);
        EXPECT_FALSE(engine.is_installed());
    }
}

// Two installs at once would write the same rclone.part. They have to take turns, and the later
// one must look again for an installed build before it downloads; otherwise the server would see
// two requests.
TEST_F(Provision, OverlappingInstallsDownloadOnce) {
    const std::string zip = make_zip({{"rclone", kWrapper}});
    server.put("/a.zip", zip);
    RcloneEngine engine(cfg("/a.zip", zip));
    // An exception that leaves a thread's function ends the whole test program, so a failed
    // install here would not be reported as an ordinary test failure.
    std::thread t1([&] { engine.provision({}); });
    std::thread t2([&] { engine.provision({}); });
    t1.join();
    t2.join();
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(engine.is_installed());
}

TEST(RcloneInstalledTest, VersionRecordMustMatchThePinnedVersion) {
    struct Case {
        const char* version_json;
        bool binary;
        bool installed;
    };
    // Being installed takes both the executable and a record with the pinned version and a sha256
    // that is a string. A missing digest, a number in its place or no record at all (nullptr)
    // counts as not installed, and so does a good record without its executable.
    const std::vector<Case> cases = {
        {"{\"rclone_version\":\"v1.74.3\",\"sha256\":\"ab\"}", true, true},
        {"{\"rclone_version\":\"v1.74.2\",\"sha256\":\"ab\"}", true, false},
        {"{\"rclone_version\":\"v1.74.3\"}", true, false},
        {"{\"rclone_version\":\"v1.74.3\",\"sha256\":1}", true, false},
        {nullptr, true, false},
        {"{\"rclone_version\":\"v1.74.3\",\"sha256\":\"ab\"}", false, false},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh folder, so an executable or a record from the case before cannot
        // affect the result.
        TempDir dir("vantrel-rclone");
        auto cfg = config_for(dir.path());
        if (c.binary) write_script(dir.path() / "bin" / "rclone", "true");
        if (c.version_json) vantrel::test_support::write_file(dir.path() / "version.json", c.version_json);
        EXPECT_EQ(is_installed_at(cfg), c.installed) << (c.version_json ? c.version_json : "(none)");
    }
}
