// Window, menu and font commands: the installed font families, the web view's background colour,
// the native menu's language, highlight checks and live items, the popup and mascot windows, the
// mascot's actions and the distraction-free background.
#include <fontconfig/fontconfig.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "commands/snapshot_ops.hpp"
#include "commands/window_host.hpp"
#include "vantrel/binder_model/tree.hpp"
#include "vantrel/command_api/binder_state.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/project_lifecycle/paths.hpp"
#include "vantrel/project_manager/errors.hpp"
#include "vantrel/statistics/statistics.hpp"

namespace vantrel::app {
using command_api::Invocation;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The source name under which the window commands write to the log.
constexpr const char* kLog = "vantrel_app_lib::commands::window";

// The order is a contract: position i here is position i in HighlightChecks, so checks[2] is
// "adjective" and checks[13] is "multipleSpaces". The same texts are the argument names the page
// sends. A new flag changes the count here, in highlight_flag_names and in HighlightChecks
// together.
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
    // Guards the three members below. It is not recursive, so code holding it must not call a
    // helper that takes it again, such as spanish or menu_settings.
    std::mutex mu;
    MenuSettings menu;
    // Borrowed, not owned: it is null until attach_window_host sets it and again after a detach,
    // so each use checks it under the mutex.
    WindowHost* host = nullptr;
    std::function<void()> mascot_open_hook;
};

// Guards the map alone, not the states in it. It is released before a state's own mutex is taken,
// so the two are not held together and cannot lock each other out.
std::mutex g_registry_mu;
std::map<const command_api::AppContext*, std::shared_ptr<WindowState>>& registry() {
    // Allocated and not freed on purpose of lifetime: background tasks still running while the
    // process exits can use the map, which a static object's destructor would have torn down.
    static auto* r = new std::map<const command_api::AppContext*, std::shared_ptr<WindowState>>();
    return *r;
}

// Finds the application's state or makes it on first use. The shared pointer keeps the state alive
// for a handler that is still using it while attach_window_host removes the entry.
std::shared_ptr<WindowState> state_of(command_api::AppContext& app) {
    std::lock_guard lock(g_registry_mu);
    auto& slot = registry()[&app];
    if (!slot) slot = std::make_shared<WindowState>();
    return slot;
}

// Every flag is a required argument. Callers read them before taking the lock, so a missing one
// fails the command with the menu still unchanged.
HighlightChecks read_checks(const Invocation& inv) {
    HighlightChecks checks{};
    for (std::size_t i = 0; i < kFlagNames.size(); ++i) checks[i] = inv.arg<bool>(kFlagNames[i]);
    return checks;
}

// Each font's family under its English name when it has one, else under its first name: a font
// names its family once per language, and only one of them is the name a writer looks for.
std::string family_of(FcPattern* font) {
    // Points into the pattern, which owns the text; the returned std::string is a copy, so it
    // remains valid after the font set is freed.
    FcChar8* first = nullptr;
    for (int i = 0;; ++i) {
        FcChar8* family = nullptr;
        // Asking past the last name does not match, and that ends the loop.
        if (FcPatternGetString(font, FC_FAMILY, i, &family) != FcResultMatch) break;
        if (i == 0) first = family;
        FcChar8* lang = nullptr;
        // Index i pairs a family with its language. With names tagged "ja" then "en", the second
        // is returned; with "ja" alone the loop ends and the first is used. The test is for
        // exactly "en", so a regional tag does not count.
        if (FcPatternGetString(font, FC_FAMILYLANG, i, &lang) == FcResultMatch &&
            std::string_view(reinterpret_cast<const char*>(lang)) == "en")
            return reinterpret_cast<const char*>(family);
    }
    // A font without a family gives "", which system_font_families leaves out.
    return first ? reinterpret_cast<const char*>(first) : "";
}

// The names arrive sorted and without repeats, and are moved out of the temporary list, which
// lives as long as the loop.
ordered_json list_system_fonts(Invocation&) {
    ordered_json out = ordered_json::array();
    for (auto& family : system_font_families()) out.push_back(std::move(family));
    return out;
}

ordered_json set_webview_background_cmd(Invocation& inv) {
    // Three colour bytes: red, green, blue.
    auto rgb = inv.arg<std::array<std::uint8_t, 3>>("rgb");
    auto state = state_of(inv.ctx());
    std::lock_guard lock(state->mu);
    // Used in the error text alone, so that a call without a window label still reads sensibly;
    // the lookup itself uses the real label.
    const std::string shown = inv.window_label.empty() ? "(none)" : inv.window_label;
    // With no window layer attached the answer is the same as for an unknown window, since in both
    // cases there is nothing to colour.
    if (!state->host || !state->host->set_background(inv.window_label, rgb[0], rgb[1], rgb[2]))
        throw command_api::not_found_error("window not found: " + shown);
    return nullptr;
}

ordered_json menu_set_locale(Invocation& inv) {
    // All arguments are read before the state is touched, so a bad one leaves language, checks and
    // live items as they were.
    auto lang = inv.arg<std::string>("lang");
    auto checks = read_checks(inv);
    // The main page also names the commands it has registered: the items it can run.
    auto live = inv.opt<std::vector<std::string>>("commands");
    auto state = state_of(inv.ctx());
    std::lock_guard lock(state->mu);
    state->menu.lang = lang;
    state->menu.checks = checks;
    // Only the main page decides what is greyed: the menu bar is its own, and a popup or the
    // mascot (which run few commands of their own) may relabel it but not disable its items.
    const bool main_page = inv.window_label == "main" || inv.window_label.empty();
    // The list replaces the former set instead of adding to it, so a command the page no longer
    // names goes grey. When no list is sent, or another window sends it, the former set stays. A
    // call without a window label counts as the main page.
    if (live && main_page) state->menu.live = std::set<std::string, std::less<>>(live->begin(), live->end());
    // The settings are stored even with no window layer attached, and can then be read through
    // menu_settings. The whole bar is rebuilt because a new language changes every label.
    if (state->host) state->host->show_menu(menu_bar_for(state->menu));
    logging::debug(kLog, "menu_set_locale: menu in {} with {} live items: {}", lang, state->menu.live.size(),
                   fmt::join(state->menu.live, " "));
    return nullptr;
}

// The lighter sibling of menu_set_locale: language and live items are left alone, and the window
// layer is told the new checks instead of being given a rebuilt bar. The stored checks are updated
// too, or the next rebuild would bring back the old ones.
ordered_json menu_set_highlight_checks(Invocation& inv) {
    auto checks = read_checks(inv);
    auto state = state_of(inv.ctx());
    std::lock_guard lock(state->mu);
    state->menu.checks = checks;
    if (state->host) state->host->set_highlight_checks(checks);
    return nullptr;
}


namespace fs = std::filesystem;
using app_context::PopupKind;

// The document a page names inside the open project; a path the rules refuse is the page's
// input at fault.
project_lifecycle::ProjectDocument checked_project_file(const fs::path& root, const std::string& path, bool bible) {
    // The last argument picks the rules to resolve by: true for story-bible entries, false for
    // other documents. A refusal carries its own reason, which becomes the error's text.
    auto document = project_lifecycle::resolve_project_document(root, path, bible);
    if (!document) throw command_api::invalid_input_error(document.error());
    return *document;
}

// The open project's root, which `project_id` (the page's route id, the root's text) must name.
fs::path checked_project(command_api::AppContext& app, const std::string& project_id) {
    // With no open project this throws before the id is compared, so that case is not reported as
    // a mismatch.
    fs::path root = command_api::current_project_root(app.states.snapshot);
    if (!project_lifecycle::names_project(root, project_id))
        throw command_api::invalid_input_error("not the open project: " + project_id);
    return root;
}

// The one path behind the three open commands, which differ in kind alone. Project and file are
// checked first, then label and page are made, and the window layer is asked last.
ordered_json open_popup_window(Invocation& inv, PopupKind kind) {
    auto project_id = inv.arg<std::string>("projectId");
    auto path = inv.arg<std::string>("path");
    const fs::path root = checked_project(inv.ctx(), project_id);
    const project_lifecycle::ProjectDocument target = checked_project_file(root, path, kind == PopupKind::Entry);
    // Label and page are built from the resolved relative path, not from the text the page sent.
    const std::string label = app_context::popup_label(kind, root.string(), target.rel);
    const std::string page = app_context::popup_page(kind, root.string(), target.rel);
    auto state = state_of(inv.ctx());
    std::lock_guard lock(state->mu);
    if (!state->host) throw command_api::internal_error(kNoWindowsText);
    // Whatever the window layer throws, the default "no windows" refusal included, is answered as
    // an internal error with the same text.
    try {
        state->host->open_popup(kind, label, page, target.rel);
    } catch (const std::exception& e) {
        throw command_api::internal_error(e.what());
    }
    return label;
}

ordered_json open_document_window(Invocation& inv) { return open_popup_window(inv, PopupKind::Document); }
ordered_json open_notes_window(Invocation& inv) { return open_popup_window(inv, PopupKind::Notes); }
ordered_json open_entry_window(Invocation& inv) { return open_popup_window(inv, PopupKind::Entry); }

ordered_json mascot_open(Invocation& inv) {
    try {
        open_mascot_window(inv.ctx());
    } catch (const command_api::CommandError&) {
        throw;
    } catch (const std::exception& e) {
        throw command_api::internal_error(e.what());
    }
    return nullptr;
}

ordered_json mascot_close(Invocation& inv) {
    auto state = state_of(inv.ctx());
    std::lock_guard lock(state->mu);
    // Closing with no window layer attached is not an error and answers null as usual.
    if (state->host) state->host->close_mascot();
    return nullptr;
}

ordered_json mascot_is_open(Invocation& inv) {
    auto state = state_of(inv.ctx());
    std::lock_guard lock(state->mu);
    return state->host != nullptr && state->host->mascot_is_open();
}

// Takes the state's mutex, so it must not be called while that is held. The test is for exactly
// "es"; other languages, "es-MX" among them, get the English texts.
bool spanish(command_api::AppContext& app) {
    auto state = state_of(app);
    std::lock_guard lock(state->mu);
    return state->menu.lang == "es";
}

// The open project's root, or nothing (the action then answers "no_project").
std::optional<fs::path> open_project_root(command_api::AppContext& app) {
    try {
        return command_api::current_project_root(app.states.snapshot);
    } catch (const command_api::CommandError& e) {
        // The case is recognised by its message text, so changing that wording where it is thrown
        // would turn the "no_project" answer into an error. Other command errors go on unchanged.
        if (e.message == "No project open") return std::nullopt;
        throw;
    }
}

// The binder's document whose file is `rel`, or nothing.
std::optional<std::string> node_of_path(command_api::AppContext& app, const std::string& rel) {
    // The guard is kept through the search because the tree is read in place; the id found is
    // returned by value and outlives it.
    auto guard = command_api::lock_state(app.states.binder.tree);
    if (!*guard) throw command_api::no_project_open();
    return binder_model::find_document_at(**guard, rel);
}

ordered_json word_count_action(command_api::AppContext& app, const fs::path& root) {
    statistics::QuickProjectStats stats;
    try {
        stats = statistics::quick_project_stats(root);
    } catch (const project_manager::FileError& e) {
        throw command_api::internal_error(e.what());
    }
    const bool es = spanish(app);
    // Words and documents choose singular or plural separately: 1 and 3 give "1 word in 3
    // documents", and 0 takes the plural. The raw numbers are sent as well, so the page need not
    // parse the sentence.
    std::string summary = es ? fmt::format("{} {} en {} {}", stats.word_count, stats.word_count == 1 ? "palabra" : "palabras",
                                           stats.document_count, stats.document_count == 1 ? "documento" : "documentos")
                             : fmt::format("{} {} in {} {}", stats.word_count, stats.word_count == 1 ? "word" : "words",
                                           stats.document_count, stats.document_count == 1 ? "document" : "documents");
    return ordered_json{{"kind", "ok"}, {"summary", std::move(summary)}, {"words", stats.word_count},
                        {"documents", stats.document_count}};
}

// The snapshot action's arguments: {"path"} (or the path alone in an array), the document the
// page shows; none when no document is open.
struct SnapshotActionArgs {
    std::optional<std::string> path;
};

void from_json(const json& j, SnapshotActionArgs& out) {
    command_api::RecordArg r(j, "SnapshotActionArgs", {"path"}, 0);
    out.path = r.get<std::optional<std::string>>("path");
}

ordered_json snapshot_action(command_api::AppContext& app, const fs::path& root, const SnapshotActionArgs& args) {
    // A missing document is an ordinary answer of kind "error" with a text in the menu's language,
    // not an exception. An empty path counts as none.
    if (!args.path || args.path->empty())
        return ordered_json{{"kind", "error"},
                            {"message", spanish(app) ? "Primero abre un documento." : "Open a document first."}};
    const project_lifecycle::ProjectDocument target = checked_project_file(root, *args.path, false);
    // Snapshots go by the binder's id, so the path is translated first. A file inside the project
    // that the binder does not list is refused.
    auto ulid = node_of_path(app, target.rel);
    if (!ulid) throw command_api::invalid_input_error("not a document of the binder: " + target.rel);
    commands::create_snapshot_inner(app, *ulid, std::nullopt);
    return ordered_json{{"kind", "ok"}, {"summary", spanish(app) ? "Instantánea guardada." : "Snapshot saved."}};
}

ordered_json mascot_execute_action(Invocation& inv) {
    auto name = inv.arg<std::string>("name");
    auto confirmed = inv.opt<bool>("confirmed").value_or(false);
    // Read here as loose JSON because a navigating action passes its arguments on untouched; the
    // snapshot action reads them again below in their typed form.
    json args = inv.opt<json>("args").value_or(json::object());
    // The order of the checks decides the answer: an unknown name, then a missing confirmation,
    // then navigation, then the need for an open project.
    const app_context::MascotAction* action = app_context::find_mascot_action(name);
    if (!action) throw command_api::invalid_input_error("unknown mascot action: " + name);
    // Whether an action changes something is this table's call, never the caller's.
    if (action->write && !confirmed) return ordered_json{{"kind", "needs_confirmation"}};
    // Navigation is just an event that carries the target and arguments, so it works without an
    // open project, and "ok" means that the event was sent.
    if (action->navigate) {
        command_api::emit_event(inv.ctx(), "mascot-action", ordered_json{{"navigate", action->navigate}, {"args", args}});
        return ordered_json{{"kind", "ok"}};
    }
    auto root = open_project_root(inv.ctx());
    if (!root) return ordered_json{{"kind", "no_project"}};
    if (name == "word_count") return word_count_action(inv.ctx(), *root);
    // Whatever is left after the branches above lands here, so a new action in the table that
    // neither navigates nor counts words needs its own branch before this line. Without args the
    // record is empty, and the page is told to open a document first.
    return snapshot_action(inv.ctx(), *root, inv.opt<SnapshotActionArgs>("args").value_or(SnapshotActionArgs{}));
}

// Wraps the function of the same name in app_context and turns a missing folder into an internal
// error, so both background commands fail alike.
fs::path backgrounds_dir(command_api::AppContext& app) {
    auto dir = app_context::backgrounds_dir(app.app_data_dir);
    if (!dir) throw command_api::internal_error("no application data folder");
    return *dir;
}

ordered_json save_df_background_cmd(Invocation& inv) {
    auto ext = inv.arg<std::string>("ext");
    json& given = inv.take_arg("bytes");
    std::string bytes;
    try {
        // The callback receives the size when the limit is exceeded and throws an error naming
        // both numbers.
        bytes = command_api::take_byte_array(given, app_context::kMaxBackgroundBytes, [](std::uint64_t size) {
            throw command_api::invalid_input_error(
                fmt::format("background too large: {} bytes (at most {})", size, app_context::kMaxBackgroundBytes));
        });
    } catch (const command_api::ArgError& e) {
        // A value that is not a proper byte array is reported as a fault of the argument "bytes",
        // as for any other argument.
        inv.fail("bytes", e.what());
    }
    return app_context::save_background(backgrounds_dir(inv.ctx()), bytes, ext);
}

ordered_json clear_df_background_cmd(Invocation& inv) {
    app_context::clear_backgrounds(backgrounds_dir(inv.ctx()));
    return nullptr;
}

ordered_json download_url_cmd(Invocation& inv) {
    auto url = inv.arg<std::string>("url");
    // The one origin tests may serve from, read at each call.
    std::optional<std::string> test_origin;
    // A variable that is set but empty counts as not set, so the download then runs without a test
    // origin.
    if (const char* o = std::getenv("VANTREL_DOWNLOAD_TEST_ORIGIN"); o && *o) test_origin = o;
    std::string body = app_context::download_checked(url, test_origin);
    ordered_json out = ordered_json::array();
    // The array's storage is reached directly because the JSON type has no reserve of its own;
    // this spares repeated growth for a large body.
    out.get_ref<ordered_json::array_t&>().reserve(body.size());
    // Read as unsigned char so that bytes above 127 stay positive: 0xFF is answered as 255, where
    // a signed char would give -1.
    for (unsigned char c : body) out.push_back(c);
    return out;
}

}  // namespace

// One hook per application: a later one replaces the earlier, and an empty function removes it.
void set_mascot_open_hook(command_api::AppContext& app, std::function<void()> hook) {
    auto state = state_of(app);
    std::lock_guard lock(state->mu);
    state->mascot_open_hook = std::move(hook);
}

void open_mascot_window(command_api::AppContext& app) {
    std::function<void()> hook;
    {
        auto state = state_of(app);
        std::lock_guard lock(state->mu);
        if (!state->host) throw std::runtime_error(kNoWindowsText);
        state->host->open_mascot();
        // Copied under the lock and called after its release, so the hook may itself use functions
        // that take the mutex. If opening throws, the hook does not run.
        hook = state->mascot_open_hook;
    }
    if (hook) hook();
}

void spawn_mascot_autoopen(command_api::AppContext& app) {
    // The task keeps a reference to the application context, which therefore has to outlive it.
    command_api::host_spawn([&app] {
        std::optional<json> enabled;
        try {
            enabled = command_api::settings_get(app, "assistant.mascot.enabled");
        } catch (const std::exception&) {
            return;  // no settings store: nothing to open
        }
        // Opens for the JSON value true and nothing else: a missing setting, the text "true" or
        // the number 1 leave the mascot closed.
        if (!enabled || *enabled != json(true)) return;
        try {
            open_mascot_window(app);
        } catch (const std::exception& e) {
            // No caller waits for this task, so a failure is logged and the startup goes on
            // without the mascot.
            logging::warn(kLog, "mascot: auto-open on startup failed: {}", e.what());
        }
    });
}

// What a window layer gets if it does not override these two: a refusal that the open commands
// turn into an internal error.
void WindowHost::open_popup(app_context::PopupKind, const std::string&, const std::string&, const std::string&) {
    throw std::runtime_error(kNoWindowsText);
}
void WindowHost::open_mascot() { throw std::runtime_error(kNoWindowsText); }

const std::array<const char*, 14>& highlight_flag_names() { return kFlagNames; }

// A non-null host is stored for the application; null detaches it. The host stays the caller's,
// and since its uses here happen under the state's mutex, a detach returns after any call in
// progress has ended.
void attach_window_host(command_api::AppContext& app, WindowHost* host) {
    if (!host) {
        // Forget the application altogether: a later one at the same address starts afresh.
        std::shared_ptr<WindowState> state;
        {
            std::lock_guard lock(g_registry_mu);
            auto it = registry().find(&app);
            if (it == registry().end()) return;
            // Moved out before the entry is erased, so the state is still alive for the lock
            // below. The inner scope ends first, which releases the registry before that lock is
            // waited for.
            state = std::move(it->second);
            registry().erase(it);
        }
        std::lock_guard lock(state->mu);  // waits for a change being shown
        // Handlers that fetched this state earlier still hold it; they now find a null host
        // instead of a pointer to one that may be gone.
        state->host = nullptr;
        return;
    }
    auto state = state_of(app);
    std::lock_guard lock(state->mu);
    // Stores the pointer and shows nothing: a menu set earlier is kept in the state and has to be
    // fetched with menu_settings.
    state->host = host;
}

// Returns a copy made under the lock, so the caller can use it without holding anything.
MenuSettings menu_settings(command_api::AppContext& app) {
    auto state = state_of(app);
    std::lock_guard lock(state->mu);
    return state->menu;
}

// Works from its argument alone and takes no lock, which is why menu_set_locale may call it while
// holding the state's mutex. The bar has to be built before its items can be marked.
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
    // A pattern with no properties matches every font, so the listing is not narrowed.
    std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(FcPatternCreate(), FcPatternDestroy);
    // Names the properties each listed font will carry; family_of reads these two, and without the
    // language it could not pick the English name.
    std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> objects(
        FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, nullptr), FcObjectSetDestroy);
    if (!pattern || !objects) throw command_api::internal_error("list_system_fonts: out of memory");
    // Declared last and so freed first, before the configuration it was listed from.
    std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> fonts(
        FcFontList(config.get(), pattern.get(), objects.get()), FcFontSetDestroy);
    if (!fonts) throw command_api::internal_error("list_system_fonts: the fonts could not be listed");
    std::vector<std::string> families;
    families.reserve(static_cast<std::size_t>(fonts->nfont));
    for (int i = 0; i < fonts->nfont; ++i) {
        std::string family = family_of(fonts->fonts[i]);
        if (!family.empty()) families.push_back(std::move(family));
    }
    // std::unique drops neighbours alone, so the sort has to come first. Several styles of one
    // family then leave one name. The order is by bytes: "Zilla" comes before "abel".
    std::sort(families.begin(), families.end());
    families.erase(std::unique(families.begin(), families.end()), families.end());
    return families;
}

namespace commands {

// The names are what the page calls. set_webview_background_cmd is the one command registered as
// InPlace; the others are Spawned.
void register_window_commands(CommandTable& t) {
    t.add("list_system_fonts", Arm::Spawned, list_system_fonts);
    t.add("set_webview_background_cmd", Arm::InPlace, set_webview_background_cmd);
    t.add("menu_set_locale", Arm::Spawned, menu_set_locale);
    t.add("menu_set_highlight_checks", Arm::Spawned, menu_set_highlight_checks);
    t.add("open_document_window", Arm::Spawned, open_document_window);
    t.add("open_notes_window", Arm::Spawned, open_notes_window);
    t.add("open_entry_window", Arm::Spawned, open_entry_window);
    t.add("mascot_open", Arm::Spawned, mascot_open);
    t.add("mascot_close", Arm::Spawned, mascot_close);
    t.add("mascot_is_open", Arm::Spawned, mascot_is_open);
    t.add("mascot_execute_action", Arm::Spawned, mascot_execute_action);
    t.add("save_df_background_cmd", Arm::Spawned, save_df_background_cmd);
    t.add("clear_df_background_cmd", Arm::Spawned, clear_df_background_cmd);
    t.add("download_url_cmd", Arm::Spawned, download_url_cmd);
}

}  // namespace commands
}  // namespace vantrel::app
