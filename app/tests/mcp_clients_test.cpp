// Registering the MCP bridge with clients: the Claude Desktop configuration file (kept whole, its
// mode, links and invalid contents respected), the Claude Code tool found on PATH and run without a
// shell, the client rows, and the module's information and removal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dispatch.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/agent_host/clients.hpp"
#include "vantrel/agent_host/endpoint.hpp"

using namespace vantrel;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// stat follows links, so a link yields its target's mode. The mask drops the file type and leaves
// the permission bits; if stat fails, the zeroed struct gives 0 beside the failed expectation.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// Member order matters: the paths are built from dir, so it comes first, and the application comes
// last so that it is destroyed before the environment is restored and the folder goes.
struct ClientsTest : ::testing::Test {
    test_support::TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path config_home = dir.path() / "config";
    fs::path config = config_home / "Claude" / "claude_desktop_config.json";
    fs::path tools = dir.path() / "tools";
    fs::path argv_log = dir.path() / "argv.log";
    fs::path bridge = data / "mcp" / "bin" / "vantrel-mcp";
    test_support::ScopedEnv env;
    std::unique_ptr<app::Application> application;

    // The environment is set before make_application, so the application never starts with the
    // user's own configuration folder or tools. The double colon in PATH also leaves an empty
    // entry between the relative one and the tools folder.
    ClientsTest() {
        env.set("XDG_CONFIG_HOME", config_home.c_str());
        fs::create_directories(tools);
        // Only the tools folder (and a relative entry, which is never searched) on PATH.
        env.set("PATH", ("relative/bin::" + tools.string()).c_str());
        application = app::make_application(data);
    }
    // Runs while all members are still alive, since a destructor's body precedes the destruction
    // of its members.
    ~ClientsTest() override { app::finish_application(*application); }

    app::Answer call(const std::string& name, json args = json::object()) {
        return application->dispatcher->call(name, std::move(args), "main");
    }
    // VERSION lies beside the bridge, so a test can overwrite it alone to change the version that
    // mcp_get_info reports.
    void install_bridge() {
        fs::create_directories(bridge.parent_path());
        test_support::write_file(bridge, "#!/bin/sh\n");
        test_support::write_file(bridge.parent_path() / "VERSION", "0.1.0\n");
    }
    // A claude tool that records its arguments and exits with the code the test chose for `add`.
    void fake_claude(int add_exit = 0, int get_exit = 0) {
        // The subcommand is $2 because the arguments begin with mcp: for "mcp add --scope user
        // vantrel", $2 is add. Anything else, such as remove, exits with 0. The log is appended
        // to, so it gathers calls until the test ends. The script uses only shell builtins, as
        // PATH holds no system folders.
        fs::path tool = tools / "claude";
        test_support::write_file(tool, "#!/bin/sh\necho \"$*\" >> '" + argv_log.string() + "'\ncase \"$2\" in add) exit " +
                             std::to_string(add_exit) + ";; get) exit " + std::to_string(get_exit) + ";; esac\nexit 0\n");
        fs::permissions(tool, fs::perms(0755));
    }
    // The path goes through json so that its quotes and escapes match what a JSON writer produces.
    std::string desktop_entry() {
        return R"({"args":[],"command":)" + json(bridge.string()).dump() + "}";
    }
};

TEST_F(ClientsTest, ClaudeDesktopConfigurationIsChangedWholeAndSafely) {
    install_bridge();
    // No file yet: the folder and a file holding only the entry.
    auto rows = call("mcp_register_client", {{"client", "claude_desktop"}});
    ASSERT_TRUE(rows.ok) << rows.value.dump();
    // The whole text is compared, which fixes the two-space indent, the sorted keys and the final
    // newline as well as the contents.
    EXPECT_EQ(test_support::read_file(config), "{\n  \"mcpServers\": {\n    \"vantrel\": {\n      \"args\": [],\n      \"command\": " +
                                     json(bridge.string()).dump() + "\n    }\n  }\n}\n");
    // A newly created file is readable and writable by its owner alone.
    EXPECT_EQ(mode_of(config), 0600u);
    // Dumped text is compared because equality of plain json objects would ignore the key order
    // that this expectation also fixes.
    EXPECT_EQ(rows.value[0].dump(), nlohmann::ordered_json({{"id", "claude_desktop"}, {"name", "Claude Desktop"}, {"installed", true},
                                                            {"registered", true}, {"manual", agent_host::manual_config_snippet(bridge)}})
                                        .dump());

    // Other servers and keys stay (re-sorted); an old entry with extra keys is replaced whole; the
    // file's mode is kept; a link is written through to its target.
    fs::path real = dir.path() / "real-config.json";
    // The keys are out of order on purpose, and the non-ASCII value shows whether text is written
    // back as UTF-8 and not as an escape.
    test_support::write_file(real, R"({"zeta":1,"mcpServers":{"other":{"command":"x","env":{"KEY":"secret"}},"vantrel":{"command":"old","env":{}}},"alpha":"ü"})");
    fs::permissions(real, fs::perms(0640));
    // create_symlink fails if the path exists, so the file written by the first registration has
    // to go first.
    fs::remove(config);
    fs::create_symlink(real, config);
    ASSERT_TRUE(call("mcp_register_client", {{"client", "claude_desktop"}}).ok);
    EXPECT_TRUE(fs::is_symlink(config));
    // The mode of an existing file wins over the 0600 given to a new one.
    EXPECT_EQ(mode_of(real), 0640u);
    json written = json::parse(test_support::read_file(real));
    EXPECT_EQ(written["mcpServers"]["vantrel"], json::parse(desktop_entry()));
    EXPECT_EQ(written["mcpServers"]["other"]["env"]["KEY"], "secret");
    // The count is in bytes: ü takes two in UTF-8, so the 20 end with the first space of the
    // second key's indent.
    EXPECT_EQ(test_support::read_file(real).substr(0, 20), "{\n  \"alpha\": \"ü\",\n ");
    // The iterator does not descend, so this looks for leftover temporary files in the folder of
    // the link's target.
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().find(".tmp") != std::string::npos ||
                     e.path().filename().string().starts_with(".~"))
            << e.path();

    // Contents that are not one JSON object are never touched, by either command.
    const char* refused[] = {"[]", "{\"a\": 1} // note", "{\"a\": 1,}", "\xEF\xBB\xBF{}", "null"};
    // [] and null are valid JSON but not objects, while the comment and the trailing comma break
    // the syntax. The byte order mark needs attention of its own, since json::parse skips one
    // silently.
    for (const char* text : refused) {
        test_support::write_file(real, text);
        for (const char* cmd : {"mcp_register_client", "mcp_unregister_client"}) {
            auto r = call(cmd, {{"client", "claude_desktop"}});
            // The message names the configuration path, which is the link, and not the file it
            // points to.
            EXPECT_EQ(r.value, json({{"kind", "io"}, {"message", config.string() +
                                          " is not valid JSON; Vantrel will not change it. Add the entry by hand."}}))
                << cmd << " " << text;
            EXPECT_EQ(test_support::read_file(real), text);
        }
    }
    // Registering fails because there is no object to put the entry in; unregistering succeeds
    // because there is nothing to remove, and it leaves the file as it was.
    test_support::write_file(real, R"({"mcpServers":"not here"})");
    EXPECT_EQ(call("mcp_register_client", {{"client", "claude_desktop"}}).value["message"],
              "mcpServers in the Claude Desktop configuration is not an object; add the entry by hand.");
    EXPECT_TRUE(call("mcp_unregister_client", {{"client", "claude_desktop"}}).ok);
    EXPECT_EQ(test_support::read_file(real), R"({"mcpServers":"not here"})");
    // Blank counts as empty; unregister removes only the entry.
    test_support::write_file(real, "  \n\t");
    ASSERT_TRUE(call("mcp_register_client", {{"client", "claude_desktop"}}).ok);
    auto removed = call("mcp_unregister_client", {{"client", "claude_desktop"}});
    ASSERT_TRUE(removed.ok) << removed.value.dump();
    // The mcpServers object stays behind even when its last entry is removed.
    EXPECT_EQ(test_support::read_file(real), "{\n  \"mcpServers\": {}\n}\n");
    EXPECT_EQ(removed.value[0]["registered"], false);
}

TEST_F(ClientsTest, ClaudeCodeThroughItsToolWithoutAShell) {
    // Neither the bridge nor the tool exists yet, so this message shows that the module is checked
    // before the tool is looked for.
    auto none = call("mcp_register_client", {{"client", "claude_code"}});
    EXPECT_EQ(none.value, json({{"kind", "io"}, {"message", "Install the MCP module first."}}));
    install_bridge();
    EXPECT_EQ(call("mcp_register_client", {{"client", "claude_code"}}).value["message"], "the claude CLI was not found");
    // A tool in a relative PATH entry is never run.
    fs::create_directories(dir.path() / "relative" / "bin");
    // The script is executable and the current directory is about to make its path resolve, so
    // only the rule on relative entries can keep it from being found.
    test_support::write_file(dir.path() / "relative" / "bin" / "claude", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir.path() / "relative" / "bin" / "claude", fs::perms(0755));
    const fs::path was = fs::current_path();
    fs::current_path(dir.path());
    // EXPECT, unlike ASSERT, does not leave the test on failure, so the current directory, which
    // the whole process shares, is still restored below.
    EXPECT_FALSE(agent_host::find_claude_cli());
    fs::current_path(was);

    fake_claude();
    auto rows = call("mcp_register_client", {{"client", "claude_code"}});
    ASSERT_TRUE(rows.ok) << rows.value.dump();
    // The remove comes before the add, so an entry left from an earlier registration is cleared
    // first. The double dash separates the tool's own options from the bridge command.
    EXPECT_EQ(test_support::read_file(argv_log), "mcp remove --scope user vantrel\nmcp add --scope user vantrel -- " + bridge.string() +
                                       "\nmcp get vantrel\n");
    EXPECT_EQ(rows.value[1].dump(),
              nlohmann::ordered_json({{"id", "claude_code"}, {"name", "Claude Code"}, {"installed", true}, {"registered", true},
                                      {"manual", "claude mcp add --scope user vantrel -- \"" + bridge.string() + "\""}})
                  .dump());
    // The row for other clients only offers a snippet to paste, the same one as for Claude
    // Desktop; registering it by command is refused as unknown.
    EXPECT_EQ(rows.value[2]["id"], "other");
    EXPECT_EQ(rows.value[2]["manual"], rows.value[0]["manual"]);
    EXPECT_EQ(call("mcp_register_client", {{"client", "other"}}).value["message"], "unknown client other");
    // Client ids are compared with case, so a capital letter makes the id unknown.
    EXPECT_EQ(call("mcp_unregister_client", {{"client", "Claude_code"}}).value["message"], "unknown client Claude_code");

    fake_claude(/*add_exit=*/1, /*get_exit=*/1);
    EXPECT_EQ(call("mcp_register_client", {{"client", "claude_code"}}).value["message"],
              "claude mcp add failed; run the command shown in Settings by hand.");

    // A tool that hangs is stopped, with its whole process group.
    test_support::write_file(tools / "claude", "#!/bin/sh\n/bin/sleep 30 &\nwait\n");
    // The limit of 300 ms is far below the 30 s sleep. The sleep is a separate child of the shell,
    // so stopping the shell alone would leave it running. Its path is absolute because PATH has no
    // system folder.
    auto hung = agent_host::run_claude_cli(tools / "claude", {"mcp", "get", "vantrel"}, 300ms);
    // ASSERT is needed here: error() may be read only from a failed result.
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error(), "could not run " + (tools / "claude").string() + ": timed out");
}

TEST_F(ClientsTest, InformationAndRemovalOfTheModule) {
    // Without a module the version is null, but the path where the bridge would lie and all three
    // client rows are still given.
    auto info = call("mcp_get_info").value;
    EXPECT_EQ(info["installedVersion"], nullptr);
    EXPECT_EQ(info["updateAvailable"], false);
    EXPECT_EQ(info["bridgePath"], bridge.string());
    EXPECT_EQ(info["clients"].size(), 3u);
    EXPECT_EQ(info["clients"][0]["installed"], false);  // no Claude folder
    std::vector<std::string> keys;
    // The keys are gathered in iteration order, so the comparison fixes their order as well as
    // their names.
    for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"installedVersion", "pinnedVersion", "updateAvailable", "platformSupported",
                                              "bridgePath", "clients"}));

    install_bridge();
    test_support::write_file(bridge.parent_path() / "VERSION", "");
    info = call("mcp_get_info").value;
    // With the module in place the version is a string, where it was null before.
    EXPECT_EQ(info["installedVersion"], "");
    EXPECT_EQ(info["updateAvailable"], true);

    fake_claude();
    // The registration and the endpoint give the uninstall something to undo; otherwise the checks
    // after it would hold from the start.
    ASSERT_TRUE(call("mcp_register_client", {{"client", "claude_desktop"}}).ok);
    agent_host::start_mcp_endpoint(*application->context);
    ASSERT_TRUE(fs::exists(data / "mcp" / "endpoint.json"));
    auto gone = call("mcp_uninstall");
    ASSERT_TRUE(gone.ok) << gone.value.dump();
    EXPECT_FALSE(fs::exists(bridge.parent_path()));
    EXPECT_FALSE(fs::exists(data / "mcp" / "token"));
    EXPECT_FALSE(fs::exists(data / "mcp" / "endpoint.json"));
    // The module's folder itself stays; only the bin folder, the token and the endpoint file are
    // gone from it.
    EXPECT_TRUE(fs::is_directory(data / "mcp"));
    EXPECT_EQ(json::parse(test_support::read_file(config))["mcpServers"], json::object());
    // Claude Code was never registered in this test, yet the uninstall still runs the tool's
    // remove command.
    EXPECT_NE(test_support::read_file(argv_log).find("mcp remove --scope user vantrel"), std::string::npos);
    EXPECT_EQ(call("mcp_get_status").value, json({{"kind", "not_installed"}}));
}

}  // namespace
