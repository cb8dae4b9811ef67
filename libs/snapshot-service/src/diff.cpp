#include "vantrel/snapshot_service/diff.hpp"

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "vantrel/snapshot_service/text.hpp"

namespace vantrel::snapshot_service {

namespace {

// Marks changed tokens of a[0..n) and b[0..m) (deleted / inserted) with a minimal edit script.
// Common prefixes and suffixes are trimmed at every level; the rest is split at the middle snake
// of Myers' bidirectional search, which keeps memory linear in the input.
class MyersDiff {
public:
    MyersDiff(const std::vector<int>& a, const std::vector<int>& b, std::vector<char>& del, std::vector<char>& ins)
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
        int x, y;
        if (!middle_snake(a0, a1, b0, b1, x, y)) {
            for (int i = a0; i < a1; ++i) del_[i] = 1;
            for (int j = b0; j < b1; ++j) ins_[j] = 1;
            return;
        }
        run(a0, a0 + x, b0, b0 + y);
        run(a0 + x, a1, b0 + y, b1);
    }

private:
    // Finds a split point (x, y), relative to a0 / b0, on an optimal path.
    bool middle_snake(int a0, int a1, int b0, int b1, int& sx, int& sy) {
        const int n = a1 - a0, m = b1 - b0;
        const int max_d = (n + m + 1) / 2;
        const int off = max_d, len = 2 * max_d + 2;
        vf_.assign(static_cast<std::size_t>(len), -1);
        vb_.assign(static_cast<std::size_t>(len), -1);
        vf_[off + 1] = 0;
        vb_[off + 1] = 0;
        const int delta = n - m;
        const bool front = (delta & 1) != 0;
        int k1s = 0, k1e = 0, k2s = 0, k2e = 0;
        const int* A = a_.data() + a0;
        const int* B = b_.data() + b0;
        for (int d = 0; d < max_d; ++d) {
            for (int k1 = -d + k1s; k1 <= d - k1e; k1 += 2) {
                int ko = off + k1;
                int x1 = (k1 == -d || (k1 != d && vf_[ko - 1] < vf_[ko + 1])) ? vf_[ko + 1] : vf_[ko - 1] + 1;
                int y1 = x1 - k1;
                while (x1 < n && y1 < m && A[x1] == B[y1]) ++x1, ++y1;
                vf_[ko] = x1;
                if (x1 > n) {
                    k1e += 2;
                } else if (y1 > m) {
                    k1s += 2;
                } else if (front) {
                    int k2o = off + delta - k1;
                    if (k2o >= 0 && k2o < len && vb_[k2o] != -1) {
                        int x2 = n - vb_[k2o];
                        if (x1 >= x2) {
                            sx = x1, sy = y1;
                            return true;
                        }
                    }
                }
            }
            for (int k2 = -d + k2s; k2 <= d - k2e; k2 += 2) {
                int ko = off + k2;
                int x2 = (k2 == -d || (k2 != d && vb_[ko - 1] < vb_[ko + 1])) ? vb_[ko + 1] : vb_[ko - 1] + 1;
                int y2 = x2 - k2;
                while (x2 < n && y2 < m && A[n - x2 - 1] == B[m - y2 - 1]) ++x2, ++y2;
                vb_[ko] = x2;
                if (x2 > n) {
                    k2e += 2;
                } else if (y2 > m) {
                    k2s += 2;
                } else if (!front) {
                    int k1o = off + delta - k2;
                    if (k1o >= 0 && k1o < len && vf_[k1o] != -1) {
                        int x1 = vf_[k1o];
                        int y1 = off + x1 - k1o;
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
    std::vector<int> vf_, vb_;
};

}  // namespace

const char* diff_tag_name(DiffTag t) {
    switch (t) {
        case DiffTag::Equal: return "equal";
        case DiffTag::Insert: return "insert";
        case DiffTag::Delete: return "delete";
    }
    return "equal";
}

std::vector<DiffOp> diff_words(std::string_view old_text, std::string_view new_text) {
    auto old_tokens = word_tokens(old_text);
    auto new_tokens = word_tokens(new_text);
    std::unordered_map<std::string_view, int> ids;
    ids.reserve(old_tokens.size() + new_tokens.size());
    auto intern = [&](const std::vector<std::string_view>& toks) {
        std::vector<int> out;
        out.reserve(toks.size());
        for (auto t : toks) out.push_back(ids.try_emplace(t, static_cast<int>(ids.size())).first->second);
        return out;
    };
    std::vector<int> a = intern(old_tokens), b = intern(new_tokens);
    std::vector<char> del(a.size(), 0), ins(b.size(), 0);
    // A token that never occurs on the other side can only be deleted or inserted: it is marked
    // at once and left out of the search, which keeps the result minimal and the search short.
    std::vector<char> in_a(ids.size(), 0), in_b(ids.size(), 0);
    for (int t : a) in_a[static_cast<std::size_t>(t)] = 1;
    for (int t : b) in_b[static_cast<std::size_t>(t)] = 1;
    std::vector<int> fa, fb;
    std::vector<std::size_t> ia, ib;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (in_b[static_cast<std::size_t>(a[i])]) {
            fa.push_back(a[i]);
            ia.push_back(i);
        } else {
            del[i] = 1;
        }
    }
    for (std::size_t j = 0; j < b.size(); ++j) {
        if (in_a[static_cast<std::size_t>(b[j])]) {
            fb.push_back(b[j]);
            ib.push_back(j);
        } else {
            ins[j] = 1;
        }
    }
    std::vector<char> fdel(fa.size(), 0), fins(fb.size(), 0);
    MyersDiff(fa, fb, fdel, fins).run(0, static_cast<int>(fa.size()), 0, static_cast<int>(fb.size()));
    for (std::size_t k = 0; k < fa.size(); ++k) del[ia[k]] = fdel[k];
    for (std::size_t k = 0; k < fb.size(); ++k) ins[ib[k]] = fins[k];

    std::vector<DiffOp> ops;
    ops.reserve(a.size() + b.size());
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (i < a.size() && j < b.size() && !del[i] && !ins[j]) {
            ops.push_back({DiffTag::Equal, std::string(old_tokens[i])});
            ++i, ++j;
            continue;
        }
        std::size_t before = i + j;
        while (i < a.size() && (del[i] || j == b.size())) ops.push_back({DiffTag::Delete, std::string(old_tokens[i++])});
        while (j < b.size() && (ins[j] || i == a.size())) ops.push_back({DiffTag::Insert, std::string(new_tokens[j++])});
        if (i + j == before) break;  // unreachable with a consistent script
    }
    return ops;
}

nlohmann::ordered_json snapshot_diff_json(const std::vector<DiffOp>& ops) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& op : ops) {
        nlohmann::ordered_json o;
        o["op"] = diff_tag_name(op.op);
        o["text"] = op.text;
        list.push_back(std::move(o));
    }
    nlohmann::ordered_json doc;
    doc["ops"] = std::move(list);
    return doc;
}

std::string serialize_snapshot_diff(const std::vector<DiffOp>& ops) {
    return snapshot_diff_json(ops).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vantrel::snapshot_service
