#pragma once
// Small readers over the document format: values picked out of the extra front-matter keys
// (tags, story-bible relationships, links to other nodes), and quick scans of a file's head that
// learn its id or a field without parsing YAML. None of them fails: malformed input gives none or
// an empty list. Pure, thread-safe.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/document_io/format.hpp"

namespace vantrel::document_io {

/// One item of a story-bible entry's "relationships" list.
struct FrontMatterRelationship {
    std::string target;  // 26 bytes: the related entry's node id
    std::string rel_type;
    std::optional<std::string> forward_label;
    std::optional<std::string> reverse_label;
    friend bool operator==(const FrontMatterRelationship&, const FrontMatterRelationship&) = default;
};

/// The value stored under exactly `key` (tags kept), or null when there is none.
const YamlValue* extra_value(const ExtraMap& extra, std::string_view key);

/// A node id from a string value (tags followed): a bare 26-byte text, or the id inside a
/// wiki-link marker "<!--wl:" id ["|" label] "-->" (trimmed, 26 bytes).
std::optional<std::string> strip_wl_marker(const YamlValue& value);

/// One relationship item: a mapping with a "target" id and a non-empty "type".
std::optional<FrontMatterRelationship> parse_relationship(const YamlValue& value);
/// The usable items of the "relationships" sequence, in order.
std::vector<FrontMatterRelationship> relationships_from_meta(const ExtraMap& extra);
/// The node ids of the sequence under `key`, in order, duplicates kept.
std::vector<std::string> ref_list_from_meta(const ExtraMap& extra, std::string_view key);

/// The node ids a body links to through wiki-link markers, in order, repeats kept: for each
/// "<!--wl:" ... "-->" the text before the first "|", trimmed, when it is 26 bytes. An unclosed
/// marker ends the scan.
std::vector<std::string> wiki_link_targets(std::string_view body);

inline constexpr std::size_t kHeadBytes = 2048;
/// The longest valid UTF-8 prefix of the file's first 2048 bytes.
std::string head_text(std::string_view file_bytes);
/// The front-matter lines of the head without the last line's LF, when the head opens with
/// "---" LF and a later line begins with "---" within it.
std::optional<std::string> front_matter_block(std::string_view file_bytes);
/// The first "id:" line of the block whose trimmed value is 26 bytes (quotes kept).
std::optional<std::string> quick_id(std::string_view file_bytes);
/// The first line beginning with `prefix` (e.g. "status:") whose value, trimmed and without
/// surrounding double quotes, is not empty.
std::optional<std::string> quick_field(std::string_view file_bytes, std::string_view prefix);

}  // namespace vantrel::document_io
