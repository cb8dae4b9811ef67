// The read-aloud folder, the rule for the files a join may take, and the join into a destination.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/util_io/util_io.hpp"
#include "vantrel/wav/parts.hpp"
#include "vantrel/wav/wav.hpp"

using namespace vantrel::wav;
using vantrel::test_support::read_file;
using vantrel::test_support::TempDir;
using vantrel::test_support::write_file;
namespace fs = std::filesystem;

namespace {

// Sets an environment variable for one scope (unset when `value` is none), putting it back after.
class ScopedEnv {
public:
    // The old value is copied into a string because the pointer from getenv may not survive the
    // setenv below. The name is kept as a bare pointer, so it must outlive the object; the tests
    // pass literals.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* v = std::getenv(name)) before_ = v;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // A variable that was unset before is unset again, not left as an empty string.
    ~ScopedEnv() {
        if (before_) ::setenv(name_, before_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> before_;
};

}  // namespace

// Runs the folder choice under different pairs of the two variables and checks both the path
// answered and the mode of the folder on disk.
TEST(ReadAloudFolder, CacheVariablesChooseTheFolderWhichIsMadePrivate) {
    TempDir dir{"vantrel-read-aloud-dir"};
    const std::string cache = (dir / "cache").string();
    const std::string home = (dir / "home").string();
    struct Case {
        const char* name;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::optional<fs::path> folder;
    };
    const Case cases[] = {
        {"the cache variable", cache, home, dir / "cache" / "com.vantrel.app" / "read-aloud"},
        {"a relative cache variable falls back to the home folder", "rel/cache", home,
         dir / "home" / ".cache" / "com.vantrel.app" / "read-aloud"},
        {"no cache variable", std::nullopt, home, dir / "home" / ".cache" / "com.vantrel.app" / "read-aloud"},
        {"neither variable absolute", "rel", "also-rel", std::nullopt},
        {"neither variable", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both guards live for one pass of the loop, so the real environment is back before the
        // next case, also when continue leaves early.
        ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
        ScopedEnv h("HOME", c.home);
        const auto folder = read_aloud_dir();
        EXPECT_EQ(folder, c.folder);
        if (!folder) continue;
        struct stat st {};
        ASSERT_EQ(::stat(folder->c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask drops the file type bits, leaving the permission bits to compare with 0700.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

// Builds one folder holding a plain file, a link, a directory and a subfolder, so that the refused
// paths fail for different reasons.
TEST(ReadAloudFolder, OnlyPlainWavFilesDirectlyInTheFolderArePartsAJoinMayTake) {
    TempDir dir{"vantrel-read-aloud-parts"};
    const fs::path folder = dir / "read-aloud";
    fs::create_directories(folder / "sub");
    write_file(folder / "one.wav", "x");
    write_file(dir / "outside.wav", "x");
    // The target is itself a regular .wav file, so only the link can be the cause of the refusal.
    fs::create_symlink(dir / "outside.wav", folder / "link.wav");
    fs::create_directory(folder / "dir.wav");
    // The rule compares against a resolved folder, so the test must resolve it too; otherwise a
    // link in the temporary path would refuse even the good parts.
    const fs::path real = fs::canonical(folder);
    struct Case {
        fs::path part;
        bool taken;
    };
    const Case cases[] = {
        {folder / "one.wav", true},
        {folder / "not-yet.wav", true},           // a part the page has still to write
        {folder / "sub" / ".." / "one.wav", true},  // its folder resolves to the read-aloud folder
        {folder / ".wav", false},
        {folder / "notes.txt", false},
        {folder / "sub" / "deep.wav", false},
        {dir / "outside.wav", false},
        {folder / "link.wav", false},  // reached through a link
        {folder / "dir.wav", false},   // not a regular file
        {folder / "missing" / "x.wav", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_read_aloud_part(c.part.string(), real), c.taken) << c.part;
}

// Checks a good join against the in-memory one, then three failures: a part that is missing, a
// folder that cannot be made, and an empty list.
TEST(ReadAloudJoin, PartsAreJoinedIntoTheDestinationAndFailuresSayWhich) {
    TempDir dir{"vantrel-read-aloud-join"};
    // Different lengths and signs make a swapped order show up: samples of 3276 in the first part,
    // -3276 in the second.
    const std::string a = encode_wav(std::vector<float>(10, 0.1f), 22050);
    const std::string b = encode_wav(std::vector<float>(20, -0.1f), 22050);
    write_file(dir / "a.wav", a);
    write_file(dir / "b.wav", b);
    const std::vector<std::string> parts = {(dir / "a.wav").string(), (dir / "b.wav").string()};

    const fs::path dest = dir / "new" / "folder" / "out.wav";  // its folder is made
    join_wav_files(parts, dest);
    // Expects 13334 bytes: a 44-byte header, 20 bytes of samples, 13230 of silence and 40 of
    // samples.
    EXPECT_EQ(read_file(dest), join_wav_parts({a, b}));

    const std::string missing = (dir / "gone.wav").string();
    try {
        // The good part comes first, so the error has to name the second one and not merely the
        // first in the list.
        join_wav_files({parts[0], missing}, dir / "other.wav");
        ADD_FAILURE() << "joined a part that is not there";
    } catch (const WavError& e) {
        EXPECT_EQ(e.kind(), WavError::Kind::Io);
        EXPECT_TRUE(std::string(e.what()).starts_with(missing + ": ")) << e.what();
    }
    // Reading fails before the write is reached, so no partial destination may appear.
    EXPECT_FALSE(fs::exists(dir / "other.wav"));

    // A regular file sits where a directory is needed, so creating the folder fails whatever the
    // user's permissions are.
    write_file(dir / "taken", "a file where the folder would go");
    try {
        join_wav_files(parts, dir / "taken" / "out.wav");
        ADD_FAILURE() << "wrote below a file";
    } catch (const WavError& e) {
        EXPECT_EQ(e.kind(), WavError::Kind::Io);
    }
    // With no parts the loop reads nothing, and the error comes from join_wav_parts.
    EXPECT_THROW(join_wav_files({}, dir / "empty.wav"), WavError);
}

// Runs success, no destination, a missing part and an unwritable destination through the same
// checks, since deletion must not depend on the outcome.
TEST(ReadAloudJoin, ThePartsAreDeletedWhateverTheJoinComesTo) {
    TempDir dir{"vantrel-read-aloud-consume"};
    const std::string a = encode_wav(std::vector<float>(10, 0.1f), 22050);
    const std::string b = encode_wav(std::vector<float>(20, -0.1f), 22050);
    write_file(dir / "taken", "a file where the folder would go");
    struct Case {
        const char* what;
        bool missing_part;
        std::optional<fs::path> dest;
        bool joined;  // else the join fails (or, without a destination, is not made)
    };
    const Case cases[] = {
        {"joined", false, dir / "out" / "joined.wav", true},
        {"no destination", false, std::nullopt, false},
        {"a part not there", true, dir / "out" / "short.wav", false},
        {"a destination that cannot be written", false, dir / "taken" / "out.wav", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Written afresh for each case, because the case before has deleted them.
        write_file(dir / "a.wav", a);
        write_file(dir / "b.wav", b);
        std::vector<std::string> parts = {(dir / "a.wav").string(), (dir / "b.wav").string()};
        // Added last, so the two real parts are already read when the join fails, and their
        // deletion can still be checked.
        if (c.missing_part) parts.push_back((dir / "gone.wav").string());
        bool failed = false;
        try {
            consume_wav_parts(parts, c.dest);
        } catch (const WavError&) {
            failed = true;
        }
        // Without a destination nothing is joined, yet that is no failure: the expected value is
        // false there, and true only when a destination was given and the join could not be made.
        EXPECT_EQ(failed, c.dest && !c.joined);
        EXPECT_FALSE(fs::exists(dir / "a.wav"));
        EXPECT_FALSE(fs::exists(dir / "b.wav"));
        if (c.joined) EXPECT_EQ(read_file(*c.dest), join_wav_parts({a, b}));
        else if (c.dest) EXPECT_FALSE(fs::exists(*c.dest));
    }
}
