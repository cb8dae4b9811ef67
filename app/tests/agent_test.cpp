// Outside agents through the application: the endpoint's start and stop with its files and status,
// the agent commands, and tool calls over real HTTP reaching the pipeline.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dispatch.hpp"
#include "loopback_http.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/agent_host/agent_state.hpp"
#include "vantrel/agent_host/endpoint.hpp"
#include "vantrel/command_api/events.hpp"
#include "vantrel/command_api/mcp_state.hpp"
#include "vantrel/command_api/settings.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/mcp_server/endpoint_file.hpp"
#include "vantrel/util_io/util_io.hpp"

using namespace vantrel;
using nlohmann::json;
using test_support::Client;
using test_support::read_file;
using test_support::Reply;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// Drives one in-process application from two sides: commands go through its dispatcher, and agent
// requests go over a loopback HTTP connection with the port and token read from the endpoint file.
// The agent tests follow one order: install_bridge, start_mcp_endpoint, hello for a session, then
// tool with that session. Without the first step the start does nothing, and without the second
// there is no endpoint file to read. Events gather in a sink over the whole test, so expectations
// look at the last event of a name or at its count.
unsigned mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // st_mode also carries the file type; the mask leaves the permission bits, so a private folder
    // compares equal to 0700u and a private file to 0600u.
    return st.st_mode & 0777;
}

// The members build on each other in this order: data lies inside dir, and the application works
// inside data. Destruction runs in reverse, so the temporary folder outlives the application.
struct AgentTest : ::testing::Test {
    test_support::TempDir dir;
    fs::path data = dir.path() / "data";
    std::unique_ptr<app::Application> application = app::make_application(data);
    std::shared_ptr<command_api::CollectingSink> sink = std::make_shared<command_api::CollectingSink>();

    // The sink joins after the application is built, so events sent during construction are not
    // recorded.
    AgentTest() { ctx().events.add_sink(sink); }
    // Finishing here stops an endpoint that a test left running. One test finishes the application
    // itself, so this has to work as a second call too.
    ~AgentTest() override { app::finish_application(*application); }

    command_api::AppContext& ctx() { return *application->context; }
    // The window name matters to commands that keep state by window, such as
    // agent_report_open_documents.
    app::Answer call(const std::string& name, json args = json::object(), std::string window = "main") {
        return application->dispatcher->call(name, std::move(args), std::move(window));
    }
    // Moves mcp_get_status from not_installed to an error saying the endpoint is not running. A
    // stub script and a version text are enough for start_mcp_endpoint to go ahead.
    void install_bridge() {
        fs::create_directories(data / "mcp/bin");
        write_file(data / "mcp/bin/vantrel-mcp", "#!/bin/sh\n");
        write_file(data / "mcp/bin/VERSION", "0.1.0\n");
    }
    // Reads a snapshot and leaves the sink as it is, so a later call returns the earlier events
    // again. Payloads are dumped and parsed into plain json, whose keys are sorted, so key order
    // plays no part in comparisons.
    std::vector<json> events(const std::string& name) {
        std::vector<json> out;
        for (auto& e : sink->snapshot())
            if (e.name == name) out.push_back(json::parse(e.payload.dump()));
        return out;
    }
    json endpoint_file() { return json::parse(read_file(mcp_server::endpoint_file_path(data))); }

    Reply http(const std::string& method, const std::string& path, const std::string& body = "") {
        // Read afresh for each request, because a restart of the endpoint replaces the token in
        // the file.
        json ep = endpoint_file();
        std::string port = std::to_string(ep["port"].get<int>());
        Client c(static_cast<std::uint16_t>(ep["port"].get<int>()));
        // The request carries the bearer token and the protocol header along with the body.
        // Content-Length counts bytes, which is what body.size() gives for UTF-8 text.
        c.send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAuthorization: Bearer " +
               ep["token"].get<std::string>() + "\r\nx-vantrel-mcp-protocol: 1\r\nContent-Type: application/json\r\n" +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return c.read();
    }
    std::string hello(const std::string& client) {
        Reply r = http("POST", "/v1/hello", json{{"client", client}}.dump());
        // The helpers that return a value use EXPECT, since a fatal ASSERT can stand only in a
        // function returning void.
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body)["session"];
    }
    // Expects status 200 even when the tool refuses: refusals arrive in the body as an "error"
    // object. The raw text is returned so that tests can compare the answer exactly. Left-out
    // arguments are sent as an explicit null.
    std::string tool(const std::string& session, const std::string& name, json args = nullptr) {
        Reply r = http("POST", "/v1/call", json{{"session", session}, {"tool", name}, {"args", args}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body;
    }
    // Creates the project and then sends the report that one is open. The returned root is what
    // the relative paths in list_binder answers are resolved against.
    fs::path open_project() {
        fs::path root = dir.path() / "Novel.vantrel";
        auto a = call("create_project_cmd", {{"path", root.string()}, {"name", "Novel"}});
        EXPECT_TRUE(a.ok) << a.value.dump();
        EXPECT_TRUE(call("agent_report_project", {{"open", true}}).ok);
        return root;
    }
};

// Walks the status through its stages in order: not_installed, error, ready, ready again with a
// new token, disabled, and ready once more.
TEST_F(AgentTest, EndpointStartsWithFreshFilesAndStopsWithTheModuleSwitch) {
    EXPECT_EQ(call("mcp_get_status").value, json({{"kind", "not_installed"}}));
    agent_host::start_mcp_endpoint(ctx());  // nothing installed: nothing starts
    EXPECT_FALSE(fs::exists(mcp_server::endpoint_file_path(data)));

    install_bridge();
    EXPECT_EQ(call("mcp_get_status").value,
              json({{"kind", "error"}, {"message", "the MCP endpoint is not running"}}));
    agent_host::start_mcp_endpoint(ctx());
    EXPECT_EQ(call("mcp_get_status").value, json({{"kind", "ready"}}));
    json ep = endpoint_file();
    EXPECT_EQ(ep["port"], agent_host::endpoint_port(ctx()));
    // The token is stored twice, in its own file and in the endpoint file, and the two must agree
    // for a client reading either one.
    EXPECT_EQ(ep["token"], read_file(data / "mcp/token"));
    EXPECT_EQ(read_file(mcp_server::endpoint_file_path(data)),
              mcp_server::endpoint_json(ep["port"].get<std::uint16_t>(), ep["token"].get<std::string>()));
    EXPECT_EQ(mode_of(data / "mcp"), 0700u);
    // Both files contain the token, so group and others get no access to them.
    EXPECT_EQ(mode_of(data / "mcp/token"), 0600u);
    EXPECT_EQ(mode_of(mcp_server::endpoint_file_path(data)), 0600u);
    EXPECT_EQ(events("mcp_status").back(), json({{"kind", "ready"}}));

    // A second start while running changes nothing.
    agent_host::start_mcp_endpoint(ctx());
    // Comparing the whole file shows that neither port nor token moved; a changed token would cut
    // off clients already connected.
    EXPECT_EQ(endpoint_file(), ep);

    std::string s = hello("claude-code");
    // The client introduced itself as "claude-code"; the state shows the display name "Claude
    // Code".
    EXPECT_EQ(events("agent-state").back(),
              json::parse(R"({"clients":[{"session":")" + s + R"(","name":"Claude Code"}],"paused":false,"pendingConfirmations":0})"));
    // This tool answers without an open project and reports it as null, where list_binder would be
    // refused.
    EXPECT_EQ(tool(s, "vantrel_status"), R"({"ok":{"paused":false,"project":null,"running":true}})");

    // A new token: the endpoint restarts with it and the old one is refused.
    ASSERT_TRUE(call("mcp_regenerate_token").ok);
    // The new file is in place by the time the command returns, so it can be read without waiting.
    json ep2 = endpoint_file();
    EXPECT_NE(ep2["token"], ep["token"]);
    EXPECT_EQ(ep2["token"], read_file(data / "mcp/token"));
    // Sessions do not survive the restart: the client that said hello before is gone and has to do
    // so again.
    EXPECT_EQ(call("agent_get_state").value["clients"], json::array());

    auto off = call("mcp_set_enabled", {{"enabled", false}});
    EXPECT_EQ(off.value, json({{"kind", "disabled"}}));
    EXPECT_FALSE(fs::exists(mcp_server::endpoint_file_path(data)));
    EXPECT_EQ(events("agent-state").back()["clients"], json::array());
    // Only the boolean false turns the module off.
    command_api::settings_set(ctx(), "mcp.enabled", "false");
    agent_host::start_mcp_endpoint(ctx());
    EXPECT_EQ(call("mcp_get_status").value, json({{"kind", "ready"}}));
    // The stored setting is read leniently, but the command is strict: a text is refused, not
    // taken as on or off.
    EXPECT_FALSE(call("mcp_set_enabled", {{"enabled", "no"}}).ok);
}

// The endpoint file has one fixed path per data folder, so a stop has to tell its own file from
// one written later by somebody else.
TEST_F(AgentTest, StopLeavesAnotherEndpointsFileAndExitRemovesItsOwn) {
    install_bridge();
    agent_host::start_mcp_endpoint(ctx());
    const fs::path file = mcp_server::endpoint_file_path(data);
    // Another start (of a second instance, say) has replaced the file: a stop leaves it.
    std::string other = mcp_server::endpoint_json(1, std::string(64, 'b'));
    // Port 1 and a token of 64 letters b give contents that differ from what the start above
    // wrote.
    util_io::atomic_write(file, other, 0600);
    agent_host::stop_mcp_endpoint(ctx(), true);
    EXPECT_EQ(read_file(file), other);

    agent_host::start_mcp_endpoint(ctx());
    // Starting, unlike stopping, does replace a file it did not write.
    EXPECT_NE(read_file(file), other);
    app::finish_application(*application);
    EXPECT_FALSE(fs::exists(file));
    // The context can still be asked after the application was finished.
    EXPECT_FALSE(agent_host::endpoint_running(ctx()));
}

// One session lives through the whole test, across the pause, the opening of the project and the
// permission changes. The activity count at the end depends on the calls before it, so adding a
// tool call here can change it.
TEST_F(AgentTest, PipelineRefusesInOrderAndLogsCallsThatReachTheProject) {
    install_bridge();
    agent_host::start_mcp_endpoint(ctx());
    std::string s = hello("desk");
    EXPECT_EQ(tool(s, "Search"), R"({"error":{"kind":"invalid_input","message":"unknown tool Search"}})");
    EXPECT_EQ(tool(s, "list_binder"),
              R"({"error":{"kind":"no_project","message":"No project is open in Vantrel. Ask the writer to open one, or use list_recent_projects and open_project."}})");

    ASSERT_TRUE(call("agent_set_paused", {{"paused", true}}).ok);
    // The pause also covers this tool, which needs no project.
    EXPECT_EQ(tool(s, "vantrel_status"),
              R"({"error":{"kind":"paused","message":"The writer paused agent access in Vantrel. Ask them to resume it."}})");
    EXPECT_EQ(tool(s, "nope"), R"({"error":{"kind":"invalid_input","message":"unknown tool nope"}})");  // before the pause
    auto resumed = call("agent_set_paused", {{"paused", false}});
    EXPECT_EQ(resumed.value["paused"], false);

    fs::path root = open_project();
    json status = json::parse(tool(s, "vantrel_status"));
    EXPECT_EQ(status["ok"]["project"]["name"], "Novel");
    // A new project starts at read_only before a level has been set.
    EXPECT_EQ(status["ok"]["project"]["permission"], "read_only");

    ASSERT_TRUE(call("agent_set_permission", {{"level", "off"}}).ok);
    EXPECT_EQ(tool(s, "list_binder"),
              R"({"error":{"kind":"access_off","message":"Agent access is off for this project. The writer can turn it on in Vantrel."}})");
    // The vantrel_status call that succeeded above is not logged either, so the list is still
    // empty here.
    EXPECT_TRUE(events("agent-activity").empty());  // refusals are not logged

    ASSERT_TRUE(call("agent_set_permission", {{"level", "read_only"}}).ok);
    // A number in place of the text counts as a missing item. The call has passed the access check
    // by then, so it is logged although it fails.
    EXPECT_EQ(tool(s, "list_comments", {{"item", 3}}),
              R"({"error":{"kind":"invalid_input","message":"item is required"}})");
    ASSERT_EQ(events("agent-activity").size(), 1u);

    // The read tools answer from the same operations the window uses.
    auto part = call("create_node", {{"args", {{"kind", "folder"}, {"title", "Part"}, {"parent_ulid", nullptr}}}});
    ASSERT_TRUE(part.ok) << part.value.dump();
    auto chapter = call("create_node", {{"args", {{"kind", "document"}, {"title", "One"}, {"parent_ulid", part.value["ulid"]}}}});
    ASSERT_TRUE(chapter.ok) << chapter.value.dump();
    json meta = json::parse(tool(s, "get_project_metadata"));
    EXPECT_EQ(meta["ok"]["identity"]["name"], "Novel") << meta.dump();
    json binder = json::parse(tool(s, "list_binder", {{"include_trashed", false}}));
    ASSERT_TRUE(binder.contains("ok")) << binder.dump();
    const json& items = binder["ok"]["items"];
    ASSERT_FALSE(items.empty());
    // The folder and its document, with the parent listed before the child.
    ASSERT_EQ(items.size(), 2u) << items.dump();
    EXPECT_EQ(items[1]["parent"], part.value["ulid"]);
    EXPECT_EQ(items[1]["kind"], "document");
    for (const auto& item : items) {
        EXPECT_EQ(item["trashed"], false);
        // A live item has twelve fields; the trashed one further down has six.
        EXPECT_EQ(item.size(), 12u) << item.dump();
        // Paths are relative to the project root and exist on disk for the folder as well as the
        // document.
        EXPECT_TRUE(fs::exists(root / item["path"].get<std::string>())) << item.dump();
    }
    // An explicit null is not the same as leaving the argument out: the flag must be a boolean
    // when it is given.
    EXPECT_EQ(json::parse(tool(s, "list_binder", {{"include_trashed", nullptr}})),
              json::parse(R"({"error":{"kind":"invalid_input","message":"invalid arguments: invalid type: null, expected a boolean"}})"));
    ASSERT_TRUE(call("trash_node", {{"ulid", chapter.value["ulid"]}}).ok);
    json with_trash = json::parse(tool(s, "list_binder", {{"include_trashed", true}}));
    ASSERT_EQ(with_trash["ok"]["items"].size(), 2u) << with_trash.dump();
    // The path is copied from the answer, so this checks that it is present, not its value. A
    // trashed item carries no parent.
    EXPECT_EQ(with_trash["ok"]["items"][1],
              json({{"id", chapter.value["ulid"]}, {"kind", "document"}, {"path", with_trash["ok"]["items"][1]["path"]},
                    {"scope", "manuscript"}, {"title", "One"}, {"trashed", true}}));
    // The five are list_comments, get_project_metadata and list_binder with false, with null and
    // with true. The null call counts although its arguments were refused.
    EXPECT_EQ(events("agent-activity").size(), 5u);
    auto activity = call("agent_get_permission");
    EXPECT_EQ(activity.value, "read_only");
}

// One request nested a hundred thousand levels deep once ended the whole application while its
// body was parsed; it is refused like any malformed body and the next call is served.
TEST_F(AgentTest, DeeplyNestedArgumentsAreRefusedAndTheEndpointKeepsServing) {
    install_bridge();
    agent_host::start_mcp_endpoint(ctx());
    open_project();
    std::string s = hello("claude-code");
    std::string objects;
    // Each round opens one more object. With the value 1 and the closing braces the text is
    // 500,000 + 1 + 100,000 = 600,001 bytes, and well formed apart from its depth.
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    objects += "1" + std::string(100000, '}');
    std::string arrays = std::string(400000, '[') + std::string(400000, ']');
    for (const std::string* args : {&objects, &arrays}) {
        // The arguments are pasted in as text, so the test does not have to build or dump a value
        // that deep itself.
        std::string body = "{\"session\":\"" + s + "\",\"tool\":\"list_binder\",\"args\":" + *args + "}";
        Reply r = http("POST", "/v1/call", body);
        // Status 400, not 200 with an error object: the body is refused before it becomes a tool
        // call.
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find("nesting deeper than 512 levels"), std::string::npos) << r.body.substr(0, 200);
        // The same session still works after each refusal, so the bad body costs the client
        // nothing else.
        EXPECT_TRUE(json::parse(tool(s, "list_binder")).contains("ok"));
    }
}

TEST_F(AgentTest, AgentCommands) {
    EXPECT_EQ(call("agent_get_state").value, json::parse(R"({"clients":[],"paused":false,"pendingConfirmations":0})"));
    auto none = call("agent_get_permission");
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.value, json({{"kind", "internal"}, {"message", "No project open"}}));
    EXPECT_FALSE(call("agent_set_permission", {{"level", "ask"}}).ok);

    // Two reports of the same state queue the project notice once.
    ctx().states.mcp.sessions->lock().sessions["s"];
    EXPECT_TRUE(call("agent_report_project", {{"open", true}}).ok);
    EXPECT_TRUE(call("agent_report_project", {{"open", true}}).ok);
    EXPECT_EQ(ctx().states.mcp.sessions->lock().sessions["s"].pending, std::vector<std::string>{"vantrel://project"});
    // The made-up session is removed so that it does not count as a client later on.
    ctx().states.mcp.sessions->lock().sessions.clear();

    open_project();
    EXPECT_EQ(call("agent_get_permission").value, "read_only");
    auto ask = call("agent_set_permission", {{"level", "ask"}});
    ASSERT_TRUE(ask.ok) << ask.value.dump();
    EXPECT_EQ(ask.value, "ask");
    // The level is kept as bare text, with no newline, in the cache folder of the open project.
    EXPECT_EQ(read_file(agent_host::project_cache_dir_of_open(ctx()) / "agent-permission"), "ask");
    EXPECT_EQ(events("agent-permission").back(), "ask");
    std::size_t sent = events("agent-permission").size();
    // Levels match exactly: neither letter case nor a trailing blank is forgiven. A refused level
    // sends no event and leaves the old one in force.
    for (const char* bad : {"Ask", "", "ask "}) EXPECT_FALSE(call("agent_set_permission", {{"level", bad}}).ok) << bad;
    EXPECT_EQ(events("agent-permission").size(), sent);
    EXPECT_EQ(call("agent_get_permission").value, "ask");
    // A level may also be written as an object with its name as the key and null as the value.
    EXPECT_EQ(call("agent_set_permission", {{"level", {{"allow_edits", nullptr}}}}).value, "allow_edits");

    // The list is kept as reported, duplicates included, under the window's name. An empty list
    // leaves no entry, so "main" is missing from the map below.
    EXPECT_TRUE(call("agent_report_open_documents", {{"paths", {"a.md", "a.md"}}}, "doc-1").ok);
    EXPECT_TRUE(call("agent_report_open_documents", {{"paths", json::array()}}, "main").ok);
    {
        // The block releases the mutex before the next command runs.
        std::lock_guard lk(ctx().states.mcp.mu);
        EXPECT_EQ(ctx().states.mcp.open_documents,
                  (std::map<std::string, std::vector<std::string>>{{"doc-1", {"a.md", "a.md"}}}));
    }

    auto paused = call("agent_set_paused", {{"paused", true}});
    EXPECT_EQ(paused.value["paused"], true);
    call("agent_set_paused", {{"paused", true}});
    // This is the total for the whole test, since events() does not empty the sink.
    EXPECT_EQ(events("agent-state").size(), 2u);

    auto test_call = call("agent_test_call", {{"tool", "x"}, {"args", nullptr}});
    EXPECT_FALSE(test_call.ok);
    EXPECT_EQ(test_call.value, json({{"kind", "internal"}, {"message", "agent_test_call is only available in test builds"}}));
}

}  // namespace
