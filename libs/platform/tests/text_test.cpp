// The ASCII trim, the quoted form of texts in messages and the wording that names a JSON value.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vantrel/platform/json.hpp"
#include "vantrel/platform/text.hpp"

using namespace vantrel::platform;
using namespace std::literals;

TEST(Text, TrimAsciiSpaceTakesOnlyTheCLocaleSpacesFromBothEnds) {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"", ""},
        {" \t\n\r\f\v", ""},
        {"  a b  ", "a b"},
        {"\ta\n", "a"},
        // Wider white space is text here: a header or a file field is ASCII.
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
        {"x\x00"sv, "x\x00"sv},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_ascii_space(c.in), c.out) << c.in;
    static_assert(trim_ascii_space(" k ") == "k");
}

TEST(Text, BlankOrLineEndIsAsciiSpaceWithoutFormFeedAndVerticalTab) {
    for (char c : {' ', '\t', '\n', '\r'}) EXPECT_TRUE(is_blank_or_line_end(c)) << int(c);
    // Form feed and vertical tab are C-locale spaces, not white space between XML names.
    for (char c : {'\f', '\v', '\0', 'a', '\x85', '\xA0'}) EXPECT_FALSE(is_blank_or_line_end(c)) << int(c);
}

TEST(Text, TrimBytesTakesOnlyTheGivenBytesFromBothEnds) {
    const struct {
        std::string_view in, set, out;
    } cases[] = {
        {"", " \t\r", ""},
        {" \t\r", " \t\r", ""},
        {" \ta b\r", " \t\r", "a b"},
        // A byte outside the set stops the trim at that end, even white space.
        {"\fa\v", " \t\r", "\fa\v"},
        {" \na\n ", " \t\r", "\na\n"},
        {"\"'x'\"", "\"", "'x'"},
        {"  a  ", "", "  a  "},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_bytes(c.in, c.set), c.out) << c.in;
}

TEST(Text, QuoteDebugEscapesControlsAndIllFormedBytes) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", R"("")"},
        {"C:\\a \"b\"\n", R"("C:\\a \"b\"\n")"},
        {"\t\r"s + '\0', R"("\t\r\0")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        // A C1 control is escaped by its code point, other characters stay as they are.
        {"\xC2\x85 é 字", "\"\\u{85} é 字\""},
        // Each byte of an ill-formed sequence is shown by its value.
        {"a\xFF\xC3", R"("a\xFF\xC3")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_debug(c.in), c.out) << c.in;
}

TEST(Text, DescribeJsonValueNamesEachKindOfValue) {
    using nlohmann::json;
    const struct {
        json v;
        std::string out;
    } cases[] = {
        {nullptr, "null"},
        {true, "boolean `true`"},
        {-1, "integer `-1`"},
        {18446744073709551615ull, "integer `18446744073709551615`"},
        {2.5, "floating point `2.5`"},
        {2.0, "floating point `2.0`"},
        {1e20, "floating point `100000000000000000000.0`"},
        {0.0001, "floating point `0.0001`"},
        {1e21, "floating point `1e+21`"},
        {-1.5e39, "floating point `-1.5e+39`"},
        {"x\"y", R"(string "x\"y")"},
        {"\x01", R"(string "\u{1}")"},
        // A string built in code may hold bytes that are not UTF-8: named, never thrown on.
        {"\xFF", R"(string "\xFF")"},
        {json::array({1}), "sequence"},
        {json::object(), "map"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_json_value(c.v), c.out) << c.v.dump(-1, ' ', false, json::error_handler_t::replace);
}
