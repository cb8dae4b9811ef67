// The layout decision between this machine's and the remote's project.json, carried out locally,
// and the structural conflicts it leaves for the writer.
#include <gtest/gtest.h>

#include "cloud_fixtures.hpp"
#include "vantrel/cloud_sync/layout.hpp"
#include "vantrel/project_lifecycle/sync_base.hpp"

using namespace vantrel::cloud_sync;
using namespace vantrel::cloud_sync::testing;
using vantrel::test_support::read_file;
using vantrel::test_support::TempDir;
using vantrel::test_support::write_file;
namespace fs = std::filesystem;
namespace pm = vantrel::project_manager;
namespace pl = vantrel::project_lifecycle;

namespace {

// Builds small project layouts by hand, asks merge_layouts which side wins, and checks the verdict
// against what is then on disk. The Layouts fixture writes the local project.json and, when a test
// gives one, the sync base, so a verdict rests on the two layouts, their revision vectors and that
// base. Afterwards the tests look at project.json, the copies kept under conflicts and the host's
// reload count. The last two tests cover the structural conflict messages, which work on a
// CloudSyncState, and the numbering of backup names. Nodes use their ulid as file name, so two
// layouts differ only in their ulids and vector.
pm::ProjectLayout layout(std::vector<std::string> ulids, pm::RevisionVector rev) {
    pm::ProjectLayout l;
    for (const auto& u : ulids) {
        pm::ProjectNode n;
        n.ulid = u;
        n.kind = pm::NodeKind::Document;
        n.path = u + ".md";
        l.nodes.push_back(n);
    }
    l.rev = std::move(rev);
    return l;
}

// Local, remote and base texts all come from this one writer unless a test passes its own, so a
// difference in bytes comes from the layouts and not from formatting.
std::string bytes(const pm::ProjectLayout& l) { return pm::write_project_layout_json(l); }

class Layouts : public ::testing::Test {
protected:
    // Members are built in this order: root, cache and host take their paths from dir, so dir has
    // to stay first. It is also destroyed last, after the host that points into it.
    TempDir dir{"vantrel-layout"};
    fs::path root = dir.path() / "Novel";
    fs::path cache = dir.path() / "cache";
    RecordingHost host{cache};
    void SetUp() override {
        fs::create_directories(root);
        fs::create_directories(cache);
    }
    // Puts the disk into the state the decision assumes, then runs it: project.json holds exactly
    // the bytes that are passed as the local text. Without a base nothing is written and nothing
    // is removed, so a test that calls this repeatedly must clear an earlier base itself.
    LayoutVerdict decide(const pm::ProjectLayout& local, const pm::ProjectLayout& remote,
                         std::optional<pm::ProjectLayout> base, ReconcileMode mode = ReconcileMode::Full,
                         bool manual = false, std::string local_bytes = {}) {
        // Empty means "use the writer's own text"; a test therefore cannot pass an empty
        // project.json through this helper.
        if (local_bytes.empty()) local_bytes = bytes(local);
        write_file(root / "project.json", local_bytes);
        if (base) pl::write_sync_base_layout(cache, bytes(*base));
        return merge_layouts(&host, root, cache, local, local_bytes, remote, bytes(remote), mode, manual);
    }
};

}  // namespace

TEST_F(Layouts, SameLayoutDifferentlyWrittenIsAgreed) {
    auto l = layout({"A", "B"}, {{"AAAAAAAA", 2}});
    std::string compact = bytes(l);
    // Line ends inside JSON strings are escaped, so dropping the raw ones changes the spacing and
    // leaves the content the same.
    compact.erase(std::remove(compact.begin(), compact.end(), '\n'), compact.end());
    // There is no base here, so agreement can only come from comparing the two layouts themselves.
    auto v = decide(l, l, std::nullopt, ReconcileMode::Full, false, compact);
    EXPECT_EQ(v.decision, LayoutDecision::AlreadyAgreed);
    EXPECT_FALSE(v.push);
    // The base recorded on agreement is this machine's text as it stands on disk, not the remote's
    // wording of the same layout.
    EXPECT_EQ(pl::read_sync_base_layout(cache), compact);
}

TEST_F(Layouts, VectorsAndTheBaseDecide) {
    const auto base = layout({"A"}, {{"AAAAAAAA", 1}});
    struct Case {
        const char* name;
        pm::ProjectLayout local, remote;
        // nullopt stands for a machine without a recorded common ancestor, which is what separates
        // a merge from KeepLocalNoAncestor.
        std::optional<pm::ProjectLayout> base;
        ReconcileMode mode;
        bool manual;
        LayoutDecision decision;
        // push asks for the local layout to be uploaded; defer leaves the decision to a later
        // sync.
        bool push, defer;
        // File names expected under conflicts. An empty list is stricter: the folder itself must
        // not exist.
        std::vector<std::string> retained;
        std::vector<std::string> expected_ulids;  // the local project.json afterwards
    };
    // Vectors are compared per machine, and a missing entry counts as behind. {A:2} is ahead of
    // {A:1}, and {A:1, B:1} is ahead of {A:1}. {A:2} against {A:1, B:1} is concurrent, since each
    // side has a step the other lacks; only then does the base matter for merging. The first two
    // rows differ in the manual flag alone, which turns the same verdict into a push.
    const std::vector<Case> cases = {
        {"no vectors, no base", layout({"A"}, {}), layout({"B"}, {}), std::nullopt, ReconcileMode::Full, false,
         LayoutDecision::KeepLocalUnknownProvenance, false, false, {"project.json.remote"}, {"A"}},
        {"no vectors, no base, by hand", layout({"A"}, {}), layout({"B"}, {}), std::nullopt, ReconcileMode::Full, true,
         LayoutDecision::KeepLocalUnknownProvenance, true, false, {"project.json.remote"}, {"A"}},
        {"local untouched without a vector", layout({"A"}, {}), layout({"A", "C"}, {}), base, ReconcileMode::Full, false,
         LayoutDecision::AdoptRemote, false, false, {"project.json.local"}, {"A", "C"}},
        {"local ahead", layout({"A", "B"}, {{"AAAAAAAA", 2}}), base, base, ReconcileMode::Full, false,
         LayoutDecision::PushLocal, true, false, {"project.json.remote-superseded"}, {"A", "B"}},
        {"remote ahead", base, layout({"A", "C"}, {{"AAAAAAAA", 1}, {"BBBBBBBB", 1}}), base, ReconcileMode::Full, false,
         LayoutDecision::AdoptRemote, false, false, {"project.json.local"}, {"A", "C"}},
        {"equal vectors, different content", layout({"A", "B"}, {{"AAAAAAAA", 2}}), layout({"A", "C"}, {{"AAAAAAAA", 2}}),
         base, ReconcileMode::Full, false, LayoutDecision::KeepLocalUnknownProvenance, false, false,
         {"project.json.remote"}, {"A", "B"}},
        {"concurrent after an upload waits for a full sync", layout({"A", "B"}, {{"AAAAAAAA", 2}}),
         layout({"A", "C"}, {{"AAAAAAAA", 1}, {"BBBBBBBB", 1}}), base, ReconcileMode::PushOnly, false,
         LayoutDecision::Merge, false, true, {}, {"A", "B"}},
        {"concurrent with a base merges", layout({"A", "B"}, {{"AAAAAAAA", 2}}),
         layout({"A", "C"}, {{"AAAAAAAA", 1}, {"BBBBBBBB", 1}}), base, ReconcileMode::Full, false, LayoutDecision::Merge,
         true, false, {"project.json.local", "project.json.remote"}, {"A", "B", "C"}},
        {"concurrent without a base", layout({"A", "B"}, {{"AAAAAAAA", 2}}),
         layout({"A", "C"}, {{"AAAAAAAA", 1}, {"BBBBBBBB", 1}}), std::nullopt, ReconcileMode::Full, false,
         LayoutDecision::KeepLocalNoAncestor, false, false, {"project.json.remote"}, {"A", "B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so copies kept by an earlier row would satisfy the checks
        // of a later one.
        fs::remove_all(root / "conflicts");
        // A base left by the previous row would let "concurrent without a base" merge.
        fs::remove_all(cache / "sync-base");
        host.reloads = 0;
        auto v = decide(c.local, c.remote, c.base, c.mode, c.manual);
        EXPECT_EQ(v.decision, c.decision) << layout_decision_name(v.decision);
        EXPECT_EQ(v.push, c.push);
        EXPECT_EQ(v.defer, c.defer);
        for (const auto& r : c.retained) {
            EXPECT_TRUE(fs::exists(root / "conflicts" / r)) << r;
        }
        if (c.retained.empty()) {
            EXPECT_FALSE(fs::exists(root / "conflicts"));
        }
        // Parsing the file back, instead of comparing bytes, leaves the merged vector and the node
        // order out of this check.
        auto now = pm::deserialize_project_layout(read_file(root / "project.json"));
        std::vector<std::string> ulids;
        for (const auto& n : now.nodes) ulids.push_back(n.ulid);
        // Sorted on this side only, so expected_ulids has to be listed in ascending order.
        std::sort(ulids.begin(), ulids.end());
        EXPECT_EQ(ulids, c.expected_ulids);
        // Adopting the remote and a merge that is carried out both replace project.json, and each
        // needs exactly one reload. A deferred merge and the verdicts that keep or push the local
        // layout leave the file alone, so they must not trigger one.
        const bool rewrote = c.decision == LayoutDecision::AdoptRemote || (c.decision == LayoutDecision::Merge && !c.defer);
        EXPECT_EQ(host.reloads, rewrote ? 1 : 0);
    }
}

TEST_F(Layouts, AWriterEditDuringTheDecisionIsNeverOverwritten) {
    const auto base = layout({"A"}, {{"AAAAAAAA", 1}});
    const auto local = layout({"A", "B"}, {{"AAAAAAAA", 2}});
    const auto remote = layout({"A", "C"}, {{"AAAAAAAA", 1}, {"BBBBBBBB", 1}});
    // decide() is not used here because it would write the same bytes to disk that it passes on,
    // and this test needs the two to differ.
    pl::write_sync_base_layout(cache, bytes(base));
    // The decision was made on `local`, but the file now holds the writer's newer save.
    const std::string saved = bytes(layout({"A", "B", "D"}, {{"AAAAAAAA", 3}}));
    write_file(root / "project.json", saved);
    // The vectors {A:2} and {A:1, B:1} are concurrent and a base exists, so the verdict is Merge.
    // The text passed as local no longer matches the file, which turns the merge into a deferral
    // without a push.
    auto v = merge_layouts(&host, root, cache, local, bytes(local), remote, bytes(remote), ReconcileMode::Full, false);
    EXPECT_EQ(v.decision, LayoutDecision::Merge);
    EXPECT_FALSE(v.push);
    EXPECT_TRUE(v.defer);
    // Compared byte for byte: node D, which exists in neither input, must survive.
    EXPECT_EQ(read_file(root / "project.json"), saved);
}

TEST_F(Layouts, StructuralConflictsAreFiledUntilAcknowledged) {
    CloudSyncState state;
    const std::string local = root.string();
    using F = StructuralFlag;
    // The argument of reorder_conflict is the parent whose children moved; nullopt means the top
    // level.
    const std::vector<F> flags = {F::delete_vs_edit("U1"), F::reorder_conflict(std::nullopt), F::reorder_conflict("P")};
    EXPECT_EQ(structural_flag_text(flags[1]), "The top level was reordered on both machines \u2014 this machine's order kept");
    EXPECT_EQ(structural_flag_text(flags[2]), "P: its children were reordered on both machines \u2014 this machine's order kept");

    // nullopt says that no layout decision was reached, unlike an empty list, which says that one
    // was reached and found no conflicts.
    structural_conflict_messages(local, std::nullopt, state, host);
    EXPECT_TRUE(host.events.empty()) << "no verdict changes nothing";

    {
        // A document conflict is already waiting, so the test can tell adding a structural entry
        // from replacing the list. The inner block releases the guard before the next call works
        // on the same state.
        auto g = state.lock();
        g->pending_conflicts[local] = {{"a.md", "", "", "document", {}, {}, {}}};
    }
    structural_conflict_messages(local, flags, state, host);
    auto list = state.conflicts_for_project(local);
    // One entry for a.md and one for project.json: the three flags become three texts within a
    // single entry.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].path, "project.json");
    EXPECT_EQ(list[1].structural_flags.size(), 3u);
    // This is the first event because the call without a verdict sent none. Its count covers the
    // whole list, documents included.
    EXPECT_EQ(host.events[0].second, to_json(CloudSyncStatus::conflicts_pending(local, 2)));

    // Acknowledged texts stay silent while they are the same; one more flag raises them again.
    state.lock()->acknowledged_structural[local] = list[1].structural_flags;
    // Drops the structural entry at the end of the list and keeps a.md, so a raised entry shows up
    // again as a second one.
    state.lock()->pending_conflicts[local].pop_back();
    host.events.clear();
    structural_conflict_messages(local, flags, state, host);
    EXPECT_TRUE(host.events.empty());
    auto more = flags;
    more.push_back(F::orphaned("U2"));
    structural_conflict_messages(local, more, state, host);
    // The four texts no longer equal the three acknowledged ones, so the entry comes back beside
    // a.md.
    EXPECT_EQ(state.conflicts_for_project(local).size(), 2u);
    // An empty list clears the structural entry.
    structural_conflict_messages(local, std::vector<F>{}, state, host);
    // What remains is the document conflict, which the structural messages must leave in place.
    EXPECT_EQ(state.conflicts_for_project(local).size(), 1u);
}

// The number comes from the backups that exist on disk: the plain name is tried first, then .2,
// then .3. Each name has to be written before the next call, or the same one would be given again.
// The document itself is never created, so it plays no part in the choice.
TEST(LayoutBackups, KeepTheirsBackupsAreNumbered) {
    TempDir dir("vantrel-backup-name");
    const fs::path doc = dir.path() / "one.md";
    fs::path first = keep_theirs_backup_path(dir.path(), doc);
    EXPECT_EQ(first.filename(), "one.md.before-keep-theirs");
    write_file(first, "x");
    fs::path second = keep_theirs_backup_path(dir.path(), doc);
    EXPECT_EQ(second.filename(), "one.md.before-keep-theirs.2");
    write_file(second, "x");
    EXPECT_EQ(keep_theirs_backup_path(dir.path(), doc).filename(), "one.md.before-keep-theirs.3");
}
