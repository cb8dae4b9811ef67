// Renaming a tag across entry files: the new lists, the snapshots, the conflict check and the
// restore of the files already written when a later write fails.
#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/document_io/document_args.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/snapshot_service/store.hpp"
#include "vantrel/story_bible/error.hpp"
#include "vantrel/story_bible/tags.hpp"

using namespace vantrel;
using namespace vantrel::story_bible;
namespace fs = std::filesystem;
namespace dio = vantrel::document_io;
using dio::YamlValue;
using test_support::read_file;

namespace {

// The letter is doubled at the end, so 'A' gives an id ending in "AA" and the ids within one test
// differ only in their last two characters.
std::string tag_entry_id(char c) { return "01HZZZZZZZZZZZZZZZZZZZZZ" + std::string(2, c); }

// Writes the entry to disk and answers its path relative to `root`, the form
// EntryLocation::disk_path has here; callers join it with `root` again to open the file. The
// letter is both title and file name, so a second call with the same letter under one root names
// the same file.
std::string entry(const fs::path& root, char c, std::vector<std::string> tags) {
    dio::DocumentMeta m;
    m.id = tag_entry_id(c);
    m.title = std::string(1, c);
    std::vector<YamlValue> items;
    for (auto& t : tags) items.push_back(YamlValue::string(t));
    m.extra["tags"] = YamlValue::sequence(std::move(items));
    m.extra["type"] = YamlValue::string("Character");
    const std::string rel = std::string("StoryBible/") + c + ".md";
    fs::create_directories(root / "StoryBible");
    dio::write_document(root / rel, m, "Body\n", "");
    return rel;
}

// Reads the file again from disk, so the checks see what was really written.
std::vector<std::string> tags_of(const fs::path& file) {
    return dio::keywords_from_tags(dio::read_document(file).meta.extra);
}

}  // namespace

TEST(TagRename, NewLists) {
    using V = std::vector<std::string>;
    // Each pair is the list before and after "hero" becomes "villain". A tag that already exists
    // keeps its first position and the later copy goes: villain, mentor, hero turns into villain,
    // mentor. Matching is case-sensitive, and duplicates collapse even where nothing is renamed,
    // as with a, a.
    const std::tuple<V, V> cases[] = {
        {{"hero", "villain"}, {"villain"}},
        {{"villain", "mentor", "hero"}, {"villain", "mentor"}},
        {{"HERO", "Hero"}, {"HERO", "Hero"}},
        {{"a", "a"}, {"a"}},
        {{}, {}},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(renamed_tags(in, "hero", "villain"), out);
}

TEST(TagRename, RewritesSnapshotsAndSkipsUnchanged) {
    test_support::TempDir dir;
    const fs::path root = dir.path();
    // Only A and C carry the tag. B lacks it, and D's path leaves the root; both must be passed
    // over without an error or a result.
    std::vector<EntryLocation> locs = {{tag_entry_id('A'), entry(root, 'A', {"hero", "villain"})},
                                       {tag_entry_id('B'), entry(root, 'B', {"mentor"})},  // the index was stale
                                       {tag_entry_id('C'), entry(root, 'C', {"x", "hero", "x"})},
                                       {tag_entry_id('D'), "../outside.md"}};
    const std::string b_before = read_file(root / locs[1].disk_path);
    auto done = rename_tag_in_entries(root, locs, "hero", "villain", "Before renaming tag \"hero\" to \"villain\"");
    // Results follow the order of `locs` with the skipped entries left out, so done[1] is C.
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].ulid, tag_entry_id('A'));
    EXPECT_EQ(tags_of(root / locs[0].disk_path), (std::vector<std::string>{"villain"}));
    // From x, hero, x: the rename gives x, villain, x, and the second x is dropped.
    EXPECT_EQ(tags_of(root / locs[2].disk_path), (std::vector<std::string>{"x", "villain"}));
    // Compares the whole text, so a rewrite that kept the same tags would still show up.
    EXPECT_EQ(read_file(root / locs[1].disk_path), b_before);
    EXPECT_EQ(done[1].snapshot.kind, snapshot_service::SnapshotKind::PreRollback);
    EXPECT_EQ(done[1].snapshot.label, "Before renaming tag \"hero\" to \"villain\"");
    EXPECT_EQ(snapshot_service::list_node_snapshots(root, tag_entry_id('C')).size(), 1u);
    EXPECT_EQ(dio::read_document(root / locs[0].disk_path).body, "Body\n");
}

TEST(TagRename, FailedWritePutsEarlierEntriesBack) {
    test_support::TempDir dir;
    const fs::path root = dir.path();
    std::vector<EntryLocation> locs = {{tag_entry_id('A'), entry(root, 'A', {"hero"})},
                                       {tag_entry_id('B'), entry(root, 'B', {"hero"})},
                                       {tag_entry_id('C'), entry(root, 'C', {"hero"})}};
    const std::string a = read_file(root / locs[0].disk_path);
    const std::string c = read_file(root / locs[2].disk_path);
    // The second entry cannot be replaced: a folder stands in the way of the rename's target.
    const fs::path b = root / locs[1].disk_path;
    // Kept before the file is removed, because the second half of the test writes the same entry
    // under another name.
    const std::string b_text = read_file(b);
    fs::remove(b);
    fs::create_directories(b / "x");
    try {
        rename_tag_in_entries(root, locs, "hero", "villain", "label");
        ADD_FAILURE() << "the rename went through";
    } catch (const StoryBibleError& e) {
        EXPECT_EQ(e.kind(), StoryBibleError::Kind::Io);
        // The folder cannot be read in the first pass: nothing is snapshotted or written.
        EXPECT_TRUE(std::string(e.what()).starts_with("StoryBible/B.md: ")) << e.what();
    }
    // A stands before B in `locs`, so handling the entries one at a time would already have
    // changed it.
    EXPECT_EQ(read_file(root / locs[0].disk_path), a);
    EXPECT_TRUE(snapshot_service::list_node_snapshots(root, tag_entry_id('A')).empty());

    // Readable in pass 1 but not writable in pass 3: a name so long that the atomic write's
    // temporary name beside it is refused by the file system.
    fs::remove_all(b);
    // The name is 253 bytes and fits the usual limit of 255; the temporary name adds ".~", a dot
    // and at least one digit, which makes 257 or more.
    const std::string long_rel = "StoryBible/" + std::string(250, 'b') + ".md";
    test_support::write_file(root / long_rel, b_text);
    locs[1].disk_path = long_rel;
    try {
        rename_tag_in_entries(root, locs, "hero", "villain", "label");
        ADD_FAILURE() << "the rename went through";
    } catch (const StoryBibleError& e) {
        EXPECT_TRUE(std::string(e.what()).ends_with("; no entry was changed")) << e.what();
    }
    EXPECT_EQ(read_file(root / locs[0].disk_path), a);  // written, then put back
    EXPECT_EQ(read_file(root / locs[2].disk_path), c);  // never reached
    // C was never written yet has its snapshot: the snapshots are all taken before the first
    // write. The count is one because the earlier attempt stopped before taking any.
    EXPECT_EQ(snapshot_service::list_node_snapshots(root, tag_entry_id('C')).size(), 1u);
}
