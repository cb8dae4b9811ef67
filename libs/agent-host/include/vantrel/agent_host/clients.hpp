#pragma once
// The MCP clients the bridge can be registered with: Claude Desktop through its JSON
// configuration file, Claude Code through its command-line tool, and any other client by hand.
#include <chrono>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::agent_host {

/// $XDG_CONFIG_HOME/Claude/claude_desktop_config.json (an absolute XDG_CONFIG_HOME only), else
/// $HOME/.config/Claude/…; nothing when neither can be formed.
std::optional<std::filesystem::path> claude_desktop_config_path();

/// The first regular, executable file named "claude" in the absolute folders of $PATH (empty and
/// relative entries are skipped, so nothing is taken from the current folder).
std::optional<std::filesystem::path> find_claude_cli();

/// Runs the tool with these arguments (no shell), standard input empty, output discarded, in a
/// process group of its own. True when it exits with code 0. Fails "could not run <tool>: <why>",
/// also after `limit`, when its group is killed ("timed out").
std::expected<bool, std::string> run_claude_cli(const std::filesystem::path& tool, const std::vector<std::string>& args,
                                                std::chrono::milliseconds limit = std::chrono::seconds(30));

/// The configuration as a JSON object: {} for a missing or blank file; fails with the read error's
/// text, or "<path> is not valid JSON; Vantrel will not change it. Add the entry by hand." for
/// anything but one strict JSON object.
std::expected<nlohmann::json, std::string> read_json_config(const std::filesystem::path& path);
/// Writes the object pretty-printed (two spaces, keys in byte order, a final line feed) through a
/// temporary file in the target's folder, flushed and renamed: a link is written through to its
/// target, the file keeps its mode (and its owner, for a program run as root; a new one is 0600),
/// and a failure leaves the file as
/// it was and no temporary file behind ("I/O error writing <path>: <why>").
std::expected<void, std::string> write_json_config(const std::filesystem::path& path, const nlohmann::json& object);

/// The Claude Desktop entry for the bridge, pretty-printed, without a final line feed.
std::string manual_config_snippet(const std::filesystem::path& bridge);

/// Adds or removes the bridge's registration with "claude_desktop" or "claude_code"; any other
/// id fails "unknown client <id>".
std::expected<void, std::string> register_client(const std::string& id, const std::filesystem::path& bridge);
std::expected<void, std::string> unregister_client(const std::string& id);

/// [{"id","name","installed","registered","manual"}] for claude_desktop, claude_code and other.
/// Never fails: a probe that fails answers false.
nlohmann::ordered_json client_status_rows(const std::filesystem::path& bridge);

}  // namespace vantrel::agent_host
