// Restoring a project from the remote with Debian's rclone: a restore that fails leaves nothing
// behind that looks like a project, and one over an existing project keeps that project in a
// backup before its files are replaced.
#include <gtest/gtest.h>

#include "cloud_fixtures.hpp"
#include "vantrel/cloud_sync/faults.hpp"
#include "vantrel/cloud_sync/remote.hpp"
#include "vantrel/rclone/calls.hpp"
#include "vantrel/rclone/engine.hpp"

using namespace vantrel::cloud_sync;
using vantrel::cloud_sync::testing::put;
using vantrel::cloud_sync::testing::RecordingHost;
using vantrel::test_support::read_file;
using vantrel::test_support::TempDir;
namespace fs = std::filesystem;
namespace rc = vantrel::rclone;

namespace {

// Runs real restores through an rclone engine whose remote "box" is an alias for a local folder,
// so no network is needed. SetUp starts the engine, answers rclone's configuration questions and
// lays out one whole and one incomplete project; TearDown stops the engine. Each test calls
// restore(), which runs the task and answers its last event, then compares the destination, the
// folder around it and what the host recorded. The same host serves all restores within a test, so
// its backups and events add up.
class CloudRestore : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here still runs TearDown, with no engine built yet.
        if (!rc::find_rclone_on_path()) GTEST_SKIP() << "rclone is not installed";
        rc::RcloneConfig cfg;
        cfg.data_dir = dir.path() / "rclone";
        cfg.version = "v1.74.3";
        engine.emplace(cfg);
        engine->start();
        rc::RcClient c = rc::RcClient::from_engine(*engine);
        // rclone configures a remote as a series of questions; a non-empty state means that
        // another one is waiting.
        auto q = rc::rc_config_create(c, "box", "alias");
        // The guard ends the loop after ten answers, should the questions not come to an end.
        for (int guard = 0; !q.state.empty() && guard < 10; ++guard) {
            // Only the option named "remote" needs a real answer, the folder the alias points to.
            // With it, box:V/Novel resolves to remote/V/Novel on this disk.
            const bool target = q.option.is_object() && q.option.value("Name", "") == "remote";
            q = rc::rc_config_continue(c, "box", "alias", q.state, target ? remote.string() : "");
        }
        // If questions were still open, the alias would be unfinished and each later failure
        // misleading, so the test stops here.
        ASSERT_TRUE(q.state.empty());
        // A whole project on the remote, and a folder that only looks like one (no settings.json).
        put(remote / "V" / "Novel" / "settings.json", R"({"version":2,"name":"Novel"})");
        put(remote / "V" / "Novel" / "project.json", R"({"nodes":[]})");
        put(remote / "V" / "Novel" / "chapter.md", "From the cloud.\n");
        put(remote / "V" / "Half" / "project.json", R"({"nodes":[]})");
        put(remote / "V" / "Half" / "chapter.md", "Half.\n");
    }
    void TearDown() override {
        // The engine is empty when SetUp skipped, and TearDown runs in that case too.
        if (engine) engine->stop();
    }

    // Runs a restore and answers the name of its last event.
    std::string restore(const std::string& remote_path, const fs::path& dest) {
        restore_task(host, remote_path, dest, *engine, std::chrono::seconds(60));
        // The host also holds the events of earlier restores in the same test, so only the last
        // name speaks for this run.
        auto names = host->names();
        return names.empty() ? "" : names.back();
    }
    // Whatever the pull left beside the destination.
    std::vector<std::string> leftovers_beside(const fs::path& dest) {
        std::vector<std::string> out;
        // The iterator throws when the parent folder does not exist. SetUp does not create
        // projects, so a restore or a put() has to have made it before this is called.
        for (const auto& e : fs::directory_iterator(dest.parent_path()))
            if (e.path().filename().string().starts_with(".~")) out.push_back(e.path().filename().string());
        return out;
    }

    // dir comes first because the paths below are built from it, and it goes last, so the folders
    // outlive the engine that uses them.
    TempDir dir{"vantrel-restore"};
    fs::path remote = dir.path() / "remote";
    fs::path projects = dir.path() / "projects";
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>(dir.path() / "cache");
    // Optional because it is built only after rclone has been found.
    std::optional<rc::RcloneEngine> engine;
};

}  // namespace

TEST_F(CloudRestore, AFailedRestoreLeavesNothingThatLooksLikeAProject) {
    const fs::path dest = projects / "Half.vantrel";
    // Half has a project.json and a chapter but no settings.json, so its files can be fetched and
    // the restore must still be refused.
    EXPECT_EQ(restore("box:V/Half", dest), "cloud_sync_restore_error");
    EXPECT_FALSE(fs::exists(dest)) << "files of a failed restore are left at the destination";
    EXPECT_TRUE(leftovers_beside(dest).empty());

    // Over an existing project, a failure changes none of its files and takes no backup.
    const fs::path existing = projects / "Mine.vantrel";
    // Mine has no project.json while Half does, so a project.json turning up here later would
    // prove that files were copied before the refusal.
    put(existing / "settings.json", R"({"version":2,"name":"Mine"})");
    put(existing / "chapter.md", "Mine.\n");
    EXPECT_EQ(restore("box:V/Half", existing), "cloud_sync_restore_error");
    EXPECT_EQ(read_file(existing / "chapter.md"), "Mine.\n");
    EXPECT_FALSE(fs::exists(existing / "project.json"));
    // The remote copy is judged before the backup is taken, so a refused restore costs none.
    EXPECT_TRUE(host->backed_up.empty());
    EXPECT_TRUE(leftovers_beside(existing).empty());

    // A remote folder that was moved away: the writer is told so, rclone's text is the details.
    EXPECT_EQ(restore("box:V/Gone", projects / "Gone.vantrel"), "cloud_sync_restore_error");
    EXPECT_FALSE(fs::exists(projects / "Gone.vantrel"));
    EXPECT_TRUE(leftovers_beside(projects / "Gone.vantrel").empty());
    // A failure is reported twice: as a status with kind, reason, message and details, and as a
    // restore error that carries the message alone. The last check holds the two to the same
    // wording.
    auto statuses = host->named("cloud_sync_status");
    ASSERT_FALSE(statuses.empty());
    const auto& last = statuses.back().second;
    EXPECT_EQ(last["kind"], "error") << last.dump();
    EXPECT_EQ(last["reason"], "remoteFolderMissing") << last.dump();
    EXPECT_FALSE(last["details"].get<std::string>().empty()) << last.dump();
    EXPECT_EQ(host->named("cloud_sync_restore_error").back().second, last["message"]);
}

TEST_F(CloudRestore, AMissingRemoteFolderIsToldApartFromOneThatCannotBeAsked) {
    // Only true is a finding. False covers a folder that exists, with or without a trailing slash,
    // as well as a remote that is not configured and a text without a colon, which names no remote
    // at all.
    EXPECT_TRUE(remote_folder_gone(*engine, "box:V/Gone"));
    EXPECT_FALSE(remote_folder_gone(*engine, "box:V/Novel"));
    EXPECT_FALSE(remote_folder_gone(*engine, "box:V/Novel/"));
    EXPECT_FALSE(remote_folder_gone(*engine, "nosuchremote:V/Novel")) << "a remote that cannot be asked proves nothing";
    EXPECT_FALSE(remote_folder_gone(*engine, "no colon"));
}

TEST_F(CloudRestore, RestoringOverAProjectBacksItUpFirstAndKeepsItsOwnFiles) {
    const fs::path dest = projects / "Novel.vantrel";
    put(dest / "settings.json", R"({"version":2,"name":"Novel"})");
    put(dest / "chapter.md", "Written here since the upload.\n");
    // This file has no counterpart on the remote, so it shows that a restore copies over the
    // project and does not delete what the remote lacks.
    put(dest / "notes" / "only-here.md", "Only on this machine.\n");
    EXPECT_EQ(restore("box:V/Novel", dest), "cloud_sync_restore_done");
    // Exactly one backup, of the destination itself.
    EXPECT_EQ(host->backed_up, std::vector<fs::path>{dest});
    EXPECT_EQ(read_file(dest / "chapter.md"), "From the cloud.\n");
    EXPECT_EQ(read_file(dest / "project.json"), R"({"nodes":[]})");
    EXPECT_EQ(read_file(dest / "notes" / "only-here.md"), "Only on this machine.\n");
    EXPECT_TRUE(leftovers_beside(dest).empty());

    // No backup, no restore: the project stays as it was.
    put(dest / "chapter.md", "Newer still.\n");
    // The same restore succeeded above, so the refused backup is the only thing that can stop it
    // now.
    host->refuse_backup = true;
    EXPECT_EQ(restore("box:V/Novel", dest), "cloud_sync_restore_error");
    EXPECT_EQ(read_file(dest / "chapter.md"), "Newer still.\n");
    EXPECT_TRUE(leftovers_beside(dest).empty());
    auto errors = host->named("cloud_sync_restore_error");
    ASSERT_FALSE(errors.empty());
    // The event carries the message that describe_cloud_failure makes of the raw text, not the raw
    // text itself.
    EXPECT_EQ(errors.back().second, describe_cloud_failure("could not back up the project").message);
    EXPECT_EQ(host->named("cloud_sync_status").back().second["reason"], "backupFailed");
}

TEST_F(CloudRestore, ANewOrEmptyFolderTakesTheRestoreWithoutABackup) {
    for (const fs::path& dest : {projects / "New.vantrel", projects / "Empty.vantrel"}) {
        // Only the second destination is created beforehand; the first covers a folder that does
        // not exist yet.
        if (dest.filename() == "Empty.vantrel") fs::create_directories(dest);
        EXPECT_EQ(restore("box:V/Novel", dest), "cloud_sync_restore_done") << dest;
        EXPECT_EQ(read_file(dest / "chapter.md"), "From the cloud.\n");
        EXPECT_EQ(read_file(dest / "settings.json"), R"({"version":2,"name":"Novel"})");
        EXPECT_TRUE(leftovers_beside(dest).empty());
    }
    // Checked after both rounds: neither a missing nor an empty folder holds anything worth a
    // backup.
    EXPECT_TRUE(host->backed_up.empty());
}
