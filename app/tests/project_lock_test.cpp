// One project is open in one installation at a time: a process of another owner (another
// application data folder, another user) is refused with the holder named, and the lock goes
// with the holder, however it ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "dispatch.hpp"
#include "driver_process.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/command_api/project_ops.hpp"
#include "vantrel/project_lifecycle/project_lock.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/project_manager/settings.hpp"

using namespace vantrel;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

void make_project(const fs::path& root, const std::string& name) {
    fs::create_directories(root);
    project_manager::save_project_layout(root, project_manager::default_project_layout());
    project_manager::save_settings(root, project_manager::new_project_settings(name));
}

json open_in_driver(const fs::path& data_home, const fs::path& work, const std::string& name, const fs::path& root) {
    test_support::DriverProcess driver(data_home, work, name, {{{"cmd", "open_project_cmd"}, {"args", {{"path", root.string()}}}}});
    EXPECT_TRUE(driver.started());
    auto answers = driver.wait();
    EXPECT_TRUE(driver.exited_cleanly());
    return answers.empty() ? json() : answers.front();
}

}  // namespace

TEST(ProjectLock, AnotherInstallationIsRefusedWhileTheProjectIsOpenAndAdmittedAfter) {
    ASSERT_TRUE(fs::exists(test_support::invoke_path())) << test_support::invoke_path() << " is not built";
    test_support::TempDir dir{"vantrel-lock"};
    const fs::path book = dir.path() / "Book", other = dir.path() / "Other";
    make_project(book, "Book");
    make_project(other, "Other");
    const fs::path holder_data = dir.path() / "holder" / "com.vantrel.app";
    auto holder = app::make_application(holder_data);
    auto open = [&](const fs::path& root) { return holder->dispatcher->call("open_project_cmd", {{"path", root.string()}}); };
    ASSERT_TRUE(open(book).ok);
    // Opening it again in the same process keeps the lock.
    ASSERT_TRUE(open(book).ok);

    json refused = open_in_driver(dir.path() / "second", dir.path(), "refused", book);
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
    EXPECT_EQ(refused["err"]["kind"], "conflict");
    const std::string message = refused["err"]["message"].get<std::string>();
    EXPECT_NE(message.find("process " + std::to_string(::getpid())), std::string::npos) << message;
    EXPECT_NE(message.find(fs::weakly_canonical(holder_data).string()), std::string::npos) << message;
    // Refused before anything was written: the second installation has no cache of the project.
    EXPECT_FALSE(fs::exists(dir.path() / "second" / "com.vantrel.app" / "projects"));

    // Another project is free; once the holder moves on, the first one is free too.
    EXPECT_TRUE(open_in_driver(dir.path() / "second", dir.path(), "other", other).contains("ok"));
    ASSERT_TRUE(open(other).ok);
    json admitted = open_in_driver(dir.path() / "second", dir.path(), "admitted", book);
    EXPECT_TRUE(admitted.contains("ok")) << admitted.dump();
    command_api::stop_project_watcher(*holder->context);
}

// A holder that is killed holds nothing: the next installation opens the project.
TEST(ProjectLock, AHolderStillWritingItsNameIsWaitedFor) {
    // Another process has taken the lock and not yet written who it is.
    test_support::TempDir dir{"vantrel-lock"};
    const fs::path root = dir.path() / "Book.vantrel";
    fs::create_directories(root / ".vantrel");
    const fs::path file = project_lifecycle::project_lock_path(root);
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    std::thread late([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string text = R"({"user":"someone","host":"elsewhere","dataDir":"/data","pid":4242})" "\n";
        ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    });
    auto result = project_lifecycle::ProjectLock::acquire(root, project_lifecycle::LockOwner::current(dir.path() / "data"));
    late.join();
    ::close(fd);
    ASSERT_TRUE(std::holds_alternative<project_lifecycle::LockOwner>(result));
    EXPECT_EQ(std::get<project_lifecycle::LockOwner>(result).describe(),
              "someone on elsewhere (process 4242, data folder /data)");
}

TEST(ProjectLock, AKilledHolderLeavesTheProjectFree) {
    ASSERT_TRUE(fs::exists(test_support::invoke_path())) << test_support::invoke_path() << " is not built";
    test_support::TempDir dir{"vantrel-lock-kill"};
    const fs::path book = dir.path() / "Book";
    make_project(book, "Book");
    const fs::path lock_file = book / ".vantrel" / ".~lock";
    test_support::DriverProcess holder(dir.path() / "holder", dir.path(), "holder",
                                       {{{"cmd", "open_project_cmd"}, {"args", {{"path", book.string()}}}},
                                        {{"sleep_ms", 120000}}});
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(test_support::eventually(
        [&] { return fs::exists(lock_file) && fs::file_size(lock_file) > 0; }, std::chrono::seconds(60)));
    json refused = open_in_driver(dir.path() / "second", dir.path(), "while-held", book);
    EXPECT_TRUE(refused.contains("err")) << refused.dump();
    ::kill(holder.pid(), SIGKILL);
    holder.wait();
    json admitted = open_in_driver(dir.path() / "second", dir.path(), "after-kill", book);
    EXPECT_TRUE(admitted.contains("ok")) << admitted.dump();
}
