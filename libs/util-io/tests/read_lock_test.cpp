// The whole-file read (regular files only) and the folder lock that keeps writers apart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <vector>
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
        // The same answers through a locked folder's descriptor.
        uio::FolderLock lock(dir.path());
        ec.clear();
        EXPECT_FALSE(uio::read_file_in(lock, dir.path() / c.name, ec)) << c.name;
        EXPECT_EQ(ec.value(), c.errno_value) << c.name;
        EXPECT_STREQ(uio::ReadFileError::of(ec).what(), c.text) << c.name;
    }
    uio::FolderLock lock(dir.path());
    std::error_code ec;
    auto through_link = uio::read_file_in(lock, dir.path() / "link.md", ec);
    ASSERT_TRUE(through_link);
    EXPECT_EQ(through_link->bytes, std::string("one\0two", 7));
}

// The read stops as soon as it holds as many bytes as the file had when opened; these sizes sit
// on both sides of that count and of the reader's own buffer, and a file that shows no size at all
// (as the kernel's own files do) is read to its end all the same.
TEST(ReadWholeFile, ReadsEveryByteWhateverSizeTheFileShowedWhenOpened) {
    TempDir dir;
    for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                             std::size_t{200001}}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        const fs::path file = dir.path() / ("size-" + std::to_string(size) + ".md");
        std::ofstream(file, std::ios::binary) << bytes;
        EXPECT_EQ(uio::read_whole_file(file), bytes) << size;
        uio::FolderLock lock(dir.path());
        std::error_code ec;
        auto held = uio::read_file_in(lock, file, ec);
        ASSERT_TRUE(held) << size;
        EXPECT_EQ(held->bytes, bytes) << size;
    }
    struct stat st{};
    ASSERT_EQ(::stat("/proc/self/status", &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(st.st_size, 0);
    const std::string status = uio::read_whole_file("/proc/self/status");
    EXPECT_NE(status.find("Name:"), std::string::npos);
    EXPECT_NE(status.find("VmSize:"), std::string::npos) << "read stopped early: " << status.size() << " bytes";
}

// The read that hands back the file's stamp: the stamp a separate look at the file would give,
// for a file left alone long enough, and none for one changed just now or one that cannot be read.
TEST(ReadWholeFile, TheStampedReadGivesTheSettledStampOfTheFileItRead) {
    TempDir dir;
    const fs::path old_file = dir.path() / "old.md";
    const fs::path fresh_file = dir.path() / "fresh.md";
    std::ofstream(old_file, std::ios::binary) << "written long ago";
    std::ofstream(fresh_file, std::ios::binary) << "written now";
    struct timespec times[2] = {{1'600'000'000, 123'456'789}, {1'600'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, old_file.c_str(), times, 0), 0);

    std::error_code ec;
    std::optional<uio::FileStamp> stamp;
    auto bytes = uio::read_whole_file(old_file, ec, stamp);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "written long ago");
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp, uio::settled_file_stamp(old_file));
    EXPECT_EQ(stamp->size, 16);
    EXPECT_EQ(stamp->mtime_ns, std::int64_t{1'600'000'000} * 1'000'000'000 + 123'456'789);

    bytes = uio::read_whole_file(fresh_file, ec, stamp);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "written now");
    EXPECT_FALSE(stamp);
    EXPECT_FALSE(uio::settled_file_stamp(fresh_file));

    stamp = uio::file_stamp(old_file);
    EXPECT_FALSE(uio::read_whole_file(dir.path() / "missing.md", ec, stamp));
    EXPECT_EQ(ec.value(), ENOENT);
    EXPECT_FALSE(stamp);
}

TEST(WriteInLockedFolder, ReadsAndReplacesInTheFolderThatWasLocked) {
    TempDir dir;
    fs::create_directory(dir.path() / "draft");
    std::ofstream(dir.path() / "draft" / "chapter.md") << "old";
    ::chmod((dir.path() / "draft" / "chapter.md").c_str(), 0640);
    uio::FolderLock lock(dir.path() / "draft");
    ASSERT_TRUE(lock.held());
    // The folder is moved and another put in its place after the lock was taken: the read and
    // the replace both happen in the locked folder, never in whatever its path names now.
    fs::rename(dir.path() / "draft", dir.path() / "moved");
    fs::create_directory(dir.path() / "draft");
    std::ofstream(dir.path() / "draft" / "chapter.md") << "decoy";

    std::error_code ec;
    auto read = uio::read_file_in(lock, dir.path() / "draft" / "chapter.md", ec);
    ASSERT_TRUE(read) << ec.message();
    EXPECT_EQ(read->bytes, "old");
    EXPECT_EQ(read->mode, 0640u);
    uio::atomic_write_in(lock, dir.path() / "draft" / "chapter.md", "new", read->mode);
    std::ifstream moved(dir.path() / "moved" / "chapter.md");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "new");
    std::ifstream decoy(dir.path() / "draft" / "chapter.md");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(decoy), {}), "decoy");
    struct stat st{};
    ASSERT_EQ(::stat((dir.path() / "moved" / "chapter.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path() / "moved")) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"chapter.md"}));

    // No bits to keep: a new file follows the umask.
    mode_t old_umask = ::umask(077);
    uio::atomic_write_in(lock, dir.path() / "draft" / "fresh.md", "x", std::nullopt);
    ::umask(old_umask);
    ASSERT_EQ(::stat((dir.path() / "moved" / "fresh.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteInLockedFolder, WorkBesideTheFlushRunsBeforeTheReplaceAndItsFailureLeavesTheFileAsItWas) {
    TempDir dir;
    const fs::path target = dir.path() / "chapter.md";
    std::ofstream(target, std::ios::binary) << "old";
    auto names = [&] {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) out.insert(e.path().filename().string());
        return out;
    };
    uio::FolderLock lock(dir.path());
    ASSERT_TRUE(lock.held());

    // While it runs, the new bytes sit in a temporary file beside the untouched target.
    std::string seen;
    std::size_t files_then = 0;
    uio::atomic_write_in(lock, target, "new", 0644u, [&] {
        seen = uio::read_whole_file(target);
        files_then = names().size();
    });
    EXPECT_EQ(seen, "old");
    EXPECT_EQ(files_then, 2u);
    EXPECT_EQ(uio::read_whole_file(target), "new");
    EXPECT_EQ(names(), (std::set<std::string>{"chapter.md"}));

    // A failure there replaces nothing, leaves no temporary file and reaches the caller.
    EXPECT_THROW(uio::atomic_write_in(lock, target, "newer", 0644u, [] { throw std::runtime_error("refused"); }),
                 std::runtime_error);
    EXPECT_EQ(uio::read_whole_file(target), "new");
    EXPECT_EQ(names(), (std::set<std::string>{"chapter.md"}));
}

TEST(WriteInLockedFolder, WithoutALockTheWriteTakesThePathAndReportsItsFailure) {
    TempDir dir;
    uio::FolderLock none(dir.path() / "missing");
    ASSERT_FALSE(none.held());
    fs::path target = dir.path() / "missing" / "chapter.md";
    try {
        uio::atomic_write_in(none, target, "x", 0644u);
        ADD_FAILURE() << "a write into a missing folder succeeded";
    } catch (const uio::AtomicWriteError& e) {
        EXPECT_EQ(e.os_errno(), ENOENT);
        EXPECT_EQ(fs::path(e.path()).parent_path(), dir.path() / "missing");
    }
    fs::create_directory(dir.path() / "missing");
    uio::atomic_write_in(none, target, "x", 0600u);
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(CloseInBackground, EveryDescriptorHandedOverIsClosed) {
    TempDir dir;
    std::ofstream(dir.path() / "a") << "a";
    std::vector<int> fds;
    for (int i = 0; i < 5; ++i) fds.push_back(::open((dir.path() / "a").c_str(), O_RDONLY | O_CLOEXEC));
    for (int fd : fds) ASSERT_GE(fd, 0);
    for (int fd : fds) uio::close_in_background(fd);
    // Closed by another thread: wait for it, with a bound that only a lost descriptor reaches.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto open_count = [&] {
        int n = 0;
        for (int fd : fds) n += ::fcntl(fd, F_GETFD) != -1;
        return n;
    };
    while (open_count() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(open_count(), 0);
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
