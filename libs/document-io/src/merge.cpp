#include "vantrel/document_io/merge.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vantrel/document_io/store.hpp"
#include "vantrel/document_revision/revision.hpp"

namespace vantrel::document_io {

namespace {

namespace rv = document_revision;

// Marks changed elements of a[0..n) and b[0..m) with a minimal edit script. Common prefixes and
// suffixes are trimmed at every level; the rest is split at the middle snake of Myers'
// bidirectional search, which keeps memory linear in the input.
class Myers {
public:
    Myers(const std::vector<int>& a, const std::vector<int>& b, std::vector<char>& del, std::vector<char>& ins)
        : a_(a), b_(b), del_(del), ins_(ins) {}

    void run(int a0, int a1, int b0, int b1) {
        while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) ++a0, ++b0;
        while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) --a1, --b1;
        if (a0 == a1) {
            for (int j = b0; j < b1; ++j) ins_[j] = 1;
            return;
        }
        if (b0 == b1) {
            for (int i = a0; i < a1; ++i) del_[i] = 1;
            return;
        }
        int x = 0, y = 0;
        if (!split(a0, a1, b0, b1, x, y)) {
            for (int i = a0; i < a1; ++i) del_[i] = 1;
            for (int j = b0; j < b1; ++j) ins_[j] = 1;
            return;
        }
        run(a0, a0 + x, b0, b0 + y);
        run(a0 + x, a1, b0 + y, b1);
    }

private:
    // A point (x, y), relative to (a0, b0), on an optimal path where the forward and the
    // backward search meet.
    bool split(int a0, int a1, int b0, int b1, int& sx, int& sy) {
        const int n = a1 - a0, m = b1 - b0;
        const int max_d = (n + m + 1) / 2;
        const int off = max_d, len = 2 * max_d + 2;
        if (room_ < len) {
            // Left uninitialised: entries are cleared as the search reaches them (below).
            fwd_.reset(new int[static_cast<std::size_t>(len)]);
            bwd_.reset(new int[static_cast<std::size_t>(len)]);
            room_ = len;
        }
        const int delta = n - m;
        // Step d reads the two arrays only within d + 1 + |delta| of `off` (its own diagonals and
        // their neighbours, and the other search's diagonals it meets), and writes only within d.
        // An entry is set to -1 (not reached) when it first comes within that reach, so a search
        // that meets early never clears the rest of arrays sized for the worst case.
        int clear_lo = off, clear_hi = off - 1;  // [clear_lo, clear_hi] holds this split's values
        const auto cover = [&](int radius) {
            const int lo = std::max(0, off - radius), hi = std::min(len - 1, off + radius);
            for (int i = lo; i < clear_lo; ++i) fwd_[i] = bwd_[i] = -1;
            for (int i = clear_hi + 1; i <= hi; ++i) fwd_[i] = bwd_[i] = -1;
            clear_lo = std::min(clear_lo, lo);
            clear_hi = std::max(clear_hi, hi);
        };
        const int reach = 1 + std::abs(delta);
        cover(reach);
        fwd_[off + 1] = 0;
        bwd_[off + 1] = 0;
        const bool odd = (delta & 1) != 0;
        int k1s = 0, k1e = 0, k2s = 0, k2e = 0;
        const int* A = a_.data() + a0;
        const int* B = b_.data() + b0;
        for (int d = 0; d < max_d; ++d) {
            cover(d + reach);
            for (int k1 = -d + k1s; k1 <= d - k1e; k1 += 2) {
                const int ko = off + k1;
                int x1 = (k1 == -d || (k1 != d && fwd_[ko - 1] < fwd_[ko + 1])) ? fwd_[ko + 1] : fwd_[ko - 1] + 1;
                int y1 = x1 - k1;
                while (x1 < n && y1 < m && A[x1] == B[y1]) ++x1, ++y1;
                fwd_[ko] = x1;
                if (x1 > n) {
                    k1e += 2;
                } else if (y1 > m) {
                    k1s += 2;
                } else if (odd) {
                    const int k2o = off + delta - k1;
                    if (k2o >= 0 && k2o < len && bwd_[k2o] != -1 && x1 >= n - bwd_[k2o]) {
                        sx = x1, sy = y1;
                        return true;
                    }
                }
            }
            for (int k2 = -d + k2s; k2 <= d - k2e; k2 += 2) {
                const int ko = off + k2;
                int x2 = (k2 == -d || (k2 != d && bwd_[ko - 1] < bwd_[ko + 1])) ? bwd_[ko + 1] : bwd_[ko - 1] + 1;
                int y2 = x2 - k2;
                while (x2 < n && y2 < m && A[n - x2 - 1] == B[m - y2 - 1]) ++x2, ++y2;
                bwd_[ko] = x2;
                if (x2 > n) {
                    k2e += 2;
                } else if (y2 > m) {
                    k2s += 2;
                } else if (!odd) {
                    const int k1o = off + delta - k2;
                    if (k1o >= 0 && k1o < len && fwd_[k1o] != -1) {
                        const int x1 = fwd_[k1o];
                        const int y1 = off + x1 - k1o;
                        if (x1 >= n - x2) {
                            sx = x1, sy = y1;
                            return true;
                        }
                    }
                }
            }
        }
        return false;
    }

    const std::vector<int>& a_;
    const std::vector<int>& b_;
    std::vector<char>& del_;
    std::vector<char>& ins_;
    std::unique_ptr<int[]> fwd_, bwd_;
    int room_ = 0;
};

// One changed stretch of a side against the base: base lines [b0, b1) became side lines [s0, s1).
struct Hunk {
    std::size_t b0, b1, s0, s1;
};

std::vector<Hunk> hunks_of(const std::vector<int>& base, const std::vector<int>& side) {
    std::vector<char> del, ins;
    diff_sequences(base, side, del, ins);
    std::vector<Hunk> out;
    std::size_t i = 0, j = 0;
    while (i < base.size() || j < side.size()) {
        if ((i < base.size() && del[i]) || (j < side.size() && ins[j])) {
            Hunk h{i, i, j, j};
            while (i < base.size() && del[i]) ++i;
            while (j < side.size() && ins[j]) ++j;
            h.b1 = i;
            h.s1 = j;
            out.push_back(h);
        } else {
            ++i, ++j;
        }
    }
    return out;
}

void append_lines(std::string& out, const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) out.append(lines[k]);
}

bool same_lines(const std::vector<int>& a, std::size_t a0, std::size_t a1, const std::vector<int>& b, std::size_t b0,
                std::size_t b1) {
    if (a1 - a0 != b1 - b0) return false;
    for (std::size_t k = 0; k < a1 - a0; ++k)
        if (a[a0 + k] != b[b0 + k]) return false;
    return true;
}

// Where equal elements make several minimal scripts possible (blank lines between paragraphs,
// repeated lines), moves every run of changed elements as far down as it can go: a run [s, e)
// can move one step when seq[s] == seq[e] and seq[e] is unchanged. The script stays minimal and
// valid, and both sides of a merge place their changes the same way, so edits that are really
// apart are not taken for touching ones.
void slide_changes_down(const std::vector<int>& seq, std::vector<char>& changed) {
    const std::size_t n = seq.size();
    std::size_t i = 0;
    while (i < n) {
        if (!changed[i]) {
            ++i;
            continue;
        }
        std::size_t start = i, end = i;
        while (end < n && changed[end]) ++end;
        while (end < n && seq[start] == seq[end]) {
            changed[start++] = 0;
            changed[end++] = 1;
            while (end < n && changed[end]) ++end;  // joined the next run
        }
        i = end;
    }
}

// A hash of a piece of text for the numbering table. Paragraph lines are long, so a piece of 48
// bytes or more is hashed by its length and three 16-byte samples (head, middle, tail) rather than
// every byte: pieces that differ only elsewhere get the same hash and are told apart by the
// table's full comparison.
struct LineHash {
    static std::uint64_t word(const char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    }
    static std::uint64_t mix(std::uint64_t h, std::uint64_t w) {
        h = (h ^ w) * 0x9FB21C651E98DF25ULL;
        return h ^ (h >> 29);
    }
    std::size_t operator()(std::string_view s) const noexcept {
        const char* p = s.data();
        const std::size_t n = s.size();
        std::uint64_t h = 0x243F6A8885A308D3ULL ^ n;
        if (n < 48) {
            std::size_t i = 0;
            for (; i + 8 <= n; i += 8) h = mix(h, word(p + i));
            if (i < n) {
                // The last bytes one by one: a copy of a length not known here would be a call.
                std::uint64_t w = 0;
                for (std::size_t k = 0; i + k < n; ++k) w |= std::uint64_t{static_cast<unsigned char>(p[i + k])} << (8 * k);
                h = mix(h, w);
            }
        } else {
            const char* mid = p + n / 2 - 8;
            const char* tail = p + n - 16;
            h = mix(h, word(p));
            h = mix(h, word(p + 8));
            h = mix(h, word(mid));
            h = mix(h, word(mid + 8));
            h = mix(h, word(tail));
            h = mix(h, word(tail + 8));
        }
        return static_cast<std::size_t>(h ^ (h >> 32));
    }
};

}  // namespace

void diff_sequences(const std::vector<int>& a, const std::vector<int>& b, std::vector<char>& del,
                    std::vector<char>& ins) {
    del.assign(a.size(), 0);
    ins.assign(b.size(), 0);
    // An element that never occurs on the other side can only be deleted or inserted: it is
    // marked at once and left out of the search, which keeps the script minimal (every common
    // subsequence is made of elements both sides have) and the search short.
    int lo = 0, hi = -1;
    for (const auto* seq : {&a, &b})
        for (int x : *seq) {
            if (hi < lo) lo = hi = x;
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
    const auto slot = [lo](int x) { return static_cast<std::size_t>(static_cast<long long>(x) - lo); };
    const std::size_t range = hi < lo ? 0 : slot(hi) + 1;
    std::vector<char> in_a(range, 0), in_b(range, 0);
    for (int x : a) in_a[slot(x)] = 1;
    for (int x : b) in_b[slot(x)] = 1;
    std::vector<int> fa, fb, ia, ib;
    fa.reserve(a.size());
    ia.reserve(a.size());
    fb.reserve(b.size());
    ib.reserve(b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (in_b[slot(a[i])]) {
            fa.push_back(a[i]);
            ia.push_back(static_cast<int>(i));
        } else {
            del[i] = 1;
        }
    }
    for (std::size_t j = 0; j < b.size(); ++j) {
        if (in_a[slot(b[j])]) {
            fb.push_back(b[j]);
            ib.push_back(static_cast<int>(j));
        } else {
            ins[j] = 1;
        }
    }
    std::vector<char> fdel(fa.size(), 0), fins(fb.size(), 0);
    Myers(fa, fb, fdel, fins).run(0, static_cast<int>(fa.size()), 0, static_cast<int>(fb.size()));
    for (std::size_t k = 0; k < fa.size(); ++k) del[static_cast<std::size_t>(ia[k])] = fdel[k];
    for (std::size_t k = 0; k < fb.size(); ++k) ins[static_cast<std::size_t>(ib[k])] = fins[k];
    slide_changes_down(a, del);
    slide_changes_down(b, ins);
}

// A slot for each piece expected: texts compared share most of their pieces, so the table is
// seldom more than a third full and stays small enough for the caches; if it fills to half, it
// grows.
TextNumbering::TextNumbering(std::size_t expected) {
    std::size_t cap = 16;
    while (cap < expected) cap *= 2;
    slots_.assign(cap, Slot{0, -1});
    keys_.reserve(expected);
}

// Open addressing over the pieces themselves: no allocation per piece; each slot keeps part of
// its piece's hash, so a probe rarely has to look at the piece; the table doubles when half full.
int TextNumbering::number_of(std::string_view piece, std::size_t h) {
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
        const Slot slot = slots_[at];
        if (slot.id < 0) {
            const int id = static_cast<int>(keys_.size());
            slots_[at] = Slot{tag, id};
            keys_.push_back(piece);
            if (2 * keys_.size() > slots_.size()) grow();
            return id;
        }
        if (slot.tag == tag && keys_[static_cast<std::size_t>(slot.id)] == piece) return slot.id;
    }
}

void TextNumbering::grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{0, -1});
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t k = 0; k < keys_.size(); ++k) {
        const std::size_t h = LineHash{}(keys_[k]);
        std::size_t at = h & mask;
        while (slots_[at].id >= 0) at = (at + 1) & mask;
        slots_[at] = Slot{static_cast<std::uint32_t>(h >> 32), static_cast<int>(k)};
    }
}

std::vector<int> TextNumbering::number(const std::vector<std::string_view>& pieces) {
    // The table is larger than the caches hold for long texts, and each piece lands in a slot
    // unrelated to the last one's: the slot of the piece kAhead places on is fetched while this
    // one is numbered. Hashes wait in a ring; a table that grows meanwhile only makes a fetch
    // useless, since every probe starts from the hash again.
    constexpr std::size_t kAhead = 8;
    std::size_t ring[kAhead];
    const std::size_t n = pieces.size();
    for (std::size_t k = 0; k < kAhead && k < n; ++k) {
        ring[k] = LineHash{}(pieces[k]);
        __builtin_prefetch(&slots_[ring[k] & (slots_.size() - 1)]);
    }
    std::vector<int> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t h = ring[i % kAhead];
        if (i + kAhead < n) {
            const std::size_t next = LineHash{}(pieces[i + kAhead]);
            ring[i % kAhead] = next;
            __builtin_prefetch(&slots_[next & (slots_.size() - 1)]);
        }
        out.push_back(number_of(pieces[i], h));
    }
    return out;
}

std::vector<std::string_view> split_lines_keep_ends(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

TextMerge merge_text_three_way(std::string_view base, std::string_view ours, std::string_view theirs) {
    const auto lb = split_lines_keep_ends(base), lo = split_lines_keep_ends(ours), lt = split_lines_keep_ends(theirs);
    // Lines become numbers so the diff compares integers; a last line without its line feed is
    // a different line from the same text with one.
    TextNumbering numbering(lb.size() + lo.size() + lt.size());
    const std::vector<int> b = numbering.number(lb), o = numbering.number(lo), t = numbering.number(lt);
    const std::vector<Hunk> ho = hunks_of(b, o), ht = hunks_of(b, t);

    TextMerge result;
    result.text.reserve(std::max({base.size(), ours.size(), theirs.size()}) + 64);
    std::size_t io = 0, it = 0;      // next unhandled hunk of each side
    long long dOurs = 0, dTheirs = 0;  // side index minus base index outside hunks
    std::size_t pos = 0;             // next base line to copy
    while (io < ho.size() || it < ht.size()) {
        // The region starts at the earliest hunk and takes in every hunk of either side that
        // overlaps or touches it.
        std::size_t lo_b = io < ho.size() ? ho[io].b0 : SIZE_MAX;
        if (it < ht.size()) lo_b = std::min(lo_b, ht[it].b0);
        std::size_t hi_b = lo_b;
        std::size_t eo = io, et = it;
        for (bool grew = true; grew;) {
            grew = false;
            while (eo < ho.size() && ho[eo].b0 <= hi_b) hi_b = std::max(hi_b, ho[eo++].b1), grew = true;
            while (et < ht.size() && ht[et].b0 <= hi_b) hi_b = std::max(hi_b, ht[et++].b1), grew = true;
        }
        append_lines(result.text, lb, pos, lo_b);

        auto side_range = [&](const std::vector<Hunk>& hs, std::size_t first, std::size_t end, long long& delta) {
            std::size_t s0 = static_cast<std::size_t>(static_cast<long long>(lo_b) + delta);
            for (std::size_t k = first; k < end; ++k)
                delta += static_cast<long long>(hs[k].s1 - hs[k].s0) - static_cast<long long>(hs[k].b1 - hs[k].b0);
            std::size_t s1 = static_cast<std::size_t>(static_cast<long long>(hi_b) + delta);
            return std::pair{s0, s1};
        };
        const bool ours_changed = eo > io, theirs_changed = et > it;
        auto [o0, o1] = side_range(ho, io, eo, dOurs);
        auto [t0, t1] = side_range(ht, it, et, dTheirs);
        if (!theirs_changed) {
            append_lines(result.text, lo, o0, o1);
        } else if (!ours_changed || same_lines(o, o0, o1, t, t0, t1)) {
            append_lines(result.text, lt, t0, t1);
        } else {
            result.conflicted = true;
            result.text += "<<<<<<< ours\n";
            append_lines(result.text, lo, o0, o1);
            result.text += "||||||| original\n";
            append_lines(result.text, lb, lo_b, hi_b);
            result.text += "=======\n";
            append_lines(result.text, lt, t0, t1);
            result.text += ">>>>>>> theirs\n";
        }
        io = eo;
        it = et;
        pos = hi_b;
    }
    append_lines(result.text, lb, pos, lb.size());
    return result;
}

DocumentMergeOutcome merge_documents(const Document* base, const Document& ours, const Document& theirs,
                                     const std::string& installer_id) {
    using Kind = DocumentMergeOutcome::Kind;
    DocumentMergeOutcome out;
    const bool same =
        content_hash_ignoring_rev(ours.meta, ours.body) == content_hash_ignoring_rev(theirs.meta, theirs.body);

    if (ours.meta.rev.empty() || theirs.meta.rev.empty()) {
        out.kind = same ? Kind::Unchanged : Kind::Conflict;
        return out;
    }

    rv::BaseCheck check = rv::BaseCheck::NoBase;
    if (base) {
        const std::string base_hash = content_hash_ignoring_rev(base->meta, base->body);
        bool kept = true;
        if (rv::rev_equal(ours.meta.rev, base->meta.rev))
            kept = content_hash_ignoring_rev(ours.meta, ours.body) == base_hash;
        else if (rv::rev_equal(theirs.meta.rev, base->meta.rev))
            kept = content_hash_ignoring_rev(theirs.meta, theirs.body) == base_hash;
        check = kept ? rv::BaseCheck::BaseKept : rv::BaseCheck::BaseChanged;
    }

    switch (rv::compare_revs(ours.meta.rev, theirs.meta.rev, same, base ? &base->meta.rev : nullptr, check)) {
        case rv::RevRelation::Equal:
            // Vectors that only dominate each other (a zero counter against a missing id) say
            // nothing about which text is newer: different texts then need the writer.
            out.kind = same ? Kind::Unchanged : Kind::Conflict;
            return out;
        case rv::RevRelation::SecondAhead:
            out.kind = Kind::Winner;
            out.winner = Document{clone_document_meta(theirs.meta), theirs.body, theirs.hash};
            return out;
        case rv::RevRelation::FirstAhead:
            out.kind = Kind::Winner;
            out.winner = Document{clone_document_meta(ours.meta), ours.body, ours.hash};
            return out;
        case rv::RevRelation::SameRevDiverged:
            out.kind = Kind::Conflict;
            return out;
        case rv::RevRelation::Concurrent: break;
    }
    if (!base) {
        out.kind = Kind::Conflict;
        return out;
    }

    const bool front_matter_equal =
        content_hash_ignoring_rev(ours.meta, "") == content_hash_ignoring_rev(theirs.meta, "");
    TextMerge merged = merge_text_three_way(base->body, ours.body, theirs.body);
    if (!merged.conflicted && front_matter_equal) {
        out.kind = Kind::Merged;
        out.meta = clone_document_meta(ours.meta);
        out.body = std::move(merged.text);
        out.merged_rev = rv::bump_revision(rv::rev_join(ours.meta.rev, theirs.meta.rev), installer_id);
        return out;
    }
    out.kind = Kind::Conflict;
    out.conflict_body = std::move(merged.text);
    return out;
}

}  // namespace vantrel::document_io
