// The popup, mascot and background commands through the real dispatch: with a window layer that
// records what it was asked to open, without one (as in the test driver), and the driver itself.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>

#include "commands/window_host.hpp"
#include "driver_process.hpp"
#include "exit_cleanup.hpp"
#include "file_server.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/platform/hash.hpp"

using namespace vantrel;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Stands in for the window layer: popup and mascot requests are written down under one mutex
// instead of opening anything, and the tests compare the record with what the commands answered.
// Menu and highlight calls are dropped, and set_background reports false.
class OpeningHost : public app::WindowHost {
public:
    std::mutex mu;
    std::vector<std::string> opened;  // "<label> <page>"
    bool mascot = false;
    // Counts requests, not state: a second open while the mascot is already open raises it again,
    // which the flag alone could not show.
    int mascot_opened = 0;

    void show_menu(const std::vector<app_context::Menu>&) override {}
    void set_highlight_checks(const app::HighlightChecks&) override {}
    bool set_background(const std::string&, std::uint8_t, std::uint8_t, std::uint8_t) override { return false; }
    void open_popup(app_context::PopupKind, const std::string& label, const std::string& page,
                    const std::string&) override {
        // The popup kind is not stored, since the label's prefix and the page's route already tell
        // it. A repeated label is appended again, so two requests for one window leave two equal
        // entries.
        std::lock_guard l(mu);
        opened.push_back(label + " " + page);
    }
    void open_mascot() override {
        std::lock_guard l(mu);
        mascot = true;
        ++mascot_opened;
    }
    void close_mascot() override {
        std::lock_guard l(mu);
        mascot = false;
    }
    bool mascot_is_open() override {
        std::lock_guard l(mu);
        return mascot;
    }
};

// The length is given because the bytes contain NULs: built from the literal alone, the string
// would end at the first one. 8 signature bytes, 4 length bytes and the 4 of "IHDR" make 16.
const std::string kPng("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);

json byte_array(const std::string& bytes) {
    json out = json::array();
    // Going through unsigned char keeps bytes above 127 positive: the first byte of kPng becomes
    // 137, where a signed char would give -119.
    for (unsigned char c : bytes) out.push_back(c);
    return out;
}

// An application with one open project holding a document and a story-bible entry. No window host
// is attached here, so tests that use it directly see the commands as a process without windows
// does.
struct ProjectFixture : ::testing::Test {
    test_support::TempDir dir;
    std::unique_ptr<app::Application> application = app::make_application(dir / "data");
    std::shared_ptr<command_api::CollectingSink> events = std::make_shared<command_api::CollectingSink>();
    std::string root;
    std::string chapter;  // project-relative path of a document
    std::string chapter_ulid;
    std::string entry;    // project-relative path of a story-bible entry

    void SetUp() override {
        // The sink goes in first and is emptied at the end of the set-up, so a test's first take()
        // returns only the events its own calls caused.
        application->context->events.add_sink(events);
        fs::create_directories(dir / "books");
        auto made = ok("create_project_cmd", {{"path", (dir / "books").string()}, {"name", "Novel"}});
        // The root is taken from the answer, not put together from "books" and "Novel", so the
        // tests send back exactly the project id the application reported.
        root = made["root"].get<std::string>();
        auto doc = ok("create_node", {{"args", {{"kind", "document"}, {"title", "Chapter One"}}}});
        chapter = doc["disk_path"].get<std::string>();
        chapter_ulid = doc["ulid"].get<std::string>();
        ok("ensure_story_bible_cmd", json::object());
        fs::create_directories(fs::path(root) / "StoryBible" / "Characters");
        entry = "StoryBible/Characters/Ana.md";
        // Written straight to disk, not through a command: the entry popup needs only a regular
        // Markdown file below StoryBible.
        test_support::write_file(fs::path(root) / entry, "---\nid: 01HVENTRY00000000000000001\ntitle: Ana\n---\n");
        events->take();
    }
    app::Answer call(const std::string& name, json args = json::object()) {
        // Calls come from the window labelled "main". The label matters to some commands:
        // menu_set_locale treats other windows differently.
        return application->dispatcher->call(name, std::move(args), "main");
    }
    ordered_json ok(const std::string& name, json args = json::object()) {
        auto a = call(name, std::move(args));
        // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. After
        // a failure the error value is still returned and the test runs on with it.
        EXPECT_TRUE(a.ok) << name << ": " << a.value;
        return a.value;
    }
    // The error's kind and message, or "ok".
    std::pair<std::string, std::string> err(const std::string& name, json args) {
        auto a = call(name, std::move(args));
        if (a.ok) return {"ok", a.value.dump()};
        // An error that is no object, such as the argument reader's bare text, is reported as
        // "plain". Its text is dumped as JSON, so a string keeps its quotes and must be compared
        // with a dumped string.
        if (!a.value.is_object()) return {"plain", a.value.dump()};
        return {a.value["kind"].get<std::string>(), a.value["message"].get<std::string>()};
    }
};

struct WithWindows : ProjectFixture {
    OpeningHost host;
    void SetUp() override {
        ProjectFixture::SetUp();
        // Attached only after the base set-up, so the project is created without a host and
        // nothing from that phase can be in the record.
        app::attach_window_host(*application->context, &host);
    }
    // The host is a member of this derived fixture and is destroyed before the application in the
    // base. Detaching it here keeps the application from holding a pointer to a dead host.
    void TearDown() override { app::attach_window_host(*application->context, nullptr); }
};

}  // namespace

TEST_F(WithWindows, PopupsOpenUnderOneLabelPerDocument) {
    // The label is "doc-" and the first 12 hex digits of the SHA-256 of root, one NUL and the
    // relative path. The NUL is made with a count and a character, since the literal "\0" would
    // add nothing.
    const std::string expect_doc = "doc-" + platform::sha256_hex(root + std::string(1, '\0') + chapter).substr(0, 12);
    EXPECT_EQ(ok("open_document_window", {{"projectId", root}, {"path", chapter}}), expect_doc);
    // The same document written another way is the same window.
    EXPECT_EQ(ok("open_document_window", {{"projectId", root}, {"path", "./" + chapter}}), expect_doc);
    auto notes = ok("open_notes_window", {{"projectId", root}, {"path", chapter}}).get<std::string>();
    auto bible = ok("open_entry_window", {{"projectId", root}, {"path", entry}}).get<std::string>();
    // substr(4) drops "doc-", leaving the 12 digits: the kind changes the prefix but not the hash,
    // so a document and its notes carry matching labels.
    EXPECT_EQ(notes, "notes-" + expect_doc.substr(4));
    EXPECT_TRUE(bible.starts_with("entry-")) << bible;
    ASSERT_EQ(host.opened.size(), 4u);
    EXPECT_EQ(host.opened[0], expect_doc + " " + app_context::popup_page(app_context::PopupKind::Document, root, chapter));
    // Both label and page agree for "./" and the plain path, so the path is brought to one form
    // before either is made. The host is still asked twice.
    EXPECT_EQ(host.opened[0], host.opened[1]);
    EXPECT_TRUE(host.opened[2].find(" index.html#/popup/notes?projectId=") != std::string::npos) << host.opened[2];
    EXPECT_TRUE(host.opened[3].find(" index.html#/popup/entry?projectId=") != std::string::npos) << host.opened[3];
}

TEST_F(WithWindows, PopupPathsFromThePageAreChecked) {
    test_support::write_file(dir / "outside.md", "not the project's");
    // The link's own path lies inside the project and ends in .md, so only following it to its
    // target shows that it leads out.
    fs::create_symlink(dir / "outside.md", fs::path(root) / "link.md");
    // A folder with a Markdown name passes a check of the extension and must be stopped by the
    // check for a regular file.
    fs::create_directories(fs::path(root) / "folder.md");
    test_support::write_file(fs::path(root) / "notes.txt", "text");
    struct Row {
        const char* command;
        std::string project;
        std::string path;
    } rows[] = {
        {"open_document_window", root, (fs::path(root) / chapter).string()},  // absolute
        {"open_document_window", root, "../outside.md"},
        {"open_document_window", root, "Manuscript/../../outside.md"},
        {"open_document_window", root, "link.md"},        // a link leading out
        {"open_document_window", root, "folder.md"},      // not a regular file
        {"open_document_window", root, "notes.txt"},      // not Markdown
        {"open_document_window", root, "missing.md"},
        {"open_document_window", root, ""},
        {"open_document_window", (dir / "other").string(), chapter},  // not the open project
        {"open_document_window", "", chapter},
        {"open_entry_window", root, chapter},             // an entry lives in the story bible
        {"open_entry_window", root, "StoryBible/../" + chapter},
        {"open_notes_window", root, "../outside.md"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(err(r.command, {{"projectId", r.project}, {"path", r.path}}).first, "invalid_input")
            << r.command << " " << r.path;
    // Up to the NUL this names the real chapter, which opens without trouble elsewhere. Only a
    // check of the whole string, before any system call cuts it, can refuse it.
    auto nul = err("open_document_window", {{"projectId", root}, {"path", chapter + std::string(1, '\0') + "x"}});
    EXPECT_EQ(nul.first, "invalid_input");
    EXPECT_EQ(err("open_document_window", {{"projectId", root}}).first, "plain");  // missing key
    // Covers all the calls above: a refusal has to come before the host is asked, not after.
    EXPECT_TRUE(host.opened.empty());
}

TEST_F(WithWindows, MascotOpensClosesAndRunsTheOpenHook) {
    int hook_runs = 0;
    // The hook holds a reference to a local variable, while the application lives until the
    // fixture is destroyed. It is therefore replaced by an empty one before the test body ends.
    app::set_mascot_open_hook(*application->context, [&] { ++hook_runs; });
    EXPECT_EQ(ok("mascot_is_open"), false);
    EXPECT_TRUE(ok("mascot_close").is_null());  // closing no mascot is not an error
    EXPECT_TRUE(ok("mascot_open").is_null());
    EXPECT_EQ(ok("mascot_is_open"), true);
    // Opening an open mascot is passed on, not swallowed: the host is asked again and the hook
    // runs again, which gives 2 and 2 below.
    EXPECT_TRUE(ok("mascot_open").is_null());
    EXPECT_EQ(host.mascot_opened, 2);
    EXPECT_EQ(hook_runs, 2);
    EXPECT_TRUE(ok("mascot_close").is_null());
    EXPECT_EQ(ok("mascot_is_open"), false);
    app::set_mascot_open_hook(*application->context, {});
}

TEST_F(WithWindows, MascotActionsConfirmCountSnapshotAndNavigate) {
    // Write actions wait for the writer's confirmation whatever the caller claims about them.
    for (const char* name : {"create_snapshot", "ambient_sounds_play", "ambient_sounds_stop", "toggle_distraction_free"}) {
        // The arguments say "write": false and leave out "confirmed". The answer must follow from
        // the action's name, so a caller cannot pass a write action off as a harmless one.
        EXPECT_EQ(ok("mascot_execute_action", {{"name", name}, {"args", {{"path", chapter}}}, {"write", false}}),
                  (ordered_json{{"kind", "needs_confirmation"}}))
            << name;
    }
    // Asking for confirmation must have no effect of its own: no event was sent, and the next line
    // finds no snapshot.
    EXPECT_TRUE(events->take().empty());
    EXPECT_TRUE(ok("list_snapshots_cmd", {{"ulid", chapter_ulid}}).empty());

    // The chapter's body had no words, so the text added here makes the total 3. The title in the
    // front matter does not count, nor does the story-bible entry add to the number of documents.
    test_support::write_file(fs::path(root) / chapter,
                             test_support::read_file(fs::path(root) / chapter) + "Three more words.\n");
    auto count = ok("mascot_execute_action", {{"name", "word_count"}, {"args", json::object()}});
    auto quick = ok("home_project_quick_stats_cmd", {{"path", root}});
    EXPECT_EQ(count["kind"], "ok");
    EXPECT_EQ(count["words"], quick["wordCount"]);
    EXPECT_EQ(count["documents"], quick["documentCount"]);
    // Agreement with the quick stats would also hold if both were wrong in the same way, so the
    // number itself is pinned too.
    EXPECT_EQ(count["words"], 3);
    EXPECT_EQ(count["summary"], "3 words in 1 document");

    auto snap = ok("mascot_execute_action", {{"name", "create_snapshot"}, {"args", {{"path", chapter}}}, {"confirmed", true}});
    EXPECT_EQ(snap["kind"], "ok");
    auto fired = events->take();
    ASSERT_FALSE(fired.empty());
    // Only the last event is checked, which leaves room for others sent while the snapshot is
    // being made.
    EXPECT_EQ(fired.back().name, "mascot-trigger");
    EXPECT_EQ(fired.back().payload["kind"], "snapshot_saved");
    EXPECT_EQ(ok("list_snapshots_cmd", {{"ulid", chapter_ulid}}).size(), 1u);

    // Confirmed but without a path: the call itself succeeds and carries a message for the writer
    // in kind "error". A path that leaves the project, further down, makes the call fail instead.
    EXPECT_EQ(ok("mascot_execute_action", {{"name", "create_snapshot"}, {"confirmed", true}}),
              (ordered_json{{"kind", "error"}, {"message", "Open a document first."}}));
    // In a Spanish interface the mascot answers in Spanish.
    json spanish = {{"lang", "es"}, {"commands", json::array()}};
    // The names come from the application's own list, so a highlight flag added there is sent here
    // without changing the test.
    for (const char* flag : app::highlight_flag_names()) spanish[flag] = false;
    ok("menu_set_locale", spanish);
    EXPECT_EQ(ok("mascot_execute_action", {{"name", "create_snapshot"}, {"confirmed", true}}),
              (ordered_json{{"kind", "error"}, {"message", "Primero abre un documento."}}));
    EXPECT_EQ(ok("mascot_execute_action", {{"name", "word_count"}, {"args", json::object()}})["summary"], "3 palabras en 1 documento");
    spanish["lang"] = "en";
    ok("menu_set_locale", spanish);
    EXPECT_EQ(err("mascot_execute_action", {{"name", "create_snapshot"}, {"args", {{"path", "../x.md"}}}, {"confirmed", true}}).first,
              "invalid_input");
    // A path that is no text is the page's fault, refused in the argument reader's words.
    EXPECT_EQ(err("mascot_execute_action", {{"name", "create_snapshot"}, {"args", {{"path", 5}}}, {"confirmed", true}}),
              (std::pair<std::string, std::string>{
                  "plain", json("invalid args `args` for command `mascot_execute_action`: invalid type: integer `5`, "
                                "expected a string")
                               .dump()}));

    // The write column is sent as "confirmed", so the rows marked false also show that opening a
    // panel needs no confirmation.
    struct Nav {
        const char* name;
        const char* target;
        bool write;
    } navs[] = {{"open_compile_panel", "compile", false},     {"open_statistics_panel", "statistics", false},
                {"ambient_sounds_play", "ambientSoundsPlay", true}, {"ambient_sounds_stop", "ambientSoundsStop", true},
                {"open_ambient_mixer", "ambientMixer", false},  {"toggle_distraction_free", "distractionFree", true},
                {"open_settings", "settings", false}};
    for (const auto& n : navs) {
        json args = {{"category", "assistant"}};
        EXPECT_EQ(ok("mascot_execute_action", {{"name", n.name}, {"args", args}, {"confirmed", n.write}}),
                  (ordered_json{{"kind", "ok"}}))
            << n.name;
        // Emptied in every round, so the size of 1 means one event for each action and not a
        // growing total.
        auto e = events->take();
        ASSERT_EQ(e.size(), 1u) << n.name;
        EXPECT_EQ(e[0].name, "mascot-action");
        EXPECT_EQ(e[0].payload, (ordered_json{{"navigate", n.target}, {"args", {{"category", "assistant"}}}}));
    }
    // Confirmation does not help an unknown name: it is refused with an error and not sent on to
    // the page as a navigation.
    EXPECT_EQ(err("mascot_execute_action", {{"name", "delete_everything"}, {"confirmed", true}}),
              (std::pair<std::string, std::string>{"invalid_input", "unknown mascot action: delete_everything"}));
}

TEST(MascotActionsWithoutProject, AnswerNoProject) {
    test_support::TempDir dir;
    auto application = app::make_application(dir / "data");
    for (const char* name : {"word_count", "create_snapshot"}) {
        auto a = application->dispatcher->call("mascot_execute_action", {{"name", name}, {"confirmed", true}}, "main");
        // For the mascot a missing project is an ordinary answer, so the call succeeds. The popup
        // command below fails with an error of kind "internal" for the same state.
        ASSERT_TRUE(a.ok) << a.value;
        EXPECT_EQ(a.value, (ordered_json{{"kind", "no_project"}})) << name;
    }
    auto popup = application->dispatcher->call("open_document_window", {{"projectId", "/x"}, {"path", "a.md"}}, "main");
    EXPECT_EQ(popup.value, (ordered_json{{"kind", "internal"}, {"message", "No project open"}}));
}

TEST_F(ProjectFixture, WithoutWindowsEveryCheckStillRunsAndNothingOpens) {
    // The argument checks answer as in the application; a window that would open cannot.
    EXPECT_EQ(err("open_document_window", {{"projectId", root}, {"path", "../x.md"}}).first, "invalid_input");
    // The same path that opens a popup when a host is attached gets through the checks and fails
    // only at the opening. The bad path above is still "invalid_input", so the checks come first.
    EXPECT_EQ(err("open_document_window", {{"projectId", root}, {"path", chapter}}),
              (std::pair<std::string, std::string>{"internal", "windows cannot be opened in this process"}));
    EXPECT_EQ(err("mascot_open", json::object()),
              (std::pair<std::string, std::string>{"internal", "windows cannot be opened in this process"}));
    EXPECT_EQ(ok("mascot_is_open"), false);
    EXPECT_TRUE(ok("mascot_close").is_null());
}

TEST_F(ProjectFixture, BackgroundStoreKeepsOneFileAndRefusalsLeaveItAlone) {
    const fs::path folder = dir / "data" / "backgrounds";
    auto first = ok("save_df_background_cmd", {{"bytes", byte_array(kPng)}, {"ext", "png"}}).get<std::string>();
    // The command answers with a bare file name, which is resolved against the store's folder.
    EXPECT_EQ(test_support::read_file(folder / first), kPng);
    struct Row {
        json args;
        std::string kind;
    } refusals[] = {
        {{{"bytes", byte_array(kPng)}, {"ext", "svg"}}, "invalid_input"},
        {{{"bytes", byte_array(kPng)}, {"ext", "../../x"}}, "invalid_input"},
        {{{"bytes", byte_array("GIF89a")}, {"ext", "jpg"}}, "invalid_input"},
        {{{"bytes", json::array({1, 300})}, {"ext", "png"}}, "plain"},
        {{{"ext", "png"}}, "plain"},
    };
    // An unsupported or path-like extension and bytes that do not match the extension are
    // "invalid_input". The value 300, which fits no byte, and the missing bytes already fail in
    // the argument reader and come out as "plain".
    for (const auto& r : refusals) EXPECT_EQ(err("save_df_background_cmd", r.args).first, r.kind) << r.args.dump();
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    // Comparing the whole listing catches both kinds of harm: a stray file left by a refused call,
    // and the loss of the earlier background.
    EXPECT_EQ(names, std::set<std::string>{first});

    // The same picture with an upper-case extension is accepted and gets a new name, so the name
    // does not depend on the bytes alone. The earlier file goes, leaving one.
    auto second = ok("save_df_background_cmd", {{"bytes", byte_array(kPng)}, {"ext", "PNG"}}).get<std::string>();
    EXPECT_NE(second, first);
    EXPECT_FALSE(fs::exists(folder / first));
    EXPECT_TRUE(ok("clear_df_background_cmd").is_null());
    // is_empty throws for a path that does not exist, so this also shows that clearing leaves the
    // folder in place.
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST(WindowCommandsDriver, DownloadsOnlyFromTheAdmittedTestOriginAndWindowsCannotOpen) {
    test_support::TempDir dir;
    test_support::FileServer server;
    server.put("/bg.png", kPng);
    std::string origin = server.base();
    // Drops the last character of the base address, so that "/bg.png" can be joined to the origin
    // without doubling the separator.
    origin.pop_back();
    fs::create_directories(dir / "work");
    const std::vector<json> requests = {
        {{"cmd", "download_url_cmd"}, {"args", {{"url", origin + "/bg.png"}}}},
        {{"cmd", "download_url_cmd"}, {"args", {{"url", "http://127.0.0.1:9/bg.png"}}}},
        {{"cmd", "mascot_is_open"}},
        {{"cmd", "mascot_open"}},
    };
    std::vector<json> with_origin, without;
    {
        // Set before the driver starts, because a child process gets its environment at the start.
        // The block ends the driver and the setting together.
        test_support::ScopedEnv env("VANTREL_DOWNLOAD_TEST_ORIGIN", origin.c_str());
        test_support::DriverProcess driver(dir / "home", dir / "work", "admitted", requests);
        with_origin = driver.wait();
    }
    {
        test_support::ScopedEnv env;
        // Cleared explicitly, since a value inherited from the shell that runs the tests would
        // otherwise reach the driver.
        env.set("VANTREL_DOWNLOAD_TEST_ORIGIN", nullptr);
        test_support::DriverProcess driver(dir / "home", dir / "work", "refused", {requests[0]});
        without = driver.wait();
    }
    ASSERT_EQ(with_origin.size(), 4u);
    EXPECT_EQ(with_origin[0], json({{"ok", byte_array(kPng)}}));
    EXPECT_EQ(with_origin[1]["err"]["kind"], "invalid_input") << with_origin[1];
    EXPECT_EQ(with_origin[2], json({{"ok", false}}));
    EXPECT_EQ(with_origin[3]["err"], json({{"kind", "internal"}, {"message", "windows cannot be opened in this process"}}));
    ASSERT_EQ(without.size(), 1u);
    EXPECT_EQ(without[0]["err"]["kind"], "invalid_input") << without[0];
    // One request in all: the admitted download. The second driver was refused without contacting
    // the server, which a check of its error alone would not prove.
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/bg.png"});
}

TEST(ExitCleanup, AnEndpointFileThisProcessDidNotWriteStays) {
    // Another instance's endpoint (or one this process never started): its file is not ours to delete.
    test_support::TempDir dir;
    const fs::path endpoint = dir / "home" / "com.vantrel.app" / "mcp" / "endpoint.json";
    fs::create_directories(endpoint.parent_path());
    test_support::write_file(endpoint, "{\"port\":1}");
    fs::create_directories(dir / "work");
    // No bridge is installed at this point, so the driver starts no endpoint and must leave the
    // file byte for byte as it was.
    test_support::DriverProcess driver(dir / "home", dir / "work", "exit", {{{"cmd", "mascot_is_open"}}});
    auto answers = driver.wait();
    EXPECT_TRUE(driver.exited_cleanly());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(test_support::read_file(endpoint), "{\"port\":1}");

    // With the bridge installed the driver starts its own endpoint, which replaces the file, and
    // its exit removes it.
    fs::create_directories(endpoint.parent_path() / "bin");
    test_support::write_file(endpoint.parent_path() / "bin" / "vantrel-mcp", "#!/bin/sh\n");
    test_support::write_file(endpoint.parent_path() / "bin" / "VERSION", "0.1.0");
    test_support::DriverProcess own(dir / "home", dir / "work", "own", {{{"cmd", "mcp_get_status"}}});
    answers = own.wait();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["ok"], json({{"kind", "ready"}}));
    // The file from the first half was still there when this driver started, so its absence shows
    // that the driver took it over and removed it on exit.
    EXPECT_FALSE(fs::exists(endpoint));
}

TEST(ExitCleanup, StopsRunInOrderAndAHangingStopCannotHoldTheExit) {
    test_support::TempDir dir;
    auto application = app::make_application(dir / "data");
    fs::create_directories(dir / "data" / "mcp");
    test_support::write_file(dir / "data" / "mcp" / "endpoint.json", "{}");
    std::mutex mu;
    std::vector<std::string> order;
    app::set_exit_stop(*application->context, app::ExitStop::McpEndpoint, [&] {
        std::lock_guard l(mu);
        order.push_back(fs::exists(dir / "data" / "mcp" / "endpoint.json") ? "mcp (file still there)" : "mcp");
        // Thrown after the order is noted, so the list can show that this stop ran and that the
        // next one ran in spite of it.
        throw std::runtime_error("a failing stop does not stop the others");
    });
    auto release = std::make_shared<std::promise<void>>();
    // The gate is captured by value as a shared_future, which, unlike a plain future, can be
    // copied along with the lambda that holds it.
    app::set_exit_stop(*application->context, app::ExitStop::LanguageTool, [&, gate = release->get_future().share()] {
        {
            // Held for the push only. Kept during the wait, it would block the test's own look at
            // the list, which comes before the release.
            std::lock_guard l(mu);
            order.push_back(fs::exists(dir / "data" / "mcp" / "endpoint.json") ? "lt (file still there)" : "lt");
        }
        gate.wait();  // hangs until the test lets it go
    });
    const auto start = std::chrono::steady_clock::now();
    app::exit_cleanup(*application, std::chrono::milliseconds(300));
    // Only the lower bound is measured: the limit was used up, not cut short. A clean-up that
    // waited for the hanging stop would never get here, as the release comes later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    {
        std::lock_guard l(mu);
        // The clean-up itself deletes no endpoint file: only the endpoint's stop removes its own.
        EXPECT_EQ(order, (std::vector<std::string>{"mcp (file still there)", "lt (file still there)"}));
    }
    // Both stops refer to locals of this test, and the application outlives it, so they are taken
    // out before the body ends.
    app::set_exit_stop(*application->context, app::ExitStop::McpEndpoint, {});
    app::set_exit_stop(*application->context, app::ExitStop::LanguageTool, {});
    release->set_value();
    // The clean-up's thread goes on with the rclone stop, as it would while the process ends:
    // the application stays alive for it.
    (void)application.release();
}

TEST(MenuFromOtherWindows, RelabelsButNeverChangesWhatIsGreyed) {
    test_support::TempDir dir;
    auto application = app::make_application(dir / "data");
    json args = {{"lang", "en"}, {"commands", json::array({"app.openSettings", "editor.bold"})}};
    for (const char* name : app::highlight_flag_names()) args[name] = false;
    ASSERT_TRUE(application->dispatcher->call("menu_set_locale", args, "main").ok);
    for (const char* label : {"doc-0123456789ab", "mascot", "notes-0123456789ab"}) {
        json other = args;
        other["lang"] = "es";
        // A different command list is sent on purpose: if it were taken from any window, the live
        // set would become "app.quit" alone. Only the language may change.
        other["commands"] = json::array({"app.quit"});
        ASSERT_TRUE(application->dispatcher->call("menu_set_locale", other, label).ok) << label;
        auto menu = app::menu_settings(*application->context);
        EXPECT_EQ(menu.lang, "es") << label;
        EXPECT_EQ(menu.live, (std::set<std::string, std::less<>>{"app.openSettings", "editor.bold"})) << label;
    }
    app::attach_window_host(*application->context, nullptr);
}
