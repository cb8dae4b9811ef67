#pragma once
// Revision vectors: per installation, how many changed writes that installation made to one
// versioned file (a document's front matter, project.json). Every installation only advances its
// own counter, so two versions can be ordered without clocks. All functions are pure and
// thread-safe.
#include <cstdint>
#include <map>
#include <string>

namespace vantrel::document_revision {

/// Installation id -> counter, ordered by id (byte order).
using RevVector = std::map<std::string, std::uint64_t>;

enum class RevRelation {
    Equal,            // same content, or each vector dominates the other
    SecondAhead,      // the second vector strictly dominates: the second version is newer
    FirstAhead,       // the first vector strictly dominates: the first version is newer
    Concurrent,       // neither dominates, or the base check turned an order into a conflict
    SameRevDiverged,  // equal vectors but different contents
};

/// The caller's verdict about the common base of two versions.
enum class BaseCheck {
    NoBase,       // no common base known
    BaseKept,     // the examined side still has the base's content
    BaseChanged,  // the examined side (the one not ahead) differs from the base
};

/// A copy of `rev` with `id`'s counter one higher (an absent id enters with 1). The counter
/// saturates at the 64-bit maximum instead of wrapping.
RevVector bump_revision(const RevVector& rev, const std::string& id);

/// True when, for every id in either vector, first's counter >= second's (absent counts 0).
bool rev_dominates(const RevVector& first, const RevVector& second);

/// Same ids with the same counters (a zero counter differs from an absent id).
bool rev_equal(const RevVector& first, const RevVector& second);

/// Every id of either vector with the larger of its two counters.
RevVector rev_join(const RevVector& first, const RevVector& second);

/// Classifies two versions for merging. `base` is consulted only when `base_check` is
/// BaseChanged and may be null otherwise.
RevRelation compare_revs(const RevVector& first, const RevVector& second, bool contents_equal, const RevVector* base,
                         BaseCheck base_check);

}  // namespace vantrel::document_revision
