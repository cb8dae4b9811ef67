// The window, menu and font commands through the real dispatch, with a window layer that records
// what it was asked to show, and without one (as in the test driver).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "commands/window_host.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"

using namespace vantrel;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Checks how a command's arguments travel through the dispatcher to the host attached to the
// application's context. RecordingHost stands at the far end and appends what it receives to
// lists, so a test makes a call and then compares the lists, the answer and the menu settings the
// context keeps. The fixture attaches the host before a test and must detach it before the host is
// destroyed. The font tests need no host: they point fontconfig at a folder of their own or read
// the machine's fonts.
class RecordingHost : public app::WindowHost {
public:
    // Guards the lists while a command fills them. The tests read them without it, which works
    // because they look only after the call has answered.
    std::mutex mu;
    std::vector<std::vector<app_context::Menu>> menus;
    std::vector<app::HighlightChecks> checks;
    std::vector<std::string> backgrounds;
    // Labels of the windows that exist for this host. Any label not in the set is treated as a
    // closed window.
    std::set<std::string> windows{"main"};

    void show_menu(const std::vector<app_context::Menu>& bar) override {
        std::lock_guard l(mu);
        menus.push_back(bar);
    }
    void set_highlight_checks(const app::HighlightChecks& c) override {
        std::lock_guard l(mu);
        checks.push_back(c);
    }
    bool set_background(const std::string& label, std::uint8_t r, std::uint8_t g, std::uint8_t b) override {
        std::lock_guard l(mu);
        // Tested before anything is recorded, so a refused call leaves no entry in `backgrounds`.
        if (!windows.contains(label)) return false;
        backgrounds.push_back(fmt::format("{} {} {} {}", label, r, g, b));
        return true;
    }
};

// The menu commands refuse a call that lacks a flag, so all of them are set to false first and the
// named ones then switched on. flags({"rhyme"}) is the full set with one true.
json flags(std::initializer_list<const char*> on = {}) {
    json out = json::object();
    for (const char* name : app::highlight_flag_names()) out[name] = false;
    for (const char* name : on) out[name] = true;
    return out;
}

// The result points into `bar` and lives no longer than it does; null means that no menu has the
// id.
const app_context::MenuItem* item(const std::vector<app_context::Menu>& bar, std::string_view id) {
    for (const auto& m : bar)
        for (const auto& it : m.items)
            if (it.id == id) return &it;
    return nullptr;
}

struct WindowCommands : ::testing::Test {
    test_support::TempDir dir;
    std::unique_ptr<app::Application> application = app::make_application(dir / "data");
    // Declared after the application and therefore destroyed before it. The destructor has to take
    // the pointer back, or the context would hold a host that is gone.
    RecordingHost host;
    WindowCommands() { app::attach_window_host(*application->context, &host); }
    ~WindowCommands() override { app::attach_window_host(*application->context, nullptr); }
    // `label` names the window the command comes from, which the background command uses to choose
    // its target.
    app::Answer call(const std::string& name, json args = json::object(), std::string label = "main") {
        return application->dispatcher->call(name, std::move(args), std::move(label));
    }
};

}  // namespace

TEST_F(WindowCommands, TheRowsOfTheTable) {
    struct Row {
        const char* name;
        app::Arm arm;
    } rows[] = {{"list_system_fonts", app::Arm::Spawned},
                {"set_webview_background_cmd", app::Arm::InPlace},
                {"menu_set_locale", app::Arm::Spawned},
                {"menu_set_highlight_checks", app::Arm::Spawned}};
    for (const auto& row : rows) {
        const app::CommandSpec* spec = application->dispatcher->table().find(row.name);
        // An ASSERT, because the next line dereferences the entry.
        ASSERT_NE(spec, nullptr) << row.name;
        EXPECT_EQ(spec->arm, row.arm) << row.name;
    }
}

TEST_F(WindowCommands, MenuFollowsThePageLanguageChecksAndCommands) {
    json args = flags({"rhyme", "multipleSpaces"});
    args["lang"] = "es";
    // Three of these are ids in the menu. The fourth is not, and must neither fail the call nor
    // disturb the other items.
    args["commands"] = {"app.openSettings", "app.about", "tools.rhymeHighlight", "not.a.menu.item"};
    auto a = call("menu_set_locale", args);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_TRUE(a.value.is_null());
    ASSERT_EQ(host.menus.size(), 1u);
    // Valid only until the next menu_set_locale: that call appends to `menus`, which may move its
    // elements. The later checks index the list again.
    const auto& bar = host.menus[0];
    EXPECT_EQ(bar[1].title, "Archivo");
    EXPECT_EQ(item(bar, "app.openSettings")->label, "Ajustes…");

    // The two states are independent: `enabled` follows `commands` and `checked` follows the
    // flags. So the rhyme item has both, the multiple spaces item is ticked but disabled because
    // its command was not sent, and the about item is enabled without a tick.
    struct Case {
        const char* id;
        bool enabled;
        bool checked;
    } cases[] = {{"app.openSettings", true, false},       {"app.about", true, false},
                 {"tools.rhymeHighlight", true, true},     {"tools.multipleSpacesHighlight", false, true},
                 {"tools.repetitionHighlight", false, false}, {"app.compile", false, false},
                 {"editor.bold", false, false}};
    for (const auto& c : cases) {
        const app_context::MenuItem* it = item(bar, c.id);
        ASSERT_NE(it, nullptr) << c.id;
        EXPECT_EQ(it->enabled, c.enabled) << c.id;
        EXPECT_EQ(it->checked, c.checked) << c.id;
    }

    // Without `commands` the live items stay as they were; any language but Spanish is English.
    json again = flags();
    again["lang"] = "fr";
    ASSERT_TRUE(call("menu_set_locale", again).ok);
    ASSERT_EQ(host.menus.size(), 2u);
    EXPECT_EQ(host.menus[1][1].title, "File");
    EXPECT_TRUE(item(host.menus[1], "app.about")->enabled);
    EXPECT_FALSE(item(host.menus[1], "tools.rhymeHighlight")->checked);
    auto kept = app::menu_settings(*application->context);
    // The language is kept as it was sent, even though the menu itself falls back to English.
    EXPECT_EQ(kept.lang, "fr");
    // The four commands of the first call, with the unknown id still among them.
    EXPECT_EQ(kept.live.size(), 4u);
}

TEST_F(WindowCommands, HighlightChecksChangeOnlyTheChecks) {
    auto a = call("menu_set_highlight_checks", flags({"repetition", "structureIngOpener"}));
    ASSERT_TRUE(a.ok) << a.value;
    ASSERT_EQ(host.checks.size(), 1u);
    app::HighlightChecks expected{};
    // The checks are held by position: "repetition" is at 0 and "structureIngOpener" at 12. The
    // braces above start the others at false, so a tick on a wrong position fails the comparison.
    expected[0] = expected[12] = true;
    EXPECT_EQ(host.checks[0], expected);
    // Changing ticks must not rebuild the menu bar.
    EXPECT_TRUE(host.menus.empty());
    // The next rebuild keeps them.
    json args = flags({"repetition", "structureIngOpener"});
    args["lang"] = "en";
    ASSERT_TRUE(call("menu_set_locale", args).ok);
    EXPECT_TRUE(item(host.menus.at(0), "tools.structureIngOpenerHighlight")->checked);
}

TEST_F(WindowCommands, MenuArgumentsAreCheckedBeforeAnythingChanges) {
    // Each object below is valid but for one thing: a missing key, a flag that is a string, or
    // `commands` given as a string where a list is wanted.
    json no_lang = flags();
    json missing_flag = flags();
    missing_flag["lang"] = "en";
    missing_flag.erase("multipleSpaces");
    json wrong_type = flags();
    wrong_type["lang"] = "en";
    wrong_type["rhyme"] = "yes";
    json bad_commands = flags();
    bad_commands["lang"] = "en";
    bad_commands["commands"] = "app.about";
    struct Case {
        const char* cmd;
        json args;
        std::string starts;
    } cases[] = {
        {"menu_set_locale", no_lang,
         "invalid args `lang` for command `menu_set_locale`: command menu_set_locale missing required key lang"},
        {"menu_set_locale", missing_flag,
         "invalid args `multipleSpaces` for command `menu_set_locale`: command menu_set_locale missing required key "
         "multipleSpaces"},
        {"menu_set_locale", wrong_type, "invalid args `rhyme` for command `menu_set_locale`: "},
        {"menu_set_locale", bad_commands, "invalid args `commands` for command `menu_set_locale`: "},
        {"menu_set_highlight_checks", json::object(),
         "invalid args `repetition` for command `menu_set_highlight_checks`: command menu_set_highlight_checks "
         "missing required key repetition"},
    };
    for (const auto& c : cases) {
        auto a = call(c.cmd, c.args);
        EXPECT_FALSE(a.ok) << c.cmd;
        // Argument errors are plain strings. A command that fails after its arguments were
        // accepted answers an object with a kind and a message, as the background test shows.
        ASSERT_TRUE(a.value.is_string()) << a.value;
        EXPECT_TRUE(a.value.get<std::string>().starts_with(c.starts)) << a.value;
    }
    EXPECT_TRUE(host.menus.empty());
    EXPECT_TRUE(host.checks.empty());
    // "en" is what a new application starts with, so none of the refused calls got as far as
    // storing its settings.
    EXPECT_EQ(app::menu_settings(*application->context).lang, "en");
}

TEST_F(WindowCommands, BackgroundOfTheCallingWindow) {
    auto a = call("set_webview_background_cmd", {{"rgb", {18, 52, 86}}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_TRUE(a.value.is_null());
    EXPECT_EQ(host.backgrounds, std::vector<std::string>{"main 18 52 86"});

    // The label is well formed but not in the host's set, so the host answers false and the
    // command turns that into "not_found".
    auto gone = call("set_webview_background_cmd", {{"rgb", {0, 0, 0}}}, "doc-0a1b2c3d4e5f");
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.value, (ordered_json{{"kind", "not_found"}, {"message", "window not found: doc-0a1b2c3d4e5f"}}));

    // Covers too few and too many numbers, values just outside 0 to 255 on both sides, a fraction,
    // and a value that is not a list.
    for (json bad : {json::array({1, 2}), json::array({1, 2, 3, 4}), json::array({0, 256, 0}),
                     json::array({-1, 0, 0}), json::array({0.5, 0, 0}), json("#123456")}) {
        auto r = call("set_webview_background_cmd", {{"rgb", bad}});
        EXPECT_FALSE(r.ok) << bad;
        ASSERT_TRUE(r.value.is_string()) << r.value;
        EXPECT_TRUE(r.value.get<std::string>().starts_with(
            "invalid args `rgb` for command `set_webview_background_cmd`: "))
            << r.value;
    }
    // The single entry is from the valid call at the start; no bad colour reached the host.
    EXPECT_EQ(host.backgrounds.size(), 1u);
}

TEST(WindowCommandsWithoutWindows, MenuKeepsItsStateAndTheBackgroundHasNoWindow) {
    test_support::TempDir dir;
    auto application = app::make_application(dir / "data");
    json args = flags({"adverb"});
    args["lang"] = "es";
    auto menu = application->dispatcher->call("menu_set_locale", args);
    ASSERT_TRUE(menu.ok) << menu.value;
    // The settings belong to the context, not to the host, so they are stored even when there is
    // no window to show them.
    EXPECT_EQ(app::menu_settings(*application->context).lang, "es");
    EXPECT_TRUE(application->dispatcher->call("menu_set_highlight_checks", flags()).ok);
    // An empty label stands for a call from no window and is shown as "(none)" in the message.
    auto bg = application->dispatcher->call("set_webview_background_cmd", {{"rgb", {1, 2, 3}}}, "");
    EXPECT_FALSE(bg.ok);
    EXPECT_EQ(bg.value, (ordered_json{{"kind", "not_found"}, {"message", "window not found: (none)"}}));
    // Detaching must also be accepted when no host was ever attached.
    app::attach_window_host(*application->context, nullptr);
}

TEST(SystemFonts, EachFamilyOnceAndSorted) {
    const fs::path liberation = "/usr/share/fonts/truetype/liberation";
    // Two faces of the Serif family and one of Mono: three files that must come out as two names.
    const char* files[] = {"LiberationSerif-Regular.ttf", "LiberationSerif-Bold.ttf", "LiberationMono-Regular.ttf"};
    for (const char* f : files)
        if (!fs::exists(liberation / f)) GTEST_SKIP() << "fonts-liberation is not installed";
    // A font configuration that knows only a folder of our own.
    test_support::TempDir dir;
    fs::create_directories(dir / "fonts");
    for (const char* f : files) fs::copy_file(liberation / f, dir / "fonts" / f);
    // The cache folder lies in the temporary folder as well, so the test neither reads nor fills
    // the user's own font cache.
    test_support::write_file(dir / "fonts.conf",
                             "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
                             "  <dir>" + (dir / "fonts").string() + "</dir>\n"
                             "  <cachedir>" + (dir / "cache").string() + "</cachedir>\n</fontconfig>\n");
    auto application = app::make_application(dir / "data");
    {
        // Set after the application was made, so the configuration must be read at the time of the
        // call.
        test_support::ScopedEnv env("FONTCONFIG_FILE", (dir / "fonts.conf").c_str());
        auto a = application->dispatcher->call("list_system_fonts", json::object());
        ASSERT_TRUE(a.ok) << a.value;
        EXPECT_EQ(a.value, ordered_json::array({"Liberation Mono", "Liberation Serif"}));
        // A font installed meanwhile is listed by the next call.
        fs::copy_file(liberation / "LiberationSans-Regular.ttf", dir / "fonts" / "LiberationSans-Regular.ttf");
        // Fontconfig tells a changed folder by its modification time. The copy may fall in the
        // same second as the first scan, so the time is moved two seconds ahead to make the change
        // visible.
        fs::last_write_time(dir / "fonts", fs::file_time_type::clock::now() + std::chrono::seconds(2));
        // Null arguments are accepted just like the empty object above.
        auto later = application->dispatcher->call("list_system_fonts", json());
        ASSERT_TRUE(later.ok) << later.value;
        EXPECT_EQ(later.value, ordered_json::array({"Liberation Mono", "Liberation Sans", "Liberation Serif"}));
    }
}

TEST(SystemFonts, TheMachinesFontsAreListedInOrder) {
    // Nothing is assumed about which fonts are installed; an empty list passes too.
    auto families = app::system_font_families();
    EXPECT_TRUE(std::is_sorted(families.begin(), families.end()));
    // Comparing neighbours is enough to find a duplicate, because the list was just checked to be
    // sorted.
    EXPECT_EQ(std::adjacent_find(families.begin(), families.end()), families.end());
    for (const auto& f : families) EXPECT_FALSE(f.empty());
}
