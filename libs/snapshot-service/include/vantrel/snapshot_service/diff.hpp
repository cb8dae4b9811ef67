#pragma once
// Word-level comparison of two texts (Myers' algorithm, linear space, no time limit).
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::snapshot_service {

enum class DiffTag { Equal, Insert, Delete };

/// "equal", "insert", "delete".
const char* diff_tag_name(DiffTag t);

/// One token of a comparison, with its own copy of the token text.
struct DiffOp {
    DiffTag op;
    std::string text;
    bool operator==(const DiffOp&) const = default;
};

/// The token-level diff from `old_text` to `new_text` (tokens as word_tokens cuts them). Equal
/// and delete texts concatenate to the old text, equal and insert texts to the new text; the
/// number of delete and insert ops is the smallest possible, and within each changed stretch
/// every delete comes before every insert. Adjacent ops of one kind are not merged.
/// Pure; its cost grows with the token count times the number of differences.
std::vector<DiffOp> diff_words(std::string_view old_text, std::string_view new_text);

/// {"ops":[{"op":"equal","text":"a "},...]}.
nlohmann::ordered_json snapshot_diff_json(const std::vector<DiffOp>& ops);
/// snapshot_diff_json as compact text.
std::string serialize_snapshot_diff(const std::vector<DiffOp>& ops);

}  // namespace vantrel::snapshot_service
