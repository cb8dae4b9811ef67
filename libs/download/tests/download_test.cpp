// Verified downloads against a server on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "file_server.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/download/download.hpp"
#include "vantrel/platform/hash.hpp"

using namespace vantrel::download;
using vantrel::platform::sha256_hex;
using vantrel::test_support::read_file;
using vantrel::test_support::TempDir;
using vantrel::test_support::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The shared file source, plus a redirect to plain http ("/to-http") and "/stall", which sends
// 512 bytes and then nothing until the test ends.
class Server {
public:
    // The handler captures this while files_ is still being built. The mutex, condition variable
    // and flag are declared earlier, so they already exist when a request can arrive.
    Server()
        : files_([this](const httplib::Request& req, httplib::Response& res) {
              if (req.path == "/stall") {
                  res.set_chunked_content_provider("application/octet-stream",
                                                   [this](std::size_t offset, httplib::DataSink& sink) {
                                                       // The provider is called again with a growing
                                                       // offset: the call at 0 sends the 512 bytes, the
                                                       // next one, at 512, blocks below.
                                                       if (offset == 0) {
                                                           std::string head(512, 's');
                                                           sink.write(head.data(), head.size());
                                                           return true;
                                                       }
                                                       std::unique_lock lk(mu_);
                                                       // The predicate covers spurious wake-ups and a
                                                       // release that came before the wait. The 30 s cap
                                                       // keeps the handler from blocking for good.
                                                       cv_.wait_for(lk, 30s, [&] { return released_; });
                                                       return false;
                                                   });
                  return true;
              }
              if (req.path == "/to-http") {
                  res.set_redirect(files_.url("/small"));
                  return true;
              }
              // Not answered here, so the path is left to the stored files.
              return false;
          }) {}
    // Runs before files_ is destroyed, so a stalled handler is let go first and does not hold up
    // the shutdown for the rest of its 30 s.
    ~Server() {
        {
            // Setting the flag under the lock means a handler between its predicate check and its
            // sleep cannot miss the notification.
            std::lock_guard lk(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    void put(const std::string& path, std::string bytes, bool chunked = false) {
        files_.put(path, std::move(bytes), chunked);
    }
    std::string url(const std::string& path) const { return files_.url(path); }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    vantrel::test_support::FileServer files_;  // last: stopped before the stall's state goes
};

// Repeatable text whose 26-letter cycle shifts every 251 bytes: index 1 gives 'h', and index 251
// gives (1757 + 1) % 26 = 16, 'q', where the unshifted cycle would give 'p'.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

struct Download : ::testing::Test {
    Server server;
    TempDir dir{"vantrel-download"};
    // Built from dir, so it must be declared after it.
    fs::path dest = dir.path() / "file.bin";
    // Filled from inside fetch on the test's own thread, so it needs no lock.
    std::vector<Progress> seen;

    // A request that should succeed when expected is the digest of the served bytes; tests then
    // change single fields. The progress callback holds this, so the request must not outlive the
    // fixture.
    Request request(const std::string& path, const std::string& expected) {
        Request r;
        r.url = server.url(path);
        r.destination = dest;
        r.expected_sha256 = expected;
        r.on_progress = [this](const Progress& p) { seen.push_back(p); };
        return r;
    }
    // Bare names, sorted because directory iteration has no fixed order. A leftover ".part" file
    // would show up in this list.
    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST_F(Download, VerifiedBytesAreRenamedIntoPlaceWithStartAndFinalProgress) {
    const std::string body = pattern(5000);
    server.put("/small", body);
    Result r = fetch(request("/small", sha256_hex(body)));
    EXPECT_EQ(read_file(dest), body);
    EXPECT_EQ(files(), std::vector<fs::path>{"file.bin"});
    EXPECT_EQ(r.path, dest);
    EXPECT_EQ(r.sha256, sha256_hex(body));
    EXPECT_EQ(r.bytes, body.size());
    EXPECT_EQ(r.http_status, 200);
    // One report comes from start() at 0 bytes, and at least one more follows because the body is
    // not empty.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), (Progress{0, body.size()}));
    EXPECT_EQ(seen.back(), (Progress{body.size(), body.size()}));

    // Kept at its part path when the caller puts it in place itself; an empty body is a file too.
    server.put("/empty", "");
    // Drops the first download's reports so that the exact comparison below sees just the second
    // one.
    seen.clear();
    auto keep = request("/empty", sha256_hex(""));
    keep.destination = dir.path() / "empty";
    keep.rename_into_place = false;
    r = fetch(keep);
    EXPECT_EQ(r.path, dir.path() / "empty.part");
    EXPECT_EQ(read_file(r.path), "");
    // Exactly one report: start() sends 0 of 0, and fetch skips the final one because the count
    // has not moved since.
    EXPECT_EQ(seen, (std::vector<Progress>{{0, 0}}));
}

TEST_F(Download, AFileAddressOfALocalPathDownloadsItsBytes) {
    // A name with a blank, a percent sign and letters beyond ASCII, as a data folder may have.
    const fs::path source = dir.path() / "Libros de Ana 100% ñ" / "pack.bin";
    fs::create_directories(source.parent_path());
    const std::string body = pattern(3000);
    write_file(source, body);
    const std::string url = file_url(source);
    EXPECT_EQ(url.rfind("file:///", 0), 0u) << url;
    EXPECT_EQ(url.find(' '), std::string::npos) << url;
    // "100% ñ" turns into "100", "%25", "%20" and the two UTF-8 bytes "%C3%B1", while the slash
    // stays as it is.
    EXPECT_NE(url.find("100%25%20%C3%B1/pack.bin"), std::string::npos) << url;
    Request req = request("/unused", sha256_hex(body));
    req.url = url;
    // curl refuses a scheme that is not in this list, so a local file has to be allowed
    // explicitly.
    req.protocols = "file";
    fetch(req);
    EXPECT_EQ(read_file(dest), body);
}

TEST_F(Download, EveryFailureLeavesNoPartFileAndTheOldFileUntouched) {
    const std::string body = pattern(3000);
    server.put("/small", body);
    std::string dead;
    {
        // The server is gone at the end of this block, which leaves an address whose port no
        // longer has a listener.
        Server gone;
        dead = gone.url("/small");
    }
    struct Case {
        const char* name;
        std::function<void(Request&)> change;
        DownloadError::Kind kind;
        const char* detail_has;
    };
    // Each entry spoils one thing in a request that would otherwise succeed. An empty detail_has
    // is found in any string, so those cases check the kind alone.
    const std::vector<Case> cases = {
        {"digest differs", [](Request& r) { r.expected_sha256 = std::string(64, 'a'); },
         DownloadError::Kind::ChecksumMismatch, "expected aaaa"},
        {"digest in capitals", [&](Request& r) {
             // Same digest, other case: fetch compares the text exactly, so this must fail.
             // toupper needs the unsigned char cast for its argument.
             for (char& c : r.expected_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }, DownloadError::Kind::ChecksumMismatch, "got "},
        {"not found", [&](Request& r) { r.url = server.url("/missing"); }, DownloadError::Kind::Network, "404"},
        {"larger than the cap", [](Request& r) { r.max_bytes = 2999; }, DownloadError::Kind::TooLarge, "2999 bytes"},
        {"redirect to plain http", [&](Request& r) { r.url = server.url("/to-http"); }, DownloadError::Kind::Network, ""},
        {"nobody listening", [&](Request& r) { r.url = dead; }, DownloadError::Kind::Network, ""},
        {"refused by the caller at once", [](Request& r) { r.cancelled = [] { return true; }; },
         DownloadError::Kind::Cancelled, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for every case, so damage done by one cannot carry over into the next.
        write_file(dest, "the installed file");
        Request r = request("/small", sha256_hex(body));
        c.change(r);
        try {
            fetch(r);
            // Records the failure without leaving the test, so the file checks below and the
            // remaining cases still run.
            ADD_FAILURE() << "no failure";
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_NE(e.detail().find(c.detail_has), std::string::npos) << e.detail();
        }
        EXPECT_EQ(files(), std::vector<fs::path>{"file.bin"});
        EXPECT_EQ(read_file(dest), "the installed file");
    }
}

TEST_F(Download, MismatchNamesBothDigestsAndAnErrorPageCanBeHashed) {
    auto r = request("/missing", sha256_hex("the real file"));
    // With this off, curl accepts the 404 and its page goes through hashing like a real file, so
    // the digest is what catches it.
    r.fail_on_http_error = false;
    try {
        fetch(r);
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::ChecksumMismatch);
        EXPECT_EQ(e.expected(), sha256_hex("the real file"));
        EXPECT_EQ(e.actual(), sha256_hex("404: Not Found"));
    }
    // Nothing was at the destination before, so an empty folder shows that the part file was
    // removed and no rename took place.
    EXPECT_TRUE(files().empty());
}

TEST_F(Download, ProgressComesAtMostEvery64KiBOr100msAndTheLastAlways) {
    const std::string body = pattern(1 << 20);
    server.put("/big", body, /*chunked=*/true);
    std::vector<std::chrono::steady_clock::time_point> at;
    auto r = request("/big", sha256_hex(body));
    // Replaces the fixture's callback to note the time of each report along with its count.
    r.on_progress = [&](const Progress& p) {
        seen.push_back(p);
        at.push_back(std::chrono::steady_clock::now());
    };
    fetch(r);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), (Progress{0, std::nullopt})) << "a chunked answer has no length";
    EXPECT_EQ(seen.back().downloaded, body.size());
    // Leaves out the first report, which has no predecessor, and the last, which fetch may send
    // below both thresholds.
    for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
        const bool enough_bytes = seen[i].downloaded - seen[i - 1].downloaded >= 64 * 1024;
        const bool enough_time = at[i] - at[i - 1] >= 100ms;
        EXPECT_TRUE(enough_bytes || enough_time) << "report " << i << " at " << seen[i].downloaded;
    }
    // Strictly greater, so a final report that repeats the previous count would fail here.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].downloaded, seen[i - 1].downloaded);
}

TEST_F(Download, CancelStopsARunningOrStalledTransfer) {
    const std::string body = pattern(1 << 20);
    server.put("/big", body, /*chunked=*/true);
    {  // asked from the progress itself, part-way through
        auto r = request("/big", sha256_hex(body));
        bool stop = false;
        // Turns true at the first report of 128 KiB or more. The next chunk's cancel check then
        // ends the transfer, with most of the 1 MiB body still to come.
        r.on_progress = [&](const Progress& p) { stop = p.downloaded >= 128 * 1024; };
        r.cancelled = [&] { return stop; };
        try {
            fetch(r);
            FAIL();
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.kind(), DownloadError::Kind::Cancelled);
        }
        EXPECT_TRUE(files().empty());
    }
    {  // asked from another thread while the server sends nothing
        // An empty digest turns the checksum check off; this transfer is not meant to get that
        // far.
        auto r = request("/stall", "");
        // Atomic because the canceller thread writes it while fetch reads it on this one.
        std::atomic<bool> stop = false;
        r.cancelled = [&] { return stop.load(); };
        std::thread canceller([&] {
            // Leaves time for the 512 bytes to arrive, after which no more body chunks come and
            // the cancel has to be seen by the progress tick.
            std::this_thread::sleep_for(300ms);
            stop = true;
        });
        try {
            fetch(r);
            // FAIL would return from the test here and destroy a thread that is still joinable,
            // which terminates the program.
            ADD_FAILURE();
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.kind(), DownloadError::Kind::Cancelled) << e.what();
        }
        canceller.join();
        EXPECT_TRUE(files().empty());
    }
}

TEST_F(Download, AStalledTransferEndsAfterTheIdleTimeOut) {
    auto r = request("/stall", "");
    // Far shorter than the server's 30 s hold, so the client's idle limit ends the transfer.
    r.low_speed_time = 1s;
    try {
        fetch(r);
        FAIL();
    } catch (const DownloadError& e) {
        // The 512 bytes had started the body, which is why this timeout is Stalled and not
        // Network.
        EXPECT_EQ(e.kind(), DownloadError::Kind::Stalled) << e.what();
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().downloaded, 0u);
    EXPECT_TRUE(files().empty());
}

namespace {

TEST(DownloadStatus, OnlyASuccessStatusIsTakenAndTheFailureNamesIt) {
    // "/status/<code>" answers that code with a short body.
    vantrel::test_support::FileServer server([](const httplib::Request& req, httplib::Response& res) {
        // For "/status/404" the last slash is at 7, so the code is the text from 8 on.
        const std::string code = req.path.substr(req.path.rfind('/') + 1);
        res.status = std::stoi(code);
        // HTTP allows no body with 204 and 304, so for these fetch makes its status check after
        // the transfer instead of in on_body.
        if (res.status != 204 && res.status != 304) res.set_content("page " + code, "text/plain");
        return true;
    });
    TempDir dir{"vantrel-download"};
    struct Case {
        const char* path;
        const char* detail;  // empty: accepted
    } cases[] = {
        {"/status/404", "HTTP 404 Not Found"},
        {"/status/304", "HTTP 304 Not Modified"},
        {"/status/500", "HTTP 500 Internal Server Error"},
        {"/status/418", "HTTP 418 I'm a teapot"},  // the server's own reason phrase
        {"/status/204", ""},
        {"/status/200", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Request r;
        r.url = server.url(c.path);
        r.destination = dir.path() / "file.bin";
        r.success_status_only = true;
        try {
            const Result got = fetch(r);
            // Reached when fetch accepted the answer, which is right just for the entries with an
            // empty detail.
            EXPECT_EQ(std::string(c.detail), "");
            // "/status/" is 8 characters long, so the rest is the code.
            EXPECT_EQ(got.http_status, std::stol(std::string(c.path).substr(8)));
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.kind(), DownloadError::Kind::Network);
            EXPECT_EQ(e.detail(), c.detail);
            // The status is refused before the part file is opened, so none may be left behind.
            EXPECT_FALSE(fs::exists(part_path(r.destination)));
        }
    }
}

}  // namespace
