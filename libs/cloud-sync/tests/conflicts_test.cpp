// What a finished two-way job leaves and how it is settled: the job's report, automatic
// resolution by revision vectors, the settings field merge, archiving and putting documents
// back, and the writer's resolve and acknowledge commands.
#include <gtest/gtest.h>

#include "cloud_fixtures.hpp"
#include "vantrel/cloud_sync/conflicts.hpp"
#include "vantrel/cloud_sync/rules.hpp"
#include "vantrel/cloud_sync/sync.hpp"
#include "vantrel/project_lifecycle/sync_base.hpp"

using namespace vantrel::cloud_sync;
using namespace vantrel::cloud_sync::testing;
using vantrel::test_support::read_file;
using vantrel::test_support::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class Project : public ::testing::Test {
protected:
    // Declared first because members are initialised in order and root, cache and host are all
    // built from it. The cache lies beside the project folder, not inside it, so a sweep of the
    // project does not meet the cache's own files.
    TempDir dir{"vantrel-conflicts"};
    fs::path root = dir.path() / "Novel";
    fs::path cache = dir.path() / "projects" / "ID";
    RecordingHost host{cache};
    void SetUp() override {
        fs::create_directories(root);
        fs::create_directories(cache);
    }
};

vantrel::rclone::JobStatus finished(bool success, std::string error, std::string output = {}) {
    vantrel::rclone::JobStatus s;
    s.id = 1;
    s.finished = true;
    s.success = success;
    s.error = std::move(error);
    // With no text the output stays unset, so those cases also cover a job that reports no bisync
    // output at all.
    if (!output.empty()) s.output = vantrel::rclone::BisyncOutput{output, "", ""};
    return s;
}

}  // namespace

TEST(CloudOutcome, FinishedJobsAreReadIntoOutcomes) {
    const std::string root = "/home/w/Novel";
    struct Case {
        const char* name;
        vantrel::rclone::JobStatus status;
        bool ok, safety, listings;
        std::string message;
    };
    // An error text outweighs the success flag, as "oops" shows. A safety abort is found in the
    // error or in the output, and missing listings are found in the output. In the last case the
    // network line loses its colour codes and surrounding blanks and is joined to the error, which
    // gives "failed: dial tcp: refused".
    const std::vector<Case> cases = {
        {"clean", finished(true, ""), true, false, false, ""},
        {"success with an error text", finished(true, "oops"), false, false, false, "oops"},
        {"too many deletes", finished(false, "too many deletes"), false, true, false, "too many deletes"},
        {"safety abort in the output", finished(false, "", "ERROR : Safety abort: x\n"), false, true, false, ""},
        {"listings in the output", finished(false, "failed", "prior listing not found\n"), false, false, true, "failed"},
        {"network line in the output", finished(false, "failed", "x\n  \x1b[31mdial tcp: refused\x1b[0m \n"), false, false,
         false, "failed: dial tcp: refused"},
    };
    for (const auto& c : cases) {
        auto o = bisync_outcome_from_status(c.status, root);
        EXPECT_EQ(o.ok, c.ok) << c.name;
        EXPECT_EQ(o.safety_abort, c.safety) << c.name;
        EXPECT_EQ(o.no_prior_listings, c.listings) << c.name;
        EXPECT_EQ(o.message, c.message) << c.name;
    }
    // The first two lines name the two copies of one file, one under the local root and one under
    // the remote, and the first ends in a carriage return that must not end up in the file name.
    // The third lies outside the root. The fourth shares the characters "/home/w/Novel" but
    // belongs to the folder Novel2, so a bare prefix comparison would wrongly take it in.
    const std::string output =
        "NOTICE: - Path1    Renaming Path1 copy                 - /home/w/Novel/notes/a.md.conflict1\r\n"
        "NOTICE: - Path2    Renaming Path2 copy                 - box:V/Novel/notes/a.md.conflict2\n"
        "NOTICE: - Path1    Renaming Path1 copy                 - /elsewhere/b.md.conflict1\n"
        "NOTICE: - Path1    Renaming Path1 copy                 - /home/w/Novel2/c.md.conflict1\n";
    // The root is passed with a trailing slash and the result is still relative without a leading
    // one: notes/a.md, with the copies given as bare file names.
    EXPECT_EQ(parse_bisync_conflicts(output, root + "/"),
              (std::vector<BisyncConflict>{{"notes/a.md", "a.md.conflict1", "a.md.conflict2"}}));
}

TEST(CloudFlatMerge, KeysAreMergedAgainstTheBase) {
    struct Case {
        const char* name;
        const char* base;  // nullptr: no base
        const char* local;
        const char* remote;
        const char* merged;
        std::vector<std::string> conflicts;
    };
    // A key changed on one side only takes that side's value, and a removal counts as a change.
    // When both sides changed it differently the key is reported: local wins if it still has a
    // value, and a changed value wins over a removal, so {"s":1} with local {} and remote {"s":2}
    // gives 2 and the conflict "s". Without a base, a key found on one side is kept as an
    // addition. Nested objects are not merged inside; they are taken whole.
    const std::vector<Case> cases = {
        {"independent changes", R"({"name":"N","author":"A"})", R"({"name":"N2","author":"A"})",
         R"({"name":"N","author":"B"})", R"({"author":"B","name":"N2"})", {}},
        {"same change on both", R"({"name":"N"})", R"({"name":"X"})", R"({"name":"X"})", R"({"name":"X"})", {}},
        {"different changes", R"({"name":"N"})", R"({"name":"L"})", R"({"name":"R"})", R"({"name":"L"})", {"name"}},
        {"local removed, remote kept", R"({"s":1})", R"({})", R"({"s":1})", R"({})", {}},
        {"local removed, remote changed", R"({"s":1})", R"({})", R"({"s":2})", R"({"s":2})", {"s"}},
        {"local changed, remote removed", R"({"s":1})", R"({"s":3})", R"({})", R"({"s":3})", {"s"}},
        {"both removed", R"({"s":1})", R"({})", R"({})", R"({})", {}},
        {"no base: one side only", nullptr, R"({"a":1})", R"({"b":2})", R"({"a":1,"b":2})", {}},
        {"no base: differing values", nullptr, R"({"k":10})", R"({"k":10.0})", R"({"k":10})", {"k"}},
        {"nested values compare whole", R"({"o":{"x":1}})", R"({"o":{"x":1}})", R"({"o":{"x":2}})", R"({"o":{"x":2}})", {}},
    };
    for (const auto& c : cases) {
        json base = c.base ? json::parse(c.base) : json();
        // A null pointer means there is no base at all, which is different from a base that is an
        // empty object.
        auto m = merge_flat_json(c.base ? &base : nullptr, json::parse(c.local), json::parse(c.remote));
        // Compared as text because the JSON library treats 10 and 10.0 as equal numbers; the dump
        // shows that the local 10 was kept. The expected text is parsed and dumped as well, so
        // both sides have the same key order and spacing.
        EXPECT_EQ(m.merged.dump(), json::parse(c.merged).dump()) << c.name;
        EXPECT_EQ(m.conflicting_keys, c.conflicts) << c.name;
    }
}

TEST_F(Project, SettingsAreFieldMergedIntoTheProject) {
    namespace pl = vantrel::project_lifecycle;
    put(pl::sync_base_settings_path(cache).string(), "");
    fs::create_directories(pl::sync_base_settings_path(cache).parent_path());
    // Against this base, name changed on both sides, default_language changed only remotely and zz
    // is new on the remote. So the merge keeps the local name and reports it, takes "es", and adds
    // zz.
    put(pl::sync_base_settings_path(cache), R"({"version":2,"name":"Novel","default_language":"en"})");
    put(root / "settings.json.conflict1", R"({"version":2,"name":"Local name","default_language":"en"})");
    put(root / "settings.json.conflict2", R"({"version":2,"name":"Remote name","default_language":"es","zz":1})");
    // The leading "./" is deliberate: the own write checked below must carry the plain path, and
    // paths compare component by component, so an extra "." would make them differ.
    auto keys = merge_settings_fields(host, root, cache, "./settings.json", false, root / "settings.json.conflict1",
                                      root / "settings.json.conflict2");
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, std::vector<std::string>{"name"});
    EXPECT_EQ(read_file(root / "settings.json"),
              "{\n  \"default_language\": \"es\",\n  \"name\": \"Local name\",\n  \"version\": 2,\n  \"zz\": 1\n}");
    // The disputed key is left out of the recorded base, so neither name is taken as agreed
    // between the two sides.
    EXPECT_EQ(json::parse(read_file(pl::sync_base_settings_path(cache))).contains("name"), false);
    EXPECT_EQ(host.named("project-meta-changed").size(), 1u);
    ASSERT_EQ(host.own_writes.size(), 1u);
    EXPECT_EQ(host.own_writes[0].first, root / "settings.json");

    // A merge that would lose a required field is refused and writes nothing.
    put(root / "settings.json.conflict1", R"({"version":2})");
    // Both copies now hold only a version, so no side can supply the fields that the merged result
    // lacks.
    put(root / "settings.json.conflict2", R"({"version":2})");
    // The first merge left this file behind. With it gone, its absence after the call proves that
    // the refused merge wrote nothing.
    fs::remove(root / "settings.json");
    EXPECT_FALSE(merge_settings_fields(host, root, cache, "settings.json", false, root / "settings.json.conflict1",
                                       root / "settings.json.conflict2"));
    EXPECT_FALSE(fs::exists(root / "settings.json"));
}

TEST_F(Project, RevisionVectorsDecideBetweenVersions) {
    struct Case {
        const char* name;
        vantrel::document_io::RevVector local, remote;
        std::string local_body, remote_body;
        std::optional<vantrel::document_io::RevVector> base_rev;  // a sync-base copy with this vector
        std::string base_body;
        bool resolved;
        std::string written;  // body expected at the document
    };
    // One vector is ahead when no counter is lower and at least one is higher, and a missing
    // counter ranks below a present one: {A:2, B:1} is ahead of {A:2}. {A:3} against {A:2, B:1} is
    // higher in A and lower in B, so neither is ahead and only a base can settle it. There the
    // local edit to line one and the remote edit to line three do not overlap, so both are kept.
    // Equal vectors with different text give no ground to choose, while equal text needs no choice
    // whatever the vectors say.
    const std::vector<Case> cases = {
        {"local ahead", {{"AAAAAAAA", 3}, {"BBBBBBBB", 1}}, {{"AAAAAAAA", 2}, {"BBBBBBBB", 1}}, "L\n", "R\n", {}, "", true, "L\n"},
        {"remote ahead", {{"AAAAAAAA", 2}}, {{"AAAAAAAA", 2}, {"BBBBBBBB", 1}}, "L\n", "R\n", {}, "", true, "R\n"},
        {"equal vectors, different text", {{"AAAAAAAA", 2}}, {{"AAAAAAAA", 2}}, "L\n", "R\n", {}, "", false, ""},
        {"concurrent without a base", {{"AAAAAAAA", 3}}, {{"AAAAAAAA", 2}, {"BBBBBBBB", 1}}, "L\n", "R\n", {}, "", false, ""},
        {"concurrent, edits merge against the base", {{"AAAAAAAA", 3}}, {{"AAAAAAAA", 2}, {"BBBBBBBB", 1}},
         "one L\ntwo\nthree\n", "one\ntwo\nthree R\n", vantrel::document_io::RevVector{{"AAAAAAAA", 2}}, "one\ntwo\nthree\n",
         true, "one L\ntwo\nthree R\n"},
        {"same text apart from the vectors", {{"AAAAAAAA", 1}}, {{"BBBBBBBB", 1}}, "S\n", "S\n", {}, "", true, "S\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A resolved case records a base under the same document id. If it stayed, "concurrent
        // without a base" would no longer be without one.
        fs::remove_all(cache / "sync-base");
        const fs::path doc = root / "a.md";
        // Both versions exist only as conflict copies when resolution starts, so the document
        // itself has to be absent. A file left by an earlier case would also spoil the check that
        // an unresolved case writes nothing.
        fs::remove(doc);
        write_doc(root / "a.md.conflict1", c.local_body, c.local);
        write_doc(root / "a.md.conflict2", c.remote_body, c.remote);
        if (c.base_rev) {
            vantrel::document_io::DocumentMeta m;
            m.id = kDocId;
            m.title = "Chapter";
            m.rev = *c.base_rev;
            // The base is stored as a whole document with front matter, so the merge can read its
            // vector as well as its text.
            vantrel::project_lifecycle::write_sync_base_document(cache, kDocId, vantrel::document_io::render_front_matter(m, c.base_body));
        }
        auto r = auto_resolve_by_revision(root, cache, doc, root / "a.md.conflict1", root / "a.md.conflict2", "INSTALLB");
        EXPECT_EQ(r.resolved, c.resolved);
        if (c.resolved) {
            EXPECT_EQ(body_of(doc), c.written);
            EXPECT_FALSE(r.new_hash.empty());
            EXPECT_TRUE(vantrel::project_lifecycle::read_sync_base_document(cache, kDocId)) << "the agreed base follows";
        } else {
            EXPECT_FALSE(fs::exists(doc));
        }
    }
    // Different documents are never merged; other files are not documents.
    write_doc(root / "b.md.conflict1", "x\n", {{"AAAAAAAA", 2}}, kDocId);
    // The local vector is ahead, 2 against 1, so with matching ids this pair would be resolved.
    // The other id alone is what stops it.
    write_doc(root / "b.md.conflict2", "y\n", {{"AAAAAAAA", 1}}, "01J0000000000000000000000B");
    EXPECT_FALSE(auto_resolve_by_revision(root, cache, root / "b.md", root / "b.md.conflict1", root / "b.md.conflict2", "I").resolved);
    // The same copy is passed twice, so ids, vectors and text all agree; the .txt target is the
    // only reason left to decline.
    EXPECT_FALSE(auto_resolve_by_revision(root, cache, root / "b.txt", root / "b.md.conflict1", root / "b.md.conflict1", "I").resolved);
}

TEST_F(Project, SuccessfulRunFilesConflictsAndRecordsItsBaseline) {
    CloudSyncState state;
    const std::string local = root.string();
    const std::string remote = "box:V/Novel";
    // A document changed on both sides with concurrent vectors and no base: pending for the writer.
    write_doc(root / "notes" / "a.md.conflict1", "mine\n", {{"AAAAAAAA", 3}});
    // {A:3} against {A:2, B:1}: each side has a counter the other lacks or has lower, so the run
    // cannot pick a winner.
    write_doc(root / "notes" / "a.md.conflict2", "theirs\n", {{"AAAAAAAA", 2}, {"BBBBBBBB", 1}});
    // An internal file: archived without a word.
    put(root / ".vantrel" / "comments" / "x.json.conflict1", "{}");
    put(root / ".vantrel" / "comments" / "x.json.conflict2", "{}");
    // A stored structural entry survives; an earlier document entry is replaced.
    {
        // The guard lives only in this block, so the lock is released before the run below works
        // on the same state.
        auto g = state.lock();
        g->pending_conflicts[local] = {{"project.json", "", "", "structural", {}, {}, {"t"}},
                                       {"old.md", "", "", "document", {}, {}, {}}};
    }
    put(root / "project.json", "{}");
    // This copy is not listed in the outcome. That it is gone from the project root afterwards
    // shows that the run also deals with copies the job did not report.
    put(root / "project.json.conflict1", "{}");
    BisyncOutcome o;
    o.ok = true;
    // Each conflict gives the document's path relative to the project, then the bare file names of
    // the two copies, which lie in the same folder as the document.
    o.conflicts = {{"notes/a.md", "a.md.conflict1", "a.md.conflict2"},
                   {".vantrel/comments/x.json", "x.json.conflict1", "x.json.conflict2"}};
    process_bisync_conflicts(o, local, cache, remote, state, host);

    EXPECT_EQ(body_of(root / "notes" / "a.md"), "mine\n") << "this machine's text goes back in place";
    EXPECT_TRUE(fs::exists(root / "conflicts" / "notes" / "a.md.conflict1"));
    EXPECT_TRUE(fs::exists(root / "conflicts" / "notes" / "a.md.conflict2"));
    EXPECT_TRUE(fs::exists(root / "conflicts" / ".vantrel" / "comments" / "x.json.conflict2"));
    EXPECT_FALSE(fs::exists(root / "project.json.conflict1"));
    auto list = state.conflicts_for_project(local);
    // Two entries remain: the stored structural one and the new document. The internal file adds
    // none, and old.md is dropped because document entries are rebuilt from this run.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].kind, "structural");
    EXPECT_EQ(list[1].path, "notes/a.md");
    // The baseline names the pair of folders it was made for, through a key built from both the
    // local and the remote path.
    EXPECT_EQ(read_file(cache / ".bisync-baseline"), baseline_key(local, remote));
    EXPECT_EQ(host.reloads, 1);
    // Own writes before the announcement; then the status and the new conflicts only.
    ASSERT_EQ(host.own_writes.size(), 1u);
    auto names = host.names();
    EXPECT_EQ(names, (std::vector<std::string>{"document-changed", "cloud_sync_status", "cloud_sync_conflicts_updated"}));
    EXPECT_EQ(host.named("document-changed")[0].second["path"], "notes/a.md");
    // The count is 1 although the stored list has two entries: the structural entry that was
    // already there is not counted as new.
    EXPECT_EQ(host.named("cloud_sync_status")[0].second, to_json(CloudSyncStatus::conflicts_pending(local, 1)));
    EXPECT_EQ(host.named("cloud_sync_conflicts_updated")[0].second.size(), 1u);
}

TEST_F(Project, FailedRunOnlyReportsAndCopyThatCannotBeArchivedHoldsTheBaseline) {
    CloudSyncState state;
    const std::string local = root.string();
    BisyncOutcome failed;
    failed.message = "dial tcp: connection refused";
    process_bisync_conflicts(failed, local, cache, "r", state, host);
    EXPECT_EQ(host.names(), std::vector<std::string>{"cloud_sync_status"});
    // The raw network error reaches the application as an offline status, not as an error carrying
    // that text.
    EXPECT_EQ(host.events[0].second, to_json(CloudSyncStatus::offline(local)));
    EXPECT_EQ(host.reloads, 0);

    // Cleared so that the last event checked below belongs to the second run.
    host.events.clear();
    BisyncOutcome missing_copy;
    missing_copy.ok = true;
    // Neither copy exists on disk, so there is nothing to archive, although the job itself reports
    // success.
    missing_copy.conflicts = {{"gone.md", "gone.md.conflict1", "gone.md.conflict2"}};
    process_bisync_conflicts(missing_copy, local, cache, "r", state, host);
    // Without the baseline file this run does not count as completed, even though its outcome was
    // ok.
    EXPECT_FALSE(fs::exists(cache / ".bisync-baseline"));
    EXPECT_EQ(host.events.back().second["kind"], "needsAttention");
}

TEST_F(Project, OrphanedCopiesAreRestoredOrArchived) {
    // Only the remote copy: it becomes the document, no entry.
    write_doc(root / "b.md.conflict2", "remote only\n", {{"AAAAAAAA", 1}}, "01J0000000000000000000000B");
    // Copies of a document that now lives elsewhere: archived.
    write_doc(root / "moved.md.conflict1", "x\n", {{"AAAAAAAA", 1}}, "01J0000000000000000000000C");
    // The same id as the copy above under another path: the document is recognised by its id, not
    // by its file name.
    write_doc(root / "Notes" / "moved.md", "x\n", {{"AAAAAAAA", 1}}, "01J0000000000000000000000C");
    // Ignored places.
    put(root / "Trash" / "old.md.conflict1", "t");
    put(root / ".vantrel" / "x.md.conflict1", "t");
    // Nothing stands before the suffix, so there is no document name this copy could belong to.
    put(root / ".conflict2", "t");
    auto r = sweep_orphaned_conflict_copies(root, cache, "INSTALLB");
    EXPECT_TRUE(r.entries.empty());
    ASSERT_EQ(r.restored.size(), 1u);
    EXPECT_EQ(r.restored[0].first, root / "b.md");
    EXPECT_EQ(body_of(root / "b.md"), "remote only\n");
    // Restoring does not use up the copy: its text becomes b.md and the copy itself is filed under
    // conflicts/.
    EXPECT_TRUE(fs::exists(root / "conflicts" / "b.md.conflict2"));
    EXPECT_TRUE(fs::exists(root / "conflicts" / "moved.md.conflict1"));
    // Putting this one back would leave two files in the project with the same document id.
    EXPECT_FALSE(fs::exists(root / "moved.md"));
    EXPECT_TRUE(fs::exists(root / "Trash" / "old.md.conflict1"));
    // An existing file is never overwritten by a put-back.
    put(root / "keep.md", "mine");
    put(root / "src", "other");
    EXPECT_FALSE(put_back_from_copy(root / "keep.md", root / "src"));
    EXPECT_EQ(read_file(root / "keep.md"), "mine");
}

TEST_F(Project, WriterResolvesDocumentAndCopyConflicts) {
    CloudSyncState state;
    const std::string local = root.string();
    // Rebuilds both the folder and the pending list, because a resolution changes both. Four
    // entries are stored, two of them for notes/one.md, so that removal by path can be told from
    // removal of a single entry.
    auto seed = [&] {
        fs::remove_all(root);
        fs::create_directories(root / "conflicts" / "notes");
        put(root / "notes" / "one.md", "current");
        put(root / "conflicts" / "notes" / "one.md.conflict1", "local");
        put(root / "conflicts" / "notes" / "one.md.conflict2", "remote");
        put(root / "copy (conflicted).md", "their copy");
        auto g = state.lock();
        g->pending_conflicts[local] = {{"notes/one.md", "one.md.conflict1", "one.md.conflict2", "document", {}, {}, {}},
                                       {"s.json", "a", "b", "settings", {"k"}, {}, {}},
                                       {"notes/one.md", "x", "y", "document", {}, {}, {}},
                                       {"c.md", "c.md", "copy (conflicted).md", "copy", {}, {}, {}}};
    };
    struct Case {
        std::string keep;
        std::string doc;  // text at notes/one.md afterwards
        std::vector<std::string> present, absent;
    };
    // Keeping "local" leaves the document alone and drops both copies. Keeping "remote" puts the
    // remote text in place and saves the replaced text as before-keep-theirs. Keeping "both"
    // leaves the document and adds the remote text beside it as one.remote.md.
    const std::vector<Case> cases = {
        {"local", "current", {}, {"conflicts/notes/one.md.conflict1", "conflicts/notes/one.md.conflict2"}},
        {"remote", "remote", {"conflicts/notes/one.md.before-keep-theirs"}, {"conflicts/notes/one.md.conflict1"}},
        {"both", "current", {"notes/one.remote.md"}, {"conflicts/notes/one.md.conflict1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep);
        seed();
        host.events.clear();
        resolve_conflict(host, state, local, "notes/one.md", c.keep);
        EXPECT_EQ(read_file(root / "notes" / "one.md"), c.doc);
        for (const auto& p : c.present) EXPECT_TRUE(fs::exists(root / p)) << p;
        for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(root / p)) << p;
        EXPECT_EQ(state.conflicts_for_project(local).size(), 2u) << "both entries of that path go";
        // Four entries less the two for this path leaves two, and here the status counts the whole
        // remaining list.
        EXPECT_EQ(host.events[0].second, to_json(CloudSyncStatus::conflicts_pending(local, 2)));
    }
    // Refusals leave the entry pending.
    struct Refusal {
        std::string path, keep, message;
    };
    seed();
    // In order: a path with no entry, a settings entry that is merged already, a keep value in the
    // wrong case, and a choice that copy conflicts do not support. The exact texts are checked
    // because they tell the writer what to do next.
    for (const auto& r : std::vector<Refusal>{
             {"nope.md", "local", "conflict not found: nope.md"},
             {"s.json", "local", "s.json is already merged on disk; it is acknowledged (or resolved per key), not resolved by keeping one whole version"},
             {"notes/one.md", "LOCAL", "unknown keep value: LOCAL"},
             {"c.md", "both", "keeping both versions of a sync app's conflict copy is not supported yet \u2014 keep one, and the other is filed under conflicts/"}}) {
        try {
            resolve_conflict(host, state, local, r.path, r.keep);
            // Reached only when the call returns normally, so a missing refusal fails the test
            // instead of passing unnoticed.
            ADD_FAILURE() << r.path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), r.message);
        }
    }
    EXPECT_EQ(state.conflicts_for_project(local).size(), 4u);
    // A copy conflict kept "remote": the copy takes the document's place, announced as our write.
    put(root / "c.md", "mine");
    host.events.clear();
    host.own_writes.clear();
    resolve_conflict(host, state, local, "c.md", "remote");
    EXPECT_EQ(read_file(root / "c.md"), "their copy");
    // The replaced text is filed under conflicts/ with the document's own name, so choosing the
    // copy loses nothing.
    EXPECT_EQ(read_file(root / "conflicts" / "c.md"), "mine");
    ASSERT_EQ(host.own_writes.size(), 1u);
    EXPECT_EQ(host.events[0].first, "document-changed");
    // Its copy gone, another resolution of the same kind is refused.
    {
        auto g = state.lock();
        // The earlier entry went with its resolution, so it is added again; the copy it names has
        // already been moved into place.
        g->pending_conflicts[local].push_back({"c.md", "c.md", "copy (conflicted).md", "copy", {}, {}, {}});
    }
    EXPECT_THROW(resolve_conflict(host, state, local, "c.md", "local"), std::runtime_error);
}

TEST_F(Project, AcknowledgeRemovesMergedEntriesAndRemembersStructuralTexts) {
    CloudSyncState state;
    const std::string local = root.string();
    // Nothing has been stored for this project yet, so there is no entry to remove and no change
    // to announce.
    acknowledge_conflict(host, state, local, "project.json");
    EXPECT_TRUE(host.events.empty()) << "a project without a list sends nothing";
    {
        auto g = state.lock();
        g->pending_conflicts[local] = {{"project.json", "", "", "structural", {}, {}, {"t1", "t2"}},
                                       {"a.md", "", "", "document", {}, {}, {}}};
    }
    acknowledge_conflict(host, state, local, "a.md");
    EXPECT_EQ(state.conflicts_for_project(local).size(), 2u) << "a document needs a resolution";
    // A structural entry can be acknowledged because it asks for no choice between versions; the
    // document entry beside it stays.
    acknowledge_conflict(host, state, local, "project.json");
    EXPECT_EQ(state.conflicts_for_project(local).size(), 1u);
    // The entry's texts are moved to a list kept per project, so they outlast the entry itself.
    EXPECT_EQ(state.lock()->acknowledged_structural.at(local), (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(host.events.back().first, "cloud_sync_conflicts_updated");
    // The status is sent just before the updated list, which makes it the second to last event.
    EXPECT_EQ(host.events[host.events.size() - 2].second, to_json(CloudSyncStatus::conflicts_pending(local, 1)));
}
