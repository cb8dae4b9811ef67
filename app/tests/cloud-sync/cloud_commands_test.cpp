// Cloud sync through the command surface, with installations of the application as separate
// processes: Debian's rclone for the connection, uploads, the remote project list, download and
// restore; the stand-in of a newer rclone for two-way sync between two installations.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "live_driver.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/rclone/engine.hpp"

using nlohmann::json;
using vantrel::test_support::LiveDriver;
using vantrel::test_support::read_file;
using vantrel::test_support::TempDir;
namespace fs = std::filesystem;

namespace {

struct Installation {
    Installation(const fs::path& base, const std::string& name, const fs::path& path_prefix = {})
        : data(base / name / "data"), home(base / name / "home") {
        fs::create_directories(data);
        fs::create_directories(home);
        driver = std::make_unique<LiveDriver>(data, home, path_prefix);
    }
    fs::path app_data() const { return data / "com.vantrel.app"; }
    fs::path data, home;
    std::unique_ptr<LiveDriver> driver;
};

bool is_kind(const json& p, const std::string& kind) { return p.is_object() && p.value("kind", "") == kind; }

// Starts rclone and defines the remote "box" over `remote_dir` through the question dialogue.
void connect(LiveDriver& d, const fs::path& remote_dir) {
    d.mark();
    d.ok("rclone_start");
    ASSERT_TRUE(d.wait_event("rclone_status", [](const json& p) { return is_kind(p, "ready"); }));
    json step = d.ok("cloud_sync_connect_start", {{"remoteName", "box"}, {"remoteType", "alias"}});
    for (int i = 0; i < 10 && !step.value("done", true); ++i) {
        const bool asks_target = step["question"].is_object() && step["question"].value("Name", "") == "remote";
        step = d.ok("cloud_sync_connect_continue", {{"remoteName", "box"},
                                                     {"remoteType", "alias"},
                                                     {"stateToken", step["state"]},
                                                     {"result", asks_target ? remote_dir.string() : ""}});
    }
    ASSERT_TRUE(step.value("done", false)) << step.dump();
    EXPECT_TRUE(d.ok("cloud_sync_connect_finish", {{"remoteName", "box"}, {"remoteBase", "Vantrel"}}).is_null());
    EXPECT_EQ(d.ok("cloud_sync_get_connection"), json({{"connected", true}, {"remoteName", "box"}, {"remoteBase", "Vantrel"}}));
}

// A new project with one empty document; answers the document's project-relative path.
std::string make_project(LiveDriver& d, const fs::path& root) {
    d.ok("create_project_cmd", {{"path", root.string()}, {"name", "Novel"}});
    json node = d.ok("create_node", {{"args", {{"kind", "document"}, {"title", "Chapter"}}}});
    const std::string path = node.value("disk_path", "");
    EXPECT_FALSE(path.empty()) << node.dump();
    return path;
}

void write_body(LiveDriver& d, const std::string& path, const std::string& body) {
    json doc = d.ok("read_document_cmd", {{"path", path}});
    json meta = {{"id", doc["ulid"]}, {"title", doc["title"]}, {"synopsis", doc["synopsis"]}, {"language", doc["language"]},
                 {"label", doc["label"]}, {"status", doc["status"]}, {"notes", doc["notes"]}, {"keywords", doc["keywords"]},
                 {"target", doc["target"]}, {"deadline", doc["deadline"]}};
    json r = d.call("write_document_cmd",
                    {{"args", {{"path", path}, {"meta", meta}, {"body", body}, {"expected_hash", doc["content_hash"]}}}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
}

std::string body_of(LiveDriver& d, const std::string& path) { return d.ok("read_document_cmd", {{"path", path}}).value("body", ""); }

// Runs a manual two-way sync of the project and answers the status that settled it.
json sync_now(LiveDriver& d, const fs::path& root) {
    // A sync started by a save or by the open may still run: the writer's request then answers
    // busy, and is made again once that sync has settled.
    json r;
    for (int i = 0; i < 60; ++i) {
        d.mark();
        r = d.ok("cloud_sync_bisync_now", {{"projectRoot", root.string()}, {"projectName", "Novel"}});
        if (r != json({{"kind", "busy"}})) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(r, json({{"kind", "started"}}));
    // A sync that ended between the mark and the request has its settled status after the mark
    // too: the one that settles this sync comes after this sync's own "syncing". A daemon too old
    // for two-way syncs defers every sync before it starts.
    auto begun = d.wait_event("cloud_sync_status", [&](const json& p) {
        return p.value("projectRoot", json()) == root.string() && (is_kind(p, "syncing") || is_kind(p, "deferred"));
    });
    if (begun && is_kind(*begun, "deferred")) return *begun;
    auto settled = d.wait_event("cloud_sync_status", [&](const json& p) {
        return p.value("projectRoot", json()) == root.string() && !is_kind(p, "syncing");
    });
    return settled ? *settled : json();
}

}  // namespace

TEST(CloudCommandsWithDebianRclone, UploadListDownloadAndRestoreBetweenTwoInstallations) {
    if (!vantrel::rclone::find_rclone_on_path()) GTEST_SKIP() << "rclone is not installed";
    TempDir tmp("vantrel-cloud");
    const fs::path remote = tmp.path() / "remote";
    fs::create_directories(remote);
    Installation a(tmp.path(), "a");
    LiveDriver& da = *a.driver;

    // Before any connection: nothing to list, and the status says so.
    EXPECT_EQ(da.ok("cloud_sync_list_remote_projects"), json::array());
    EXPECT_EQ(da.ok("cloud_sync_get_status"), json({{"kind", "disconnected"}}));
    connect(da, remote);

    const fs::path root_a = a.app_data() / "Projects" / "Novel.vantrel";
    const std::string doc = make_project(da, root_a);
    write_body(da, doc, "It was a dark and stormy night.\n");
    da.mark();
    EXPECT_TRUE(da.ok("cloud_sync_upload_now", {{"projectRoot", root_a.string()}, {"projectName", "Novel"}}).is_null());
    ASSERT_TRUE(da.wait_event("cloud_sync_upload_done")) << "upload did not finish";
    EXPECT_TRUE(fs::exists(remote / "Vantrel" / "Novel" / "settings.json"));
    EXPECT_TRUE(fs::exists(remote / "Vantrel" / "Novel" / "project.json")) << "the layout is pushed after the copy";
    EXPECT_FALSE(fs::exists(remote / "Vantrel" / "Novel" / ".vantrel" / "snapshots"));

    // A second project folder without settings.json and a loose file are not projects.
    fs::create_directories(remote / "Vantrel" / "NotAProject");
    std::ofstream(remote / "Vantrel" / "loose.txt") << "x";
    EXPECT_EQ(da.ok("cloud_sync_list_remote_projects"),
              json::array({{{"name", "Novel"}, {"remotePath", "box:Vantrel/Novel"}}}));

    // Two-way sync needs a newer rclone: the status explains why none runs, and a manual sync
    // reports it instead of starting a job.
    json status = da.ok("cloud_sync_get_status");
    EXPECT_EQ(status.value("kind", ""), "deferred") << status.dump();
    EXPECT_NE(status.value("message", "").find("needs rclone 1.74"), std::string::npos) << status.dump();
    json settled = sync_now(da, root_a);
    EXPECT_EQ(settled.value("kind", ""), "deferred") << settled.dump();

    // The second installation brings the project down.
    Installation b(tmp.path(), "b");
    LiveDriver& db = *b.driver;
    connect(db, remote);
    const fs::path projects_b = b.app_data() / "Projects";
    json down = db.ok("cloud_sync_download_project",
                      {{"remotePath", "box:Vantrel/Novel"}, {"projectName", "Novel"}, {"destParent", projects_b.string()}});
    ASSERT_EQ(down, json((projects_b / "Novel.vantrel").string()));
    EXPECT_EQ(read_file(projects_b / "Novel.vantrel" / doc), read_file(root_a / doc));
    EXPECT_EQ(read_file(projects_b / "Novel.vantrel" / "project.json"), read_file(root_a / "project.json"));
    // A second download of the same name gets the next free folder.
    json again = db.ok("cloud_sync_download_project",
                       {{"remotePath", "box:Vantrel/Novel"}, {"projectName", "Novel"}, {"destParent", projects_b.string()}});
    EXPECT_EQ(again, json((projects_b / "Novel_2.vantrel").string()));
    json opened = db.ok("open_project_cmd", {{"path", (projects_b / "Novel.vantrel").string()}});
    EXPECT_EQ(body_of(db, doc), "It was a dark and stormy night.\n");

    // Restore into a folder of the writer's projects.
    db.mark();
    const fs::path restored = projects_b / "Restored.vantrel";
    EXPECT_TRUE(db.ok("cloud_sync_restore", {{"remotePath", "box:Vantrel/Novel"}, {"localDest", restored.string()}}).is_null());
    auto done = db.wait_event("cloud_sync_restore_done");
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, json(restored.string()));
    EXPECT_EQ(read_file(restored / doc), read_file(root_a / doc));

    // Paths from the page stay confined: a folder outside the connected base, a climb out of it,
    // a destination the writer did not choose.
    struct Refused {
        std::string cmd;
        json args;
    };
    const std::vector<Refused> refused = {
        {"cloud_sync_restore", {{"remotePath", "box:Elsewhere/Novel"}, {"localDest", restored.string()}}},
        {"cloud_sync_restore", {{"remotePath", "box:Vantrel/../Novel"}, {"localDest", restored.string()}}},
        {"cloud_sync_restore", {{"remotePath", "box:Vantrel/Novel"}, {"localDest", (tmp.path() / "anywhere").string()}}},
        {"cloud_sync_restore", {{"remotePath", "box:Vantrel/Novel"}, {"localDest", (projects_b / ".." / "x").string()}}},
        {"cloud_sync_download_project",
         {{"remotePath", "/etc"}, {"projectName", "x"}, {"destParent", projects_b.string()}}},
        {"cloud_sync_download_project",
         {{"remotePath", "box:Vantrel/Novel"}, {"projectName", "x"}, {"destParent", "  "}}},
    };
    for (const auto& r : refused) {
        json answer = db.call(r.cmd, r.args);
        EXPECT_TRUE(answer.contains("err")) << r.cmd << " " << r.args.dump();
        // The page's input is at fault, not the program.
        if (answer.contains("err")) {
            EXPECT_EQ(answer["err"].value("kind", ""), "invalid_input") << answer.dump();
        }
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "anywhere"));

    // Disconnect forgets the connection and the saved keys; listing is empty again.
    EXPECT_TRUE(db.ok("cloud_sync_disconnect").is_null());
    EXPECT_EQ(db.ok("cloud_sync_get_connection"), json({{"connected", false}, {"remoteName", ""}, {"remoteBase", ""}}));
    EXPECT_EQ(db.ok("cloud_sync_list_remote_projects"), json::array());
}

TEST(CloudCommandsWithDebianRclone, RestoringOverTheProjectKeepsTheNewerTextInABackup) {
    if (!vantrel::rclone::find_rclone_on_path()) GTEST_SKIP() << "rclone is not installed";
    TempDir tmp("vantrel-cloud");
    const fs::path remote = tmp.path() / "remote";
    fs::create_directories(remote);
    Installation a(tmp.path(), "a");
    LiveDriver& da = *a.driver;
    connect(da, remote);
    const fs::path root = a.app_data() / "Projects" / "Novel.vantrel";
    const std::string doc = make_project(da, root);
    write_body(da, doc, "As uploaded.\n");
    da.mark();
    da.ok("cloud_sync_upload_now", {{"projectRoot", root.string()}, {"projectName", "Novel"}});
    ASSERT_TRUE(da.wait_event("cloud_sync_upload_done"));
    write_body(da, doc, "Written after the upload.\n");

    da.mark();
    da.ok("cloud_sync_restore", {{"remotePath", "box:Vantrel/Novel"}, {"localDest", root.string()}});
    ASSERT_TRUE(da.wait_event("cloud_sync_restore_done"));
    EXPECT_NE(read_file(root / doc).find("As uploaded."), std::string::npos);

    // The text the restore replaced is in a "Before restore" backup, and comes back from it.
    std::optional<std::string> safety;
    for (const auto& e : da.ok("list_backups"))
        if (e.value("label", "") == "Before restore") safety = e["filename"];
    ASSERT_TRUE(safety) << da.ok("list_backups").dump();
    json backups_dir = da.ok("get_project_backup_dir");
    const fs::path check = tmp.path() / "check";
    json back = da.call("restore_backup_cmd", {{"args", {{"zip_path", (fs::path(backups_dir.value("effective", "")) / *safety).string()},
                                                        {"destination", check.string()}}}});
    ASSERT_TRUE(back.contains("ok")) << back.dump();
    EXPECT_NE(read_file(check / doc).find("Written after the upload."), std::string::npos);
    for (const auto& e : fs::directory_iterator(root.parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".~")) << e.path();
}

TEST(CloudCommandsWithDebianRclone, ADaemonThatDiesIsReportedAndStartedAgainByTheNextAction) {
    if (!vantrel::rclone::find_rclone_on_path()) GTEST_SKIP() << "rclone is not installed";
    TempDir tmp("vantrel-cloud");
    const fs::path remote = tmp.path() / "remote";
    fs::create_directories(remote / "Vantrel" / "Novel");
    std::ofstream(remote / "Vantrel" / "Novel" / "settings.json") << "{}";
    Installation a(tmp.path(), "a");
    LiveDriver& da = *a.driver;
    connect(da, remote);
    const fs::path pid_file = a.app_data() / "rclone" / "rclone.pid";
    const int pid = std::stoi(read_file(pid_file));

    da.mark();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    auto died = da.wait_event("rclone_status", [](const json& p) { return is_kind(p, "error"); }, std::chrono::seconds(20));
    ASSERT_TRUE(died) << "the daemon's death went unnoticed";
    EXPECT_NE(died->value("message", "").find("stopped unexpectedly"), std::string::npos) << died->dump();
    EXPECT_EQ(da.ok("rclone_get_status").value("kind", ""), "error");
    json status = da.ok("cloud_sync_get_status");
    EXPECT_EQ(status.value("reason", ""), "engine") << status.dump();
    EXPECT_NE(status.value("details", "").find("stopped unexpectedly"), std::string::npos) << status.dump();

    // The writer's next action works, and the window hears the engine come back.
    da.mark();
    EXPECT_EQ(da.ok("cloud_sync_list_remote_projects"),
              json::array({{{"name", "Novel"}, {"remotePath", "box:Vantrel/Novel"}}}));
    EXPECT_TRUE(da.wait_event("rclone_status", [](const json& p) { return is_kind(p, "ready"); }, std::chrono::seconds(5)));
    EXPECT_EQ(da.ok("rclone_get_status").value("kind", ""), "ready");
    EXPECT_NE(std::stoi(read_file(pid_file)), pid);
}

TEST(CloudCommandsWithDebianRclone, TheFirstActionAfterACrashStartsTheEngineAndWorks) {
    if (!vantrel::rclone::find_rclone_on_path()) GTEST_SKIP() << "rclone is not installed";
    TempDir tmp("vantrel-cloud");
    const fs::path remote = tmp.path() / "remote";
    fs::create_directories(remote / "Vantrel" / "Novel");
    std::ofstream(remote / "Vantrel" / "Novel" / "settings.json") << "{}";
    Installation a(tmp.path(), "a");
    connect(*a.driver, remote);

    // The application dies (its daemon with it); started again, the writer's first cloud action
    // comes while the engine is still being started for the saved connection.
    ASSERT_EQ(kill(a.driver->pid(), SIGKILL), 0);
    a.driver.reset();
    a.driver = std::make_unique<LiveDriver>(a.data, a.home);
    LiveDriver& da = *a.driver;
    const json listed = da.call("cloud_sync_list_remote_projects");
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    EXPECT_EQ(listed["ok"], json::array({{{"name", "Novel"}, {"remotePath", "box:Vantrel/Novel"}}}));
    EXPECT_EQ(da.ok("rclone_get_status").value("kind", ""), "ready");
}

TEST(CloudCommandsWithNewerRclone, TwoInstallationsSyncOneProjectAndKeepBothEdits) {
    const fs::path standin = vantrel::test_support::build_dir() / "standin-rclone";
    ASSERT_TRUE(fs::exists(standin / "rclone"));
    TempDir tmp("vantrel-cloud");
    const fs::path remote = tmp.path() / "remote";
    fs::create_directories(remote);
    Installation a(tmp.path(), "a", standin);
    Installation b(tmp.path(), "b", standin);
    LiveDriver& da = *a.driver;
    LiveDriver& db = *b.driver;
    connect(da, remote);
    connect(db, remote);
    EXPECT_EQ(da.ok("cloud_sync_get_status"), json({{"kind", "idle"}, {"projectRoot", nullptr}, {"lastSynced", nullptr}}));

    const fs::path root_a = a.app_data() / "Projects" / "Novel.vantrel";
    const std::string doc = make_project(da, root_a);
    write_body(da, doc, "one\ntwo\nthree\nfour\nfive\n");
    json s = sync_now(da, root_a);
    ASSERT_EQ(s.value("kind", ""), "idle") << s.dump();
    EXPECT_TRUE(fs::exists(remote / "Vantrel" / "Novel" / doc));

    const fs::path projects_b = b.app_data() / "Projects";
    json down = db.ok("cloud_sync_download_project",
                      {{"remotePath", "box:Vantrel/Novel"}, {"projectName", "Novel"}, {"destParent", projects_b.string()}});
    const fs::path root_b = projects_b / "Novel.vantrel";
    ASSERT_EQ(down, json(root_b.string()));
    db.ok("open_project_cmd", {{"path", root_b.string()}});
    // The open starts its own sync; let it settle before editing.
    db.wait_event("cloud_sync_status", [&](const json& p) { return p.value("projectRoot", json()) == root_b.string() && !is_kind(p, "syncing"); });
    s = sync_now(db, root_b);
    ASSERT_EQ(s.value("kind", ""), "idle") << s.dump();

    // Edits on both sides of one document.
    write_body(da, doc, "one A\ntwo\nthree\nfour\nfive\n");
    write_body(db, doc, "one\ntwo\nthree\nfour\nfive B\n");
    s = sync_now(da, root_a);
    ASSERT_EQ(s.value("kind", ""), "idle") << s.dump();
    s = sync_now(db, root_b);
    const std::string kind = s.value("kind", "");
    ASSERT_TRUE(kind == "idle" || kind == "conflictsPending") << s.dump();
    RecordProperty("concurrent_edit_outcome", kind);
    if (kind == "conflictsPending") {
        json conflicts = db.ok("cloud_sync_list_conflicts", {{"projectRoot", root_b.string()}});
        ASSERT_EQ(conflicts.size(), 1u) << conflicts.dump();
        EXPECT_EQ(conflicts[0].value("path", ""), doc);
        EXPECT_EQ(conflicts[0].value("kind", ""), "document");
        // This machine's text stays at the document's place meanwhile.
        EXPECT_EQ(body_of(db, doc), "one\ntwo\nthree\nfour\nfive B\n");
        db.mark();
        EXPECT_TRUE(db.ok("cloud_sync_resolve_conflict",
                          {{"projectRoot", root_b.string()}, {"conflictPath", doc}, {"keep", "both"}})
                        .is_null());
        EXPECT_EQ(db.ok("cloud_sync_list_conflicts", {{"projectRoot", root_b.string()}}), json::array());
        s = sync_now(db, root_b);
        EXPECT_EQ(s.value("kind", ""), "idle") << s.dump();
    }
    s = sync_now(da, root_a);
    EXPECT_EQ(s.value("kind", ""), "idle") << s.dump();

    // Both edits are present on both machines, in the merged document or side by side.
    auto all_text = [](const fs::path& root) {
        std::string all;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file() && e.path().extension() == ".md" &&
                e.path().string().find("/conflicts/") == std::string::npos)
                all += read_file(e.path());
        return all;
    };
    for (const auto& root : {root_a, root_b}) {
        const std::string text = all_text(root);
        EXPECT_NE(text.find("one A"), std::string::npos) << root;
        EXPECT_NE(text.find("five B"), std::string::npos) << root;
    }
}
