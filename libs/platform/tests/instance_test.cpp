// One application per data folder: the claim, the hand-over of a later start's arguments, and
// the folder passing to the next start once the holder lets go.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "temp_dir.hpp"
#include "vantrel/platform/error.hpp"
#include "vantrel/platform/instance.hpp"

using namespace vantrel::platform;
using vantrel::test_support::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Received {
    std::mutex mu;
    std::vector<std::vector<std::string>> requests;
    void add(const std::vector<std::string>& a) {
        std::lock_guard lk(mu);
        requests.push_back(a);
    }
    std::vector<std::vector<std::string>> all() {
        std::lock_guard lk(mu);
        return requests;
    }
};

// Sends raw bytes to the folder's socket, as a confused or hostile local program might.
void send_raw(const fs::path& sock, const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
}

}  // namespace

TEST(Instance, LaterStartsHandTheirArgumentsToTheHolder) {
    TempDir dir{"vantrel-instance"};
    const fs::path data = dir.path() / "data";
    auto first = claim_instance(data);
    ASSERT_TRUE(first);
    EXPECT_FALSE(claim_instance(data)) << "a second claim of a held folder";

    Received got;
    std::atomic<bool> ending{false};
    first->serve([&](const std::vector<std::string>& a) {
        if (ending) return false;
        got.add(a);
        return true;
    });
    // Junk on the socket is dropped and the server goes on.
    send_raw(data / "instance.sock", "not json\n");
    send_raw(data / "instance.sock", "{\"args\": [1]}\n");

    EXPECT_TRUE(forward_to_instance(data, {"/books/Novel.vanl"}, 2s));
    EXPECT_EQ(claim_or_forward(data, {}, 2s), nullptr);
    EXPECT_EQ(got.all(), (std::vector<std::vector<std::string>>{{"/books/Novel.vanl"}, {}}));

    // An application that is ending takes nothing.
    ending = true;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(forward_to_instance(data, {"x"}, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "a refusal is an answer, not a wait";
}

TEST(Instance, TheFolderPassesOnOnceItsHolderLetsGo) {
    TempDir dir{"vantrel-instance"};
    const fs::path data = dir.path() / "data";
    auto first = claim_instance(data);
    ASSERT_TRUE(first);
    // The holder ends (without serving, as while it shuts down) a little after the next start.
    std::thread ender([&] {
        std::this_thread::sleep_for(300ms);
        first.reset();
    });
    auto next = claim_or_forward(data, {"a"}, 10s);
    ender.join();
    ASSERT_TRUE(next);
    // Its socket took the place of the old one.
    Received got;
    next->serve([&](const std::vector<std::string>& a) {
        got.add(a);
        return true;
    });
    EXPECT_TRUE(forward_to_instance(data, {"b"}, 2s));
    EXPECT_EQ(got.all(), (std::vector<std::vector<std::string>>{{"b"}}));
    next.reset();
    EXPECT_FALSE(fs::exists(data / "instance.sock"));

    // Nobody holds the folder: nothing to hand over to, and claiming works.
    EXPECT_FALSE(forward_to_instance(data, {"c"}, 200ms));
    EXPECT_TRUE(claim_or_forward(data, {"c"}, 1s));
}

TEST(Instance, AFolderTooDeepForASocketAddressStillWorks) {
    TempDir dir{"vantrel-instance"};
    fs::path data = dir.path();
    while (data.native().size() < 150) data /= "a-rather-long-folder-name";
    auto first = claim_instance(data);
    ASSERT_TRUE(first);
    Received got;
    first->serve([&](const std::vector<std::string>& a) {
        got.add(a);
        return true;
    });
    EXPECT_TRUE(forward_to_instance(data, {"deep"}, 2s));
    EXPECT_EQ(got.all(), (std::vector<std::vector<std::string>>{{"deep"}}));
}

TEST(Instance, AStartThatNobodyAnswersFails) {
    TempDir dir{"vantrel-instance"};
    const fs::path data = dir.path() / "data";
    auto first = claim_instance(data);
    ASSERT_TRUE(first);
    // Held but never served: the later start gives up with an error instead of waiting forever.
    EXPECT_THROW(claim_or_forward(data, {}, 800ms), PlatformError);
}
