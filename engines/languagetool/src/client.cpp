/*
 * Builds the body of a check request and turns the server's JSON answer into matches and then into
 * issue objects. check_form collects name and value pairs and hands them to form_urlencode;
 * parse_check_response reads the answer through the member helpers, which throw LtError::json at
 * the first field that does not fit. It clamps the ranges against the same text that
 * grammar_issues later cuts the originals from, so both calls must be given the same string.
 * Nothing here keeps state between calls.
 */
#include "vantrel/languagetool/client.hpp"

#include <nlohmann/json.hpp>

#include "vantrel/languagetool/error.hpp"
#include "vantrel/platform/error.hpp"
#include "vantrel/platform/json.hpp"
#include "vantrel/platform/utf8.hpp"

namespace vantrel::languagetool {

// Encodes byte by byte, so a multi-byte character becomes several escapes: the pair "text", "a &é"
// gives "text=a+%26%C3%A9".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    auto encode = [&](const std::string& s) {
        // The unsigned type matters: where plain char is signed, a byte such as 0xC3 would be
        // negative and the shift below would index before the start of the hex table.
        for (unsigned char c : s) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_') {
                out.push_back(static_cast<char>(c));
            } else if (c == ' ') {
                out.push_back('+');
            } else {
                out.push_back('%');
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            }
        }
    };
    bool first = true;
    for (const auto& [name, value] : pairs) {
        if (!first) out.push_back('&');
        first = false;
        encode(name);
        out.push_back('=');
        encode(value);
    }
    return out;
}

namespace {
// Commas inside an item are not escaped, so an item must not contain one. The separators
// themselves go through form_urlencode and leave as %2C.
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        out += items[i];
    }
    return out;
}

// Counts the bytes that start a character by skipping UTF-8 continuation bytes: "aéb" has four
// bytes and gives 3.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if (!platform::utf8::is_continuation(c)) ++n;
    return n;
}

// The byte position of character `index` (the text's size when it has fewer characters).
std::size_t byte_of_char(std::string_view s, std::uint64_t index) {
    std::uint64_t seen = 0;
    // For "aéb" and index 2, "a" is seen at byte 0, "é" at byte 1, the continuation byte 2 is
    // passed over, and "b" at byte 3 finds seen equal to 2, so 3 is returned.
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!platform::utf8::is_continuation(s[i])) {
            if (seen == index) return i;
            ++seen;
        }
    }
    return s.size();
}

using json = nlohmann::json;

// Returns a reference into the parsed tree, so the result is valid only while the tree lives. The
// record name serves the error text alone.
const json& member(const json& obj, const char* key, const char* record) {
    auto it = obj.find(key);
    if (it == obj.end()) throw LtError::json(std::string("missing field `") + key + "` in " + record);
    return *it;
}

std::string string_member(const json& obj, const char* key, const char* record) {
    const json& v = member(obj, key, record);
    if (!v.is_string())
        throw LtError::json(std::string("invalid type: ") + v.type_name() + ", expected a string for `" + key + "` in " + record);
    return v.get<std::string>();
}

std::uint64_t count_member(const json& obj, const char* key) {
    const json& v = member(obj, key, "match");
    // The JSON library stores non-negative whole numbers as unsigned, so -1 and 3.0 are both
    // refused here.
    if (!v.is_number_unsigned())
        throw LtError::json(std::string("invalid value for `") + key + "`: expected a non-negative integer");
    return v.get<std::uint64_t>();
}

const json& object_member(const json& obj, const char* key, const char* record) {
    const json& v = member(obj, key, record);
    if (!v.is_object()) throw LtError::json(std::string("invalid type: ") + v.type_name() + ", expected an object for `" + key + "`");
    return v;
}

const json& array_member(const json& obj, const char* key, const char* record) {
    const json& v = member(obj, key, record);
    if (!v.is_array()) throw LtError::json(std::string("invalid type: ") + v.type_name() + ", expected an array for `" + key + "`");
    return v;
}

}  // namespace

std::string check_form(std::string_view text, std::string_view language, const std::vector<std::string>& disabled_rules,
                       const std::vector<std::string>& disabled_categories) {
    std::vector<std::pair<std::string, std::string>> pairs{{"text", std::string(text)}, {"language", std::string(language)}};
    if (!disabled_rules.empty()) pairs.emplace_back("disabledRules", join(disabled_rules));
    if (!disabled_categories.empty()) pairs.emplace_back("disabledCategories", join(disabled_categories));
    return form_urlencode(pairs);
}

std::vector<LtCheckMatch> parse_check_response(std::string_view body, std::string_view text) {
    // A key given twice in one object fails the answer.
    json j;
    // Parser errors are rethrown as LtError, so callers handle malformed text and missing fields
    // in the same way.
    try {
        j = platform::parse_json_strict(body);
    } catch (const platform::PlatformError& e) {
        throw LtError::json(e.detail());
    }
    if (!j.is_object()) throw LtError::json(std::string("invalid type: ") + j.type_name() + ", expected the check answer object");
    const json& matches = array_member(j, "matches", "the check answer");
    const std::uint64_t n = char_count(text);
    std::vector<LtCheckMatch> out;
    out.reserve(matches.size());
    for (const json& m : matches) {
        if (!m.is_object()) throw LtError::json(std::string("invalid type: ") + m.type_name() + ", expected a match object");
        LtCheckMatch r;
        r.message = string_member(m, "message", "match");
        r.short_message = string_member(m, "shortMessage", "match");
        const std::uint64_t offset = count_member(m, "offset");
        const std::uint64_t length = count_member(m, "length");
        // The server's order is kept, because grammar_issues offers the first replacement as the
        // suggestion. An empty array is accepted.
        for (const json& rep : array_member(m, "replacements", "match")) {
            if (!rep.is_object()) throw LtError::json(std::string("invalid type: ") + rep.type_name() + ", expected a replacement object");
            r.replacements.push_back(string_member(rep, "value", "replacement"));
        }
        const json& rule = object_member(m, "rule", "match");
        r.rule_id = string_member(rule, "id", "rule");
        // The one optional field: when absent, issue_type stays empty, but a key that is present
        // with null or another non-string value still fails the answer.
        if (auto it = rule.find("issueType"); it != rule.end()) {
            if (!it->is_string()) throw LtError::json(std::string("invalid type: ") + it->type_name() + ", expected a string for `issueType` in rule");
            r.issue_type = it->get<std::string>();
        }
        const json& cat = object_member(rule, "category", "rule");
        r.category_id = string_member(cat, "id", "category");
        r.category_name = string_member(cat, "name", "category");
        // The offset must be clamped before the length, since n - r.offset would wrap around for
        // an offset beyond the text. With n = 5, offset 4 and length 10 become 4 and 1; offset 9
        // becomes 5 with length 0.
        r.offset = std::min(offset, n);
        r.length = std::min(length, n - r.offset);
        out.push_back(std::move(r));
    }
    return out;
}

nlohmann::ordered_json grammar_issues(const std::vector<LtCheckMatch>& matches, std::string_view text) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // Matches come in text order: each walk starts where the last one began, not at the start.
    std::uint64_t cursor_char = 0;
    std::size_t cursor_byte = 0;
    for (const auto& m : matches) {
        // A match that starts before the previous one restarts the walk. Without this the unsigned
        // difference below would wrap and the range would land at the end of the text.
        if (m.offset < cursor_char) {
            cursor_char = 0;
            cursor_byte = 0;
        }
        // The index is relative to the cursor. In "aéb c" a match at character 2 starts at byte 3;
        // a next match at character 4 looks for character 2 of the rest "b c", finds it at byte 2
        // and so starts at byte 5.
        const std::size_t from = cursor_byte + byte_of_char(text.substr(cursor_byte), m.offset - cursor_char);
        cursor_char = m.offset;
        // The cursor stays at the start of the match, not its end, so overlapping matches or two
        // at the same offset need no restart.
        cursor_byte = from;
        const std::size_t to = from + byte_of_char(text.substr(from), m.length);
        nlohmann::ordered_json issue = nlohmann::ordered_json::object();
        issue["start"] = m.offset;
        // The end is exclusive: offset 4 and length 1 give start 4 and end 5.
        issue["end"] = m.offset + m.length;
        issue["original"] = std::string(text.substr(from, to - from));
        issue["suggestion"] = m.replacements.empty() ? std::string() : m.replacements.front();
        out.push_back(std::move(issue));
    }
    return out;
}

}  // namespace vantrel::languagetool
