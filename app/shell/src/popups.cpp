// Popups and the mascot: opening them where they were last, and remembering where they are.
#include "shell.hpp"

#include "shell_callbacks.hpp"
#include "vantrel/command_api/settings.hpp"

namespace vantrel::shell {
using nlohmann::json;
using nlohmann::ordered_json;

// ---- popups and the mascot ----

std::vector<app_context::ScreenArea> Shell::screens() const {
    // The list is empty without a default display. Otherwise it holds one rectangle per monitor in
    // the desktop's shared coordinates: two 1920-wide monitors side by side have x 0 and 1920.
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
    // GTK is used from the main loop's thread, so the body runs there while the caller waits; the
    // wait is what lets the lambda take the arguments by reference.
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
        // Read from the settings once, here or in store_geometries, whichever comes first; from
        // then on the copy in memory counts. A missing or non-object setting becomes an empty
        // object, so the lookup below has something to search.
        if (!remembered_popups_) {
            auto stored = command_api::settings_get(*app_.context, "popupGeometry");
            remembered_popups_ = stored && stored->is_object() ? ordered_json(*stored) : ordered_json::object();
        }
        // The remembered place is used when the label has an entry, the entry parses and
        // usable_popup_geometry accepts it for the monitors present now. If one of these fails,
        // the default size stays and the position is left to the window manager.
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
        // A stored position is checked against the current monitors, so a mascot last left on one
        // since unplugged can get the default place instead.
        if (!pos || !app_context::position_on_screen(*pos, kWidth, kHeight, all)) {
            GdkDisplay* display = gdk_display_get_default();
            GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
            // Some displays name no primary monitor, so the first one stands in; with no monitor
            // at all the 1280 by 800 area below is used.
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
    // try_emplace keeps an existing entry, so `it->second` is still the previous geometry when
    // compared. An event that changed nothing stops here; a label seen for the first time goes on
    // and is marked as changed.
    auto [it, fresh] = geometry_cache_.try_emplace(w->label, g);
    if (!fresh && it->second == g) return;
    it->second = g;
    geometry_dirty_.insert(w->label);
    // A pending timer isn't restarted: moves at 0, 200 and 400 ms share the store due at 500 ms,
    // which takes the last geometry from the cache.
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
        // Popups are gathered into one object and written once after the loop; the mascot has a
        // setting of its own and is written straight away.
        remembered_popups_ = app_context::remember_popup_geometry(*remembered_popups_, label, it->second);
        popups_changed = true;
    }
    geometry_dirty_.clear();
    if (popups_changed) command_api::settings_set(*app_.context, "popupGeometry", json(*remembered_popups_));
}

}  // namespace vantrel::shell
