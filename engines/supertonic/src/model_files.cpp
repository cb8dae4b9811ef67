// Readers of the model's JSON files. They read the text directly, so that a duplicated key, a
// fractional or out-of-range integer and a value of the wrong kind are refused with the line and
// column where they stand (a general JSON tree would keep the last duplicate and turn 44100.0
// into a float silently).
#include <cctype>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "vantrel/platform/utf8.hpp"
#include "vantrel/supertonic/supertonic.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::supertonic {
namespace fs = std::filesystem;

namespace {

// Carries a message that already holds the line and column but not the file. parse_file catches it
// and adds the path.
struct ParseFailure {
    std::string message;
};

// A forward-only cursor over the text. It does not copy the text, which must outlive it. The
// reading methods skip leading whitespace, consume one value and leave the cursor right after it;
// any departure from the grammar throws ParseFailure.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    [[noreturn]] void fail_at(std::size_t pos, const std::string& what) const {
        std::size_t line = 1, col = 1;
        for (std::size_t i = 0; i < pos && i < s_.size(); ++i) {
            if (s_[i] == '\n') {
                ++line;
                col = 1;
            } else if (!platform::utf8::is_continuation(s_[i])) {
                ++col;
            }
        }
        throw ParseFailure{fmt::format("{} at line {}, column {}", what, line, col)};
    }
    [[noreturn]] void fail(const std::string& what) const { fail_at(i_, what); }

    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    // Skips whitespace and shows the next character without consuming it. The end of the text
    // gives '\0', which matches no JSON token; at_end() tells it from a real NUL byte.
    char peek() {
        ws();
        return i_ < s_.size() ? s_[i_] : '\0';
    }
    bool at_end() {
        ws();
        return i_ >= s_.size();
    }
    std::size_t pos() const { return i_; }
    void expect(char c, const char* what) {
        // peek() has already moved past the whitespace, so the reported position is that of the
        // offending character and not of the gap before it.
        if (peek() != c) fail(at_end() ? fmt::format("unexpected end of input; expected {}", what)
                                       : fmt::format("expected {}", what));
        ++i_;
    }
    // Refuses a second value or stray text after the first one; trailing whitespace is allowed.
    void finish() {
        if (!at_end()) fail("unexpected content after the value");
    }

    std::string string() {
        expect('"', "a string");
        std::string out;
        while (true) {
            if (i_ >= s_.size()) fail("unterminated string");
            const char c = s_[i_++];
            if (c == '"') return out;
            // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would
            // otherwise be negative and pass for control characters. The position steps back by
            // one because the character is already consumed.
            if (static_cast<unsigned char>(c) < 0x20) fail_at(i_ - 1, "control character in a string");
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (i_ >= s_.size()) fail("unterminated string");
            const char e = s_[i_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    // Keys only need to compare; the escape is kept as its code unit text.
                    if (i_ + 4 > s_.size()) fail("bad \\u escape");
                    for (int k = 0; k < 4; ++k)
                        if (!std::isxdigit(static_cast<unsigned char>(s_[i_ + k]))) fail_at(i_ + k, "bad \\u escape");
                    out += "\\u";
                    out.append(s_.substr(i_, 4));
                    i_ += 4;
                    break;
                }
                default: fail_at(i_ - 1, "bad escape in a string");
            }
        }
    }

    // The text of one JSON number, checked against the grammar; `fractional` tells whether it has
    // a fraction or an exponent.
    std::string_view number(bool& fractional) {
        ws();
        const std::size_t start = i_;
        fractional = false;
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) fail_at(start, "expected a number");
        // A leading zero must stand alone. For "012" the number ends after "0", and the caller
        // then fails on the "1" where it expects a comma or a closing bracket.
        if (s_[i_] == '0') ++i_;
        else
            while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        if (i_ < s_.size() && s_[i_] == '.') {
            fractional = true;
            ++i_;
            if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) fail("bad number");
            while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            fractional = true;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) fail("bad number");
            while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        }
        // The result is a view into the input, sign included, with no conversion done; integer()
        // and to_float() convert it.
        return s_.substr(start, i_ - start);
    }

    template <class T>
    T integer(const char* what) {
        // Whitespace is skipped before the position is taken, so errors point to the number
        // itself.
        const std::size_t start = (ws(), i_);
        if (!is_number_start(peek())) fail(fmt::format("expected {}", what));
        bool fractional = false;
        const std::string_view t = number(fractional);
        T v{};
        // Any fraction or exponent is refused, even when the value is whole: 44100.0 and 4e4 both
        // fail.
        if (fractional) fail_at(start, fmt::format("expected {}, found the fractional number {}", what, t));
        // The width of T sets the range: 4294967296 fails for a 32-bit unsigned type. For unsigned
        // types from_chars accepts no minus sign, so -1 ends in the same message.
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec != std::errc() || p != t.data() + t.size())
            fail_at(start, fmt::format("{} is out of range for {}", t, what));
        return v;
    }

    // Accepts whole numbers as well, so 1 reads as 1.0f. from_chars ignores the locale, and a
    // decimal point is read as such on every system.
    float to_float() {
        const std::size_t start = (ws(), i_);
        if (!is_number_start(peek())) fail("expected a number");
        bool fractional = false;
        const std::string_view t = number(fractional);
        float v = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec == std::errc::result_out_of_range) {
            // Beyond float's range: the nearest float is infinity (or zero for a tiny value).
            double d = 0;
            std::from_chars(t.data(), t.data() + t.size(), d);
            return static_cast<float>(d);
        }
        if (ec != std::errc() || p != t.data() + t.size()) fail_at(start, "bad number");
        return v;
    }

    static bool is_number_start(char c) { return c == '-' || (c >= '0' && c <= '9'); }

    // Skips any one value (unknown keys' values).
    void skip(int depth = 0) {
        // Bounds the recursion, so that deeply nested input ends in an error and not in an
        // exhausted stack. The value passed in first has depth 0, and depth 513 is refused.
        if (depth > 512) fail("nesting too deep");
        const char c = peek();
        if (c == '"') {
            string();
        } else if (c == '{') {
            ++i_;
            if (peek() == '}') {
                ++i_;
                return;
            }
            while (true) {
                // After a comma another key is required, so a trailing comma before the brace is
                // an error. Repeated keys inside a skipped object are not noticed.
                string();
                expect(':', "':'");
                skip(depth + 1);
                if (peek() == ',') {
                    ++i_;
                    continue;
                }
                expect('}', "',' or '}'");
                return;
            }
        } else if (c == '[') {
            ++i_;
            if (peek() == ']') {
                ++i_;
                return;
            }
            while (true) {
                skip(depth + 1);
                if (peek() == ',') {
                    ++i_;
                    continue;
                }
                expect(']', "',' or ']'");
                return;
            }
        } else if (is_number_start(c)) {
            bool f = false;
            // Tried last, once strings, containers and numbers are ruled out. literal() moves the
            // cursor only on a match, so the three attempts all start from the same place.
            number(f);
        } else if (!literal("true") && !literal("false") && !literal("null")) {
            fail(at_end() ? "unexpected end of input" : "expected a value");
        }
    }

    // Reads an object whose known keys go to `on_key` (which reads the value and answers true) and
    // whose other keys are skipped. A known key seen twice is refused.
    template <class F>
    void object(const char* what, std::initializer_list<std::string_view> known, F&& on_key) {
        // Runs parallel to the known names and serves both checks: a name seen twice fails at
        // once, and a name never seen fails after the closing brace. Every known key is therefore
        // required.
        std::vector<bool> seen(known.size(), false);
        if (peek() != '{') fail(fmt::format("expected {} object", what));
        ++i_;
        if (peek() != '}') {
            while (true) {
                const std::size_t key_pos = (ws(), i_);
                const std::string key = string();
                expect(':', "':'");
                // Finds the key's index among the known names. With "ae" and "ttl", the key "ttl"
                // gives 1, while an unknown key gives 2, the size of the list, and its value is
                // skipped.
                std::size_t k = 0;
                for (auto name : known) {
                    if (name == key) break;
                    ++k;
                }
                if (k == known.size()) {
                    skip();
                } else {
                    if (seen[k]) fail_at(key_pos, fmt::format("duplicate field `{}`", key));
                    seen[k] = true;
                    // The callback must consume exactly the value, because the next character is
                    // expected to be a comma or the closing brace.
                    on_key(key);
                }
                if (peek() == ',') {
                    ++i_;
                    continue;
                }
                expect('}', "',' or '}'");
                break;
            }
        } else {
            ++i_;
        }
        std::size_t k = 0;
        for (auto name : known) {
            // The cursor stands just after the closing brace, so stepping back by one places the
            // error on the brace of the object that lacks the field.
            if (!seen[k++]) fail_at(i_ - 1, fmt::format("missing field `{}`", name));
        }
    }

    // Reads an array, calling `each` for every element.
    template <class F>
    void array(const char* what, F&& each) {
        if (peek() != '[') fail(fmt::format("expected {}", what));
        ++i_;
        if (peek() == ']') {
            ++i_;
            return;
        }
        while (true) {
            each();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            expect(']', "',' or ']'");
            return;
        }
    }

private:
    // Compares at the cursor without skipping whitespace, so peek() must have run before. It
    // matches a prefix only: in "truex" the x is left for the caller to refuse.
    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// Runs body on a fresh reader, then insists that nothing follows the value. The value is returned
// after the reader is gone, so it must own its data and hold no views into the reader.
template <class F>
auto parse_file(std::string_view text, const fs::path& path, F&& body) {
    try {
        Reader r(text);
        auto value = body(r);
        r.finish();
        return value;
    } catch (const ParseFailure& f) {
        throw SupertonicError::bad_model_file(path, f.message);
    }
}

std::string read_file(const fs::path& path) {
    std::error_code ec;
    auto bytes = util_io::read_whole_file(path, ec);
    if (!bytes) throw SupertonicError::file(path, ec.message());
    return std::move(*bytes);
}

// Flattens the three levels of data into one list in reading order: [[[1,2],[3,4]]] becomes 1, 2,
// 3, 4, and the shape is kept in dims alone. The two keys may come in either order.
StyleComponent style_component(Reader& r) {
    StyleComponent c;
    r.object("a style component", {"data", "dims"}, [&](const std::string& key) {
        if (key == "data") {
            c.data.clear();
            r.array("an array (data)", [&] {
                r.array("an array inside data", [&] {
                    r.array("an array of numbers inside data", [&] { c.data.push_back(r.to_float()); });
                });
            });
        } else {
            r.array("an array (dims)", [&] { c.dims.push_back(r.integer<std::uint64_t>("an unsigned 64-bit integer")); });
        }
    });
    return c;
}

}  // namespace

// An exact, case-sensitive comparison: "f1" does not match "F1". synthesize_wav relies on it
// before it builds a file name from the voice.
bool is_voice_id(std::string_view voice) {
    for (auto v : kVoiceIds)
        if (v == voice) return true;
    return false;
}

// Also an exact comparison, so a full tag such as "es-MX" has to be reduced first; synthesize_wav
// passes the lower-cased primary subtag.
bool is_supported_language(std::string_view code) {
    for (auto l : kSupportedLanguages)
        if (l == code) return true;
    return false;
}

// Both sections and all four of their fields are required, in any order, and other keys are
// ignored. The plain else branches are enough because object() hands over known keys only.
Config parse_config(std::string_view text, const fs::path& path) {
    return parse_file(text, path, [](Reader& r) {
        Config c;
        r.object("the configuration", {"ae", "ttl"}, [&](const std::string& key) {
            if (key == "ae") {
                r.object("an `ae`", {"sample_rate", "base_chunk_size"}, [&](const std::string& k) {
                    if (k == "sample_rate") c.sample_rate = r.integer<std::uint32_t>("an unsigned 32-bit integer");
                    else c.base_chunk_size = r.integer<std::uint64_t>("an unsigned 64-bit integer");
                });
            } else {
                r.object("a `ttl`", {"chunk_compress_factor", "latent_dim"}, [&](const std::string& k) {
                    if (k == "chunk_compress_factor") c.chunk_compress_factor = r.integer<std::uint64_t>("an unsigned 64-bit integer");
                    else c.latent_dim = r.integer<std::uint64_t>("an unsigned 64-bit integer");
                });
            }
        });
        return c;
    });
}

// Keeps the array's order, so a token id is found by its position. Ids are signed, and negative
// entries such as -1 are accepted.
std::vector<std::int64_t> parse_indexer(std::string_view text, const fs::path& path) {
    return parse_file(text, path, [](Reader& r) {
        std::vector<std::int64_t> ids;
        r.array("an array of token ids", [&] { ids.push_back(r.integer<std::int64_t>("a signed 64-bit integer")); });
        return ids;
    });
}

// Both components are required and are read by the same function; the key merely selects which
// member receives the result.
VoiceStyle parse_voice_style(std::string_view text, const fs::path& path) {
    return parse_file(text, path, [](Reader& r) {
        VoiceStyle s;
        r.object("a voice style", {"style_ttl", "style_dp"}, [&](const std::string& key) {
            (key == "style_ttl" ? s.style_ttl : s.style_dp) = style_component(r);
        });
        return s;
    });
}

// The path is used twice, to open the file and to name it in errors. The temporary string from
// read_file lives until the full expression ends, so the view that the parser holds stays valid
// throughout.
Config read_config(const fs::path& path) { return parse_config(read_file(path), path); }
std::vector<std::int64_t> read_indexer(const fs::path& path) { return parse_indexer(read_file(path), path); }
VoiceStyle read_voice_style(const fs::path& path) { return parse_voice_style(read_file(path), path); }

}  // namespace vantrel::supertonic
