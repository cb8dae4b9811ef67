// The one reader of command argument values, and the answers Invocation builds from it.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "vantrel/command_api/error.hpp"
#include "vantrel/command_api/invocation.hpp"

using namespace vantrel::command_api;
using nlohmann::json;

namespace {

// Turns the outcome of one read into text: the message of the ArgError that was thrown, or
// "<read>" when the value was accepted. No row below wants "<read>", so a wrongly accepted value
// shows up as a mismatch. An exception of another type is not caught here and fails the test that
// called it.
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

// Two families of text are told apart. An integer that does not fit is an "invalid value", so -1
// and 4294967296 are refused by their number, while a value of another JSON type is an "invalid
// type". A float counts as another type even when it is whole: 2.0 for u64 is refused and is
// printed with its ".0".
TEST(ArgReader, RefusesEachWrongShapeInTheReadersWords) {
    struct Case {
        std::string got, want;
    };
    // The reads happen while this table is being built and the comparison comes afterwards. In the
    // container rows the text speaks of the element that failed, not of the container: ["a", 1] as
    // a list of strings gives "integer `1`, expected a string".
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

    // The accepted side of the same rules, with the results compared by value.
    EXPECT_EQ(read_arg_value<std::uint64_t>(json(7)), 7u);
    EXPECT_EQ(read_arg_value<std::int64_t>(json(-7)), -7);
    // Null is an answer for an optional and gives nullopt, while the same null for a plain string
    // is refused in the table above.
    EXPECT_EQ(read_arg_value<std::optional<std::string>>(json()), std::nullopt);
    EXPECT_EQ(read_arg_value<std::vector<std::string>>(json::array({"a", "b"})), (std::vector<std::string>{"a", "b"}));
    // An integer may widen to a double, though the opposite direction is closed: 3 reads as 3.0,
    // but 2.0 is not read as a u64.
    EXPECT_DOUBLE_EQ(read_arg_value<double>(json(3)), 3.0);
}

TEST(ArgReader, InvocationAnswersTheSameTextForEveryCommand) {
    // Builds an Invocation by hand, runs one read on it and returns the text the failure carries.
    // The failure's value has to be a JSON string, since get<std::string>() throws on another type
    // and that would fail the test.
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
    // The double braces make a JSON object with one key. The answer wraps the reader's own text:
    // first the argument and command names, then the same words that read_arg_value gives for "3"
    // as a u64.
    EXPECT_EQ(answer("move_node", {{"newOrder", "3"}}, [](Invocation& i) { i.arg<std::uint64_t>("newOrder"); }),
              "invalid args `newOrder` for command `move_node`: invalid type: string \"3\", expected u64");
    EXPECT_EQ(answer("set_backup_schedule", {{"intervalMinutes", "3"}},
                     [](Invocation& i) { i.arg<std::uint64_t>("intervalMinutes"); }),
              "invalid args `intervalMinutes` for command `set_backup_schedule`: invalid type: string \"3\", expected u64");
    // An absent key has its own text in place of a type complaint, and it names the command a
    // second time and the key without backquotes.
    EXPECT_EQ(answer("read_document_cmd", json::object(), [](Invocation& i) { i.arg<std::string>("path"); }),
              "invalid args `path` for command `read_document_cmd`: command read_document_cmd missing required key path");
    // A value that is present but has the wrong type is refused by opt in the same form as by arg;
    // it is not passed over as if it were absent.
    EXPECT_EQ(answer("x", {{"label", 1}}, [](Invocation& i) { i.opt<std::string>("label"); }),
              "invalid args `label` for command `x`: invalid type: integer `1`, expected a string");
}

// A file's bytes arrive as a binary value (the request reader's) or as an array of numbers; both
// read the same, a size over the cap is refused before a byte is copied, and bad elements are
// refused in the reader's words.
TEST(ArgReader, ByteArraysBinaryOrNumbersWithACap) {
    // A type of the test's own, so that what the size callback throws cannot be mistaken for the
    // reader's ArgError.
    struct TooLarge {
        std::size_t size;
    };
    // Takes the value by copy because take_byte_array empties what it is given, while the table
    // below is const. The callback receives the actual size and leaves by throwing, so "ok:"
    // appears only when the cap was respected.
    auto take = [](json v, std::uint64_t cap) -> std::string {
        try {
            return "ok:" + take_byte_array(v, cap, [](std::uint64_t n) { throw TooLarge{n}; });
        } catch (const TooLarge& t) {
            return "too large:" + std::to_string(t.size);
        } catch (const ArgError& e) {
            return e.what();
        }
    };
    // The cap is inclusive: three bytes pass with cap 3, and four are refused with their true
    // size. The rows with bad elements use cap 9 so that the size cannot be the reason for
    // refusal. The wanted text is built with length 6 ("ok:" plus three bytes), because a plain
    // literal would end at the NUL.
    const std::vector<std::tuple<json, std::uint64_t, std::string>> cases = {
        {json::binary({65, 0, 66}), 3, std::string("ok:A\0B", 6)},
        {json::array({65, 0, 66}), 3, std::string("ok:A\0B", 6)},
        {json::binary({65, 66, 67, 68}), 3, "too large:4"},
        {json::array({65, 66, 67, 68}), 3, "too large:4"},
        {json::array({65, 256}), 9, "invalid value: integer `256`, expected u8"},
        {json::array({65, -1}), 9, "invalid value: integer `-1`, expected u8"},
        {json::array({65, "B"}), 9, "invalid type: string \"B\", expected u8"},
        {"AB", 9, "invalid type: string \"AB\", expected a sequence"},
    };
    for (const auto& [v, cap, want] : cases) EXPECT_EQ(take(v, cap), want) << v.dump();

    // The binary value is given up as it is taken: the bytes are not held twice.
    json v = json::binary({1, 2, 3});
    // Three bytes are below the cap of 9, so the callback has nothing to do here.
    EXPECT_EQ(take_byte_array(v, 9, [](std::uint64_t) {}), std::string("\x01\x02\x03"));
    EXPECT_TRUE(v.is_null());
}

// Paths are the arguments whose names end in path, dir, root, folder, dest, destination, parent
// or base; a NUL in one is refused with kind "invalid_input" wherever it stands, records sent by
// position included, while a NUL in other text is the command's own business.
TEST(ArgReader, PathArgumentsRefuseNul) {
    // The length is given explicitly, as std::string("\0") would come out empty and the tests
    // below would then contain no NUL.
    const std::string nul("\0", 1);
    // Gives the kind from the serialised record rather than the exception's message, so the test
    // holds to what a caller receives. "<accepted>" means that nothing was thrown.
    auto refused = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const CommandError& e) {
            return serialize_command_error(e)["kind"].get<std::string>();
        }
        return std::string("<accepted>");
    };
    // The names cover camel case, snake case and the bare word, as well as the plural "paths".
    // Each is checked twice, by the name test alone and through the refusal that depends on it.
    for (const char* key : {"path", "outPath", "zip_path", "destDir", "projectRoot", "folder", "localDest",
                            "destination", "destParent", "remoteBase", "paths"}) {
        EXPECT_TRUE(is_path_argument(key)) << key;
        EXPECT_EQ(refused([&] { refuse_nul_in_paths({{key, "a" + nul + "b"}}); }), "invalid_input") << key;
    }
    // The same NUL under these names is let through. "filename" is among them: it names a file,
    // but its ending is not one of the path endings.
    for (const char* key : {"title", "body", "name", "query", "ulid", "filename", "bytes"}) {
        EXPECT_FALSE(is_path_argument(key)) << key;
        EXPECT_EQ(refused([&] { refuse_nul_in_paths({{key, "a" + nul + "b"}}); }), "<accepted>") << key;
    }
    // The offending name sits several levels down, under "args" and "list", which are not path
    // names themselves, so the check has to descend through objects and arrays.
    EXPECT_EQ(refused([&] { refuse_nul_in_paths({{"args", {{"list", {{{"relPath", "x" + nul}}}}}}}); }), "invalid_input");
    // Strings in an array are judged by the name the array stands under, and the second element
    // counts as much as the first.
    EXPECT_EQ(refused([&] { refuse_nul_in_paths({{"paths", {"ok", "x" + nul}}}); }), "invalid_input");
    // A clean path does not bring its neighbours under the rule: the NUL in "title" passes.
    EXPECT_EQ(refused([&] { refuse_nul_in_paths({{"path", "plain/path.md"}, {"title", "x" + nul}}); }), "<accepted>");
    // A record sent by position carries no names. The name list given to RecordArg supplies them:
    // index 1 is "destination", and that is where the NUL stands.
    const json positional = {"a.zip", "dest" + nul};
    EXPECT_EQ(refused([&] { RecordArg r(positional, "RestoreArgs", {"zip_path", "destination"}); }), "invalid_input");
    // The same record sent by name and without a NUL, to show that the refusal above comes from
    // the value and not from the field list.
    const json named = {{"zip_path", "a.zip"}, {"destination", "dest"}};
    EXPECT_EQ(refused([&] { RecordArg r(named, "RestoreArgs", {"zip_path", "destination"}); }), "<accepted>");
}
