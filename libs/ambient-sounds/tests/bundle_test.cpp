// The bundle's provisioning against a file source on 127.0.0.1, its unpacking and its uninstall.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "ambient_bundle_fixture.hpp"
#include "file_server.hpp"
#include "error_of.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/ambient_sounds/bundle.hpp"
#include "vantrel/ambient_sounds/catalog.hpp"
#include "vantrel/ambient_sounds/error.hpp"
#include "vantrel/platform/hash.hpp"

using namespace vantrel::ambient_sounds;
using vantrel::ambient_sounds::test::error_of;
using vantrel::platform::sha256_hex;
using vantrel::test_support::FileServer;
using vantrel::test_support::read_file;
using vantrel::test_support::TempDir;
using vantrel::test_support::write_file;
namespace fs = std::filesystem;
using Outcome = FocusNoiseEngine::Outcome;
using Kind = FocusNoiseStatus::Kind;

namespace {

// A file source whose "/held" path sends its first 4 KiB and then waits for release().
class Source {
public:
    // Returning false leaves a request to the file server itself, so files added with put work
    // beside /held. held_ is read when the request comes in and must be filled before that.
    Source()
        : files_([this](const httplib::Request& req, httplib::Response& res) {
              if (req.path != "/held") return false;
              res.set_chunked_content_provider("application/zip", [this](std::size_t offset, httplib::DataSink& sink) {
                  // The provider is called again with the number of bytes sent so far. With 10000
                  // bytes held, offset 0 sends 4096, offset 4096 waits and then sends 5904, and
                  // offset 10000 ends the body. The first step takes 4096 bytes without looking at
                  // the size, so held_ must have at least that many.
                  if (offset >= held_.size()) {
                      sink.done();
                      return true;
                  }
                  if (offset > 0) {
                      std::unique_lock lk(mu_);
                      // The flag is tested before sleeping, so a release() that came earlier is
                      // not missed. It is never reset: after one release, later requests run
                      // straight through.
                      cv_.wait(lk, [&] { return released_; });
                  }
                  const std::size_t n = offset == 0 ? 4096 : held_.size() - offset;
                  sink.write(held_.data() + offset, n);
                  return true;
              });
              return true;
          }) {}
    // Lets a provider that is still waiting go on; otherwise its server thread would stay blocked.
    ~Source() { release(); }
    void release() {
        {
            // Set under the mutex so the change cannot fall between a waiter's test of the flag
            // and its going to sleep, where the notification would be lost.
            std::lock_guard lk(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    FileServer files_;
    std::string held_;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
};

// Collects the statuses an engine emits. The run may be on another thread than the test, so the
// list is touched only under mu.
struct Events {
    std::mutex mu;
    std::vector<FocusNoiseStatus> list;
    // The callback holds a pointer to this object, which therefore has to outlive the run it is
    // passed to.
    FocusNoiseEngine::Emit emit() {
        return [this](const FocusNoiseStatus& s) {
            std::lock_guard lk(mu);
            list.push_back(s);
        };
    }
    std::vector<FocusNoiseStatus> take() {
        std::lock_guard lk(mu);
        // Empties the list as well, so each take() shows only what was emitted since the one
        // before.
        return std::exchange(list, {});
    }
};

std::string upper(std::string s) {
    // toupper is undefined for negative values, which a plain char can have, hence the cast to
    // unsigned char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}


}  // namespace

// GoogleTest builds a new fixture for each test, so each starts with its own temporary folder and
// server. dir must stay declared before folder and zip, which are initialised from it. The data
// folder itself is not created here; tests that place files in it first do so themselves.
class Bundle : public ::testing::Test {
protected:
    TempDir dir{"vantrel-bundle"};
    fs::path folder = dir / "ambient-sounds";
    Source source;
    std::string zip = test::make_zip(dir.path(), test::catalog_entries());

    // Engines made here share one data folder, so a second engine finds what the first one
    // installed.
    std::unique_ptr<FocusNoiseEngine> engine_for(const std::string& path, const std::string& sha) {
        auto e = std::make_unique<FocusNoiseEngine>(BundleDescriptor{source.files_.url(path), sha});
        e->set_data_dir(folder);
        return e;
    }
};

TEST_F(Bundle, InstallsReportsProgressAndIsThenCurrent) {
    source.files_.put("/bundle.zip", zip);
    const std::string sha = sha256_hex(zip);
    auto engine = engine_for("/bundle.zip", sha);
    EXPECT_EQ(engine->status(), FocusNoiseStatus::not_installed());
    Events ev;
    EXPECT_EQ(engine->provision(ev.emit()), Outcome::Installed);
    const auto events = ev.take();
    // The checks below index the last event but one, so stop here if there are too few.
    ASSERT_GE(events.size(), 2u);
    // The total is the length the server declared; the test with a chunked body covers the case
    // without one.
    EXPECT_EQ(events.front(), FocusNoiseStatus::downloading(0, zip.size()));
    EXPECT_EQ(events[events.size() - 2], FocusNoiseStatus::downloading(zip.size(), zip.size()));
    EXPECT_EQ(events.back(), FocusNoiseStatus::ready());
    EXPECT_EQ(engine->status(), FocusNoiseStatus::ready());
    // Compared as exact text: key order, indentation and the missing final newline all count.
    EXPECT_EQ(read_file(folder / ".version.json"),
              "{\n  \"bundle_sha256\": \"" + sha + "\",\n  \"schema_version\": 1\n}");
    // The test archive stores each checked recording's id as its content, which shows that the
    // right entry landed at the path.
    EXPECT_EQ(read_file(folder / "rain/light_rain.ogg"), "light_rain");
    EXPECT_FALSE(fs::exists(folder / "bundle.zip.part"));
    EXPECT_FALSE(fs::exists(folder / "bundle.zip"));

    // Current now: nothing is downloaded again, nothing is emitted, and a new engine starts ready.
    EXPECT_EQ(engine->provision(ev.emit()), Outcome::AlreadyInstalled);
    EXPECT_TRUE(ev.take().empty());
    // Still the one request of the first run, so the second provision() asked the server for
    // nothing.
    EXPECT_EQ(source.files_.requests().size(), 1u);
    // Both engines are new, so their status comes from the folder. The same files count as not
    // installed once another digest is expected.
    EXPECT_EQ(engine_for("/bundle.zip", sha)->status(), FocusNoiseStatus::ready());
    EXPECT_EQ(engine_for("/bundle.zip", std::string(64, 'a'))->status(), FocusNoiseStatus::not_installed());
}

TEST_F(Bundle, CurrentOnlyWithTheRightVersionFileAndEveryRecording) {
    const std::string sha = sha256_hex(zip);
    // Unpacks without an engine, so that the version file in each case below is the one the test
    // writes.
    extract_bundle([&] {
        write_file(dir / "b.zip", zip);
        return dir / "b.zip";
    }(), folder);
    // The digest must match character for character and schema_version must be the number 1;
    // additional keys do no harm. Text that does not parse counts as not current and does not
    // throw.
    const struct {
        const char* name;
        std::string version;
        bool current;
    } cases[] = {
        {"exact", R"({"bundle_sha256":")" + sha + R"(","schema_version":1})", true},
        {"extra key", R"({"extra":[],"bundle_sha256":")" + sha + R"(","schema_version":1})", true},
        {"other digest", R"({"bundle_sha256":")" + std::string(64, 'b') + R"(","schema_version":1})", false},
        {"upper-case digest", R"({"bundle_sha256":")" + upper(sha) + R"(","schema_version":1})", false},
        {"schema 2", R"({"bundle_sha256":")" + sha + R"(","schema_version":2})", false},
        {"no schema", R"({"bundle_sha256":")" + sha + R"("})", false},
        {"schema as text", R"({"bundle_sha256":")" + sha + R"(","schema_version":"1"})", false},
        {"malformed", "{", false},
    };
    for (const auto& c : cases) {
        write_file(folder / ".version.json", c.version);
        EXPECT_EQ(read_bundle_version(folder, sha), c.current) << c.name;
    }
    // The last case left a malformed file. With the valid one back, the missing recording is the
    // only reason left for a false result.
    write_file(folder / ".version.json", cases[0].version);
    fs::remove(folder / "noise/air_tone_noise.ogg");
    EXPECT_FALSE(read_bundle_version(folder, sha));
}

// Failures at three stages: after a response, before any response and before any request. The
// first and the last leave an error status, while the failed connection leaves the status alone.
TEST_F(Bundle, FailuresAreStoredOnceTheTransferStarted) {
    const std::string sha = sha256_hex(zip);
    // An error page is saved like any body and fails its digest.
    {
        auto engine = engine_for("/missing.zip", sha);
        Events ev;
        const std::string err = error_of([&] { engine->provision(ev.emit()); });
        // The body of the server's 404 reply is what gets hashed, so its digest appears in the
        // message.
        EXPECT_EQ(err, "SHA-256 mismatch: expected " + sha + ", got " + sha256_hex("404: Not Found"));
        EXPECT_EQ(engine->status(), FocusNoiseStatus::error(err));
        EXPECT_FALSE(fs::exists(folder / "bundle.zip.part"));
        EXPECT_FALSE(fs::exists(folder / ".version.json"));
    }
    // No response at all: the status stays as it was.
    {
        // Built directly because engine_for always points at the test server. The test counts on
        // nothing listening on port 1 of the local host. The error of the engine before does not
        // carry over, as the status below shows.
        FocusNoiseEngine unreachable(BundleDescriptor{"http://127.0.0.1:1/bundle.zip", sha});
        unreachable.set_data_dir(folder);
        Events ev;
        // Only the prefix is compared; the rest is the reason for the failed connection.
        EXPECT_TRUE(error_of([&] { unreachable.provision(ev.emit()); }).starts_with("download failed: "));
        EXPECT_EQ(unreachable.status(), FocusNoiseStatus::not_installed());
        EXPECT_TRUE(ev.take().empty());
    }
    // No pinned digest: refused before anything is requested.
    {
        // The file is really there, so a request would have succeeded and the refusal cannot come
        // from the server.
        source.files_.put("/bundle.zip", zip);
        auto engine = engine_for("/bundle.zip", "");
        Events ev;
        // The list already holds the request for /missing.zip, so the test compares counts instead
        // of expecting none.
        const auto before = source.files_.requests().size();
        EXPECT_EQ(error_of([&] { engine->provision(ev.emit()); }), "the ambient-sound bundle is not pinned in this build");
        EXPECT_EQ(engine->status().kind, Kind::Error);
        EXPECT_EQ(source.files_.requests().size(), before);
    }
}

TEST_F(Bundle, WithoutADeclaredLengthTheExpectedSizeIsTheTotal) {
    source.files_.put("/chunked.zip", zip, /*chunked=*/true);
    // A chunked reply carries no Content-Length, so the engine reports its own expected size as
    // the total.
    auto engine = engine_for("/chunked.zip", sha256_hex(zip));
    Events ev;
    EXPECT_EQ(engine->provision(ev.emit()), Outcome::Installed);
    auto events = ev.take();
    // The final status is not a progress event and would fail the check of totals.
    events.pop_back();  // ready
    ASSERT_FALSE(events.empty());
    for (const auto& s : events) EXPECT_EQ(s.total, std::optional<std::uint64_t>(110'000'000));
    // downloaded counts the bytes that really arrived and need not reach the total.
    EXPECT_EQ(events.back().downloaded, zip.size());
}

TEST_F(Bundle, UnpackingSkipsEscapesAndLinksAndKeepsTheWritersFiles) {
    // Starts from a complete catalog, because the install must still succeed with the extra
    // entries skipped. They try a parent folder, absolute paths, backslashes, a drive letter, dots
    // in the middle of a path and a symbolic link; the two under extra/ are ordinary and must be
    // kept.
    auto entries = test::catalog_entries();
    entries.push_back({"../escape.txt", "out", std::nullopt});
    entries.push_back({"/abs.txt", "out", std::nullopt});
    entries.push_back({"..\\back.txt", "out", std::nullopt});
    entries.push_back({"C:\\drive.txt", "out", std::nullopt});
    entries.push_back({"nature/../../up.txt", "out", std::nullopt});
    entries.push_back({"link", "/etc/passwd", S_IFLNK | 0777});
    entries.push_back({"extra/", "", std::nullopt});
    entries.push_back({"extra/inner.txt", "kept", std::nullopt});
    const std::string bundle = test::make_zip(dir.path(), entries);
    source.files_.put("/hostile.zip", bundle);
    fs::create_directories(folder);
    write_file(folder / "mixes.json", "[]");
    write_file(folder / "nature/river.ogg", "old");
    // The expected digest is that of this very archive, so the download passes and the unpacking
    // rules decide the outcome.
    auto engine = engine_for("/hostile.zip", sha256_hex(bundle));
    Events ev;
    EXPECT_EQ(engine->provision(ev.emit()), Outcome::Installed);
    EXPECT_EQ(read_file(folder / "nature/river.ogg"), "river");
    EXPECT_EQ(read_file(folder / "extra/inner.txt"), "kept");
    EXPECT_EQ(read_file(folder / "mixes.json"), "[]");
    // nature/../../up.txt climbs out of nature and then out of the data folder, so it would land
    // in dir. symlink_status also notices a link whose target does not exist.
    for (const fs::path& p : {dir / "escape.txt", fs::path("/abs.txt"), dir / "up.txt", folder / "link"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        EXPECT_TRUE(e.is_directory() || e.is_regular_file()) << e.path();
    // Where ..\back.txt would end up if the backslash were taken as a separator.
    for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().filename(), "back.txt");

    // A folder inside that is a link elsewhere does not carry files out.
    TempDir outside{"vantrel-bundle-outside"};
    // The first unpacking made extra a real folder. It is swapped for a link to another directory,
    // and the same archive, which holds extra/inner.txt, is unpacked again.
    fs::remove_all(folder / "extra");
    fs::create_directory_symlink(outside.path(), folder / "extra");
    write_file(dir / "again.zip", bundle);
    extract_bundle(dir / "again.zip", folder);
    EXPECT_FALSE(fs::exists(outside / "inner.txt"));

    // Not a ZIP: an archive error.
    write_file(dir / "not.zip", "plain text");
    EXPECT_TRUE(error_of([&] { extract_bundle(dir / "not.zip", folder); }).starts_with("bundle archive error: "));
    // A file that cannot be opened is reported as an I/O error, apart from one that opens but is
    // no archive.
    EXPECT_TRUE(error_of([&] { extract_bundle(dir / "absent.zip", folder); }).starts_with("I/O error: "));
}

TEST_F(Bundle, UninstallKeepsTheMixesAndEndsARunInFlight) {
    // Must be set before the run starts, since the server reads it for the first request.
    source.held_ = zip;
    const std::string sha = sha256_hex(zip);
    auto engine = engine_for("/held", sha);
    fs::create_directories(folder);
    write_file(folder / "mixes.json", "[]");
    Events ev;
    // provision() returns only when the run ends, and the server holds this one back, so it needs
    // its own thread.
    auto run = std::async(std::launch::async, [&] { return engine->provision(ev.emit()); });
    // The first progress event has been sent: the run is downloading and waits for the rest.
    ASSERT_TRUE(vantrel::test_support::eventually([&] {
        // Looks at the list directly because take() would empty it.
        std::lock_guard lk(ev.mu);
        return !ev.list.empty();
    }));
    EXPECT_EQ(engine->status().kind, Kind::Downloading);
    // A second run while the first downloads is ignored and emits nothing.
    Events ev2;
    EXPECT_EQ(engine->provision(ev2.emit()), Outcome::Ignored);
    EXPECT_TRUE(ev2.take().empty());

    const auto gen = engine->generation();
    // Called while the server still holds the rest of the file, so uninstall() cannot wait for the
    // run to finish: release() comes only afterwards.
    engine->uninstall();
    EXPECT_EQ(engine->generation(), gen + 1);
    // Empties the list, so the take() after the run shows only events emitted since this point.
    const auto seen = ev.take().size();
    source.release();
    // get() waits for the run's thread to end. Only then can the checks below rule out a late
    // event, a leftover part file or a changed status.
    EXPECT_EQ(run.get(), Outcome::Cancelled);
    EXPECT_EQ(ev.take().size(), 0u) << "after " << seen << " events";
    EXPECT_EQ(engine->status(), FocusNoiseStatus::not_installed());
    EXPECT_FALSE(fs::exists(folder / "bundle.zip.part"));
    EXPECT_EQ(read_file(folder / "mixes.json"), "[]");

    // Installed, then uninstalled: only the mixes stay; without them the folder goes too.
    source.files_.put("/bundle.zip", zip);
    // A new engine on the same folder, with a file that is served without a pause.
    auto second = engine_for("/bundle.zip", sha);
    EXPECT_EQ(second->provision(ev.emit()), Outcome::Installed);
    second->uninstall();
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"mixes.json"});
    fs::remove(folder / "mixes.json");
    // The same engine can install again after its own uninstall.
    EXPECT_EQ(second->provision(ev.emit()), Outcome::Installed);
    second->uninstall();
    EXPECT_FALSE(fs::exists(folder));
    second->uninstall();  // nothing there: still fine
    EXPECT_EQ(second->status(), FocusNoiseStatus::not_installed());
}
