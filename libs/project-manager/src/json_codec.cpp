/*
 * Reads JSON text in one forward pass and writes it back with a fixed layout. TextReader keeps a
 * byte index into the text: callers peek at the first byte of a value, consume it and hand the
 * rest to a parser, and a failure turns the index into a line and column. JsonWriter appends to
 * one string and keeps a stack of open containers to place commas and indentation. Both sides
 * share the number helpers, so number texts in error messages and in files written here look
 * alike.
 */
#include "json_codec.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "vantrel/platform/json.hpp"
#include "vantrel/platform/json_read.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/text.hpp"
#include "vantrel/platform/utf8.hpp"

namespace vantrel::project_manager::detail {

namespace {

// Lays out shortest scientific digits the way every number of the project files is written:
// plain decimals up to `max_int_digits` integer digits (whole values get ".0"), small fractions
// down to 1e-5 written out, everything else as "1e20" / "1.5e-7".
std::string layout_shortest(const char* sci, int max_int_digits) {
    std::string s(sci);
    std::string sign;
    if (!s.empty() && s[0] == '-') {
        sign = "-";
        s.erase(0, 1);
    }
    auto epos = s.find('e');
    std::string mant = s.substr(0, epos);
    // The exponent of to_chars has a sign and at least two digits; stoi accepts both "+20" and
    // "-07", which gives 20 and -7.
    int exp10 = std::stoi(s.substr(epos + 1));
    std::string digits;
    for (char ch : mant)
        if (ch != '.') digits += ch;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // Zero is settled here because the placement below counts significant digits; the sign is
    // kept, so negative zero becomes "-0.0".
    if (digits == "0") return sign + "0.0";
    int length = static_cast<int>(digits.size());
    // The value equals digits times 10^k, and kk is the place of the decimal point counted from
    // the first digit. For "1.25e+01" the digits are "125", k is 1 - 2 = -1 and kk is 2, which
    // gives "12.5".
    int k = exp10 - (length - 1);
    int kk = length + k;
    std::string out = sign;
    // A whole number gets its missing zeros and then ".0": "1.5e+02" has digits "15", k = 1 and kk
    // = 3, so it becomes "150.0".
    if (k >= 0 && kk <= max_int_digits) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_int_digits) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += 'e';
        out += std::to_string(kk - 1);
    } else {
        out += digits.substr(0, 1);
        out += '.';
        out += digits.substr(1);
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// The nearest single-precision value; magnitudes that round beyond the largest float give an
// infinity (a plain cast of such a double would be undefined).
float to_f32(double d) {
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    // The limit is halfway between the largest float and 2^128. A value exactly on it rounds to
    // the even neighbour, which is out of range, so the comparison includes equality.
    if (std::fabs(d) >= 3.4028235677973366e38) return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(d > 0 ? 1 : -1));
    return static_cast<float>(d);
}

bool is_digit(std::optional<unsigned char> c) { return c && *c >= '0' && *c <= '9'; }

nlohmann::json number_to_json(const Number& n) {
    switch (n.kind) {
        case Number::U64: return nlohmann::json(n.u);
        case Number::I64: return nlohmann::json(n.i);
        case Number::F64: break;
    }
    return nlohmann::json(n.f);
}

}  // namespace

std::string format_f64(double value) {
    if (!std::isfinite(value)) return "null";
    char buf[64];
    // to_chars writes no terminator, so one byte of the buffer is held back for it;
    // layout_shortest needs a C string.
    auto r = std::to_chars(buf, buf + sizeof buf - 1, value, std::chars_format::scientific);
    *r.ptr = '\0';
    // With 16 integer digits allowed, 1e15 is written out in full and 1e16 becomes "1e16".
    return layout_shortest(buf, 16);
}

std::string format_f32(float value) {
    if (!std::isfinite(value)) return "null";
    char buf[64];
    // The float overload gives the shortest digits that identify the float, so 0.1f prints as
    // "0.1" and not as the longer digits of its double value.
    auto r = std::to_chars(buf, buf + sizeof buf - 1, value, std::chars_format::scientific);
    *r.ptr = '\0';
    // The switch to exponent form comes earlier than for doubles: 1e12 is still written out, 1e13
    // is not.
    return layout_shortest(buf, 13);
}

std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::U64: return "integer `" + std::to_string(n.u) + "`";
        case Number::I64: return "integer `" + std::to_string(n.i) + "`";
        case Number::F64: break;
    }
    return "floating point `" + format_f64(n.f) + "`";
}

int RecordSpec::find(std::string_view key) const {
    for (int i = 0; i < field_count; ++i)
        if (keys[i] == key) return i;
    return -1;
}

// ---------------------------------------------------------------- TextReader

JsonError TextReader::error_at(std::size_t index, const std::string& message) const {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return JsonError(message, line, column);
}

// Reports at the bytes consumed so far, so it suits a byte that next_char has already taken.
void TextReader::fail(const std::string& message) const { throw error_at(index_, message); }

void TextReader::fail_peek(const std::string& message) const {
    // The offending byte has been peeked but not consumed, so one is added to count it; at the end
    // of the text the index is held to the text size.
    throw error_at(std::min(text_.size(), index_ + 1), message);
}

std::optional<unsigned char> TextReader::peek_ws() {
    while (index_ < text_.size()) {
        char c = text_[index_];
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            ++index_;
        } else {
            return static_cast<unsigned char>(c);
        }
    }
    return std::nullopt;
}

void TextReader::enter() {
    // The counter is lowered before the test, so a reader starting with N levels accepts N - 1
    // nested containers. This bounds the recursion of ignore_value and read_any, and with it their
    // use of the call stack.
    if (--remaining_depth_ == 0) fail_peek("recursion limit exceeded");
}

// The caller has consumed the first letter after using it to choose the literal, so `rest` is
// "ull", "rue" or "alse".
void TextReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        auto c = next_char();
        if (!c) fail("EOF while parsing a value");
        if (*c != static_cast<unsigned char>(expected)) fail("expected ident");
    }
}

unsigned TextReader::decode_hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        auto c = next_char();
        if (!c) fail("EOF while parsing a string");
        unsigned d;
        if (*c >= '0' && *c <= '9') {
            d = *c - '0';
        } else if (*c >= 'a' && *c <= 'f') {
            d = *c - 'a' + 10;
        } else if (*c >= 'A' && *c <= 'F') {
            d = *c - 'A' + 10;
        } else {
            fail("invalid escape");
        }
        v = v * 16 + d;
    }
    return v;
}

void TextReader::parse_unicode_escape(std::string& out) {
    // The backslash and the "u" are already consumed. A low surrogate may appear only as the
    // second half of a pair, so one standing first is refused.
    unsigned n = decode_hex4();
    if (n >= 0xDC00 && n <= 0xDFFF) fail("invalid unicode code point");
    if (n >= 0xD800 && n <= 0xDBFF) {
        auto b1 = next_char();
        if (!b1) fail("EOF while parsing a string");
        if (*b1 != '\\') fail("lone leading surrogate in hex escape");
        auto b2 = next_char();
        if (!b2) fail("EOF while parsing a string");
        if (*b2 != 'u') fail("lone leading surrogate in hex escape");
        unsigned n2 = decode_hex4();
        if (n2 < 0xDC00 || n2 > 0xDFFF) fail("lone leading surrogate in hex escape");
        n = 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00);
    }
    platform::utf8::append(out, static_cast<char32_t>(n));
}

// Expects the opening quote to be consumed and consumes the closing one. Runs of plain bytes are
// copied in one piece, and the loop stops only at a quote, a backslash, a control byte or the end
// of the text.
std::string TextReader::parse_str() {
    std::string out;
    for (;;) {
        std::size_t start = index_;
        while (index_ < text_.size()) {
            unsigned char c = static_cast<unsigned char>(text_[index_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++index_;
        }
        out.append(text_.substr(start, index_ - start));
        auto c = next_char();
        if (!c) fail("EOF while parsing a string");
        if (*c == '"') break;
        if (*c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
        auto e = next_char();
        if (!e) fail("EOF while parsing a string");
        if (const std::optional<char> plain = platform::json_short_escape(static_cast<char>(*e)))
            out += *plain;
        else if (*e == 'u')
            parse_unicode_escape(out);
        else
            fail("invalid escape");
    }
    // Checked once on the finished string, since a multi-byte character may not be judged from a
    // single byte. An error is therefore placed after the closing quote, not at the bad byte.
    if (!platform::is_valid_utf8(out)) fail("invalid unicode code point");
    return out;
}

// The caller consumes a minus sign and passes `positive` as false, so `start` is at the first
// digit. With `convert` false the syntax is still checked, but no value is computed and no range
// error can arise.
Number TextReader::parse_number(bool positive, bool convert) {
    std::size_t start = index_;
    auto c = next_char();
    if (!c) fail("EOF while parsing a value");
    if (*c == '0') {
        // A leading zero must stand alone before the fraction or exponent, so "01" is refused
        // while "0.1" and "0e1" pass.
        if (is_digit(peek())) fail_peek("invalid number");
    } else if (*c >= '1' && *c <= '9') {
        while (is_digit(peek())) ++index_;
    } else {
        fail("invalid number");
    }
    std::size_t int_end = index_;
    bool is_float = false;
    if (peek() == '.') {
        ++index_;
        is_float = true;
        if (!is_digit(peek())) {
            if (!peek()) fail_peek("EOF while parsing a value");
            fail_peek("invalid number");
        }
        while (is_digit(peek())) ++index_;
    }
    std::size_t frac_end = index_;
    long long exponent = 0;
    if (peek() == 'e' || peek() == 'E') {
        ++index_;
        is_float = true;
        bool neg_exp = false;
        if (peek() == '+' || peek() == '-') {
            neg_exp = peek() == '-';
            ++index_;
        }
        auto d = next_char();
        if (!d) fail("EOF while parsing a value");
        if (!(*d >= '0' && *d <= '9')) fail("invalid number");
        exponent = *d - '0';
        while (is_digit(peek())) {
            // The exponent stops growing once it reaches 100000000, so a very long one cannot
            // overflow; its further digits are still consumed.
            if (exponent < 100000000) exponent = exponent * 10 + (text_[index_] - '0');
            ++index_;
        }
        if (neg_exp) exponent = -exponent;
    }
    Number n;
    if (!convert) return n;
    std::string_view digits = text_.substr(start, int_end - start);
    if (!is_float) {
        std::uint64_t mag = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
        if (r.ec == std::errc()) {
            if (positive) {
                n.kind = Number::U64;
                n.u = mag;
            } else if (mag == 0) {
                // An integer has no negative zero, so "-0" becomes a double to keep its sign.
                n.kind = Number::F64;
                n.f = -0.0;
            } else if (mag <= (std::uint64_t{1} << 63)) {
                n.kind = Number::I64;
                // The subtraction is done unsigned because 2^63 has no positive signed form; its
                // negative is exactly the smallest int64.
                n.i = static_cast<std::int64_t>(0 - mag);
            } else {
                // A negative number below the int64 range becomes a double and loses exactness.
                // Integers too large for uint64 fail the conversion above and reach the double
                // parser below: 18446744073709551616 is read as about 1.8446744073709552e19.
                n.kind = Number::F64;
                n.f = -static_cast<double>(mag);
            }
            return n;
        }
    }
    std::string_view whole = text_.substr(start, index_ - start);
    double v = 0;
    auto r = std::from_chars(whole.data(), whole.data() + whole.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
        // Decide between overflow and underflow from the decimal point's place.
        long long magnitude = exponent;
        // Leading zeros of the integer part are skipped to find the size of the number. "1e400"
        // gives 400 + 1 = 401 and is refused; "0.001e-400" gives -400 - 2 = -402 and is taken as
        // zero.
        std::string_view ip = text_.substr(start, int_end - start);
        std::size_t nz = ip.find_first_not_of('0');
        if (nz != std::string_view::npos) {
            magnitude += static_cast<long long>(ip.size() - nz);
        } else {
            std::string_view fp = text_.substr(int_end, frac_end - int_end);
            // The slice still starts with the decimal point, which must go before its zeros are
            // counted.
            if (!fp.empty()) fp.remove_prefix(1);
            std::size_t fz = fp.find_first_not_of('0');
            magnitude -= static_cast<long long>(fz == std::string_view::npos ? fp.size() : fz);
        }
        if (magnitude > 0) fail("number out of range");
        v = 0.0;
    } else if (r.ec != std::errc() || !std::isfinite(v)) {
        fail("number out of range");
    }
    n.kind = Number::F64;
    n.f = positive ? v : -v;
    return n;
}

// Reads the scalar that stands in the wrong place so that the message can quote it, which puts the
// position after that value. A malformed scalar raises its own syntax error instead. Arrays and
// objects are named by kind without being read.
void TextReader::invalid_type_here(std::string_view expected) {
    auto c = peek();
    std::string what;
    if (c == 'n') {
        eat();
        parse_ident("ull");
        what = "null";
    } else if (c == 't') {
        eat();
        parse_ident("rue");
        what = "boolean `true`";
    } else if (c == 'f') {
        eat();
        parse_ident("alse");
        what = "boolean `false`";
    } else if (c == '-') {
        eat();
        what = describe_number(parse_number(false, true));
    } else if (is_digit(c)) {
        what = describe_number(parse_number(true, true));
    } else if (c == '"') {
        eat();
        what = "string " + platform::quote_debug(parse_str());
    } else if (c == '[') {
        what = "sequence";
    } else if (c == '{') {
        what = "map";
    } else {
        fail_peek("expected value");
    }
    fail("invalid type: " + what + ", expected " + std::string(expected));
}

std::string TextReader::read_string() {
    auto c = peek_ws();
    if (!c) fail_peek("EOF while parsing a value");
    if (*c != '"') invalid_type_here("a string");
    eat();
    return parse_str();
}

bool TextReader::read_bool() {
    auto c = peek_ws();
    if (!c) fail_peek("EOF while parsing a value");
    if (*c == 't') {
        eat();
        parse_ident("rue");
        return true;
    }
    if (*c == 'f') {
        eat();
        parse_ident("alse");
        return false;
    }
    invalid_type_here("a boolean");
}

Number TextReader::read_number(std::string_view expected) {
    auto c = peek_ws();
    if (!c) fail_peek("EOF while parsing a value");
    if (*c == '-') {
        eat();
        return parse_number(false, true);
    }
    if (!is_digit(c)) invalid_type_here(expected);
    return parse_number(true, true);
}

// A floating point number is a wrong type even when whole, while an integer outside the range is a
// wrong value. With a maximum of 255, 3.0 gives "invalid type", and 300 and -1 give "invalid
// value".
std::uint64_t TextReader::read_unsigned(std::uint64_t max, std::string_view expected) {
    Number n = read_number(expected);
    if (n.kind == Number::U64 && n.u <= max) return n.u;
    if (n.kind == Number::F64) fail("invalid type: " + describe_number(n) + ", expected " + std::string(expected));
    fail("invalid value: " + describe_number(n) + ", expected " + std::string(expected));
}

float TextReader::read_f32() {
    Number n = read_number("f32");
    switch (n.kind) {
        // Integers go straight to float, so they are rounded once and not first to double.
        case Number::U64: return static_cast<float>(n.u);
        case Number::I64: return static_cast<float>(n.i);
        case Number::F64: break;
    }
    return to_f32(n.f);
}

bool TextReader::take_null() {
    // Nothing but whitespace is consumed when the value is not null, so the caller can go on to
    // read it. At the end of the text the answer is also false, which leaves the error to that
    // next read.
    if (peek_ws() != 'n') return false;
    eat();
    parse_ident("ull");
    return true;
}

// `first` must start as true and be passed unchanged between calls. A false result leaves the
// closing bracket unread, and the caller has to consume it.
bool TextReader::next_element(bool& first) {
    auto c = peek_ws();
    if (!c) fail_peek("EOF while parsing a list");
    if (*c == ']') return false;
    if (*c == ',' && !first) {
        eat();
        c = peek_ws();
    } else if (!first) {
        fail_peek("expected `,` or `]`");
    }
    // For "[,1]" the comma is still unread here and the call returns true, so the element reader
    // meets it and reports the error.
    first = false;
    if (!c) fail_peek("EOF while parsing a value");
    if (*c == ']') fail_peek("trailing comma");
    return true;
}

std::optional<std::string> TextReader::next_key(bool& first) {
    auto c = peek_ws();
    if (!c) fail_peek("EOF while parsing an object");
    if (*c == '}') return std::nullopt;
    if (*c == ',' && !first) {
        eat();
        c = peek_ws();
    } else if (!first) {
        fail_peek("expected `,` or `}`");
    }
    first = false;
    if (!c) fail_peek("EOF while parsing a value");
    if (*c == '}') fail_peek("trailing comma");
    if (*c != '"') fail_peek("key must be a string");
    eat();
    // The key is returned unescaped with its colon unread, so parse_colon has to come before the
    // value is read.
    return parse_str();
}

void TextReader::parse_colon() {
    auto c = peek_ws();
    if (!c) fail_peek("EOF while parsing an object");
    if (*c != ':') fail_peek("expected `:`");
    eat();
}

// Closes an array whose expected elements have all been read: a further element counts as trailing
// characters, and a comma right before the bracket as a trailing comma.
void TextReader::end_seq() {
    auto c = peek_ws();
    if (!c) fail_peek("EOF while parsing a list");
    if (*c == ']') {
        eat();
        return;
    }
    if (*c == ',') {
        eat();
        if (peek_ws() == ']') fail_peek("trailing comma");
    }
    fail_peek("trailing characters");
}

std::string TextReader::fmt_invalid_length(int n, const RecordSpec& spec) {
    return "invalid length " + std::to_string(n) + ", expected struct " + std::string(spec.name) + " with " +
           std::to_string(spec.field_count) + " elements";
}

void TextReader::ignore_value() {
    auto c = peek_ws();
    if (!c) fail_peek("EOF while parsing a value");
    switch (*c) {
        case 'n': eat(); parse_ident("ull"); return;
        case 't': eat(); parse_ident("rue"); return;
        case 'f': eat(); parse_ident("alse"); return;
        // Skipped numbers are not converted, so 1e999 passes here although read_any refuses it.
        // Skipped strings are still decoded and checked in full.
        case '-': eat(); parse_number(false, false); return;
        case '"': eat(); parse_str(); return;
        case '[': {
            enter();
            eat();
            bool first = true;
            while (next_element(first)) ignore_value();
            leave();
            eat();
            return;
        }
        case '{': {
            enter();
            eat();
            bool first = true;
            while (next_key(first)) {
                parse_colon();
                ignore_value();
            }
            leave();
            eat();
            return;
        }
        default:
            if (is_digit(c)) {
                parse_number(true, false);
                return;
            }
            fail_peek("expected value");
    }
}

nlohmann::json TextReader::read_any() {
    auto c = peek_ws();
    if (!c) fail_peek("EOF while parsing a value");
    switch (*c) {
        case 'n': eat(); parse_ident("ull"); return nullptr;
        case 't': eat(); parse_ident("rue"); return true;
        case 'f': eat(); parse_ident("alse"); return false;
        case '-': eat(); return number_to_json(parse_number(false, true));
        case '"': eat(); return parse_str();
        case '[': {
            enter();
            eat();
            nlohmann::json arr = nlohmann::json::array();
            bool first = true;
            while (next_element(first)) arr.push_back(read_any());
            leave();
            eat();
            return arr;
        }
        case '{': {
            enter();
            eat();
            nlohmann::json obj = nlohmann::json::object();
            bool first = true;
            while (auto key = next_key(first)) {
                parse_colon();
                // Assignment by key makes the last of several duplicate keys win.
                obj[*key] = read_any();
            }
            leave();
            eat();
            return obj;
        }
        default:
            if (is_digit(c)) return number_to_json(parse_number(true, true));
            fail_peek("expected value");
    }
}

void TextReader::finish() {
    // Whitespace may follow the value; anything else means the text holds more than one.
    if (peek_ws()) fail_peek("trailing characters");
}

// ---------------------------------------------------------------- JsonWriter

void JsonWriter::newline_indent(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
}

void JsonWriter::before_value() {
    // Inside an object key() has already placed the comma and the line break, and a top-level
    // value needs neither, so only array elements are separated here.
    if (stack_.empty() || !stack_.back().array) return;
    Frame& f = stack_.back();
    if (f.has_value) out_ += ',';
    if (pretty_) newline_indent(stack_.size());
    f.has_value = true;
}

void JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    stack_.push_back({false, false});
}

// Needs an open object, and the next call must write this key's value.
void JsonWriter::key(std::string_view k) {
    Frame& f = stack_.back();
    if (f.has_value) out_ += ',';
    if (pretty_) newline_indent(stack_.size());
    f.has_value = true;
    write_escaped(k);
    out_ += pretty_ ? ": " : ":";
}

void JsonWriter::end_object() {
    // The flag is read before the pop removes its frame. The line break comes after the pop, so
    // the brace lines up with the outer level, and an empty object stays "{}".
    bool had = stack_.back().has_value;
    stack_.pop_back();
    if (pretty_ && had) newline_indent(stack_.size());
    out_ += '}';
}

void JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    stack_.push_back({true, false});
}

void JsonWriter::end_array() {
    bool had = stack_.back().has_value;
    stack_.pop_back();
    if (pretty_ && had) newline_indent(stack_.size());
    out_ += ']';
}

void JsonWriter::write_escaped(std::string_view s) { platform::append_json_string(out_, s); }

void JsonWriter::string(std::string_view s) {
    before_value();
    write_escaped(s);
}

void JsonWriter::u64(std::uint64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void JsonWriter::i64(std::int64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void JsonWriter::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

void JsonWriter::f32(float v, std::string_view what) {
    // format_f32 would turn such a value into "null", so it is refused first, before any separator
    // is written.
    if (!std::isfinite(v)) throw JsonError(std::string(what) + " is not a finite number");
    before_value();
    out_ += format_f32(v);
}

// Writes a parsed tree by recursion through the same calls as typed fields, so separators and
// indentation follow the container it is placed in.
void JsonWriter::value(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: null(); return;
        case nlohmann::json::value_t::boolean: boolean(v.get<bool>()); return;
        case nlohmann::json::value_t::number_unsigned: u64(v.get<std::uint64_t>()); return;
        case nlohmann::json::value_t::number_integer: i64(v.get<std::int64_t>()); return;
        case nlohmann::json::value_t::number_float: {
            double d = v.get<double>();
            if (!std::isfinite(d)) throw JsonError("overrides hold a number that is not finite");
            before_value();
            out_ += format_f64(d);
            return;
        }
        case nlohmann::json::value_t::string: string(v.get_ref<const std::string&>()); return;
        case nlohmann::json::value_t::array:
            begin_array();
            for (const auto& e : v) value(e);
            end_array();
            return;
        case nlohmann::json::value_t::object:
            // nlohmann::json keeps its members in a std::map: ascending byte order of the keys.
            begin_object();
            for (auto it = v.begin(); it != v.end(); ++it) {
                key(it.key());
                value(it.value());
            }
            end_object();
            return;
        // Reached by the library's binary and discarded values.
        default: throw JsonError("overrides hold a value that has no JSON text form");
    }
}

// ---------------------------------------------------------------- parsed values

float value_f32(const nlohmann::json& v) {
    // The unsigned test must come first, because is_number_integer is also true for unsigned
    // numbers and a value above the int64 range would then be read as negative.
    if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
    if (v.is_number_float()) return to_f32(v.get<double>());
    platform::refuse_json_type(v, "f32");
}

}  // namespace vantrel::project_manager::detail
