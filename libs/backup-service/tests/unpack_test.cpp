// Unpacking on several threads: the files are inflated and written ahead of the calling thread,
// which puts them in place in archive order. What lands in the destination, and what a damaged
// entry leaves there and reports, is what one-by-one unpacking gives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <random>

#include "temp_dir.hpp"
#include "vantrel/backup_service/zip.hpp"
#include "zip_fixtures.hpp"

using namespace vantrel::backup_service;
using namespace zip_fixtures;
namespace fs = std::filesystem;

namespace {

// Every folder and file below `root` (links and temporary files included) with, for a file, its
// mode and bytes.
std::map<std::string, std::string> listing(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st{};
        ::lstat(it->path().c_str(), &st);
        const std::string name = fs::relative(it->path(), root).generic_string();
        out[name] = S_ISDIR(st.st_mode) ? "folder" : std::to_string(st.st_mode) + ":" + slurp(it->path());
    }
    return out;
}

std::uint16_t get16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
std::uint32_t get32(const std::string& s, std::size_t at) {
    return get16(s, at) | static_cast<std::uint32_t>(get16(s, at + 2)) << 16;
}
void set32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// Where one entry's fields sit in an archive without comments.
struct EntryAt {
    std::size_t central = 0, local = 0, data = 0;
};

EntryAt find_entry(const std::string& zip, const std::string& name) {
    const std::size_t eocd = zip.size() - 22;
    std::size_t at = get32(zip, eocd + 16);
    for (std::size_t k = 0, n = get16(zip, eocd + 10); k < n; ++k) {
        const std::size_t nlen = get16(zip, at + 28);
        if (zip.compare(at + 46, nlen, name) == 0) {
            EntryAt e{at, get32(zip, at + 42), 0};
            e.data = e.local + 30 + get16(zip, e.local + 26) + get16(zip, e.local + 28);
            return e;
        }
        at += 46 + nlen + get16(zip, at + 30) + get16(zip, at + 32);
    }
    ADD_FAILURE() << "no entry " << name;
    return {};
}

struct UnpackFixture : ::testing::Test {
    vantrel::test_support::TempDir tmp;
    fs::path project = tmp.path() / "Novel";
    fs::path archive = tmp.path() / "novel.zip";
    std::vector<std::string> names;  // in archive order

    UnpackFixture() {
        spit(project / "project.json", R"({"nodes":[]})");
        spit(project / "empty.md", "");
        spit(project / "Manuscript" / "Chapter 1.md", prose(80000, 1));  // inflates in several pieces
        spit(project / "Manuscript" / "Épilogue été.md", prose(300, 2));
        std::mt19937 rng(3);
        std::string noise(70000, '\0');
        for (auto& c : noise) c = static_cast<char>(rng());
        spit(project / "Research" / "photo.jpg", noise);
        for (int i = 0; i < 120; ++i)
            spit(project / "Manuscript" / ("Book " + std::to_string(i % 3)) / "Scenes" / ("scene-" + std::to_string(i) + ".md"),
                 prose(50 + 7 * static_cast<std::size_t>(i), 10 + i));
        ZipWriter writer(archive, make_entry_options(1720512303));
        walk_project(project, project, writer, nullptr);
        writer.finish();
        const std::string zip = slurp(archive);
        const std::size_t eocd = zip.size() - 22;
        std::size_t at = get32(zip, eocd + 16);
        for (std::size_t k = 0, n = get16(zip, eocd + 10); k < n; ++k) {
            names.push_back(zip.substr(at + 46, get16(zip, at + 28)));
            at += 46 + get16(zip, at + 28) + get16(zip, at + 30) + get16(zip, at + 32);
        }
    }

    // Unpacks `zip` into a new folder holding `before`; answers the error text.
    std::string unpack(const fs::path& zip, const std::string& folder, unsigned threads,
                       const std::map<std::string, std::string>& before = {}) {
        const fs::path dest = tmp.path() / folder;
        fs::create_directories(dest);
        for (const auto& [name, bytes] : before) spit(dest / name, bytes);
        ExtractLimits limits;
        limits.threads = threads;
        return error_text([&] { extract_zip(zip, dest, limits); });
    }
};

}  // namespace

TEST_F(UnpackFixture, SeveralThreadsUnpackWhatOneThreadDoes) {
    ASSERT_GT(names.size(), 120u);
    // Files already there are replaced, others kept, whether they are in a new folder or not.
    const std::map<std::string, std::string> before = {
        {"project.json", "old"}, {"Manuscript/Book 1/Scenes/scene-4.md", "old scene"}, {"Kept/notes.md", "kept"}};
    for (const auto& start : {std::map<std::string, std::string>{}, before}) {
        SCOPED_TRACE(start.empty() ? "into an empty folder" : "over files already there");
        EXPECT_EQ(unpack(archive, "one", 0, start), "<no error>");
        const auto expected = listing(tmp.path() / "one");
        EXPECT_EQ(slurp(tmp.path() / "one" / "Manuscript" / "Chapter 1.md"), slurp(project / "Manuscript" / "Chapter 1.md"));
        EXPECT_EQ(expected.count("Kept/notes.md"), !start.empty());
        for (unsigned threads : {1u, 4u, 8u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            const std::string folder = "many-" + std::to_string(threads);
            EXPECT_EQ(unpack(archive, folder, threads, start), "<no error>");
            EXPECT_EQ(listing(tmp.path() / folder), expected);
            fs::remove_all(tmp.path() / folder);
        }
        fs::remove_all(tmp.path() / "one");
    }
}

// A damaged entry first, in the middle or last: the same error, and the same files and folders
// left (those of the entries before it, no temporary file, no folder made for a later entry).
TEST_F(UnpackFixture, ADamagedEntryEndsTheUnpackingAsItDoesOnOneThread) {
    struct Damage {
        const char* what;
        std::function<void(std::string&, const EntryAt&)> apply;
    };
    const std::vector<Damage> damages = {
        {"checksum",
         [](std::string& z, const EntryAt& e) {
             set32(z, e.central + 16, get32(z, e.central + 16) ^ 1);
             set32(z, e.local + 14, get32(z, e.local + 14) ^ 1);
         }},
        {"compressed bytes", [](std::string& z, const EntryAt& e) { z[e.data + 2] = static_cast<char>(z[e.data + 2] ^ 0x55); }},
        {"declared size one short",
         [](std::string& z, const EntryAt& e) {
             set32(z, e.central + 24, get32(z, e.central + 24) - 1);
             set32(z, e.local + 22, get32(z, e.local + 22) - 1);
         }},
    };
    const std::string whole = slurp(archive);
    // Entries of several folders: the last scenes of each book come after the damaged one.
    const std::vector<std::string> damaged_names = {names.front(), "Manuscript/Book 1/Scenes/scene-61.md",
                                                    "Manuscript/Chapter 1.md", names.back()};
    for (const auto& damage : damages) {
        for (const auto& name : damaged_names) {
            SCOPED_TRACE(std::string(damage.what) + " of " + name);
            std::string zip = whole;
            damage.apply(zip, find_entry(zip, name));
            const fs::path broken = tmp.path() / "broken.zip";
            spit(broken, zip);
            const std::string one_error = unpack(broken, "one", 0);
            EXPECT_NE(one_error, "<no error>");
            const auto expected = listing(tmp.path() / "one");
            EXPECT_EQ(expected.count(name), 0u);
            EXPECT_EQ(unpack(broken, "many", 8), one_error);
            EXPECT_EQ(listing(tmp.path() / "many"), expected);
            fs::remove_all(tmp.path() / "one");
            fs::remove_all(tmp.path() / "many");
        }
    }
}
