// What the agent host decides without a running endpoint: errors as agents see them, the
// commands agents may run, the bridge's install state and the module status, the project agents
// work on, and the client configuration files and tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/agent_host/agent_state.hpp"
#include "vantrel/agent_host/clients.hpp"
#include "vantrel/agent_host/endpoint.hpp"
#include "vantrel/agent_host/host.hpp"
#include "vantrel/command_api/error.hpp"
#include "vantrel/command_api/mcp_state.hpp"
#include "vantrel/command_api/settings.hpp"

using namespace vantrel;
using namespace vantrel::agent_host;
using command_api::ErrorKind;
using mcp_server::AgentErrorKind;
using nlohmann::json;
using nlohmann::ordered_json;
using test_support::read_file;
using test_support::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Conflict becomes stale, the two kinds a caller can act on keep their meaning, and the four
// remaining kinds all collapse into internal. The message passes through unchanged, but the
// structured details do not reach the agent.
TEST(AgentErrors, CommandKindsMapToTheAgentsKindsAndKeepTheMessage) {
    const std::pair<ErrorKind, AgentErrorKind> cases[] = {
        {ErrorKind::NotFound, AgentErrorKind::not_found},       {ErrorKind::Conflict, AgentErrorKind::stale},
        {ErrorKind::InvalidInput, AgentErrorKind::invalid_input}, {ErrorKind::Io, AgentErrorKind::internal},
        {ErrorKind::Database, AgentErrorKind::internal},        {ErrorKind::ProjectFormat, AgentErrorKind::internal},
        {ErrorKind::Internal, AgentErrorKind::internal},
    };
    for (const auto& [from, to] : cases) {
        auto e = agent_error_from_command(command_api::CommandError(from, "why", ordered_json{{"detail", 1}}));
        EXPECT_EQ(e.kind, to) << command_api::error_kind_name(from);
        EXPECT_EQ(e.message, "why");
        EXPECT_FALSE(e.data) << "details are dropped";
    }

    auto refused = permission_required_error(AgentPermission::ReadOnly);
    EXPECT_EQ(refused.kind, AgentErrorKind::permission_required);
    EXPECT_TRUE(refused.message.starts_with("This project is read_only for agents.")) << refused.message;
    // The data names the current level and the levels that would let the call through, so an agent
    // can tell its user what to change without parsing the message.
    EXPECT_EQ(refused.data, json({{"level", "read_only"}, {"required", {"ask", "allow_edits"}}}));
    EXPECT_EQ(permission_required_error(AgentPermission::Off).data.value()["level"], "off");
}

// Checks the shape, not the time itself: a zero in the pattern stands for any digit and every
// other character must match exactly.
TEST(AgentErrors, TimestampIsUtcToTheSecond) {
    const std::string t = now_timestamp();
    // Stops the test on any other length, because the loop uses the size of t to index a pattern
    // of 20 characters.
    ASSERT_EQ(t.size(), 20u) << t;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char want = std::string_view("0000-00-00T00:00:00Z")[i];
        if (want == '0')
            EXPECT_TRUE(t[i] >= '0' && t[i] <= '9') << t;
        else
            EXPECT_EQ(t[i], want) << t;
    }
}

// Takes the list as the source and looks each id up again, so the two functions cannot drift
// apart.
TEST(UiCommands, EveryListedCommandIsFoundWithItsClass) {
    const json listed = list_ui_commands();
    ASSERT_FALSE(listed.empty());
    std::set<std::string> ids;
    for (const auto& c : listed) {
        const std::string id = c["id"];
        // insert reports false for an id already seen. A duplicate would go unnoticed in
        // lookup_ui_command, which returns the first match.
        EXPECT_TRUE(ids.insert(id).second) << "listed twice: " << id;
        // Mapping the boolean back to 2 or 1 also catches a row with any other class: a 3 would be
        // listed as false, so 1 would be expected and 3 found.
        EXPECT_EQ(lookup_ui_command(id), c["changesContent"].get<bool>() ? 2 : 1) << id;
        EXPECT_FALSE(c["description"].get<std::string>().empty()) << id;
    }
    EXPECT_EQ(lookup_ui_command("app.openSettings"), 1);
    EXPECT_EQ(lookup_ui_command("editor.bold"), 2);
    for (const char* unknown : {"", "editor", "editor.bold ", "Editor.bold", "app.quit"})
        EXPECT_FALSE(lookup_ui_command(unknown)) << unknown;
}

// dir is declared before app because app is built on its path; members are destroyed in reverse,
// so the folder outlives the context that uses it.
struct ModuleTest : ::testing::Test {
    test_support::TempDir dir;
    command_api::AppContext app{dir.path()};
    // Writes both files a bridge install consists of. Calling it again replaces the version, which
    // the version cases rely on.
    void install(const std::string& version) {
        fs::create_directories(bridge_exe_path(dir.path()).parent_path());
        write_file(bridge_exe_path(dir.path()), "#!/bin/sh\n");
        write_file(bridge_version_file(dir.path()), version);
    }
};

// Builds the install up one piece at a time, so each check fails for a single reason: nothing
// there, a version without an executable, then a folder in the executable's place.
TEST_F(ModuleTest, BridgeIsInstalledWithItsExecutableAndAReadableVersion) {
    EXPECT_EQ(bridge_exe_path(dir.path()), dir.path() / "mcp/bin/vantrel-mcp");
    EXPECT_EQ(bridge_version_file(dir.path()), dir.path() / "mcp/bin/VERSION");
    EXPECT_FALSE(bridge_installed(dir.path()));
    fs::create_directories(bridge_exe_path(dir.path()).parent_path());
    write_file(bridge_version_file(dir.path()), "0.1.0\n");
    EXPECT_FALSE(bridge_installed(dir.path())) << "no executable";
    fs::create_directory(bridge_exe_path(dir.path()));
    EXPECT_FALSE(bridge_installed(dir.path())) << "a folder is no executable";
    fs::remove(bridge_exe_path(dir.path()));

    const std::pair<const char*, std::optional<std::string>> versions[] = {
        {" 0.1.0\r\n", "0.1.0"}, {"", ""}, {"\t\n", ""}, {"0.2.0-rc1", "0.2.0-rc1"}, {"0.1\xff", std::nullopt},
    };
    // Surrounding white space is trimmed, so " 0.1.0\r\n" reads as "0.1.0". A blank file still
    // counts as installed, with an empty version, which differs from no value; the byte 0xff is
    // not valid UTF-8 and makes the bridge count as not installed.
    for (const auto& [text, want] : versions) {
        install(text);
        EXPECT_EQ(bridge_installed(dir.path()), want) << "[" << text << "]";
    }
    fs::remove(bridge_version_file(dir.path()));
    EXPECT_FALSE(bridge_installed(dir.path())) << "no version file";
}

// The steps build on each other: the files, the setting and the stored status left by one check
// are the starting point of the next.
TEST_F(ModuleTest, StatusFollowsTheInstallTheSettingAndAStoredStatus) {
    EXPECT_EQ(compute_mcp_status(app), ordered_json({{"kind", "not_installed"}}));
    install("0.1.0\n");
    // Installed and enabled, but nothing started it.
    EXPECT_EQ(compute_mcp_status(app), ordered_json({{"kind", "error"}, {"message", "the MCP endpoint is not running"}}));
    EXPECT_FALSE(endpoint_running(app));
    EXPECT_EQ(endpoint_port(app), 0);

    // Only the boolean false switches the module off.
    EXPECT_TRUE(mcp_enabled_setting(app));
    // The string "false", zero and null all leave the module on, so a malformed setting cannot
    // switch it off by accident.
    for (const json& on : {json(true), json("false"), json(0), json(nullptr)}) {
        command_api::settings_set(app, "mcp.enabled", on);
        EXPECT_TRUE(mcp_enabled_setting(app)) << on.dump();
    }
    command_api::settings_set(app, "mcp.enabled", false);
    EXPECT_FALSE(mcp_enabled_setting(app));
    EXPECT_EQ(compute_mcp_status(app), ordered_json({{"kind", "disabled"}}));

    // A stored download or error wins over what the files say; any other stored status does not.
    const ordered_json downloading{{"kind", "downloading"}, {"progress", 0.5}};
    // The module is disabled at this point, so the check shows that a stored download beats the
    // setting too.
    store_mcp_status(app, downloading);
    EXPECT_EQ(compute_mcp_status(app), downloading);
    const ordered_json failed{{"kind", "error"}, {"message", "checksum mismatch"}};
    store_mcp_status(app, failed);
    EXPECT_EQ(compute_mcp_status(app), failed);
    store_mcp_status(app, ordered_json{{"kind", "ready"}});
    // The stored "ready" is passed over and the status is worked out afresh; the setting is still
    // false from above, hence disabled.
    EXPECT_EQ(compute_mcp_status(app), ordered_json({{"kind", "disabled"}}));
    store_mcp_status(app, std::nullopt);
    // With the stored status cleared and the executable gone, not_installed comes before disabled,
    // although the setting is still off.
    fs::remove(bridge_exe_path(dir.path()));
    EXPECT_EQ(compute_mcp_status(app), ordered_json({{"kind", "not_installed"}}));
}

TEST_F(ModuleTest, AgentsWorkOnNoProjectWhileNoneIsOpen) {
    EXPECT_FALSE(current_project_access(app));
    app.states.mcp.project_open = true;  // the front-end says so, but no project is open here
    EXPECT_FALSE(current_project_access(app));
    // The failure line is reached only if the call returns. Catching by hand lets the test check
    // both the kind and the message of the error.
    try {
        project_cache_dir_of_open(app);
        ADD_FAILURE() << "no project is open";
    } catch (const command_api::CommandError& e) {
        EXPECT_EQ(e.kind, ErrorKind::Internal);
        EXPECT_EQ(e.message, "No project open");
    }

    app.states.mcp.paused = true;
    // Compares the text rather than the value, so the key order is fixed as well.
    EXPECT_EQ(agent_state_json(app.states.mcp).dump(), R"({"clients":[],"paused":true,"pendingConfirmations":0})");
}

// Returns the permission bits alone. stat follows links, so for a link this is the mode of its
// target. If stat fails, the expectation is recorded and the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST(ClientConfiguration, DesktopConfigurationLivesInAnAbsoluteConfigFolder) {
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<fs::path> want;
    };
    // An XDG folder that is relative, empty or unset falls back to .config under HOME. HOME must
    // be absolute too; otherwise there is no path at all, rather than one that depends on the
    // working directory.
    const Case cases[] = {
        {"/x/config", "/home/u", fs::path("/x/config/Claude/claude_desktop_config.json")},
        {"relative/config", "/home/u", fs::path("/home/u/.config/Claude/claude_desktop_config.json")},
        {"", "/home/u", fs::path("/home/u/.config/Claude/claude_desktop_config.json")},
        {nullptr, "/home/u", fs::path("/home/u/.config/Claude/claude_desktop_config.json")},
        {nullptr, "home/u", std::nullopt},
        {"", "", std::nullopt},
        {nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        test_support::ScopedEnv env;
        env.set("XDG_CONFIG_HOME", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(claude_desktop_config_path(), c.want) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
}

TEST(ClientConfiguration, ReadTakesOnlyOneStrictObjectAndWriteReplacesTheFileWhole) {
    test_support::TempDir dir;
    const fs::path config = dir.path() / "Claude" / "config.json";
    EXPECT_EQ(read_json_config(config).value(), json::object()) << "a missing file is empty";
    fs::create_directories(config.parent_path());
    const std::string not_json =
        config.string() + " is not valid JSON; Vantrel will not change it. Add the entry by hand.";
    // An empty or blank file counts as an empty object, so an entry can be added to it. An array,
    // a string, a second value, a trailing comma or a byte order mark is refused, which keeps a
    // file the user wrote by hand from being overwritten. Invalid UTF-8 is reported with its own
    // message.
    const std::pair<const char*, std::expected<json, std::string>> cases[] = {
        {"", json::object()},
        {" \r\n\t", json::object()},
        {R"({"b":1,"a":{"x":[]}})", json{{"a", {{"x", json::array()}}}, {"b", 1}}},
        {"[]", std::unexpected(not_json)},
        {"\"text\"", std::unexpected(not_json)},
        {"{} {}", std::unexpected(not_json)},
        {"{\"a\":1,}", std::unexpected(not_json)},
        {"\xEF\xBB\xBF{}", std::unexpected(not_json)},
        {"{\"a\":\"\xff\"}", std::unexpected(std::string("stream did not contain valid UTF-8"))},
    };
    for (const auto& [text, want] : cases) {
        write_file(config, text);
        EXPECT_EQ(read_json_config(config), want) << "[" << text << "]";
    }

    // A new file is private; the write is whole and pretty-printed with a final line feed.
    const fs::path fresh = dir.path() / "new" / "deeper" / "config.json";
    // Neither parent folder exists yet, so the write has to create both. Keys come out sorted, "a"
    // before "z", and "ü" stays as UTF-8 instead of being escaped.
    ASSERT_TRUE(write_json_config(fresh, json{{"z", 1}, {"a", "ü"}}));
    EXPECT_EQ(read_file(fresh), "{\n  \"a\": \"ü\",\n  \"z\": 1\n}\n");
    EXPECT_EQ(mode_of(fresh), 0600u);

    // A chain of relative links is written through to its end, which keeps its mode.
    const fs::path real = dir.path() / "real.json";
    write_file(real, "{}");
    fs::permissions(real, fs::perms(0644));
    // Each relative link resolves from its own folder: Claude/link.json leads up to hop.json,
    // which leads to real.json beside it. The mode 0644 differs from the 0600 of a new file, so a
    // replaced file that lost its mode would show.
    fs::create_symlink("real.json", dir.path() / "hop.json");
    fs::create_symlink("../hop.json", config.parent_path() / "link.json");
    ASSERT_TRUE(write_json_config(config.parent_path() / "link.json", json{{"k", true}}));
    EXPECT_TRUE(fs::is_symlink(config.parent_path() / "link.json"));
    EXPECT_EQ(read_file(real), "{\n  \"k\": true\n}\n");
    EXPECT_EQ(mode_of(real), 0644u);

    // A file standing where the folder should be: the write fails and leaves nothing behind.
    write_file(dir.path() / "blocked", "x");
    EXPECT_FALSE(write_json_config(dir.path() / "blocked" / "config.json", json::object()));
    EXPECT_EQ(read_file(dir.path() / "blocked"), "x");
    // Lists the top folder after all the writes, so a leftover temporary file would appear as an
    // extra name. Directory order is unspecified, hence the sort; capitals come before small
    // letters, which puts "Claude" first.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Claude", "blocked", "hop.json", "new", "real.json"}));
}

TEST(ClientConfiguration, ToolIsTakenFromAbsolutePathFoldersAndRunWithoutAShell) {
    test_support::TempDir dir;
    const fs::path first = dir.path() / "first", second = dir.path() / "second";
    fs::create_directories(first / "claude");  // a folder of that name is passed over
    fs::create_directories(second);
    write_file(dir.path() / "plain" / "claude", "#!/bin/sh\nexit 0\n");  // not executable
    const fs::path tool = second / "claude";
    const fs::path log = dir.path() / "argv.log";
    // The script logs each argument in brackets on its own line, which shows where one ends and
    // the next begins. It exits with 3 when the first argument is "fail" and with 0 otherwise.
    write_file(tool, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\" >> '" + log.string() + "'; done\n"
                     "[ \"$1\" = fail ] && exit 3\nexit 0\n");
    fs::permissions(tool, fs::perms(0755));
    {
        // The search has to get past two empty entries, a relative one, a file that is not
        // executable and a folder named claude before it reaches the real tool in the last entry.
        test_support::ScopedEnv env("PATH", ("::rel:" + (dir.path() / "plain").string() + ":" + first.string() + ":" +
                                             second.string())
                                                .c_str());
        EXPECT_EQ(find_claude_cli(), tool);
    }
    {
        test_support::ScopedEnv env("PATH", (dir.path() / "plain").string().c_str());
        EXPECT_FALSE(find_claude_cli());
    }
    {
        // With PATH unset there is no fallback to default folders.
        test_support::ScopedEnv env("PATH", nullptr);
        EXPECT_FALSE(find_claude_cli());
    }

    // Arguments reach the tool as they are: no shell splits or expands them.
    EXPECT_EQ(run_claude_cli(tool, {"mcp", "add", "two words", "$HOME", "*"}), true);
    EXPECT_EQ(read_file(log), "[mcp]\n[add]\n[two words]\n[$HOME]\n[*]\n");
    // A tool that ran and failed gives the value false; a tool that could not be started gives an
    // error. ASSERT_FALSE on the result below therefore tests for the error, not for a false
    // value.
    EXPECT_EQ(run_claude_cli(tool, {"fail"}), false);
    auto missing = run_claude_cli(dir.path() / "absent", {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("could not run ")) << missing.error();

    // Registering with an unknown client changes nothing; the manual entry names the bridge.
    auto unknown = register_client("claude-desktop", "/b");
    // claude-desktop has a display name but is not a client that can be registered here, so it is
    // reported as unknown.
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "unknown client claude-desktop");
    auto blank = unregister_client("");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "unknown client ");
    // The quotes and the space in the path check the escaping: each quote becomes \" in the JSON.
    // Unlike a written configuration file, the snippet has no final line feed.
    EXPECT_EQ(manual_config_snippet("/opt/v \"x\"/vantrel-mcp"),
              "{\n  \"mcpServers\": {\n    \"vantrel\": {\n      \"args\": [],\n      \"command\": \"/opt/v \\\"x\\\"/vantrel-mcp\"\n    }\n  }\n}");
}

}  // namespace
