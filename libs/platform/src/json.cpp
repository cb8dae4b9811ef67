#include "vantrel/platform/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <set>
#include <vector>

#include "vantrel/platform/error.hpp"
#include "vantrel/platform/text.hpp"
#include "vantrel/platform/utf8.hpp"

namespace vantrel::platform {

namespace {

// A SAX consumer that builds the value itself so it can refuse duplicate keys and deep nesting.
template <class Json>
class StrictBuilder {
public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    explicit StrictBuilder(StrictJsonOptions opts) : opts_(opts) {}

    Json result;
    std::string error;
    /// Values read beforehand for the string tokens at these places (counted from 0 over keys
    /// and values in text order), ascending; the text holds an empty string in their place.
    std::vector<std::pair<std::size_t, string_t>>* long_strings = nullptr;

    bool null() { return leave_bytes() && put(Json(nullptr)); }
    bool boolean(bool v) { return leave_bytes() && put(Json(v)); }
    bool number_integer(number_integer_t v) { return leave_bytes() && put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) {
        if (in_bytes_ && v <= 255) {
            bytes_.push_back(static_cast<std::uint8_t>(v));
            return true;
        }
        return leave_bytes() && put(Json(v));
    }
    bool number_float(number_float_t v, const string_t&) { return leave_bytes() && put(Json(v)); }
    bool string(string_t& v) {
        if (long_strings && next_long_ < long_strings->size() && (*long_strings)[next_long_].first == strings_seen_) {
            v = std::move((*long_strings)[next_long_].second);
            ++next_long_;
        }
        ++strings_seen_;
        return leave_bytes() && put(Json(std::move(v)));
    }
    bool binary(binary_t& v) { return leave_bytes() && put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return leave_bytes() && open(Json::object(), true); }
    bool key(string_t& k) {
        ++strings_seen_;
        Frame& f = stack_.back();
        if (!opts_.allow_duplicate_keys && !f.keys.insert(k).second) {
            error = fmt::format("duplicate field `{}`", k);
            return false;
        }
        f.pending_key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        if (!leave_bytes()) return false;
        if (!opts_.byte_array_key.empty() && !stack_.empty() && stack_.back().is_object &&
            stack_.back().pending_key == opts_.byte_array_key) {
            // Gathered as bytes until an element that is no byte turns it back into an array.
            in_bytes_ = true;
            bytes_.clear();
            return true;
        }
        return open(Json::array(), false);
    }
    bool end_array() {
        if (in_bytes_) {
            in_bytes_ = false;
            return put(Json::binary(std::move(bytes_)));
        }
        return close();
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = ex.what();
        // Strip nlohmann's "[json.exception.parse_error.101] " tag.
        if (auto pos = error.find("] "); pos != std::string::npos && error.rfind("[json.exception", 0) == 0)
            error = error.substr(pos + 2);
        return false;
    }

private:
    struct Frame {
        Json value;
        bool is_object;
        std::set<string_t> keys;
        string_t pending_key;
    };
    StrictJsonOptions opts_;
    std::size_t strings_seen_ = 0;
    std::size_t next_long_ = 0;
    std::vector<Frame> stack_;
    bool in_bytes_ = false;
    std::vector<std::uint8_t> bytes_;

    // An array gathered as bytes met an element that is no byte: it becomes an ordinary array
    // holding the bytes read so far as numbers, and the element is read into it.
    bool leave_bytes() {
        if (!in_bytes_) return true;
        in_bytes_ = false;
        if (!open(Json::array(), false)) return false;
        Json& array = stack_.back().value;
        for (std::uint8_t b : bytes_) array.push_back(Json(static_cast<number_unsigned_t>(b)));
        bytes_.clear();
        bytes_.shrink_to_fit();
        return true;
    }

    bool put(Json v) {
        if (stack_.empty()) {
            result = std::move(v);
            return true;
        }
        Frame& f = stack_.back();
        if (f.is_object)
            f.value[f.pending_key] = std::move(v);
        else
            f.value.push_back(std::move(v));
        return true;
    }
    bool open(Json v, bool is_object) {
        if (stack_.size() >= opts_.max_depth) {
            error = fmt::format("recursion limit exceeded (nesting deeper than {})", opts_.max_depth);
            return false;
        }
        stack_.push_back(Frame{std::move(v), is_object, {}, {}});
        return true;
    }
    bool close() {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        return put(std::move(f.value));
    }
};

template <class Json>
Json parse_strict(std::string_view text, StrictJsonOptions opts,
                  std::vector<std::pair<std::size_t, std::string>>* long_strings = nullptr) {
    StrictBuilder<Json> b(opts);
    b.long_strings = long_strings;
    bool ok = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true);
    if (!ok) throw PlatformError(PlatformError::Kind::Json, b.error.empty() ? "invalid JSON" : b.error);
    return std::move(b.result);
}

// String values at least this long are decoded apart from the JSON reader, which keeps a second
// copy of every token it reads and grows both by doubling: a document of 200 MB sent to be saved
// would otherwise be held about four times while it is read.
constexpr std::size_t kLongString = 64 * 1024;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::uint32_t> hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int d = hex_digit(s[i]);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
}

// The value of the JSON string whose text (between its quotes) is `s`, as the JSON reader reads
// it; none for anything the reader would refuse (which it is then left to tell).
std::optional<std::string> decode_json_string(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t run = 0;  // start of the bytes taken as they are
    auto flush = [&](std::size_t end) {
        const std::string_view raw = s.substr(run, end - run);
        if (!utf8::valid(raw)) return false;
        out.append(raw);
        return true;
    };
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"') return std::nullopt;
        if (c != '\\') {
            ++i;
            continue;
        }
        if (!flush(i) || i + 1 >= s.size()) return std::nullopt;
        const char e = s[i + 1];
        i += 2;
        if (const std::optional<char> plain = json_short_escape(e)) {
            out += *plain;
        } else if (e == 'u') {
            std::optional<std::uint32_t> cp = hex4(s, i);
            if (!cp) return std::nullopt;
            i += 4;
            if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::nullopt;
            if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
                std::optional<std::uint32_t> low = hex4(s, i + 2);
                if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
                i += 6;
                *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            }
            utf8::append(out, static_cast<char32_t>(*cp));
        } else {
            return std::nullopt;
        }
        run = i;
    }
    if (!flush(s.size())) return std::nullopt;
    return out;
}

// The text with every long string value replaced by an empty string, and those values decoded,
// by their place among the text's string tokens. None when there is no long value, or when one
// would not read (the reader then reads the whole text and tells what is wrong).
struct LongStrings {
    std::string text;
    std::vector<std::pair<std::size_t, std::string>> values;
};

std::optional<LongStrings> take_long_strings(std::string_view text) {
    if (text.size() < kLongString) return std::nullopt;
    LongStrings out;
    std::size_t copied = 0;  // text before this is in out.text
    std::size_t ordinal = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"') continue;
        std::size_t end = i + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        if (end >= text.size()) return std::nullopt;
        const std::size_t length = end - i - 1;
        const std::size_t after = text.find_first_not_of(" \t\r\n", end + 1);
        const bool is_key = after != std::string_view::npos && text[after] == ':';
        if (length >= kLongString && !is_key) {
            std::optional<std::string> value = decode_json_string(text.substr(i + 1, length));
            if (!value) return std::nullopt;
            out.text.append(text.substr(copied, i - copied));
            out.text += "\"\"";
            copied = end + 1;
            out.values.emplace_back(ordinal, std::move(*value));
        }
        ++ordinal;
        i = end;
    }
    if (out.values.empty()) return std::nullopt;
    out.text.append(text.substr(copied));
    return out;
}

// Refuses text nested too deeply the way nlohmann refuses malformed text.
template <class Json>
bool within_nesting(std::string_view text, bool allow_exceptions) {
    auto at = json_nesting_overflow(text);
    if (!at) return true;
    if (!allow_exceptions) return false;
    nlohmann::detail::position_t pos;
    pos.chars_read_total = *at + 1;
    std::size_t line_start = text.rfind('\n', *at);
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    pos.chars_read_current_line = *at - line_start + 1;
    for (std::size_t i = 0; i < line_start; ++i)
        if (text[i] == '\n') ++pos.lines_read;
    throw Json::parse_error::create(101, pos, fmt::format("nesting deeper than {} levels", kJsonNestingLimit), nullptr);
}

}  // namespace

std::optional<std::size_t> json_nesting_overflow(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

nlohmann::json parse_json(std::string_view text, const nlohmann::json::parser_callback_t& cb, bool allow_exceptions) {
    if (!within_nesting<nlohmann::json>(text, allow_exceptions)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text.begin(), text.end(), cb, allow_exceptions);
}

nlohmann::ordered_json parse_ordered_json(std::string_view text, bool allow_exceptions) {
    if (!within_nesting<nlohmann::ordered_json>(text, allow_exceptions))
        return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    return nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, allow_exceptions);
}

nlohmann::json parse_json_strict(std::string_view text, StrictJsonOptions opts) {
    return parse_strict<nlohmann::json>(text, opts);
}

nlohmann::ordered_json parse_ordered_json_strict(std::string_view text, StrictJsonOptions opts) {
    return parse_strict<nlohmann::ordered_json>(text, opts);
}

nlohmann::json parse_request_json(std::string_view text) {
    StrictJsonOptions opts;
    opts.max_depth = kJsonNestingLimit;
    opts.allow_duplicate_keys = true;
    opts.byte_array_key = "bytes";
    if (std::optional<LongStrings> taken = take_long_strings(text)) {
        try {
            return parse_strict<nlohmann::json>(taken->text, opts, &taken->values);
        } catch (const PlatformError&) {
            // Told as the whole text gives it (the places in the message are the text's own).
        }
    }
    return parse_strict<nlohmann::json>(text, opts);
}

std::string to_pretty_json(const nlohmann::ordered_json& value) { return value.dump(2); }

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

std::string describe_json_value(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case nlohmann::json::value_t::number_float: {
            // Written out in full below 1e21, where a reader can still count the digits; beyond,
            // the shortest exponent form ("1e+39").
            const double d = v.get<double>();
            char buf[400];
            const bool huge = std::isfinite(d) && std::fabs(d) >= 1e21;
            auto r = huge ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific)
                          : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
            std::string text(buf, r.ptr);
            if (text.find_first_of(".e") == std::string::npos) text += ".0";
            return "floating point `" + text + "`";
        }
        case nlohmann::json::value_t::string: return "string " + quote_debug(v.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace vantrel::platform
