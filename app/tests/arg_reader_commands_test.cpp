// Every command reads its arguments through the one reader: the same bad value gets the same
// words whichever command it was sent to, records and tagged values included.
#include <gtest/gtest.h>

#include "dispatch.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"

using namespace vantrel;
using nlohmann::json;

namespace {

// Each test gets its own application over its own temporary directory. `dir` must stay above
// `application`: members are initialised in declaration order and the application is built from
// the directory's path. Destruction runs in reverse, so the application goes first.
struct ArgReaderCommands : ::testing::Test {
    test_support::TempDir dir;
    std::unique_ptr<app::Application> application = app::make_application(dir.path() / "data");
    // Hands back only the `value` of the dispatcher's result, so a refusal and an answer arrive in
    // the same shape. The test tells them apart by comparing with the exact error text.
    json call(const std::string& name, json args) { return application->dispatcher->call(name, std::move(args)).value; }
};

// A well-formed record, so that a case which replaces another key cannot fail because of `meta`.
const json kMeta = {{"id", "01J9ZQ4V7C2D8K3M5N6P7R8S9T"}, {"title", "T"}};

// Builds a complete argument record and then overwrites one key, leaving a single wrong value for
// the reader to find. `save_args("path", 3)` gives `{"args": {"path": 3, ...}}` with the other
// keys intact.
json save_args(const std::string& key, json value) {
    json a = {{"path", "a.md"}, {"meta", kMeta}, {"body", ""}, {"expected_hash", ""}};
    a[key] = std::move(value);
    return {{"args", a}};
}

json stats(json scope) { return {{"scope", std::move(scope)}, {"lang", "en"}}; }

}  // namespace

TEST_F(ArgReaderCommands, BadValuesAreAnsweredInTheReadersWords) {
    // `key` is the top-level argument, not the nested field that is wrong: a bad `zip_path` inside
    // `args` is reported under `args`, and only `cause` describes the inner value.
    struct Case {
        const char* command;
        json args;
        const char* key;
        std::string cause;
    };
    const std::string three_for_text = "invalid type: integer `3`, expected a string";
    // The braces follow the JSON library's rule: a list made up of pairs that start with a string
    // becomes an object, anything else an array. So `{"/a.zip"}` is an array of one element.
    // Records may also come as arrays read by position, which is why one element too few or too
    // many has its own wording.
    const Case cases[] = {
        // Integer 3 where text is expected, in records of five commands.
        {"restore_backup_cmd", {{"args", {{"zip_path", 3}, {"destination", "/tmp/x"}}}}, "args", three_for_text},
        {"project_statistics_cmd", stats({{"kind", "documents"}, {"ulids", {"A", 3}}}), "scope", three_for_text},
        {"create_node", {{"args", {{"kind", 3}, {"title", "T"}}}}, "args", three_for_text},
        {"write_document_cmd", save_args("path", 3), "args", three_for_text},
        {"write_document_cmd", save_args("meta", {{"id", "X"}, {"title", 3}}), "args", three_for_text},
        {"search_documents", {{"query", "x"}, {"filters", {{"label", 3}}}}, "filters", three_for_text},
        {"rename_node", {{"ulid", 3}, {"newTitle", "T"}}, "ulid", three_for_text},
        // Records of the wrong shape.
        {"restore_backup_cmd", {{"args", 3}}, "args", "invalid type: integer `3`, expected struct RestoreArgs"},
        {"restore_backup_cmd", {{"args", {{"zip_path", "/a.zip"}}}}, "args", "missing field `destination`"},
        {"restore_backup_cmd", {{"args", {"/a.zip"}}}, "args", "invalid length 1, expected struct RestoreArgs with 2 elements"},
        {"create_node", {{"args", {"P", "document", "T", nullptr, 5}}}, "args",
         "invalid length 5, expected fewer elements in array"},
        {"create_node", {{"args", {{"kind", "document"}}}}, "args", "missing field `title`"},
        {"write_document_cmd", save_args("meta", nullptr), "args", "invalid type: null, expected struct MetaArgs"},
        // The statistics scope, a value tagged by `kind`.
        {"project_statistics_cmd", stats(3), "scope", "invalid type: integer `3`, expected internally tagged enum StatsScopeDto"},
        {"project_statistics_cmd", stats({{"ulids", json::array()}}), "scope", "missing field `kind`"},
        {"project_statistics_cmd", stats({{"kind", 3}}), "scope", "invalid type: integer `3`, expected variant identifier"},
        {"project_statistics_cmd", stats({{"kind", "folder"}}), "scope",
         "unknown variant `folder`, expected `whole` or `documents`"},
        {"project_statistics_cmd", stats({{"kind", "documents"}}), "scope", "missing field `ulids`"},
        {"project_statistics_cmd", stats({{"kind", "documents"}, {"ulids", "A"}}), "scope",
         "invalid type: string \"A\", expected a sequence"},
        // Three colour bytes.
        {"set_webview_background_cmd", {{"rgb", {0, 256, 0}}}, "rgb", "invalid value: integer `256`, expected u8"},
        {"set_webview_background_cmd", {{"rgb", {0.5, 0, 0}}}, "rgb", "invalid type: floating point `0.5`, expected u8"},
        {"set_webview_background_cmd", {{"rgb", {1, 2}}}, "rgb", "invalid length 2, expected an array of length 3"},
        {"set_webview_background_cmd", {{"rgb", "#123456"}}, "rgb",
         "invalid type: string \"#123456\", expected an array of length 3"},
        // The error a window answers an agent's request with.
        {"agent_ui_reply", {{"id", "r1"}, {"error", {{"kind", "internal"}}}}, "error", "missing field `message`"},
        {"agent_ui_reply", {{"id", "r1"}, {"error", {{"message", "m"}}}}, "error", "missing field `kind`"},
        {"agent_ui_reply", {{"id", "r1"}, {"error", {{"kind", "internal"}, {"message", 3}}}}, "error", three_for_text},
        {"agent_ui_reply", {{"id", "r1"}, {"error", {{"kind", "Internal"}, {"message", "m"}}}}, "error",
         "unknown variant `Internal`, expected one of `not_running`, `protocol_mismatch`, `paused`, `no_project`, "
         "`access_off`, `permission_required`, `declined`, `stale`, `not_found`, `ambiguous`, `invalid_input`, "
         "`timeout`, `internal`"},
        {"agent_ui_reply", {{"id", "r1"}, {"error", "broke"}}, "error",
         "invalid type: string \"broke\", expected struct AgentError"},
    };
    // The whole reply is compared, so the `rename_node` row must give "invalid args `ulid` for
    // command `rename_node`: invalid type: integer `3`, expected a string". A mismatch does not
    // stop the loop, and the dumped arguments show which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(call(c.command, c.args),
                  json(std::string("invalid args `") + c.key + "` for command `" + c.command + "`: " + c.cause))
            << c.args.dump();
}
