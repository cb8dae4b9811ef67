/*
 * Fixes which window may call which plugin command. The tests go from the parts, glob matching on
 * labels and splitting of command names, to the decision of check_plugin_command and finally to
 * the resolved list of commands. A change to the access rules is expected to show up here as a
 * changed row or count.
 */
#include <gtest/gtest.h>

#include "vantrel/app_context/acl.hpp"

using namespace vantrel::app_context;

// A pattern has to cover the label from start to end. "*" may stand for nothing, so "doc-*" takes
// "doc-" but not "doc", and "a*b*c" refuses "aXXbYY" because the text does not end in c.
TEST(GlobMatch, WholeLabelMustMatch) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"main", "main", true},        {"main", "main2", false},     {"main", "xmain", false},
        {"doc-*", "doc-0a1b2c3d4e5f", true}, {"doc-*", "doc-", true}, {"doc-*", "doc", false},
        {"doc-*", "notes-1", false},   {"*", "", true},              {"*", "anything-at-all", true},
        {"a*b*c", "aXXbYYc", true},    {"a*b*c", "aXXbYY", false},   {"*-*", "entry-x", true},
    };
    for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(SplitPluginCommand, ModuleAndCommand) {
    auto p = split_plugin_command("plugin:store|get");
    // ASSERT stops the test here, since the lines below dereference the optional.
    ASSERT_TRUE(p);
    EXPECT_EQ(p->module, "store");
    EXPECT_EQ(p->command, "get");
    // Refused in turn are a name without the plugin prefix, one without the bar, one with an empty
    // module and one with an empty command.
    EXPECT_FALSE(split_plugin_command("get_app_version"));
    EXPECT_FALSE(split_plugin_command("plugin:store"));
    EXPECT_FALSE(split_plugin_command("plugin:|get"));
    EXPECT_FALSE(split_plugin_command("plugin:store|"));
}

// Rows with false matter as much as those with true: they catch a grant that spreads to other
// windows. The mascot may read the store but not set or save it, and popups may set it but not
// open addresses. "stray" fits only the "*" pattern, so its rows show what that pattern grants by
// itself.
TEST(AccessTable, AdmitsByWindowLabel) {
    struct Case {
        const char* command;
        const char* label;
        bool admitted;
    } cases[] = {
        // main window
        {"plugin:updater|check", "main", true},
        {"plugin:updater|download_and_install", "main", true},
        {"plugin:process|restart", "main", true},
        {"plugin:opener|open_url", "main", true},
        {"plugin:fs|read_file", "main", true},
        {"plugin:window|set_fullscreen", "main", true},
        {"plugin:store|set", "main", true},
        {"plugin:store|entries", "main", true},
        // mascot
        {"plugin:store|get", "mascot", true},
        {"plugin:store|entries", "mascot", true},
        {"plugin:store|load", "mascot", true},
        {"plugin:store|set", "mascot", false},
        {"plugin:store|save", "mascot", false},
        {"plugin:dialog|open", "mascot", false},
        {"plugin:window|start_dragging", "mascot", true},
        {"plugin:event|emit", "mascot", true},
        // popups
        {"plugin:store|set", "doc-0a1b2c3d4e5f", true},
        {"plugin:store|entries", "doc-0a1b2c3d4e5f", true},
        {"plugin:dialog|save", "entry-0a1b2c3d4e5f", true},
        {"plugin:window|set_title", "notes-0a1b2c3d4e5f", true},
        {"plugin:opener|open_url", "doc-0a1b2c3d4e5f", false},
        {"plugin:fs|read_file", "doc-0a1b2c3d4e5f", false},
        {"plugin:updater|check", "doc-0a1b2c3d4e5f", false},
        {"plugin:window|set_fullscreen", "doc-0a1b2c3d4e5f", false},
        {"plugin:window|start_dragging", "doc-0a1b2c3d4e5f", false},
        {"plugin:window|start_dragging", "main", true},
        // a window matching no record of its own
        {"plugin:window|set_title", "stray", true},
        {"plugin:window|close", "stray", true},
        {"plugin:window|create", "stray", true},
        {"plugin:webview|create_webview_window", "stray", true},
        {"plugin:event|listen", "stray", true},
        {"plugin:menu|popup", "stray", false},
        {"plugin:path|join", "stray", false},
        {"plugin:app|version", "stray", false},
        {"plugin:app|version", "mascot", true},
        // commands no table lists
        {"plugin:fs|write_file", "main", false},
        {"plugin:fs|write_text_file", "main", false},
        {"plugin:opener|reveal_item_in_dir", "main", false},
        {"plugin:process|exit", "main", false},
        {"plugin:store|delete", "main", false},
        // the system voices, for the main window's reading aloud
        {"plugin:speech|voices", "main", true},
        {"plugin:speech|synthesize", "main", true},
        {"plugin:speech|synthesize", "mascot", false},
        {"plugin:speech|voices", "doc-0a1b2c3d4e5f", false},
        {"plugin:speech|speak", "main", false},
        // labels are compared exactly
        {"plugin:fs|read_file", "Main", false},
        {"plugin:fs|read_file", "main ", false},
        {"plugin:store|set", "doc", false},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the message names the command and
    // label at fault.
    for (const auto& c : cases)
        EXPECT_EQ(check_plugin_command(c.command, c.label).admitted, c.admitted) << c.command << " from " << c.label;
}

// Admission and the https scope are separate results: the opener command carries the scope flag,
// while window|close is admitted for main without it.
TEST(AccessTable, OpenUrlCarriesTheHttpsScopeOnlyForMain) {
    EXPECT_TRUE(check_plugin_command("plugin:opener|open_url", "main").https_url_scope);
    EXPECT_FALSE(check_plugin_command("plugin:window|close", "main").https_url_scope);
    EXPECT_TRUE(url_in_https_scope("https://example.org/help"));
    // These addresses cover other schemes, a missing colon and a leading space; the last shows
    // that the text is not trimmed before the scheme is compared.
    for (const char* url : {"http://example.org", "mailto:a@b.c", "file:///etc/passwd", "HTTPS//x", "javascript:1",
                            " https://x"})
        EXPECT_FALSE(url_in_https_scope(url)) << url;
}

// Pins the size, order and ends of the resolved list, so adding or removing a command means
// updating the count here.
TEST(AccessTable, ResolvedTableHoldsEveryGrantOnce) {
    auto names = admitted_commands();
    // The two close-guard commands of every window, the two of the system voices and the store's
    // whole-file read come on top of the core defaults.
    EXPECT_EQ(names.size(), 119u);
    // Three kinds of window stand in for the rest: the main one, a popup and the mascot.
    for (const char* c : {"plugin:window|set_close_guard", "plugin:window|cancel_close"})
        for (const char* label : {"main", "doc-0123456789ab", "mascot"})
            EXPECT_TRUE(check_plugin_command(c, label).admitted) << c << " for " << label;
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.front(), "plugin:app|bundle_type");
    EXPECT_EQ(names.back(), "plugin:window|title");
    // The comparison is exact, order included. "mascot" has no pattern in this result and gets
    // set_title through "*" alone.
    auto patterns = admitting_patterns("plugin:window|set_title");
    EXPECT_EQ(patterns, (std::vector<std::string>{"main", "doc-*", "entry-*", "notes-*", "*"}));
}
