// Writing archives with the files deflated on several threads ahead of the writer: the archive's
// bytes are the very bytes of the one-entry-at-a-time writing, whatever the thread count and
// whichever files are streamed; a file that fails is reported as before and leaves nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <random>

#include "temp_dir.hpp"
#include "vantrel/backup_service/zip.hpp"
#include "zip_fixtures.hpp"

using namespace vantrel::backup_service;
using namespace zip_fixtures;
namespace fs = std::filesystem;

namespace {

// A fixed moment, so that archives written at different times compare byte for byte.
const ZipEntryOptions kOptions = make_entry_options(1720512303);

struct ZipWriterFixture : ::testing::Test {
    vantrel::test_support::TempDir tmp;
    fs::path project = tmp.path() / "Novel";

    void make_project() {
        spit(project / "project.json", R"({"nodes":[]})");
        spit(project / "empty.md", "");
        spit(project / "Manuscript" / "Chapter 1.md", prose(60000, 1));     // about 350 KB of words
        spit(project / "Manuscript" / "Épilogue été.md", prose(300, 2));   // a name that is not ASCII
        spit(project / "Research" / "photo.jpg", noise(200000, 3));        // does not compress
        spit(project / "Research" / "notes.md", prose(100000, 4));        // above the packing limits below
        for (int i = 0; i < 150; ++i) spit(project / "Scenes" / ("scene-" + std::to_string(i) + ".md"), prose(200 + i, 10 + i));
    }

    std::string write(const fs::path& dest, ZipWriterTuning tuning) {
        ZipWriter writer(dest, kOptions, tuning);
        walk_project(project, project, writer, nullptr);
        writer.finish();
        return slurp(dest);
    }
};

}  // namespace

TEST_F(ZipWriterFixture, DeflatingAheadWritesTheSameBytesAsTheOneByOneWriting) {
    make_project();
    const std::string serial = write(tmp.path() / "serial.zip", {.threads = 0});
    ASSERT_GT(serial.size(), 100000u);
    struct Case {
        const char* what;
        ZipWriterTuning tuning;
    };
    const std::vector<Case> cases = {
        {"one thread", {.threads = 1}},
        {"four threads", {.threads = 4}},
        {"eight threads, large files streamed", {.threads = 8, .max_packed_entry = 300000}},
        {"three threads, everything streamed", {.threads = 3, .max_packed_entry = 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dest = tmp.path() / "ahead.zip";
        EXPECT_TRUE(write(dest, c.tuning) == serial);
    }
    // And the outside unzip reads it, checksums included.
    const fs::path dest = tmp.path() / "check.zip";
    write(dest, {.threads = 4});
    EXPECT_EQ(std::system(("unzip -tqq '" + dest.string() + "' >/dev/null").c_str()), 0);
    const fs::path back = tmp.path() / "back";
    fs::create_directories(back);
    extract_zip(dest, back);
    EXPECT_EQ(slurp(back / "Research" / "photo.jpg"), slurp(project / "Research" / "photo.jpg"));
    EXPECT_EQ(slurp(back / "Manuscript" / "Épilogue été.md"), slurp(project / "Manuscript" / "Épilogue été.md"));
}

TEST_F(ZipWriterFixture, AFileThatGoesAfterTheWalkFailsTheArchiveWithItsSystemError) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"removed", [](const fs::path& p) { fs::remove(p); }, "I/O error: No such file or directory (os error 2)"},
        {"a pipe in its place",
         [](const fs::path& p) {
             fs::remove(p);
             ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
         },
         "I/O error: Invalid argument (os error 22)"},
    };
    for (unsigned threads : {0u, 4u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
            fs::remove_all(project);
            make_project();
            const fs::path dest = tmp.path() / "out.zip";
            spit(dest, "the archive before");
            ZipWriter writer(dest, kOptions, {.threads = threads});
            walk_project(project, project, writer, nullptr);
            c.spoil(project / "Scenes" / "scene-77.md");
            EXPECT_EQ(error_text([&] { writer.finish(); }), c.error);
            EXPECT_EQ(slurp(dest), "the archive before");
        }
    }
}
