#pragma once
// The access table of the framework-level ("plugin:<module>|<command>") commands: which window,
// by its label, may call which command. Built once; read-only afterwards, so safe from any thread.
// The application's own commands are not governed by it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::app_context {

/// Matches `text` in full against a window-label pattern where '*' stands for any run of
/// characters (possibly empty) and every other character for itself.
bool glob_match(std::string_view pattern, std::string_view text);

/// A command's name split into module and command: "plugin:store|get" -> {"store", "get"}.
/// Nothing for a name without the "plugin:" prefix or the bar.
struct PluginCommand {
    std::string module;
    std::string command;
};
std::optional<PluginCommand> split_plugin_command(std::string_view name);

/// The outcome of checking one call.
struct AclDecision {
    bool admitted = false;
    /// True when one of the admitting grants limits `open_url` to "https://*" addresses.
    bool https_url_scope = false;
};

/// Checks a framework command (full name, "plugin:window|set_title") called from the window
/// labelled `label`. A name the table does not list is refused from every window.
AclDecision check_plugin_command(std::string_view full_name, std::string_view label);

/// Every admitted command's full name, in ascending order.
std::vector<std::string> admitted_commands();

/// The window-label patterns that admit `full_name` (empty when none does).
std::vector<std::string> admitting_patterns(std::string_view full_name);

/// Whether `url` matches the opener's scope entry "https://*" (an https address).
bool url_in_https_scope(std::string_view url);

/// The refusal text for a command the table does not admit for a window.
std::string acl_refusal(std::string_view full_name, std::string_view label);

}  // namespace vantrel::app_context
