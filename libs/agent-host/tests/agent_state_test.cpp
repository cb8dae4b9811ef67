// Client names and permission words as the agent host reads them.
#include <gtest/gtest.h>

#include "vantrel/agent_host/agent_state.hpp"

using namespace vantrel::agent_host;
using nlohmann::json;

namespace {

// Ids match exactly, so a trailing space or other capitals come back unchanged. Blank ids get the
// generic name, and a no-break space counts as blank.
TEST(ClientDisplayName, KnownClientsBlankAndOthers) {
    const std::pair<const char*, const char*> cases[] = {
        {"claude-code", "Claude Code"},   {"claude-desktop", "Claude Desktop"}, {"claude-ai", "Claude Desktop"},
        {"Claude", "Claude Desktop"},     {"", "MCP client"},                   {"   ", "MCP client"},
        {"\u00a0\t", "MCP client"},       {"claude-code ", "claude-code "},     {"CLAUDE", "CLAUDE"},
        {"other-tool", "other-tool"},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(client_display_name(id), name) << "[" << id << "]";
}

// A permission is either a bare word or an object whose one key is the word and whose value is
// null.
TEST(PermissionWords, ExactWordsAndTheOneKeyForm) {
    EXPECT_EQ(permission_from_json("off"), AgentPermission::Off);
    EXPECT_EQ(permission_from_json("read_only"), AgentPermission::ReadOnly);
    EXPECT_EQ(permission_from_json(json{{"ask", nullptr}}), AgentPermission::Ask);
    EXPECT_EQ(permission_from_json("allow_edits"), AgentPermission::AllowEdits);
    // Near misses: wrong case, stray space, other types, a non-null value, two keys, and the word
    // inside an array.
    for (const json& bad : {json("Ask"), json(" ask"), json(""), json(2), json(nullptr), json{{"ask", 1}},
                            json{{"ask", nullptr}, {"off", nullptr}}, json::array({"ask"})})
        EXPECT_FALSE(permission_from_json(bad)) << bad.dump();
}

}  // namespace
