/*
 * Exercises the snapshot store against real files in a temporary project folder, from manifest
 * text up to restoring documents. Tests seed manifests and body files by hand, call one store
 * operation, then reload from disk to see what it left behind. Two invented installation prefixes
 * run through the tests, because an entry's id decides which manifest holds it: the installation's
 * own file for ids that start with its prefix and a dash, the legacy manifest.json for the rest.
 * Many checks pin the order of steps inside an operation, so that a failure halfway leaves the
 * listing and the document in a known state.
 */
#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/snapshot_service/mirror.hpp"
#include "vantrel/snapshot_service/project_nodes.hpp"
#include "vantrel/snapshot_service/store.hpp"
#include "vantrel/util_io/util_io.hpp"

using namespace vantrel::snapshot_service;
namespace fs = std::filesystem;

namespace {

// Eight characters, as own ids need: the store looks for the dash right after them, and the
// 35-byte id length checked below counts on this width.
constexpr const char* kMe = "ABCDEFGH";
constexpr const char* kOther = "ZYXWVTSR";
constexpr const char* kNode = "01HZZZZZZZZZZZZZZZZZZZZZZZ";

std::string slurp(const fs::path& p) { return vantrel::test_support::read_file(p); }

// Creates missing parent folders first, so a test can write into the store before anything has
// made it. Writing to a path below a body file's name turns that name into a non-empty folder,
// which the failed-deletion tests use.
void spit(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    vantrel::test_support::write_file(p, std::string(bytes));
}

// An own id of installation `inst` whose ULID part ends in `n` (zero-padded).
std::string own_id(const char* inst, int n) {
    // Padding to 22 digits gives a ULID part of 26 characters, and the fixed width makes text
    // order agree with number order: 7 becomes 21 zeros and a 7, and sorts before 10.
    std::string u = std::to_string(n);
    return std::string(inst) + "-01HV" + std::string(22 - u.size(), '0') + u;
}

// Builds an entry in memory only. The hash is a filler of 64 letters that does not match the body
// seed() writes, so tests that need a true hash must compute it or go through take_snapshot.
SnapshotEntry entry(std::string id, std::string taken_at, SnapshotKind kind, std::string node = kNode) {
    SnapshotEntry e;
    e.id = std::move(id);
    e.node_ulid = std::move(node);
    e.taken_at = std::move(taken_at);
    e.kind = kind;
    e.content_hash = std::string(64, 'a');
    e.word_count = 1;
    std::string stamp = e.taken_at;
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    // Same name pattern that take_snapshot is checked for: 2024-05-01T09:26:53 turns into
    // 2024-05-01T09-26-53, then a dash, the id and .md. The rebuild tests depend on it, since the
    // time and id are recovered from this name.
    e.file_path = stamp + "-" + e.id + ".md";
    return e;
}

// Members are initialised in the order they are declared, so tmp must stay ahead of root, and root
// ahead of store. SetUp creates only the project folder; the store folder is left out so that
// tests can also start without one.
struct StoreFixture : ::testing::Test {
    vantrel::test_support::TempDir tmp;
    fs::path root = tmp.path() / "Novel";
    fs::path store = snapshots_dir(root);
    void SetUp() override { fs::create_directories(root); }

    // Writes entries straight into one manifest file, with a body file for each.
    void seed(const std::string& file, const std::vector<SnapshotEntry>& entries) {
        // Puts a whole new list in place of whatever the manifest held; seeding the same file
        // twice does not add the lists together.
        spit(store / file, serialize_snapshot_manifest(entries));
        // The path is joined without any check. A file_path with ".." lands outside the store, and
        // an absolute one replaces the store part altogether, so seeding such entries really
        // creates files at those places.
        for (const auto& e : entries) spit(store / e.file_path, "body of " + e.id);
    }
    // Reads the manifests again on each call, so it shows what is on disk and not what an earlier
    // call returned. The ids come from all manifests merged.
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& e : load_snapshot_entries(store)) out.push_back(e.id);
        return out;
    }
};

}  // namespace

TEST(SnapshotManifestReader, AcceptsOnlyWellFormedFiles) {
    // The closing brace is left off on purpose: each case appends further members, or nothing, and
    // then closes the object itself.
    const std::string good_entry =
        R"({"id":"X","node_ulid":"N","taken_at":"2024-01-01T00:00:00","kind":"auto","content_hash":"h","word_count":3,"file_path":"f.md")";
    struct Case {
        std::string text;
        bool ok;
    };
    // Unknown members are accepted at both levels, and a label may be absent or null. A wrong
    // type, a negative or fractional count, a missing required member or text after the final
    // brace refuses the whole file. The kind is spelled with an underscore here; "pre-rollback"
    // with a hyphen is the database spelling and must not parse.
    const std::vector<Case> cases = {
        {R"({"entries":[]})", true},
        {"{\"entries\":[" + good_entry + "}]}", true},
        {"{\"entries\":[" + good_entry + ",\"label\":null}]}", true},
        {"{\"entries\":[" + good_entry + ",\"label\":\"L\",\"extra\":[1]}],\"other\":1}", true},
        {R"({"other":[]})", false},
        {"{\"entries\":[" + good_entry + ",\"id\":\"Y\"}]}", false},  // repeated key
        {"{\"entries\":[" + good_entry + ",\"label\":5}]}", false},
        {R"({"entries":[{"id":"X","node_ulid":"N","taken_at":"t","kind":"auto","content_hash":"h","word_count":-1,"file_path":"f"}]})", false},
        {R"({"entries":[{"id":"X","node_ulid":"N","taken_at":"t","kind":"auto","content_hash":"h","word_count":1.5,"file_path":"f"}]})", false},
        {R"({"entries":[{"id":"X","node_ulid":"N","taken_at":"t","kind":"pre-rollback","content_hash":"h","word_count":1,"file_path":"f"}]})", false},
        {R"({"entries":[{"id":"X","node_ulid":"N","taken_at":"t","kind":"auto","content_hash":"h","word_count":1}]})", false},
        {R"({"entries":[]} x)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_snapshot_manifest(c.text).has_value(), c.ok) << c.text;
    auto parsed = parse_snapshot_manifest("{\"entries\":[" + good_entry + "}]}");
    ASSERT_TRUE(parsed);
    EXPECT_FALSE((*parsed)[0].label.has_value());
    EXPECT_EQ((*parsed)[0].kind, SnapshotKind::Auto);
}

// Compares the exact bytes, so key order, indentation and the missing final line break are all
// part of the format. An unset label is still written, as null, and an empty list stays on one
// line.
TEST(SnapshotManifestWriter, WritesKeysInOrderWithNullLabelAndNoFinalNewline) {
    auto e = entry("ABCDEFGH-01HV0000000000000000000001", "2024-05-01T09:26:53", SnapshotKind::PreRollback);
    EXPECT_EQ(serialize_snapshot_manifest({e}),
              "{\n  \"entries\": [\n    {\n      \"id\": \"ABCDEFGH-01HV0000000000000000000001\",\n"
              "      \"node_ulid\": \"01HZZZZZZZZZZZZZZZZZZZZZZZ\",\n      \"taken_at\": \"2024-05-01T09:26:53\",\n"
              "      \"kind\": \"pre_rollback\",\n      \"label\": null,\n      \"content_hash\": \"" +
                  std::string(64, 'a') +
                  "\",\n      \"word_count\": 1,\n"
                  "      \"file_path\": \"2024-05-01T09-26-53-ABCDEFGH-01HV0000000000000000000001.md\"\n    }\n  ]\n}");
    EXPECT_EQ(serialize_snapshot_manifest({}), "{\n  \"entries\": []\n}");
}

// Four distinct ids are spread over three readable manifests, with one id in two of them, to show
// both which copy wins on loading and where each entry goes on saving.
TEST_F(StoreFixture, MergedViewPrefersInstallationManifestsAndSavesOnlyOwnAndLegacyEntries) {
    auto legacy = entry("01HVLEGACY0000000000000001", "2024-01-01T00:00:00", SnapshotKind::Auto);
    // Has the form of an own id although it also sits in the legacy file. After the save it must
    // be in the installation's manifest alone.
    auto shared_legacy = entry(own_id(kMe, 5), "2024-01-02T00:00:00", SnapshotKind::Auto);
    shared_legacy.label = "from legacy file";
    auto mine = shared_legacy;
    mine.label = "from my file";
    auto theirs = entry(own_id(kOther, 7), "2024-01-03T00:00:00", SnapshotKind::Manual);
    // Starts with the right eight letters and has the right length of 35, but its ninth character
    // is X and not a dash. A test of prefix or length alone would wrongly claim it as an own
    // entry.
    auto not_own = entry("ABCDEFGHX01HV0000000000000000000009", "2024-01-04T00:00:00", SnapshotKind::Auto);
    seed("manifest.json", {legacy, shared_legacy, not_own});
    seed(std::string("manifest-") + kMe + ".json", {mine});
    seed(std::string("manifest-") + kOther + ".json", {theirs});
    // A manifest that cannot be parsed adds nothing to the view and must not keep the others from
    // loading.
    spit(store / "manifest-broken.json", "{\"entries\": [");

    auto all = load_snapshot_entries(store);
    // Five entries were seeded, and the id found in two files counts once: legacy, mine, theirs
    // and not_own.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].id, legacy.id);  // ascending by id
    const SnapshotEntry* seen = find_snapshot_entry(all, mine.id);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->label, "from my file");

    // Receives the full merged list, including the other installation's entry. That entry must be
    // left out of both files written here, or it would be copied into a manifest its owner does
    // not control.
    save_snapshot_manifest(all, store, kMe);
    auto own_file = parse_snapshot_manifest(slurp(store / (std::string("manifest-") + kMe + ".json")));
    auto legacy_file = parse_snapshot_manifest(slurp(store / "manifest.json"));
    ASSERT_TRUE(own_file && legacy_file);
    ASSERT_EQ(own_file->size(), 1u);
    EXPECT_EQ((*own_file)[0].id, mine.id);
    ASSERT_EQ(legacy_file->size(), 2u);  // the bare ULID and the 35-byte id without "-" ninth
    EXPECT_EQ((*legacy_file)[1].id, not_own.id);
    // The other installation's file is untouched and its entry still listed.
    EXPECT_NE(find_snapshot_entry(load_snapshot_entries(store), theirs.id), nullptr);
}

// The store folder does not exist at this point. Listing treats that as an empty store, while
// reading a body by id is an error that names the id.
TEST_F(StoreFixture, EmptyStoreListsNothingAndReadsFailWithNotFound) {
    EXPECT_TRUE(load_snapshot_entries(store).empty());
    EXPECT_TRUE(list_node_snapshots(root, kNode).empty());
    try {
        read_snapshot_body(root, "nope");
        FAIL();
    } catch (const SnapshotError& e) {
        EXPECT_EQ(e.kind(), SnapshotError::Kind::NotFound);
        EXPECT_STREQ(e.what(), "snapshot not found: nope");
    }
}

TEST_F(StoreFixture, BodiesReadAsStoredAndRefuseBadNamesAndBadUtf8) {
    auto ok = entry(own_id(kMe, 1), "2024-01-01T00:00:00", SnapshotKind::Manual);
    auto bad_utf8 = entry(own_id(kMe, 2), "2024-01-01T00:00:01", SnapshotKind::Manual);
    auto escaping = entry(own_id(kMe, 3), "2024-01-01T00:00:02", SnapshotKind::Manual);
    escaping.file_path = "../secret.md";
    auto absolute = entry(own_id(kMe, 4), "2024-01-01T00:00:03", SnapshotKind::Manual);
    absolute.file_path = (root / "project.json").string();
    seed(std::string("manifest-") + kMe + ".json", {ok, bad_utf8, escaping, absolute});
    // The space after the second escape matters: a hex escape takes in every hex digit that
    // follows, so a "b" directly after it would become part of the number.
    spit(store / bad_utf8.file_path, "bad \xff\xfe bytes");
    // Both forbidden targets exist and are readable. The "No such file" error expected below
    // therefore comes from refusing the name, not from a file that happens to be absent.
    spit(root / ".vantrel" / "secret.md", "outside the store");
    spit(root / "project.json", "{}");

    // Succeeds although the entry's hash is only filler, so reading does not compare the body with
    // content_hash.
    EXPECT_EQ(read_snapshot_body(root, ok.id), "body of " + ok.id);
    auto io_text = [&](const std::string& id) {
        try {
            read_snapshot_body(root, id);
        } catch (const SnapshotError& e) {
            EXPECT_EQ(e.kind(), SnapshotError::Kind::Io);
            return std::string(e.what());
        }
        // Reached only when nothing was thrown; the text then fails the comparison and shows which
        // id was read without an error.
        return std::string("no error");
    };
    EXPECT_EQ(io_text(bad_utf8.id), "I/O error: stream did not contain valid UTF-8");
    // A refused name gives the same kind and text as a missing file, so callers cannot tell the
    // two apart.
    EXPECT_EQ(io_text(escaping.id), "I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(io_text(absolute.id), "I/O error: No such file or directory (os error 2)");
}

TEST_F(StoreFixture, TakeSnapshotWritesBodyAndOwnManifestOnly) {
    const std::string doc = "---\ntitle: Many words in the title\n---\nThree body words";
    // An empty label and no label are different values. The pair of snapshots follows both through
    // the returned entry and the manifest, where they appear as "" and null.
    auto a = take_snapshot(root, kNode, doc, SnapshotKind::Manual, std::string(), kMe);
    auto b = take_snapshot(root, kNode, doc, SnapshotKind::Auto, std::nullopt, kMe);

    // 8 characters of prefix, 1 dash and 26 of ULID make 35.
    EXPECT_EQ(a.id.size(), 35u);
    EXPECT_TRUE(a.id.starts_with(std::string(kMe) + "-"));
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.label, std::string());
    EXPECT_FALSE(b.label.has_value());
    // Front matter is left out of the word count, so the title's words do not add to the three of
    // the body. The hash on the next line covers the whole document, front matter included.
    EXPECT_EQ(a.word_count, 3u);
    EXPECT_EQ(a.content_hash, vantrel::util_io::content_hash(doc));
    EXPECT_EQ(a.taken_at.size(), 19u);
    EXPECT_EQ(a.file_path.find(':'), std::string::npos);
    std::string stamp = a.taken_at;
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    EXPECT_EQ(a.file_path, stamp + "-" + a.id + ".md");
    EXPECT_EQ(slurp(store / a.file_path), doc);  // front matter kept in the body
    // With no legacy entries to store, saving must not create an empty legacy file.
    EXPECT_FALSE(fs::exists(store / "manifest.json"));

    std::string own = slurp(store / (std::string("manifest-") + kMe + ".json"));
    EXPECT_NE(own.find("\"label\": \"\""), std::string::npos);
    EXPECT_NE(own.find("\"label\": null"), std::string::npos);
    auto listed = list_node_snapshots(root, kNode);
    ASSERT_EQ(listed.size(), 2u);
    // Holds also when the clock ticks between the two calls, since b is then the newer one by
    // time.
    EXPECT_EQ(listed[0].id, b.id);  // same second: the greater ULID first
    EXPECT_TRUE(list_node_snapshots(root, "01HOTHER00000000000000000X").empty());

    // The metadata has neither file_path nor line breaks, and its keys come in a fixed order; the
    // comparison is on the exact text.
    auto meta = snapshot_meta_json(a);
    EXPECT_EQ(meta.dump(), "{\"id\":\"" + a.id + "\",\"node_ulid\":\"" + kNode + "\",\"taken_at\":\"" + a.taken_at +
                               "\",\"kind\":\"manual\",\"label\":\"\",\"content_hash\":\"" + a.content_hash +
                               "\",\"word_count\":3}");
}

TEST_F(StoreFixture, NodeOrderIsNewestFirstThenGreaterUlidPart) {
    std::vector<SnapshotEntry> es = {
        entry(own_id(kMe, 2), "2024-01-01T10:00:00", SnapshotKind::Auto),
        entry(own_id(kOther, 9), "2024-01-01T10:00:00", SnapshotKind::Auto),
        entry("01HV0000000000000000000005", "2024-01-01T10:00:00", SnapshotKind::Auto),
        entry(own_id(kMe, 1), "2024-01-02T00:00:00", SnapshotKind::Manual),
        entry(own_id(kMe, 3), "2024-01-01T09:59:59", SnapshotKind::Auto, "OTHERNODE"),
    };
    // The result holds pointers to entries, so es must outlive it and must not grow while they are
    // in use.
    auto ordered = entries_for_node(es, kNode);
    std::vector<std::string> got;
    for (const auto* e : ordered) got.push_back(e->id);
    // The January 2 entry leads in spite of its low number, and the other node's entry is dropped.
    // The three with equal times follow their ULID endings 9, 5, 2. Comparing whole ids would put
    // the bare ULID last, because "0" sorts before the letters of the prefixes.
    EXPECT_EQ(got, (std::vector<std::string>{own_id(kMe, 1), own_id(kOther, 9), "01HV0000000000000000000005",
                                             own_id(kMe, 2)}));
}

TEST_F(StoreFixture, DeletedLegacyEntryDoesNotComeBack) {
    auto legacy = entry("01HVLEGACY0000000000000001", "2024-01-01T00:00:00", SnapshotKind::Manual);
    seed("manifest.json", {legacy});
    // The entry is in the legacy file, not in the manifest of the installation passed here, so
    // deletion has to rewrite the legacy file as well.
    delete_snapshot(root, legacy.id, kMe);
    EXPECT_TRUE(ids().empty());
    // The file remains with an empty list. Had the entry been left in it, the next merged load
    // would list the snapshot again.
    EXPECT_EQ(slurp(store / "manifest.json"), "{\n  \"entries\": []\n}");
    EXPECT_FALSE(fs::exists(store / legacy.file_path));
    try {
        delete_snapshot(root, legacy.id, kMe);
        FAIL();
    } catch (const SnapshotError& e) {
        EXPECT_STREQ(e.what(), "snapshot not found: 01HVLEGACY0000000000000001");
    }
}

TEST_F(StoreFixture, DeleteToleratesMissingBodyAndStopsWhenTheBodyCannotGo) {
    auto gone = entry(own_id(kMe, 1), "2024-01-01T00:00:00", SnapshotKind::Manual);
    auto stuck = entry(own_id(kMe, 2), "2024-01-01T00:00:01", SnapshotKind::Manual);
    seed(std::string("manifest-") + kMe + ".json", {gone, stuck});
    fs::remove(store / gone.file_path);
    // A body that is already gone counts as deleted, so the entry can still be removed from the
    // list.
    delete_snapshot(root, gone.id, kMe);
    EXPECT_EQ(ids(), std::vector<std::string>{stuck.id});

    // A non-empty folder where the body should be cannot be removed: the entry stays.
    fs::remove(store / stuck.file_path);
    spit(store / stuck.file_path / "inner", "x");
    // The body is removed before the manifest is rewritten. When the first step throws, the second
    // must not run, or the list would lose an entry whose file name is still occupied.
    EXPECT_THROW(delete_snapshot(root, stuck.id, kMe), SnapshotError);
    EXPECT_EQ(ids(), std::vector<std::string>{stuck.id});
}

TEST_F(StoreFixture, PruneKeepsNewest48AutoAndRecentPreRollbacks) {
    std::vector<SnapshotEntry> es;
    // 50 auto entries, one per minute; interleaved manual entries do not use up the 48.
    for (int i = 0; i < 50; ++i) {
        char t[32];
        std::snprintf(t, sizeof t, "2024-03-01T10:%02d:00", i);
        es.push_back(entry(own_id(kMe, 100 + i), t, SnapshotKind::Auto));
        es.push_back(entry(own_id(kMe, 300 + i), t, SnapshotKind::Manual));
    }
    // The time is passed in and not read from the clock, so the age limit can be tested to the
    // second: the pre-rollback taken exactly at the limit is to stay, the one a second older is to
    // go.
    const std::uint64_t now = 1717200000;  // 2024-06-01T00:00:00
    std::string exactly = vantrel::util_io::format_timestamp(now - kPreRollbackMaxAgeSecs);
    std::string older = vantrel::util_io::format_timestamp(now - kPreRollbackMaxAgeSecs - 1);
    es.push_back(entry(own_id(kMe, 500), exactly, SnapshotKind::PreRollback));
    es.push_back(entry(own_id(kMe, 501), older, SnapshotKind::PreRollback));
    // Another installation's old auto entry within the newest 48 stays; a legacy one beyond goes.
    auto legacy_old = entry("01HVLEGACY0000000000000001", "2024-02-01T00:00:00", SnapshotKind::Auto);
    auto legacy_keep = entry("01HVLEGACY0000000000000002", "2024-02-01T00:00:00", SnapshotKind::Manual);
    seed(std::string("manifest-") + kMe + ".json", es);
    seed("manifest.json", {legacy_old, legacy_keep});

    EXPECT_EQ(prune_snapshots_at(root, kNode, now, kMe), 4u);  // 2 excess autos + legacy auto + old pre-rollback
    auto left = ids();
    auto has = [&](const std::string& id) { return std::find(left.begin(), left.end(), id) != left.end(); };
    // There are 51 auto entries: 50 from March 1 and the legacy one from February. The newest 48
    // are minutes 02 to 49, numbers 102 to 149, which leaves 100, 101 and the legacy entry as
    // excess.
    EXPECT_FALSE(has(own_id(kMe, 100)));
    EXPECT_FALSE(has(own_id(kMe, 101)));
    EXPECT_TRUE(has(own_id(kMe, 102)));
    EXPECT_FALSE(has(legacy_old.id));
    EXPECT_TRUE(has(legacy_keep.id));
    EXPECT_TRUE(has(own_id(kMe, 500)));
    EXPECT_FALSE(has(own_id(kMe, 501)));
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(has(own_id(kMe, 300 + i)));
    EXPECT_FALSE(fs::exists(store / es[0].file_path));
    EXPECT_FALSE(fs::exists(store / legacy_old.file_path));
    // Nothing more to do: no rewrite.
    auto before = fs::last_write_time(store / (std::string("manifest-") + kMe + ".json"));
    // An unchanged modification time shows that the manifest was not written again, even with
    // identical content.
    EXPECT_EQ(prune_snapshots_at(root, kNode, now, kMe), 0u);
    EXPECT_EQ(fs::last_write_time(store / (std::string("manifest-") + kMe + ".json")), before);
}

TEST_F(StoreFixture, PruneNeverRemovesTheNewestAndStopsOnAFailedDeletion) {
    const std::uint64_t now = 1717200000;
    // The newest entry is an expired pre-rollback: protected all the same.
    auto only = entry(own_id(kMe, 1), "2020-01-01T00:00:00", SnapshotKind::PreRollback);
    seed(std::string("manifest-") + kMe + ".json", {only});
    // The age rule alone would remove this entry; being the newest of its node outranks it.
    EXPECT_EQ(prune_snapshots_at(root, kNode, now, kMe), 0u);
    EXPECT_EQ(ids().size(), 1u);

    std::vector<SnapshotEntry> es;
    for (int i = 0; i < 50; ++i) {
        char t[32];
        std::snprintf(t, sizeof t, "2024-03-01T11:%02d:00", i);
        es.push_back(entry(own_id(kMe, 100 + i), t, SnapshotKind::Auto));
    }
    // Replaces the first manifest. The earlier body file stays behind in the store, but it is not
    // listed, because body files are consulted only for a manifest that cannot be read.
    seed(std::string("manifest-") + kMe + ".json", es);
    fs::remove(store / es[1].file_path);  // the newer excess auto entry: first in the removal list
    spit(store / es[1].file_path / "locked", "x");
    // Excess are es[1] and es[0], tried in that order. The first deletion fails, so the second is
    // never tried and the result is 0 without an exception. All 50 entries must therefore remain,
    // es[0] among them.
    EXPECT_EQ(prune_snapshots_at(root, kNode, now, kMe), 0u);
    EXPECT_EQ(ids().size(), 50u);
}

TEST_F(StoreFixture, RestoreKeepsAPreRollbackCopyAndWritesBothForms) {
    using vantrel::document_io::read_document;
    fs::path doc = root / "Manuscript" / "scene.md";
    const std::string v1 = "---\nid: 01HVDOC0000000000000000001\ntitle: First\n---\nOld text";
    spit(doc, v1);
    // A copy with front matter restores the metadata along with the text. The next entry has a
    // body without front matter, which takes the other route and reports legacy_body_only.
    auto full = take_snapshot(root, kNode, v1, SnapshotKind::Manual, std::nullopt, kMe);
    auto body_only = entry("01HVLEGACYBODY000000000001", "2023-12-31T23:59:59", SnapshotKind::Manual);
    seed("manifest.json", {body_only});
    spit(store / body_only.file_path, "Legacy body");

    const std::string v2 = "---\nid: 01HVDOC0000000000000000001\ntitle: Second\n---\nNew text";
    spit(doc, v2);
    auto r = restore_snapshot_files(root, full.id, kNode, doc, write_restored_document, kMe);
    auto restored = read_document(doc);
    EXPECT_EQ(restored.meta.title, "First");
    EXPECT_EQ(restored.body, "Old text\n");  // the document layer ends the body with a line break
    EXPECT_EQ(r.hash, restored.hash);
    EXPECT_EQ(restored.meta.rev.size(), 1u);  // the vector on disk, advanced for this installation
    EXPECT_FALSE(r.legacy_body_only);
    // An assertion that ends the test, because the following lines dereference the optional.
    ASSERT_TRUE(r.pre_rollback);
    EXPECT_EQ(r.pre_rollback->label, "Before rollback to " + full.taken_at);
    EXPECT_EQ(r.pre_rollback->kind, SnapshotKind::PreRollback);
    // The copy holds what the document contained just before the restore, v2, so a rollback can
    // itself be undone.
    EXPECT_EQ(read_snapshot_body(root, r.pre_rollback->id), v2);

    // Body-only: the current metadata stays, the body is replaced.
    auto r2 = restore_snapshot_files(root, body_only.id, kNode, doc, write_restored_document, kMe);
    EXPECT_TRUE(r2.legacy_body_only);
    auto after = read_document(doc);
    EXPECT_EQ(after.meta.title, "First");
    EXPECT_EQ(after.body, "Legacy body\n");

    // Restoring what is already there writes nothing but still answers the hash.
    auto before_bytes = slurp(doc);
    auto r3 = restore_snapshot_files(root, body_only.id, kNode, doc, write_restored_document, kMe);
    // The returned hash is that of the file's full bytes, the same value a real write would have
    // reported.
    EXPECT_EQ(r3.hash, vantrel::util_io::content_hash(before_bytes));
    EXPECT_EQ(slurp(doc), before_bytes);
    EXPECT_TRUE(r3.pre_rollback);

    // A missing file: no pre-rollback copy; the file is created with default metadata.
    fs::path fresh = root / "Manuscript" / "new.md";
    auto r4 = restore_snapshot_files(root, body_only.id, kNode, fresh, write_restored_document, kMe);
    EXPECT_FALSE(r4.pre_rollback);
    EXPECT_EQ(read_document(fresh).body, "Legacy body\n");
    EXPECT_EQ(read_document(fresh).meta.title, "");

    // A document whose front matter does not parse: body-only restores onto default metadata.
    fs::path broken = root / "Manuscript" / "broken.md";
    // The bracket is never closed, so the front matter cannot be parsed. There is no metadata to
    // keep, yet the restore must go through and not fail on the old content.
    spit(broken, "---\ntitle: [unclosed\n---\nbody");
    restore_snapshot_files(root, body_only.id, kNode, broken, write_restored_document, kMe);
    EXPECT_EQ(read_document(broken).body, "Legacy body\n");
}

TEST_F(StoreFixture, RestoreFailuresLeaveTheDocumentAlone) {
    fs::path folder = root / "Manuscript";
    fs::create_directories(folder);
    auto snap = take_snapshot(root, kNode, "text", SnapshotKind::Manual, std::nullopt, kMe);
    auto count = ids().size();
    try {
        // The document path is a folder, so reading the current content fails. That happens before
        // the pre-rollback copy is taken, which is why the number of entries stays the same.
        restore_snapshot_files(root, snap.id, kNode, folder, write_restored_document, kMe);
        FAIL();
    } catch (const SnapshotError& e) {
        EXPECT_EQ(e.kind(), SnapshotError::Kind::Io);
        EXPECT_STREQ(e.what(), "I/O error: Is a directory (os error 21)");
    }
    EXPECT_EQ(ids().size(), count);
    try {
        restore_snapshot_files(root, "missing", kNode, folder / "x.md", write_restored_document, kMe);
        FAIL();
    } catch (const SnapshotError& e) {
        EXPECT_STREQ(e.what(), "snapshot not found: missing");
    }
    // A writer failure keeps the new pre-rollback copy and reports "I/O error: " + its text.
    fs::path doc = folder / "a.md";
    spit(doc, "current");
    // The return type has to be spelled out: a lambda that only throws would be deduced as
    // returning void and would not fit a writer that answers with a hash.
    auto failing = [](const fs::path&, const std::string&, bool, const fs::path&) -> std::string {
        throw std::runtime_error("Write error: disk full");
    };
    try {
        restore_snapshot_files(root, snap.id, kNode, doc, failing, kMe);
        FAIL();
    } catch (const SnapshotError& e) {
        EXPECT_STREQ(e.what(), "I/O error: Write error: disk full");
    }
    EXPECT_EQ(slurp(doc), "current");
    // The copy is stored before the writer runs, so the failed write leaves one more entry than
    // before while the document keeps its text.
    EXPECT_EQ(ids().size(), count + 1);
}

TEST_F(StoreFixture, NodePathsAreConfinedToTheProject) {
    fs::create_directories(tmp.path() / "elsewhere");
    // The link itself lies inside the project but leads out of it. Looking at the text of the path
    // alone would accept link/file.md, so links must be resolved.
    fs::create_symlink(tmp.path() / "elsewhere", root / "link");
    struct Case {
        std::string rel;
        bool ok;
    };
    // Two dots are refused only as a whole path component, so a..b.md passes, and folders that do
    // not exist yet are allowed. Backslashes and drive letters are refused on every platform,
    // although POSIX treats them as ordinary characters in a name.
    const std::vector<Case> cases = {
        {"Manuscript/one.md", true}, {"new/folder/file.md", true}, {"a..b.md", true},
        {"", false},                 {"../outside.md", false},     {"Manuscript/../../x.md", false},
        {"/etc/passwd", false},      {"\\x.md", false},            {"C:x.md", false},
        {"a\\..\\..\\x.md", false},  {"link/file.md", false},
    };
    for (const auto& c : cases) EXPECT_EQ(confine_node_path(root, c.rel).has_value(), c.ok) << c.rel;
    EXPECT_EQ(*confine_node_path(root, "Manuscript/one.md"), root / "Manuscript/one.md");
}

TEST_F(StoreFixture, MirrorRowsInsertRefreshAndDelete) {
    auto db = vantrel::db_index::Connection::open(tmp.path() / "index.sqlite");
    // Without the table every write is dropped.
    auto early = entry(own_id(kMe, 9), "2024-01-01T00:00:00", SnapshotKind::Manual);
    // Neither call may throw: the mirror is secondary to the manifests, and a database without the
    // table must not make a snapshot operation fail.
    insert_snapshot_row(db, early);
    delete_snapshot_row(db, early.id);
    ASSERT_NO_THROW(db.exec("CREATE TABLE snapshot (id TEXT PRIMARY KEY NOT NULL, node_ulid TEXT NOT NULL, "
                            "created_at TEXT NOT NULL, label TEXT, file_path TEXT NOT NULL, kind TEXT NOT NULL "
                            "DEFAULT 'manual', word_count INTEGER, content_hash TEXT)"));
    auto e = entry(own_id(kMe, 1), "2024-01-01T00:00:00", SnapshotKind::PreRollback);
    insert_snapshot_row(db, e);
    auto changed = e;
    changed.node_ulid = "CHANGED";
    changed.label = "now labelled";
    changed.kind = SnapshotKind::Manual;
    changed.word_count = 42;
    // The id is already present, so this updates the row and adds none. Label, kind and word count
    // are refreshed, while node_ulid keeps its first value, as the query below shows.
    insert_snapshot_row(db, changed);

    {
        auto st = db.prepare("SELECT node_ulid, label, kind, word_count, created_at FROM snapshot");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text(0), kNode);
        EXPECT_EQ(st.text(1), "now labelled");
        EXPECT_EQ(st.text(2), "manual");
        EXPECT_EQ(st.integer(3), 42);
        EXPECT_FALSE(st.step());
    }

    auto pre = entry(own_id(kMe, 2), "2024-01-01T00:00:00", SnapshotKind::PreRollback);
    insert_snapshot_row(db, pre);
    {
        auto st = db.prepare("SELECT kind, label IS NULL FROM snapshot WHERE id = ?1");
        // Parameters are numbered from 1, result columns from 0.
        st.bind(1, pre.id);
        ASSERT_TRUE(st.step());
        // The database spells this kind with a hyphen, the manifest with an underscore; the two
        // must not be mixed up.
        EXPECT_EQ(st.text(0), "pre-rollback");
        EXPECT_EQ(st.integer(1), 1);
    }

    delete_snapshot_row(db, e.id);
    // Deleting an unknown id does nothing, so only the row of pre is left to count.
    delete_snapshot_row(db, "never there");
    auto count = db.prepare("SELECT count(*) FROM snapshot");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.integer(0), 1);
}

TEST_F(StoreFixture, DamagedManifestIsRebuiltFromTheBodyFilesAndKeptAside) {
    const std::string own_manifest = std::string("manifest-") + kMe + ".json";
    // The id in the front matter is the only place where a body file names its node, so a rebuilt
    // entry takes node_ulid from here.
    const std::string body_a = "---\nid: " + std::string(kNode) + "\ntitle: A\n---\nOne two three.\n";
    const std::string body_b = "---\nid: 01HYYYYYYYYYYYYYYYYYYYYYYY\ntitle: B\n---\nFour.\n";
    auto a = entry(own_id(kMe, 1), "2024-03-01T10:20:30", SnapshotKind::Auto);
    a.label = "lost with the manifest";
    auto b = entry(own_id(kMe, 2), "2024-03-02T11:00:00", SnapshotKind::PreRollback, "01HYYYYYYYYYYYYYYYYYYYYYYY");
    auto body_only = entry(own_id(kMe, 3), "2024-03-03T00:00:00", SnapshotKind::Auto);
    auto theirs = entry(own_id(kOther, 4), "2024-03-04T00:00:00", SnapshotKind::Auto);
    struct Case {
        const char* what;
        std::string damage;
    };
    // The last case is valid JSON. One entry that cannot be read makes the whole manifest count as
    // damaged, and it goes through the same rebuild as broken text.
    const Case cases[] = {
        {"cut short", "{\"entries\": [{\"id\": \""},
        {"empty", ""},
        {"an entry of an unknown kind", R"({"entries": [{"id": "x", "node_ulid": "n", "taken_at": "t", "kind": "odd",
            "content_hash": "h", "word_count": 1, "file_path": "f.md"}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(store);
        spit(store / a.file_path, body_a);
        spit(store / b.file_path, body_b);
        spit(store / body_only.file_path, "a body without front matter names no node");
        // An empty but readable manifest. It marks the other installation's list as intact, so its
        // body file must not be brought back into the view.
        seed(std::string("manifest-") + kOther + ".json", {});
        spit(store / theirs.file_path, body_a);  // its owner's manifest reads fine and lists no such entry
        spit(store / own_manifest, c.damage);

        // The view already lists what the body files tell, as manual snapshots.
        auto all = load_snapshot_entries(store);
        // Of four body files two are listed: body_only names no node, and theirs belongs to a
        // manifest that reads fine.
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0].id, a.id);
        EXPECT_EQ(all[0].node_ulid, kNode);
        // Recovered from the file name, where the time is written 10-20-30, with the colons put
        // back.
        EXPECT_EQ(all[0].taken_at, "2024-03-01T10:20:30");
        // The body does not record kind or label, so these are lost. Listing the entry as manual
        // also keeps automatic pruning away from it, since neither the limit on auto entries nor
        // the age limit for pre-rollbacks applies.
        EXPECT_EQ(all[0].kind, SnapshotKind::Manual);
        EXPECT_FALSE(all[0].label);
        EXPECT_EQ(all[0].content_hash, vantrel::util_io::content_hash(body_a));
        EXPECT_EQ(all[0].file_path, a.file_path);
        EXPECT_EQ(all[1].node_ulid, "01HYYYYYYYYYYYYYYYYYYYYYYY");
        EXPECT_EQ(read_snapshot_body(root, b.id), body_b);

        // The repair keeps the damaged bytes aside and writes the list again; once is enough.
        std::vector<fs::path> kept = repair_snapshot_manifests(root, kMe);
        // Loading the view above left the damaged file as it was; only the repair moves its bytes
        // to a new name.
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].parent_path(), store);
        EXPECT_TRUE(kept[0].filename().string().starts_with(own_manifest + ".unreadable-"));
        EXPECT_EQ(slurp(kept[0]), c.damage);
        auto rewritten = parse_snapshot_manifest(slurp(store / own_manifest));
        ASSERT_TRUE(rewritten);
        EXPECT_EQ(rewritten->size(), 2u);
        EXPECT_TRUE(repair_snapshot_manifests(root, kMe).empty());
    }

    // Without a repair, the next snapshot keeps the listed ones and the damaged bytes all the same.
    fs::remove_all(store);
    spit(store / a.file_path, body_a);
    spit(store / own_manifest, "{ damaged");
    take_snapshot(root, kNode, body_a, SnapshotKind::Auto, std::nullopt, kMe);
    // One entry rebuilt from the body file and one just taken. Saving the new one alone would have
    // replaced the damaged manifest with a list that omits the old snapshot.
    EXPECT_EQ(list_node_snapshots(root, kNode).size(), 2u);
    std::size_t copies = 0;
    for (const auto& f : fs::directory_iterator(store))
        if (f.path().filename().string().starts_with(own_manifest + ".unreadable-")) {
            ++copies;
            EXPECT_EQ(slurp(f.path()), "{ damaged");
        }
    EXPECT_EQ(copies, 1u);
}

TEST_F(StoreFixture, DamagedLegacyManifestIsRebuiltToo) {
    const std::string body = "---\nid: " + std::string(kNode) + "\ntitle: A\n---\nOld words.\n";
    // A bare ULID without a prefix in the file name assigns the body to the legacy manifest, so
    // that file and not the installation's own one must list it after the repair.
    auto legacy = entry("01HVLEGACY0000000000000001", "2023-05-06T07:08:09", SnapshotKind::Manual);
    spit(store / legacy.file_path, body);
    spit(store / "manifest.json", "not json");
    std::vector<fs::path> kept = repair_snapshot_manifests(root, kMe);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(slurp(kept[0]), "not json");
    auto file = parse_snapshot_manifest(slurp(store / "manifest.json"));
    ASSERT_TRUE(file);
    ASSERT_EQ(file->size(), 1u);
    EXPECT_EQ((*file)[0].id, legacy.id);
    EXPECT_EQ((*file)[0].taken_at, legacy.taken_at);
}
