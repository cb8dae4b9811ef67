/*
 * Orders and merges counter maps. compare_revs asks rev_equal first and then rev_dominates in both
 * directions; dominance reads an absent id as 0 through counter_of, while rev_equal compares the
 * maps entry by entry.
 */
#include "vantrel/document_revision/revision.hpp"

#include <limits>
#include <set>

namespace vantrel::document_revision {

namespace {
std::uint64_t counter_of(const RevVector& rev, const std::string& id) {
    auto it = rev.find(id);
    return it == rev.end() ? 0 : it->second;
}
}  // namespace

RevVector bump_revision(const RevVector& rev, const std::string& id) {
    RevVector out = rev;
    // The lookup inserts an absent id with 0, so the increment below gives it 1.
    std::uint64_t& c = out[id];
    if (c != std::numeric_limits<std::uint64_t>::max()) ++c;
    return out;
}

bool rev_dominates(const RevVector& first, const RevVector& second) {
    std::set<std::string> ids;
    for (const auto& [k, _] : first) ids.insert(k);
    for (const auto& [k, _] : second) ids.insert(k);
    for (const auto& id : ids) {
        if (counter_of(first, id) < counter_of(second, id)) return false;
    }
    return true;
}

bool rev_equal(const RevVector& first, const RevVector& second) { return first == second; }

RevVector rev_join(const RevVector& first, const RevVector& second) {
    RevVector out = first;
    for (const auto& [id, n] : second) {
        std::uint64_t& c = out[id];
        // A zero counter found just in second still enters the result, because the lookup above
        // has already inserted it.
        if (n > c) c = n;
    }
    return out;
}

RevRelation compare_revs(const RevVector& first, const RevVector& second, bool contents_equal, const RevVector* base,
                         BaseCheck base_check) {
    if (contents_equal) return RevRelation::Equal;
    // Must precede the dominance tests: equal vectors dominate each other and would come out as
    // Equal despite different contents.
    if (rev_equal(first, second)) return RevRelation::SameRevDiverged;
    // {K:2, L:1} against {K:1, L:2} fails on L one way and on K the other, giving Concurrent. Both
    // hold for {K:1} and {K:1, L:0}, giving Equal.
    bool a = rev_dominates(first, second);
    bool b = rev_dominates(second, first);
    RevRelation r = a && b ? RevRelation::Equal
                    : a    ? RevRelation::FirstAhead
                    : b    ? RevRelation::SecondAhead
                           : RevRelation::Concurrent;
    if (base_check == BaseCheck::BaseChanged && base) {
        // The side that looks older still carries the base's vector but not its content: it was
        // changed without advancing its counter, so the order cannot be trusted.
        if (r == RevRelation::SecondAhead && rev_equal(first, *base)) return RevRelation::Concurrent;
        if (r == RevRelation::FirstAhead && rev_equal(second, *base)) return RevRelation::Concurrent;
    }
    return r;
}

}  // namespace vantrel::document_revision
