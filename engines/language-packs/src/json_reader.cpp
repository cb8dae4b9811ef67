/*
 * Parses one complete JSON text into a tree of JsonValue nodes and words the errors for a wrong
 * type. A single cursor moves forward through the text: value() calls itself for nested arrays and
 * objects and hands strings and numbers to their own methods. Syntax errors leave as JsonReadError
 * with a line and column taken from that cursor. The tree records where a value begins and ends,
 * so that code which checks its shape later can still point at the source through type_error() and
 * at().
 */
#include "vantrel/language_packs/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "vantrel/platform/json.hpp"
#include "vantrel/platform/utf8.hpp"

namespace vantrel::language_packs {

std::string at(const JsonPos& pos) { return fmt::format(" at line {} column {}", pos.line, pos.column); }

// Numbers are told apart by their spelling, not their value: "12" is an integer, while "1e3" and
// "12.0" are floating point. Strings get a backslash before quotes and backslashes; other bytes,
// line breaks included, go out as they are.
std::string describe(const JsonValue& v) {
    switch (v.type) {
        case JsonValue::Type::Null: return "null";
        case JsonValue::Type::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
        case JsonValue::Type::Number:
            if (v.raw_number.find_first_of(".eE") == std::string::npos) return "integer `" + v.raw_number + "`";
            return "floating point `" + v.raw_number + "`";
        case JsonValue::Type::String: {
            std::string out = "string \"";
            for (char c : v.string) {
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            return out + "\"";
        }
        case JsonValue::Type::Array: return "sequence";
        case JsonValue::Type::Object: return "map";
    }
    return "value";
}

// Callers go on to use the value as the expected type right after their check, so this must throw
// on each path. The position is where the value begins.
void type_error(const JsonValue& v, std::string_view expected) {
    throw JsonReadError("invalid type: " + describe(v) + ", expected " + std::string(expected) + at(v.begin));
}

namespace {

// Bounds the recursion of value(), which uses the call stack. The root has depth 0, so a value
// inside 128 nested arrays has depth 128 and passes; one level more fails.
constexpr int kMaxDepth = 128;

// Holds a view, so the text must outlive the reader. The cursor is never rewound, so one instance
// reads one document.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    JsonValue document() {
        skip_ws();
        if (i_ >= s_.size()) fail("EOF while parsing a value");
        JsonValue v = value(0);
        skip_ws();
        // After the root value nothing but whitespace may follow: "1 2" fails at column 3.
        if (i_ < s_.size()) fail("trailing characters");
        return v;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    std::uint32_t line_ = 1;
    // Offset of the current line's first byte. It and line_ change in skip_ws() alone, which is
    // enough because string() rejects a raw line break as a control character.
    std::size_t line_start_ = 0;

    // Columns are 1-based and count bytes, so a two-byte UTF-8 character advances them by two.
    JsonPos pos() const { return {line_, static_cast<std::uint32_t>(i_ - line_start_ + 1)}; }
    // For use once a token is consumed: the cursor is then one past it, so leaving out the + 1
    // gives the column of its last byte. "{}" at the start of a line begins at column 1 and ends
    // at column 2.
    JsonPos end_pos() const { return {line_, static_cast<std::uint32_t>(i_ - line_start_)}; }

    [[noreturn]] void fail(std::string_view what) const { throw JsonReadError(std::string(what) + at(pos())); }

    void skip_ws() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '\n') {
                ++i_;
                ++line_;
                line_start_ = i_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++i_;
            } else {
                break;
            }
        }
    }

    bool eof() const { return i_ >= s_.size(); }

    // Expects whitespace to be skipped already, since begin is taken at the cursor, and leaves the
    // cursor one past the value.
    JsonValue value(int depth) {
        if (depth > kMaxDepth) fail("recursion limit exceeded");
        JsonValue v;
        v.begin = pos();
        if (eof()) fail("EOF while parsing a value");
        char c = s_[i_];
        if (c == '{') {
            v.type = JsonValue::Type::Object;
            ++i_;
            skip_ws();
            // An end of text here falls through to the loop, which reports it.
            if (!eof() && s_[i_] == '}') {
                ++i_;
            } else {
                for (;;) {
                    skip_ws();
                    if (eof()) fail("EOF while parsing an object");
                    if (s_[i_] != '"') fail("key must be a string");
                    std::string key = string();
                    skip_ws();
                    if (eof()) fail("EOF while parsing an object");
                    if (s_[i_] != ':') fail("expected `:`");
                    ++i_;
                    skip_ws();
                    JsonValue member = value(depth + 1);
                    // Keys are not compared with earlier ones. Duplicates stay in the tree in
                    // source order, and the consumer decides whether they are an error.
                    v.members.emplace_back(std::move(key), std::move(member));
                    skip_ws();
                    if (eof()) fail("EOF while parsing an object");
                    if (s_[i_] == ',') {
                        ++i_;
                        skip_ws();
                        // Tested here for the sake of the message; the next round would otherwise
                        // report that the key must be a string.
                        if (!eof() && s_[i_] == '}') fail("trailing comma");
                        continue;
                    }
                    if (s_[i_] == '}') {
                        ++i_;
                        break;
                    }
                    fail("expected `,` or `}`");
                }
            }
        } else if (c == '[') {
            v.type = JsonValue::Type::Array;
            ++i_;
            skip_ws();
            if (!eof() && s_[i_] == ']') {
                ++i_;
            } else {
                for (;;) {
                    skip_ws();
                    v.items.push_back(value(depth + 1));
                    skip_ws();
                    if (eof()) fail("EOF while parsing a list");
                    if (s_[i_] == ',') {
                        ++i_;
                        skip_ws();
                        if (!eof() && s_[i_] == ']') fail("trailing comma");
                        continue;
                    }
                    if (s_[i_] == ']') {
                        ++i_;
                        break;
                    }
                    fail("expected `,` or `]`");
                }
            }
        } else if (c == '"') {
            v.type = JsonValue::Type::String;
            v.string = string();
        } else if (c == 't' || c == 'f' || c == 'n') {
            std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            // substr() stops at the end of the text, so a cut-off "tru" simply compares unequal.
            // For "truex" the word matches, and the x is refused by whatever reads next.
            if (s_.substr(i_, word.size()) != word) fail("expected value");
            i_ += word.size();
            v.type = c == 'n' ? JsonValue::Type::Null : JsonValue::Type::Bool;
            v.boolean = c == 't';
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            number(v);
        } else {
            fail("expected value");
        }
        v.end = end_pos();
        return v;
    }

    // Checks the JSON grammar by hand because strtod() accepts more, such as hexadecimal and
    // "inf". "-12.5e3" is taken whole and gives -12500. In "012" the leading zero ends the number,
    // and the caller then fails on the "12" left over.
    void number(JsonValue& v) {
        std::size_t start = i_;
        if (s_[i_] == '-') ++i_;
        if (eof() || s_[i_] < '0' || s_[i_] > '9') fail("invalid number");
        if (s_[i_] == '0') {
            ++i_;
        } else {
            while (!eof() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        if (!eof() && s_[i_] == '.') {
            ++i_;
            if (eof() || s_[i_] < '0' || s_[i_] > '9') fail("invalid number");
            while (!eof() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (eof() || s_[i_] < '0' || s_[i_] > '9') fail("invalid number");
            while (!eof() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        v.type = JsonValue::Type::Number;
        v.raw_number = std::string(s_.substr(start, i_ - start));
        // strtod() needs a terminated string, which the view is not, so it reads the copy. That
        // copy also keeps the digits a double would round away.
        v.number = std::strtod(v.raw_number.c_str(), nullptr);
    }

    std::uint32_t hex4() {
        if (i_ + 4 > s_.size()) {
            // Moves the cursor so that the error points at the end of the text.
            i_ = s_.size();
            fail("EOF while parsing a string");
        }
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            char h = s_[i_++];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
            else fail("invalid escape");
        }
        return v;
    }

    // Enters on the opening quote and returns with the cursor one past the closing one. Bytes from
    // 0x80 up are copied without a UTF-8 check, so the caller has to validate the text if it
    // matters.
    std::string string() {
        ++i_;  // opening quote
        std::string out;
        for (;;) {
            // Copy the plain run in one step.
            std::size_t run = i_;
            while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' && static_cast<unsigned char>(s_[run]) >= 0x20) ++run;
            out.append(s_.substr(i_, run - i_));
            i_ = run;
            if (eof()) fail("EOF while parsing a string");
            char c = s_[i_];
            if (c == '"') {
                ++i_;
                return out;
            }
            // The run stops at a quote, a backslash or a byte below 0x20. The quote is handled
            // above, so what is not a backslash here is a control character.
            if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
            ++i_;
            if (eof()) fail("EOF while parsing a string");
            char e = s_[i_++];
            if (const std::optional<char> plain = platform::json_short_escape(e)) {
                out += *plain;
            } else if (e == 'u') {
                std::uint32_t cp = hex4();
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (s_.substr(i_, 2) != "\\u") fail("lone leading surrogate in hex escape");
                    i_ += 2;
                    std::uint32_t lo = hex4();
                    if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    fail("lone trailing surrogate in hex escape");
                }
                platform::utf8::append(out, cp);
            } else {
                fail("invalid escape");
            }
        }
    }
};

}  // namespace

JsonValue read_json(std::string_view text) { return Reader(text).document(); }

}  // namespace vantrel::language_packs
