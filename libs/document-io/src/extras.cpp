/*
 * Picks identifiers and short fields out of documents in two ways. Relationships and reference
 * lists come from already parsed extra keys, each target going through strip_wl_marker. The other
 * functions scan raw text without the YAML reader: wiki_link_targets a body, the quick lookups the
 * front-matter lines within the first kHeadBytes of a file. Input that does not fit is skipped or
 * gives an empty result, not an error.
 */
#include "vantrel/document_io/extras.hpp"

#include "vantrel/platform/utf8.hpp"

namespace vantrel::document_io {

const YamlValue* extra_value(const ExtraMap& extra, std::string_view key) {
    auto it = extra.find(std::string(key));
    return it == extra.end() ? nullptr : &it->second;
}

// Accepts a bare 26-character string, the length of a ULID, or one wrapped as
// "<!--wl:ID|title-->", from which the part before the bar is taken and trimmed. Only the length
// is checked, not the characters.
std::optional<std::string> strip_wl_marker(const YamlValue& value) {
    const YamlValue& v = value.untagged();
    if (v.kind() != YamlValue::Kind::String || v.str().size() < 7) return std::nullopt;
    std::string_view s = v.str();
    static constexpr std::string_view kOpen = "<!--wl:";
    if (s.starts_with(kOpen)) {
        std::string_view inner = s.substr(kOpen.size());
        std::size_t close = inner.find("-->");
        if (close == std::string_view::npos) return std::nullopt;
        inner = inner.substr(0, close);
        if (std::size_t bar = inner.find('|'); bar != std::string_view::npos) inner = inner.substr(0, bar);
        inner = platform::utf8::trim(inner);
        if (inner.size() == 26) return std::string(inner);
        return std::nullopt;
    }
    if (s.size() == 26) return std::string(s);
    return std::nullopt;
}

namespace {
const YamlValue* lookup(const YamlValue& mapping, std::string_view key) {
    for (const auto& e : mapping.entries()) {
        if (e.key.kind() == YamlValue::Kind::String && e.key.str() == key) return &e.value;
    }
    return nullptr;
}

std::optional<std::string> nonempty_string(const YamlValue* v) {
    if (!v) return std::nullopt;
    const YamlValue& u = v->untagged();
    if (u.kind() != YamlValue::Kind::String || u.str().empty()) return std::nullopt;
    return u.str();
}
}  // namespace

// Both a usable target and a non-empty type are required, or the whole entry is dropped; a missing
// or empty label just stays unset.
std::optional<FrontMatterRelationship> parse_relationship(const YamlValue& value) {
    const YamlValue& m = value.untagged();
    if (m.kind() != YamlValue::Kind::Mapping) return std::nullopt;
    const YamlValue* target = lookup(m, "target");
    if (!target) return std::nullopt;
    auto id = strip_wl_marker(*target);
    if (!id) return std::nullopt;
    auto type = nonempty_string(lookup(m, "type"));
    if (!type) return std::nullopt;
    return FrontMatterRelationship{*id, *type, nonempty_string(lookup(m, "forwardLabel")),
                                   nonempty_string(lookup(m, "reverseLabel"))};
}

std::vector<FrontMatterRelationship> relationships_from_meta(const ExtraMap& extra) {
    std::vector<FrontMatterRelationship> out;
    const YamlValue* v = extra_value(extra, "relationships");
    // The value's own kind is tested without following tags, so a tagged list reads as none.
    // Malformed items are passed over and the rest kept.
    if (!v || v->kind() != YamlValue::Kind::Sequence) return out;
    for (const auto& item : v->items()) {
        if (auto r = parse_relationship(item)) out.push_back(std::move(*r));
    }
    return out;
}

std::vector<std::string> ref_list_from_meta(const ExtraMap& extra, std::string_view key) {
    std::vector<std::string> out;
    const YamlValue* v = extra_value(extra, key);
    if (!v || v->kind() != YamlValue::Kind::Sequence) return out;
    for (const auto& item : v->items()) {
        if (auto id = strip_wl_marker(item)) out.push_back(std::move(*id));
    }
    return out;
}

// Targets come out in order of appearance, repeats included. A marker whose id has the wrong
// length is skipped; one that is never closed ends the scan.
std::vector<std::string> wiki_link_targets(std::string_view body) {
    static constexpr std::string_view kOpen = "<!--wl:";
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t open = body.find(kOpen, pos);
        if (open == std::string_view::npos) break;
        std::size_t start = open + kOpen.size();
        std::size_t close = body.find("-->", start);
        if (close == std::string_view::npos) break;
        std::string_view inner = body.substr(start, close - start);
        if (std::size_t bar = inner.find('|'); bar != std::string_view::npos) inner = inner.substr(0, bar);
        inner = platform::utf8::trim(inner);
        if (inner.size() == 26) out.emplace_back(inner);
        pos = close + 3;
    }
    return out;
}

// The cut may fall inside a multi-byte character; keeping only the valid prefix drops the broken
// end.
std::string head_text(std::string_view file_bytes) {
    std::string_view head = file_bytes.substr(0, kHeadBytes);
    return std::string(head.substr(0, platform::utf8::valid_prefix_len(head)));
}

// A closing marker beyond the head counts as none. The search accepts any line starting with
// "---", which is looser than parse_document, where the line must be exactly "---".
std::optional<std::string> front_matter_block(std::string_view file_bytes) {
    std::string head = head_text(file_bytes);
    if (head.size() < 4 || !head.starts_with("---\n")) return std::nullopt;
    std::string_view rest = std::string_view(head).substr(4);
    std::size_t close = rest.find("\n---");
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, close));
}

namespace {
// Stops at the first line for which pick yields a value, so a line that matches but holds nothing
// usable does not end the search.
template <class F>
std::optional<std::string> scan_lines(std::string_view file_bytes, F&& pick) {
    auto block = front_matter_block(file_bytes);
    if (!block) return std::nullopt;
    std::string_view rest = *block;
    for (;;) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto v = pick(line)) return v;
        if (nl == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(nl + 1);
    }
}
}  // namespace

std::optional<std::string> quick_id(std::string_view file_bytes) {
    return scan_lines(file_bytes, [](std::string_view line) -> std::optional<std::string> {
        if (!line.starts_with("id:")) return std::nullopt;
        std::string_view v = platform::utf8::trim(line.substr(3));
        // Quotes are not removed here: a quoted id is 28 characters long and fails the length
        // test.
        if (v.size() == 26) return std::string(v);
        return std::nullopt;
    });
}

// The prefix has to include the colon, as in "title:", or the colon ends up in the value. Outer
// quotes go but escapes stay as written, so the result can differ from what parse_document gives.
std::optional<std::string> quick_field(std::string_view file_bytes, std::string_view prefix) {
    return scan_lines(file_bytes, [prefix](std::string_view line) -> std::optional<std::string> {
        if (!line.starts_with(prefix)) return std::nullopt;
        std::string_view v = platform::utf8::trim(line.substr(prefix.size()));
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        if (v.empty()) return std::nullopt;
        return std::string(v);
    });
}

}  // namespace vantrel::document_io
