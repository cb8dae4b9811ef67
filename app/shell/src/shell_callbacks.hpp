#pragma once
// What the shell's source files share: the log channel, the application-scheme test, the
// scheme's error answer and the GTK and WebKit signal handlers that call into the Shell.
#include <string>
#include <string_view>

#include "shell.hpp"
#include "vantrel/command_api/cloud_sync_hooks.hpp"
#include "vantrel/logging/log.hpp"

namespace vantrel::shell {

inline constexpr const char* kLog = "vantrel_app_lib::shell";
// How long a page may take to save before its window goes anyway: a page that never answers
// (its script stuck) must not keep the window, or a SIGTERM, from ending.
inline constexpr guint kCloseAnswerSeconds = 20;

/// True for a URL of the application's own pages (vantrel://app, then nothing, "/", "?" or "#").
bool is_app_url(std::string_view uri);

/// Ends a scheme request with an error of `code` and `message`.
void finish_error(WebKitURISchemeRequest* request, int code, const std::string& message);

// GTK and WebKit signal handlers.
struct ShellCallbacks {
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* w = static_cast<Shell::Window*>(data);
        w->shell->on_message(w, value, reply);
        return TRUE;
    }
    static void serve_app(WebKitURISchemeRequest* request, gpointer data) {
        static_cast<Shell*>(data)->serve_app(request);
    }
    static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
        static_cast<Shell*>(data)->serve_asset(request);
    }
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string_view u = uri ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_url(u)) {
            webkit_policy_decision_use(decision);
        } else {
            // Pages never leave the application's own scheme and never open windows of their own.
            logging::warn(kLog, "navigation: refused {}", u);
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<Shell::Window*>(data);
        return w->shell->may_close(w) ? FALSE : TRUE;
    }
    // A page that loads anew (a reload, a crash of its web process) holds no close until it
    // says so again.
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* w = static_cast<Shell::Window*>(data);
        if (event == WEBKIT_LOAD_STARTED) w->close_guard = w->close_asked = false;
        if (w->label == "main" && event == WEBKIT_LOAD_COMMITTED) trace_phase("main page committed");
        if (w->label == "main" && event == WEBKIT_LOAD_FINISHED) trace_phase("main page loaded");
    }
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        auto* w = static_cast<Shell::Window*>(data);
        w->close_guard = w->close_asked = false;
    }
    // The page's own menus (spelling, the binder, the tabs) cancel the browser's. Where none
    // does, only the clipboard items are left: the engine's fonts, Unicode control characters,
    // input methods, navigation and inspection have no place in a writing application.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) {
        GList* items = g_list_copy(webkit_context_menu_get_items(menu));
        for (GList* l = items; l; l = l->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
            switch (webkit_context_menu_item_get_stock_action(item)) {
                case WEBKIT_CONTEXT_MENU_ACTION_CUT:
                case WEBKIT_CONTEXT_MENU_ACTION_COPY:
                case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
                case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
                case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
                case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
                    if (!webkit_context_menu_item_is_separator(item)) break;
                    [[fallthrough]];
                default:
                    webkit_context_menu_remove(menu, item);
            }
        }
        g_list_free(items);
        // Nothing left: no menu at all.
        return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
    }
    struct CloseWait {
        Shell* shell;
        std::string label;
        std::uint64_t request;
    };
    static gboolean close_wait_over(gpointer data) {
        auto* wait = static_cast<CloseWait*>(data);
        Shell::Window* w = wait->shell->find(wait->label);
        if (w && w->close_asked && w->close_request == wait->request) {
            logging::warn(kLog, "close: the page of {} did not answer in {} s; closing", wait->label,
                          kCloseAnswerSeconds);
            wait->shell->destroy_window(w);
        }
        return G_SOURCE_REMOVE;
    }
    static void close_wait_free(gpointer data) { delete static_cast<CloseWait*>(data); }
    static gboolean on_signal(gpointer data) {
        auto* shell = static_cast<std::pair<Shell*, int>*>(data);
        shell->first->signal_received(shell->second);
        return G_SOURCE_CONTINUE;
    }
    // The main window gaining focus brings the open project up to date with the cloud.
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<Shell::Window*>(data);
        if (w->label == "main") command_api::cloud_sync_on_focus(*w->shell->app_.context);
        return FALSE;
    }
    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<Shell::Window*>(data);
        w->shell->window_configured(w);
        return FALSE;
    }
    static gboolean store_geometries_later(gpointer data) {
        auto* shell = static_cast<Shell*>(data);
        shell->geometry_timer_ = 0;
        shell->store_geometries();
        return G_SOURCE_REMOVE;
    }
    static void on_destroy(GtkWidget*, gpointer data) {
        auto* w = static_cast<Shell::Window*>(data);
        w->shell->window_destroyed(w);
    }
    static gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
        auto* w = static_cast<Shell::Window*>(data);
        if (ev->button == 1) {
            w->press_x = ev->x_root;
            w->press_y = ev->y_root;
            w->press_time = ev->time;
            w->has_press = true;
        }
        return FALSE;
    }
    static void on_menu_item(GtkWidget* item, gpointer data) { static_cast<Shell*>(data)->menu_item_activated(item); }
    static gboolean on_key_press(GtkWidget*, GdkEventKey* ev, gpointer data) {
        auto* w = static_cast<Shell::Window*>(data);
        return w->shell->key_pressed(w, ev) ? TRUE : FALSE;
    }
    static WebKitWebView* create_automation_view(WebKitAutomationSession*, gpointer data) {
        auto* shell = static_cast<Shell*>(data);
        Shell::Window* main = shell->find("main");
        return main ? main->view : nullptr;
    }
    static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "Vantrel");
        webkit_application_info_set_version(info, 1, 92, 3);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(create_automation_view), data);
    }
};

}  // namespace vantrel::shell
