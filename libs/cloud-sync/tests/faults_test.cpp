// rclone's failure texts turned into what happened, in the writer's words.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "cloud_fixtures.hpp"
#include "vantrel/cloud_sync/faults.hpp"
#include "vantrel/rclone/client.hpp"

using namespace vantrel::cloud_sync;

TEST(CloudFaults, RcloneTextsGetTheReasonThatHappened) {
    struct Case {
        const char* raw;
        // Whether the project's remote folder is gone is told by the caller, since the text alone
        // cannot show it. The same hash error yields a different reason depending on this flag.
        bool folder_missing;
        const char* reason;
    };
    // Several texts contain words that fit more than one reason, and the more specific one has to
    // win. A failed backup that mentions a full disk is "backupFailed", not "noSpace", and a file
    // that could not be put in place is "localWrite" although it ends in "Permission denied". A
    // refused connection is "engine" when the daemon's own loopback URL failed and "offline" when
    // the daemon reports it about the remote. A timeout on the loopback URL is still "tooSlow",
    // because a slow answer does not mean the daemon is gone.
    const Case cases[] = {
        // The text rclone gives when the project's folder was moved away under a copy: the
        // folder's absence explains it, not a damaged file.
        {"corrupted on transfer: md5 hash differ \"0cc1\" vs \"7d2a\"", true, "remoteFolderMissing"},
        {"corrupted on transfer: md5 hash differ \"0cc1\" vs \"7d2a\"", false, "changedDuringTransfer"},
        {"directory not found", true, "remoteFolderMissing"},
        {"rclone rc error: rc/operations/list HTTP error: directory not found", false, "notFound"},
        {"failed to create file system for \"box:V\": couldn't decrypt password: is it obscured?", false, "signIn"},
        {"didn't find section in config file", false, "signIn"},
        {"Post \"https://api\": dial tcp: lookup api: no such host", false, "offline"},
        {"async job failed: job 4012 timed out after 300s", false, "tooSlow"},
        {"rclone daemon not started; call start() first", false, "engine"},
        {"rclone stopped unexpectedly (ended by signal 9); it starts again with the next cloud action", false, "engine"},
        // The local daemon gone in the middle of a transfer (killed, crashed) is the engine, not the
        // network; the remote's own network failures, told through the daemon, stay "offline".
        {"HTTP error: error sending request for url (http://127.0.0.1:41234/job/status): Failed to connect to "
         "127.0.0.1 port 41234 after 0 ms: Couldn't connect to server",
         false, "engine"},
        {"HTTP error: error sending request for url (http://127.0.0.1:41234/job/status): Failed to connect to "
         "127.0.0.1 port 41234: Connection refused",
         false, "engine"},
        {"HTTP error: error sending request for url (http://127.0.0.1:41234/sync/copy): Recv failure: Connection reset "
         "by peer",
         false, "engine"},
        {"HTTP error: error sending request for url (http://127.0.0.1:41234/sync/copy): Empty reply from server", false,
         "engine"},
        {"HTTP error: error sending request for url (http://127.0.0.1:41234/sync/copy): Operation timed out after "
         "30000 milliseconds with 0 bytes received",
         false, "tooSlow"},
        {"async job failed: Post \"https://content.box/upload\": dial tcp 203.0.113.9:443: connect: connection refused",
         false, "offline"},
        {"googleapi: Error 403: The user's Drive storage quota has been exceeded., storageQuotaExceeded", false,
         "noSpace"},
        {"open /home/w/Novel/a.md: permission denied", false, "permission"},
        {"restored project is missing settings.json and has no usable backup on the remote (x)", false, "notAProject"},
        {"could not back up the project before restoring: disk full", false, "backupFailed"},
        {"could not put /p/a.md in place: Permission denied", false, "localWrite"},
        {"something rclone never said before", false, "failed"},
        {"", false, "failed"},
    };
    for (const auto& c : cases) {
        const CloudFault f = describe_cloud_failure(c.raw, c.folder_missing);
        EXPECT_EQ(f.reason, c.reason) << c.raw;
        // The original text must pass through unchanged, since it is what goes out as details.
        EXPECT_EQ(f.raw, c.raw);
        // Holds for the empty text too: the writer gets a sentence even when rclone said nothing.
        EXPECT_FALSE(f.message.empty()) << c.raw;
        EXPECT_NE(f.message, f.raw);
        EXPECT_EQ(fault_details(f), nlohmann::ordered_json({{"reason", c.reason}, {"raw", c.raw}}));
    }
}

TEST(CloudFaults, ErrorStatusesGoOutInTheWritersWordsWithRclonesTextAsDetails) {
    vantrel::test_support::TempDir dir("vantrel-faults");
    vantrel::cloud_sync::testing::RecordingHost host(dir.path() / "cache");
    // The status is built with rclone's raw text, and the translation happens on sending, so code
    // that creates an error status need not word it for the writer.
    emit_cloud_sync_status(host, CloudSyncStatus::error("/p", "corrupted on transfer: md5 hash differ"));
    emit_cloud_sync_status(host, CloudSyncStatus::idle("/p", "2026-01-01T00:00:00Z"));
    auto statuses = host.named("cloud_sync_status");
    ASSERT_EQ(statuses.size(), 2u);
    const auto& e = statuses[0].second;
    EXPECT_EQ(e["kind"], "error");
    EXPECT_EQ(e["projectRoot"], "/p");
    EXPECT_EQ(e["reason"], "changedDuringTransfer");
    // Called without the folder flag, which gives the same reason as a folder that is still there.
    EXPECT_EQ(e["message"], describe_cloud_failure("corrupted on transfer: md5 hash differ").message);
    EXPECT_EQ(e["details"], "corrupted on transfer: md5 hash differ");
    EXPECT_EQ(statuses[1].second["kind"], "idle");
    // Details belong to failures only; an idle status goes out without that field.
    EXPECT_FALSE(statuses[1].second.contains("details"));
}

namespace {

// A loopback listening socket on a free port; answers its port.
int listen_loopback(std::uint16_t& port) {
    // The address is zeroed, so its port is 0 and the system picks a free one at bind. getsockname
    // then reads the chosen number back into the same structure, and it is converted from network
    // byte order. The caller owns the returned descriptor and has to close it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    EXPECT_EQ(::listen(fd, 4), 0);
    port = ntohs(a.sin_port);
    return fd;
}

// Makes one request to the given port and returns the text of the error it raises. If the call
// succeeds the result is empty, which is classified as "failed", so the tests below would notice.
std::string rc_failure(std::uint16_t port) {
    try {
        vantrel::rclone::RcClient client(vantrel::rclone::DaemonEndpoint{port, "u", "p"}, 5000);
        client.post("job/status", nlohmann::ordered_json{{"jobid", 1}});
    } catch (const vantrel::rclone::RcloneError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(CloudFaults, ADaemonGoneUnderARequestIsTheEngineNotTheNetwork) {
    // Nobody on the daemon's port any more (it was killed).
    std::uint16_t closed = 0;
    ::close(listen_loopback(closed));
    // The port was just bound and then closed, so it is a real port number with no listener and
    // the connection is refused.
    const std::string refused = rc_failure(closed);
    EXPECT_EQ(describe_cloud_failure(refused).reason, "engine") << refused;

    // The daemon dies holding the request: the connection ends without an answer.
    std::uint16_t port = 0;
    const int fd = listen_loopback(port);
    // The request below blocks until it gets an answer or an error, so the other end has to run on
    // its own thread. Reading before closing makes the connection end after the request has begun
    // to arrive, not before it was sent.
    std::thread hang_up([fd] {
        const int c = ::accept(fd, nullptr, nullptr);
        char buf[512];
        (void)::read(c, buf, sizeof buf);
        ::close(c);
    });
    const std::string cut = rc_failure(port);
    // Joined before the listening socket is closed, because the thread uses that descriptor;
    // destroying a thread that was not joined would end the whole test program.
    hang_up.join();
    ::close(fd);
    // The connection was accepted this time, so the error text differs from the refused case, yet
    // the reason must be the same.
    EXPECT_EQ(describe_cloud_failure(cut).reason, "engine") << cut;
}
