#include "vantrel/snapshot_service/diff.hpp"

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "vantrel/document_io/merge.hpp"
#include "vantrel/snapshot_service/text.hpp"

namespace vantrel::snapshot_service {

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
    std::vector<char> fdel, fins;
    document_io::diff_sequences(fa, fb, fdel, fins);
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
