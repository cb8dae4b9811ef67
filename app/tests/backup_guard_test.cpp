// Backups that must never lose the writer's text: the newest of two same-second backups survives
// retention, and restoring over the open project first keeps the current text as a backup.
#include <gtest/gtest.h>

#include "dispatch.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/backup_service/backup.hpp"
#include "vantrel/command_api/backup_state.hpp"
#include "vantrel/command_api/states.hpp"

using namespace vantrel;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
using test_support::read_file;

namespace {

// Creates the parent folders first, because the project root does not exist until the first of
// these writes. An existing file is overwritten, which the tests use to change a chapter after a
// backup was taken.
void spit(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    test_support::write_file(p, std::string(bytes));
}

// The project is opened by filling the shared states directly instead of running an open command.
// dir has to stay ahead of root, backups and application, since members are initialised in
// declaration order and these three use its path.
struct BackupGuard : ::testing::Test {
    test_support::TempDir dir;
    fs::path root = dir.path() / "Novel";
    fs::path backups = dir.path() / "backups";
    std::unique_ptr<app::Application> application = app::make_application(dir.path() / "appdata");

    BackupGuard() {
        spit(root / "settings.json", R"({"version":2,"name":"Novel"})");
        spit(root / "project.json", R"({"nodes":[]})");
        spit(root / "one.md", "---\ntitle: One\n---\nFirst text.\n");
        // The retention of a real project: 7 days, 4 weeks, 3 months.
        *command_api::lock_state(application->context->states.backup.target) =
            backup_service::BackupTarget{root, backups, backup_service::RetentionPolicy{7, 4, 3}};
        command_api::lock_state(application->context->states.snapshot.inner)->project_root = root;
    }
    // Goes through the dispatcher by command name, so argument parsing is exercised as well. A
    // refusal does not throw here: it comes back with ok false and the error in value.
    app::Answer call(const std::string& name, json args) { return application->dispatcher->call(name, std::move(args)); }
};

}  // namespace

TEST_F(BackupGuard, TheNewerOfTwoBackupsInOneSecondSurvivesRetention) {
    // Two runs that land in the same second (retried until they do: a run may straddle a tick).
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto first = call("run_backup_cmd", {{"label", "First"}});
        auto second = call("run_backup_cmd", {{"label", "Second"}});
        ASSERT_TRUE(first.ok && second.ok) << first.value.dump() << second.value.dump();
        // A pair with different times says nothing about the tie, so a new pair is made. Archives
        // of earlier attempts do not disturb the checks below, which look at the latest backup
        // alone.
        if (first.value["created_at"] != second.value["created_at"]) continue;

        const std::string newest = second.value["filename"];
        // Both backups belong to the same day, and retention keeps the newest of a day. With equal
        // created_at values that choice cannot rest on the recorded time alone.
        EXPECT_TRUE(fs::exists(backups / newest)) << "the archive just reported was deleted";
        auto listed = call("list_backups", json::object());
        ASSERT_TRUE(listed.ok);
        ASSERT_FALSE(listed.value.empty());
        // The list runs newest first, so the second run has to be at index 0 although its time
        // equals that of the first.
        EXPECT_EQ(listed.value[0]["filename"], newest);
        EXPECT_EQ(listed.value[0]["label"], "Second");
        return;
    }
    // Reached when 20 attempts all straddled a tick. The tie was then not exercised, so the test
    // reports a skip, not a pass.
    GTEST_SKIP() << "no two backups landed in the same second";
}

TEST_F(BackupGuard, RestoringOverTheOpenProjectKeepsItsCurrentTextAsABackup) {
    auto taken = call("run_backup_cmd", {{"label", "Old"}});
    ASSERT_TRUE(taken.ok) << taken.value.dump();
    const fs::path old_zip = backups / taken.value["filename"].get<std::string>();
    // From here the archive holds "First text." and the disk holds this line, so a later read
    // shows which of the two versions it got.
    spit(root / "one.md", "---\ntitle: One\n---\nWritten since the backup.\n");

    auto restored = call("restore_backup_cmd",
                         {{"args", {{"zip_path", old_zip.string()}, {"destination", root.string()}}}});
    ASSERT_TRUE(restored.ok) << restored.value.dump();
    EXPECT_EQ(read_file(root / "one.md"), "---\ntitle: One\n---\nFirst text.\n");

    // The text written since is in a backup labelled "Before restore", and comes back from it.
    auto listed = call("list_backups", json::object());
    ASSERT_TRUE(listed.ok);
    std::optional<std::string> safety;
    for (const auto& e : listed.value)
        if (e["label"] == "Before restore") safety = e["filename"];
    ASSERT_TRUE(safety) << listed.value.dump() << restored.value.dump();
    // A folder apart from the project, so that unpacking the safety backup leaves the restored
    // project as it is.
    const fs::path elsewhere = dir.path() / "check";
    ASSERT_TRUE(call("restore_backup_cmd",
                     {{"args", {{"zip_path", (backups / *safety).string()}, {"destination", elsewhere.string()}}}})
                    .ok);
    EXPECT_EQ(read_file(elsewhere / "one.md"), "---\ntitle: One\n---\nWritten since the backup.\n");

    // A restore somewhere else takes no safety backup of the open project.
    const std::size_t before = call("list_backups", json::object()).value.size();
    ASSERT_TRUE(call("restore_backup_cmd",
                     {{"args", {{"zip_path", old_zip.string()}, {"destination", (dir.path() / "other").string()}}}})
                    .ok);
    EXPECT_EQ(call("list_backups", json::object()).value.size(), before);
}

TEST_F(BackupGuard, ADamagedBackupNeverReplacesTheProjectsFiles) {
    // A backup whose one entry fails its checksum.
    auto taken = call("run_backup_cmd", {{"label", "Old"}});
    ASSERT_TRUE(taken.ok);
    const fs::path zip = backups / taken.value["filename"].get<std::string>();
    std::string bytes = read_file(zip);
    const std::size_t local = bytes.find("PK\x03\x04", 0, 4);
    ASSERT_NE(local, std::string::npos);
    // In a zip local header the CRC follows the signature (4 bytes) and five 2-byte fields, 4 + 10
    // = 14. XOR with a non-zero value is sure to change the byte.
    bytes[local + 14] = static_cast<char>(bytes[local + 14] ^ 0x5A);  // the local CRC
    const std::size_t central = bytes.find("PK\x01\x02", 0, 4);
    // The central record has one more 2-byte version field, hence 16. Changing both copies means
    // the mismatch shows whichever one the reader uses.
    bytes[central + 16] = static_cast<char>(bytes[central + 16] ^ 0x5A);  // and the central one
    test_support::write_file(zip, bytes);

    const fs::path other = dir.path() / "other";
    // The three names also occur in the archive, with other contents, so a restore that replaced
    // files before finding the damage would show up in the reads below.
    spit(other / "one.md", "Kept.\n");
    spit(other / "settings.json", "{}");
    spit(other / "project.json", "{}");
    auto r = call("restore_backup_cmd", {{"args", {{"zip_path", zip.string()}, {"destination", other.string()}}}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(read_file(other / "one.md"), "Kept.\n");
    EXPECT_EQ(read_file(other / "settings.json"), "{}");
    EXPECT_EQ(read_file(other / "project.json"), "{}");
}
