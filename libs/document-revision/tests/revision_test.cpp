/*
 * Checks the vector functions on small literal maps: first bump, dominance, equality and join one
 * by one, then compare_revs through a table. The table covers the order of its checks as well as
 * its results, since equal contents, equal vectors and the base check can each override what
 * dominance alone would say.
 */
#include <gtest/gtest.h>

#include <limits>

#include "vantrel/document_revision/revision.hpp"

using namespace vantrel::document_revision;

TEST(RevisionVectors, BumpCopiesAndAdvancesOnlyTheGivenId) {
    EXPECT_EQ(bump_revision({}, "K"), (RevVector{{"K", 1}}));
    RevVector in{{"K", 3}, {"L", 5}};
    EXPECT_EQ(bump_revision(in, "K"), (RevVector{{"K", 4}, {"L", 5}}));
    // The input must be unchanged, since callers may still hold the old vector for comparison.
    EXPECT_EQ(in, (RevVector{{"K", 3}, {"L", 5}}));
    // No wrap-around to zero at the top of the range.
    auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(bump_revision({{"K", max}}, "K").at("K"), max);
}

TEST(RevisionVectors, DominanceEqualityAndJoin) {
    // The absent K counts as 0, which is below 1.
    EXPECT_FALSE(rev_dominates({}, {{"K", 1}}));
    EXPECT_TRUE(rev_dominates({{"K", 1}}, {}));
    EXPECT_TRUE(rev_dominates({}, {}));
    // These two dominate each other, yet the extra zero entry makes the maps unequal.
    EXPECT_FALSE(rev_equal({{"K", 1}}, {{"K", 1}, {"L", 0}}));
    // L is in both, so the larger 4 wins; K and M come from one side each.
    EXPECT_EQ(rev_join({{"K", 3}, {"L", 1}}, {{"L", 4}, {"M", 2}}), (RevVector{{"K", 3}, {"L", 4}, {"M", 2}}));
    EXPECT_EQ(rev_join({{"K", 3}}, {}), (RevVector{{"K", 3}}));
    EXPECT_EQ(rev_join({}, {{"K", 3}}), (RevVector{{"K", 3}}));
}

TEST(RevisionVectors, CompareRevsTable) {
    struct Case {
        const char* name;
        RevVector first, second;
        bool contents_equal;
        std::optional<RevVector> base;
        BaseCheck check;
        RevRelation want;
    };
    const RevVector k1{{"K", 1}}, k2{{"K", 2}};
    // In the BaseChanged rows with K at 1 and 2, a base of {K:1} equals the older side and turns
    // the order into Concurrent, on whichever side the older one stands. An empty base matches
    // neither side, so SecondAhead stands, as it does under BaseKept.
    const std::vector<Case> cases = {
        {"equal contents win over vectors", k1, k2, true, std::nullopt, BaseCheck::NoBase, RevRelation::Equal},
        {"same vector, other text", k1, k1, false, k1, BaseCheck::BaseChanged, RevRelation::SameRevDiverged},
        {"two empty vectors", {}, {}, false, std::nullopt, BaseCheck::NoBase, RevRelation::SameRevDiverged},
        {"crossed counters", {{"K", 2}, {"L", 1}}, {{"K", 1}, {"L", 2}}, false, std::nullopt, BaseCheck::NoBase,
         RevRelation::Concurrent},
        {"second ahead", k1, k2, false, std::nullopt, BaseCheck::NoBase, RevRelation::SecondAhead},
        {"first ahead", k2, k1, false, std::nullopt, BaseCheck::NoBase, RevRelation::FirstAhead},
        {"older side changed without bump", k1, k2, false, k1, BaseCheck::BaseChanged, RevRelation::Concurrent},
        {"older first side changed", k2, k1, false, k1, BaseCheck::BaseChanged, RevRelation::Concurrent},
        {"base differs from older side", k1, k2, false, RevVector{}, BaseCheck::BaseChanged,
         RevRelation::SecondAhead},
        {"base kept", k1, k2, false, k1, BaseCheck::BaseKept, RevRelation::SecondAhead},
        {"zero counter is mutual dominance", k1, {{"K", 1}, {"L", 0}}, false, std::nullopt, BaseCheck::NoBase,
         RevRelation::Equal},
    };
    for (const auto& c : cases) {
        // An absent base is passed as null; otherwise the pointer leads into the table row, which
        // outlives the call.
        EXPECT_EQ(compare_revs(c.first, c.second, c.contents_equal, c.base ? &*c.base : nullptr, c.check), c.want)
            << c.name;
    }
}
