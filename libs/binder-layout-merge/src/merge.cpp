/*
 * Turns each binder tree into flat records keyed by ulid, decides every node on its own, then
 * builds a tree again from the survivors. The records settle which nodes stay and under which
 * parent, while the child lists settle only the order of siblings. The stages of
 * merge_layout_trees depend on their sequence: orphans and parent cycles are repaired before
 * siblings are ordered, because ordering groups nodes by their final parent and the rebuild
 * reaches only nodes connected to the top level. When both sides placed a node differently, the
 * local record wins and a conflict is recorded.
 */
#include "vantrel/binder_layout_merge/merge.hpp"

#include <algorithm>
#include <set>

namespace vantrel::binder_layout_merge {

namespace {

void flatten(const std::vector<ProjectNode>& nodes, const std::optional<std::string>& parent, FlatMap& out) {
    for (const auto& n : nodes) {
        out[n.ulid] = FlatNode{n.path, parent, n.section_type, n.kind};
        flatten(n.children, n.ulid, out);
    }
}

// Each node gets an entry, a leaf an empty list, and the top level sits under the nullopt key. The
// list is stored before the recursion, so when a ulid is nested inside itself the inner children
// replace the outer ones.
void lists(const std::vector<ProjectNode>& nodes, const std::optional<std::string>& parent, ChildLists& out) {
    std::vector<std::string> ids;
    for (const auto& n : nodes) ids.push_back(n.ulid);
    out[parent] = std::move(ids);
    for (const auto& n : nodes) lists(n.children, n.ulid, out);
}

// A ulid without an entry counts as having an empty vector, so one missing from both maps compares
// as unchanged. The static object gives that case something to refer to; otherwise the reference
// points into revs and lives no longer than it.
const RevVector& rev_of(const DocRevs& revs, const std::string& ulid) {
    static const RevVector empty;
    auto it = revs.find(ulid);
    return it == revs.end() ? empty : it->second;
}

const FlatNode* find(const FlatMap& m, const std::string& u) {
    auto it = m.find(u);
    return it == m.end() ? nullptr : &it->second;
}

std::vector<std::string> filtered(const ChildLists& lists, const std::optional<std::string>& parent,
                                  const std::set<std::string>& wanted) {
    std::vector<std::string> out;
    auto it = lists.find(parent);
    if (it == lists.end()) return out;
    for (const auto& u : it->second)
        if (wanted.contains(u)) out.push_back(u);
    return out;
}

// Follows the lists down from key. The shared emitted set places a ulid at its first appearance
// only, which also keeps the recursion finite. A node whose parent chain never reaches the
// starting key is silently left out, so cycles must already be broken.
std::vector<ProjectNode> build_children(const std::optional<std::string>& key, const FlatMap& flat,
                                        const ChildLists& result_lists, std::set<std::string>& emitted) {
    std::vector<ProjectNode> out;
    auto it = result_lists.find(key);
    if (it == result_lists.end()) return out;
    for (const auto& u : it->second) {
        const FlatNode* rec = find(flat, u);
        if (!rec || !emitted.insert(u).second) continue;
        ProjectNode n;
        n.ulid = u;
        n.kind = rec->kind;
        n.path = rec->path;
        n.section_type = rec->section_type;
        n.children = build_children(u, flat, result_lists, emitted);
        out.push_back(std::move(n));
    }
    return out;
}

}  // namespace

FlatMap flatten_layout(const std::vector<ProjectNode>& nodes) {
    FlatMap out;
    flatten(nodes, std::nullopt, out);
    return out;
}

ChildLists child_lists(const std::vector<ProjectNode>& nodes) {
    ChildLists out;
    lists(nodes, std::nullopt, out);
    return out;
}

bool same_placement(const FlatNode& a, const FlatNode& b) {
    return a.parent == b.parent && a.section_type == b.section_type;
}

// Both lists are cut down to their common ulids first, so additions and deletions alone do not
// count as a reorder. For base A,B,C and side C,A the comparison is A,C against C,A, which
// differs.
bool order_differs(const std::vector<std::string>& base, const std::vector<std::string>& side) {
    if (base.empty() || side.empty()) return false;
    std::set<std::string> in_base(base.begin(), base.end()), in_side(side.begin(), side.end());
    std::vector<std::string> b, s;
    for (const auto& u : base)
        if (in_side.contains(u)) b.push_back(u);
    for (const auto& u : side)
        if (in_base.contains(u)) s.push_back(u);
    return b != s;
}

LayoutMergeOutcome merge_layout_trees(const ProjectLayout* base, const ProjectLayout& local, const ProjectLayout& remote,
                                      const DocRevs& local_doc_revs, const DocRevs& remote_doc_revs,
                                      const DocRevs& base_doc_revs, const std::string& installation_id) {
    if (!base) return {local, {StructuralConflict::no_ancestor()}};

    const FlatMap bf = flatten_layout(base->nodes), lf = flatten_layout(local.nodes), rf = flatten_layout(remote.nodes);
    std::set<std::string> all;
    for (const auto* m : {&bf, &lf, &rf})
        for (const auto& [u, _] : *m) all.insert(u);

    // Step 3: one decision per node, in ascending ulid order.
    FlatMap result;
    std::vector<StructuralConflict> decided;
    for (const auto& u : all) {
        const FlatNode *b = find(bf, u), *l = find(lf, u), *r = find(rf, u);
        if (!b) {
            if (l && r) {
                result[u] = *l;
                if (!same_placement(*l, *r)) decided.push_back(StructuralConflict::field_conflict(u));
            } else {
                // The ulid came from one of the three maps and is not in the base, so exactly one
                // of l and r is set here.
                result[u] = l ? *l : *r;
            }
        } else if (l && r) {
            // The remote record is taken whole, path and kind included, only when the remote side
            // alone changed the placement. A remote change of path alone does not count, so the
            // local record stays.
            bool l_same = same_placement(*l, *b), r_same = same_placement(*r, *b);
            if (l_same && !r_same) {
                result[u] = *r;
            } else {
                result[u] = *l;
                if (!l_same && !r_same && !same_placement(*l, *r)) decided.push_back(StructuralConflict::field_conflict(u));
            }
        } else if (l) {
            // The remote side deleted this node. The deletion stands only if the local copy has
            // both its base placement and its base revision; otherwise the node is kept and
            // reported. A node gone from both sides matches no branch and so never enters the
            // result.
            bool untouched = same_placement(*l, *b) &&
                             document_revision::rev_equal(rev_of(local_doc_revs, u), rev_of(base_doc_revs, u));
            if (!untouched) {
                result[u] = *l;
                decided.push_back(StructuralConflict::delete_vs_edit(u));
            }
        } else if (r) {
            bool untouched = same_placement(*r, *b) &&
                             document_revision::rev_equal(rev_of(remote_doc_revs, u), rev_of(base_doc_revs, u));
            if (!untouched) {
                result[u] = *r;
                decided.push_back(StructuralConflict::delete_vs_edit(u));
            }
        }
    }

    // Step 4: nodes whose parent did not survive go to the top level.
    std::vector<StructuralConflict> orphans;
    // One pass is enough: clearing a parent removes no key from the result, so it cannot orphan
    // another node. Children of an orphan stay attached to it.
    for (auto& [u, rec] : result) {
        if (rec.parent && !result.contains(*rec.parent)) {
            rec.parent.reset();
            orphans.push_back(StructuralConflict::orphaned(u));
        }
    }

    // Step 5: break parent cycles, the smallest member moving to the top level; rescan each time.
    std::vector<StructuralConflict> cycles;
    // Each round clears one parent link, so the loop ends. It stops after a full scan in which
    // every chain reaches the top level.
    for (bool found = true; found;) {
        found = false;
        for (const auto& [start, _] : result) {
            std::vector<std::string> path;
            std::optional<std::string> cur = start;
            while (cur) {
                auto at = std::find(path.begin(), path.end(), *cur);
                if (at != path.end()) {
                    // The cycle runs from at to the end of path; earlier entries only lead into it
                    // and must not be moved. With X under Y and Y under X, the path is X,Y and X
                    // moves up.
                    std::string smallest = *std::min_element(at, path.end());
                    result[smallest].parent.reset();
                    cycles.push_back(StructuralConflict::parent_cycle(smallest));
                    found = true;
                    break;
                }
                path.push_back(*cur);
                const FlatNode* rec = find(result, *cur);
                cur = rec ? rec->parent : std::nullopt;
            }
            if (found) break;
        }
    }

    // Steps 6 and 7: sibling order per parent, the local order as the basis.
    const ChildLists bl = child_lists(base->nodes), ll = child_lists(local.nodes), rl = child_lists(remote.nodes);
    std::map<std::optional<std::string>, std::set<std::string>> wanted;
    wanted[std::nullopt];
    for (const auto& [u, rec] : result) wanted[rec.parent].insert(u);

    ChildLists result_lists;
    std::vector<StructuralConflict> reorders;
    for (const auto& [parent, want] : wanted) {
        // Filtering by want drops nodes that were deleted or now belong to another parent, so all
        // three lists speak only of this parent's final children.
        std::vector<std::string> b = filtered(bl, parent, want), l = filtered(ll, parent, want),
                                 r = filtered(rl, parent, want);
        bool local_reordered = order_differs(b, l), remote_reordered = order_differs(b, r);
        std::vector<std::string> merged = l;
        // Earlier entries of r are already in merged, so a new node lands right after its
        // predecessor in r, or at the front if it has none. With l = P,T and r = P,X,T, X goes in
        // at index 1, giving P,X,T.
        for (std::size_t i = 0; i < r.size(); ++i) {
            const std::string& x = r[i];
            if (std::find(merged.begin(), merged.end(), x) != merged.end()) continue;
            std::size_t at = 0;
            for (std::size_t j = i; j-- > 0;) {
                auto it = std::find(merged.begin(), merged.end(), r[j]);
                if (it != merged.end()) {
                    at = static_cast<std::size_t>(it - merged.begin()) + 1;
                    break;
                }
            }
            merged.insert(merged.begin() + static_cast<std::ptrdiff_t>(at), x);
        }
        // A node moved up by step 4 or 5 may be in neither side's top-level list. Without this it
        // would be missing from the rebuilt tree.
        std::set<std::string> present(merged.begin(), merged.end());
        for (const auto& u : want)  // the set is ascending
            if (!present.contains(u)) merged.push_back(u);
        if (local_reordered && remote_reordered) reorders.push_back(StructuralConflict::reorder_conflict(parent));
        result_lists[parent] = std::move(merged);
    }

    // Steps 8 and 9: rebuild the tree; other fields from the local side; the joined vector advanced.
    LayoutMergeOutcome out{local, {}};
    std::set<std::string> emitted;
    out.layout.nodes = build_children(std::nullopt, result, result_lists, emitted);
    out.layout.rev = document_revision::bump_revision(document_revision::rev_join(local.rev, remote.rev), installation_id);

    // Callers see conflicts grouped by step: node decisions in ulid order, then orphans, cycles
    // and reorders, with the top level first among the reorders.
    for (auto* part : {&decided, &orphans, &cycles, &reorders})
        out.conflicts.insert(out.conflicts.end(), part->begin(), part->end());
    return out;
}

}  // namespace vantrel::binder_layout_merge
