#pragma once
// The window, menu and font commands, and what they need of the window layer. The commands keep
// the menu's language, highlight checks and live items per application; the window layer (when
// there is one) shows them. Without a window layer (the test driver, in-process tests) the
// commands keep their state and touch no window.
#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_table.hpp"
#include "vantrel/app_context/menu.hpp"
#include "vantrel/app_context/windows.hpp"
#include "vantrel/command_api/app_context.hpp"

namespace vantrel::app {

/// The check states of the Tools menu's 14 highlight items, in the order of
/// app_context::highlight_item_ids().
using HighlightChecks = std::array<bool, 14>;

/// The argument names of the 14 highlight flags, in the same order.
const std::array<const char*, 14>& highlight_flag_names();

/// What the window commands ask of the window layer. The functions are called from runtime and
/// bridge threads, never from the GTK main thread, and return once the work is done there.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    /// Shows `bar` as the main window's menu bar: labels, check marks and enabled states.
    virtual void show_menu(const std::vector<app_context::Menu>& bar) = 0;
    /// Sets the check marks of the highlight items only.
    virtual void set_highlight_checks(const HighlightChecks& checks) = 0;
    /// Paints the background of window `label`'s web view; false when no such window is open.
    virtual bool set_background(const std::string& label, std::uint8_t red, std::uint8_t green, std::uint8_t blue) = 0;

    /// Opens the popup window `label` at `page` (index.html#/popup/…) for the project-relative
    /// `path`, or brings it forward when it is open. Throws std::runtime_error with the window
    /// layer's text when it cannot.
    virtual void open_popup(app_context::PopupKind kind, const std::string& label, const std::string& page,
                            const std::string& path);
    /// Opens the mascot window, or shows it when it exists. Throws std::runtime_error.
    virtual void open_mascot();
    /// Closes the mascot window; nothing happens when none is open.
    virtual void close_mascot() {}
    /// Whether the mascot window exists.
    virtual bool mascot_is_open() { return false; }
};

/// The text of the failure when no window can be opened (the test driver, in-process tests).
inline constexpr const char* kNoWindowsText = "windows cannot be opened in this process";

/// The menu as the page last described it. Before the page has said anything: English, every
/// check off, and no live item (every item greyed, since no page is there to run it).
struct MenuSettings {
    std::string lang = "en";
    HighlightChecks checks{};
    std::set<std::string, std::less<>> live;
};

/// Connects the window layer of `app`. nullptr disconnects it and forgets the menu settings;
/// do so before the host or the application goes away. Thread-safe.
void attach_window_host(command_api::AppContext& app, WindowHost* host);

/// Called each time the mascot window is opened (the assistant clears the mascot's conversation
/// there). Replaces an earlier hook; an empty function removes it. Thread-safe.
void set_mascot_open_hook(command_api::AppContext& app, std::function<void()> hook);

/// Opens the mascot window through the window layer and runs the mascot-open hook. Throws
/// std::runtime_error with the window layer's text (kNoWindowsText without one).
void open_mascot_window(command_api::AppContext& app);

/// Opens the mascot window in the background when the settings hold `assistant.mascot.enabled`
/// as JSON true (any other value leaves it closed); a failure is logged as
/// "mascot: auto-open on startup failed: …". Returns at once.
void spawn_mascot_autoopen(command_api::AppContext& app);

/// The menu settings of `app`. Thread-safe.
MenuSettings menu_settings(command_api::AppContext& app);

/// The menu bar for `settings`: its language, checks and greyed items.
std::vector<app_context::Menu> menu_bar_for(const MenuSettings& settings);

/// The installed font families: each family once, sorted. Reads the font configuration afresh,
/// so fonts installed while the application runs are listed. Throws command_api::CommandError
/// (internal) when the configuration cannot be loaded.
std::vector<std::string> system_font_families();

namespace commands {
/// list_system_fonts, set_webview_background_cmd, menu_set_locale, menu_set_highlight_checks,
/// the popup and mascot commands and the distraction-free background commands.
void register_window_commands(CommandTable& t);
}  // namespace commands

}  // namespace vantrel::app
