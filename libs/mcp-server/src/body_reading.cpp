/*
 * Checks content types and turns request bodies and query strings into plain values or a refusal
 * text. A JSON body is parsed once, while a callback also notes its top-level members as written;
 * the record reader needs both, because the parsed tree no longer shows repeated keys. Text that
 * is not JSON gives status 400, and JSON that does not fit the record gives 422 with a position.
 * Query strings take a separate path, split first and decoded afterwards.
 */
#include "body_reading.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <variant>
#include <utility>

#include "vantrel/platform/json.hpp"
#include "vantrel/platform/json_read.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/text.hpp"

namespace vantrel::mcp_server::detail {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char matters: std::tolower is undefined for the negative values that
    // bytes above 127 have where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    return true;
}

// Line and column (both from 1) of the last byte of the text that is not white space.
std::pair<std::size_t, std::size_t> end_position(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && std::string_view(" \t\r\n").find(text[end - 1]) != std::string_view::npos) --end;
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return {line, col};
}

std::string at_end(std::string_view text) {
    auto [l, c] = end_position(text);
    return fmt::format(" at line {} column {}", l, c);
}

// `value` is the whole tree; `members` keeps repeated keys and their order of appearance. Array
// elements are listed with an empty key, and a top-level scalar leaves the list empty.
struct Parsed {
    nlohmann::json value;
    std::vector<std::pair<std::string, nlohmann::json>> members;  // top-level members or elements
};

std::variant<Parsed, std::string> parse(std::string_view text) {
    Parsed p;
    std::string pending_key;
    auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        // Depth 1 is the inside of the outermost container. For {"a":1,"b":[2]} the list gets a
        // with 1 and b with [2]; the inner 2 arrives at depth 2 and is passed over.
        if (depth == 1 && ev == nlohmann::json::parse_event_t::key) {
            pending_key = parsed.get<std::string>();
        } else if (depth == 1 && ev == nlohmann::json::parse_event_t::value) {
            p.members.emplace_back(pending_key, parsed);
            pending_key.clear();
        } else if (depth == 1 && (ev == nlohmann::json::parse_event_t::object_end ||
                                  ev == nlohmann::json::parse_event_t::array_end)) {
            // A nested container ends at depth 1: it is a member's value.
            p.members.emplace_back(pending_key, parsed);
            pending_key.clear();
        }
        // Returning true keeps the element in the tree; false would make the parser discard it.
        return true;
    };
    try {
        // Nesting is bounded before anything is built: the members are copied out of the tree.
        p.value = platform::parse_json(text, cb);
    } catch (const nlohmann::json::parse_error& e) {
        std::string what = e.what();
        static const std::regex kPos(R"(parse error at line (\d+), column (\d+): (.*))");
        std::smatch m;
        if (std::regex_search(what, m, kPos))
            return fmt::format("{} at line {} column {}", m[3].str(), m[1].str(), m[2].str());
        auto pos = what.find("] ");
        return (pos == std::string::npos ? what : what.substr(pos + 2));
    }
    return p;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
    // The whole value is checked, parameters included: only tab and printable ASCII pass. After
    // that, parameters are ignored.
    for (unsigned char c : value)
        if (c != 9 && (c < 32 || c > 126)) return false;
    std::string_view media = value.substr(0, value.find(';'));
    media = platform::trim_ascii_space(media);
    auto slash = media.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = media.substr(0, slash), sub = media.substr(slash + 1);
    if (!is_token(type) || !is_token(sub)) return false;
    std::string t = lower(type), s = lower(sub);
    if (t != "application") return false;
    // The size test asks for something before the suffix, so "application/+json" is refused.
    return s == "json" || (s.size() > 5 && s.ends_with("+json"));
}

std::variant<std::vector<nlohmann::json>, BodyRefusal> read_body_record(std::string_view body,
                                                                          std::string_view record_name,
                                                                          const std::vector<RecordField>& fields) {
    auto parsed = parse(body);
    if (auto* err = std::get_if<std::string>(&parsed))
        return BodyRefusal{400, "Failed to parse the request body as JSON: " + *err};
    Parsed& p = std::get<Parsed>(parsed);
    const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
    // The position is the end of the body whichever member was at fault, since the parsed values
    // carry no positions.
    auto refuse = [&](std::string detail) { return BodyRefusal{422, prefix + detail + at_end(body)}; };

    std::vector<std::string_view> names;
    std::size_t required = 0;
    for (const auto& f : fields) {
        names.push_back(f.name);
        // Ends as the position of the last required field, counted from 1: two required fields
        // followed by an optional one give 2. Required fields therefore belong before the optional
        // ones in `fields`.
        if (f.required) required = names.size();
    }
    const platform::JsonRecordShape shape{record_name, names, required};
    auto check_text = [&](std::size_t i, const nlohmann::json& v, std::string_view path) {
        // An explicit null is not a string either, so it is refused for a text field; leaving the
        // member out is different.
        if (fields[i].any_value || v.is_string()) return;
        try {
            platform::refuse_json_type(v, "a string");
        } catch (const platform::JsonReadError& e) {
            throw platform::JsonReadError(std::string(path) + e.what());
        }
    };
    std::vector<nlohmann::json> out(fields.size());
    try {
        // An object's members are checked as written: the parsed object keeps one value of a
        // repeated key, and a member's refusal names it.
        if (p.value.is_object()) {
            std::vector<bool> seen(fields.size(), false);
            for (const auto& [key, v] : p.members) {
                auto i = platform::json_record_field(shape, key);
                if (!i) continue;
                // Only known keys are tracked, so a repeated unknown key is ignored like a single
                // one.
                if (seen[*i]) throw platform::JsonReadError(fmt::format("duplicate field `{}`", key));
                check_text(*i, v, key + ": ");
                seen[*i] = true;
            }
        }
        platform::read_json_record(p.value, shape, [&](std::size_t i, const nlohmann::json& v) {
            // Needed for records given as arrays, which skip the loop above; there is no key to
            // name, so the path is empty. Slots that are not visited stay null.
            check_text(i, v, "");
            out[i] = v;
        });
    } catch (const platform::JsonReadError& e) {
        return refuse(e.what());
    }
    return out;
}

std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
                   hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    // UTF-8 is repaired only after all escapes are decoded, because one character can span several
    // of them, as in "%C3%A9".
    return platform::lossy_utf8(out);
}

std::variant<std::string, std::string> read_session_query(std::string_view query) {
    std::optional<std::string> session;
    while (!query.empty()) {
        std::string_view piece = query.substr(0, query.find('&'));
        // Drops the piece and its separator; the minimum covers the last piece, which has no
        // separator behind it.
        query.remove_prefix(std::min(query.size(), piece.size() + 1));
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        std::string key = form_decode(piece.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
        // Keys are compared after decoding, so an escaped spelling of the name matches too. A bare
        // "session" without "=" counts as present with an empty value.
        if (key != "session") continue;
        if (session) return std::variant<std::string, std::string>(std::in_place_index<1>, "duplicate field `session`");
        session = std::move(value);
    }
    if (!session) return std::variant<std::string, std::string>(std::in_place_index<1>, "missing field `session`");
    // Both alternatives are strings, so only the index tells them apart: 0 is the session, 1 the
    // refusal detail.
    return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(*session));
}

}  // namespace vantrel::mcp_server::detail
