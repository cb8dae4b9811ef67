/*
 * Checks the Z85 encoder, the invoke key built in its alphabet, the fixed configuration values and
 * the application menu. The menu tests build the bar for a language and a set of check marks, then
 * walk its menus and items, collecting ids, labels and accelerators to compare. Item ids are the
 * link between the menu and the page's commands, so they must be the same in each language. One
 * test reads the front-end source and needs VANTREL_SOURCE_DIR in the environment.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "vantrel/app_context/config.hpp"
#include "vantrel/app_context/invoke_key.hpp"
#include "vantrel/app_context/menu.hpp"

using namespace vantrel::app_context;

TEST(Z85, EncodesBigEndianWords) {
    // The reference vector of the Z85 encoding.
    const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    // Each four bytes form one big-endian number written as five base-85 digits, highest first.
    // The first word, 0x864FD26F, divided by 85^4 gives 43, and symbol 43 is "H". Little-endian
    // reading would give other text.
    EXPECT_EQ(z85_encode(hello), "HelloWorld");
    const std::uint8_t zeros[4] = {};
    EXPECT_EQ(z85_encode(zeros), "00000");
    const std::uint8_t ones[4] = {0xff, 0xff, 0xff, 0xff};
    // The largest word: 4294967295 / 85^4 gives a leading digit of 82, which is "%".
    EXPECT_EQ(z85_encode(ones), "%nSc0");
    // Input must come in whole words of four bytes; three bytes are refused rather than padded.
    const std::uint8_t odd[3] = {};
    EXPECT_THROW(z85_encode(odd), std::invalid_argument);
}

TEST(InvokeKey, TwentyZ85CharactersNewEachTime) {
    const std::string alphabet =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    // A repeated key would collapse in the set, so eight distinct keys are needed for the size
    // check below.
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        std::string k = make_invoke_key();
        EXPECT_EQ(k.size(), 20u);
        EXPECT_EQ(k.find_first_not_of(alphabet), std::string::npos) << k;
        seen.insert(k);
    }
    EXPECT_EQ(seen.size(), 8u);
}

TEST(InvokeKey, MatchesOnlyTheSameKey) {
    EXPECT_TRUE(invoke_key_matches("abcdefghij0123456789", "abcdefghij0123456789"));
    EXPECT_FALSE(invoke_key_matches("abcdefghij012345678", "abcdefghij0123456789"));
    // Same length and different only in the last character, so a comparison that stops early would
    // be caught.
    EXPECT_FALSE(invoke_key_matches("abcdefghij012345678X", "abcdefghij0123456789"));
    // Equality is not enough: an empty key matches nothing, not even another empty one, so a key
    // that was never set lets no call through.
    EXPECT_FALSE(invoke_key_matches("", ""));
}

TEST(Configuration, FixedValues) {
    EXPECT_EQ(kVersion, "1.92.3");  // the one test of the number: others compare with kAppVersion
    EXPECT_EQ(kProductName, "Vantrel");
    EXPECT_EQ(kIdentifier, "com.vantrel.app");
    // Pins only the length, so a reworded description of 41 characters would still pass.
    EXPECT_EQ(kDescription.size(), 41u);
    EXPECT_EQ(default_asset_scope(),
              (std::vector<std::string>{"$APPDATA/backgrounds/*", "$APPDATA/ambient-sounds/*",
                                        "$APPDATA/ambient-sounds/*/*"}));
    std::string csp(content_security_policy());
    // The closing semicolon is part of the search text: it shows that nothing follows 'self' in
    // this directive. Adding another script source would make the test fail.
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
    EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
}

TEST(AppMenu, SevenMenusWithTheHighlightChecks) {
    // Only the second flag is set, so a shift by one between flags and items shows up in the loop
    // below.
    std::array<bool, 14> checks{};
    checks[1] = true;
    auto en = build_app_menu("en", checks);
    ASSERT_EQ(en.size(), 7u);
    std::vector<std::string> titles;
    for (const auto& m : en) titles.push_back(m.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Vantrel", "File", "Edit", "View", "Format", "Tools", "Window"}));
    // Index 5 is Tools only because the titles were compared first; a reordered bar fails there.
    const Menu& tools = en[5];
    std::vector<const MenuItem*> checkItems;
    for (const auto& i : tools.items)
        if (i.check) checkItems.push_back(&i);
    ASSERT_EQ(checkItems.size(), 14u);
    for (std::size_t i = 0; i < 14; ++i) {
        // The n-th flag belongs to the n-th id of highlight_item_ids(), so the check items must
        // appear in the menu in that same order.
        EXPECT_EQ(checkItems[i]->id, highlight_item_ids()[i]);
        EXPECT_EQ(checkItems[i]->checked, i == 1);
    }
    auto es = build_app_menu("es", checks);
    EXPECT_EQ(es[1].title, "Archivo");
    // A language without its own texts gets the English ones.
    auto other = build_app_menu("fr", checks);
    EXPECT_EQ(other[1].title, "File");
    // The same ids in every language.
    for (std::size_t m = 0; m < en.size(); ++m) {
        // Stops the test when the counts differ, since the inner loop indexes both item lists with
        // the same i.
        ASSERT_EQ(en[m].items.size(), es[m].items.size());
        for (std::size_t i = 0; i < en[m].items.size(); ++i) EXPECT_EQ(en[m].items[i].id, es[m].items[i].id);
    }
}

TEST(AppMenu, ItemsWithoutALiveCommandAreGreyed) {
    auto bar = build_app_menu("en", {});
    // Changes the bar in place: an item stays enabled only if its id is in the list, apart from
    // Quit and the separators.
    mark_live_items(bar, {"app.openSettings", "tools.rhymeHighlight"});
    std::size_t enabled = 0, separators = 0;
    for (const auto& m : bar)
        for (const auto& it : m.items) {
            // A separator is recognised by its empty id. It stands for no command, so it is not
            // greyed.
            if (it.id.empty()) {
                ++separators;
                EXPECT_TRUE(it.enabled);
                continue;
            }
            // Quit is the window's own: it is never greyed.
            EXPECT_EQ(it.enabled, it.id == "app.openSettings" || it.id == "tools.rhymeHighlight" || it.id == "app.quit")
                << it.id;
            enabled += it.enabled;
        }
    // The two listed commands and Quit. The count catches a listed id that is absent from the bar,
    // which the comparison by item cannot see.
    EXPECT_EQ(enabled, 3u);
    EXPECT_GT(separators, 0u);
    // Built afresh, everything is on offer again.
    for (const auto& m : build_app_menu("es", {}))
        for (const auto& it : m.items) EXPECT_TRUE(it.enabled) << it.id;
}

TEST(AppMenu, QuitEndsTheFileMenuWithItsKeyInEveryLanguage) {
    for (auto [lang, label] : {std::pair{"en", "Quit"}, std::pair{"es", "Salir"}}) {
        auto bar = build_app_menu(lang, {});
        // An empty list is the state before the page has reported any command, when nearly
        // everything is greyed.
        mark_live_items(bar, {});
        const MenuItem& last = bar[1].items.back();
        EXPECT_EQ(last.id, kQuitItemId) << lang;
        EXPECT_EQ(last.label, label);
        EXPECT_EQ(last.accelerator, "Mod+Q");
        EXPECT_TRUE(last.enabled) << "Quit must work even before the page names its commands";
        EXPECT_TRUE(bar[1].items[bar[1].items.size() - 2].id.empty()) << "a separator sets Quit apart";
    }
}

TEST(AppMenu, FindHasItsKeysAndTheFocusModeTakesCtrlShiftF) {
    auto bar = build_app_menu("en", {});
    std::map<std::string, std::string> keys;
    // Counts how many items claim each accelerator. Items without one are left out, or they would
    // all be counted under the empty string.
    std::map<std::string, int> owners;
    for (const auto& m : bar)
        for (const auto& it : m.items) {
            if (it.id.empty()) continue;
            keys[it.id] = it.accelerator;
            if (!it.accelerator.empty()) ++owners[it.accelerator];
        }
    EXPECT_EQ(keys["view.cycleFocus"], "Mod+Shift+F");
    EXPECT_EQ(keys["view.toggleSearch"], "") << "the search panel opens from its item";
    EXPECT_EQ(keys["editor.find"], "Mod+F");
    EXPECT_EQ(keys["editor.replace"], "Mod+H");
    EXPECT_EQ(owners["Mod+Shift+F"], 1) << "one key, one item";
}

// Every command the page registers (its id list, read from the front-end's source) is offered
// exactly once in the menu bar, in both languages, with a label of its own.
TEST(AppMenu, EveryCommandOfThePageOnceInBothLanguages) {
    const char* source = std::getenv("VANTREL_SOURCE_DIR");
    // The variable must name the source root. Without it the test fails instead of being skipped,
    // so a wrong setup cannot pass unnoticed.
    ASSERT_NE(source, nullptr);
    std::ifstream in(std::filesystem::path(source) / "frontend/src/commands/ids.ts");
    ASSERT_TRUE(in) << "the command id list";
    std::vector<std::string> ids;
    std::string line;
    bool inside = false;
    // Reads the id list line by line, starting after the line with "COMMAND_IDS = [" and ending at
    // "] as const". Ids on the opening line itself are not picked up.
    while (std::getline(in, line)) {
        if (line.find("COMMAND_IDS = [") != std::string::npos) inside = true;
        else if (inside && line.find("] as const") != std::string::npos) break;
        else if (inside) {
            // Takes the text between the first and last single quote, so 'editor.find', yields
            // editor.find. This relies on one id per line; two on a line would be read as one long
            // id. A line without quotes, or with just one, is skipped.
            auto a = line.find('\''), b = line.rfind('\'');
            if (a != std::string::npos && b > a) ids.push_back(line.substr(a + 1, b - a - 1));
        }
    }
    // Guards against a change in the list's layout that would leave the scan with few or no ids
    // and make the checks below pass on nothing.
    ASSERT_GT(ids.size(), 60u);
    for (const char* lang : {"en", "es"}) {
        std::map<std::string, int> seen;
        std::map<std::string, std::string> labels;
        for (const auto& m : build_app_menu(lang, {}))
            for (const auto& it : m.items) {
                if (it.id.empty()) continue;
                ++seen[it.id];
                EXPECT_FALSE(it.label.empty()) << it.id;
                labels[it.id] = it.label;
            }
        // An id missing from the menu reads as 0 here and fails, just as a doubled one fails with
        // 2.
        for (const auto& id : ids) EXPECT_EQ(seen[id], 1) << lang << " " << id;
        // Once each id has been counted exactly once, equal sizes mean that the menu holds no
        // further ids.
        EXPECT_EQ(seen.size(), ids.size()) << lang << ": the menu offers nothing the page cannot run";
        if (std::string(lang) == "es") {
            EXPECT_EQ(labels["editor.code"], "Código en línea");
            EXPECT_EQ(labels["view.setFocusParagraph"], "Enfoque en el párrafo");
        }
    }
}

TEST(AppMenu, AcceleratorsAreTheCommandsKeys) {
    // Keyed by id, not by accelerator, because a key can occur twice: app.compile and
    // editor.alignCenter both have Mod+Shift+E. Rows with an empty string pin items that show no
    // key.
    std::map<std::string, std::string> keys;
    for (const auto& m : build_app_menu("es", {}))
        for (const auto& it : m.items)
            if (!it.id.empty()) keys[it.id] = it.accelerator;
    const std::pair<const char*, const char*> rows[] = {
        {"app.closeProject", "Mod+Shift+W"},    {"app.openPalette", "Mod+P"},
        {"app.openSettings", "Mod+,"},          {"app.compile", "Mod+Shift+E"},
        {"view.toggleInspector", "Mod+M"},      {"view.openContinuous", "Mod+Shift+C"},
        {"view.toggleHideChrome", "Mod+Shift+D"}, {"view.nativeFullscreen", "Ctrl+Meta+F"},
        {"view.toggleTypewriter", "Mod+Shift+T"}, {"editor.fontSizeIncrease", "Mod+="},
        {"editor.fontSizeDecrease", "Mod+-"},   {"editor.fontSizeReset", "Mod+0"},
        {"editor.addComment", "Mod+Shift+M"},   {"editor.alignLeft", "Mod+Shift+L"},
        {"editor.alignCenter", "Mod+Shift+E"},  {"editor.alignRight", "Mod+Shift+R"},
        {"editor.alignJustify", "Mod+Shift+J"}, {"editor.readAloud", "Mod+Shift+U"},
        {"editor.find", "Mod+F"},               {"editor.replace", "Mod+H"},
        {"binder.copy", "Mod+C"},               {"binder.paste", "Mod+V"},
        {"editor.code", ""},                    {"view.setFocusOff", ""},
    };
    for (auto [id, key] : rows) EXPECT_EQ(keys[id], key) << id;
}
