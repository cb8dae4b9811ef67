// The facts cache over a real folder and its real walk: recorded heads stand for a file only
// while the walk stamps it as they were recorded, whichever of the walk and the heads comes first.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "lifecycle_fixture.hpp"
#include "vantrel/project_lifecycle/file_facts.hpp"
#include "vantrel/project_lifecycle/paths.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::project_lifecycle::testing {
namespace {

class FactsCacheTest : public ProjectTest {
protected:
    void SetUp() override {
        const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
        for (int n : {1, 2, 3}) {
            const fs::path file = root / "Part" / ("Ch " + std::to_string(n) + ".md");
            write(file, doc(id(n), "Title " + std::to_string(n)));
            fs::last_write_time(file, an_hour_ago);
        }
    }
    db_index::EntryHeadRow head(const std::string& rel, const std::string& title) {
        // A path that is no file of the folder gets a stamp of its own.
        return {rel, util_io::file_stamp(root / rel).value_or(util_io::FileStamp{1, 1}), id(9), title};
    }
};

TEST_F(FactsCacheTest, RecordedHeadsAnswerForFilesTheWalkStampedAlikeInEitherOrder) {
    struct Case {
        const char* name;
        bool heads_first;
        bool walk_twice;
    };
    for (const Case& c : {Case{"heads, then the walk", true, false}, Case{"the walk, then heads", false, false},
                          Case{"heads, then two walks", true, true}}) {
        SCOPED_TRACE(c.name);
        std::vector<db_index::EntryHeadRow> heads = {head("Part/Ch 1.md", "Recorded 1"), head("Part/Ch 2.md", "Recorded 2"),
                                                     head("Part/Gone.md", "Gone"), head("Part", "A folder now")};
        heads[1].stamp.size += 1;  // Ch 2 changed since: read from its file
        EntryFactsCache facts;
        if (c.heads_first) facts.use_recorded_heads(heads);
        facts.keep_walk(root, walk_plain_tree(root));
        if (c.walk_twice) facts.keep_walk(root, walk_plain_tree(root));
        if (!c.heads_first) facts.use_recorded_heads(heads);

        const EntryFacts* one = facts.walked_document("Part/Ch 1.md");
        ASSERT_NE(one, nullptr);
        EXPECT_EQ(one->id, id(9));
        EXPECT_EQ(one->title, "Recorded 1");
        // The same entry by every road, the absolute path too.
        EXPECT_EQ(&facts.document_at("Part/Ch 1.md"), one);
        EXPECT_EQ(&facts.document(root / "Part" / "Ch 1.md"), one);
        EXPECT_EQ(facts.document(root / "Part" / "Ch 2.md").title, "Title 2");
        EXPECT_EQ(facts.walked_document("Part/Ch 3.md")->id, id(3));
        // Not files of the walk: no facts by that road, and nothing read.
        EXPECT_EQ(facts.walked_document("Part"), nullptr);
        EXPECT_EQ(facts.walked_document("Part/Gone.md"), nullptr);
        EXPECT_EQ(facts.walked_document("../Novel/Part/Ch 1.md"), nullptr);

        const std::vector<std::string> gone = facts.recorded_heads_gone();
        EXPECT_EQ(std::set<std::string>(gone.begin(), gone.end()), (std::set<std::string>{"Part", "Part/Gone.md"}));
        // Only what was read from the files is recorded again, each once, with the walk's stamp.
        std::map<std::string, db_index::EntryHeadRow> read;
        for (const db_index::EntryHeadRow& h : facts.heads_to_record()) EXPECT_TRUE(read.emplace(h.disk_path, h).second);
        EXPECT_EQ(read.size(), 2u);
        EXPECT_EQ(read["Part/Ch 2.md"].title, "Title 2");
        EXPECT_EQ(read["Part/Ch 3.md"].stamp, util_io::file_stamp(root / "Part" / "Ch 3.md"));
    }
}

TEST_F(FactsCacheTest, WithoutAWalkHeadsAreNotUsedAndNothingIsGone) {
    EntryFactsCache facts;
    facts.use_recorded_heads({head("Part/Ch 1.md", "Recorded 1"), head("Part/Gone.md", "Gone")});
    EXPECT_EQ(facts.walked_document("Part/Ch 1.md"), nullptr);
    EXPECT_EQ(facts.document(root / "Part" / "Ch 1.md").title, "Title 1");
    EXPECT_TRUE(facts.recorded_heads_gone().empty());
    EXPECT_TRUE(facts.heads_to_record().empty());
}

// A walk one cache has kept and asked about, handed to another cache (a copy of it), carries no
// facts over: the second answers from its own heads and the files, and the first still from its.
TEST_F(FactsCacheTest, AWalkKeptByOneCacheCarriesNothingToAnother) {
    EntryFactsCache first;
    first.use_recorded_heads({head("Part/Ch 1.md", "Recorded 1")});
    first.keep_walk(root, walk_plain_tree(root));
    ASSERT_EQ(first.walked_document("Part/Ch 1.md")->title, "Recorded 1");
    ASSERT_EQ(first.walked_document("Part/Ch 2.md")->title, "Title 2");

    EntryFactsCache second;
    second.use_recorded_heads({head("Part/Ch 2.md", "Recorded 2")});
    second.keep_walk(root, first.walk());
    EXPECT_EQ(second.walked_document("Part/Ch 1.md")->title, "Title 1");
    EXPECT_EQ(second.walked_document("Part/Ch 2.md")->title, "Recorded 2");
    EXPECT_EQ(second.walked_document("Part/Ch 3.md")->title, "Title 3");
    EXPECT_EQ(first.walked_document("Part/Ch 1.md")->title, "Recorded 1");
    EXPECT_EQ(first.walked_document("Part/Ch 2.md")->title, "Title 2");
    std::set<std::string> read;
    for (const db_index::EntryHeadRow& h : second.heads_to_record()) read.insert(h.disk_path);
    EXPECT_EQ(read, (std::set<std::string>{"Part/Ch 1.md", "Part/Ch 3.md"}));
}

}  // namespace
}  // namespace vantrel::project_lifecycle::testing
