// The record reader shared by the command arguments, the endpoint's request bodies and the
// record readers of the project and compile formats: both forms of a record, its refusals, and
// the unit variants.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vantrel/platform/json_read.hpp"

using namespace vantrel::platform;
using nlohmann::json;

namespace {

constexpr std::string_view kLabelFields[] = {"id", "name", "color"};
// Two fields that must be given, one that may be left off.
constexpr JsonRecordShape kLabel{"LabelDto", kLabelFields, 2};

// What reading `v` as a label gives: its fields as "index=value" in the order visited, or the
// refusal.
std::string read_label(const json& v) {
    std::string out;
    try {
        read_json_record(v, kLabel, [&](std::size_t i, const json& x) {
            out += (out.empty() ? "" : " ") + std::to_string(i) + "=" + read_json_as<std::string>(x);
        });
    } catch (const JsonReadError& e) {
        return e.what();
    }
    return out;
}

}  // namespace

TEST(JsonRead, ARecordIsReadByNameOrByPosition) {
    const struct {
        json v;
        std::string out;
    } cases[] = {
        {{{"name", "N"}, {"id", "a"}}, "0=a 1=N"},
        {{{"id", "a"}, {"name", "N"}, {"color", "red"}, {"other", 5}}, "2=red 0=a 1=N"},
        {json::array({"a", "N"}), "0=a 1=N"},
        {json::array({"a", "N", "red"}), "0=a 1=N 2=red"},
        // Refused: the first missing field in field order, once the given ones are read.
        {{{"color", "red"}}, "missing field `id`"},
        {{{"id", "a"}}, "missing field `name`"},
        {{{"id", 1}}, "invalid type: integer `1`, expected a string"},
        // An array's elements are read before its length is refused.
        {json::array({"a"}), "invalid length 1, expected struct LabelDto with 3 elements"},
        {json::array({"a", "N", "red", "x"}), "invalid length 4, expected fewer elements in array"},
        {json::array({1}), "invalid type: integer `1`, expected a string"},
        {json::array({"a", "N", 3, "x"}), "invalid type: integer `3`, expected a string"},
        {"a", "invalid type: string \"a\", expected struct LabelDto"},
        {nullptr, "invalid type: null, expected struct LabelDto"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_label(c.v), c.out) << c.v.dump();
}

TEST(JsonRead, AOneFieldRecordIsNamedInTheSingular) {
    constexpr std::string_view fields[] = {"client"};
    try {
        read_json_record(json::array(), {"HelloRequest", fields, 1}, [](std::size_t, const json&) {});
        FAIL();
    } catch (const JsonReadError& e) {
        EXPECT_STREQ(e.what(), "invalid length 0, expected struct HelloRequest with 1 element");
    }
}

TEST(JsonRead, UnitVariantsAndTheirRefusals) {
    constexpr std::string_view names[] = {"docx", "pdf", "epub"};
    auto read = [&](const json& v) -> std::string {
        try {
            return std::string(names[read_json_unit_variant(v, names)]);
        } catch (const JsonReadError& e) {
            return e.what();
        }
    };
    const struct {
        json v;
        std::string out;
    } cases[] = {
        {"pdf", "pdf"},
        {{{"epub", nullptr}}, "epub"},
        {"rtf", "unknown variant `rtf`, expected one of `docx`, `pdf`, `epub`"},
        {{{"rtf", nullptr}}, "unknown variant `rtf`, expected one of `docx`, `pdf`, `epub`"},
        {{{"pdf", 1}}, "invalid type: integer `1`, expected unit"},
        {{{"pdf", nullptr}, {"docx", nullptr}}, "invalid value: map, expected map with a single key"},
        {7, "invalid type: integer `7`, expected string or map"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.v), c.out) << c.v.dump();

    constexpr std::string_view two[] = {"whole", "folder"};
    constexpr std::string_view one[] = {"only"};
    auto refusal = [](std::span<const std::string_view> allowed) {
        try {
            refuse_unknown_variant("x", allowed);
        } catch (const JsonReadError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(refusal(two), "unknown variant `x`, expected `whole` or `folder`");
    EXPECT_EQ(refusal(one), "unknown variant `x`, expected `only`");
}

TEST(JsonRead, AFixedLengthArrayHoldsExactlyItsLength) {
    using Rgb = std::array<std::uint8_t, 3>;
    auto read = [](const json& v) -> std::string {
        try {
            const Rgb got = read_json_as<Rgb>(v);
            return std::to_string(got[0]) + "," + std::to_string(got[1]) + "," + std::to_string(got[2]);
        } catch (const JsonReadError& e) {
            return e.what();
        }
    };
    const struct {
        json v;
        std::string out;
    } cases[] = {
        {json::array({18, 52, 86}), "18,52,86"},
        {json::array({0, 255, 0}), "0,255,0"},
        {json::array({1, 2}), "invalid length 2, expected an array of length 3"},
        {json::array({1, 2, 3, 4}), "invalid length 4, expected an array of length 3"},
        {json::array(), "invalid length 0, expected an array of length 3"},
        {"#123456", "invalid type: string \"#123456\", expected an array of length 3"},
        {{{"r", 1}, {"g", 2}, {"b", 3}}, "invalid type: map, expected an array of length 3"},
        {nullptr, "invalid type: null, expected an array of length 3"},
        // The length is refused before any element is read; then each element by its own type.
        {json::array({"x", 2}), "invalid length 2, expected an array of length 3"},
        {json::array({1, 256, 3}), "invalid value: integer `256`, expected u8"},
        {json::array({1, -1, 3}), "invalid value: integer `-1`, expected u8"},
        {json::array({1, 2.5, 3}), "invalid type: floating point `2.5`, expected u8"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.v), c.out) << c.v.dump();
}
