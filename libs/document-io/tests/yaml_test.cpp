/*
 * Pins how plain YAML text maps to typed values and back. Scalars are resolved to a kind, numbers
 * are rendered as text, and whole values are emitted, read again and compared with the original.
 * The last test covers the two choices behind string output: whether a text may stand unquoted,
 * and how it is escaped inside double quotes.
 */
#include <gtest/gtest.h>

#include "vantrel/document_io/yaml.hpp"
#include "yaml_reader.hpp"

using namespace vantrel::document_io;

TEST(YamlValues, CoreSchemaResolution) {
    using K = YamlValue::Kind;
    struct Case {
        const char* text;
        K kind;
    };
    // Near misses stay strings: "nul", "yes", "on", "0b1" and "12:30". The last two entries sit at
    // the integer limits: 18446744073709551616 is 2^64, one past the unsigned 64-bit range, so it
    // becomes a float, while -2^63 still fits a signed integer.
    const Case cases[] = {
        {"", K::Null},      {"~", K::Null},         {"null", K::Null},     {"NULL", K::Null},
        {"nul", K::String}, {"true", K::Bool},      {"False", K::Bool},    {"yes", K::String},
        {"on", K::String},  {"12", K::Int},         {"-12", K::Int},       {"+3", K::Int},
        {"0x1F", K::Int},   {"0o17", K::Int},       {"0b1", K::String},    {"1.5", K::Float},
        {"1.", K::Float},   {".5", K::Float},       {"1e3", K::Float},     {"-.inf", K::Float},
        {".NaN", K::Float}, {"1.2.3", K::String},   {"12:30", K::String},  {"2025-01-01", K::String},
        {"18446744073709551616", K::Float},         {"-9223372036854775808", K::Int},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_plain_scalar(c.text).kind(), c.kind) << c.text;
    EXPECT_EQ(resolve_plain_scalar("0x1F").as_uint(), 31u);
    EXPECT_EQ(resolve_plain_scalar("-9223372036854775808").as_int(), INT64_MIN);
}

TEST(YamlValues, NumberText) {
    // The ".0" must stay, since a bare "1" would resolve to an integer when read back.
    EXPECT_EQ(YamlValue::floating(1.0).number_text(), "1.0");
    EXPECT_EQ(YamlValue::floating(0.1).number_text(), "0.1");
    EXPECT_EQ(YamlValue::floating(-0.0).number_text(), "-0.0");
    EXPECT_EQ(YamlValue::floating(1e300).number_text(), "1e+300");
    EXPECT_EQ(YamlValue::floating(HUGE_VAL).number_text(), ".inf");
    EXPECT_EQ(YamlValue::floating(-HUGE_VAL).number_text(), "-.inf");
    EXPECT_EQ(YamlValue::floating(NAN).number_text(), ".nan");
    EXPECT_EQ(YamlValue::integer(std::int64_t{-7}).number_text(), "-7");
}

TEST(YamlValues, EmitterOutputReadsBackAsTheSameValue) {
    auto s = [](const char* x) { return YamlValue::string(x); };
    // Strings such as "null" and "5" need quoting or they return as another kind; here an unquoted
    // "5" would also clash with the integer key 5. The 1200-character key exceeds YAML's
    // 1024-character limit for simple keys. The NaN entry passes only if equality treats two NaNs
    // as equal.
    std::vector<YamlValue> values = {
        YamlValue::sequence({s("one"), s("two: x"), s(""), s("null"), s("- a"), s("multi\nline"), YamlValue::null()}),
        YamlValue::mapping({{s("a"), YamlValue::sequence({s("x")})},
                            {s("b"), YamlValue::mapping({{s("c"), YamlValue::boolean(false)}})},
                            {YamlValue::integer(std::uint64_t{5}), s("five")},
                            {s("5"), s("string five")},
                            {YamlValue::sequence({s("complex"), s("key")}), s("v")},
                            {s(std::string(1200, 'L').c_str()), s("long key")},
                            {s("empty"), YamlValue::sequence()},
                            {s("emptymap"), YamlValue::mapping()}}),
        YamlValue::sequence({YamlValue::sequence({YamlValue::sequence({s("deep")})}), YamlValue::mapping()}),
        YamlValue::sequence({YamlValue::tagged("!custom", s("v")), YamlValue::tagged("tag:yaml.org,2002:binary", s("AAAA")),
                             YamlValue::tagged("!odd tag/\xC3\xA9", YamlValue::sequence({s("x")})),
                             YamlValue::floating(NAN), YamlValue::floating(2.5)}),
    };
    for (const auto& v : values) {
        std::string text = emit_yaml(v);
        YamlValue back;
        try {
            back = read_single_document(text);
        } catch (const YamlReadError& e) {
            FAIL() << e.what() << "\n" << text;
        }
        EXPECT_EQ(back, v) << text;
    }
}

TEST(YamlValues, PlainSafety) {
    // Safe concerns syntax, not type: "12" passes although it resolves to an integer.
    for (const char* ok : {"final", "en-GB", "a:b", "-x", "2025-01-01", "caf\xC3\xA9", "a#b", "12"})
        EXPECT_TRUE(yaml_plain_safe(ok)) << ok;
    for (const char* bad : {"", " a", "a ", "a: b", "a #b", "#a", "- a", "-", "&a", "*a", "!a", "|", ">", "'a", "\"a",
                            "%a", "@a", "`a", "[a", "{a", "a:", "---", "...x", "a\tb", "a\nb", "\xC2\x85"})
        EXPECT_FALSE(yaml_plain_safe(bad)) << bad;
    // "a:b" and "-x" pass above in block context but are refused inside flow collections.
    for (const char* flow_bad : {"a,b", "a]", "a:b", "-x"}) EXPECT_FALSE(yaml_plain_safe(flow_bad, true)) << flow_bad;
    EXPECT_EQ(yaml_double_quoted("a\"b\\c\n\x01\xC2\x85\xE2\x80\xA8\xEF\xBB\xBF"),
              "\"a\\\"b\\\\c\\n\\x01\\N\\L\\uFEFF\"");
}
