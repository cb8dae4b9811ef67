#include "vantrel/snapshot_service/diff.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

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
    std::vector<int> a, b;
    {
        // The numbering's table goes once the tokens have their numbers: the ops, made last, can
        // then take its memory instead of the process asking the system for more.
        document_io::TextNumbering numbering(old_tokens.size() + new_tokens.size());
        a = numbering.number(old_tokens);
        b = numbering.number(new_tokens);
    }
    std::vector<char> del, ins;
    document_io::diff_sequences(a, b, del, ins);

    // One op per token of either side, an equal pair counted once.
    const auto kept = static_cast<std::size_t>(std::count(del.begin(), del.end(), 0));
    std::vector<DiffOp> ops;
    ops.reserve(a.size() + b.size() - kept);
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
