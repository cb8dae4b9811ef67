/*
 * Decides which window may call which plugin command. The grants are fixed in code: a table maps
 * each full name, such as "plugin:store|get", to the label patterns admitted to it, is built on
 * the first query and only read afterwards. A call is checked by looking up its name and matching
 * the window's label against the patterns of each grant, and a name without an entry is not
 * admitted. A grant can also carry a limit to https addresses; the decision only reports it,
 * because no URL is seen at that point, so the caller has to apply the URL test itself.
 */
#include "vantrel/app_context/acl.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>

#include "glob.hpp"

namespace vantrel::app_context {

// The false lets '*' run across '/' too, which url_in_https_scope relies on: its pattern has to
// cover a whole address, path included.
bool glob_match(std::string_view pattern, std::string_view text) { return detail::glob(pattern, text, false); }

// Splits at the first '|' after the prefix, so "plugin:fs|read_file" gives fs and read_file, while
// any later '|' stays in the command. A missing bar or an empty half gives nullopt.
std::optional<PluginCommand> split_plugin_command(std::string_view name) {
    constexpr std::string_view prefix = "plugin:";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    auto bar = name.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
    return PluginCommand{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

namespace {

struct Grant {
    // Borrowed and never null: grant() stores the address of the list it is given, so that list
    // must live as long as the table. Pass one of the namespace-scope lists, not a temporary.
    const std::vector<std::string>* patterns;
    bool https_scope = false;
};

using Table = std::map<std::string, std::vector<Grant>, std::less<>>;

const std::vector<std::string> kMain = {"main"};
const std::vector<std::string> kMascot = {"mascot"};
// These labels are told apart by prefix: "doc-7" matches "doc-*", and so does a bare "doc-".
const std::vector<std::string> kPopups = {"doc-*", "entry-*", "notes-*"};
const std::vector<std::string> kEvery = {"*"};

// The default command sets of the core modules.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kCoreDefaults = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "version", "runtime_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
      "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",     "available_monitors",
      "current_monitor",   "cursor_position",
      "get_all_windows",   "inner_position",
      "inner_size",        "internal_toggle_maximize",
      "is_always_on_top",  "is_closable",
      "is_decorated",      "is_enabled",
      "is_focused",        "is_fullscreen",
      "is_maximizable",    "is_maximized",
      "is_minimizable",    "is_minimized",
      "is_resizable",      "is_visible",
      "monitor_from_point", "outer_position",
      "outer_size",        "primary_monitor",
      "scale_factor",      "scene_identifier",
      "theme",             "title"}},
};

void grant(Table& t, std::string_view module, std::string_view command, const std::vector<std::string>& patterns,
           bool https_scope = false) {
    // Appends rather than replaces, so grants to several windows add up under one name.
    t[fmt::format("plugin:{}|{}", module, command)].push_back(Grant{&patterns, https_scope});
}

// A module name that is not in kCoreDefaults grants nothing and raises no error, so a misspelt one
// shows up only as refused calls.
void grant_defaults(Table& t, std::string_view module, const std::vector<std::string>& patterns) {
    for (const auto& [m, cmds] : kCoreDefaults)
        if (m == module)
            for (auto c : cmds) grant(t, module, c, patterns);
}

void grant_all_core_defaults(Table& t, const std::vector<std::string>& patterns) {
    for (const auto& [m, cmds] : kCoreDefaults)
        for (auto c : cmds) grant(t, m, c, patterns);
}

// Grants only add rights and nothing here can deny one, so the order of the blocks affects just
// the order in which admitting_patterns lists them. A command left out of every block gets no
// entry.
Table build_table() {
    Table t;
    // Main window.
    grant_all_core_defaults(t, kMain);
    for (auto c : {"is_fullscreen", "set_fullscreen", "set_title", "start_dragging"}) grant(t, "window", c, kMain);
    for (auto c : {"message", "open", "save"}) grant(t, "dialog", c, kMain);
    grant(t, "fs", "read_file", kMain);
    // The one grant with the URL limit: main may open addresses, but the decision tells the caller
    // to hold them to https.
    grant(t, "opener", "open_url", kMain, /*https_scope=*/true);
    grant(t, "process", "restart", kMain);
    for (auto c : {"entries", "get", "load", "save", "set"}) grant(t, "store", c, kMain);
    for (auto c : {"check", "download", "install", "download_and_install"}) grant(t, "updater", c, kMain);
    for (auto c : {"voices", "synthesize"}) grant(t, "speech", c, kMain);
    // Mascot window.
    grant_all_core_defaults(t, kMascot);
    grant(t, "event", "emit", kMascot);
    grant(t, "window", "start_dragging", kMascot);
    // The mascot can read the store but is not granted save or set.
    for (auto c : {"entries", "get", "load"}) grant(t, "store", c, kMascot);
    // Popup windows.
    grant_all_core_defaults(t, kPopups);
    grant(t, "window", "set_title", kPopups);
    for (auto c : {"message", "open", "save"}) grant(t, "dialog", c, kPopups);
    for (auto c : {"entries", "get", "load", "save", "set"}) grant(t, "store", c, kPopups);
    // Every window.
    for (auto m : {"event", "window", "webview"}) grant_defaults(t, m, kEvery);
    // Together with the defaults of the three modules above, these are all that a label outside
    // main, mascot and the popup prefixes can call.
    grant(t, "webview", "create_webview_window", kEvery);
    for (auto c : {"create", "close", "destroy", "set_focus", "set_title"}) grant(t, "window", c, kEvery);
    // A page that saves before its window goes holds the close until it is done.
    for (auto c : {"set_close_guard", "cancel_close"}) grant(t, "window", c, kEvery);
    return t;
}

const Table& table() {
    static const Table t = build_table();
    return t;
}

}  // namespace

AclDecision check_plugin_command(std::string_view full_name, std::string_view label) {
    AclDecision d;
    auto it = table().find(full_name);
    if (it == table().end()) return d;
    // Goes through all grants instead of stopping at the first match, since a later one may add
    // the https limit. Once one matching grant carries the limit it stays on, even if another
    // match has none.
    for (const Grant& g : it->second) {
        bool match = std::any_of(g.patterns->begin(), g.patterns->end(),
                                 [&](const std::string& p) { return glob_match(p, label); });
        if (!match) continue;
        d.admitted = true;
        d.https_url_scope = d.https_url_scope || g.https_scope;
    }
    return d;
}

// The names come out sorted, because the table is an ordered map.
std::vector<std::string> admitted_commands() {
    std::vector<std::string> out;
    for (const auto& [name, grants] : table()) out.push_back(name);
    return out;
}

// Several grants may name the same pattern, so repeats are dropped and first-seen order is kept.
// For "plugin:event|emit" the mascot is granted twice, yet the result is main, mascot, doc-*,
// entry-*, notes-*, *.
std::vector<std::string> admitting_patterns(std::string_view full_name) {
    std::vector<std::string> out;
    auto it = table().find(full_name);
    if (it == table().end()) return out;
    for (const Grant& g : it->second)
        for (const auto& p : *g.patterns)
            if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    return out;
}

bool url_in_https_scope(std::string_view url) { return glob_match("https://*", url); }

std::string acl_refusal(std::string_view full_name, std::string_view label) {
    return fmt::format("{} not allowed on window \"{}\"", full_name, label);
}

}  // namespace vantrel::app_context
