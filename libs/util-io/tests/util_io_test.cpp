/*
 * Checks the timestamp text, the content hash, the write that replaces a file by renaming a
 * temporary one over it, and the sweep that clears temporaries left by interrupted writes. The
 * write tests judge the result from outside: by the target's bytes and mode, and by the names left
 * beside it. Temporary names end in a number from a counter that writes to different folders
 * share, so a test that predicts a name first asks next_counter and must let no other atomic_write
 * come between. The umask belongs to the whole process too, so tests that change it restore it
 * before checking.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/util_io/util_io.hpp"

using namespace vantrel::util_io;
namespace fs = std::filesystem;
using vantrel::test_support::FileSizeLimit;
using vantrel::test_support::read_file;
using vantrel::test_support::write_file;

namespace {


// Lists direct entries only, hidden ones included, so a forgotten ".~" file shows up when the set
// is compared with the expected names. Subfolders appear by name and are not entered.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// The counter value the next atomic_write will use: a write seen while its bytes are on their way
// to the disk shows its temporary name, and the write uses up that one number.
std::uint64_t next_counter() {
    vantrel::test_support::TempDir probe;
    FolderLock lock(probe.path());
    std::string temp;
    atomic_write_in(lock, probe / "probe", "x", std::nullopt, [&] {
        for (const std::string& name : names_in(probe.path()))
            if (name.starts_with(".~probe.")) temp = name;
    });
    if (temp.empty()) {
        // A fatal assertion cannot be used here because it returns without a value, so the failure
        // is recorded and 0 lets the calling test run on to its end, already marked as failed.
        ADD_FAILURE() << "the write showed no temporary file";
        return 0;
    }
    // The digits after the last dot are the number this probe used: ".~probe.41" gives 41, and the
    // caller gets 42.
    return std::stoull(temp.substr(temp.rfind('.') + 1)) + 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Timestamps and the content hash

TEST(Timestamp, FormatsUtcSecondsWithoutZone) {
    struct Case {
        std::uint64_t secs;
        const char* text;
    };
    // The pairs around leap days pin the calendar rule. 951782400 plus one day of 86400 seconds
    // moves from 29 February to 1 March 2000, while from 1 January to 1 March 2100 there are
    // 5097600 seconds, which is 59 days, 31 + 28, with no leap day.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00"},
        {86399, "1970-01-01T23:59:59"},
        {86400, "1970-01-02T00:00:00"},
        {951782400, "2000-02-29T00:00:00"},
        {951868800, "2000-03-01T00:00:00"},
        {1709164800, "2024-02-29T00:00:00"},
        {1735689599, "2024-12-31T23:59:59"},
        {4102444800, "2100-01-01T00:00:00"},
        {4107542400, "2100-03-01T00:00:00"},  // 2100 is not a leap year
        {253402300799, "9999-12-31T23:59:59"},
        {253402300800, "10000-01-01T00:00:00"},  // past 9999 every digit of the year is written
    };
    for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.secs), c.text) << c.secs;
}

TEST(Timestamp, NowHasTheFormatAndDropsTheFraction) {
    static const std::regex plain(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)");
    static const std::regex zoned(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    // The clock may pass into the next second during the call, so the seconds are read on both
    // sides and the text may match either reading.
    auto before = unix_now_secs();
    std::string now = now_timestamp();
    auto after = unix_now_secs();
    // regex_match must cover the whole string, so a trailing "Z" or a fraction such as ".123"
    // fails the plain pattern.
    EXPECT_TRUE(std::regex_match(now, plain)) << now;
    EXPECT_TRUE(now == format_timestamp(before) || now == format_timestamp(after)) << now;
    EXPECT_TRUE(std::regex_match(now_timestamp_z(), zoned));
    EXPECT_LE(unix_now_ms() / 1000, unix_now_secs());
}

TEST(ContentHash, IsLowercaseBlake3OfTheRawBytes) {
    EXPECT_EQ(content_hash(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    std::string crlf = content_hash("a\r\nb"), lf = content_hash("a\nb");
    EXPECT_NE(crlf, lf);  // no normalisation of line ends
    EXPECT_EQ(lf, content_hash(std::string("a\nb")));
    for (const std::string& h : {crlf, lf}) {
        // 32 bytes of hash written as two hex digits each; the next check also refuses upper-case
        // digits.
        EXPECT_EQ(h.size(), 64u);
        EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------------
// Temporary names

TEST(AtomicWrite, TemporaryNamesSitBesideTheTarget) {
    struct Case {
        fs::path target;
        std::uint64_t n;
        fs::path temp;
    };
    // A bare file name gets "./" as its folder. A path that ends in no usable file name, such as
    // ".." or "/", falls back to a fixed name, and a byte that is not valid UTF-8 becomes the
    // three bytes of U+FFFD, so the temporary name is valid text even when the target's is not.
    const Case cases[] = {
        {"/project/chapter-01.md", 0, "/project/.~chapter-01.md.0"},
        {"/project/sub/notes", 42, "/project/sub/.~notes.42"},
        {"notes.md", 7, "./.~notes.md.7"},
        {"/project/..", 3, "/project/.~vantrel_tmp.3"},
        {"/", 1, "/.~vantrel_tmp.1"},
        {"/project/bad\xFF.md", 5, "/project/.~bad\xEF\xBF\xBD.md.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(temp_path_for(c.target, c.n), c.temp) << c.target;
}

TEST(AtomicWrite, EveryCallUsesUpOneNumberAndNamesTheTargetOnCreateFailure) {
    vantrel::test_support::TempDir dir;
    std::uint64_t n = next_counter();
    fs::path target = dir / "missing" / "chapter.md";
    try {
        atomic_write(target, "text");
        FAIL() << "expected a failure";
    } catch (const AtomicWriteError& e) {
        // The step that fails is creating the temporary file in a folder that does not exist, yet
        // the error carries the target's path, the one the caller knows.
        EXPECT_EQ(e.path(), target.string());
        EXPECT_EQ(std::string(e.what()), "I/O error writing " + target.string() + ": No such file or directory");
        EXPECT_EQ(e.os_errno(), ENOENT);
    }
    EXPECT_FALSE(fs::exists(dir / "missing"));  // no folder is created
    // The failed call used up its number.
    EXPECT_EQ(next_counter(), n + 2);
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(AtomicWrite, ReplacesContentKeepsModeAndWritesEmptyFiles) {
    vantrel::test_support::TempDir dir;
    fs::path target = dir / "chapter.md";
    atomic_write(target, "first version");
    EXPECT_EQ(read_file(target), "first version");
    ::chmod(target.c_str(), 0640);
    atomic_write(target, "second");
    EXPECT_EQ(read_file(target), "second");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The rename puts a new file in place of the old one, so the old bits survive only because the
    // write copies them over. 0640 differs from the 0644 a new file would get under the common
    // umask 022, so a lost mode would show.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    atomic_write(target, "");
    EXPECT_TRUE(fs::exists(target));
    // The new content is shorter than the old, so a size of 0 also shows that nothing of "second"
    // stayed behind.
    EXPECT_EQ(fs::file_size(target), 0u);
    // Nothing but the target is left in the folder.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"chapter.md"}));
    // Bytes are written exactly, including NUL and invalid UTF-8.
    std::string binary("a\0b\xFF\r\n", 6);
    atomic_write(target, binary);
    EXPECT_EQ(read_file(target), binary);
}

TEST(AtomicWrite, NewFilesFollowTheUmask) {
    vantrel::test_support::TempDir dir;
    mode_t old = ::umask(077);
    atomic_write(dir / "private.md", "x");
    ::umask(022);
    atomic_write(dir / "shared.md", "x");
    ::umask(old);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "private.md").c_str(), &st), 0);
    // New files start from 0666 less the umask: 077 leaves 0600, and 022 leaves 0644 for the
    // second file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "shared.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(AtomicWrite, AGivenModeIsANewFilesWhateverTheUmaskAndAnExistingFileKeepsItsModeAndOwner) {
    vantrel::test_support::TempDir dir;
    const mode_t old = ::umask(022);
    // Under umask 022 a file without a given mode would come out as 0644, so finding 0600 shows
    // that the argument was used.
    atomic_write(dir / "token", "secret", 0600);
    ::umask(old);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ::chmod((dir / "token").c_str(), 0640);
    const bool root = ::geteuid() == 0;
    // Only root can hand the file to someone else; then the next write must leave it theirs.
    if (root) {
        ASSERT_EQ(::chown((dir / "token").c_str(), 4321, 4322), 0);
    }
    // The mode argument counts only when the file is created. Here the file already exists with
    // 0640, so 0600 is ignored and the existing bits stay.
    atomic_write(dir / "token", "again", 0600);
    EXPECT_EQ(read_file(dir / "token"), "again");
    ASSERT_EQ(::stat((dir / "token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
        // The form without a mode must hand the owner on as well: the replacement is created by
        // root and would otherwise belong to root after the rename.
        atomic_write(dir / "token", "plain write");
        ASSERT_EQ(::stat((dir / "token").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4321u);
    }
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"token"}));
}

// Whatever step fails, the target keeps its old bytes, the error names the target and the
// temporary file is gone: a write cut short on a full disk must not keep the room it took.
TEST(AtomicWrite, AFailedWriteKeepsTheTargetNamesItAndRemovesItsTemporaryFile) {
    struct Case {
        const char* what;
        std::size_t size;  // of the new bytes
        bool folder_target;
        int os_errno;
    };
    // The two cases fail at different steps. 600 << 10 is 614400 bytes against a limit of 307200,
    // so the write itself stops with EFBIG. 100 bytes fit under the limit, so that case gets as
    // far as the rename, which cannot put a file over a folder.
    const Case cases[] = {
        // The disk fills half-way through the bytes.
        {"write cut short", 600 << 10, false, EFBIG},
        // A folder with content cannot be replaced by a file: the rename fails after the write.
        {"rename refused", 100, true, EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vantrel::test_support::TempDir dir;
        fs::path target = dir / "Big.md";
        if (c.folder_target) {
            fs::create_directory(target);
            // The file inside lets the last check show that the folder came through the refused
            // rename with its content.
            write_file(target / "inside.txt", "kept");
        } else {
            write_file(target, "old body");
        }
        const std::set<std::string> before = names_in(dir.path());
        try {
            // Declared inside the try block so that it is destroyed before the handler and the
            // checks after it run.
            FileSizeLimit limit(300 << 10);
            atomic_write(target, std::string(c.size, 'x'));
            ADD_FAILURE() << "expected a failure";
        } catch (const AtomicWriteError& e) {
            EXPECT_EQ(e.path(), target.string());
            EXPECT_EQ(std::string(e.what()), "I/O error writing " + target.string() + ": " + std::strerror(c.os_errno));
            EXPECT_EQ(e.os_errno(), c.os_errno);
        }
        // The same names as before the write means that the temporary file is gone and the target
        // is still there.
        EXPECT_EQ(names_in(dir.path()), before);
        EXPECT_EQ(read_file(c.folder_target ? target / "inside.txt" : target), c.folder_target ? "kept" : "old body");
    }
}

TEST(AtomicWrite, LeftoverTemporaryFilesAreNeitherFollowedNorOverwritten) {
    vantrel::test_support::TempDir dir;
    fs::path target = dir / "chapter.md";
    fs::path victim = dir / "victim.txt";
    write_file(victim, "must not change");
    std::uint64_t n = next_counter();
    // The next two numbers are taken: one by a leftover file, one by a link planted to redirect the write.
    write_file(dir / (".~chapter.md." + std::to_string(n)), "leftover");
    fs::create_symlink(victim, dir / (".~chapter.md." + std::to_string(n + 1)));
    // The write must step over both taken names. If n is 10, ".~chapter.md.10" is a file and
    // ".~chapter.md.11" a link, so the bytes go to ".~chapter.md.12", which is then renamed to the
    // target. Opening the link instead of refusing it would overwrite victim.txt.
    atomic_write(target, "body");
    EXPECT_EQ(read_file(target), "body");
    EXPECT_EQ(read_file(victim), "must not change");
    EXPECT_EQ(read_file(dir / (".~chapter.md." + std::to_string(n))), "leftover");
    EXPECT_TRUE(fs::is_symlink(dir / (".~chapter.md." + std::to_string(n + 1))));
    EXPECT_FALSE(fs::exists(dir / (".~chapter.md." + std::to_string(n + 2))));  // renamed away
}

TEST(AtomicWrite, ConcurrentWritersOfOneTargetLeaveOneCompleteVersion) {
    vantrel::test_support::TempDir dir;
    fs::path target = dir / "shared.json";
    std::vector<std::string> versions;
    // Each version has its own length, from 50000 to 57000 bytes, and consists of one letter, so a
    // truncated or mixed result equals none of them.
    for (int t = 0; t < 8; ++t) versions.push_back(std::string(50000 + 1000 * t, static_cast<char>('a' + t)));
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while the threads run; the versions and
    // the target are shared, and the threads only read them.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) atomic_write(target, versions[static_cast<std::size_t>(t)]);
        });
    for (auto& th : threads) th.join();
    std::string got = read_file(target);
    EXPECT_NE(std::find(versions.begin(), versions.end(), got), versions.end());
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"shared.json"}));
}

// A writer killed at any moment leaves the target holding one complete version, never a mixture
// or a truncated file.
TEST(AtomicWrite, KilledWriterNeverLeavesATornTarget) {
    vantrel::test_support::TempDir dir;
    fs::path target = dir / "manuscript.md";
    // The versions differ in length, 1048576 against 786432 bytes, and in their characters, so a
    // mixture of both or a cut-off copy matches neither.
    const std::string a(1 << 20, 'a');
    std::string b(768 << 10, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('0' + i % 10);
    // The target must hold a complete version before the first round, since a child killed early
    // may not have replaced anything yet.
    atomic_write(target, a);

    std::mt19937 rng(12345);
    // Delays of up to 30 ms spread the kills over different moments of the write. The fixed seed
    // repeats the same delays on each run, though not the exact point the child has reached.
    std::uniform_int_distribution<int> delay_us(0, 30000);
    int seen_a = 0, seen_b = 0;
    for (int round = 0; round < 200; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child never leaves this loop by itself, so it cannot go on into the parent's
            // test code. It begins with b, and a failed write ends it through _exit with status 3,
            // which the parent's WIFSIGNALED check reports.
            for (unsigned i = 0;; ++i) {
                try {
                    atomic_write(target, (i % 2) ? a : b);
                } catch (...) {
                    ::_exit(3);
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        // Waiting for the child before reading makes sure that the killed writer can no longer
        // touch the target.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself in round " << round;
        std::string got = read_file(target);
        ASSERT_TRUE(got == a || got == b) << "round " << round << ": torn target of " << got.size() << " bytes";
        (got == a ? seen_a : seen_b)++;
        // Clear the killed writer's temporary file.
        for (auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().starts_with(".~")) fs::remove(e.path());
    }
    EXPECT_GT(seen_a + seen_b, 0);
}

TEST(LeftoverTemporaries, OnlyTheProgramsOwnTemporaryNamesAreLeftovers) {
    struct Case {
        const char* name;
        bool own;
    };
    // An own name needs a non-empty part between ".~" and its ending. The endings accepted here
    // are a dot with digits, ".restore-" with two numbers, and the dated backup zip. ".~.5" has
    // nothing in between, ".~Chapter.md." has no digits, and "restore-x-2" has a letter where a
    // number belongs.
    for (const Case c : {Case{".~Chapter.md.3", true}, Case{".~manifest-ABCDEFGH.json.12", true},
                         Case{".~vantrel_tmp.0", true}, Case{".~Chapter.md.restore-4711-2", true},
                         Case{".~backup-20261217T101010Z.zip", true}, Case{".~lock.Notes.odt#", false},
                         Case{".~Chapter.md", false}, Case{".~Chapter.md.", false}, Case{".~.5", false},
                         Case{"Chapter.md.3", false}, Case{".~Chapter.md.restore-x-2", false}, Case{".~", false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_own_leftover_name(c.name), c.own);
        // Reads as "own implies temporary": a leftover the sweep may take must also count as a
        // temporary name. For names that are not own, nothing is claimed.
        EXPECT_TRUE(is_temporary_name(c.name) || !c.own);
    }
}

TEST(LeftoverTemporaries, TheSweepReachesEveryFolderAndTakesOnlyOldLeftovers) {
    vantrel::test_support::TempDir dir{"vantrel-sweep-deep"};
    const fs::path project = dir.path() / "project";
    const fs::path deep = project / "Manuscript" / "Part" / "Scenes";
    fs::create_directories(deep);
    fs::create_directories(project / ".vantrel" / "snapshots");
    fs::create_directories(project / "Trash");
    // A folder whose name reads as a leftover is a folder: entered, never deleted.
    fs::create_directories(project / ".~Part.md.4");
    // One leftover lies in each kind of place the walk must reach: the project's top, a deep
    // folder, a hidden folder, the trash and a folder that itself has a leftover's name.
    const std::vector<fs::path> old_ones = {project / ".~project.json.1", deep / ".~Scene.md.7",
                                            project / ".vantrel" / "snapshots" / ".~manifest-X.json.2",
                                            project / "Trash" / ".~Gone.md.restore-12-3",
                                            project / ".~Part.md.4" / ".~Inner.md.5"};
    for (const fs::path& p : old_ones) write_file(p, "left by a write cut short");
    const std::vector<fs::path> kept = {deep / "Scene.md", deep / ".~lock.Scene.odt#", project / ".~Chapter.md"};
    for (const fs::path& p : kept) write_file(p, "kept");
    // The cut-off is one hour ago. The old leftovers are dated one minute before it, 61 minutes
    // old, and the young one a minute after it, 59 minutes old, so age alone decides between them.
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const fs::path& p : old_ones) fs::last_write_time(p, when - std::chrono::minutes(1));
    // Written after the cut-off: a live writer may still be filling it.
    const fs::path young = deep / ".~Live.md.9";
    write_file(young, "being written");
    // Set after the write, because writing the file would move its time to now again.
    fs::last_write_time(young, when + std::chrono::minutes(1));

    // The return value counts the files removed, five here; the folder named like a leftover is
    // not among them.
    EXPECT_EQ(sweep_leftover_temporaries(project, when), old_ones.size());
    for (const fs::path& p : old_ones) EXPECT_FALSE(fs::exists(p)) << p;
    for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::is_directory(project / ".~Part.md.4"));
    // A root that does not exist is not an error: the sweep reports that nothing was removed.
    EXPECT_EQ(sweep_leftover_temporaries(dir.path() / "no such folder", when), 0u);
}

TEST(LeftoverTemporaries, TheSweepLeavesLinksAndTheirTargetsAlone) {
    vantrel::test_support::TempDir dir{"vantrel-sweep"};
    const fs::path outside = dir.path() / "outside";
    const fs::path project = dir.path() / "project";
    fs::create_directories(outside);
    fs::create_directories(project);
    write_file(outside / ".~Chapter.md.1", "not in the project");
    // This link leads out of the project to a folder that holds a leftover-style name; a walk that
    // followed it would delete a file elsewhere.
    fs::create_directory_symlink(outside, project / "linked");
    fs::create_symlink(outside / ".~Chapter.md.1", project / ".~Link.md.2");
    // The cut-off lies in the future, so the files here count as old enough and only the treatment
    // of links can keep them.
    const auto later = fs::file_time_type::clock::now() + std::chrono::hours(1);
    EXPECT_EQ(sweep_leftover_temporaries(project, later), 0u);
    EXPECT_TRUE(fs::exists(outside / ".~Chapter.md.1"));
    // is_symlink looks at the link itself, so this shows that the link was kept although its own
    // name reads as a leftover.
    EXPECT_TRUE(fs::is_symlink(project / ".~Link.md.2"));
}
