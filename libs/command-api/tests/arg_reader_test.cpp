// The one reader of command argument values, and the answers Invocation builds from it.
#include <gtest/gtest.h>

#include "vantrel/command_api/invocation.hpp"

using namespace vantrel::command_api;
using nlohmann::json;

namespace {

template <class T>
std::string refusal(const json& v) {
    try {
        read_arg_value<T>(v);
    } catch (const ArgError& e) {
        return e.what();
    }
    return "<read>";
}

}  // namespace

TEST(ArgReader, RefusesEachWrongShapeInTheReadersWords) {
    struct Case {
        std::string got, want;
    };
    const Case cases[] = {
        {refusal<std::uint64_t>("3"), "invalid type: string \"3\", expected u64"},
        {refusal<std::uint64_t>(-1), "invalid value: integer `-1`, expected u64"},
        {refusal<std::uint64_t>(1.5), "invalid type: floating point `1.5`, expected u64"},
        {refusal<std::uint64_t>(2.0), "invalid type: floating point `2.0`, expected u64"},
        {refusal<std::uint64_t>(true), "invalid type: boolean `true`, expected u64"},
        {refusal<std::uint32_t>(4294967296ull), "invalid value: integer `4294967296`, expected u32"},
        {refusal<std::uint8_t>(256), "invalid value: integer `256`, expected u8"},
        {refusal<std::int32_t>(-2147483649ll), "invalid value: integer `-2147483649`, expected i32"},
        {refusal<std::string>(5), "invalid type: integer `5`, expected a string"},
        {refusal<std::string>(json()), "invalid type: null, expected a string"},
        {refusal<std::string>(json::array()), "invalid type: sequence, expected a string"},
        {refusal<std::string>(json::object()), "invalid type: map, expected a string"},
        {refusal<bool>("yes"), "invalid type: string \"yes\", expected a boolean"},
        {refusal<double>("1"), "invalid type: string \"1\", expected f64"},
        {refusal<std::vector<std::string>>("a"), "invalid type: string \"a\", expected a sequence"},
        {refusal<std::vector<std::string>>(json::array({"a", 1})), "invalid type: integer `1`, expected a string"},
        {refusal<std::map<std::string, bool>>(json::object({{"a", 1}})), "invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    EXPECT_EQ(read_arg_value<std::uint64_t>(json(7)), 7u);
    EXPECT_EQ(read_arg_value<std::int64_t>(json(-7)), -7);
    EXPECT_EQ(read_arg_value<std::optional<std::string>>(json()), std::nullopt);
    EXPECT_EQ(read_arg_value<std::vector<std::string>>(json::array({"a", "b"})), (std::vector<std::string>{"a", "b"}));
    EXPECT_DOUBLE_EQ(read_arg_value<double>(json(3)), 3.0);
}

TEST(ArgReader, InvocationAnswersTheSameTextForEveryCommand) {
    auto answer = [](const std::string& command, json args, auto read) {
        Invocation inv;
        inv.command = command;
        inv.args = std::move(args);
        try {
            read(inv);
        } catch (const CommandFailure& e) {
            return e.value.get<std::string>();
        }
        return std::string("<read>");
    };
    EXPECT_EQ(answer("move_node", {{"newOrder", "3"}}, [](Invocation& i) { i.arg<std::uint64_t>("newOrder"); }),
              "invalid args `newOrder` for command `move_node`: invalid type: string \"3\", expected u64");
    EXPECT_EQ(answer("set_backup_schedule", {{"intervalMinutes", "3"}},
                     [](Invocation& i) { i.arg<std::uint64_t>("intervalMinutes"); }),
              "invalid args `intervalMinutes` for command `set_backup_schedule`: invalid type: string \"3\", expected u64");
    EXPECT_EQ(answer("read_document_cmd", json::object(), [](Invocation& i) { i.arg<std::string>("path"); }),
              "invalid args `path` for command `read_document_cmd`: command read_document_cmd missing required key path");
    EXPECT_EQ(answer("x", {{"label", 1}}, [](Invocation& i) { i.opt<std::string>("label"); }),
              "invalid args `label` for command `x`: invalid type: integer `1`, expected a string");
}
