#include "shell.hpp"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <future>

#include "vantrel/app_context/config.hpp"
#include "vantrel/app_context/menu.hpp"
#include "vantrel/agent_host/round_trips.hpp"
#include "vantrel/app_context/scope.hpp"
#include "vantrel/command_api/cloud_sync_hooks.hpp"
#include "vantrel/command_api/settings.hpp"
#include "vantrel/logging/log.hpp"

namespace vantrel::shell {
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kLog = "vantrel_app_lib::shell";
bool phase_trace_on = false;

// Start-up tracing: what each command took from the page's message to its answer.
void trace_command(const std::string& cmd, std::chrono::steady_clock::time_point started) {
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    auto at = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    std::fprintf(stderr, "vantrel: command %s took %.1f ms, answered at %lld ms\n", cmd.c_str(), took.count() / 1000.0,
                 static_cast<long long>(at.count()));
}
constexpr std::uint64_t kMaxBoundedRange = std::uint64_t(32) << 20;
// How long a page may take to save before its window goes anyway: a page that never answers
// (its script stuck) must not keep the window, or a SIGTERM, from ending.
constexpr guint kCloseAnswerSeconds = 20;

bool is_app_url(std::string_view uri) {
    constexpr std::string_view origin = "vantrel://app";
    return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/' ||
                                       uri[origin.size()] == '?' || uri[origin.size()] == '#');
}

GQuark scheme_error_quark() { return g_quark_from_static_string("vantrel-scheme-error"); }

void finish_error(WebKitURISchemeRequest* request, int code, const std::string& message) {
    GError* err = g_error_new_literal(scheme_error_quark(), code, message.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
}

class ShellSink : public command_api::EventSink {
public:
    explicit ShellSink(Shell* shell) : shell_(shell) {}
    void deliver(const std::string& name, const ordered_json& payload) override { shell_->broadcast(name, payload); }
    void deliver_to(const std::string& label, const std::string& name, const ordered_json& payload) override {
        shell_->deliver_event(name, payload, "", label);
    }

private:
    Shell* shell_;
};

// Parses a shown accelerator such as "Mod+Shift+E".
bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods) {
    if (text.empty()) return false;
    mods = GdkModifierType(0);
    std::size_t start = 0;
    std::string last;
    while (true) {
        auto plus = text.find('+', start);
        // A trailing "+" or a key that is itself "+" is not used by the menu.
        std::string part = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        if (plus == std::string::npos) {
            last = part;
            break;
        }
        if (part == "Mod" || part == "Ctrl") mods = GdkModifierType(mods | GDK_CONTROL_MASK);
        else if (part == "Shift") mods = GdkModifierType(mods | GDK_SHIFT_MASK);
        else if (part == "Alt") mods = GdkModifierType(mods | GDK_MOD1_MASK);
        else if (part == "Meta") mods = GdkModifierType(mods | GDK_SUPER_MASK);
        start = plus + 1;
    }
    if (last.size() != 1) return false;
    key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(last[0])));
    return key != 0;
}

}  // namespace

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

Shell::Shell(app::Application& app, const app_context::AssetTable& assets, ShellOptions options)
    : app_(app), assets_(assets), options_(std::move(options)) {
    context_ = webkit_web_context_get_default();
    trace_phase("web context made");
    webkit_web_context_register_uri_scheme(context_, "vantrel", ShellCallbacks::serve_app, this, nullptr);
    webkit_web_context_register_uri_scheme(context_, "asset", ShellCallbacks::serve_asset, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
    for (const char* scheme : {"vantrel", "asset"}) {
        webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme);
    }
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(ShellCallbacks::automation_started), this);
    }
    plugins_ = std::make_unique<Plugins>(*app_.context, *this, app_context::updater_config(), options_.executable);
    plugins_->allow_test_answers(options_.automation);
    trace_phase("plugins made");
    sink_ = std::make_shared<ShellSink>(this);
    app_.context->events.add_sink(sink_);
    app::attach_window_host(*app_.context, this);
}

Shell::~Shell() {
    if (geometry_timer_) g_source_remove(geometry_timer_);
    app::attach_window_host(*app_.context, nullptr);
    app_.context->events.remove_sink(sink_);
    ipc_.stop();
}

Shell::Window* Shell::find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

void Shell::open_window(const WindowSpec& spec) {
    if (find(spec.label)) throw std::runtime_error("a window labelled " + spec.label + " already exists");
    auto w = std::make_unique<Window>();
    w->label = spec.label;
    w->shell = this;
    w->ucm = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script(options_.invoke_key, spec.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm, script);
    webkit_user_script_unref(script);
    g_signal_connect(w->ucm, "script-message-with-reply-received::vantrel", G_CALLBACK(ShellCallbacks::on_message),
                     w.get());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "vantrel", nullptr))
        throw std::runtime_error("could not register the bridge's message handler");

    // Under automation every window's page belongs to the session, so each popup and the
    // mascot is a window of its own to WebDriver.
    bool automated = options_.automation;
    // A further window shares the main window's web process: it starts without a process of its
    // own to launch, and costs only its page. Its own content manager keeps its own bridge label.
    Window* main_window = spec.label == "main" ? nullptr : find("main");
    // The application's own pages may start sound without a click (the mascot's "play", a
    // reading the writer started from the keyboard).
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    if (main_window)
        // (It is under automation exactly when the main window's view is.)
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main_window->view,
                                               "user-content-manager", w->ucm, "website-policies", policies, nullptr));
    else
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                               w->ucm, "is-controlled-by-automation", automated, "website-policies",
                                               policies, nullptr));
    g_object_unref(policies);
    if (!w->view) throw std::runtime_error("could not create the web view");
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (const char* c = std::getenv("VANTREL_WEB_CONSOLE"); c && std::string_view(c) == "1")
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(ShellCallbacks::decide_policy), w.get());
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(ShellCallbacks::on_button_press), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(ShellCallbacks::on_load_changed), w.get());
    g_signal_connect(w->view, "context-menu", G_CALLBACK(ShellCallbacks::on_context_menu), nullptr);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(ShellCallbacks::on_web_process_terminated),
                     w.get());

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!w->window) throw std::runtime_error("could not create the window");
    w->popup = spec.popup;
    w->popup_path = spec.popup_path;
    gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
    if (spec.companion) {
        gtk_window_set_decorated(GTK_WINDOW(w->window), FALSE);
        gtk_window_set_keep_above(GTK_WINDOW(w->window), TRUE);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), TRUE);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(w->window), TRUE);
        // See-through only where a compositor can blend it; a plain window elsewhere.
        GdkScreen* screen = gtk_widget_get_screen(w->window);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen); rgba && gdk_screen_is_composited(screen)) {
            gtk_widget_set_visual(w->window, rgba);
            gtk_widget_set_app_paintable(w->window, TRUE);
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(w->view, &clear);
        }
    }
    if (spec.position) gtk_window_move(GTK_WINDOW(w->window), spec.position->first, spec.position->second);
    gtk_window_set_default_size(GTK_WINDOW(w->window), spec.width, spec.height);
    GdkGeometry hints{};
    hints.min_width = w->min_width = spec.min_width;
    hints.min_height = w->min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(w->window), TRUE);
    w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(w->window), w->box);
    gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
    g_signal_connect(w->window, "delete-event", G_CALLBACK(ShellCallbacks::on_delete), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(ShellCallbacks::on_destroy), w.get());
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(ShellCallbacks::on_focus_in), w.get());
    g_signal_connect(w->window, "key-press-event", G_CALLBACK(ShellCallbacks::on_key_press), w.get());
    if (spec.popup || spec.companion)
        g_signal_connect(w->window, "configure-event", G_CALLBACK(ShellCallbacks::on_configure), w.get());

    std::string url = std::string(app_context::kAppOrigin) + "/" + spec.page;
    if (spec.label == "main") trace_phase("main view made");
    webkit_web_view_load_uri(w->view, url.c_str());
    if (spec.label == "main") trace_phase("main page asked for");
    gtk_widget_show_all(w->window);
    if (spec.label == "main") trace_phase("main window shown");
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    logging::info(kLog, "window: opened {} at {}", spec.label, url);
    windows_.emplace(spec.label, std::move(w));
}

void Shell::set_app_menu(const std::string& lang, const std::array<bool, 14>& checks) {
    auto bar = app_context::build_app_menu(lang, checks);
    app_context::mark_live_items(bar, {});
    render_menu(bar);
}

void Shell::show_menu(const std::vector<app_context::Menu>& bar) {
    main_.run_and_wait([&] {
        if (find("main")) render_menu(bar);
    });
}

void Shell::set_highlight_checks(const app::HighlightChecks& checks) {
    main_.run_and_wait([&] {
        const auto& ids = app_context::highlight_item_ids();
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (auto it = menu_items_.find(ids[i]); it != menu_items_.end()) apply_check(it->second, checks[i]);
    });
}

bool Shell::set_background(const std::string& label, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return main_.run_and_wait([&] {
        Window* w = find(label);
        if (!w) return false;
        GdkRGBA rgba{red / 255.0, green / 255.0, blue / 255.0, 1.0};
        webkit_web_view_set_background_color(w->view, &rgba);
        return true;
    });
}

void Shell::apply_check(GtkWidget* item, bool checked) {
    if (!GTK_IS_CHECK_MENU_ITEM(item)) return;
    g_object_set_data(G_OBJECT(item), "vantrel-checked", GINT_TO_POINTER(checked ? 1 : 0));
    // Setting the state activates the item: that must not reach the page as a click.
    g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(&ShellCallbacks::on_menu_item), this);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
    g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(&ShellCallbacks::on_menu_item), this);
}

void Shell::menu_item_activated(GtkWidget* item) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vantrel-id"));
    if (id && id == app_context::kQuitItemId) {
        quit_requested();
        return;
    }
    // Straight to the windows: a menu click queues no resource notice.
    app_.context->events.broadcast("menu-invoke", ordered_json(id ? id : ""));
    // A check item shows the settings, not its own toggle: the page answers a click on it by
    // changing the setting, and the new check states come back from there.
    if (GTK_IS_CHECK_MENU_ITEM(item))
        apply_check(item, g_object_get_data(G_OBJECT(item), "vantrel-checked") != nullptr);
}

bool Shell::key_pressed(Window* w, GdkEventKey* ev) {
    // Ctrl+Shift+U is GTK's key for typing a character by its code, which the input method takes
    // before the page sees it; while reading aloud can start or pause, the key does that instead,
    // as its menu item does.
    if (w->label != "main") return false;
    const guint mods = ev->state & gtk_accelerator_get_default_mod_mask();
    if (mods != (GDK_CONTROL_MASK | GDK_SHIFT_MASK) || gdk_keyval_to_lower(ev->keyval) != GDK_KEY_u) return false;
    auto it = menu_items_.find("editor.readAloud");
    if (it == menu_items_.end() || !gtk_widget_is_sensitive(it->second)) return false;
    menu_item_activated(it->second);
    return true;
}

// The menu keeps its widgets once built: a new language or new live items only relabel them, so
// an open menu stays open and the window keeps its size.
void Shell::render_menu(const std::vector<app_context::Menu>& bar) {
    Window* main = find("main");
    if (!main) throw std::runtime_error("there is no main window for the menu");
    bool same_shape = main->menubar && menu_tops_.size() == bar.size();
    for (const app_context::Menu& m : bar)
        for (const app_context::MenuItem& it : m.items)
            if (same_shape && !it.id.empty() && !menu_items_.contains(it.id)) same_shape = false;
    if (same_shape) {
        for (std::size_t i = 0; i < bar.size(); ++i) {
            gtk_menu_item_set_label(GTK_MENU_ITEM(menu_tops_[i]), bar[i].title.c_str());
            for (const app_context::MenuItem& it : bar[i].items) {
                if (it.id.empty()) continue;
                GtkWidget* item = menu_items_.at(it.id);
                gtk_menu_item_set_label(GTK_MENU_ITEM(item), it.label.c_str());
                gtk_widget_set_sensitive(item, it.enabled);
                if (it.check) apply_check(item, it.checked);
            }
        }
        return;
    }

    int old_height = 0;
    if (main->menubar) {
        old_height = gtk_widget_get_allocated_height(main->menubar);
        gtk_widget_destroy(main->menubar);
        main->menubar = nullptr;
    }
    menu_tops_.clear();
    menu_items_.clear();
    GtkWidget* menubar = gtk_menu_bar_new();
    for (const app_context::Menu& m : bar) {
        GtkWidget* top = gtk_menu_item_new_with_label(m.title.c_str());
        GtkWidget* sub = gtk_menu_new();
        for (const app_context::MenuItem& it : m.items) {
            GtkWidget* item;
            if (it.id.empty()) {
                item = gtk_separator_menu_item_new();
            } else {
                item = it.check ? gtk_check_menu_item_new_with_label(it.label.c_str())
                                : gtk_menu_item_new_with_label(it.label.c_str());
                guint key = 0;
                GdkModifierType mods{};
                // Shown only: the keys themselves reach the page, whose command registry runs them.
                if (parse_accelerator(it.accelerator, key, mods))
                    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key, mods);
                g_object_set_data_full(G_OBJECT(item), "vantrel-id", g_strdup(it.id.c_str()), g_free);
                g_signal_connect(item, "activate", G_CALLBACK(&ShellCallbacks::on_menu_item), this);
                if (it.check) apply_check(item, it.checked);
                gtk_widget_set_sensitive(item, it.enabled);
                menu_items_.emplace(it.id, item);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(sub), item);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
        gtk_menu_shell_append(GTK_MENU_SHELL(menubar), top);
        menu_tops_.push_back(top);
    }
    gtk_box_pack_start(GTK_BOX(main->box), menubar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(main->box), menubar, 0);
    gtk_widget_show_all(menubar);
    main->menubar = menubar;

    // The page keeps the size it was given: the window grows by the menu bar's height, and so
    // does its minimum.
    int bar_height = 0;
    gtk_widget_get_preferred_height(menubar, nullptr, &bar_height);
    int grow = bar_height - old_height;
    if (grow != 0) {
        GtkWindow* win = GTK_WINDOW(main->window);
        int width = 0, height = 0;
        gtk_window_get_size(win, &width, &height);
        GdkGeometry hints{};
        hints.min_width = main->min_width;
        hints.min_height = main->min_height + bar_height;
        gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_window_resize(win, width, height + grow);
    }
}

void Shell::run() {
    running_ = true;
    // SIGTERM and SIGINT end the application the way File › Quit does: the pages save first.
    static std::pair<Shell*, int> term{this, SIGTERM}, interrupt{this, SIGINT};
    guint sources[] = {g_unix_signal_add(SIGTERM, ShellCallbacks::on_signal, &term),
                       g_unix_signal_add(SIGINT, ShellCallbacks::on_signal, &interrupt)};
    gtk_main();
    for (guint source : sources) g_source_remove(source);
    running_ = false;
}

void Shell::quit_requested() {
    if (Window* main = find("main"))
        gtk_window_close(GTK_WINDOW(main->window));
    else if (running_)
        gtk_main_quit();
}

void Shell::signal_received(int signal) {
    ++signals_received_;
    logging::info(kLog, "exit: signal {} received", signal);
    Window* main = find("main");
    // A second signal ends at once, saved or not, as a terminal's second Ctrl+C is expected to.
    if (main && signals_received_ > 1) {
        destroy_window(main);
        return;
    }
    quit_requested();
}

bool Shell::may_close(Window* w) {
    if (w->label == "main" && windows_.size() > 1) {
        // The other windows close first, each saving as its page needs; the main window follows
        // once the last of them is gone. A page that cannot save keeps its window, and the exit
        // waits for the writer.
        closing_all_ = true;
        main_close_requested();
        return false;
    }
    if (!w->close_guard) return true;
    // Asked already: the page is saving and destroys the window when done.
    if (w->close_asked) return false;
    w->close_asked = true;
    w->close_request = ++close_requests_;
    logging::info(kLog, "close: {} asks its page to save first", w->label);
    deliver_event("close-requested", nullptr, "", w->label);
    g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kCloseAnswerSeconds, ShellCallbacks::close_wait_over,
                               new ShellCallbacks::CloseWait{this, w->label, w->close_request},
                               ShellCallbacks::close_wait_free);
    return false;
}

void Shell::destroy_window(Window* w) {
    if (w->label == "main") main_close_requested();
    gtk_widget_destroy(w->window);
}

void Shell::main_close_requested() {
    // Closing the main window asks every other window to close, as if the user closed it.
    std::vector<GtkWidget*> others;
    for (auto& [label, w] : windows_)
        if (label != "main") others.push_back(w->window);
    for (GtkWidget* win : others) gtk_window_close(GTK_WINDOW(win));
}

void Shell::window_destroyed(Window* w) {
    std::string label = w->label;
    logging::info(kLog, "window: closed {}", label);
    const std::optional<app_context::PopupKind> popup = w->popup;
    const std::string popup_path = w->popup_path;
    if (geometry_cache_.contains(label)) {
        geometry_dirty_.insert(label);
        store_geometries();
        geometry_cache_.erase(label);
    }
    if (w->ucm) g_object_unref(w->ucm);
    if (label == "main") {
        // The menu's widgets went with the window.
        menu_tops_.clear();
        menu_items_.clear();
    }
    windows_.erase(label);  // frees w
    // What the window's editors held goes with it: agents' changes go to the files again, and a
    // request still waiting for its answer ends now.
    agent_host::window_closed(*app_.context, label);
    if (label == "main" && running_) gtk_main_quit();
    if (popup)
        broadcast("popup-closed", ordered_json{{"kind", app_context::popup_kind_name(*popup)}, {"path", popup_path}});
    if (label != "main") other_window_gone();
}

void Shell::on_message(Window* w, JSCValue* value, WebKitScriptMessageReply* reply) {
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!uri || !is_app_url(uri)) {
        logging::warn(kLog, "bridge: dropped a message from {} in window {}", uri ? uri : "(none)", w->label);
        return;
    }
    if (!jsc_value_is_string(value)) return;
    char* raw = jsc_value_to_string(value);
    std::string text(raw ? raw : "");
    g_free(raw);
    JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    std::string label = w->label;
    logging::debug(kLog, "bridge: message from {}", label);
    ipc_.post([this, text = std::move(text), label = std::move(label), reply, ctx] {
        auto msg = read_bridge_message(text, options_.invoke_key);
        if (!msg) {
            // Without the run's key the message is dropped, unanswered.
            logging::warn(kLog, "bridge: dropped a message without the invoke key from window {}", label);
            main_.post([reply, ctx] {
                webkit_script_message_reply_unref(reply);
                g_object_unref(ctx);
            });
            return;
        }
        app::Responder respond = [this, reply, ctx, cmd = phase_trace_on ? msg->cmd : std::string(),
                                  started = std::chrono::steady_clock::now()](app::Answer a) {
            if (!cmd.empty()) trace_command(cmd, started);
            // Bytes travel as text the bridge script turns back into an ArrayBuffer, not as a
            // list of numbers.
            std::string out = a.ok && a.value.is_binary() ? bytes_reply_text(a.value.get_binary())
                                                          : reply_text(a.ok, a.value);
            main_.post([this, reply, ctx, out = std::move(out)] { answer(reply, ctx, out); });
        };
        if (msg->cmd.starts_with("plugin:"))
            plugins_->call(msg->cmd, msg->args, label, std::move(respond));
        else
            app_.dispatcher->invoke(msg->cmd, std::move(msg->args), label, std::move(respond));
    });
}

void Shell::answer(WebKitScriptMessageReply* reply, JSCContext* ctx, const std::string& text) {
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
    if (!first_answer_sent_) {
        first_answer_sent_ = true;
        if (options_.trace_startup) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
            std::fprintf(stderr, "vantrel: first answer at %lld ms\n", static_cast<long long>(ms));
            trace_phase("first answer");
            std::fflush(stderr);
        }
    }
}

void Shell::serve_app(WebKitURISchemeRequest* request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    logging::debug(kLog, "serve: {}", uri);
    if (!is_app_url(uri)) {
        finish_error(request, 404, "asset not found: " + uri);
        return;
    }
    std::string path = uri.substr(std::string_view("vantrel://app").size());
    if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
    app_context::ResolvedAsset found = assets_.resolve(path);
    if (!found.entry) {
        finish_error(request, 404, "asset not found: " + found.path);
        return;
    }
    std::string plain;
    try {
        plain = app_context::brotli_decode({found.entry->compressed, found.entry->compressed_size});
    } catch (const std::exception& e) {
        finish_error(request, 500, fmt::format("asset {} does not decode: {}", found.path, e.what()));
        return;
    }
    std::string type(app_context::content_type_for(found.path, plain));
    gsize size = plain.size();
    GBytes* bytes = g_bytes_new_take(g_memdup2(plain.data(), size), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (type == "text/html")
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    std::string(app_context::content_security_policy()).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
}

void Shell::serve_asset(WebKitURISchemeRequest* request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    auto path = app_context::asset_url_to_path(uri);
    auto refuse = [&](const std::string& shown) {
        logging::error(kLog, "asset protocol not configured to allow the path: {}", shown);
        finish_error(request, 403, "asset protocol not configured to allow the path: " + shown);
    };
    if (!path) {
        refuse(uri);
        return;
    }
    auto& scope = app_.context->asset_scope;
    if (!scope.is_allowed(*path)) {
        refuse(*path);
        return;
    }
    // Opened without blocking: a pipe in the project would otherwise stall the window's main
    // thread in open() until some writer appeared. Only a regular file gets past the check below.
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        finish_error(request, 404, fmt::format("could not open {}: {}", *path, std::strerror(errno)));
        return;
    }
    // Judge the file actually opened, so that a link swapped in after the check leads nowhere.
    std::error_code ec;
    auto real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    struct stat st {};
    if (ec || !scope.is_allowed(real) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        refuse(*path);
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const char* range_header = nullptr;
    if (SoupMessageHeaders* req_headers = webkit_uri_scheme_request_get_http_headers(request))
        range_header = soup_message_headers_get_one(req_headers, "Range");
    app_context::RangeRequest range = app_context::parse_range(range_header ? range_header : "", size);

    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(app_context::kAppOrigin).c_str());
    soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Content-Range, Accept-Ranges");
    std::string type(app_context::content_type_for(*path, {}));
    GInputStream* stream = nullptr;
    std::uint64_t length = 0;
    int status = 200;
    if (range.kind == app_context::RangeRequest::Kind::Unsatisfiable) {
        ::close(fd);
        status = 416;
        soup_message_headers_append(headers, "Content-Range", fmt::format("bytes */{}", size).c_str());
        stream = g_memory_input_stream_new();
    } else {
        std::uint64_t first = 0, last = size == 0 ? 0 : size - 1;
        if (range.kind == app_context::RangeRequest::Kind::Partial) {
            status = 206;
            first = range.range.first;
            last = range.range.last;
            if (last + 1 < size && last - first + 1 > kMaxBoundedRange) last = first + kMaxBoundedRange - 1;
            soup_message_headers_append(headers, "Content-Range",
                                        fmt::format("bytes {}-{}/{}", first, last, size).c_str());
        }
        length = size == 0 ? 0 : last - first + 1;
        if (last + 1 >= size) {
            // Up to the end of the file: the stream reads the file itself from `first` on.
            ::lseek(fd, static_cast<off_t>(first), SEEK_SET);
            stream = g_unix_input_stream_new(fd, TRUE);
        } else {
            std::string buf(length, '\0');
            std::size_t got = 0;
            while (got < buf.size()) {
                ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(first + got));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            ::close(fd);
            buf.resize(got);
            length = got;
            GBytes* bytes = g_bytes_new(buf.data(), buf.size());
            stream = g_memory_input_stream_new_from_bytes(bytes);
            g_bytes_unref(bytes);
        }
    }
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(resp, status, nullptr);
    webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
}

void Shell::broadcast(const std::string& event, const ordered_json& payload) {
    deliver_event(event, payload, "", std::nullopt);
}

void Shell::deliver_event(const std::string& event, const ordered_json& payload, const std::string& except_label,
                          const std::optional<std::string>& only_label) {
    std::string script = deliver_script(event, payload);
    main_.post([this, script = std::move(script), except_label, only_label] {
        for (auto& [label, w] : windows_) {
            if (!except_label.empty() && label == except_label) continue;
            if (only_label && label != *only_label) continue;
            webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    });
}


void set_phase_trace(bool on) { phase_trace_on = on; }

void trace_phase(const char* phase) {
    if (!phase_trace_on) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::fprintf(stderr, "vantrel: startup: %s at %lld ms\n", phase, static_cast<long long>(ms));
    std::fflush(stderr);
}

bool is_archive_argument(const std::string& arg) {
    std::string ext = std::filesystem::path(arg).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::error_code ec;
    return ext == ".vanl" && std::filesystem::is_regular_file(arg, ec);
}

std::vector<std::string> start_request(const std::vector<std::string>& argv) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i].starts_with("-") || argv[i].empty()) continue;
        std::error_code ec;
        auto abs = std::filesystem::absolute(argv[i], ec);
        out.push_back(ec ? argv[i] : abs.lexically_normal().string());
    }
    return out;
}

bool Shell::take_request(const std::vector<std::string>& args) {
    auto taken = std::make_shared<std::promise<bool>>();
    auto answer = taken->get_future();
    main_.post([this, args, taken] {
        Window* main = find("main");
        if (!main) {
            taken->set_value(false);
            return;
        }
        gtk_window_present(GTK_WINDOW(main->window));
        for (const std::string& a : args)
            if (is_archive_argument(a)) deliver_event("vanl-file-opened", ordered_json(a), "", std::string("main"));
        taken->set_value(true);
    });
    // A main loop that has stopped runs nothing more: the application is ending.
    return answer.wait_for(std::chrono::seconds(3)) == std::future_status::ready && answer.get();
}

// ---- plugin host: everything below runs its GTK part on the main thread ----

namespace {

void add_filters(GtkFileChooser* chooser, const json& options) {
    if (!options.contains("filters") || !options["filters"].is_array()) return;
    for (const auto& f : options["filters"]) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
        if (f.contains("extensions") && f["extensions"].is_array())
            for (const auto& e : f["extensions"])
                if (e.is_string()) {
                    std::string ext = e.get<std::string>();
                    if (ext == "*") {
                        gtk_file_filter_add_pattern(filter, "*");
                        continue;
                    }
                    gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
                    gchar* upper = g_ascii_strup(ext.c_str(), -1);
                    gtk_file_filter_add_pattern(filter, (std::string("*.") + upper).c_str());
                    g_free(upper);
                }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

std::string opt_text(const json& options, const char* key) {
    return options.contains(key) && options[key].is_string() ? options[key].get<std::string>() : std::string();
}

}  // namespace

json Shell::dialog_open(const std::string& label, const json& options) {
    return main_.run_and_wait([&]() -> json {
        Window* w = find(label);
        bool directory = options.value("directory", false);
        bool multiple = options.value("multiple", false);
        std::string title = opt_text(options, "title");
        GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
            title.empty() ? (directory ? "Choose a Folder" : "Open") : title.c_str(), w ? GTK_WINDOW(w->window) : nullptr,
            directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
        gtk_file_chooser_set_select_multiple(chooser, multiple);
        add_filters(chooser, options);
        std::string def = opt_text(options, "defaultPath");
        if (!def.empty()) {
            if (std::filesystem::is_directory(def))
                gtk_file_chooser_set_current_folder(chooser, def.c_str());
            else
                gtk_file_chooser_set_filename(chooser, def.c_str());
        }
        json result;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            json list = json::array();
            for (GSList* l = files; l; l = l->next) {
                list.push_back(static_cast<char*>(l->data));
                g_free(l->data);
            }
            g_slist_free(files);
            if (multiple)
                result = list;
            else if (!list.empty())
                result = list[0];
        }
        g_object_unref(dlg);
        return result;
    });
}

json Shell::dialog_save(const std::string& label, const json& options) {
    return main_.run_and_wait([&]() -> json {
        Window* w = find(label);
        std::string title = opt_text(options, "title");
        GtkFileChooserNative* dlg = gtk_file_chooser_native_new(title.empty() ? "Save" : title.c_str(),
                                                                 w ? GTK_WINDOW(w->window) : nullptr,
                                                                 GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        add_filters(chooser, options);
        std::string def = opt_text(options, "defaultPath");
        if (!def.empty()) {
            std::filesystem::path p(def);
            if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path()))
                gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            if (p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        }
        json result;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
            if (char* f = gtk_file_chooser_get_filename(chooser)) {
                result = f;
                g_free(f);
            }
        }
        g_object_unref(dlg);
        return result;
    });
}

bool Shell::dialog_message(const std::string& label, const std::string& message, const json& options) {
    return main_.run_and_wait([&] {
        Window* w = find(label);
        std::string kind = opt_text(options, "kind");
        std::string buttons = opt_text(options, "buttons");
        const bool question = buttons == "YesNo" || buttons == "OkCancel";
        GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                              : kind == "warning" ? GTK_MESSAGE_WARNING
                              : question          ? GTK_MESSAGE_QUESTION
                                                  : GTK_MESSAGE_INFO;
        GtkButtonsType shown = buttons == "YesNo"      ? GTK_BUTTONS_YES_NO
                               : buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                                                       : GTK_BUTTONS_OK;
        GtkWidget* dlg = gtk_message_dialog_new(w ? GTK_WINDOW(w->window) : nullptr, GTK_DIALOG_MODAL, type, shown,
                                                "%s", message.c_str());
        std::string title = opt_text(options, "title");
        gtk_window_set_title(GTK_WINDOW(dlg), title.empty() ? "Vantrel" : title.c_str());
        int response = gtk_dialog_run(GTK_DIALOG(dlg));
        gtk_widget_destroy(dlg);
        return response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
    });
}

ordered_json Shell::window_command(const std::string& label, const std::string& command, const json& args) {
    return main_.run_and_wait([&]() -> ordered_json {
        Window* w = find(label);
        if (!w) throw PluginError("window not found: " + label);
        GtkWindow* win = GTK_WINDOW(w->window);
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
        int scale = gtk_widget_get_scale_factor(w->window);
        if (command == "close") {
            gtk_window_close(win);
            return nullptr;
        }
        if (command == "destroy") {
            destroy_window(w);
            return nullptr;
        }
        if (command == "set_close_guard") {
            w->close_guard = args.value("guard", false);
            return nullptr;
        }
        if (command == "cancel_close") {
            // The page kept its window (a save failed): the next request asks it again, and an
            // exit waiting for this window is called off.
            w->close_asked = false;
            closing_all_ = false;
            return nullptr;
        }
        if (command == "set_title") {
            if (!args.contains("title") || !args["title"].is_string()) throw PluginError("missing `title`");
            gtk_window_set_title(win, args["title"].get<std::string>().c_str());
            return nullptr;
        }
        if (command == "title") return std::string(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
        if (command == "set_fullscreen") {
            if (args.value("fullscreen", false))
                gtk_window_fullscreen(win);
            else
                gtk_window_unfullscreen(win);
            return nullptr;
        }
        if (command == "is_fullscreen") return (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        if (command == "is_maximized") return (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        if (command == "is_minimized") return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        if (command == "is_focused") return gtk_window_is_active(win) != 0;
        if (command == "is_visible") return gtk_widget_get_visible(w->window) != 0;
        if (command == "is_decorated") return gtk_window_get_decorated(win) != 0;
        if (command == "is_resizable") return gtk_window_get_resizable(win) != 0;
        if (command == "is_closable" || command == "is_minimizable" || command == "is_maximizable" ||
            command == "is_enabled")
            return true;
        if (command == "is_always_on_top") return false;
        if (command == "scale_factor") return scale;
        if (command == "inner_size") {
            // The page's area: the window without its menu bar.
            GtkWidget* view = GTK_WIDGET(w->view);
            return ordered_json{{"width", gtk_widget_get_allocated_width(view) * scale},
                                {"height", gtk_widget_get_allocated_height(view) * scale}};
        }
        if (command == "outer_size") {
            int width = 0, height = 0;
            gtk_window_get_size(win, &width, &height);
            return ordered_json{{"width", width * scale}, {"height", height * scale}};
        }
        if (command == "inner_position" || command == "outer_position") {
            int x = 0, y = 0;
            gtk_window_get_position(win, &x, &y);
            return ordered_json{{"x", x * scale}, {"y", y * scale}};
        }
        if (command == "internal_toggle_maximize") {
            if (state & GDK_WINDOW_STATE_MAXIMIZED)
                gtk_window_unmaximize(win);
            else
                gtk_window_maximize(win);
            return nullptr;
        }
        if (command == "set_focus") {
            gtk_window_present(win);
            return nullptr;
        }
        if (command == "start_dragging") {
            if (w->has_press)
                gtk_window_begin_move_drag(win, 1, static_cast<int>(w->press_x), static_cast<int>(w->press_y),
                                           w->press_time);
            return nullptr;
        }
        if (command == "theme") {
            gboolean dark = FALSE;
            g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
            return dark ? "dark" : "light";
        }
        throw PluginError("plugin:window|" + command + " is not available in this application");
    });
}

void Shell::open_uri(const std::string& uri) {
    main_.run_and_wait([&] {
        GError* err = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
            std::string msg = err ? err->message : "unknown error";
            if (err) g_error_free(err);
            throw PluginError("could not open " + uri + ": " + msg);
        }
    });
}

void Shell::restart() {
    main_.run_and_wait([&] {
        logging::info(kLog, "restart: starting {} anew", options_.executable.string());
        logging::flush(std::chrono::seconds(2));
        // The options only: what the first start was asked to open has been opened.
        std::vector<char*> argv;
        for (std::size_t i = 0; i < options_.argv.size(); ++i)
            if (i == 0 || options_.argv[i].starts_with("-")) argv.push_back(options_.argv[i].data());
        argv.push_back(nullptr);
        ::execv(options_.executable.c_str(), argv.data());
        throw PluginError(fmt::format("could not restart: {}", std::strerror(errno)));
    });
}

// ---- popups and the mascot ----

std::vector<app_context::ScreenArea> Shell::screens() const {
    std::vector<app_context::ScreenArea> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkRectangle r{};
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
        out.push_back({r.x, r.y, r.width, r.height});
    }
    return out;
}

void Shell::open_popup(app_context::PopupKind kind, const std::string& label, const std::string& page,
                       const std::string& path) {
    main_.run_and_wait([&] {
        if (Window* open = find(label)) {
            gtk_window_present(GTK_WINDOW(open->window));
            return;
        }
        if (!find("main")) throw std::runtime_error("the application is closing");
        WindowSpec spec;
        spec.label = label;
        spec.page = page;
        spec.width = app_context::kPopupDefaultWidth;
        spec.height = app_context::kPopupDefaultHeight;
        spec.min_width = app_context::kPopupMinWidth;
        spec.min_height = app_context::kPopupMinHeight;
        spec.popup = kind;
        spec.popup_path = path;
        if (!remembered_popups_) {
            auto stored = command_api::settings_get(*app_.context, "popupGeometry");
            remembered_popups_ = stored && stored->is_object() ? ordered_json(*stored) : ordered_json::object();
        }
        if (auto it = remembered_popups_->find(label); it != remembered_popups_->end())
            if (auto g = app_context::popup_geometry_from_json(*it))
                if (auto usable = app_context::usable_popup_geometry(*g, screens())) {
                    spec.position = std::pair{usable->x, usable->y};
                    spec.width = usable->width;
                    spec.height = usable->height;
                }
        open_window(spec);
    });
}

void Shell::open_mascot() {
    main_.run_and_wait([&] {
        if (Window* open = find("mascot")) {
            gtk_window_present(GTK_WINDOW(open->window));
            return;
        }
        constexpr int kWidth = 320, kHeight = 440;
        WindowSpec spec;
        spec.label = "mascot";
        spec.page = "index.html#/mascot";
        spec.title = "Vantrel";
        spec.width = spec.min_width = kWidth;
        spec.height = spec.min_height = kHeight;
        spec.companion = true;
        const auto all = screens();
        auto stored = command_api::settings_get(*app_.context, "mascotGeometry");
        std::optional<std::pair<int, int>> pos = stored ? app_context::mascot_position_from_json(*stored) : std::nullopt;
        if (!pos || !app_context::position_on_screen(*pos, kWidth, kHeight, all)) {
            GdkDisplay* display = gdk_display_get_default();
            GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
            if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
            GdkRectangle area{0, 0, 1280, 800};
            if (monitor) gdk_monitor_get_workarea(monitor, &area);
            pos = app_context::mascot_default_position({area.x, area.y, area.width, area.height}, kWidth, kHeight);
        }
        spec.position = pos;
        open_window(spec);
    });
}

void Shell::close_mascot() {
    main_.run_and_wait([&] {
        if (Window* w = find("mascot")) destroy_window(w);
    });
}

bool Shell::mascot_is_open() {
    return main_.run_and_wait([&] { return find("mascot") != nullptr; });
}

void Shell::window_configured(Window* w) {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    app_context::WindowGeometry g{x, y, width, height};
    auto [it, fresh] = geometry_cache_.try_emplace(w->label, g);
    if (!fresh && it->second == g) return;
    it->second = g;
    geometry_dirty_.insert(w->label);
    if (!geometry_timer_) geometry_timer_ = g_timeout_add(500, ShellCallbacks::store_geometries_later, this);
}

void Shell::store_geometries() {
    if (geometry_dirty_.empty()) return;
    bool popups_changed = false;
    for (const std::string& label : geometry_dirty_) {
        auto it = geometry_cache_.find(label);
        if (it == geometry_cache_.end()) continue;
        if (label == "mascot") {
            command_api::settings_set(*app_.context, "mascotGeometry", {{"x", it->second.x}, {"y", it->second.y}});
            continue;
        }
        if (!remembered_popups_) {
            auto stored = command_api::settings_get(*app_.context, "popupGeometry");
            remembered_popups_ = stored && stored->is_object() ? ordered_json(*stored) : ordered_json::object();
        }
        remembered_popups_ = app_context::remember_popup_geometry(*remembered_popups_, label, it->second);
        popups_changed = true;
    }
    geometry_dirty_.clear();
    if (popups_changed) command_api::settings_set(*app_.context, "popupGeometry", json(*remembered_popups_));
}

void Shell::other_window_gone() {
    if (!closing_all_) return;
    for (auto& [label, w] : windows_)
        if (label != "main") return;
    closing_all_ = false;
    // Every other window has saved and gone: the main window closes now, its page saving first.
    if (Window* main = find("main")) gtk_window_close(GTK_WINDOW(main->window));
}

}  // namespace vantrel::shell
