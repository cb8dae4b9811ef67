#pragma once
// The window layer: GTK windows with one WebKit web view each, the application and asset
// schemes, the bridge's message handler, event delivery and the native menu.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bridge.hpp"
#include "main_queue.hpp"
#include "plugins.hpp"
#include "startup.hpp"
#include "vantrel/app_context/assets.hpp"

namespace vantrel::shell {

struct ShellOptions {
    std::string invoke_key;
    bool automation = false;
    std::filesystem::path executable;
    std::vector<std::string> argv;
    /// Prints the wall-clock time of the first answer a page receives (benchmarks).
    bool trace_startup = false;
};

struct WindowSpec {
    std::string label;
    std::string page = "index.html";  // path (and fragment) below vantrel://app/
    std::string title = "Vantrel";
    int width = 1280, height = 800;
    int min_width = 900, min_height = 600;
    bool with_menu = false;
};

class Shell : public PluginHost {
public:
    Shell(app::Application& app, const app_context::AssetTable& assets, ShellOptions options);
    ~Shell() override;

    /// Creates and shows a window. Throws std::runtime_error when it cannot be made.
    void open_window(const WindowSpec& spec);
    /// Builds the menu bar for `lang` with the highlight checks and puts it on the main window.
    void set_app_menu(const std::string& lang, const std::array<bool, 14>& checks);
    /// Runs the GTK main loop until the main window is gone.
    void run();

    // PluginHost
    nlohmann::json dialog_open(const std::string& label, const nlohmann::json& options) override;
    nlohmann::json dialog_save(const std::string& label, const nlohmann::json& options) override;
    void dialog_message(const std::string& label, const std::string& message, const nlohmann::json& options) override;
    nlohmann::ordered_json window_command(const std::string& label, const std::string& command,
                                          const nlohmann::json& args) override;
    void open_uri(const std::string& uri) override;
    void restart() override;
    void deliver_event(const std::string& event, const nlohmann::ordered_json& payload, const std::string& except_label,
                       const std::optional<std::string>& only_label) override;

    /// Delivers to every window (the event bus's sink); from any thread.
    void broadcast(const std::string& event, const nlohmann::ordered_json& payload);

    struct Window {
        std::string label;
        GtkWidget* window = nullptr;
        GtkWidget* box = nullptr;
        GtkWidget* menubar = nullptr;
        WebKitWebView* view = nullptr;
        WebKitUserContentManager* ucm = nullptr;
        Shell* shell = nullptr;
        double press_x = 0, press_y = 0;
        guint32 press_time = 0;
        bool has_press = false;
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

    app::Application& app_;
    const app_context::AssetTable& assets_;
    ShellOptions options_;
    WebKitWebContext* context_ = nullptr;
    std::map<std::string, std::unique_ptr<Window>> windows_;
    MainQueue main_;
    IpcThread ipc_;
    std::unique_ptr<Plugins> plugins_;
    std::shared_ptr<command_api::EventSink> sink_;
    bool first_answer_sent_ = false;
    bool running_ = false;
};

}  // namespace vantrel::shell
