/*
 * Checks how backups are written, recorded, thinned out and placed. write_backup packs the project
 * into a stamped zip and adds an entry to manifest.json in the backups folder;
 * apply_backup_retention later reads that manifest to decide which archives go. BackupFixture
 * supplies a small project and a backups path, and its seed helper plants a manifest with matching
 * archives so that retention can be tested without real backups. Timestamps are passed in as text,
 * which keeps names and buckets predictable. The remaining tests cover choosing the backups
 * folder, recording an override and preparing a restore destination.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <variant>
#include <zip.h>

#include "temp_dir.hpp"
#include "vantrel/backup_service/backup.hpp"
#include "zip_fixtures.hpp"

using namespace vantrel::backup_service;
using namespace zip_fixtures;
namespace fs = std::filesystem;

namespace {

// Returns the entry names as the zip's central directory lists them, sorted so that the order of
// packing does not matter.
std::vector<std::string> archive_names(const fs::path& zip) {
    std::vector<std::string> out;
    for (const auto& r : read_central_directory(zip)) out.push_back(r.name);
    std::sort(out.begin(), out.end());
    return out;
}

// Lists one level only, folders included, so an unexpected temporary file or folder shows up in a
// comparison.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// tmp must be declared before the two paths built from it. The backups folder is only named here,
// not created, so a test that writes a first backup also shows that the folder gets made.
struct BackupFixture : ::testing::Test {
    vantrel::test_support::TempDir tmp;
    fs::path project = tmp.path() / "Novel";
    fs::path backups = tmp.path() / "Vantrel backups" / "Novel";

    void SetUp() override {
        // The sizes matter: 2 bytes here and 5 in one.md are part of the totals checked in the
        // tests.
        spit(project / "project.json", "{}");
        spit(project / "Manuscript" / "one.md", "12345");
    }
    // A manifest with archives present for every entry.
    void seed(const std::vector<BackupEntry>& entries) {
        BackupManifest m;
        m.entries = entries;
        m.project_root = project.string();
        write_backup_manifest(m, backups);
        // Entries whose name is not that of a backup archive get no file. A recorded
        // "../notes.txt" would otherwise make this helper write outside the backups folder.
        for (const auto& e : entries)
            if (is_backup_archive_name(e.filename)) spit(backups / e.filename, "zip bytes");
    }
    // Keeps the manifest's own order and any repeated names, since tests check both.
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        for (const auto& e : load_backup_manifest(backups).entries) out.push_back(e.filename);
        return out;
    }
};

// Builds the entry a backup at that moment would have: "2024-05-01T10:00:00" gives
// "backup-2024-05-01T10_00_00.zip".
BackupEntry at(const std::string& created_at) {
    return {"backup-" + backup_stamp(created_at) + ".zip", created_at, "Auto", 1};
}

}  // namespace

TEST(BackupManifestReader, ReportsTheKeyOrRecordAtFault) {
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    const std::string entry_ok = R"({"filename":"b.zip","created_at":"c","label":"Auto","size_bytes":5})";
    // Accepted texts show that project_root may be absent or null and that unknown keys are
    // ignored. Refused ones show that a missing or repeated key is named, and that numbers fail in
    // two ways: -1 is an integer out of range, so its value is at fault, while 1.5 has the wrong
    // type altogether.
    const std::vector<Case> cases = {
        {R"({"entries":[]})", ""},
        {R"({"entries":[],"project_root":null,"unknown":1})", ""},
        {"{\"entries\":[" + entry_ok + "],\"project_root\":\"/p\"}", ""},
        {R"({"project_root":"/p"})", "JSON error: missing field `entries`"},
        {R"({"entries":[{"filename":"b.zip","created_at":"c","size_bytes":5}]})", "JSON error: missing field `label`"},
        {R"({"entries":[{"filename":"b.zip","created_at":"c","label":"A","size_bytes":-1}]})",
         "JSON error: invalid value: integer `-1`, expected u64"},
        {R"({"entries":[{"filename":"b.zip","created_at":"c","label":"A","size_bytes":1.5}]})",
         "JSON error: invalid type: floating point `1.5`, expected u64"},
        {R"({"entries":[5]})", "JSON error: invalid type: integer `5`, expected struct BackupEntry"},
        {R"([1])", "JSON error: invalid type: sequence, expected struct BackupManifest"},
        {R"({"entries":[],"entries":[]})", "JSON error: duplicate field `entries`"},
    };
    for (const auto& c : cases) {
        std::string got = error_text([&] { parse_backup_manifest(c.text); });
        if (c.error.empty())
            EXPECT_EQ(got, "<no error>") << c.text;
        else
            EXPECT_EQ(got, c.error) << c.text;
    }
    // A complete object followed by more text is refused too. Only the prefix is compared, which
    // leaves the rest of the wording open.
    EXPECT_TRUE(error_text([&] { parse_backup_manifest(R"({"entries":[]} trailing)"); }).starts_with("JSON error: "));
}

TEST(BackupManifestWriter, WritesKeysInOrderAndLeavesOutAMissingRoot) {
    BackupManifest m;
    // An unset root leaves the key out entirely. It is not written as null, although the reader
    // would accept that.
    EXPECT_EQ(serialize_backup_manifest(m), "{\n  \"entries\": []\n}");
    m.entries.push_back({"backup-2024-07-09T08_05_03.zip", "2024-07-09T08:05:03", "Manual", 42});
    m.project_root = "/home/w/Novel";
    EXPECT_EQ(serialize_backup_manifest(m),
              "{\n  \"entries\": [\n    {\n      \"filename\": \"backup-2024-07-09T08_05_03.zip\",\n"
              "      \"created_at\": \"2024-07-09T08:05:03\",\n      \"label\": \"Manual\",\n      \"size_bytes\": 42\n"
              "    }\n  ],\n  \"project_root\": \"/home/w/Novel\"\n}");
}

TEST(BackupNames, StampsAndExclusions) {
    EXPECT_EQ(backup_stamp("2024-07-09T08:05:03"), "2024-07-09T08_05_03");
    // The space and the slash become underscores while the accented letters stay, so the stamp
    // works on whole characters and not on single bytes.
    EXPECT_EQ(backup_stamp("été 2024/x"), "été_2024_x");
    EXPECT_EQ(backup_stamp("٣-٤"), "٣-٤");  // Arabic-Indic digits are numbers
    struct Case {
        std::string name;
        bool excluded;
    };
    // The names are matched by how they begin, with case respected. "index.sqlite.bak" starts with
    // "index.sqlite" and is left out, "my-index.sqlite" merely contains it and is kept, and
    // "index.sqlit" is one letter short. ".~" is excluded even with nothing after it, but a plain
    // leading dot is not enough.
    const std::vector<Case> cases = {
        {"index.sqlite", true},  {"index.sqlite-wal", true}, {"index.sqlite.bak", true}, {".~tmp.md.3", true},
        {".~", true},            {".~folder", true},         {"my-index.sqlite", false}, {"index.sqlit", false},
        {"Index.sqlite", false}, {".", false},               {".vantrel", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_excluded_from_backup(c.name), c.excluded) << c.name;
}

TEST_F(BackupFixture, WriteBackupArchivesTheProjectAndRecordsIt) {
    spit(project / "index.sqlite", "db");
    spit(project / "index.sqlite-wal", "wal");
    spit(project / "deep" / "index.sqlite.bak", "bak");
    spit(project / ".~project.json.7", "temp");
    // inside.md has an ordinary name, so it can only be missing from the archive because its
    // folder was skipped as a whole.
    spit(project / ".~staging" / "inside.md", "temp folder");
    spit(project / "my-index.sqlite", "kept");

    auto w = write_backup(project, backups, "Manual", "2024-07-09T08:05:03");
    EXPECT_EQ(w.filename, "backup-2024-07-09T08_05_03.zip");
    // size_bytes is the sum of the unpacked files, 11 here, and not the size of the zip.
    EXPECT_EQ(w.size_bytes, 2u + 5u + 4u);  // project.json, one.md, my-index.sqlite
    EXPECT_EQ(archive_names(backups / w.filename),
              (std::vector<std::string>{"Manuscript/one.md", "my-index.sqlite", "project.json"}));
    auto m = load_backup_manifest(backups);
    ASSERT_EQ(m.entries.size(), 1u);
    EXPECT_EQ(m.entries[0], (BackupEntry{w.filename, "2024-07-09T08:05:03", "Manual", 11}));
    EXPECT_EQ(m.project_root, project.string());
    // The exact listing also proves that no temporary archive is left beside the finished one.
    EXPECT_EQ(files_in(backups), (std::vector<std::string>{"backup-2024-07-09T08_05_03.zip", "manifest.json"}));
}

TEST_F(BackupFixture, SameSecondRunsKeepBothArchivesAndAnExistingRootStays) {
    BackupManifest m;
    // The root already recorded names another project. Backups must add entries without taking
    // that over, because the recorded root is what decides who owns the folder.
    m.project_root = "/elsewhere/Other";
    write_backup_manifest(m, backups);
    auto a = write_backup(project, backups, "Auto", "2024-07-09T08:05:03");
    spit(project / "Manuscript" / "one.md", "changed");
    auto b = write_backup(project, backups, "Auto", "2024-07-09T08:05:03");
    auto c = write_backup(project, backups, "Auto", "2024-07-09T08:05:03");
    EXPECT_EQ(a.filename, "backup-2024-07-09T08_05_03.zip");
    // The stamp has a resolution of one second, so a name already taken gets "-2", then "-3".
    // Without the suffix, the second run would overwrite the first archive.
    EXPECT_EQ(b.filename, "backup-2024-07-09T08_05_03-2.zip");
    EXPECT_EQ(c.filename, "backup-2024-07-09T08_05_03-3.zip");
    EXPECT_TRUE(fs::exists(backups / a.filename));
    m = load_backup_manifest(backups);
    EXPECT_EQ(m.entries.size(), 3u);
    EXPECT_EQ(m.project_root, "/elsewhere/Other");
}

TEST_F(BackupFixture, OverlappingRunsOnOneFolderLoseNoEntry) {
    std::vector<std::thread> runs;
    // Four runs with the same stamp compete for the archive name and for the manifest. If two of
    // them read the manifest before either wrote it back, one entry would be lost and the count
    // would fall below four.
    for (int i = 0; i < 4; ++i)
        runs.emplace_back([&] { write_backup(project, backups, "Auto", "2024-07-09T08:05:03"); });
    for (auto& t : runs) t.join();
    auto names = listed();
    EXPECT_EQ(names.size(), 4u);
    std::sort(names.begin(), names.end());
    // std::unique only finds equal neighbours, hence the sort before it. It returns the end when
    // no name occurs twice.
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

TEST_F(BackupFixture, UnreadableManifestStopsTheRunBeforeAnyArchiveIsWritten) {
    spit(backups / "manifest.json", "{ this is not json");
    // Each round uses a new second, so if the archive were written before the manifest is read,
    // every failed attempt would leave another zip behind.
    for (int i = 0; i < 3; ++i) {
        std::string text = error_text([&] { write_backup(project, backups, "Auto", "2024-07-09T08:05:0" + std::to_string(i)); });
        EXPECT_TRUE(text.starts_with("Manifest error: JSON error: ")) << text;
    }
    EXPECT_EQ(files_in(backups), std::vector<std::string>{"manifest.json"});
    // The broken manifest is left exactly as it was, so whatever can be recovered from it is still
    // there.
    EXPECT_EQ(slurp(backups / "manifest.json"), "{ this is not json");
}

TEST_F(BackupFixture, ABackupCutShortByAFullDiskLeavesNoTemporaryArchiveAndNoEntry) {
    // A successful backup comes first, so the failure is measured against a folder with something
    // to lose: one archive and a valid manifest.
    write_backup(project, backups, "Manual", "2024-07-09T08:05:03");
    const std::vector<std::string> before = files_in(backups);
    const std::string manifest = slurp(backups / "manifest.json");
    spit(project / "noise.bin", noise(400 << 10, 2));
    std::string text;
    {
        // The 409600 bytes of noise cannot fit under this limit of 102400, so the write is cut off
        // partway.
        vantrel::test_support::FileSizeLimit limit(100 << 10);
        text = error_text([&] { write_backup(project, backups, "Manual", "2024-07-09T09:00:00"); });
    }
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(files_in(backups), before);
    EXPECT_EQ(slurp(backups / "manifest.json"), manifest);
}

TEST_F(BackupFixture, BackupsFolderInsideTheProjectIsCarriedButNotItsOwnTemporary) {
    fs::path inside = project / "backups";
    auto first = write_backup(project, inside, "Manual", "2024-07-09T08:05:03");
    auto second = write_backup(project, inside, "Manual", "2024-07-09T09:00:00");
    auto names = archive_names(inside / second.filename);
    // The earlier archive and the manifest are ordinary project files at this point and belong in
    // the backup. The archive being written must not contain itself, under its final name or under
    // a longer name built on it.
    EXPECT_NE(std::find(names.begin(), names.end(), "backups/" + first.filename), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "backups/manifest.json"), names.end());
    for (const auto& n : names) EXPECT_EQ(n.find(second.filename), std::string::npos) << n;
}

TEST_F(BackupFixture, EmptyProjectGivesAnEmptyArchiveOfZeroBytes) {
    fs::path empty = tmp.path() / "Empty";
    fs::create_directories(empty);
    auto w = write_backup(empty, backups, "Manual", "2024-01-01T00:00:00");
    // No files means a size of zero, but the archive must still exist and open as a valid zip.
    EXPECT_EQ(w.size_bytes, 0u);
    int err = 0;
    zip_t* za = zip_open((backups / w.filename).c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr);
    EXPECT_EQ(zip_get_num_entries(za, 0), 0);
    zip_discard(za);
}

TEST(BackupKeys, WeekKeysFollowTheFixedMonthTable) {
    struct Case {
        std::string created_at, day, week, month;
    };
    // The expected week is the day of the year divided by 7, plus 1, with February taken as 28
    // days even in a leap year. For 2024-03-01 that is 31 + 28 + 1 = 60, and 60 / 7 + 1 gives W09.
    // January 6 gives W01 and January 7 W02. Months past 12 count as 365 days gone, hence W53.
    // Text without dashes falls back to its first seven characters, and unreadable numbers count
    // as 0.
    const std::vector<Case> cases = {
        {"2024-05-01T00:00:00", "2024-05-01", "2024-W18", "2024-05"},
        {"2024-01-06T10:00:00", "2024-01-06", "2024-W01", "2024-01"},
        {"2024-01-07T10:00:00", "2024-01-07", "2024-W02", "2024-01"},
        {"2024-03-01T00:00:00", "2024-03-01", "2024-W09", "2024-03"},
        {"2024-13-01", "2024-13-01", "2024-W53", "2024-13"},
        {"20240501", "20240501", "2024050", "2024050"},
        {"x-y", "x-y", "0-W01", "x-y"},
        {"2024-00-15", "2024-00-15", "2024-W03", "2024-00"},
        {"2024-99-01", "2024-99-01", "2024-W53", "2024-99"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(backup_day_key(c.created_at), c.day) << c.created_at;
        EXPECT_EQ(backup_week_key(c.created_at), c.week) << c.created_at;
        EXPECT_EQ(backup_month_key(c.created_at), c.month) << c.created_at;
    }
}

TEST_F(BackupFixture, RetentionKeepsTheNewestOfEachRecentBucket) {
    // One entry: nothing to do, the file is not rewritten.
    seed({at("2024-05-01T10:00:00")});
    // The file time is compared because a rewrite with the same content would otherwise go
    // unnoticed.
    auto stamp = fs::last_write_time(backups / "manifest.json");
    EXPECT_EQ(apply_backup_retention(backups, {}), 0u);
    EXPECT_EQ(fs::last_write_time(backups / "manifest.json"), stamp);

    // Five on one day: only the newest stays.
    seed({at("2024-05-01T10:00:00"), at("2024-05-01T12:00:00"), at("2024-05-01T11:00:00"), at("2024-05-01T09:00:00"),
          at("2024-05-01T08:00:00")});
    // The newest entry was seeded second, so it has to be found by its time and not by its
    // position. It fills the day, week and month at once, which leaves the other four to be
    // removed.
    EXPECT_EQ(apply_backup_retention(backups, {}), 4u);
    EXPECT_EQ(listed(), std::vector<std::string>{at("2024-05-01T12:00:00").filename});
    EXPECT_EQ(files_in(backups), (std::vector<std::string>{at("2024-05-01T12:00:00").filename, "manifest.json"}));
}

TEST_F(BackupFixture, RetentionOverTwentyDailyBackups) {
    std::vector<BackupEntry> es;
    for (int d = 1; d <= 20; ++d) {
        char t[32];
        // The day is padded to two digits, so the timestamps sort as text in the order of their
        // dates.
        std::snprintf(t, sizeof t, "2024-03-%02dT12:00:00", d);
        es.push_back(at(t));
    }
    seed(es);
    apply_backup_retention(backups, {});
    auto names = listed();
    std::vector<std::string> days;
    // "backup-" takes 7 characters and "2024-03-" another 8, so the day starts at offset 15.
    for (const auto& n : names) days.push_back(n.substr(15, 2));
    // Days 14..20 by the day rule; the fixed-table weeks of March are W09 (1-3), W10 (4-10),
    // W11 (11-17) and W12 (18-20), whose newest are 3, 10, 17 and 20; the month keeps 20.
    EXPECT_EQ(days, (std::vector<std::string>{"03", "10", "14", "15", "16", "17", "18", "19", "20"}));
}

TEST_F(BackupFixture, RetentionDeletesOnlyArchivesItRecordedItself) {
    // These two entries name the same file at different times. The older one falls outside the
    // policy, but deleting its file would also destroy the archive of the newer one, which is
    // kept.
    BackupEntry shared_a = at("2024-05-02T10:00:00");
    BackupEntry shared_b = shared_a;
    shared_b.created_at = "2024-05-01T09:00:00";
    // From the backups folder this name leads to notes.txt in its parent. A manifest is only text,
    // so retention may not follow such a name.
    BackupEntry climbing{"../notes.txt", "2024-01-01T00:00:00", "Auto", 1};
    BackupEntry foreign{"Thesis.docx", "2024-01-01T00:00:01", "Auto", 1};
    BackupEntry vanished = at("2024-01-02T00:00:00");
    BackupEntry stuck = at("2024-01-03T00:00:00");
    BackupEntry gone = at("2024-01-04T00:00:00");
    seed({shared_b, climbing, foreign, vanished, stuck, gone, shared_a});
    spit(tmp.path() / "Vantrel backups" / "notes.txt", "writer's notes");
    spit(backups / "Thesis.docx", "not a backup");
    fs::remove(backups / vanished.filename);
    fs::remove(backups / stuck.filename);
    // Puts a folder with a file in it where the archive should be, so that the removal fails. The
    // entry must then stay in the manifest, as what it names is still on disk.
    spit(backups / stuck.filename / "busy", "a folder cannot be removed as a file");
    // Room for one day, one week and one month. The entry of 2024-05-02 is the newest and takes
    // all three places, so every other entry is up for removal.
    RetentionPolicy one{1, 1, 1};
    // Keys: days/weeks/months of 2024-05-02 fill every bucket; 2024-01 entries are beyond.
    EXPECT_EQ(apply_backup_retention(backups, one), 2u);  // vanished (already gone) and gone
    auto names = listed();
    EXPECT_EQ(std::count(names.begin(), names.end(), shared_a.filename), 2);  // shared name kept twice
    EXPECT_NE(std::find(names.begin(), names.end(), "../notes.txt"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Thesis.docx"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), stuck.filename), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), gone.filename), names.end());
    EXPECT_EQ(slurp(tmp.path() / "Vantrel backups" / "notes.txt"), "writer's notes");
    EXPECT_EQ(slurp(backups / "Thesis.docx"), "not a backup");
    // Survivors are written oldest first, so reading the manifest backwards gives newest first.
    auto m = load_backup_manifest(backups);
    EXPECT_TRUE(std::is_sorted(m.entries.begin(), m.entries.end(),
                               [](const BackupEntry& a, const BackupEntry& b) { return a.created_at < b.created_at; }));
    spit(backups / "manifest.json", "not json");
    // Retention passes on the reader's error as it is, without the "Manifest error: " prefix that
    // write_backup puts in front.
    EXPECT_TRUE(error_text([&] { apply_backup_retention(backups, one); }).starts_with("JSON error: "));
}

TEST(BackupFolder, NamesAndPrecedence) {
    struct Case {
        std::string name, folder;
    };
    // Forbidden characters, tabs, NULs and the wide space U+3000 act as blanks, and a run of
    // blanks shrinks to one: "Chapter: One / Part*" becomes "Chapter One Part". If nothing is
    // left, the name is "Project". A trailing dot is kept.
    const std::vector<Case> cases = {
        {"Chapter: One / Part*", "Chapter One Part"}, {"  ", "Project"},        {"/\\:*?<>|\"", "Project"},
        {"A\tB\u3000C", "A B C"},                      {"Trailing.", "Trailing."}, {std::string("x\0y", 3), "x y"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_folder_name(c.name), c.folder) << c.name;

    fs::path root = "/home/w/Novels/Book";
    // The third argument wins over the fourth, and with both empty the folder goes into "Vantrel
    // backups" beside the project. The project's name is appended in each case.
    EXPECT_EQ(backups_dir_for(root, "Book", "", ""), fs::path("/home/w/Novels/Vantrel backups/Book"));
    EXPECT_EQ(backups_dir_for(root, "Book", "/mnt/backups", "/srv/default"), fs::path("/mnt/backups/Book"));
    EXPECT_EQ(backups_dir_for(root, "Book", "", "/srv/default"), fs::path("/srv/default/Book"));
    // Only an empty string counts as not set. A single space is used literally here, since
    // trimming happens where the override is written.
    EXPECT_EQ(backups_dir_for(root, "Book", " ", ""), fs::path(" /Book"));
    // The root folder is its own parent, so the result stays directly below it.
    EXPECT_EQ(backups_dir_for("/", "Book", "", ""), fs::path("/Vantrel backups/Book"));
}

TEST_F(BackupFixture, ResolveSkipsFoldersOwnedByOtherProjects) {
    fs::path base = tmp.path() / "Vantrel backups" / "Novel";
    const std::string me = project.string();
    // A missing candidate, or one without a manifest, is taken.
    EXPECT_EQ(resolve_backups_dir(base, me), base);
    fs::create_directories(base);
    EXPECT_EQ(resolve_backups_dir(base, me), base);
    // Owned by another project: the next free sibling, passing over one without a manifest.
    BackupManifest other;
    other.project_root = "/elsewhere/Novel";
    write_backup_manifest(other, base);
    EXPECT_EQ(resolve_backups_dir(base, me), tmp.path() / "Vantrel backups" / "Novel (2)");
    fs::create_directories(tmp.path() / "Vantrel backups" / "Novel (2)");
    // An existing "Novel (2)" without a manifest is skipped, although the base folder without one
    // was accepted above. Its owner is unknown, so the search moves on to a name that does not
    // exist yet.
    EXPECT_EQ(resolve_backups_dir(base, me), tmp.path() / "Vantrel backups" / "Novel (3)");
    // A numbered sibling that names this project is reused.
    BackupManifest mine;
    mine.project_root = me;
    write_backup_manifest(mine, tmp.path() / "Vantrel backups" / "Novel (3)");
    // "Novel (4)" exists too, but the search must settle on "(3)", whose manifest names this
    // project. Otherwise a project would start a new folder and lose sight of its earlier backups.
    fs::create_directories(tmp.path() / "Vantrel backups" / "Novel (4)");
    EXPECT_EQ(resolve_backups_dir(base, me), tmp.path() / "Vantrel backups" / "Novel (3)");
    // An unparsable manifest keeps the candidate; so does a candidate inside the project.
    spit(base / "manifest.json", "garbage");
    // With an unreadable manifest the owner cannot be told. The folder is kept, so the damage
    // comes to light there and does not quietly divert the backups elsewhere.
    EXPECT_EQ(resolve_backups_dir(base, me), base);
    fs::path inner = project / "backups";
    write_backup_manifest(other, inner);
    // A folder inside the project is taken even though its manifest names another root, as happens
    // when a whole project is copied along with its backups.
    EXPECT_EQ(resolve_backups_dir(inner, me), inner);
}

TEST(BackupOverride, IsTrimmedAndBlankMeansNone) {
    vantrel::test_support::TempDir tmp;
    fs::path cache = tmp.path() / "projects" / "01HV";
    EXPECT_FALSE(read_backup_dir_override(cache));
    // The surrounding blanks are removed before writing, as the file content shows. The cache
    // folder does not exist yet and is made along the way.
    write_backup_dir_override(cache, "  /mnt/backups  ");
    EXPECT_EQ(slurp(cache / "backup-dir"), "/mnt/backups");
    EXPECT_EQ(read_backup_dir_override(cache), "/mnt/backups");
    write_backup_dir_override(cache, std::nullopt);
    // Clearing the override leaves an empty file in place and does not delete it. Readers treat
    // that the same as no file.
    EXPECT_EQ(slurp(cache / "backup-dir"), "");
    EXPECT_FALSE(read_backup_dir_override(cache));
    write_backup_dir_override(cache, "   ");
    EXPECT_FALSE(read_backup_dir_override(cache));
}

TEST_F(BackupFixture, ChoosingTheBackupsFolderRecordsTheOverrideAndMakesTheFolder) {
    const fs::path cache = tmp.path() / "cache";
    const fs::path file = tmp.path() / "a-file";
    spit(file, "x");
    std::error_code under_file;
    // Fails on purpose, because a folder cannot be made below a regular file. The system's own
    // message is then reused in the table, so the test does not fix the wording.
    fs::create_directories(file / "sub", under_file);
    const std::string not_a_folder = os_error_text(under_file.value());
    BackupManifest other;
    other.project_root = "/elsewhere/Novel";
    write_backup_manifest(other, tmp.path() / "taken" / "Novel");

    struct Case {
        const char* what;
        std::optional<std::string> override_dir;
        std::string default_parent;
        fs::path cache;
        // The folder answered, or the failure's text.
        std::variant<fs::path, std::string> answer;
        // What `backup-dir` holds afterwards (none: left as it was, "before").
        std::optional<std::string> recorded;
    };
    // The rows pin down the order of steps. An override's folder is made first and recorded only
    // on success, so a failure leaves "before" in the file. Without an override, the empty record
    // is written first, so it stands even when the default folder then fails. What is recorded is
    // the chosen parent, without the project's name and without a "(2)" added to avoid another
    // owner.
    const Case cases[] = {
        {"an override", (tmp.path() / "new" / "place").string(), "", cache, tmp.path() / "new" / "place" / "Novel",
         (tmp.path() / "new" / "place").string()},
        {"no override, no default parent", std::nullopt, "", cache, tmp.path() / "Vantrel backups" / "Novel", ""},
        {"the default parent", std::nullopt, (tmp.path() / "parent").string(), cache,
         tmp.path() / "parent" / "Novel", ""},
        {"a folder another project owns", (tmp.path() / "taken").string(), "", cache,
         tmp.path() / "taken" / "Novel (2)", (tmp.path() / "taken").string()},
        {"an override that cannot be made is not recorded", (file / "sub").string(), "", cache,
         "Cannot create backup folder: " + not_a_folder, std::nullopt},
        {"a record that cannot be written", std::nullopt, "", file / "cache", not_a_folder, std::nullopt},
        {"a backups folder that cannot be made, its override recorded", std::nullopt, (file / "sub").string(), cache,
         "Cannot create backup folder: " + not_a_folder, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        // Every row starts from the text "before", so an untouched record can be told from one
        // that was cleared.
        fs::remove_all(cache, ignored);
        spit(cache / "backup-dir", "before");
        auto got = choose_backups_dir(project, c.cache, "Novel", c.override_dir, c.default_parent);
        if (const auto* folder = std::get_if<fs::path>(&c.answer)) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *folder);
            EXPECT_TRUE(fs::is_directory(*folder));
        } else {
            ASSERT_FALSE(got) << *got;
            EXPECT_EQ(got.error(), std::get<std::string>(c.answer));
        }
        // Reads the fixture's cache and not c.cache: in the row with an unwritable cache the two
        // differ, and this one must be unchanged.
        EXPECT_EQ(slurp(cache / "backup-dir"), c.recorded.value_or("before"));
    }
}

TEST_F(BackupFixture, ARestoreDestinationIsMadeAndComparedWithTheOpenProject) {
    const fs::path link = tmp.path() / "link-to-novel";
    fs::create_directory_symlink(project, link);
    struct Case {
        const char* what;
        fs::path destination;
        std::optional<fs::path> open_root;
        bool replaces_open;
    };
    // The comparison is about the folder itself and not its spelling, so a path through ".." or a
    // symbolic link still counts as the open project. With no project open the answer is false
    // even for the project's own path. An open root that no longer exists also gives false and
    // raises no error.
    const Case cases[] = {
        {"the open project itself", project, project, true},
        {"the open project by another spelling", project / "Manuscript" / "..", project, true},
        {"the open project through a link", link, project, true},
        {"a new folder", tmp.path() / "restored" / "Novel", project, false},
        {"no project open", project, std::nullopt, false},
        {"an open project gone from the disk", tmp.path() / "other", tmp.path() / "gone", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(prepare_restore_destination(c.destination, c.open_root), c.replaces_open);
        // Whatever the answer, the destination must exist afterwards, which matters for the two
        // rows whose folder was not there before.
        EXPECT_TRUE(fs::is_directory(c.destination));
    }
    spit(tmp.path() / "a-file", "x");
    EXPECT_TRUE(error_text([&] { prepare_restore_destination(tmp.path() / "a-file" / "sub", project); })
                    .starts_with("I/O error: "));
}
