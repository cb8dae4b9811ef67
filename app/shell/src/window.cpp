// The windows themselves: making one with its web view, closing (the pages save first) and
// the page's window commands.
#include "shell.hpp"

#include "shell_callbacks.hpp"
#include "vantrel/agent_host/round_trips.hpp"

namespace vantrel::shell {
using nlohmann::json;
using nlohmann::ordered_json;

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
    // How the view draws is in its settings from the start: changed on a view that shares a web
    // process already drawing another, the page of the first never finished loading.
    WebKitSettings* drawing = webkit_settings_new();
    apply_rendering_settings(drawing);
    if (main_window)
        // (It is under automation exactly when the main window's view is.)
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main_window->view,
                                               "user-content-manager", w->ucm, "website-policies", policies,
                                               "settings", drawing, nullptr));
    else
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                               w->ucm, "is-controlled-by-automation", automated, "website-policies",
                                               policies, "settings", drawing, nullptr));
    g_object_unref(drawing);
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

bool Shell::set_background(const std::string& label, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return main_.run_and_wait([&] {
        Window* w = find(label);
        if (!w) return false;
        GdkRGBA rgba{red / 255.0, green / 255.0, blue / 255.0, 1.0};
        webkit_web_view_set_background_color(w->view, &rgba);
        return true;
    });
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

void Shell::other_window_gone() {
    if (!closing_all_) return;
    for (auto& [label, w] : windows_)
        if (label != "main") return;
    closing_all_ = false;
    // Every other window has saved and gone: the main window closes now, its page saving first.
    if (Window* main = find("main")) gtk_window_close(GTK_WINDOW(main->window));
}

}  // namespace vantrel::shell
