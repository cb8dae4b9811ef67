#include "vantrel/platform/json.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <set>
#include <vector>

#include "vantrel/platform/error.hpp"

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
    bool string(string_t& v) { return leave_bytes() && put(Json(std::move(v))); }
    bool binary(binary_t& v) { return leave_bytes() && put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return leave_bytes() && open(Json::object(), true); }
    bool key(string_t& k) {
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
Json parse_strict(std::string_view text, StrictJsonOptions opts) {
    StrictBuilder<Json> b(opts);
    bool ok = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true);
    if (!ok) throw PlatformError(PlatformError::Kind::Json, b.error.empty() ? "invalid JSON" : b.error);
    return std::move(b.result);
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
    return parse_strict<nlohmann::json>(text, opts);
}

std::string to_pretty_json(const nlohmann::ordered_json& value) { return value.dump(2); }

std::string describe_json_value(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case nlohmann::json::value_t::number_float: {
            char buf[400];
            auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
            std::string text(buf, r.ptr);
            if (text.find('.') == std::string::npos) text += ".0";
            return "floating point `" + text + "`";
        }
        case nlohmann::json::value_t::string: return "string " + nlohmann::json(v.get<std::string>()).dump();
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace vantrel::platform
