/*
 * Runs the backup, schedule, backup folder and project archive commands through the real
 * dispatcher against a small project in a temporary folder. A collecting sink records the events,
 * and reading it also empties it, so each check sees what was fired since the previous read. Tests
 * start with no project open and call open_project when they need one, which lets them check the
 * "No project open" answers first. Errors arrive in two shapes: a record with kind and message
 * from a command, or a plain string when the arguments could not be parsed.
 */
#include <gtest/gtest.h>

#include <map>

#include "commands/backup_ops.hpp"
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

namespace {

std::string slurp(const fs::path& p) { return vantrel::test_support::read_file(p); }

void write_backup_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    vantrel::test_support::write_file(p, std::string(bytes));
}

// Maps each regular file's path relative to root, with forward slashes, to its bytes, so two
// folders compare equal when names and contents match wherever they lie. Empty folders leave no
// trace in the result.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) out[fs::relative(it->path(), root).generic_string()] = slurp(it->path());
    return out;
}

// root and backups are siblings under Projects in the layout the commands derive for themselves:
// clearing the folder override has to lead back to exactly this backups path. events is shared
// with the application's context, so the tests can read what the commands emit.
struct BackupCommands : ::testing::Test {
    test_support::TempDir dir;
    fs::path root = dir.path() / "Projects" / "Novel";
    fs::path backups = dir.path() / "Projects" / "Vantrel backups" / "Novel";
    std::unique_ptr<app::Application> application = app::make_application(dir.path() / "appdata");
    std::shared_ptr<command_api::CollectingSink> events = std::make_shared<command_api::CollectingSink>();

    void SetUp() override {
        write_backup_file(root / "settings.json", R"({"version":2,"name":"Novel","author":"","default_language":"en",)"
                                     R"("backup_enabled":true,"backup_interval_mins":30,"backup_keep_count":10})");
        write_backup_file(root / "project.json", R"({"nodes":[]})");
        write_backup_file(root / "Manuscript" / "one.md", "---\ntitle: One\n---\nText.\n");
        // A file in the project's hidden folder, so that the export and import comparison covers
        // that folder too.
        write_backup_file(root / ".vantrel" / "snapshots" / "manifest-ABCDEFGH.json", "{\n  \"entries\": []\n}");
        application->context->events.add_sink(events);
    }
    command_api::AppContext& ctx() { return *application->context; }
    // Fills both states with the same root, as for one open project. The retention policy is left
    // at its default values.
    void open_project() {
        *command_api::lock_state(ctx().states.backup.target) = backup_service::BackupTarget{root, backups, {}};
        command_api::lock_state(ctx().states.snapshot.inner)->project_root = root;
    }
    app::Answer call(const std::string& name, json args) { return application->dispatcher->call(name, std::move(args)); }
    // Records a failure when the command is refused but still returns the value: the fatal ASSERT
    // macros cannot be used in a function that returns something. The caller's own checks
    // therefore still run.
    ordered_json ok(const std::string& name, json args) {
        auto a = call(name, std::move(args));
        EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
        return a.value;
    }
    ordered_json err(const std::string& name, json args) {
        auto a = call(name, std::move(args));
        EXPECT_FALSE(a.ok) << name << ": " << a.value.dump();
        return a.value;
    }
    // Taking the events empties the sink, so a second call returns just what was fired in between.
    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (const auto& e : events->take()) out.push_back(e.name);
        return out;
    }
};

const ordered_json kNoProject = {{"kind", "internal"}, {"message", "No project open"}};

}  // namespace

TEST_F(BackupCommands, RunListAndRestoreABackup) {
    EXPECT_EQ(err("run_backup_cmd", json::object()), kNoProject);
    EXPECT_EQ(err("list_backups", json::object()), kNoProject);
    // The refusal comes before the start is announced: without a project no backup_started is
    // sent.
    EXPECT_TRUE(events->take().empty());

    open_project();
    EXPECT_EQ(ok("list_backups", json::object()), ordered_json::array());
    auto manual = ok("run_backup_cmd", json::object());
    EXPECT_EQ(manual["label"], "Manual");
    auto fired = events->take();
    // One run gives exactly a start and an end event. The start has no payload, and the end
    // carries the file name that the command itself returned.
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].name, "backup_started");
    EXPECT_TRUE(fired[0].payload.is_null());
    EXPECT_EQ(fired[1].name, "backup_done");
    EXPECT_EQ(fired[1].payload, manual["filename"]);
    EXPECT_TRUE(fs::exists(backups / manual["filename"].get<std::string>()));

    auto labelled = ok("run_backup_cmd", {{"label", "Before revision"}});
    EXPECT_EQ(labelled["label"], "Before revision");
    // An explicit null counts as no label and gets the default, while the number 5 below is
    // refused at parsing with a plain string.
    EXPECT_EQ(ok("run_backup_cmd", {{"label", nullptr}})["label"], "Manual");
    EXPECT_TRUE(err("run_backup_cmd", {{"label", 5}}).get<std::string>().starts_with(
        "invalid args `label` for command `run_backup_cmd`: "));
    // Drops the events of the runs above, so that the check at the end of the test covers listing
    // and restoring alone.
    events->take();

    // Listed newest first, keys in order.
    auto list = ok("list_backups", json::object());
    // The lower bound is 1, not the number of runs, since retention may already have removed the
    // earlier backups of the same day.
    ASSERT_GE(list.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : list[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"filename", "created_at", "label", "size_bytes"}));

    // Restore into a new folder, then into one that already holds files. The newest backup is
    // the one the day keeps: each later backup of the same day thins out the one before it.
    fs::path zip = backups / list[0]["filename"].get<std::string>();
    // Neither folder of this path exists yet, so the restore has to create both.
    fs::path fresh = dir.path() / "restored" / "here";
    EXPECT_EQ(ok("restore_backup_cmd", {{"args", {{"zip_path", zip.string()}, {"destination", fresh.string()}}}}),
              fresh.string());
    EXPECT_EQ(slurp(fresh / "Manuscript" / "one.md"), "---\ntitle: One\n---\nText.\n");
    write_backup_file(fresh / "Manuscript" / "one.md", "edited since");
    // A file that the archive does not contain. Restoring overwrites files of the same name, as
    // with one.md, but deletes nothing else.
    write_backup_file(fresh / "mine.txt", "kept");
    ok("restore_backup_cmd", {{"args", {{"zip_path", zip.string()}, {"destination", fresh.string()}}}});
    EXPECT_EQ(slurp(fresh / "Manuscript" / "one.md"), "---\ntitle: One\n---\nText.\n");
    EXPECT_EQ(slurp(fresh / "mine.txt"), "kept");
    // Empty since the drain above: neither listing nor restoring fires an event.
    EXPECT_TRUE(event_names().empty());
}

TEST_F(BackupCommands, FailingBackupsAndRestoresAnswerTheirRecords) {
    open_project();
    // Both commands read this manifest. Running a backup wraps the parse error in "Manifest error:
    // ", while listing reports the JSON error without that prefix.
    write_backup_file(backups / "manifest.json", "{ not json");
    auto e = err("run_backup_cmd", json::object());
    EXPECT_EQ(e["kind"], "io");
    EXPECT_TRUE(e["message"].get<std::string>().starts_with("Manifest error: JSON error: ")) << e.dump();
    // The start was already announced when the manifest failed to parse, and no backup_done
    // follows a failed run.
    EXPECT_EQ(event_names(), std::vector<std::string>{"backup_started"});
    auto l = err("list_backups", json::object());
    EXPECT_TRUE(l["message"].get<std::string>().starts_with("JSON error: ")) << l.dump();

    fs::path dest = dir.path() / "dest";
    auto missing = err("restore_backup_cmd", {{"args", {{"zip_path", (dir.path() / "none.zip").string()},
                                                        {"destination", dest.string()}}}});
    EXPECT_EQ(missing, (ordered_json{{"kind", "io"}, {"message", "I/O error: No such file or directory (os error 2)"}}));
    // The destination is created before the archive is opened, so the folder exists even though
    // the restore failed.
    EXPECT_TRUE(fs::is_directory(dest));
    EXPECT_EQ(err("restore_backup_cmd", {{"args", {{"zip_path", "a.zip"}}}}),
              "invalid args `args` for command `restore_backup_cmd`: missing field `destination`");
    // Names inside args are in snake case. The unknown zipPath is passed over and zip_path is
    // reported as missing, although a path was given.
    EXPECT_EQ(err("restore_backup_cmd", {{"args", {{"zipPath", "a.zip"}, {"destination", "d"}}}}),
              "invalid args `args` for command `restore_backup_cmd`: missing field `zip_path`");
}

TEST_F(BackupCommands, ScheduleAcceptsOneMinuteToSevenDays) {
    struct Case {
        json value;
        std::string error;  // empty: accepted
    };
    // The limits are one minute and 7 * 24 * 60 = 10080 minutes, tested on both sides. 0 and 10081
    // are valid unsigned numbers and fail the range check, while -5 and 2.5 already fail at
    // parsing.
    const std::vector<Case> cases = {
        {1, ""},
        {10080, ""},
        {0, "backup interval must be 1\u201310080 minutes, got 0"},
        {10081, "backup interval must be 1\u201310080 minutes, got 10081"},
        {-5, "invalid args `intervalMinutes` for command `set_backup_schedule`: invalid value: integer `-5`, expected u64"},
        {2.5,
         "invalid args `intervalMinutes` for command `set_backup_schedule`: invalid type: floating point `2.5`, expected u64"},
    };
    for (const auto& c : cases) {
        // Set again for each case, so that a refused value can be told from one accepted in the
        // case before.
        ctx().states.backup_interval.minutes = 30;
        auto a = call("set_backup_schedule", {{"intervalMinutes", c.value}});
        if (c.error.empty()) {
            EXPECT_TRUE(a.ok && a.value.is_null()) << c.value;
            EXPECT_EQ(ctx().states.backup_interval.minutes.load(), c.value.get<std::uint32_t>());
        } else {
            EXPECT_FALSE(a.ok);
            // An object is the command's own range error; otherwise the answer is the parser's
            // plain string. The expected text is compared in whichever shape came back.
            if (a.value.is_object()) {
                EXPECT_EQ(a.value, (ordered_json{{"kind", "invalid_input"}, {"message", c.error}}));
            } else {
                EXPECT_EQ(a.value, c.error);
            }
            // A refusal of either kind leaves the interval at the 30 set above.
            EXPECT_EQ(ctx().states.backup_interval.minutes.load(), 30u);
        }
    }
}

TEST_F(BackupCommands, SchedulerBacksUpOnceAWholeIntervalHasPassed) {
    ctx().states.backup_interval.minutes = 1;
    app::commands::BackupSchedulerState state;
    auto t0 = std::chrono::steady_clock::now();
    // The check takes the current time as an argument, so the test moves the clock by adding
    // seconds to t0 and never waits.
    state.last_run = t0;
    // No project at a due check: nothing written, but the clock restarts.
    EXPECT_FALSE(app::commands::backup_scheduler_check(ctx(), state, t0 + std::chrono::seconds(60)));
    // Exactly 60 seconds count as a whole interval. The clock restarts even though nothing could
    // be backed up, so the next backup is due at 120 seconds and not as soon as a project opens.
    EXPECT_EQ(state.last_run, t0 + std::chrono::seconds(60));
    open_project();
    // 119 - 60 = 59 seconds since the restart, one short of the interval.
    EXPECT_FALSE(app::commands::backup_scheduler_check(ctx(), state, t0 + std::chrono::seconds(119)));
    auto name = app::commands::backup_scheduler_check(ctx(), state, t0 + std::chrono::seconds(120));
    ASSERT_TRUE(name);
    EXPECT_TRUE(fs::exists(backups / *name));
    EXPECT_EQ(backup_service::load_backup_manifest(backups).entries.back().label, "Auto");
    // One pair in total, so the two checks that returned nothing fired no events either.
    EXPECT_EQ(event_names(), (std::vector<std::string>{"backup_started", "backup_done"}));
}

TEST_F(BackupCommands, BackupFolderOverrideIsRecordedAndResolved) {
    EXPECT_EQ(err("get_project_backup_dir", json::object()), kNoProject);
    open_project();
    fs::path chosen = dir.path() / "External";
    // The spaces around the path are trimmed before it is stored, and the project's folder name is
    // appended to get the effective folder, which is created at once.
    auto answer = ok("set_project_backup_dir", {{"dir", "  " + chosen.string() + "  "}});
    EXPECT_EQ(answer, (chosen / "Novel").string());
    EXPECT_TRUE(fs::is_directory(chosen / "Novel"));
    auto got = ok("get_project_backup_dir", json::object());
    // Comparing the dumped text also fixes the key order. override is the folder as chosen,
    // without "Novel"; effective is where backups really go.
    EXPECT_EQ(got.dump(), ordered_json({{"effective", (chosen / "Novel").string()}, {"override", chosen.string()}}).dump());

    // Blank or null clears the override: the folder beside the project applies again.
    EXPECT_EQ(ok("set_project_backup_dir", {{"dir", "   "}}), backups.string());
    EXPECT_TRUE(ok("get_project_backup_dir", json::object())["override"].is_null());
    EXPECT_EQ(ok("set_project_backup_dir", {{"dir", nullptr}}), backups.string());

    // A relative path is refused, as it would depend on the working directory of the process.
    auto relative = err("set_project_backup_dir", {{"dir", "Backups"}});
    EXPECT_EQ(relative["kind"], "invalid_input");
}

TEST_F(BackupCommands, ExportAndImportRoundTripAndRefuseWhatTheyMust) {
    EXPECT_EQ(err("export_project_archive_cmd", {{"destPath", (dir.path() / "x.vanl").string()}}), kNoProject);
    open_project();
    fs::path archive = dir.path() / "out" / "Novel.vanl";
    // The folder "out" does not exist yet, so the export creates it. It lies outside the project,
    // so the archive cannot turn up in the comparison of the two trees.
    EXPECT_TRUE(ok("export_project_archive_cmd", {{"destPath", archive.string()}}).is_null());
    fs::path dest = dir.path() / "Imported" / "Novel";
    EXPECT_EQ(ok("import_project_archive_cmd", {{"archivePath", archive.string()}, {"destDir", dest.string()}}),
              dest.string());
    EXPECT_EQ(tree_of(dest), tree_of(root));

    // The same import again: the first one filled dest, and an import refuses a folder that is not
    // empty, whereas a restore writes over it.
    EXPECT_EQ(err("import_project_archive_cmd", {{"archivePath", archive.string()}, {"destDir", dest.string()}}),
              (ordered_json{{"kind", "invalid_input"},
                            {"message", "Destination folder is not empty: " + dest.string() +
                                            ". Choose an empty or new folder."}}));
    EXPECT_EQ(err("import_project_archive_cmd", {{"archivePath", "content://media/1"}, {"destDir", "/tmp/x"}}),
              (ordered_json{{"kind", "io"},
                            {"message", "could not read the archive: cannot use a URL to load files on desktop and iOS"}}));

    // A crafted archive: refused, nothing written outside the destination.
    fs::path crafted = dir.path() / "crafted.vanl";
    std::string name = "../escaped.md";
    std::string zip;
    // Appends the low byte first, as zip fields are little-endian: 0x031E becomes 1E 03. put32
    // builds on it and writes the low half first.
    auto put16 = [&](std::uint32_t v) { zip += char(v & 0xFF), zip += char((v >> 8) & 0xFF); };
    auto put32 = [&](std::uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
    // One stored, empty entry named "../escaped.md".
    put32(0x04034b50), put16(20), put16(0), put16(0), put16(0), put16(0x21), put32(0), put32(0), put32(0),
        put16(static_cast<std::uint32_t>(name.size())), put16(0);
    zip += name;
    // Offset of the central directory: a 30-byte local header plus the 13 characters of the name,
    // 43.
    std::uint32_t cd = static_cast<std::uint32_t>(zip.size());
    put32(0x02014b50), put16(0x031E), put16(20), put16(0), put16(0), put16(0), put16(0x21), put32(0), put32(0),
        put32(0), put16(static_cast<std::uint32_t>(name.size())), put16(0), put16(0), put16(0), put16(0), put32(0),
        put32(0);
    zip += name;
    // One 46-byte central record plus the 13-character name, 59. This size and the offset 43 go
    // into the end record, which must match for the archive to open at all.
    std::uint32_t cd_size = static_cast<std::uint32_t>(zip.size()) - cd;
    put32(0x06054b50), put16(0), put16(0), put16(1), put16(1), put32(cd_size), put32(cd), put16(0);
    write_backup_file(crafted, zip);
    // "../escaped.md" resolved from Safe/Inside would land in Safe, which is where the checks
    // below look for it.
    fs::path target = dir.path() / "Safe" / "Inside";
    auto refused = err("import_project_archive_cmd", {{"archivePath", crafted.string()}, {"destDir", target.string()}});
    EXPECT_EQ(refused["kind"], "io");
    EXPECT_TRUE(refused["message"].get<std::string>().starts_with("I/O error: refusing to extract \"")) << refused.dump();
    EXPECT_FALSE(fs::exists(dir.path() / "Safe" / "escaped.md"));
    auto restore = err("restore_backup_cmd", {{"args", {{"zip_path", crafted.string()}, {"destination", target.string()}}}});
    // Restore answers the same record as import for this archive, so the entry name check holds
    // for both commands.
    EXPECT_EQ(restore, refused);
    EXPECT_FALSE(fs::exists(dir.path() / "Safe" / "escaped.md"));
}
