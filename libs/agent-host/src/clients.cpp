/*
 * Adds, removes and reports the Vantrel server entry in two MCP clients. For Claude Desktop it
 * reads the JSON configuration, edits it in memory and writes it back; for Claude Code it runs the
 * client's own command-line tool and judges by the exit code. Paths are worked out from the
 * environment on each call, so no state is kept here. Failures come back as text in std::expected,
 * and a configuration that cannot be understood stops the change before anything is written.
 */
#include "vantrel/agent_host/clients.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "vantrel/platform/error.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/process.hpp"
#include "vantrel/platform/utf8.hpp"
#include "vantrel/util_io/util_io.hpp"
#include "vantrel/platform/json.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace vantrel::agent_host {

namespace {

const char* kServer = "vantrel";

std::string not_json(const fs::path& path) {
    return platform::path_to_text(path) + " is not valid JSON; Vantrel will not change it. Add the entry by hand.";
}

// args is an explicit empty array, so it is written as [] and not as null.
json entry_for(const fs::path& bridge) {
    return json{{"command", platform::path_to_text(bridge)}, {"args", json::array()}};
}

// The quotes keep a path with spaces together when the line is pasted into a shell.
// register_client passes the same words as separate arguments and needs no quotes.
std::string cli_line(const fs::path& bridge) {
    return std::string("claude mcp add --scope user ") + kServer + " -- \"" + platform::path_to_text(bridge) + "\"";
}

// kServer is a plain pointer set at compile time, so it is ready when these vectors are built at
// start-up. The remove arguments serve both registering and unregistering.
const std::vector<std::string> kStatusArgs{"mcp", "get", kServer};
const std::vector<std::string> kRemoveArgs{"mcp", "remove", "--scope", "user", kServer};

// The file a write must replace: the end of a chain of links, or the path itself.
fs::path write_target(const fs::path& path) {
    std::error_code ec;
    fs::path p = path;
    // The limit of 40 hops ends a loop of links. A link whose target does not exist is still
    // followed, so the result may be a file yet to be created.
    for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
        fs::path next = fs::read_symlink(p, ec);
        if (ec) break;
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    return p;
}

}  // namespace

// An unset, empty or relative XDG_CONFIG_HOME falls through to HOME, and with neither usable there
// is no path. The file itself is not looked for, so callers must allow for its absence.
std::optional<fs::path> claude_desktop_config_path() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "Claude" / "claude_desktop_config.json";
    const char* home = std::getenv("HOME");
    if (home && *home && fs::path(home).is_absolute())
        return fs::path(home) / ".config" / "Claude" / "claude_desktop_config.json";
    return std::nullopt;
}

std::optional<fs::path> find_claude_cli() {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::stringstream folders{std::string(path)};
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // Empty and relative entries are skipped, so the result does not depend on the current
        // directory.
        if (folder.empty() || folder.front() != '/') continue;
        fs::path candidate = fs::path(folder) / "claude";
        struct stat st {};
        // stat follows links, so a link to the tool is accepted, while a folder named claude is
        // not. The first match in PATH order wins.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// There are three outcomes: true for exit code 0, false for a tool that ran and exited otherwise,
// and an error when it could not run or timed out. Callers must check for the error before reading
// the bool.
std::expected<bool, std::string> run_claude_cli(const fs::path& tool, const std::vector<std::string>& args,
                                                std::chrono::milliseconds limit) {
    try {
        const platform::RunResult run = platform::run_captured(tool, args, {.time_limit = limit, .capture = false});
        if (run.timed_out) return std::unexpected("could not run " + platform::path_to_text(tool) + ": timed out");
        return run.exit_code == 0;
    } catch (const platform::PlatformError& e) {
        return std::unexpected("could not run " + e.detail());
    }
}

std::expected<json, std::string> read_json_config(const fs::path& path) {
    std::error_code ec;
    // A missing file reads as an empty object, so a first registration can build on it. If the
    // check fails for another reason, such as a folder without access, the code goes on to the
    // open, which reports the error.
    if (!fs::exists(path, ec) && (!ec || ec == std::errc::no_such_file_or_directory)) return json::object();
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::unexpected(std::string("could not read ") + platform::path_to_text(path));
    std::string text = ss.str();
    if (!platform::utf8::valid(text)) return std::unexpected("stream did not contain valid UTF-8");
    // A file holding nothing but white space counts as an empty configuration, though the parser
    // would reject it.
    if (platform::utf8::trim(text).empty()) return json::object();
    // A byte-order mark is not JSON; the parser would pass over it.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(not_json(path));
    // Without exceptions a syntax error gives a discarded value. Arrays and bare values are
    // refused as well, because the callers look up and add keys.
    json value = platform::parse_json(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return std::unexpected(not_json(path));
    return value;
}

// The json type holds its keys sorted, so a rewritten file comes out in alphabetical order with an
// indent of two spaces. Links are resolved first, so the folder created is that of the real file.
std::expected<void, std::string> write_json_config(const fs::path& path, const json& object) {
    const fs::path target = write_target(path);
    std::error_code ec;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
    }
    try {
        util_io::atomic_write(target, object.dump(2) + "\n", 0600);
    } catch (const util_io::AtomicWriteError& e) {
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

std::string manual_config_snippet(const fs::path& bridge) {
    return json{{"mcpServers", {{kServer, entry_for(bridge)}}}}.dump(2);
}

std::expected<void, std::string> register_client(const std::string& id, const fs::path& bridge) {
    if (id == "claude_desktop") {
        auto path = claude_desktop_config_path();
        if (!path) return std::unexpected("no config directory");
        auto config = read_json_config(*path);
        if (!config) return std::unexpected(config.error());
        // The key is added when absent and left alone otherwise. A value of another type, null
        // included, is refused below instead of being overwritten. Other servers stay, and an
        // earlier Vantrel entry is replaced by the new bridge path.
        if (!config->contains("mcpServers")) (*config)["mcpServers"] = json::object();
        if (!(*config)["mcpServers"].is_object())
            return std::unexpected("mcpServers in the Claude Desktop configuration is not an object; add the entry by hand.");
        (*config)["mcpServers"][kServer] = entry_for(bridge);
        return write_json_config(*path, *config);
    }
    if (id == "claude_code") {
        auto tool = find_claude_cli();
        // The old entry is removed first so that add does not meet one of the same name. That
        // result is ignored, since there may be nothing to remove. The "--" parts the tool's own
        // options from the bridge command.
        if (!tool) return std::unexpected("the claude CLI was not found");
        (void)run_claude_cli(*tool, kRemoveArgs);
        auto added = run_claude_cli(*tool, {"mcp", "add", "--scope", "user", kServer, "--", platform::path_to_text(bridge)});
        if (!added) return std::unexpected(added.error());
        if (!*added) return std::unexpected("claude mcp add failed; run the command shown in Settings by hand.");
        return {};
    }
    return std::unexpected("unknown client " + id);
}

// Having nothing to remove counts as success: no configuration, no entry or no command-line tool
// all end without an error.
std::expected<void, std::string> unregister_client(const std::string& id) {
    if (id == "claude_desktop") {
        auto path = claude_desktop_config_path();
        std::error_code ec;
        if (!path || !fs::exists(*path, ec)) return {};
        auto config = read_json_config(*path);
        if (!config) return std::unexpected(config.error());
        auto servers = config->find("mcpServers");
        // Returning here leaves the file untouched when it holds no Vantrel entry.
        if (servers == config->end() || !servers->is_object() || !servers->contains(kServer)) return {};
        servers->erase(kServer);
        return write_json_config(*path, *config);
    }
    if (id == "claude_code") {
        auto tool = find_claude_cli();
        if (!tool) return {};
        // Only a tool that could not be run is an error. A non-zero exit is accepted, as for an
        // entry that was not there.
        auto removed = run_claude_cli(*tool, kRemoveArgs);
        if (!removed) return std::unexpected(removed.error());
        return {};
    }
    return std::unexpected("unknown client " + id);
}

// Builds one row per client. When the claude tool is found this runs it and waits, so the call can
// last up to the time limit.
ordered_json client_status_rows(const fs::path& bridge) {
    auto path = claude_desktop_config_path();
    std::error_code ec;
    // The configuration's folder stands for the installed client, because the file may not exist
    // before the first entry is added.
    bool desktop_installed = path && fs::exists(path->parent_path(), ec);
    bool desktop_registered = false;
    if (path) {
        // An unreadable or invalid configuration shows as not registered; its error text is
        // dropped here.
        if (auto config = read_json_config(*path)) {
            auto servers = config->find("mcpServers");
            desktop_registered = servers != config->end() && servers->is_object() && servers->contains(kServer);
        }
    }
    auto tool = find_claude_cli();
    bool code_registered = false;
    if (tool) {
        auto status = run_claude_cli(*tool, kStatusArgs);
        // Both a failed run and a non-zero exit leave this false.
        code_registered = status && *status;
    }
    const std::string snippet = manual_config_snippet(bridge);
    auto row = [](const char* id, const char* name, bool installed, bool registered, std::string manual) {
        return ordered_json{{"id", id}, {"name", name}, {"installed", installed}, {"registered", registered}, {"manual", std::move(manual)}};
    };
    // The last row has fixed flags, since nothing here can look into an unnamed client; it offers
    // the snippet for adding by hand.
    return ordered_json::array({row("claude_desktop", "Claude Desktop", desktop_installed, desktop_registered, snippet),
                                row("claude_code", "Claude Code", tool.has_value(), code_registered, cli_line(bridge)),
                                row("other", "Other MCP clients", true, false, snippet)});
}

}  // namespace vantrel::agent_host
