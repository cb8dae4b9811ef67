// A restore of a backup over the open project, killed (SIGKILL) in the middle by a real kill of
// the driver process: the project is left wholly as it was or wholly the backup, never a mix.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "driver_process.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"

using nlohmann::json;
namespace fs = std::filesystem;
using vantrel::test_support::read_file;

namespace {
void write_kill_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    vantrel::test_support::write_file(p, bytes);
}
}  // namespace

namespace {

constexpr int kChapters = 120;

std::string chapter_id(int i) {
    std::string n = std::to_string(i);
    return "01J9ZQ4V7C2D8K3M5N6P7R" + std::string(4 - n.size(), '0') + n;
}

// A chapter of some 40 KB, so that unpacking the backup takes a while.
std::string chapter(int i, const std::string& version) {
    std::string body;
    for (int line = 0; body.size() < 40'000; ++line)
        body += version + " text of chapter " + std::to_string(i) + ", line " + std::to_string(line) + ".\n";
    return "---\nid: " + chapter_id(i) + "\ntitle: Chapter " + std::to_string(i) + "\n---\n" + body;
}

fs::path chapter_path(const fs::path& root, int i) { return root / ("Chapter " + std::to_string(i) + ".md"); }

void write_project_version(const fs::path& root, const std::string& version) {
    for (int i = 0; i < kChapters; ++i) write_kill_file(chapter_path(root, i), chapter(i, version));
}

// How many chapters hold `version`; every chapter must hold one of the two.
int count_holding(const fs::path& root, const std::string& version, const std::string& other) {
    int n = 0;
    for (int i = 0; i < kChapters; ++i) {
        const std::string text = read_file(chapter_path(root, i));
        if (text == chapter(i, version)) ++n;
        else EXPECT_EQ(text, chapter(i, other)) << "chapter " << i << " is neither version";
    }
    return n;
}

// A sign that the restore is under way: its folder beside the project, or a file it is filling
// inside the project.
bool restore_under_way(const fs::path& root) {
    std::error_code ec;
    for (fs::directory_iterator it(root.parent_path(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(".~" + root.filename().string() + ".restore-")) return true;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().find(".restore-") != std::string::npos) return true;
    return false;
}

// The chapters' files as they are now (a restore puts new files in their place).
std::vector<ino_t> chapter_files(const fs::path& root) {
    std::vector<ino_t> out;
    for (int i = 0; i < kChapters; ++i) {
        struct stat st{};
        out.push_back(::stat(chapter_path(root, i).c_str(), &st) == 0 ? st.st_ino : 0);
    }
    return out;
}

bool a_chapter_replaced(const fs::path& root, const std::vector<ino_t>& before) {
    for (int i = 0; i < kChapters; ++i) {
        struct stat st{};
        if (::stat(chapter_path(root, i).c_str(), &st) == 0 && st.st_ino != before[static_cast<std::size_t>(i)]) return true;
    }
    return false;
}

json open_cmd(const fs::path& root) { return {{"cmd", "open_project_cmd"}, {"args", {{"path", root.string()}}}}; }

json restore_cmd(const fs::path& zip, const fs::path& root) {
    return {{"cmd", "restore_backup_cmd"}, {"args", {{"args", {{"zip_path", zip.string()}, {"destination", root.string()}}}}}};
}

}  // namespace

TEST(RestoreKill, AKilledRestoreLeavesTheProjectWhollyOldOrWhollyTheBackup) {
    ASSERT_TRUE(fs::exists(vantrel::test_support::invoke_path())) << vantrel::test_support::invoke_path() << " is not built";
    vantrel::test_support::TempDir dir{"vantrel-restore-kill"};
    const fs::path data = dir / "data";
    const fs::path root = dir / "Novel.vantrel";
    write_kill_file(root / "settings.json", R"({"version":2,"name":"Novel"})");
    write_kill_file(root / "project.json", R"({"nodes":[]})");
    write_project_version(root, "Backup");

    // The backup, made by the application itself.
    fs::path zip;
    {
        vantrel::test_support::DriverProcess d(data, dir.path(), "backup",
                                               {open_cmd(root), {{"cmd", "run_backup_cmd"}, {"args", {{"label", "Old"}}}}});
        auto answers = d.wait();
        ASSERT_EQ(answers.size(), 2u);
        ASSERT_TRUE(answers[1].contains("ok")) << answers[1].dump();
        zip = dir / "Vantrel backups" / "Novel" / answers[1]["ok"]["filename"].get<std::string>();
        ASSERT_TRUE(fs::exists(zip)) << zip;
    }
    write_project_version(root, "Present");

    // Killed at the first sign of the restore (and a little later), or as soon as the first
    // chapter's file is replaced.
    struct Round {
        bool at_first_replaced;
        int delay_ms;
    };
    int killed_before = 0, killed_after = 0, round = 0;
    for (Round r : {Round{false, 0}, Round{false, 3}, Round{false, 20}, Round{true, 0}, Round{true, 0}, Round{true, 0}}) {
        const std::vector<ino_t> before = chapter_files(root);
        vantrel::test_support::DriverProcess d(data, dir.path(), "restore-" + std::to_string(round++),
                                               {open_cmd(root), restore_cmd(zip, root), {{"sleep_ms", 120000}}});
        ASSERT_TRUE(d.started());
        auto sign = [&] { return r.at_first_replaced ? a_chapter_replaced(root, before) : restore_under_way(root); };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (!sign() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        ASSERT_TRUE(sign()) << "the restore never started";
        if (r.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
        ::kill(d.pid(), SIGKILL);
        d.wait();

        const int restored = count_holding(root, "Backup", "Present");
        EXPECT_TRUE(restored == 0 || restored == kChapters)
            << "round " << round << ": " << restored << " of " << kChapters << " chapters restored";
        if (restored == kChapters) {
            ++killed_after;
            write_project_version(root, "Present");
        } else {
            ++killed_before;
        }
        EXPECT_EQ(read_file(root / "settings.json"), R"({"version":2,"name":"Novel"})");
    }
    std::printf("killed before the swap %d times, after it %d times\n", killed_before, killed_after);

    // A restore left to finish puts the whole backup in place and clears what the killed ones left.
    vantrel::test_support::DriverProcess d(data, dir.path(), "restore-whole", {open_cmd(root), restore_cmd(zip, root)});
    auto answers = d.wait();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[1].contains("ok")) << answers[1].dump();
    EXPECT_EQ(count_holding(root, "Backup", "Present"), kChapters);
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".~Novel.vantrel.")) << e.path();
}
