// The whole-file read (regular files only) and the folder lock that keeps writers apart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "temp_dir.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace fs = std::filesystem;
using vantrel::test_support::TempDir;
namespace uio = vantrel::util_io;

TEST(ReadWholeFile, ReadsRegularFilesAndRefusesEverythingElseAtOnce) {
    TempDir dir;
    std::ofstream(dir.path() / "text.md", std::ios::binary) << std::string("one\0two", 7);
    std::ofstream(dir.path() / "empty.md");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.md").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder.md");
    fs::create_symlink(dir.path() / "text.md", dir.path() / "link.md");

    EXPECT_EQ(uio::read_whole_file(dir.path() / "text.md"), std::string("one\0two", 7));
    EXPECT_EQ(uio::read_whole_file(dir.path() / "link.md"), std::string("one\0two", 7));
    EXPECT_EQ(uio::read_whole_file(dir.path() / "empty.md"), "");
    struct Case {
        const char* name;
        int errno_value;
        const char* text;
    };
    const Case refused[] = {
        {"pipe.md", EINVAL, "not a regular file"},
        {"folder.md", EISDIR, "Is a directory"},
        {"missing.md", ENOENT, "No such file or directory"},
    };
    for (const auto& c : refused) {
        try {
            uio::read_whole_file(dir.path() / c.name);
            ADD_FAILURE() << c.name << " was read";
        } catch (const uio::ReadFileError& e) {
            EXPECT_EQ(e.os_errno(), c.errno_value) << c.name;
            EXPECT_STREQ(e.what(), c.text) << c.name;
        }
        std::error_code ec;
        EXPECT_FALSE(uio::read_whole_file(dir.path() / c.name, ec)) << c.name;
        EXPECT_EQ(ec.value(), c.errno_value) << c.name;
    }
}

TEST(FolderLock, ASecondProcessWaitsUntilTheFirstLetsGo) {
    TempDir dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other process: takes the lock, says so, and writes its file only later.
        {
            uio::FolderLock lock(dir.path());
            char c = lock.held() ? 'y' : 'n';
            (void)::write(ready[1], &c, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::ofstream(dir.path() / "written-by-child") << "x";
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, 'y');
    {
        uio::FolderLock lock(dir.path());
        EXPECT_TRUE(lock.held());
        // Held only once the child let go, so its file is already there.
        EXPECT_TRUE(fs::exists(dir.path() / "written-by-child"));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FolderLock, AFolderThatCannotBeOpenedIsNotLocked) {
    TempDir dir;
    uio::FolderLock lock(dir.path() / "missing");
    EXPECT_FALSE(lock.held());
}
