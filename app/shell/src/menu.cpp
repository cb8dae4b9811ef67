// The native menu bar of the main window: built once, relabelled after, its check items kept
// to the settings the page reports.
#include "shell.hpp"

#include "shell_callbacks.hpp"
#include "vantrel/app_context/menu.hpp"

namespace vantrel::shell {
using nlohmann::json;
using nlohmann::ordered_json;

namespace {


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

}  // namespace vantrel::shell
