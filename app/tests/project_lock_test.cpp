// One project is open in one installation at a time: a process of another owner (another
// application data folder, another user) is refused with the holder named, and the lock goes
// with the holder, however it ends.
#include <gtest/gtest.h>

#include <csignal>

#include "dispatch.hpp"
#include "driver_process.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/command_api/project_ops.hpp"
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
