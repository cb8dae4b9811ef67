// Window, menu and font commands: the installed font families, the web view's background colour,
// and the native menu's language, highlight checks and live items.
#include <fontconfig/fontconfig.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "commands/window_host.hpp"
#include "vantrel/logging/log.hpp"

namespace vantrel::app {
using command_api::Invocation;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kLog = "vantrel_app_lib::commands::window";

constexpr std::array<const char*, 14> kFlagNames = {
    "repetition",         "rhyme",           "adjective",
    "adverb",             "gerund",          "structureSkeleton",
    "structureOpenings",  "structureLength", "structureAdverbPileup",
    "structureNominal",   "structureGerundFreq", "structureAdjPosition",
    "structureIngOpener", "multipleSpaces",
};

// The menu state and window layer of one application. The mutex is held while the window layer
// shows a change, so that two changes reach the menu in the order they were made; the GTK main
// thread never takes it.
struct WindowState {
    std::mutex mu;
    MenuSettings menu;
    WindowHost* host = nullptr;
};

std::mutex g_registry_mu;
std::map<const command_api::AppContext*, std::shared_ptr<WindowState>>& registry() {
    static auto* r = new std::map<const command_api::AppContext*, std::shared_ptr<WindowState>>();
    return *r;
}

std::shared_ptr<WindowState> state_of(command_api::AppContext& app) {
    std::lock_guard lock(g_registry_mu);
    auto& slot = registry()[&app];
    if (!slot) slot = std::make_shared<WindowState>();
    return slot;
}

HighlightChecks read_checks(const Invocation& inv) {
    HighlightChecks checks{};
    for (std::size_t i = 0; i < kFlagNames.size(); ++i) checks[i] = inv.arg<bool>(kFlagNames[i]);
    return checks;
}

// Each font's family under its English name when it has one, else under its first name: a font
// names its family once per language, and only one of them is the name a writer looks for.
std::string family_of(FcPattern* font) {
    FcChar8* first = nullptr;
    for (int i = 0;; ++i) {
        FcChar8* family = nullptr;
        if (FcPatternGetString(font, FC_FAMILY, i, &family) != FcResultMatch) break;
        if (i == 0) first = family;
        FcChar8* lang = nullptr;
        if (FcPatternGetString(font, FC_FAMILYLANG, i, &lang) == FcResultMatch &&
            std::string_view(reinterpret_cast<const char*>(lang)) == "en")
            return reinterpret_cast<const char*>(family);
    }
    return first ? reinterpret_cast<const char*>(first) : "";
}

ordered_json list_system_fonts(Invocation&) {
    ordered_json out = ordered_json::array();
    for (auto& family : system_font_families()) out.push_back(std::move(family));
    return out;
}

// `rgb`: three colour bytes, red, green, blue.
struct Rgb {
    std::array<std::uint8_t, 3> bytes{};
};

void from_json(const json& j, Rgb& out) {
    if (!j.is_array()) command_api::refuse_wrong_type(j, "an array of length 3");
    if (j.size() != 3)
        throw command_api::ArgError(fmt::format("invalid length {}, expected an array of length 3", j.size()));
    for (std::size_t i = 0; i < 3; ++i) out.bytes[i] = command_api::read_arg_value<std::uint8_t>(j[i]);
}

ordered_json set_webview_background_cmd(Invocation& inv) {
    auto rgb = inv.arg<Rgb>("rgb").bytes;
    auto state = state_of(inv.ctx());
    std::lock_guard lock(state->mu);
    const std::string shown = inv.window_label.empty() ? "(none)" : inv.window_label;
    if (!state->host || !state->host->set_background(inv.window_label, rgb[0], rgb[1], rgb[2]))
        throw command_api::not_found_error("window not found: " + shown);
    return nullptr;
}

ordered_json menu_set_locale(Invocation& inv) {
    auto lang = inv.arg<std::string>("lang");
    auto checks = read_checks(inv);
    // The main page also names the commands it has registered: the items it can run.
    auto live = inv.opt<std::vector<std::string>>("commands");
    auto state = state_of(inv.ctx());
    std::lock_guard lock(state->mu);
    state->menu.lang = lang;
    state->menu.checks = checks;
    if (live) state->menu.live = std::set<std::string, std::less<>>(live->begin(), live->end());
    if (state->host) state->host->show_menu(menu_bar_for(state->menu));
    logging::debug(kLog, "menu_set_locale: menu in {} with {} live items", lang, state->menu.live.size());
    return nullptr;
}

ordered_json menu_set_highlight_checks(Invocation& inv) {
    auto checks = read_checks(inv);
    auto state = state_of(inv.ctx());
    std::lock_guard lock(state->mu);
    state->menu.checks = checks;
    if (state->host) state->host->set_highlight_checks(checks);
    return nullptr;
}

}  // namespace

const std::array<const char*, 14>& highlight_flag_names() { return kFlagNames; }

void attach_window_host(command_api::AppContext& app, WindowHost* host) {
    if (!host) {
        // Forget the application altogether: a later one at the same address starts afresh.
        std::shared_ptr<WindowState> state;
        {
            std::lock_guard lock(g_registry_mu);
            auto it = registry().find(&app);
            if (it == registry().end()) return;
            state = std::move(it->second);
            registry().erase(it);
        }
        std::lock_guard lock(state->mu);  // waits for a change being shown
        state->host = nullptr;
        return;
    }
    auto state = state_of(app);
    std::lock_guard lock(state->mu);
    state->host = host;
}

MenuSettings menu_settings(command_api::AppContext& app) {
    auto state = state_of(app);
    std::lock_guard lock(state->mu);
    return state->menu;
}

std::vector<app_context::Menu> menu_bar_for(const MenuSettings& settings) {
    auto bar = app_context::build_app_menu(settings.lang, settings.checks);
    app_context::mark_live_items(bar, settings.live);
    return bar;
}

std::vector<std::string> system_font_families() {
    // A configuration of its own for each call: fonts installed meanwhile are found, and the
    // process-wide default configuration is left alone.
    std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> config(FcInitLoadConfigAndFonts(), FcConfigDestroy);
    if (!config) throw command_api::internal_error("list_system_fonts: the font configuration could not be loaded");
    std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(FcPatternCreate(), FcPatternDestroy);
    std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> objects(
        FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, nullptr), FcObjectSetDestroy);
    if (!pattern || !objects) throw command_api::internal_error("list_system_fonts: out of memory");
    std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> fonts(
        FcFontList(config.get(), pattern.get(), objects.get()), FcFontSetDestroy);
    if (!fonts) throw command_api::internal_error("list_system_fonts: the fonts could not be listed");
    std::vector<std::string> families;
    families.reserve(static_cast<std::size_t>(fonts->nfont));
    for (int i = 0; i < fonts->nfont; ++i) {
        std::string family = family_of(fonts->fonts[i]);
        if (!family.empty()) families.push_back(std::move(family));
    }
    std::sort(families.begin(), families.end());
    families.erase(std::unique(families.begin(), families.end()), families.end());
    return families;
}

namespace commands {

void register_window_commands(CommandTable& t) {
    t.add("list_system_fonts", Arm::Spawned, list_system_fonts);
    t.add("set_webview_background_cmd", Arm::InPlace, set_webview_background_cmd);
    t.add("menu_set_locale", Arm::Spawned, menu_set_locale);
    t.add("menu_set_highlight_checks", Arm::Spawned, menu_set_highlight_checks);
}

}  // namespace commands
}  // namespace vantrel::app
