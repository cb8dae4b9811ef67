// The engine against the real Java running the stand-in server: installing from an archive served
// on 127.0.0.1, starting, checking, stopping, and the failures on each road.
#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <set>
#include <thread>

#include "file_server.hpp"
#include "lt_fixtures.hpp"
#include "vantrel/languagetool/engine.hpp"
#include "vantrel/platform/archive.hpp"
#include "vantrel/platform/hash.hpp"

using namespace vantrel::languagetool;
using vantrel::test_support::FileServer;
using vantrel::test_support::TempDir;
namespace ts = vantrel::test_support;
namespace fs = std::filesystem;

namespace {

// Keeps the statuses in the order they were reported. The lock covers the callback alone, so tests
// read `seen` after provision() has returned. The callback holds a pointer to this object, which
// must therefore outlive the install.
struct Recorder {
    std::mutex mu;
    std::vector<LtStatus> seen;
    std::function<void(const LtStatus&)> fn() {
        return [this](const LtStatus& s) {
            std::lock_guard lk(mu);
            seen.push_back(s);
        };
    }
};

void put_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    ts::write_file(p, bytes);
}

// Runs `f` with PATH holding only `path` and JAVA_HOME unset.
void without_system_java(const fs::path& path, const std::function<void()>& f) {
    // The environment belongs to the whole process and is inherited by children started inside
    // `f`. Since `f` returns nothing, callers hand results out through captured references.
    ts::ScopedEnv env("PATH", path.c_str());
    env.set("JAVA_HOME", nullptr);
    f();
}

// An engine whose archive is served by `server` at /LanguageTool-6.6.zip with its real digest.
LtConfig served_config(const FileServer& server, const fs::path& dir, const std::string& archive) {
    LtConfig c;
    c.dir = dir;
    c.zip_url = server.url("/LanguageTool-6.6.zip");
    // The digest is taken from the bytes passed in, so the download verifies by default. Tests
    // that want a failure change one field of the returned config afterwards.
    c.zip_sha256 = vantrel::platform::sha256_hex(archive);
    c.startup_timeout = std::chrono::seconds(30);
    return c;
}

// Returns an empty string when nothing was thrown, so comparing with a message also proves that
// the call failed. An exception of another type passes through and fails the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const LtError& e) {
        return e.what();
    }
    return "";
}

// An installed engine (the stand-in), shared by the lifecycle tests.
class InstalledEngine : public ::testing::Test {
protected:
    void SetUp() override {
        archive_ = ts::lt_archive();
        server_.put("/LanguageTool-6.6.zip", archive_);
        engine_ = std::make_unique<LanguageToolEngine>(served_config(server_, tmp_ / "languagetool", archive_));
        // The install has to be claimed before provision() runs. A failed ASSERT here makes gtest
        // skip the test body, but TearDown still runs, which is why it checks the pointer.
        ASSERT_TRUE(engine_->try_begin_install());
        engine_->provision({});
        ASSERT_TRUE(engine_->is_installed());
    }
    void TearDown() override {
        if (engine_) engine_->stop();
    }
    // Members are destroyed in reverse order, so the engine goes first and the folder holding its
    // jar goes last.
    TempDir tmp_{"lt-engine"};
    FileServer server_;
    std::string archive_;
    std::unique_ptr<LanguageToolEngine> engine_;
};

}  // namespace

TEST(Provision, InstallsFromTheVerifiedArchive) {
    TempDir tmp("lt-provision");
    FileServer server;
    // Entries that would land outside the folder are left out; the rest installs.
    const std::string archive = ts::lt_archive({{"../escaped.txt", "x"}, {"LanguageTool-6.6/../../up.txt", "x"},
                                                {"/abs.txt", "x"}});
    // A chunked response carries no Content-Length, which is why the download statuses below must
    // report no total.
    server.put("/LanguageTool-6.6.zip", archive, /*chunked=*/true);
    const fs::path dir = tmp / "data" / "languagetool";
    LanguageToolEngine engine(served_config(server, dir, archive));
    Recorder rec;
    // try_begin_install() takes the single install claim and provision() gives it back. The third
    // call below takes it again with no provision() to follow, so end_install() has to release it
    // by hand.
    ASSERT_TRUE(engine.try_begin_install());
    EXPECT_FALSE(engine.try_begin_install()) << "a second install while one runs";
    engine.provision(rec.fn());
    EXPECT_TRUE(engine.try_begin_install()) << "the claim ends with the install";
    engine.end_install();

    ASSERT_GE(rec.seen.size(), 2u);
    // The loop stops one short of the end because the last status is the installing one. With
    // three statuses it checks 0 and 1, and back() covers 2.
    for (std::size_t i = 0; i + 1 < rec.seen.size(); ++i) {
        EXPECT_EQ(rec.seen[i].kind, LtStatus::Kind::Downloading);
        EXPECT_EQ(rec.seen[i].total, std::nullopt) << "a body without a length";
    }
    EXPECT_EQ(rec.seen.front().downloaded, 0u);
    EXPECT_EQ(rec.seen.back(), LtStatus::installing());
    // The final stopped state is seen on the engine and not through the callback, whose last
    // report is installing.
    EXPECT_EQ(engine.status(), LtStatus::stopped());
    EXPECT_EQ(engine.java_path(), "java");
    EXPECT_TRUE(engine.using_system_java());
    EXPECT_EQ(ts::read_file(dir / "version.json"),
              version_json_text({"6.6", vantrel::platform::sha256_hex(archive), "java", true}));
    EXPECT_EQ(ts::read_file(server_jar_path(dir, "6.6")), ts::standin_jar());
    for (const char* gone : {".lock", "LanguageTool.zip", "LanguageTool.zip.part"}) EXPECT_FALSE(fs::exists(dir / gone)) << gone;
    // Names are resolved from dist: "../escaped.txt" would reach the install folder, and
    // "LanguageTool-6.6/../../up.txt" climbs out of its folder and then out of dist to the same
    // place. The absolute name must land neither at the root nor re-rooted under dist.
    EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
    EXPECT_FALSE(fs::exists(dir / "up.txt"));
    EXPECT_FALSE(fs::exists(tmp / "data" / "up.txt"));
    EXPECT_FALSE(fs::exists("/abs.txt"));
    EXPECT_FALSE(fs::exists(dir / "dist" / "abs.txt"));
    EXPECT_TRUE(engine.is_installed());

    // Installed already: no request, the recorded Java taken from the record.
    const auto asked = server.requests().size();
    // A fresh engine with the same config shares nothing with the first but the files on disk. It
    // still has to claim the install, but reports no status on the way because there is nothing to
    // fetch or unpack.
    LanguageToolEngine again(engine.config());
    Recorder rec2;
    ASSERT_TRUE(again.try_begin_install());
    again.provision(rec2.fn());
    EXPECT_EQ(server.requests().size(), asked);
    EXPECT_TRUE(rec2.seen.empty());
    EXPECT_EQ(again.java_path(), "java");
    EXPECT_EQ(again.status(), LtStatus::stopped());
}

TEST(Provision, FailuresLeaveAnErrorAndNoPartFile) {
    TempDir tmp("lt-provision-fail");
    FileServer server;
    const std::string archive = ts::lt_archive();
    server.put("/LanguageTool-6.6.zip", archive);
    // The four blocks share this folder. None of them completes an install, so each one starts
    // without a version.json and really tries to provision.
    const fs::path dir = tmp / "languagetool";

    {  // the bytes do not have the pinned digest
        LtConfig c = served_config(server, dir, archive);
        c.zip_sha256 = std::string(64, '0');
        LanguageToolEngine engine(c);
        Recorder rec;
        ASSERT_TRUE(engine.try_begin_install());
        const std::string err = error_of([&] { engine.provision(rec.fn()); });
        EXPECT_EQ(err, "checksum mismatch: expected " + std::string(64, '0') + ", got " + vantrel::platform::sha256_hex(archive));
        ASSERT_FALSE(rec.seen.empty());
        // The digest is compared after the download, when the status has already moved on to
        // installing. The thrown text is also what the engine keeps as its error status.
        EXPECT_EQ(rec.seen.back(), LtStatus::installing());
        EXPECT_EQ(engine.status(), LtStatus::error(err));
        EXPECT_FALSE(fs::exists(dir / "LanguageTool.zip.part"));
        EXPECT_FALSE(fs::exists(dir / "version.json"));
        EXPECT_FALSE(fs::exists(dir / ".lock"));
    }
    {  // not found
        LtConfig c = served_config(server, dir, archive);
        // The pin still belongs to the real archive, so the failure here comes from the HTTP
        // answer and not from the digest.
        c.zip_url = server.url("/missing.zip");
        LanguageToolEngine engine(c);
        ASSERT_TRUE(engine.try_begin_install());
        const std::string err = error_of([&] { engine.provision({}); });
        EXPECT_TRUE(err.starts_with("HTTP error: ")) << err;
        EXPECT_FALSE(fs::exists(dir / "LanguageTool.zip.part"));
    }
    {  // no pinned digest: refused before any request
        // The count is taken first because the earlier blocks have already made requests to the
        // same server.
        const auto asked = server.requests().size();
        LtConfig c = served_config(server, dir, archive);
        c.zip_sha256.clear();
        LanguageToolEngine engine(c);
        ASSERT_TRUE(engine.try_begin_install());
        EXPECT_EQ(error_of([&] { engine.provision({}); }),
                  "provisioning failed: no pinned SHA-256 digest is configured for LanguageTool 6.6; refusing to install "
                  "an archive that cannot be verified");
        EXPECT_EQ(server.requests().size(), asked);
    }
    {  // a damaged archive with the right digest
        const std::string junk = "this is not a zip archive";
        server.put("/junk.zip", junk);
        // The pin is computed from the junk itself, so verification passes and the error comes
        // from unpacking. By then the download has its final name, unlike the .part file that the
        // mismatch case removes.
        LtConfig c = served_config(server, dir, junk);
        c.zip_url = server.url("/junk.zip");
        LanguageToolEngine engine(c);
        ASSERT_TRUE(engine.try_begin_install());
        const std::string err = error_of([&] { engine.provision({}); });
        EXPECT_TRUE(err.starts_with("zip error: ")) << err;
        EXPECT_TRUE(fs::exists(dir / "LanguageTool.zip")) << "kept for a look";
        EXPECT_FALSE(engine.is_installed());
    }
}

TEST(Provision, NoJavaAnywhereAndNoRuntimeToFetch) {
    TempDir tmp("lt-nojava");
    FileServer server;
    const std::string archive = ts::lt_archive();
    server.put("/LanguageTool-6.6.zip", archive);
    LanguageToolEngine engine(served_config(server, tmp / "languagetool", archive));
    ASSERT_TRUE(engine.try_begin_install());
    std::string err;
    // The folder "empty" is not created, so the search on PATH finds nothing. served_config() sets
    // no runtime location either, and the engine must notice both before it fetches the large
    // archive.
    without_system_java(tmp / "empty", [&] { err = error_of([&] { engine.provision({}); }); });
    EXPECT_EQ(err, LtError::no_java().what());
    EXPECT_TRUE(server.requests().empty()) << "nothing downloaded";
}

TEST(Provision, WhatKeepsThisMachineFromInstalling) {
    TempDir tmp("lt-blocker");
    // An empty `blocker` means that the install may go ahead; otherwise it holds the short code
    // that install_blocker() returns.
    struct Case {
        const char* name;
        std::string zip_sha256;
        bool java_on_path;
        std::optional<std::string> jre_url;
        std::optional<std::string> jre_sha256;
        std::optional<std::string> blocker;
    };
    const std::string pinned(64, 'a');
    // The archive's pin is required even with Java present. Without Java the code depends on the
    // runtime settings: no location gives "no_java", a location without a digest gives
    // "not_pinned", and both together clear the way. No server is started, so the answer has to
    // come from the settings and the search for Java.
    const Case cases[] = {
        {"pinned, Java on the PATH", pinned, true, std::nullopt, std::nullopt, std::nullopt},
        {"archive without a digest", "", true, std::nullopt, std::nullopt, "not_pinned"},
        {"no Java and no runtime to fetch", pinned, false, std::nullopt, std::nullopt, "no_java"},
        {"no Java, runtime location without a digest", pinned, false, "http://127.0.0.1:9/jre.tar.gz", std::nullopt, "not_pinned"},
        {"no Java, pinned runtime", pinned, false, "http://127.0.0.1:9/jre.tar.gz", pinned, std::nullopt},
    };
    for (const Case& c : cases) {
        LtConfig config;
        config.dir = tmp / "languagetool";
        config.zip_url = "http://127.0.0.1:9/LanguageTool-6.6.zip";
        config.zip_sha256 = c.zip_sha256;
        config.jre_url = c.jre_url;
        config.jre_sha256 = c.jre_sha256;
        std::optional<std::string> got;
        // These cases run with the machine's own environment, so the test needs a real Java on the
        // PATH.
        if (c.java_on_path)
            got = install_blocker(config);
        else
            without_system_java(tmp / "empty", [&] { got = install_blocker(config); });
        EXPECT_EQ(got, c.blocker) << c.name;
    }
}

TEST_F(InstalledEngine, StartsChecksAndStops) {
    // No port is reported until a server has been started.
    EXPECT_FALSE(engine_->server_port());
    engine_->start();
    // The argument tells whether the system's Java is in use. It is false in the test that runs on
    // a fetched runtime.
    EXPECT_EQ(engine_->status(), LtStatus::ready(true));
    const auto pid = engine_->server_pid();
    ASSERT_TRUE(pid);
    const auto args = vantrel::platform::process_cmdline(*pid);
    ASSERT_TRUE(args);
    // The first element is the Java program itself and is skipped. The rest is compared as a
    // whole, so an added or reordered option fails the test.
    const std::vector<std::string> tail(args->begin() + 1, args->end());
    EXPECT_EQ(tail, (std::vector<std::string>{"-cp", server_jar_path(engine_->config().dir, "6.6").string(),
                                              "org.languagetool.server.HTTPServer", "--port",
                                              std::to_string(*engine_->server_port())}))
        << "no --allow-origin";

    // The literal is split after \xBF because the E that follows is a hex digit and would be read
    // as part of the escape. The leading mark is two bytes but one character, and the expected
    // offsets count characters with an exclusive end: "Es es" is 1 to 6, where bytes would give 2
    // to 7.
    const std::string text = "\xC2\xBF" "Es es un test test?";  // ¿Es es un test test?
    const auto matches = engine_->check(text, "es");
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(grammar_issues(matches, text).dump(),
              R"([{"start":1,"end":6,"original":"Es es","suggestion":"Es"},{"start":10,"end":19,"original":"test test","suggestion":"test"}])");
    EXPECT_EQ(matches[0].rule_id, "ENGLISH_WORD_REPEAT_RULE");
    EXPECT_EQ(matches[0].category_name, "Miscellaneous");
    EXPECT_TRUE(engine_->check("", "en").empty());
    // A language the server turns down must throw, so that a refused check cannot be taken for a
    // text without mistakes.
    const std::string refused = error_of([&] { engine_->check("x", "xx"); });
    EXPECT_TRUE(refused.starts_with("HTTP error: ")) << refused;

    const auto started = std::chrono::steady_clock::now();
    engine_->stop();
    // stop() has to spend at least 800 ms before returning. A change that makes it return sooner
    // fails here even if the process is gone.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(800));
    EXPECT_EQ(engine_->status(), LtStatus::stopped());
    // The pid was copied before the stop, since the engine forgets it once the server is down.
    EXPECT_FALSE(vantrel::platform::process_alive(*pid));
    EXPECT_FALSE(engine_->server_pid());
    EXPECT_EQ(error_of([&] { engine_->check("x", "en"); }), "engine not ready (state: stopped)");
}

TEST_F(InstalledEngine, AServerThatExitsIsNoticedBeforeTheNextCheck) {
    engine_->start();
    const auto pid = engine_->server_pid();
    ASSERT_TRUE(pid);
    // SIGKILL cannot be caught, so the server gets no chance to close down and the engine is not
    // told.
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    // The next look after the process has gone notices it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // kill() may return before the process has gone, so the loop asks again every 20 ms for up to
    // 20 seconds. It can also end on the deadline, hence the repeated check after it.
    while (engine_->server_alive_and_ready() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(engine_->server_alive_and_ready());
    EXPECT_EQ(engine_->reported_status(), LtStatus::error("the LanguageTool server exited"));
    EXPECT_FALSE(engine_->server_pid());
}

TEST_F(InstalledEngine, StartingAgainLeavesOneServer) {
    engine_->start();
    const auto first = engine_->server_pid();
    const auto first_port = engine_->server_port();
    // Starting while a server runs replaces it: the old process must be gone and the new one must
    // have another pid and port.
    engine_->start();
    const auto second = engine_->server_pid();
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_NE(first_port, engine_->server_port());
    EXPECT_FALSE(vantrel::platform::process_alive(*first));
    EXPECT_EQ(engine_->status().kind, LtStatus::Kind::Ready);
    // Counting by this test's own folder keeps servers that belong to other tests out of the
    // result.
    EXPECT_EQ(ts::processes_naming(engine_->config().dir.string()).size(), 1u);
}

TEST_F(InstalledEngine, OverlappingStartsAndStopsEndWithTheSlotDescribingTheServer) {
    std::vector<std::thread> threads;
    // The order of the four threads is left open, so either a start or the stop may finish last.
    // An exception leaving a thread would end the whole test program, so overlapping starts must
    // not throw either.
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { engine_->start(); });
    threads.emplace_back([this] { engine_->stop(); });
    // Joining comes before any look at the state, because the answers settle once all the calls
    // have returned.
    for (auto& t : threads) t.join();
    const auto running = ts::processes_naming(engine_->config().dir.string());
    const auto pid = engine_->server_pid();
    if (pid) {
        // Equality with a one-element list rules out both a lost server and a second one that the
        // engine no longer knows about.
        EXPECT_EQ(running, std::vector<pid_t>{*pid});
        EXPECT_EQ(engine_->status().kind, LtStatus::Kind::Ready);
    } else {
        EXPECT_TRUE(running.empty());
        EXPECT_EQ(engine_->status(), LtStatus::stopped());
    }
}

TEST_F(InstalledEngine, WaitsThroughBusyAnswersAndTimesOut) {
    // The variable has to be set before start(), since the server process receives its environment
    // when it is launched.
    ts::ScopedEnv busy("VANTREL_LT_STANDIN_BUSY", "2");
    engine_->start();
    EXPECT_EQ(engine_->status().kind, LtStatus::Kind::Ready);

    busy.set("VANTREL_LT_STANDIN_BUSY", "-1");
    LtConfig c = engine_->config();
    // The wait is cut from 30 seconds to 1 so that the timeout is reached quickly. The figure also
    // appears in the expected message.
    c.startup_timeout = std::chrono::seconds(1);
    engine_->set_config(c);
    const std::string err = error_of([&] { engine_->start(); });
    EXPECT_EQ(err, "server startup timed out after 1s");
    EXPECT_EQ(engine_->status(), LtStatus::error(err));
    EXPECT_FALSE(engine_->server_pid());
    // This covers two processes: the ready server from the first start, which the second start
    // replaces, and the one that did not answer in time.
    EXPECT_TRUE(ts::processes_naming(engine_->config().dir.string()).empty()) << "no server left behind";
}

TEST(Lifecycle, StartRefusedWhenNotInstalledAndStopAlwaysStops) {
    TempDir tmp("lt-not-installed");
    LtConfig c;
    c.dir = tmp / "languagetool";
    c.zip_sha256 = std::string(64, 'a');
    LanguageToolEngine engine(c);
    // The status is set by hand so that the test can see the refused start leave it as it was.
    engine.set_status(LtStatus::not_installed());
    EXPECT_EQ(error_of([&] { engine.start(); }), "provisioning failed: call provision() before start()");
    EXPECT_EQ(engine.status(), LtStatus::not_installed());
    // stop() ends in the stopped state even when there was no server to stop, and it overwrites
    // not_installed.
    engine.stop();
    EXPECT_EQ(engine.status(), LtStatus::stopped());
}

TEST(Lifecycle, AJavaPathThatIsGoneFailsTheStart) {
    TempDir tmp("lt-java-gone");
    LtConfig c;
    c.dir = tmp / "languagetool";
    c.zip_sha256 = std::string(64, 'a');
    // A jar and a matching record are enough to count as installed, so start() gets past its first
    // check without a real install. The digest in the record has to equal the one in the config.
    put_file(server_jar_path(c.dir, "6.6"), "jar");
    put_file(c.dir / "version.json", version_json_text({"6.6", c.zip_sha256, (tmp / "no-java").string(), false}));
    LanguageToolEngine engine(c);
    // The named program does not exist, so the launch itself fails. Unlike the refusal for a
    // missing install, this error is kept as the engine's status.
    const std::string err = error_of([&] { engine.start(); });
    EXPECT_TRUE(err.starts_with("IO error: ")) << err;
    EXPECT_EQ(engine.status(), LtStatus::error(err));
    EXPECT_EQ(engine.java_path(), (tmp / "no-java").string()) << "taken from the install record";
}

TEST(Provision, FetchesAndUnpacksARuntimeWhenTheMachineHasNone) {
    TempDir tmp("lt-jre");
    // The runtime archive: a top folder whose bin/java hands over to the machine's real Java.
    const auto real_java = vantrel::platform::find_on_path("java");
    ASSERT_TRUE(real_java);
    const fs::path tree = tmp / "tree" / "jdk-17.0.13+11-jre";
    // The script names Java by its full path because it will later run with a PATH that has no
    // java on it.
    put_file(tree / "bin" / "java", "#!/bin/sh\nexec " + fs::canonical(*real_java).string() + " \"$@\"\n");
    fs::permissions(tree / "bin" / "java", fs::perms::owner_all);
    // With -C the entries begin at the jdk folder, which gives the archive the single top folder
    // that the install strips.
    ASSERT_EQ(std::system(("tar czf " + (tmp / "jre.tar.gz").string() + " -C " + (tmp / "tree").string() + " jdk-17.0.13+11-jre").c_str()), 0);
    const std::string jre = ts::read_file(tmp / "jre.tar.gz");
    const std::string archive = ts::lt_archive();
    FileServer server;
    server.put("/jre.tar.gz", jre);
    server.put("/LanguageTool-6.6.zip", archive);
    server.put("/broken.tar.gz", "not a tar archive");
    const fs::path dir = tmp / "languagetool";
    const fs::path no_tools = tmp / "bin";  // tar and sh are found where the machine keeps them
    fs::create_directories(no_tools);
    // Linking single tools keeps java out of reach, whereas adding the folder they come from could
    // bring it back.
    for (const char* tool : {"tar", "gzip", "sh"}) {
        auto found = vantrel::platform::find_on_path(tool);
        ASSERT_TRUE(found) << tool;
        fs::create_symlink(*found, no_tools / tool);
    }

    {  // an archive tar cannot read
        LtConfig c = served_config(server, tmp / "broken", archive);
        c.jre_url = server.url("/broken.tar.gz");
        // The digest matches the broken bytes, so the failure comes from unpacking and not from
        // verification. The jre.part left behind stays in this block's own folder and cannot
        // affect the later install.
        c.jre_sha256 = vantrel::platform::sha256_hex("not a tar archive");
        LanguageToolEngine engine(c);
        ASSERT_TRUE(engine.try_begin_install());
        std::string err;
        without_system_java(no_tools, [&] { err = error_of([&] { engine.provision({}); }); });
        EXPECT_EQ(err, "provisioning failed: tar extraction failed");
        EXPECT_TRUE(fs::exists(tmp / "broken" / "jre.part"));
    }
    {  // a runtime location without a pinned digest
        LtConfig c = served_config(server, tmp / "unpinned", archive);
        c.jre_url = server.url("/jre.tar.gz");
        c.jre_sha256 = "";
        LanguageToolEngine engine(c);
        ASSERT_TRUE(engine.try_begin_install());
        std::string err;
        without_system_java(no_tools, [&] { err = error_of([&] { engine.provision({}); }); });
        EXPECT_TRUE(err.starts_with("provisioning failed: no pinned SHA-256 digest")) << err;
    }

    LtConfig c = served_config(server, dir, archive);
    c.jre_url = server.url("/jre.tar.gz");
    c.jre_sha256 = vantrel::platform::sha256_hex(jre);
    LanguageToolEngine engine(c);
    ASSERT_TRUE(engine.try_begin_install());
    without_system_java(no_tools, [&] { engine.provision({}); });
    // The top folder is dropped on the way: jdk-17.0.13+11-jre/bin/java in the archive becomes
    // jre/bin/java here.
    const std::string java = (dir / "jre" / "bin" / "java").string();
    EXPECT_EQ(engine.java_path(), java);
    EXPECT_FALSE(engine.using_system_java());
    EXPECT_FALSE(fs::exists(dir / "jre.part"));
    EXPECT_EQ(ts::read_file(dir / "version.json"), version_json_text({"6.6", c.zip_sha256, java, false}));

    // The server runs on the fetched runtime.
    without_system_java(no_tools, [&] { engine.start(); });
    // False because the recorded Java is the fetched one. The start is again made without a system
    // Java, so it cannot fall back on one.
    EXPECT_EQ(engine.status(), LtStatus::ready(false));
    EXPECT_EQ(engine.check("a a", "en").size(), 1u);
    engine.stop();
}

namespace {

// Provisions from a served runtime archive on a machine without Java; the runtime's folder is
// dir/jre.
void provision_with_runtime(const fs::path& tmp, const fs::path& dir, const std::string& runtime) {
    const std::string archive = ts::lt_archive();
    // The server ends with this helper, so callers judge the outcome by the files on disk.
    FileServer server;
    server.put("/jre.tar.gz", runtime);
    server.put("/LanguageTool-6.6.zip", archive);
    LtConfig c = served_config(server, dir, archive);
    c.jre_url = server.url("/jre.tar.gz");
    c.jre_sha256 = vantrel::platform::sha256_hex(runtime);
    LanguageToolEngine engine(c);
    // ASSERT_TRUE returns from the enclosing function, which has to be void for it to compile.
    ASSERT_TRUE(engine.try_begin_install());
    // The folder stays empty, so unpacking cannot lean on a tar or gzip found through PATH.
    fs::create_directories(tmp / "no-tools");
    without_system_java(tmp / "no-tools", [&] { engine.provision({}); });
    EXPECT_EQ(engine.java_path(), (dir / "jre" / "bin" / "java").string());
}

std::string gzipped(const fs::path& tmp, const std::string& bytes) {
    const fs::path plain = tmp / "runtime.tar";
    ts::write_file(plain, bytes);
    // gzip replaces runtime.tar with runtime.tar.gz. -n leaves the name and time out of the
    // header, so equal input gives equal bytes, and -f overwrites an earlier result.
    EXPECT_EQ(std::system(("gzip -n -f " + plain.string()).c_str()), 0);
    return ts::read_file(tmp / "runtime.tar.gz");
}

// Every regular file and link below `folder`, as "path" and "path -> target".
std::set<std::string> tree_of(const fs::path& folder) {
    std::set<std::string> out;
    // The iterator does not enter linked folders by default, so a link to a folder is listed as a
    // link and its contents are not. Plain folders are left out, which means an empty one does not
    // show.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(folder).string();
        // Links are tested first because is_regular_file() follows them and would report a link to
        // a file as the file.
        if (it->is_symlink())
            out.insert(rel + " -> " + fs::read_symlink(it->path()).string());
        else if (it->is_regular_file())
            out.insert(rel);
    }
    return out;
}

}  // namespace

TEST(Provision, TheRuntimeKeepsItsProgramsExecutableAndItsLinksInsideItsFolder) {
    TempDir tmp("lt-jre-tree");
    const fs::path top = tmp / "tree" / "jdk-17.0.13+11-jre";
    put_file(top / "bin" / "java", "#!/bin/sh\n");
    put_file(top / "lib" / "jspawnhelper", "#!/bin/sh\n");
    put_file(top / "lib" / "modules", "data");
    put_file(top / "legal" / "java.base" / "LICENSE", "licence");
    // Three modes are set to tell the cases apart: java may be run by owner and group,
    // jspawnhelper by its owner, and modules by nobody.
    fs::permissions(top / "bin" / "java", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::permissions(top / "lib" / "jspawnhelper", fs::perms::owner_all);
    fs::permissions(top / "lib" / "modules", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(top / "legal" / "java.desktop");
    fs::create_symlink("../java.base/LICENSE", top / "legal" / "java.desktop" / "LICENSE");
    // Once installed in jre/lib, the three steps up pass jre and the install folder and end in the
    // test's temp folder, so the link leads out of the runtime. The absolute link below leads out
    // wherever it is placed.
    fs::create_symlink("../../../outside", top / "lib" / "up-and-out");
    fs::create_symlink("/etc", top / "lib" / "rooted");
    ASSERT_EQ(std::system(("tar czf " + (tmp / "jre.tar.gz").string() + " -C " + (tmp / "tree").string() +
                           " jdk-17.0.13+11-jre").c_str()),
              0);
    const fs::path dir = tmp / "languagetool";
    provision_with_runtime(tmp.path(), dir, ts::read_file(tmp / "jre.tar.gz"));

    const fs::path jre = dir / "jre";
    // The two links that lead outside are missing, yet the install succeeds: such entries are
    // skipped and do not count as errors. The link between the legal folders keeps its relative
    // target.
    EXPECT_EQ(tree_of(jre), (std::set<std::string>{"bin/java", "lib/jspawnhelper", "lib/modules", "legal/java.base/LICENSE",
                                                   "legal/java.desktop/LICENSE -> ../java.base/LICENSE"}));
    const auto exec = fs::perms::owner_exec;
    EXPECT_NE(fs::status(jre / "bin" / "java").permissions() & exec, fs::perms::none);
    EXPECT_NE(fs::status(jre / "bin" / "java").permissions() & fs::perms::group_exec, fs::perms::none);
    EXPECT_NE(fs::status(jre / "lib" / "jspawnhelper").permissions() & exec, fs::perms::none);
    EXPECT_EQ(fs::status(jre / "lib" / "modules").permissions() & exec, fs::perms::none);
    // Reading through the link shows that its target still resolves after the top folder has been
    // stripped.
    EXPECT_EQ(ts::read_file(jre / "legal" / "java.desktop" / "LICENSE"), "licence");
    EXPECT_FALSE(fs::exists(dir / "jre.part"));
}

TEST(Provision, RuntimeEntriesNamedToLandOutsideItsFolderAreLeftOut) {
    TempDir tmp("lt-jre-names");
    using vantrel::platform::TarEntry;
    // Stripping the top folder turns "top/../climbed.txt" into "../climbed.txt", one level above
    // jre, and the longer name through lib ends up there too. "/top/lib/rooted.txt" loses its
    // slash and then its top folder, so it stays inside and is kept. The hard link is dropped even
    // though its target is in the archive.
    const std::string tar = vantrel::platform::tar_to_memory({
        {.name = "top/", .type = TarEntry::Type::Directory},
        {.name = "top/bin/java", .bytes = "#!/bin/sh\n"},
        {.name = "top/../climbed.txt", .bytes = "x"},
        {.name = "top/lib/../../climbed-too.txt", .bytes = "x"},
        {.name = "beside-top.txt", .bytes = "x"},  // no top folder to strip: nothing is left of the name
        {.name = "/top/lib/rooted.txt", .bytes = "kept"},
        {.name = "top/lib/hard", .type = TarEntry::Type::Hardlink, .link = "top/bin/java"},
        {.name = "top/old/planted.txt", .bytes = "x"},
    });
    const fs::path dir = tmp / "languagetool";
    // A link left in the runtime's folder that leads out of it.
    fs::create_directories(tmp / "outside");
    fs::create_directories(dir / "jre");
    // The entry top/old/planted.txt would be written through this link into "outside" although its
    // name looks harmless. The link has to exist before the install.
    fs::create_directory_symlink(tmp / "outside", dir / "jre" / "old");
    provision_with_runtime(tmp.path(), dir, gzipped(tmp.path(), tar));

    // The old link is still there, so the install neither clears the folder first nor replaces
    // what it finds at that name.
    EXPECT_EQ(tree_of(dir / "jre"),
              (std::set<std::string>{"bin/java", "lib/rooted.txt", "old -> " + (tmp / "outside").string()}));
    EXPECT_EQ(ts::read_file(dir / "jre" / "lib" / "rooted.txt"), "kept");
    EXPECT_TRUE(fs::is_empty(tmp / "outside"));
    // Both folders above jre are searched, the install folder and the temp folder that holds it.
    for (const char* name : {"climbed.txt", "climbed-too.txt", "beside-top.txt"}) {
        EXPECT_FALSE(fs::exists(dir / name)) << name;
        EXPECT_FALSE(fs::exists(tmp / name)) << name;
    }
}

TEST_F(InstalledEngine, AnInstallLeavesARunningServerReady) {
    engine_->start();
    Recorder rec;
    ASSERT_TRUE(engine_->try_begin_install());
    // SetUp has already installed the engine, so this call finds nothing to fetch. A first install
    // ends in the stopped state, but here that would wrongly turn off checks on a live server.
    engine_->provision(rec.fn());
    EXPECT_EQ(engine_->status(), LtStatus::ready(true)) << "checks stay on while the server runs";
    EXPECT_TRUE(engine_->server_alive_and_ready());
    // A real request shows that the server still answers, beyond what the status says.
    EXPECT_EQ(engine_->check("so so", "en").size(), 1u);
}
