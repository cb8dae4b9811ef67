#pragma once
// The window layer: GTK windows with one WebKit web view each, the application and asset
// schemes, the bridge's message handler, event delivery and the native menu.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "bridge.hpp"
#include "commands/window_host.hpp"
#include "main_queue.hpp"
#include "plugins.hpp"
#include "startup.hpp"
#include "vantrel/app_context/assets.hpp"
#include "vantrel/app_context/menu.hpp"

namespace vantrel::shell {

struct ShellOptions {
    std::string invoke_key;
    bool automation = false;
    std::filesystem::path executable;
    std::vector<std::string> argv;
    /// Prints the wall-clock time of the first answer a page receives (benchmarks).
    bool trace_startup = false;
};

/// With start-up tracing on, prints "vantrel: startup: <phase> at <ms>" (milliseconds of the wall
/// clock) on standard error, so a benchmark can tell where the start's time goes.
void trace_phase(const char* phase);
void set_phase_trace(bool on);

/// Whether a start argument names a project archive to open: an existing file whose name ends in
/// ".vanl" (any case).
bool is_archive_argument(const std::string& arg);

/// The request a start hands to the application: its arguments other than options, each made
/// absolute against the folder it was started in.
std::vector<std::string> start_request(const std::vector<std::string>& argv);

struct WindowSpec {
    std::string label;
    std::string page = "index.html";  // path (and fragment) below vantrel://app/
    std::string title = "Vantrel";
    // The page's own size: a menu bar added later grows the window instead of taking from it.
    int width = 1280, height = 800;
    int min_width = 900, min_height = 600;
    /// Where the window opens (outer position); none lets the window manager place it.
    std::optional<std::pair<int, int>> position;
    /// The mascot's kind of window: no frame, above the others, not in the task bar, see-through
    /// where the screen is composited.
    bool companion = false;
    /// A popup's kind and project-relative path ("popup-closed" names them).
    std::optional<app_context::PopupKind> popup;
    std::string popup_path;
};

class Shell : public PluginHost, public app::WindowHost {
public:
    Shell(app::Application& app, const app_context::AssetTable& assets, ShellOptions options);
    ~Shell() override;

    /// Creates and shows a window. Throws std::runtime_error when it cannot be made.
    void open_window(const WindowSpec& spec);
    /// Builds the menu bar for `lang` with the highlight checks and puts it on the main window;
    /// its items stay greyed until the page names the commands it runs. Main thread only.
    /// Throws std::runtime_error when there is no main window.
    void set_app_menu(const std::string& lang, const std::array<bool, 14>& checks);
    /// Runs the GTK main loop until the main window is gone.
    void run();

    // PluginHost
    nlohmann::json dialog_open(const std::string& label, const nlohmann::json& options) override;
    nlohmann::json dialog_save(const std::string& label, const nlohmann::json& options) override;
    bool dialog_message(const std::string& label, const std::string& message, const nlohmann::json& options) override;
    nlohmann::ordered_json window_command(const std::string& label, const std::string& command,
                                          const nlohmann::json& args) override;
    void open_uri(const std::string& uri) override;
    void restart() override;
    void deliver_event(const std::string& event, const nlohmann::ordered_json& payload, const std::string& except_label,
                       const std::optional<std::string>& only_label) override;

    // WindowHost (the window and menu commands)
    void show_menu(const std::vector<app_context::Menu>& bar) override;
    void set_highlight_checks(const app::HighlightChecks& checks) override;
    bool set_background(const std::string& label, std::uint8_t red, std::uint8_t green, std::uint8_t blue) override;
    void open_popup(app_context::PopupKind kind, const std::string& label, const std::string& page,
                    const std::string& path) override;
    void open_mascot() override;
    void close_mascot() override;
    bool mascot_is_open() override;

    /// Delivers to every window (the event bus's sink); from any thread.
    void broadcast(const std::string& event, const nlohmann::ordered_json& payload);

    /// The request of a later start of the application (its arguments): the main window comes to
    /// the front and a project archive named in it is opened there. From any thread but the main
    /// one; false when there is no main window to take it (the application is ending).
    bool take_request(const std::vector<std::string>& args);

    struct Window {
        std::string label;
        GtkWidget* window = nullptr;
        GtkWidget* box = nullptr;
        GtkWidget* menubar = nullptr;
        WebKitWebView* view = nullptr;
        int min_width = 0, min_height = 0;
        WebKitUserContentManager* ucm = nullptr;
        Shell* shell = nullptr;
        double press_x = 0, press_y = 0;
        guint32 press_time = 0;
        bool has_press = false;
        // The page holds a close until it has saved (it said so with set_close_guard); while
        // `close_asked` the page is saving and a second request waits for it.
        bool close_guard = false;
        bool close_asked = false;
        std::uint64_t close_request = 0;
        std::optional<app_context::PopupKind> popup;
        std::string popup_path;
    };

private:
    friend struct ShellCallbacks;
    Window* find(const std::string& label);
    void on_message(Window* w, JSCValue* value, WebKitScriptMessageReply* reply);
    void answer(WebKitScriptMessageReply* reply, JSCContext* ctx, const std::string& text);
    void serve_app(WebKitURISchemeRequest* request);
    void serve_asset(WebKitURISchemeRequest* request);
    void window_destroyed(Window* w);
    void main_close_requested();
    /// A close asked for by the window manager, File › Quit or a signal: true when the window
    /// may go now; otherwise its page was asked to save first and destroys the window itself.
    bool may_close(Window* w);
    /// Ends the window without asking its page (the main window takes the others with it).
    void destroy_window(Window* w);
    void quit_requested();
    void signal_received(int signal);
    void render_menu(const std::vector<app_context::Menu>& bar);
    /// The monitors' areas, logical pixels.
    std::vector<app_context::ScreenArea> screens() const;
    /// A popup or the mascot moved or was resized: its geometry is kept, and stored at most
    /// every 500 ms while it moves.
    void window_configured(Window* w);
    /// Writes the kept geometries of popups and the mascot to the settings store.
    void store_geometries();
    /// A window other than the main one is gone: when the main window waits to close, it closes
    /// once the last of them has gone.
    void other_window_gone();
    void apply_check(GtkWidget* item, bool checked);
    void menu_item_activated(GtkWidget* item);
    // Keys the window takes before the page: true when the key was used.
    bool key_pressed(Window* w, GdkEventKey* ev);
    /// How a new view draws: without compositing where GL is a software rasterizer and the
    /// environment leaves the choice to the window (the display is asked once, at the first view).
    void apply_rendering_settings(WebKitSettings* settings);

    app::Application& app_;
    const app_context::AssetTable& assets_;
    ShellOptions options_;
    WebKitWebContext* context_ = nullptr;
    std::map<std::string, std::unique_ptr<Window>> windows_;
    MainQueue main_;
    IpcThread ipc_;
    std::unique_ptr<Plugins> plugins_;
    std::shared_ptr<command_api::EventSink> sink_;
    // The main window's menu: top-level items in order, items by id, and the check state each
    // check item shows (the settings', never one a click toggled on its own).
    std::vector<GtkWidget*> menu_tops_;
    std::map<std::string, GtkWidget*, std::less<>> menu_items_;
    bool first_answer_sent_ = false;
    bool running_ = false;
    int signals_received_ = 0;
    std::uint64_t close_requests_ = 0;
    // The geometry of each open popup and of the mascot (PopupGeometryCache), the labels whose
    // geometry changed since the last store, and the pending store.
    std::map<std::string, app_context::WindowGeometry> geometry_cache_;
    std::set<std::string> geometry_dirty_;
    guint geometry_timer_ = 0;
    std::optional<nlohmann::ordered_json> remembered_popups_;
    // The main window was asked to close and waits for the other windows to save and go.
    bool closing_all_ = false;
    // Whether the views draw without compositing; unset until the first view asks.
    std::optional<bool> compositing_off_;
};

}  // namespace vantrel::shell
