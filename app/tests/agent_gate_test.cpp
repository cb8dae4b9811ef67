// Agents changing the project: item resolution, passages and text edits, the change gate at each
// level with the writer's confirmation, the window round trips, snapshots and the activity log,
// all through the real endpoint over HTTP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include "agent/tools.hpp"
#include "dispatch.hpp"
#include "loopback_http.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/agent_host/endpoint.hpp"
#include "vantrel/agent_host/round_trips.hpp"
#include "vantrel/binder_model/tree.hpp"
#include "vantrel/command_api/binder_state.hpp"
#include "vantrel/command_api/events.hpp"
#include "vantrel/command_api/mcp_state.hpp"
#include "vantrel/mcp_server/endpoint_file.hpp"
#include "vantrel/project_lifecycle/agent_activity.hpp"
#include "vantrel/snapshot_service/store.hpp"

using namespace vantrel;
using nlohmann::json;
using test_support::Client;
using test_support::read_file;
using test_support::Reply;
using test_support::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Starts a whole application in a temporary folder and plays both sides of it: the agent through
// tool calls over HTTP, the writer and the windows through dispatcher commands. The constructor
// leaves a project with one folder, one document and an agent session. A tool call that needs an
// answer blocks, so a test starts it on a thread, waits for the request event in the shared sink,
// replies with that event's id and then collects the result. Tests check the answer together with
// the file, the events, the activity log and the pending counters.
struct GateTest : ::testing::Test {
    // Members are built in this order and destroyed in reverse. The paths and the application
    // below are derived from this folder, so it has to be built first, and it is removed after the
    // application that uses it is gone.
    test_support::TempDir dir;
    fs::path data = dir.path() / "data";
    std::unique_ptr<app::Application> application = app::make_application(data);
    std::shared_ptr<command_api::CollectingSink> sink = std::make_shared<command_api::CollectingSink>();
    fs::path root = dir.path() / "Novel.vantrel";
    // Id answered by hello() at the end of the constructor; tool() sends it with each call, so the
    // tests act as one agent session.
    std::string session;
    json part, chapter;  // a folder and a document in it

    // The sink is attached before anything else so that events raised during set-up are collected
    // too. The endpoint is started before hello(), which reads the port and token from the
    // endpoint file. The checks are EXPECT because a constructor cannot use the ASSERT macros.
    GateTest() {
        ctx().events.add_sink(sink);
        fs::create_directories(data / "mcp/bin");
        write_file(data / "mcp/bin/vantrel-mcp", "#!/bin/sh\n");
        write_file(data / "mcp/bin/VERSION", "0.1.0\n");
        agent_host::start_mcp_endpoint(ctx());
        auto created = call("create_project_cmd", {{"path", root.string()}, {"name", "Novel"}});
        EXPECT_TRUE(created.ok) << created.value.dump();
        EXPECT_TRUE(call("agent_report_project", {{"open", true}}).ok);
        // No permission level is set here, so each test starts at the level of a new project,
        // which LevelsAndClasses finds to be read_only. Tests that change something first call
        // set_level().
        part = call("create_node", {{"args", {{"kind", "folder"}, {"title", "Part"}, {"parent_ulid", nullptr}}}}).value;
        chapter =
            call("create_node", {{"args", {{"kind", "document"}, {"title", "One"}, {"parent_ulid", part["ulid"]}}}}).value;
        session = hello("claude-code");
    }
    // Runs while all members are still alive, so the application is finished before the context,
    // the sink and the temporary folder are destroyed.
    ~GateTest() override { app::finish_application(*application); }

    command_api::AppContext& ctx() { return *application->context; }
    // Plays a window: the label says which one sends the command. The default is "main"; tests
    // pass labels such as "doc-1" to hold documents as another window, or to show that a reply
    // from the wrong window is not accepted.
    app::Answer call(const std::string& name, json args = json::object(), std::string window = "main") {
        return application->dispatcher->call(name, std::move(args), std::move(window));
    }
    // Reads the endpoint file again for each request and opens a connection of its own. Calls made
    // from several threads therefore do not share a client, and one that blocks does not hold up
    // the others. The 30 second limit exceeds the 10 seconds the event waits allow, leaving time
    // to play the writer while a call is open.
    Reply http(const std::string& path, const std::string& body) {
        json ep = json::parse(read_file(mcp_server::endpoint_file_path(data)));
        std::string port = std::to_string(ep["port"].get<int>());
        Client c(static_cast<std::uint16_t>(ep["port"].get<int>()));
        // Content-Length counts the bytes of the body, which is what size() gives, so text with
        // multi-byte characters is still sent whole. The empty line ends the headers.
        c.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAuthorization: Bearer " +
               ep["token"].get<std::string>() + "\r\nx-vantrel-mcp-protocol: 1\r\nContent-Type: application/json\r\n" +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return c.read(30s);
    }
    // Opens an agent session for a client. The tests send "claude-code" and later find "Claude
    // Code" in confirmations, snapshot labels and comment authors, so changing the name sent here
    // affects those expectations.
    std::string hello(const std::string& client) {
        Reply r = http("/v1/hello", json{{"client", client}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body)["session"];
    }
    // A tool that refuses still answers with status 200; the result is in the body, as either an
    // "ok" or an "error" member. That is why callers check contains("ok") and not the status.
    // Without args a JSON null is sent, which tools without required arguments accept.
    json tool(const std::string& name, json args = nullptr) {
        Reply r = http("/v1/call", json{{"session", session}, {"tool", name}, {"args", std::move(args)}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body);
    }
    // A call that waits for the writer or a window runs on a thread of its own.
    std::future<json> tool_async(const std::string& name, json args) {
        // Name and args are copied into the thread, because the caller's temporaries may be gone
        // before it runs. A future from std::async waits in its destructor, so a test that leaves
        // early still waits for its call before the fixture is destroyed.
        return std::async(std::launch::async, [this, name, args] { return tool(name, args); });
    }
    // Gives the events of one name in the order of the sink's list, counted from the start of the
    // test since nothing here clears the sink. Each payload goes through text into a plain json
    // value, so comparisons do not depend on the order in which its keys were written.
    std::vector<json> events(const std::string& name) {
        std::vector<json> out;
        for (auto& e : sink->snapshot())
            if (e.name == name) out.push_back(json::parse(e.payload.dump()));
        return out;
    }
    // Waits until `n` events of that name have arrived and answers the last.
    json wait_event(const std::string& name, std::size_t n = 1) {
        // Polls every 5 ms for up to 10 seconds and answers event number n, even if later ones
        // have arrived. Counting starts at 1 and covers the whole test, so a second confirmation
        // is waited for with n = 2. On a time-out the failure is recorded and null returned, and
        // the test goes on; a loop that waits here must check for null.
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
            auto got = events(name);
            if (got.size() >= n) return got[n - 1];
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "no event " << name << " #" << n;
        return nullptr;
    }
    // Sets the level as the writer would, through a command. A failed ASSERT leaves this helper
    // only; the calling test continues at the old level.
    void set_level(const char* level) { ASSERT_TRUE(call("agent_set_permission", {{"level", level}}).ok); }
    // The path recorded when the document was created. It is not updated by a rename, so after one
    // a test has to take the path from the tool's answer.
    std::string doc_path() { return chapter["disk_path"]; }
    // Reads the saved file through the writer's own command and asks no editor. Text saved without
    // a final newline comes back with one: "Once." is read as "Once.\n".
    std::string body_on_disk() { return json::parse(call("read_document_cmd", {{"path", doc_path()}}).value.dump())["body"]; }
    // The hash to pass as expected_hash when a test saves over the current file. It has to be
    // fetched just before the save, since any write in between makes it stale.
    std::string hash_on_disk() {
        return json::parse(call("read_document_cmd", {{"path", doc_path()}}).value.dump())["content_hash"];
    }
    // Reads the log from the project's cache folder. The newest entry comes first, so log[0]
    // straight after a call describes that call.
    std::vector<project_lifecycle::ActivityEntry> activity() {
        return project_lifecycle::read_agent_activity(agent_host::project_cache_dir_of_open(ctx()));
    }
    // The count covers the confirmation on screen and those queued behind it. Request threads
    // change it, hence the lock.
    std::uint32_t pending() {
        std::lock_guard lk(ctx().states.mcp.mu);
        return ctx().states.mcp.pending_count;
    }
    // Waits until `n` confirmations are waiting (shown or queued).
    bool wait_pending(std::uint32_t n) {
        // Waits for exactly n, not for at least n. A time-out gives false and records no failure,
        // so callers have to assert the result.
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
            if (pending() == n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

TEST_F(GateTest, ItemResolution) {
    std::string doc = doc_path();  // ".../One.md" inside the Part folder
    std::string folder = part["disk_path"];
    // Cuts the three characters of ".md", so "One.md" becomes "One" and the lookup has to supply
    // the extension.
    std::string bare = doc.substr(0, doc.size() - 3);
    std::string backslashed = doc;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    // Surrounding blanks and one leading "./" are accepted and backslashes count as slashes. In
    // ".//One.md" a path starting with "/" remains after the "./", which is refused as outside the
    // project, while "././One.md" is merely not found. A ".." step is refused even if the path
    // would end at a real item, but "..." is an ordinary name. A slash after a document's name
    // does not match it.
    const struct {
        std::string text;
        std::string found;  // ulid, or the error's kind and message
    } cases[] = {
        {chapter["ulid"], chapter["ulid"]},
        {"  ./" + doc + "\t", chapter["ulid"]},
        {backslashed, chapter["ulid"]},
        {bare, chapter["ulid"]},  // the ".md" completion
        {folder, part["ulid"]},
        {".//" + doc, "invalid_input: \".//" + doc + "\" is not inside the project. Use a binder id or a project-relative path."},
        {"./" + std::string("./") + doc, "not_found: No item \"././" + doc + "\" in this project's binder."},
        {folder + "/../" + doc, "invalid_input: \"" + folder + "/../" + doc + "\" is not inside the project. Use a binder id or a project-relative path."},
        {"C:" + doc, "invalid_input: \"C:" + doc + "\" is not inside the project. Use a binder id or a project-relative path."},
        {folder + "/.../x", "not_found: No item \"" + folder + "/.../x\" in this project's binder."},
        {doc + "/", "not_found: No item \"" + doc + "/\" in this project's binder."},
        {"   ", "not_found: No item \"\" in this project's binder."},
    };
    for (const auto& c : cases) {
        // Success and failure are folded into one string, so one table covers both: the ulid when
        // found, otherwise the kind and the message.
        auto r = app::agent::resolve_item(ctx(), c.text);
        std::string got = r ? r->ulid : std::string(mcp_server::kind_word(r.error().kind)) + ": " + r.error().message;
        EXPECT_EQ(got, c.found) << "[" << c.text << "]";
    }
    // A binder id in other letter case is another id.
    std::string lower = chapter["ulid"];
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_FALSE(app::agent::resolve_item(ctx(), lower));

    // A folder on the document's way that is a link out of the project is refused before anything
    // is read, like a path that leaves the project.
    fs::path outside = dir.path() / "elsewhere";
    // The real folder is moved out of the project and a link of the same name put in its place.
    // The document's path still opens a file, so a check of the text of the path alone would let
    // it through.
    fs::rename(root / folder, outside);
    fs::create_directory_symlink(outside, root / folder);
    auto linked = app::agent::resolve_item(ctx(), doc);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message, "\"" + doc + "\" is not inside the project. Use a binder id or a project-relative path.");
    // Edits are allowed so that the level cannot be the reason for the refusal. The call also
    // carries a hash, because a missing one is answered with invalid_input as well and would hide
    // which check refused it.
    set_level("allow_edits");
    json refused = tool("write_document", {{"item", doc}, {"text", "x"}, {"expected_hash", "h"}});
    EXPECT_EQ(refused["error"]["kind"], "invalid_input") << refused.dump();
    // The file behind the link must still be there and must not contain the agent's text.
    EXPECT_TRUE(fs::exists(outside / "One.md"));
    EXPECT_EQ(read_file(outside / "One.md").find("\nx"), std::string::npos);
}

// The items found are those the binder listing shows, also where the tree's links disagree: a
// record no child list holds is not found, one held by another parent's list than its own is, and
// a trashed one is found by id and by its path in the Trash.
TEST_F(GateTest, ItemResolutionInADamagedTree) {
    // Builds a bare node with neither kind nor path set. The expectations at the end of the test
    // show what the lookup then reports for such a record.
    auto record = [](std::string ulid, std::string title, std::optional<std::string> parent, bool trashed) {
        binder_model::BinderNode n;
        n.ulid = std::move(ulid);
        n.title = std::move(title);
        n.parent_ulid = std::move(parent);
        n.trashed = trashed;
        return n;
    };
    {
        // Edits the open project's tree in memory. The block ends before the lookups, which
        // releases the lock on the tree that they have to read.
        auto guard = ctx().states.binder.tree.lock_ignoring_poison();
        ASSERT_TRUE(guard->has_value());
        auto& tree = **guard;
        // A record that names the folder as its parent but stands in no child list. It is present
        // in the node table, yet neither its id nor its path may find it.
        tree.nodes.emplace("01ORPHAN", record("01ORPHAN", "Orphan", part["ulid"], false));
        // Its own parent's list lacks it, the top level lists it.
        tree.nodes.emplace("01ASTRAY", record("01ASTRAY", "Astray", part["ulid"], false));
        // Child lists hold slots of the node table, not ids, and the list under the empty key is
        // the top level. This node is therefore listed at the top while its own record names the
        // folder as parent.
        tree.children[std::nullopt].push_back(tree.nodes.slot_of("01ASTRAY"));
        // Trashed and, like the orphan, in no child list; the trashed mark is what makes the
        // difference between being found and not.
        tree.nodes.emplace("01BINNED", record("01BINNED", "Binned", std::nullopt, true));
    }
    // The stray node is found under the folder its record names, although the top level lists it:
    // the path follows the parent link, while being found at all depends on being listed. The
    // trashed node answers to its id and to its place in the Trash, with or without ".md".
    const struct {
        std::string text;
        std::string found;  // ulid, or the error's kind
    } cases[] = {
        {"01ORPHAN", "not_found"},
        {part["disk_path"].get<std::string>() + "/Orphan.md", "not_found"},
        {"01ASTRAY", "01ASTRAY"},
        {part["disk_path"].get<std::string>() + "/Astray", "01ASTRAY"},
        {"01BINNED", "01BINNED"},
        {"Trash/Binned.md", "01BINNED"},
        {"Trash/Binned", "01BINNED"},
        {chapter["ulid"], chapter["ulid"]},
    };
    for (const auto& c : cases) {
        auto r = app::agent::resolve_item(ctx(), c.text);
        std::string got = r ? r->ulid : std::string(mcp_server::kind_word(r.error().kind));
        EXPECT_EQ(got, c.found) << "[" << c.text << "]";
    }
    // The record was given no path and no kind, yet the item found has both: the path is made from
    // the Trash folder and the title, and the kind is "document".
    auto binned = app::agent::resolve_item(ctx(), "01BINNED");
    ASSERT_TRUE(binned);
    EXPECT_EQ(binned->disk_path, "Trash/Binned.md");
    EXPECT_EQ(binned->kind, "document");
    EXPECT_EQ(binned->title, "Binned");
}

// These functions work on plain strings, so the test needs no fixture. In "aaa" the passage "aa"
// fits at 0 and at 1, but the search goes on behind a match, so it counts once and position 0 is
// returned.
TEST(AgentPassages, FindAndEdit) {
    using app::agent::apply_text_edit;
    using app::agent::find_unique_passage;
    EXPECT_EQ(find_unique_passage("aaa", "aa"), 0u);  // no overlap: one occurrence
    // "the" stands at 0 and at 12. An ambiguous passage is an error that carries the number of
    // matches, so an agent can tell it from a passage that is absent, where the number is 0.
    auto twice = find_unique_passage("the cat and the dog", "the");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "The passage occurs 2 times; quote more of it so it occurs once.");
    EXPECT_EQ(twice.error().data, json({{"matches", 2}}));
    auto none = find_unique_passage("abc", "x");
    EXPECT_EQ(none.error().data, json({{"matches", 0}}));
    EXPECT_EQ(none.error().message, "The passage was not found in the document.");
    EXPECT_EQ(find_unique_passage("abc", "").error().message, "the passage to find is empty");

    // Each edit starts from "aaa\nline two". Replacing "aa" by "b" leaves the third "a", giving
    // "ba". An insertion without a place goes to the very end, "start" puts it in front, and
    // "after" wins when both are given, so "?" lands behind "aaa".
    const struct {
        const char* tool;
        json args;
        const char* result;
    } edits[] = {
        {"replace_text", {{"item", "x"}, {"find", "aa"}, {"replace", "b"}}, "ba\nline two"},
        {"insert_text", {{"item", "x"}, {"text", "!"}}, "aaa\nline two!"},
        {"insert_text", {{"item", "x"}, {"text", "> "}, {"at", "start"}}, "> aaa\nline two"},
        {"insert_text", {{"item", "x"}, {"text", "?"}, {"after", "aaa"}, {"at", "start"}}, "aaa?\nline two"},
        {"write_document", {{"item", "x"}, {"text", "new"}}, "new"},
    };
    for (const auto& e : edits) EXPECT_EQ(apply_text_edit(e.tool, "aaa\nline two", e.args), e.result) << e.args.dump();
    // A missing text is an error and is not taken as an empty document, which would wipe the
    // content. An unknown place such as "middle" is refused and does not fall back to the end.
    EXPECT_EQ(apply_text_edit("write_document", "a", {{"item", "x"}}).error().kind, mcp_server::AgentErrorKind::invalid_input);
    EXPECT_EQ(apply_text_edit("insert_text", "a", {{"item", "x"}, {"text", "b"}, {"at", "middle"}}).error().kind,
              mcp_server::AgentErrorKind::invalid_input);
}

TEST_F(GateTest, LevelsAndClasses) {
    // Read only: reads run, changes are refused with the level and the levels that allow them.
    json read = tool("read_document", {{"item", doc_path()}});
    ASSERT_TRUE(read.contains("ok")) << read.dump();
    EXPECT_EQ(read["ok"]["totalChars"], 0);
    // The call lacks the expected_hash this write would need, yet the answer is about permission:
    // the level is checked before the arguments reach the tool's own checks.
    json refused = tool("write_document", {{"item", doc_path()}, {"text", "x"}});
    EXPECT_EQ(refused, json::parse(R"({"error":{"kind":"permission_required","message":"This project is read_only for agents. The writer can allow changes in Vantrel (the agent indicator, or Settings \u2192 MCP): Ask, or Allow edits.","data":{"level":"read_only","required":["ask","allow_edits"]}}})"));
    // For run_command the command decides what level is needed. This one changes content and is
    // refused here, while InterfaceToolsAskTheMainWindow runs "view.toggleSearch" at the same
    // level. Command ids are case-sensitive, and an unknown one is reported as such, not as a
    // missing permission.
    EXPECT_EQ(tool("run_command", {{"command", "editor.bold"}})["error"]["kind"], "permission_required");
    EXPECT_EQ(tool("run_command", {{"command", "Editor.bold"}}),
              json::parse(R"({"error":{"kind":"invalid_input","message":"unknown command Editor.bold; see list_commands"}})"));
    json commands = tool("list_commands")["ok"]["commands"];
    // Pins the size of the command list, the place of one entry and the number of commands that
    // change content. Adding, moving or reclassifying a command means updating these numbers,
    // which makes the permission class of a new command a deliberate choice.
    ASSERT_EQ(commands.size(), 54u);
    EXPECT_EQ(commands[42], json({{"changesContent", true}, {"description", "Toggle bold on the selection"}, {"id", "editor.bold"}}));
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](const json& c) { return c["changesContent"] == true; }), 19);

    // Allow edits: no question; a snapshot of the document first, named in the log line.
    set_level("allow_edits");
    // The hash from the first read is still valid here, because the refused calls since then have
    // written nothing.
    std::string hash = read["ok"]["hash"];
    json missing_hash = tool("write_document", {{"item", doc_path()}, {"text", "Once upon a time."}});
    EXPECT_EQ(missing_hash["error"]["message"],
              "expected_hash (from read_document) is required for a document not open in an editor");
    // A wrong hash is refused and the answer carries the current one, here equal to the hash of
    // the first read, which also shows that the document has not changed.
    json stale = tool("write_document", {{"item", doc_path()}, {"text", "x"}, {"expected_hash", "0000"}});
    EXPECT_EQ(stale["error"]["kind"], "stale");
    EXPECT_EQ(stale["error"]["data"], json({{"current_hash", hash}}));
    json written = tool("write_document", {{"item", doc_path()}, {"text", "Once upon a time."}, {"expected_hash", hash}});
    ASSERT_TRUE(written.contains("ok")) << written.dump();
    EXPECT_EQ(written["ok"]["appliedInEditor"], false);
    EXPECT_EQ(body_on_disk(), "Once upon a time.\n");
    EXPECT_TRUE(events("agent-confirm-request").empty());
    auto log = activity();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].tool, "write_document");
    EXPECT_EQ(log[0].outcome, "ok");
    // The flag tells whether the writer approved this change. At this level nobody is asked, so it
    // stays false although the change was made.
    EXPECT_FALSE(log[0].confirmed);
    ASSERT_TRUE(log[0].snapshot_id && log[0].node_ulid);
    EXPECT_EQ(*log[0].node_ulid, chapter["ulid"]);
    auto snaps = snapshot_service::list_node_snapshots(root, chapter["ulid"].get<std::string>());
    // Looked up by the id in the log entry and not by position, since a save may add an automatic
    // snapshot of its own.
    auto taken = std::find_if(snaps.begin(), snaps.end(), [&](const auto& s) { return s.id == *log[0].snapshot_id; });
    ASSERT_NE(taken, snaps.end());
    EXPECT_EQ(taken->kind, snapshot_service::SnapshotKind::PreRollback);
    EXPECT_EQ(taken->label, "Before Claude Code edit");
    // The snapshot must lack the new sentence: it was taken before the write, so going back to it
    // undoes the change.
    EXPECT_EQ(snapshot_service::read_snapshot_body(root, taken->id).find("Once upon"), std::string::npos);

    // No hash is needed here, because the passage itself ties the edit to the current text: it has
    // to occur exactly once. Replacing "time" gives "Once upon a midnight."
    json replaced = tool("replace_text", {{"item", doc_path()}, {"find", "time"}, {"replace", "midnight"}});
    ASSERT_TRUE(replaced.contains("ok")) << replaced.dump();
    EXPECT_EQ(body_on_disk(), "Once upon a midnight.\n");
    // The letter "n" occurs three times, in "Once", "upon" and "midnight", so the call is
    // ambiguous. None of them is replaced, as the unchanged body shows.
    EXPECT_EQ(tool("replace_text", {{"item", doc_path()}, {"find", "n"}, {"replace", "N"}})["error"]["kind"], "ambiguous");
    EXPECT_EQ(body_on_disk(), "Once upon a midnight.\n");
    EXPECT_EQ(tool("insert_text", {{"item", part["disk_path"]}, {"text", "x"}})["error"]["message"],
              "\"" + part["disk_path"].get<std::string>() + "\" is a folder, not a document.");

    // Binder changes through the binder's operations; a trash names the item for its undo.
    json created = tool("create_item", {{"title", "Two"}, {"parent", part["disk_path"]}, {"text", "Second."}});
    ASSERT_TRUE(created.contains("ok")) << created.dump();
    EXPECT_EQ(created["ok"]["kind"], "document");
    EXPECT_EQ(json::parse(call("read_document_cmd", {{"path", created["ok"]["path"]}}).value.dump())["body"], "Second.\n");
    EXPECT_EQ(tool("create_item", {{"title", "Three"}, {"parent", created["ok"]["id"]}})["error"]["message"],
              "parent must be a folder");
    json trashed = tool("trash_item", {{"item", created["ok"]["path"]}});
    ASSERT_TRUE(trashed.contains("ok")) << trashed.dump();
    log = activity();
    EXPECT_EQ(log[0].tool, "trash_item");
    // A trashed item has no snapshot in its log entry. The node's id is enough to undo it, because
    // undoing means restoring the item from the Trash.
    EXPECT_EQ(log[0].node_ulid, created["ok"]["id"].get<std::string>());
    EXPECT_FALSE(log[0].snapshot_id);
    // Restored by id, since trashing moved the file away from the path the item was created with.
    EXPECT_TRUE(tool("restore_item", {{"item", created["ok"]["id"]}}).contains("ok"));
    json renamed = tool("rename_item", {{"item", doc_path()}, {"title", "First"}});
    ASSERT_TRUE(renamed.contains("ok")) << renamed.dump();
    EXPECT_EQ(renamed["ok"]["title"], "First");

    // The activity panel's list and its undo.
    json listed = call("agent_list_activity", {{"limit", 3}}).value;
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["tool"], "rename_item");
    EXPECT_EQ(listed[2]["tool"], "trash_item");
    EXPECT_EQ(call("agent_list_activity", {{"limit", 0}}).value, json::array());
    EXPECT_FALSE(call("agent_list_activity", {{"limit", -1}}).ok);
    // The agent has already restored the item, so the writer trashes it once more; otherwise the
    // undo below would have nothing to bring back.
    ASSERT_TRUE(call("trash_node", {{"ulid", created["ok"]["id"]}}).ok);
    EXPECT_EQ(call("agent_revert_activity", {{"tool", "trash_item"}, {"nodeUlid", listed[2]["node_ulid"]}}).value, nullptr);
    // Both the binder record and the file are checked, since a restore has to bring back the two
    // together.
    json back = call("list_binder").value;
    EXPECT_TRUE(std::any_of(back.begin(), back.end(), [&](const json& n) {
        return n["ulid"] == created["ok"]["id"] && n["trashed"] == false && fs::exists(root / n["disk_path"].get<std::string>());
    })) << back.dump();
    // The tool name is matched exactly. "Trash_item" is not taken as a trash, so the undo looks
    // for a snapshot, finds none given and refuses.
    EXPECT_EQ(call("agent_revert_activity", {{"tool", "Trash_item"}, {"nodeUlid", created["ok"]["id"]}}).value,
              json({{"kind", "invalid_input"}, {"message", "this action has no snapshot to restore"}}));
    auto writes = activity();
    auto replace = std::find_if(writes.begin(), writes.end(), [](const auto& e) { return e.tool == "replace_text" && e.outcome == "ok"; });
    ASSERT_NE(replace, writes.end());
    // Counted before the undo, so that notices of the earlier writes are skipped when those of the
    // undo are counted.
    std::size_t changed_before = events("document-changed").size();
    // The snapshot taken before the replacement holds "Once upon a time.". The document has been
    // renamed since then, so the undo has to find it by its node id and write to the new path.
    auto reverted = call("agent_revert_activity", {{"tool", "replace_text"}, {"nodeUlid", *replace->node_ulid},
                                                   {"snapshotId", *replace->snapshot_id}});
    ASSERT_TRUE(reverted.ok) << reverted.value.dump();
    json doc = json::parse(call("read_document_cmd", {{"path", renamed["ok"]["path"]}}).value.dump());
    EXPECT_EQ(doc["body"], "Once upon a time.\n");
    // One notice of the restored text for the windows (the watcher may still report earlier moves).
    auto changed = events("document-changed");
    // Notices are matched by path and by the hash of the restored text, so a late report about
    // another state of the file is not counted.
    std::string restored_hash = doc["content_hash"];
    EXPECT_EQ(std::count_if(changed.begin() + changed_before, changed.end(),
                            [&](const json& e) { return e["path"] == renamed["ok"]["path"] && e["new_hash"] == restored_hash; }),
              1);
}

TEST_F(GateTest, AskShowsTheChangeAndWaitsForTheWriter) {
    // The starting text is written without asking, so no confirmation is raised yet and the first
    // request event of the test belongs to the call under test.
    set_level("allow_edits");
    std::string hash = tool("read_document", {{"item", doc_path()}})["ok"]["hash"];
    ASSERT_TRUE(tool("write_document", {{"item", doc_path()}, {"text", "The cat sat."}, {"expected_hash", hash}}).contains("ok"));
    set_level("ask");

    // Approved from the main window after a refused answer from another window.
    auto approved = tool_async("replace_text", {{"item", doc_path()}, {"find", "cat"}, {"replace", "dog"}});
    json request = wait_event("agent-confirm-request");
    EXPECT_EQ(pending(), 1u);
    std::vector<std::string> keys;
    for (auto it = request.begin(); it != request.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(request["id"].get<std::string>().size(), 16u);
    EXPECT_EQ(request["client"], "Claude Code");
    EXPECT_EQ(request["description"], "Replace a passage in \"One\"");
    EXPECT_EQ(request["target"], doc_path());
    EXPECT_EQ(request["before"], "The cat sat.\n");
    EXPECT_EQ(request["after"], "The dog sat.\n");
    // The pieces of the diff are gathered per kind and only their first three letters compared, so
    // the test does not depend on how much neighbouring text the diff puts into one piece.
    std::string deleted, inserted;
    for (const auto& op : request["diff"]["ops"]) {
        if (op["op"] == "delete") deleted += op["text"].get<std::string>();
        if (op["op"] == "insert") inserted += op["text"].get<std::string>();
    }
    EXPECT_EQ(deleted.substr(0, 3), "cat");
    EXPECT_EQ(inserted.substr(0, 3), "dog");
    // A reply counts only if it comes from the main window and names a waiting request. The other
    // window and the unknown id get false and leave the request open; the first valid reply closes
    // it, so repeating it gives false again.
    EXPECT_EQ(call("agent_confirm_reply", {{"id", request["id"]}, {"approved", true}}, "doc-1").value, false);
    EXPECT_EQ(call("agent_confirm_reply", {{"id", "0123456789abcdef"}, {"approved", true}}).value, false);
    EXPECT_EQ(call("agent_confirm_reply", {{"id", request["id"]}, {"approved", true}}).value, true);
    EXPECT_TRUE(approved.get().contains("ok"));
    EXPECT_EQ(call("agent_confirm_reply", {{"id", request["id"]}, {"approved", true}}).value, false);  // answered
    EXPECT_EQ(body_on_disk(), "The dog sat.\n");
    auto log = activity();
    EXPECT_TRUE(log[0].confirmed);
    EXPECT_TRUE(log[0].snapshot_id);
    // The closing event tells the window to take down a dialog nobody answered. After a reply none
    // is sent.
    EXPECT_TRUE(events("agent-confirm-closed").empty());
    EXPECT_EQ(pending(), 0u);

    // Declined: nothing written, logged as declined.
    auto declined = tool_async("insert_text", {{"item", doc_path()}, {"text", " The end."}});
    request = wait_event("agent-confirm-request", 2);
    EXPECT_EQ(call("agent_confirm_reply", {{"id", request["id"]}, {"approved", false}}).value, true);
    // The whole answer is compared, so declining must not add data or other wording to it.
    EXPECT_EQ(declined.get(), json::parse(R"({"error":{"kind":"declined","message":"The writer declined this change."}})"));
    EXPECT_EQ(body_on_disk(), "The dog sat.\n");
    log = activity();
    EXPECT_EQ(log[0].outcome, "declined");
    EXPECT_FALSE(log[0].confirmed);

    // The text changed after the writer saw it: the approval does not cover the new text.
    auto outdated = tool_async("insert_text", {{"item", doc_path()}, {"text", " The end."}});
    request = wait_event("agent-confirm-request", 3);
    // The writer saves new text while the dialog is open. The save passes the hash the file has
    // now, so it is accepted, and the text the waiting call was previewed against no longer
    // matches.
    auto saved = call("write_document_cmd",
                      {{"args", {{"path", doc_path()}, {"meta", {{"id", chapter["ulid"]}, {"title", "One"}}},
                                 {"body", "The dog sat down."}, {"expected_hash", hash_on_disk()}}}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    // The approval arrives normally, but the text is compared again before writing. The agent's
    // addition is dropped and the writer's sentence stays as saved.
    call("agent_confirm_reply", {{"id", request["id"]}, {"approved", true}});
    EXPECT_EQ(outdated.get(), json::parse(R"({"error":{"kind":"stale","message":"The document changed since you read it; read it again."}})"));
    EXPECT_EQ(body_on_disk(), "The dog sat down.\n");

    // The permission was lowered while the writer thought: declined, though approved.
    auto lowered = tool_async("trash_item", {{"item", doc_path()}});
    // A move to the Trash changes no text, so the request carries the description and the target
    // while the preview and the diff are null.
    request = wait_event("agent-confirm-request", 4);
    EXPECT_EQ(request["description"], "Move \"One\" to the Trash");
    EXPECT_EQ(request["before"], nullptr);
    EXPECT_EQ(request["diff"], nullptr);
    // The level is lowered before the approval is sent, so the order here is what makes the second
    // check of the permission decide the outcome.
    set_level("read_only");
    call("agent_confirm_reply", {{"id", request["id"]}, {"approved", true}});
    EXPECT_EQ(lowered.get()["error"]["message"], "The project or its permission changed while waiting; nothing was changed.");
    log = activity();
    // The log keeps two facts apart: "confirmed" says that the writer approved, the outcome says
    // what became of the change. Here it was approved and still not carried out.
    EXPECT_EQ(log[0].outcome, "declined");
    EXPECT_TRUE(log[0].confirmed);
    EXPECT_TRUE(fs::exists(root / doc_path()));
}

TEST_F(GateTest, ConfirmationsOneAtATimeAndReleasedWhenUnanswered) {
    set_level("ask");
    // Long enough for the second call to be waiting before the first closes, on a busy machine too.
    ctx().states.mcp.confirm_timeout = 1500ms;
    // The two calls race on threads of their own, so either may be shown first. What follows
    // relies on the ids in the events and not on which tool got the first dialog.
    auto first = tool_async("trash_item", {{"item", doc_path()}});
    auto second = tool_async("rename_item", {{"item", doc_path()}, {"title", "Renamed"}});
    json shown = wait_event("agent-confirm-request");
    for (auto deadline = std::chrono::steady_clock::now() + 5s; pending() < 2 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    // Both calls count as pending although only one request event was sent, and the state event
    // gives the windows the same number.
    EXPECT_EQ(pending(), 2u);
    EXPECT_EQ(events("agent-confirm-request").size(), 1u);  // the second waits for its turn
    EXPECT_EQ(events("agent-state").back()["pendingConfirmations"], 2);
    // Unanswered: each closes after its own time, the second shown only after the first closed.
    json closed = wait_event("agent-confirm-closed");
    // The event that closes the dialog carries nothing but the id of the request it belongs to.
    EXPECT_EQ(closed, json({{"id", shown["id"]}}));
    json next = wait_event("agent-confirm-request", 2);
    EXPECT_NE(next["id"], shown["id"]);
    EXPECT_EQ(first.get()["error"]["kind"], "declined");
    EXPECT_EQ(second.get()["error"]["kind"], "declined");
    // The timed-out request is gone, so a late approval finds nothing to approve and cannot carry
    // out a change the agent was already told was declined.
    EXPECT_EQ(call("agent_confirm_reply", {{"id", shown["id"]}, {"approved", true}}).value, false);  // too late
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(events("agent-state").back()["pendingConfirmations"], 0);

    // An agent that goes away while its change waits releases it at once.
    ctx().states.mcp.confirm_timeout = 60s;
    {
        // The request is sent by hand because http() would wait for the response. Here the client
        // must go out of scope while the call is still open, which closes the connection. With the
        // confirmation time now at a minute, the release has to come from the closed connection
        // and not from the time-out.
        json ep = json::parse(read_file(mcp_server::endpoint_file_path(data)));
        std::string body = json{{"session", session}, {"tool", "trash_item"}, {"args", {{"item", doc_path()}}}}.dump();
        Client c(static_cast<std::uint16_t>(ep["port"].get<int>()));
        c.send("POST /v1/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ep["port"].get<int>()) +
               "\r\nAuthorization: Bearer " + ep["token"].get<std::string>() +
               "\r\nx-vantrel-mcp-protocol: 1\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
        json request = wait_event("agent-confirm-request", 3);
    }  // the connection closes
    // The third closing event: two came from the time-outs above, this one from the lost
    // connection. Its id is compared with that of the third request.
    json gone = wait_event("agent-confirm-closed", 3);
    EXPECT_EQ(gone["id"], events("agent-confirm-request")[2]["id"]);
    // The count is polled, since it may drop shortly after the closing event was sent.
    for (auto deadline = std::chrono::steady_clock::now() + 2s; pending() > 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pending(), 0u);
    EXPECT_TRUE(fs::exists(root / doc_path()));
    // The next change is shown at once.
    auto after = tool_async("trash_item", {{"item", doc_path()}});
    json again = wait_event("agent-confirm-request", 4);
    call("agent_confirm_reply", {{"id", again["id"]}, {"approved", false}});
    EXPECT_EQ(after.get()["error"]["kind"], "declined");
}

// A call whose arguments its tool refuses is answered at once: the writer is never asked to
// approve what cannot run.
TEST_F(GateTest, ArgumentsAreCheckedBeforeTheWriterIsAsked) {
    // At this level any of these calls would bring up a confirmation if its arguments passed, so
    // the empty event list at the end is a real check.
    set_level("ask");
    // No item lies at the path "One", since the document is inside the folder. Calls naming it
    // still complain about the missing field, which shows that the arguments are parsed before the
    // item is looked up. An item that is not a string, such as 7, is treated as missing.
    const struct {
        const char* tool;
        json args;
        const char* message;
    } cases[] = {
        {"update_bible_entry", {{"body", "x"}}, "invalid arguments: missing field `item`"},
        {"rename_item", {{"item", "One"}}, "invalid arguments: missing field `title`"},
        {"create_item", {{"title", 3}}, "invalid arguments: invalid type: integer `3`, expected a string"},
        {"insert_text", {{"text", "x"}}, "item is required"},
        {"replace_text", {{"item", "One"}, {"find", "a"}}, "invalid arguments: missing field `replace`"},
        {"trash_item", {{"item", 7}}, "item is required"},
        {"set_relationships", {{"item", "One"}, {"relationships", {{{"target", "x"}}}}},
         "invalid arguments: missing field `rel_type`"},
    };
    for (const auto& c : cases) {
        json answer = tool(c.tool, c.args);
        EXPECT_EQ(answer["error"], json({{"kind", "invalid_input"}, {"message", c.message}})) << c.tool << answer.dump();
    }
    EXPECT_TRUE(events("agent-confirm-request").empty());
    EXPECT_EQ(pending(), 0u);
}

// A change refused by its own checks (a stale or missing hash, a passage not found, a field the
// entry type lacks) leaves no snapshot; the one that is written leaves one, listed as pre_rollback.
TEST_F(GateTest, OnlyAChangeAboutToBeWrittenIsSnapshotted) {
    set_level("allow_edits");
    // Asks through the agent's own tool each time it is called, so the list reflects the state at
    // that moment.
    auto snaps = [&] { return tool("list_snapshots", {{"item", doc_path()}})["ok"]; };
    std::string hash = tool("read_document", {{"item", doc_path()}})["ok"]["hash"];
    // Four refusals, each by a different check: a wrong hash, no hash, an absent passage and a
    // negative target. If the snapshot were taken before these checks, the list below would not be
    // empty.
    EXPECT_EQ(tool("write_document", {{"item", doc_path()}, {"text", "x"}, {"expected_hash", "0000"}})["error"]["kind"], "stale");
    EXPECT_EQ(tool("write_document", {{"item", doc_path()}, {"text", "x"}})["error"]["kind"], "invalid_input");
    EXPECT_EQ(tool("replace_text", {{"item", doc_path()}, {"find", "absent"}, {"replace", "y"}})["error"]["kind"], "not_found");
    EXPECT_EQ(tool("set_document_metadata", {{"item", doc_path()}, {"target", -1}})["error"]["kind"], "invalid_input");
    EXPECT_EQ(snaps(), json::array());
    // The log entries must not name a snapshot either, as the activity list would otherwise offer
    // an undo for something that was not changed.
    for (const auto& e : activity()) EXPECT_FALSE(e.snapshot_id) << e.tool;

    json written = tool("write_document", {{"item", doc_path()}, {"text", "Once."}, {"expected_hash", hash}});
    ASSERT_TRUE(written.contains("ok")) << written.dump();
    // The save itself may add an automatic snapshot beside the agent's.
    json rows = json::array();
    for (const auto& row : snaps())
        if (row["kind"] != "auto") rows.push_back(row);
    ASSERT_EQ(rows.size(), 1u) << snaps().dump();
    EXPECT_EQ(rows[0]["kind"], "pre_rollback");
    EXPECT_EQ(rows[0]["label"], "Before Claude Code edit");
    auto log = activity();
    auto write = std::find_if(log.begin(), log.end(), [](const auto& e) { return e.tool == "write_document" && e.outcome == "ok"; });
    ASSERT_NE(write, log.end());
    // Ties the log to the list: the id in the entry of the successful write is that of the one
    // snapshot which is not automatic.
    EXPECT_EQ(write->snapshot_id, rows[0]["id"].get<std::string>());

    // Every kind in one word.
    json manual = tool("create_snapshot", {{"item", doc_path()}, {"label", "Mine"}});
    ASSERT_TRUE(manual.contains("ok")) << manual.dump();
    // A set, because the save may or may not have added an automatic snapshot. The two kinds made
    // on purpose must be present, and no word outside the three is accepted.
    std::set<std::string> kinds;
    for (const auto& row : snaps()) kinds.insert(row["kind"].get<std::string>());
    EXPECT_TRUE(kinds.contains("manual") && kinds.contains("pre_rollback")) << snaps().dump();
    for (const auto& kind : kinds) EXPECT_TRUE(kind == "manual" || kind == "auto" || kind == "pre_rollback") << kind;

    json mara = tool("create_bible_entry", {{"entry_type", "Character"}, {"title", "Mara"}});
    ASSERT_TRUE(mara.contains("ok")) << mara.dump();
    // The field name is checked against the entry's type before a snapshot is taken, so the new
    // entry still has none afterwards.
    json refused = tool("update_bible_entry", {{"item", mara["ok"]["relPath"]}, {"fields", {{"nope", 1}}}});
    EXPECT_EQ(refused["error"]["kind"], "invalid_input");
    EXPECT_EQ(tool("list_snapshots", {{"item", mara["ok"]["relPath"]}})["ok"], json::array());
}

// Each queued confirmation shows the document as it is when its dialog comes up, after the
// changes approved before it, and the approval applies to exactly that.
TEST_F(GateTest, AQueuedConfirmationPreviewsTheTextWhenItIsShown) {
    set_level("allow_edits");
    std::string hash = tool("read_document", {{"item", doc_path()}})["ok"]["hash"];
    ASSERT_TRUE(tool("write_document", {{"item", doc_path()}, {"text", "Start."}, {"expected_hash", hash}}).contains("ok"));
    set_level("ask");
    // The second call is started only after the first one's dialog is up, which fixes their order
    // in the queue.
    auto first = tool_async("insert_text", {{"item", doc_path()}, {"text", " One."}, {"after", "Start."}});
    json shown = wait_event("agent-confirm-request");
    auto second = tool_async("insert_text", {{"item", doc_path()}, {"text", " Two."}, {"after", "Start."}});
    ASSERT_TRUE(wait_pending(2));
    EXPECT_EQ(shown["after"], "Start. One.\n");
    call("agent_confirm_reply", {{"id", shown["id"]}, {"approved", true}});
    EXPECT_TRUE(first.get().contains("ok"));

    json next = wait_event("agent-confirm-request", 2);
    // Built when the dialog comes up: " Two." goes behind "Start." in "Start. One.", giving
    // "Start. Two. One.". A preview made when the call was queued would have shown "Start. Two."
    // and the approval would have covered a text that no longer existed.
    EXPECT_EQ(next["before"], "Start. One.\n");
    EXPECT_EQ(next["after"], "Start. Two. One.\n");
    call("agent_confirm_reply", {{"id", next["id"]}, {"approved", true}});
    EXPECT_TRUE(second.get().contains("ok"));
    EXPECT_EQ(body_on_disk(), "Start. Two. One.\n");

    // A queued call that can no longer run when its turn comes is answered without a dialog.
    auto keep = tool_async("trash_item", {{"item", doc_path()}});
    json trash = wait_event("agent-confirm-request", 3);
    auto gone = tool_async("replace_text", {{"item", doc_path()}, {"find", "Two."}, {"replace", "2."}});
    ASSERT_TRUE(wait_pending(2));
    // The rewrite removes "Two.", the passage the queued call wants to replace, so that call has
    // lost its target by the time its turn comes.
    ASSERT_TRUE(call("write_document_cmd",
                     {{"args", {{"path", doc_path()}, {"meta", {{"id", chapter["ulid"]}, {"title", "One"}}},
                                {"body", "Rewritten."}, {"expected_hash", hash_on_disk()}}}}).ok);
    call("agent_confirm_reply", {{"id", trash["id"]}, {"approved", false}});
    EXPECT_EQ(keep.get()["error"]["kind"], "declined");
    EXPECT_EQ(gone.get()["error"]["kind"], "not_found");
    // Still three requests: the queued call was checked again at its turn and answered with
    // not_found before the writer was bothered.
    EXPECT_EQ(events("agent-confirm-request").size(), 3u);
    EXPECT_EQ(pending(), 0u);
}

TEST_F(GateTest, DocumentsHeldByAnEditorGoThroughItsWindow) {
    set_level("allow_edits");
    // Reporting a list of open documents makes this window the holder of them, and the tools then
    // ask it for the text. Each report replaces the window's earlier list, so an empty list later
    // lets go of the document.
    ASSERT_TRUE(call("agent_report_open_documents", {{"paths", {doc_path()}}}, "doc-1").ok);
    auto read = tool_async("read_document", {{"item", doc_path()}, {"limit", 4}});
    json request = wait_event("agent-ui-request");
    EXPECT_EQ(request["op"], "read_document");
    // The limit is not passed on. The window sends the whole text and the application cuts it,
    // which is how the total length can be reported along with the first four characters.
    EXPECT_EQ(request["args"], json({{"path", doc_path()}}));
    // Only the window asked may answer.
    EXPECT_EQ(call("agent_ui_reply", {{"id", request["id"]}, {"result", {{"body", "nope"}}}}, "main").value, false);
    EXPECT_EQ(call("agent_ui_reply", {{"id", request["id"]}, {"result", {{"body", "Typed, not saved: \u00e9\u00e9"}}}}, "doc-1").value,
              true);
    json got = read.get();
    ASSERT_TRUE(got.contains("ok")) << got.dump();
    EXPECT_EQ(got["ok"]["body"], "Type");
    // Lengths count characters, not bytes: 18 before the two accented letters plus those two make
    // 20, while the UTF-8 text takes 22 bytes.
    EXPECT_EQ(got["ok"]["totalChars"], 20);
    EXPECT_EQ(got["ok"]["truncated"], true);
    EXPECT_EQ(got["ok"]["unsavedEdits"], true);

    // An edit reads the editor's text and sets the new one there, with a snapshot of what it held.
    auto edit = tool_async("insert_text", {{"item", doc_path()}, {"text", "!"}});
    std::vector<json> answered;
    // The edit leads to three requests, numbers 2 to 4 of the test, and each must be answered
    // before the next can come. Reads get the editor's text, the last request sets the new one.
    for (int n = 2; n <= 4; ++n) {
        json r = wait_event("agent-ui-request", n);
        answered.push_back(r);
        json result = r["op"] == "read_document" ? json{{"body", "Draft"}} : json(true);
        EXPECT_EQ(call("agent_ui_reply", {{"id", r["id"]}, {"result", result}}, "doc-1").value, true);
    }
    EXPECT_EQ(answered[2]["op"], "set_document_text");
    // The text the edit was made from goes with it, so the window makes only this change.
    EXPECT_EQ(answered[2]["args"], json({{"base", "Draft"}, {"body", "Draft!"}, {"path", doc_path()}}));
    EXPECT_EQ(edit.get(), json({{"ok", {{"appliedInEditor", true}, {"id", chapter["ulid"]}, {"path", doc_path()}}}}));
    auto log = activity();
    ASSERT_TRUE(log[0].snapshot_id);
    // The file is still empty at this point, so "Draft" can only come from the editor: the
    // snapshot keeps what the writer had typed, not what was last saved.
    EXPECT_NE(snapshot_service::read_snapshot_body(root, *log[0].snapshot_id).find("Draft"), std::string::npos);

    // The window's own error reaches the agent whole; a window that never answers times out.
    auto failing = tool_async("read_document", {{"item", doc_path()}});
    request = wait_event("agent-ui-request", 5);
    // An error kind the application does not know makes the reply command fail and leaves the
    // request open, so the valid error on the next line can still answer it.
    EXPECT_FALSE(call("agent_ui_reply", {{"id", request["id"]}, {"error", {{"kind", "nope"}, {"message", "m"}}}}, "doc-1").ok);
    call("agent_ui_reply", {{"id", request["id"]}, {"error", {{"kind", "internal"}, {"message", "editor broke"}, {"data", 7}}}}, "doc-1");
    EXPECT_EQ(failing.get(), json::parse(R"({"error":{"kind":"internal","message":"editor broke","data":7}})"));
    ctx().states.mcp.ui_timeout = 200ms;
    // A second window takes over the document and "doc-1" lets go of it, so the write goes to a
    // window that does not reply. No hash is given, as one is required only for documents no
    // editor holds.
    ASSERT_TRUE(call("agent_report_open_documents", {{"paths", {doc_path()}}}, "closed-window").ok);
    ASSERT_TRUE(call("agent_report_open_documents", {{"paths", json::array()}}, "doc-1").ok);
    EXPECT_EQ(tool("write_document", {{"item", doc_path()}, {"text", "x"}}),
              json::parse(R"({"error":{"kind":"timeout","message":"Vantrel's window did not answer in time"}})"));
    // Requests that were answered and the one that timed out must both have been removed from the
    // table, or late replies would find old entries.
    std::lock_guard lk(ctx().states.mcp.mu);
    EXPECT_TRUE(ctx().states.mcp.ui_replies.empty());
}

// What an agent adds, renames, moves, trashes or restores reaches the windows' binders at once: a
// new node as "binder-node-added" with its record, a change of paths as "binder-reload"; and each
// reaches the agents as the binder's notice.
TEST_F(GateTest, BinderChangesReachTheWindowsAndTheAgents) {
    set_level("allow_edits");
    // Polls the agents' event feed with a GET, which http() cannot send, and returns the addresses
    // of the changed resources. The session goes into the query, since there is no body to carry
    // it.
    auto notices = [&] {
        json ep = json::parse(read_file(mcp_server::endpoint_file_path(data)));
        Client c(static_cast<std::uint16_t>(ep["port"].get<int>()));
        c.send("GET /v1/events?session=" + session + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ep["port"].get<int>()) +
               "\r\nAuthorization: Bearer " + ep["token"].get<std::string>() + "\r\nx-vantrel-mcp-protocol: 1\r\n\r\n");
        json polled = json::parse(c.read(10s).body);
        std::vector<std::string> uris;
        for (const auto& e : polled["events"]) uris.push_back(e["uri"]);
        return uris;
    };
    auto binder_notice = [&] {
        auto uris = notices();
        return std::find(uris.begin(), uris.end(), "vantrel://binder") != uris.end();
    };

    json made = tool("create_item", {{"title", "Two"}, {"parent", part["ulid"]}, {"text", "Second."}});
    ASSERT_TRUE(made.contains("ok")) << made.dump();
    // The event has to carry the whole record, so a window can insert the node without loading the
    // binder again. The fields are compared with the tool's answer and with the parent asked for.
    json added = wait_event("binder-node-added");
    EXPECT_EQ(added["node"]["ulid"], made["ok"]["id"]);
    EXPECT_EQ(added["node"]["kind"], "document");
    EXPECT_EQ(added["node"]["title"], "Two");
    EXPECT_EQ(added["node"]["parent_ulid"], part["ulid"]);
    EXPECT_EQ(added["node"]["disk_path"], made["ok"]["path"]);
    EXPECT_EQ(added["node"]["scope"], "manuscript");
    EXPECT_EQ(added["node"]["trashed"], false);
    EXPECT_TRUE(binder_notice());
    json folder = tool("create_item", {{"title", "Act Two"}, {"folder", true}});
    ASSERT_TRUE(folder.contains("ok")) << folder.dump();
    // The new folder is last in the binder's list, and the event must carry the same record as
    // that list. The list goes through text so that both sides compare without regard to key
    // order.
    EXPECT_EQ(wait_event("binder-node-added", 2)["node"], json::parse(call("list_binder").value.dump()).back());
    EXPECT_TRUE(binder_notice());

    // The order matters: the move needs the folder made above, and the restore needs the item to
    // be in the Trash. The item is named by id because each of these steps may change its path.
    const std::pair<const char*, json> changes[] = {
        {"rename_item", {{"item", made["ok"]["id"]}, {"title", "Second"}}},
        {"move_item", {{"item", made["ok"]["id"]}, {"parent", folder["ok"]["id"]}}},
        {"trash_item", {{"item", made["ok"]["id"]}}},
        {"restore_item", {{"item", made["ok"]["id"]}}},
    };
    std::size_t n = 0;
    for (const auto& [name, args] : changes) {
        json answer = tool(name, args);
        ASSERT_TRUE(answer.contains("ok")) << name << " " << answer.dump();
        // Each change must add one more reload event, so n follows the count. The event has no
        // payload: the window loads the binder again and is not told what moved.
        EXPECT_EQ(wait_event("binder-reload", ++n), nullptr) << name;
        EXPECT_TRUE(binder_notice()) << name;
    }
    // A refused change announces nothing.
    EXPECT_EQ(tool("rename_item", {{"item", "Nowhere.md"}, {"title", "X"}})["error"]["kind"], "not_found");
    EXPECT_EQ(events("binder-reload").size(), n);
    EXPECT_EQ(events("binder-node-added").size(), 2u);
}

TEST_F(GateTest, AClosedWindowHoldsNothingAndEndsTheRequestsWaitingForIt) {
    set_level("allow_edits");
    // No document exists at this path. It is only reported as open by the second window, to show
    // that closing the first leaves the other's entry alone.
    const std::string other = "Part/Two.md";
    ASSERT_TRUE(call("agent_report_open_documents", {{"paths", {doc_path()}}}, "popup-1").ok);
    ASSERT_TRUE(call("agent_report_open_documents", {{"paths", {other}}}, "popup-2").ok);
    // The window closes while a read waits for its answer: the read takes the file at once (the
    // window saved before it went) instead of waiting out the time-out.
    auto read = tool_async("read_document", {{"item", doc_path()}});
    json request = wait_event("agent-ui-request");
    // Called while the read is waiting for this window's reply, which releases the read and drops
    // the window's documents from the table.
    agent_host::window_closed(ctx(), "popup-1");
    json got = read.get();
    ASSERT_TRUE(got.contains("ok")) << got.dump();
    EXPECT_EQ(got["ok"]["body"], body_on_disk());
    EXPECT_EQ(got["ok"]["unsavedEdits"], false);
    // The request ended with the window, so a reply that comes afterwards is not accepted and
    // cannot alter an answer already given.
    EXPECT_EQ(call("agent_ui_reply", {{"id", request["id"]}, {"result", {{"body", "late"}}}}, "popup-1").value, false);

    // Later changes go to the file, asking no window.
    json wrote = tool("write_document",
                      {{"item", doc_path()}, {"text", "Written with the window gone."}, {"expected_hash", hash_on_disk()}});
    ASSERT_TRUE(wrote.contains("ok")) << wrote.dump();
    EXPECT_EQ(body_on_disk(), "Written with the window gone.\n");
    EXPECT_EQ(events("agent-ui-request").size(), 1u);
    std::lock_guard lk(ctx().states.mcp.mu);
    // Only the second window's entry is left, compared as a whole, so a leftover empty list for
    // the closed window would fail too.
    EXPECT_EQ(ctx().states.mcp.open_documents, (std::map<std::string, std::vector<std::string>>{{"popup-2", {other}}}));
    EXPECT_TRUE(ctx().states.mcp.ui_replies.empty());
}

TEST_F(GateTest, ReadToolsAnswerFromTheProjectsOwnOperations) {
    set_level("allow_edits");
    // The text is written first and the level then lowered, so everything below also shows that
    // the reading tools work at the lowest level.
    std::string hash = tool("read_document", {{"item", doc_path()}})["ok"]["hash"];
    ASSERT_TRUE(tool("write_document", {{"item", doc_path()}, {"text", "The lighthouse keeper slept."}, {"expected_hash", hash}})
                    .contains("ok"));
    set_level("read_only");

    json hits = tool("search", {{"query", "lighthouse"}});
    ASSERT_TRUE(hits.contains("ok")) << hits.dump();
    ASSERT_EQ(hits["ok"].size(), 1u) << hits.dump();
    EXPECT_EQ(hits["ok"][0]["ulid"], chapter["ulid"]);
    EXPECT_NE(hits["ok"][0]["snippet"].get<std::string>().find("lighthouse"), std::string::npos) << hits.dump();
    // A limit of 0 and a blank query are valid and find nothing. A folder that does not exist and
    // a missing query are errors, so an agent can tell a mistake from an empty result.
    EXPECT_EQ(tool("search", {{"query", "lighthouse"}, {"limit", 0}})["ok"], json::array());
    EXPECT_EQ(tool("search", {{"query", "   "}})["ok"], json::array());
    EXPECT_EQ(tool("search", {{"query", "x"}, {"folder", "Nowhere"}})["error"]["kind"], "not_found");
    EXPECT_EQ(tool("search", {{"limit", 3}})["error"]["kind"], "invalid_input");

    // The compile preview, cut by characters.
    json preview = tool("compile_preview", {{"limit", 5}});
    ASSERT_TRUE(preview.contains("ok")) << preview.dump();
    EXPECT_EQ(preview["ok"]["truncated"], true);
    // size() counts bytes, which equals characters here because the text is plain ASCII. The same
    // holds for the comparison with the total length below.
    EXPECT_EQ(preview["ok"]["text"].get<std::string>().size(), 5u);
    json whole = tool("compile_preview");
    EXPECT_EQ(whole["ok"]["truncated"], false);
    EXPECT_NE(whole["ok"]["text"].get<std::string>().find("lighthouse keeper"), std::string::npos) << whole.dump();
    EXPECT_EQ(whole["ok"]["totalChars"], whole["ok"]["text"].get<std::string>().size());

    json stats = tool("get_statistics");
    ASSERT_TRUE(stats.contains("ok")) << stats.dump();
    // The project holds a folder and a document, and only the document counts.
    EXPECT_EQ(stats["ok"]["documentCount"], 1);

    // The write above left its snapshot of the empty document.
    json snaps = tool("list_snapshots", {{"item", doc_path()}});
    ASSERT_TRUE(snaps.contains("ok")) << snaps.dump();
    auto before = std::find_if(snaps["ok"].begin(), snaps["ok"].end(),
                               [](const json& s) { return s["label"] == "Before Claude Code edit"; });
    ASSERT_NE(before, snaps["ok"].end()) << snaps.dump();
    std::string id = (*before)["id"];
    EXPECT_EQ(tool("read_snapshot", {{"snapshot_id", id}})["ok"]["text"].get<std::string>().find("lighthouse"), std::string::npos);
    // The comparison runs from the snapshot to the current text, so words written since then
    // appear as insertions. The other way round they would be deletions.
    json compared = tool("compare_snapshot", {{"snapshot_id", id}, {"item", doc_path()}});
    ASSERT_TRUE(compared.contains("ok")) << compared.dump();
    std::string inserted;
    for (const auto& op : compared["ok"]["ops"])
        if (op["op"] == "insert") inserted += op["text"].get<std::string>();
    EXPECT_NE(inserted.find("lighthouse"), std::string::npos);
    // Another snapshot beats the item, which is then not even looked up.
    EXPECT_TRUE(tool("compare_snapshot", {{"snapshot_id", id}, {"other_snapshot_id", id}, {"item", "Nowhere"}}).contains("ok"));
    EXPECT_EQ(tool("compare_snapshot", {{"snapshot_id", id}})["error"]["message"],
              "give other_snapshot_id, or item to compare with the current text");
    EXPECT_EQ(tool("read_snapshot", {{"snapshot_id", "nope"}})["error"]["kind"], "internal");
    // A folder has no text and so no snapshots; asking for them gives an empty list and not an
    // error.
    EXPECT_EQ(tool("list_snapshots", {{"item", part["ulid"]}})["ok"], json::array());
    EXPECT_EQ(tool("list_comments", {{"item", doc_path()}})["ok"], json::array());
    // An array in place of the argument object is handled like an object without fields, so the
    // answer names the missing item.
    EXPECT_EQ(tool("list_comments", json::array())["error"]["message"], "item is required");

    // The story bible: its types, its entries, one entry with its relationships and backlinks.
    auto entry = call("create_story_entry_cmd", {{"args", {{"entryType", "Character"}, {"title", "Mara"}}}});
    ASSERT_TRUE(entry.ok) << entry.value.dump();
    json types = tool("list_bible_entry_types");
    ASSERT_TRUE(types.contains("ok")) << types.dump();
    EXPECT_TRUE(std::any_of(types["ok"].begin(), types["ok"].end(), [](const json& t) { return t["entryType"] == "Character"; }));
    // The type filter ignores letter case: "CHARACTER" finds the entry made as "Character". A type
    // without entries gives an empty list.
    json entries = tool("list_bible_entries", {{"entry_type", "CHARACTER"}});
    ASSERT_TRUE(entries.contains("ok")) << entries.dump();
    ASSERT_EQ(entries["ok"].size(), 1u) << entries.dump();
    EXPECT_EQ(entries["ok"][0]["title"], "Mara");
    EXPECT_EQ(tool("list_bible_entries", {{"entry_type", "place"}})["ok"], json::array());
    json read = tool("read_bible_entry", {{"item", entry.value["ulid"]}});
    ASSERT_TRUE(read.contains("ok")) << read.dump();
    EXPECT_EQ(read["ok"]["id"], entry.value["ulid"]);
    EXPECT_EQ(read["ok"]["path"], entry.value["relPath"]);
    EXPECT_EQ(read["ok"]["entry"]["title"], "Mara");
    EXPECT_EQ(read["ok"]["relationships"], json::array());
    EXPECT_EQ(tool("get_backlinks", {{"item", entry.value["relPath"]}})["ok"], json::array());
    EXPECT_EQ(tool("read_bible_entry", {{"item", "StoryBible/Nobody.md"}})["error"]["kind"], "not_found");
    // A document outside the story bible is refused by the story bible's own rule.
    json outside = tool("read_bible_entry", {{"item", doc_path()}});
    EXPECT_EQ(outside["error"]["kind"], "invalid_input") << outside.dump();
    EXPECT_EQ(outside["error"]["message"], "path is not inside StoryBible/: " + doc_path()) << outside.dump();
}

TEST_F(GateTest, StoryBibleAndCommentChanges) {
    set_level("allow_edits");
    json mara = tool("create_bible_entry", {{"entry_type", "Character"}, {"title", "Mara"}});
    ASSERT_TRUE(mara.contains("ok")) << mara.dump();
    json ada = tool("create_bible_entry", {{"entry_type", "Character"}, {"title", "Ada"}});
    ASSERT_TRUE(ada.contains("ok")) << ada.dump();
    // The folder given exists but belongs to the manuscript, so this is a refusal of the kind of
    // folder and not a failed lookup.
    EXPECT_EQ(tool("create_bible_entry", {{"entry_type", "Character"}, {"title", "X"}, {"parent", part["disk_path"]}})["error"]["message"],
              "parent must be a Story Bible folder");

    // All or nothing: one target that does not resolve writes nothing.
    json bad = tool("set_relationships", {{"item", mara["ok"]["ulid"]},
                                          {"relationships", {{{"target", ada["ok"]["ulid"]}, {"rel_type", "friendship"}},
                                                             {{"target", "StoryBible/Nobody.md"}, {"rel_type", "enemy"}}}}});
    EXPECT_EQ(bad["error"]["kind"], "not_found");
    EXPECT_EQ(tool("read_bible_entry", {{"item", mara["ok"]["ulid"]}})["ok"]["relationships"], json::array());
    // The target is given by path here, and the stored relationship names it by id, as the check
    // of "toUlid" shows. A later rename therefore does not break the link.
    json set = tool("set_relationships", {{"item", mara["ok"]["ulid"]},
                                          {"relationships", {{{"target", ada["ok"]["relPath"]}, {"rel_type", "friendship"},
                                                              {"forward_label", "friend of"}}}}});
    ASSERT_TRUE(set.contains("ok")) << set.dump();
    json rels = tool("read_bible_entry", {{"item", mara["ok"]["ulid"]}})["ok"]["relationships"];
    ASSERT_EQ(rels.size(), 1u) << rels.dump();
    EXPECT_EQ(rels[0]["toUlid"], ada["ok"]["ulid"]);
    EXPECT_EQ(rels[0]["relType"], "friendship");
    // The change was snapshotted first, as any change to an entry's file.
    auto log = activity();
    auto changed = std::find_if(log.begin(), log.end(), [](const auto& e) { return e.tool == "set_relationships" && e.outcome == "ok"; });
    ASSERT_NE(changed, log.end());
    EXPECT_TRUE(changed->snapshot_id);

    // A reply joins the comment's thread under the agent's name and tells the windows.
    ASSERT_TRUE(call("create_comment_cmd", {{"nodeUlid", chapter["ulid"]}, {"commentId", "c1"}, {"quote", "q"}, {"text", "Why?"},
                                            {"author", "Writer"}, {"at", "2026-01-01T00:00:00Z"}})
                    .ok);
    json reply = tool("reply_comment", {{"item", doc_path()}, {"comment_id", "c1"}, {"text", "Because."}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    // The new message is the last of the thread and is signed with the name of the session's
    // client; the call has no author argument.
    EXPECT_EQ(reply["ok"]["thread"].back()["author"], "Claude Code");
    EXPECT_EQ(reply["ok"]["thread"].back()["text"], "Because.");
    EXPECT_EQ(events("comments-changed").back(), json({{"path", doc_path()}}));
    EXPECT_EQ(tool("reply_comment", {{"item", doc_path()}, {"comment_id", "nope"}, {"text", "x"}})["error"],
              json({{"kind", "not_found"}, {"message", "Comment not found: nope"}}));
}

TEST_F(GateTest, BibleEntryUpdates) {
    set_level("allow_edits");
    json mara = tool("create_bible_entry", {{"entry_type", "Character"}, {"title", "Mara"}});
    ASSERT_TRUE(mara.contains("ok")) << mara.dump();
    std::string path = mara["ok"]["relPath"];
    // Reads the entry again on each call, so comparisons see the saved file and not an earlier
    // copy.
    auto entry = [&] { return tool("read_bible_entry", {{"item", path}})["ok"]["entry"]; };

    // Title, synopsis, tags, a field, a field inside a group, and the body, in one change.
    json done = tool("update_bible_entry", {{"item", path},
                                            {"title", "Mara Quill"},
                                            {"synopsis", "A thief."},
                                            {"tags", {"lead", "north"}},
                                            {"fields", {{"role", "protagonist"}, {"ghost", {{"year", 3}}}}},
                                            {"body", "She steals maps.\n"}});
    ASSERT_TRUE(done.contains("ok")) << done.dump();
    json e = entry();
    // The answer's hash is that of the file after the change, so the agent holds a current hash
    // without another read.
    EXPECT_EQ(done["ok"], json({{"hash", e["content_hash"]}, {"id", mara["ok"]["ulid"]}, {"path", path}}));
    EXPECT_EQ(e["title"], "Mara Quill");
    EXPECT_EQ(e["synopsis"], "A thief.");
    EXPECT_EQ(e["body"], "She steals maps.\n");
    EXPECT_EQ(e["extra"]["tags"], json({"lead", "north"}));
    EXPECT_EQ(e["extra"]["role"], "protagonist");
    EXPECT_EQ(e["extra"]["ghost"], json({{"year", 3}}));
    EXPECT_EQ(e["extra"]["type"], "Character");

    // Refusals write nothing: the smallest unknown key is named.
    json refused = tool("update_bible_entry", {{"item", path}, {"title", "Lost"}, {"fields", {{"zeta", 1}, {"alpha", 2}, {"role", "x"}}}});
    EXPECT_EQ(refused["error"], json({{"kind", "invalid_input"},
                                      {"message", "\"alpha\" is not a field of Character entries; see list_bible_entry_types"}}));
    EXPECT_EQ(entry()["content_hash"], e["content_hash"]);

    // An empty synopsis removes it; an empty fields object changes nothing and needs no known type;
    // what is not given stays.
    json cleared = tool("update_bible_entry", {{"item", path}, {"synopsis", ""}, {"fields", json::object()}});
    ASSERT_TRUE(cleared.contains("ok")) << cleared.dump();
    e = entry();
    EXPECT_TRUE(e["synopsis"].is_null()) << e.dump();
    EXPECT_EQ(e["title"], "Mara Quill");
    EXPECT_EQ(e["body"], "She steals maps.\n");
    EXPECT_EQ(e["extra"]["role"], "protagonist");
    // A document that is no entry has no type to check fields against.
    EXPECT_EQ(tool("update_bible_entry", {{"item", doc_path()}, {"fields", {{"role", "x"}}}})["error"],
              json({{"kind", "invalid_input"}, {"message", "unknown entry type "}}));
    auto log = activity();
    auto changed = std::find_if(log.begin(), log.end(), [](const auto& a) { return a.tool == "update_bible_entry" && a.outcome == "ok"; });
    ASSERT_NE(changed, log.end());
    EXPECT_TRUE(changed->snapshot_id);

    // A window holding the entry is told to reload it; its failure to do so does not undo the change.
    ASSERT_TRUE(call("agent_report_open_documents", {{"paths", {path}}}, "doc-1").ok);
    auto update = tool_async("update_bible_entry", {{"item", path}, {"title", "Mara Q."}});
    json reload;
    // The change sends the window several requests, and an unanswered one would hold up the call.
    // The loop answers whatever comes with the entry's body until the reload arrives, which gets
    // an error. A null from wait_event means that the wait timed out, and the loop has to stop
    // there.
    for (std::size_t n = 1; reload.is_null(); ++n) {
        json r = wait_event("agent-ui-request", n);
        if (r.is_null()) break;
        if (r["op"] == "reload_entry") {
            reload = r;
            call("agent_ui_reply", {{"id", r["id"]}, {"error", {{"kind", "internal"}, {"message", "no editor"}}}}, "doc-1");
        } else {
            call("agent_ui_reply", {{"id", r["id"]}, {"result", {{"body", "She steals maps.\n"}}}}, "doc-1");
        }
    }
    EXPECT_EQ(reload["args"], json({{"path", path}}));
    json after = update.get();
    ASSERT_TRUE(after.contains("ok")) << after.dump();
    // The new title is in the file although the reload failed: by the time the window is told, the
    // change is already written.
    EXPECT_EQ(entry()["title"], "Mara Q.");
}

// A window holding a story-bible entry in its editor, as the tests play it: the editor's text is
// `typed` until it saves it through the entry's own save; every request it gets is recorded with
// what the file held at that moment.
struct EntryWindow {
    GateTest& t;
    std::string label;
    std::string path;
    std::string typed;
    // Steers the reply to a save request: ok true makes the window really save, ok false says that
    // it could not, and an "error" member is passed on as the window's error.
    json save_answer = {{"ok", true}};
    // The operations asked of the window, in order of arrival. Tests clear this between steps to
    // check one call's sequence.
    std::vector<std::string> ops;
    std::vector<json> files_at;  // the entry's file as each request found it
    // Position of the first request event not yet handled. The sink keeps old events, so this must
    // survive from one answer_until() to the next, or earlier requests would be answered again.
    std::size_t seen = 0;

    json entry_on_disk() { return json::parse(t.call("read_story_entry_cmd", {{"path", path}}).value.dump()); }
    // Plays the window on the calling thread until the agent's call has finished. It looks for new
    // requests every 2 ms, because the call cannot end while one of them is unanswered.
    void answer_until(std::future<json>& pending) {
        while (pending.wait_for(2ms) != std::future_status::ready) {
            auto requests = t.events("agent-ui-request");
            for (; seen < requests.size(); ++seen) {
                const json& r = requests[seen];
                ops.push_back(r["op"]);
                // The file is read before the request is acted on, so the record shows what the
                // file held when the request came, even for a save that changes it a moment later.
                json file = entry_on_disk();
                files_at.push_back(file);
                // The default reply suits a reload; reads and saves replace it below.
                json reply = {{"id", r["id"]}, {"result", {{"ok", true}}}};
                if (r["op"] == "read_document") reply["result"] = {{"body", typed}, {"dirty", true}};
                if (r["op"] == "save_document") {
                    if (save_answer.contains("ok") && save_answer["ok"] == true) {
                        // Saves the typed body with the title, synopsis and extra fields the file
                        // already has, so the save changes nothing but the text. It is finished
                        // before the reply goes out, as the agent's change continues on the saved
                        // file once the reply arrives.
                        json meta = {{"id", file["ulid"]}, {"title", file["title"]}, {"synopsis", file["synopsis"]}, {"extra", file["extra"]}};
                        auto saved = t.call("write_document_cmd", {{"args", {{"path", path}, {"meta", meta}, {"body", typed},
                                                                             {"expected_hash", file["content_hash"]}}}});
                        EXPECT_TRUE(saved.ok) << saved.value.dump();
                    }
                    // A reply carries either a result or an error, so the default result is
                    // removed before one of them is set.
                    reply.erase("result");
                    if (save_answer.contains("error")) reply["error"] = save_answer["error"];
                    else reply["result"] = save_answer;
                }
                t.call("agent_ui_reply", reply, label);
            }
        }
    }
};

TEST_F(GateTest, BibleEntriesHeldByAnEditorKeepTheWritersText) {
    set_level("allow_edits");
    json mara = tool("create_bible_entry", {{"entry_type", "Character"}, {"title", "Mara"}});
    ASSERT_TRUE(mara.contains("ok")) << mara.dump();
    json ada = tool("create_bible_entry", {{"entry_type", "Character"}, {"title", "Ada"}});
    ASSERT_TRUE(ada.contains("ok")) << ada.dump();
    std::string path = mara["ok"]["relPath"];
    ASSERT_TRUE(call("agent_report_open_documents", {{"paths", {path}}}, "main").ok);
    EntryWindow window{*this, "main", path, "Mara keeps lighthouses.\n"};

    // The writer's unsaved text is saved before the agent's change, which lands on top of it (the
    // snapshot reads the editor once the change is about to be written); the editor reads the
    // entry again once the file holds both.
    auto update = tool_async("update_bible_entry", {{"item", path}, {"synopsis", "A keeper."}});
    window.answer_until(update);
    json done = update.get();
    ASSERT_TRUE(done.contains("ok")) << done.dump();
    // The order is the point: saving after the change would overwrite it with the older entry, and
    // reloading before it would show the editor a file without it.
    EXPECT_EQ(window.ops, (std::vector<std::string>{"save_document", "read_document", "reload_entry"}));
    json file = window.entry_on_disk();
    EXPECT_EQ(file["body"], "Mara keeps lighthouses.\n");
    EXPECT_EQ(file["synopsis"], "A keeper.");
    EXPECT_EQ(file["extra"]["type"], "Character");
    EXPECT_EQ(done["ok"]["hash"], file["content_hash"]);
    // Request number three is the reload. The file it found equals the final one, so the editor
    // cannot pick up a half-done state.
    EXPECT_EQ(window.files_at[2], file);  // the reload found the change written
    // The snapshot before the change holds what the editor showed.
    auto log = activity();
    ASSERT_TRUE(log[0].snapshot_id);
    EXPECT_NE(snapshot_service::read_snapshot_body(root, *log[0].snapshot_id).find("Mara keeps lighthouses."), std::string::npos);

    // A relationship change rewrites the entry's file too: the same save first, reload after.
    window.ops.clear();
    window.typed = "Mara keeps two lighthouses.\n";
    auto related = tool_async("set_relationships", {{"item", path}, {"relationships", {{{"target", ada["ok"]["ulid"]}, {"rel_type", "friendship"}}}}});
    window.answer_until(related);
    ASSERT_TRUE(related.get().contains("ok"));
    EXPECT_EQ(window.ops, (std::vector<std::string>{"save_document", "read_document", "reload_entry"}));
    file = window.entry_on_disk();
    EXPECT_EQ(file["body"], "Mara keeps two lighthouses.\n");
    EXPECT_EQ(file["synopsis"], "A keeper.");
    EXPECT_EQ(file["extra"]["relationships"].size(), 1u) << file.dump();

    // When the editor cannot save what the writer typed, nothing is written, nothing kept as a
    // snapshot and nothing reloaded.
    const struct {
        json save_answer;
        json error;
    } refusals[] = {
        {{{"ok", false}},
         {{"kind", "stale"}, {"message", "\"" + path + "\" has changes in its editor that could not be saved; nothing was changed."}}},
        {{{"error", {{"kind", "internal"}, {"message", "the disk is full"}}}}, {{"kind", "internal"}, {"message", "the disk is full"}}},
    };
    for (const auto& c : refusals) {
        window.ops.clear();
        window.typed = "Never saved.\n";
        window.save_answer = c.save_answer;
        std::string before = window.entry_on_disk().dump();
        auto refused = tool_async("update_bible_entry", {{"item", path}, {"title", "Lost"}});
        window.answer_until(refused);
        EXPECT_EQ(refused.get()["error"], c.error) << c.save_answer.dump();
        // The call stops after the failed save. No read follows, which is the request that would
        // have supplied the text for a snapshot.
        EXPECT_EQ(window.ops, (std::vector<std::string>{"save_document"})) << c.save_answer.dump();
        EXPECT_EQ(window.entry_on_disk().dump(), before) << c.save_answer.dump();
    }
    // A window that no longer holds the entry lets the change go to the file.
    window.ops.clear();
    // Of the window's errors, not_found is the exception: the editor is no longer open, so there
    // is no typed text to lose and the change proceeds on the file. The body stays as last saved.
    window.save_answer = {{"error", {{"kind", "not_found"}, {"message", "not open"}}}};
    auto closed = tool_async("update_bible_entry", {{"item", path}, {"title", "Mara K."}});
    window.answer_until(closed);
    ASSERT_TRUE(closed.get().contains("ok"));
    EXPECT_EQ(window.entry_on_disk()["title"], "Mara K.");
    EXPECT_EQ(window.entry_on_disk()["body"], "Mara keeps two lighthouses.\n");

    // Asked of the writer, a new body is shown against the editor's text, and an approval does not
    // cover text the writer typed while deciding.
    window.save_answer = {{"ok", true}};
    window.typed = "Typed in the editor.\n";
    set_level("ask");
    auto asked = tool_async("update_bible_entry", {{"item", path}, {"body", "The agent's text.\n"}});
    // The writer's answer needs a thread of its own, because this one is busy answering the
    // window's requests. The typed text is changed before the approval is sent, so the check that
    // follows the approval finds the newer text.
    auto confirm = std::async(std::launch::async, [&] {
        json request = wait_event("agent-confirm-request");
        window.typed = "Typed in the editor, and more.\n";
        call("agent_confirm_reply", {{"id", request["id"]}, {"approved", true}});
        return request;
    });
    window.answer_until(asked);
    json request = confirm.get();
    // The preview starts from the editor's unsaved text, not from the body in the file, which
    // still speaks of two lighthouses.
    EXPECT_EQ(request["before"], "Typed in the editor.\n");
    EXPECT_EQ(request["after"], "The agent's text.\n");
    EXPECT_EQ(asked.get()["error"], json({{"kind", "stale"}, {"message", "The document changed since you read it; read it again."}}));
    // Neither the typed text nor the agent's reached the file: the call ended before the editor
    // was made to save.
    EXPECT_EQ(window.entry_on_disk()["body"], "Mara keeps two lighthouses.\n");
}

TEST_F(GateTest, NewCommentsAreAnchoredByTheMainWindow) {
    set_level("allow_edits");
    // The window's answer is the tool's result, unchanged; the arm stores nothing itself.
    auto added = tool_async("add_comment", {{"item", chapter["ulid"]}, {"quote", "the door"}, {"text", "Which door?"}});
    json request = wait_event("agent-ui-request");
    EXPECT_EQ(request["op"], "add_comment");
    // The window receives both path and id, and the author comes from the session's client, since
    // the agent gives no name.
    EXPECT_EQ(request["args"], json({{"author", "Claude Code"}, {"path", doc_path()}, {"quote", "the door"},
                                     {"text", "Which door?"}, {"ulid", chapter["ulid"]}}));
    EXPECT_EQ(call("agent_ui_reply", {{"id", request["id"]}, {"result", {{"id", "c9"}, {"anchored", true}}}}).value, true);
    EXPECT_EQ(added.get(), json({{"ok", {{"anchored", true}, {"id", "c9"}}}}));
    // Nothing is stored, because the test's window replied without creating a comment. Had the
    // tool stored one itself, a window that does so too would produce it twice.
    EXPECT_EQ(call("list_comments_cmd", {{"nodeUlid", chapter["ulid"]}}).value, nlohmann::ordered_json::array());

    // A folder is refused before the window is asked; the window's refusal reaches the agent whole.
    EXPECT_EQ(tool("add_comment", {{"item", part["ulid"]}, {"quote", "q"}, {"text", "t"}})["error"]["kind"], "invalid_input");
    auto refused = tool_async("add_comment", {{"item", doc_path()}, {"quote", "absent"}, {"text", "t"}});
    request = wait_event("agent-ui-request", 2);
    call("agent_ui_reply", {{"id", request["id"]}, {"error", {{"kind", "not_found"}, {"message", "The passage was not found."}}}});
    EXPECT_EQ(refused.get(), json::parse(R"({"error":{"kind":"not_found","message":"The passage was not found."}})"));

    // No answer in time: a timeout, logged as such.
    ctx().states.mcp.ui_timeout = 200ms;
    // The shortened time-out keeps the test quick. The time-out has an outcome word of its own in
    // the log, apart from a refusal or a decline.
    EXPECT_EQ(tool("add_comment", {{"item", doc_path()}, {"quote", "q"}, {"text", "t"}}),
              json::parse(R"({"error":{"kind":"timeout","message":"Vantrel's window did not answer in time"}})"));
    EXPECT_EQ(activity()[0].outcome, "timeout");
}

TEST_F(GateTest, InterfaceToolsAskTheMainWindow) {
    // No level is set in this test, so these tools work on a project that is read_only for agents.
    // The table shows how arguments are translated: a missing "visible" is sent as true, an item
    // becomes its id with scope and kind or path, a missing text is sent as null, and "command" is
    // renamed to "id".
    const struct {
        const char* tool;
        json args;
        const char* op;
        json sent;
    } cases[] = {
        {"get_ui_state", nullptr, "get_ui_state", json::object()},
        {"show_panel", {{"panel", "inspector"}}, "show_panel", {{"panel", "inspector"}, {"visible", true}}},
        {"show_panel", {{"panel", "search"}, {"visible", false}}, "show_panel", {{"panel", "search"}, {"visible", false}}},
        {"open_document", {{"item", part["disk_path"]}}, "open_item", {{"kind", "folder"}, {"scope", "manuscript"}, {"ulid", part["ulid"]}}},
        {"reveal_text", {{"item", chapter["ulid"]}}, "reveal_text",
         {{"path", chapter["disk_path"]}, {"scope", "manuscript"}, {"text", nullptr}, {"ulid", chapter["ulid"]}}},
        {"run_command", {{"command", "view.toggleSearch"}}, "run_command", {{"id", "view.toggleSearch"}}},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        auto answer = tool_async(c.tool, c.args);
        // Each call makes exactly one request, so the counter moves on by one per case and the
        // request read belongs to the call just started.
        json request = wait_event("agent-ui-request", ++n);
        EXPECT_EQ(request["op"], c.op) << c.tool;
        EXPECT_EQ(request["args"], c.sent) << c.tool;
        EXPECT_EQ(call("agent_ui_reply", {{"id", request["id"]}, {"result", {{"ok", true}}}}, "main").value, true);
        EXPECT_EQ(answer.get(), json({{"ok", {{"ok", true}}}})) << c.tool;
    }
    // An unknown panel name is refused by the application itself. The request count stays at the
    // number of cases, so the window was not asked.
    EXPECT_EQ(tool("show_panel", {{"panel", "binder"}})["error"]["kind"], "invalid_input");
    EXPECT_EQ(events("agent-ui-request").size(), n);
}

}  // namespace
