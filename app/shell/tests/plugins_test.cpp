/*
 * Drives the page's plugin commands in process: each test sends a command name, JSON arguments and
 * a window label through Plugins, then checks the answer and its effects on settings, files and
 * the window layer. A fake host takes the place of that layer, giving preset dialog results and
 * recording requests, so a test can also show that nothing was asked of it. The fixture builds the
 * application on a fresh temporary folder for each test, so settings, picked paths and queued
 * answers do not carry over. Commands answer through a callback, which the fixture turns into a
 * blocking call.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "plugins.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "vantrel/espeak/espeak.hpp"
#include "vantrel/command_api/settings.hpp"

using namespace vantrel;
using namespace vantrel::shell;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Stands in for the window layer: records what the plugins asked of it.
class FakeHost : public PluginHost {
public:
    // Set before the call to play the person's pick. It stays in force until changed, unlike the
    // queued test answers, which are used up one by one.
    json next_open = nullptr;
    // Returned for plain messages as well as questions, so a test can check that the plugin drops
    // it where no answer is due.
    bool next_answer = false;
    // Kept apart from calls: a test that expects no host activity has to look at both lists.
    std::vector<std::string> opened_uris;
    std::vector<std::string> calls;
    // One event as handed to the window layer: except names the window to leave out, and only,
    // when set, the single window to reach.
    struct Delivery {
        std::string event;
        nlohmann::ordered_json payload;
        std::string except;
        std::optional<std::string> only;
    };
    std::vector<Delivery> deliveries;
    // Guards the recording lists, since a command need not run on the test's own thread. The tests
    // read the lists without it, once the call has returned.
    std::mutex mu;

    json dialog_open(const std::string& label, const json&) override {
        record("dialog_open " + label);
        return next_open;
    }
    json dialog_save(const std::string& label, const json&) override {
        record("dialog_save " + label);
        return nullptr;
    }
    bool dialog_message(const std::string& label, const std::string& message, const json&) override {
        record("dialog_message " + label + " " + message);
        return next_answer;
    }
    // The arguments are not recorded, so tests can check which window and command arrived but not
    // the values sent along.
    nlohmann::ordered_json window_command(const std::string& label, const std::string& command, const json&) override {
        record("window " + label + " " + command);
        return nullptr;
    }
    void open_uri(const std::string& uri) override {
        std::lock_guard l(mu);
        opened_uris.push_back(uri);
    }
    void restart() override { record("restart"); }
    void deliver_event(const std::string& event, const nlohmann::ordered_json& payload, const std::string& except,
                       const std::optional<std::string>& only) override {
        std::lock_guard l(mu);
        deliveries.push_back({event, payload, except, only});
    }
    // Takes the lock itself, so it must not be called with mu already held: a std::mutex cannot be
    // locked twice by one thread.
    void record(std::string s) {
        std::lock_guard l(mu);
        calls.push_back(std::move(s));
    }
};

// The order of the members matters. tmp_ must exist before app_ is built in its folder, and
// plugins_ is built from app_ and host_. Destruction runs the other way, so plugins_ goes first,
// while what it was given still lives.
class PluginsTest : public ::testing::Test {
protected:
    // The data folder is a subfolder of tmp_, which lets tests put files beside it that lie
    // outside the application's data. The default UpdaterConfig is what the updater test relies on
    // for having no address.
    PluginsTest()
        : app_(app::make_application(tmp_.path() / "data")),
          plugins_(*app_->context, host_, app_context::UpdaterConfig{}, tmp_.path() / "vantrel") {}

    // Blocks until the command answers, on whichever thread that happens. The callback holds p by
    // reference, so it must run exactly once: get() keeps p alive up to the first answer, and a
    // second one would reach a promise that is gone. A command that never answers hangs the test.
    app::Answer call(const std::string& name, json args, const std::string& label = "main") {
        std::promise<app::Answer> p;
        auto f = p.get_future();
        plugins_.call(name, std::move(args), label, [&p](app::Answer a) { p.set_value(std::move(a)); });
        return f.get();
    }

    test_support::TempDir tmp_;
    std::unique_ptr<app::Application> app_;
    FakeHost host_;
    Plugins plugins_;
};

}  // namespace

TEST_F(PluginsTest, AccessTableRefusesBeforeTheModuleRuns) {
    // Two kinds of refusal: commands this window may not use, such as store|set from mascot, which
    // main may call, and commands refused even to main, such as process|exit or an unknown name.
    struct Case {
        const char* cmd;
        const char* label;
    } refused[] = {{"plugin:store|set", "mascot"},         {"plugin:dialog|open", "mascot"},
                   {"plugin:opener|open_url", "doc-0a1b2c3d4e5f"}, {"plugin:fs|read_file", "entry-1"},
                   {"plugin:process|restart", "notes-1"},  {"plugin:fs|write_text_file", "main"},
                   {"plugin:process|exit", "main"},        {"plugin:nope|nope", "main"}};
    for (const auto& c : refused) {
        auto a = call(c.cmd, {{"path", "settings.json"}, {"key", "k"}, {"value", 1}, {"url", "https://x"}}, c.label);
        EXPECT_FALSE(a.ok) << c.cmd;
        EXPECT_TRUE(a.value.is_string()) << c.cmd;
        EXPECT_NE(a.value.get<std::string>().find("not allowed"), std::string::npos) << a.value;
    }
    // A refusal must leave no trace: no dialog or restart asked of the host, no address opened,
    // and no value stored under k by the first case.
    EXPECT_TRUE(host_.calls.empty());
    EXPECT_TRUE(host_.opened_uris.empty());
    EXPECT_FALSE(command_api::settings_get(*app_->context, "k").has_value());
}

TEST_F(PluginsTest, StoreIsSharedWithTheNativeSide) {
    EXPECT_TRUE(call("plugin:store|load", {{"path", "settings.json"}}).ok);
    EXPECT_TRUE(call("plugin:store|set", {{"path", "settings.json"}, {"key", "chromeTheme"}, {"value", "dusk"}}).ok);
    // The native helpers see the page's value at once, and the other way round.
    EXPECT_EQ(command_api::settings_get_string(*app_->context, "chromeTheme"), "dusk");
    command_api::settings_set(*app_->context, "assistant.mascot.enabled", true);
    // Asked from mascot on purpose: that window may read the store, although the access table
    // refuses it store|set.
    auto got = call("plugin:store|get", {{"path", "settings.json"}, {"key", "assistant.mascot.enabled"}}, "mascot");
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.value, true);
    // A missing key is a success with a null value, not a failure.
    auto absent = call("plugin:store|get", {{"path", "settings.json"}, {"key", "nothing"}}, "doc-1");
    EXPECT_TRUE(absent.ok);
    EXPECT_TRUE(absent.value.is_null());
    // The whole store in one answer, as [key, value] pairs: the page's value and the native one.
    auto all = call("plugin:store|entries", {{"path", "settings.json"}}, "mascot");
    ASSERT_TRUE(all.ok);
    EXPECT_EQ(all.value, json::parse(R"([["assistant.mascot.enabled", true], ["chromeTheme", "dusk"]])")) << all.value;
    // A store that nothing was written to lists as an empty array instead of failing.
    auto other = call("plugin:store|entries", {{"path", "recent-projects.json"}});
    ASSERT_TRUE(other.ok);
    EXPECT_EQ(other.value, json::array());
    // The file is parsed right after this answer, so save must have the value on disk before it
    // answers.
    EXPECT_TRUE(call("plugin:store|save", {{"path", "settings.json"}}).ok);
    std::ifstream in(tmp_.path() / "data" / "settings.json");
    json onDisk = json::parse(in);
    EXPECT_EQ(onDisk["chromeTheme"], "dusk");
}

TEST_F(PluginsTest, StorePathsStayInTheDataFolder) {
    // The check is on the form of the path, not only on where it leads: a/../../b.json climbs one
    // level out, but ./settings.json would name the real settings file and is refused all the
    // same.
    for (const char* bad : {"../outside.json", "/etc/passwd", "a/../../b.json", "", "./settings.json"}) {
        auto a = call("plugin:store|set", {{"path", bad}, {"key", "k"}, {"value", 1}});
        EXPECT_FALSE(a.ok) << bad;
    }
    // Taken from the data folder, ../outside.json would land here.
    EXPECT_FALSE(fs::exists(tmp_.path() / "outside.json"));
}

TEST_F(PluginsTest, ReadFileOnlyAfterTheFileWasPicked) {
    fs::path picked = tmp_.path() / "picked.png", other = tmp_.path() / "other.png";
    // The length of 6 keeps the zero byte and the 0xff after it; without it the string would stop
    // after PNG.
    std::ofstream(picked, std::ios::binary) << std::string("\x89PNG\x00\xff", 6);
    std::ofstream(other, std::ios::binary) << "secret";
    auto before = call("plugin:fs|read_file", {{"path", picked.string()}});
    EXPECT_FALSE(before.ok);
    EXPECT_EQ(before.value, "forbidden path: " + picked.string());

    host_.next_open = picked.string();
    auto chosen = call("plugin:dialog|open", {{"options", {{"multiple", false}}}});
    ASSERT_TRUE(chosen.ok);
    EXPECT_EQ(chosen.value, picked.string());
    auto read = call("plugin:fs|read_file", {{"path", picked.string()}});
    ASSERT_TRUE(read.ok) << read.value;
    // The file comes back as an array of byte values, so the zero and bytes that are not valid
    // UTF-8 (0x89, 0xff) arrive unchanged.
    EXPECT_EQ(read.value, nlohmann::ordered_json::array({0x89, 'P', 'N', 'G', 0, 0xff}));
    // The pick widens the asset scope too; nothing else does.
    EXPECT_TRUE(app_->context->asset_scope.is_allowed(picked));
    EXPECT_FALSE(call("plugin:fs|read_file", {{"path", other.string()}}).ok);
    EXPECT_FALSE(app_->context->asset_scope.is_allowed(other));
    // This resolves to other.png, which was never picked. The message repeats the path as it was
    // asked for, not the resolved one.
    auto sneaky = (tmp_.path() / "x" / ".." / "other.png").string();
    EXPECT_EQ(call("plugin:fs|read_file", {{"path", sneaky}}).value, "forbidden path: " + sneaky);
}

TEST_F(PluginsTest, APickedPipeIsRefusedWithoutWaitingForAWriter) {
    fs::path pipe = tmp_.path() / "picked.png";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    host_.next_open = pipe.string();
    ASSERT_TRUE(call("plugin:dialog|open", {{"options", {{"multiple", false}}}}).ok);
    // Runs on a second thread because opening a pipe for reading can block until a writer comes.
    // The future from std::async also waits in its destructor, so a stalled call has to be
    // released before the test can leave.
    auto read = std::async(std::launch::async, [&] { return call("plugin:fs|read_file", {{"path", pipe.string()}}); });
    if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Stalled in open(): give it a writer so that the test can end, then fail.
        int fd = ::open(pipe.c_str(), O_WRONLY);
        if (fd >= 0) ::close(fd);
        read.wait();
        FAIL() << "read_file waited on a pipe";
    }
    auto a = read.get();
    EXPECT_FALSE(a.ok);
    // The path was picked, so the refusal is about the kind of file and not a forbidden path.
    EXPECT_EQ(a.value, "not a file: " + pipe.string());
}

TEST_F(PluginsTest, OpenUrlOnlyForHttpsFromTheMainWindow) {
    EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "https://vantrel.app/help"}}).ok);
    for (const char* url : {"http://vantrel.app", "mailto:me@example.org", "file:///etc/passwd"}) {
        auto a = call("plugin:opener|open_url", {{"url", url}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, std::string("Not allowed to open url ") + url);
    }
    // Just the https address arrived: the three refused ones must not reach the host at all.
    EXPECT_EQ(host_.opened_uris, std::vector<std::string>{"https://vantrel.app/help"});
}

TEST_F(PluginsTest, EventsGoToTheOtherWindows) {
    // emit goes to every window but the sender: the calling label, main by default, becomes
    // except, and only stays empty.
    EXPECT_TRUE(call("plugin:event|emit", {{"event", "settings-changed"}, {"payload", {{"key", "k"}, {"value", 1}}}}).ok);
    // emit_to carries its target in only. Here the mascot window addresses itself, so a sender may
    // be its own target.
    EXPECT_TRUE(call("plugin:event|emit_to", {{"target", "mascot"}, {"event", "mascot-action"}, {"payload", nullptr}},
                     "mascot")
                    .ok);
    // A refused name delivers nothing, which is why the count below stays at two.
    EXPECT_FALSE(call("plugin:event|emit", {{"event", "bad name!"}}).ok);
    ASSERT_EQ(host_.deliveries.size(), 2u);
    EXPECT_EQ(host_.deliveries[0].event, "settings-changed");
    EXPECT_EQ(host_.deliveries[0].except, "main");
    EXPECT_FALSE(host_.deliveries[0].only);
    EXPECT_EQ(host_.deliveries[1].only, "mascot");
    EXPECT_TRUE(call("plugin:event|listen", {{"event", "x"}}, "stray").ok);
}

TEST_F(PluginsTest, WindowCommandsReachTheHostForTheCallingWindow) {
    EXPECT_TRUE(call("plugin:window|set_title", {{"title", "Chapter"}}, "doc-1").ok);
    EXPECT_FALSE(call("plugin:window|set_fullscreen", {{"fullscreen", true}}, "doc-1").ok);
    EXPECT_TRUE(call("plugin:window|set_fullscreen", {{"fullscreen", true}}, "main").ok);
    // The label passed on is the caller's own, and the set_fullscreen refused to doc-1 leaves no
    // entry.
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"window doc-1 set_title", "window main set_fullscreen"}));
}

TEST_F(PluginsTest, EveryWindowMayAskForTheDataFolderAndForNoOtherFolder) {
    for (const char* label : {"main", "mascot", "doc-1"}) {
        auto a = call("plugin:path|resolve_directory", {{"directory", 14}}, label);
        ASSERT_TRUE(a.ok) << label << " " << a.value;
        EXPECT_EQ(a.value, (tmp_.path() / "data").generic_string());
    }
    // Another number, the right number as a string, and no directory at all: the type counts as
    // well as the value.
    for (json other : {json{{"directory", 3}}, json{{"directory", "14"}}, json::object()}) {
        auto a = call("plugin:path|resolve_directory", other);
        EXPECT_FALSE(a.ok) << other;
    }
}

TEST_F(PluginsTest, UpdaterWithoutAPendingUpdateSaysSo) {
    // Installing needs an update found by an earlier check. None has run in this fresh fixture, so
    // the answer names the step that has to come first.
    auto a = call("plugin:updater|download_and_install", json::object());
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.value.get<std::string>().find("check for updates first"), std::string::npos);
    auto c = call("plugin:updater|check", json::object());
    EXPECT_FALSE(c.ok);  // no address configured in this test
}

TEST_F(PluginsTest, QuestionsAreMessagesWithTwoButtons) {
    host_.next_answer = true;
    // The buttons option makes the message a question, and only then does the host's true or false
    // reach the page.
    EXPECT_EQ(call("plugin:dialog|message", {{"message", "Discard?"}, {"options", {{"buttons", "YesNo"}}}}).value, true);
    host_.next_answer = false;
    EXPECT_EQ(call("plugin:dialog|message", {{"message", "Go on?"}, {"options", {{"buttons", "OkCancel"}}}}).value,
              false);
    // A plain message answers nothing, whatever button closed it.
    host_.next_answer = true;
    auto plain = call("plugin:dialog|message", {{"message", "Saved"}});
    EXPECT_TRUE(plain.ok);
    EXPECT_TRUE(plain.value.is_null());
    // All three messages reached the host, so the null above is the plugin dropping the host's
    // true and not a dialog that was skipped.
    EXPECT_EQ(host_.calls.size(), 3u);
}

TEST_F(PluginsTest, TestAnswersAreRefusedWithoutAutomation) {
    auto a = call("plugin:dialog|set_test_answers", {{"answers", {"/tmp/x"}}});
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.value.get<std::string>().find("not allowed"), std::string::npos) << a.value;
    // The real dialog is still shown.
    host_.next_open = "/picked";
    // The refused list had no effect: the answer is the host's pick, not /tmp/x.
    EXPECT_EQ(call("plugin:dialog|open", json::object()).value, "/picked");
    EXPECT_EQ(host_.calls, std::vector<std::string>{"dialog_open main"});
}

TEST_F(PluginsTest, UnderAutomationDialogsTakeTheQueuedAnswers) {
    // Has to come before the answers are queued, since set_test_answers is refused without it.
    plugins_.allow_test_answers(true);
    fs::path book = tmp_.path() / "Novel";
    fs::create_directories(book);
    std::ofstream(book / "a.md") << "text";
    fs::path cover = tmp_.path() / "cover.png";
    std::ofstream(cover) << "png";
    // Eight answers for the eight steps below, in the same order, because each dialog takes the
    // one at the front. The plain message "Done" uses one up too, the second null; leaving that
    // out would hand every later dialog the wrong answer.
    auto set = call("plugin:dialog|set_test_answers",
                    {{"answers", {book.string(), nullptr, "/out/book.vanl", true, false, nullptr,
                                  json::array({cover.string()}), cover.string()}}});
    ASSERT_TRUE(set.ok) << set.value;

    struct Step {
        const char* cmd;
        json args;
        nlohmann::ordered_json expected;
    } steps[] = {
        {"plugin:dialog|open", {{"options", {{"directory", true}}}}, book.string()},
        {"plugin:dialog|open", json::object(), nullptr},
        {"plugin:dialog|save", json::object(), "/out/book.vanl"},
        {"plugin:dialog|message", {{"message", "Discard?"}, {"options", {{"buttons", "YesNo"}}}}, true},
        {"plugin:dialog|message", {{"message", "Go on?"}, {"options", {{"buttons", "OkCancel"}}}}, false},
        {"plugin:dialog|message", {{"message", "Done"}}, nullptr},
        // A list where one path is asked for gives its first path, and the other way round.
        {"plugin:dialog|open", json::object(), cover.string()},
        {"plugin:dialog|open", {{"options", {{"multiple", true}}}}, nlohmann::ordered_json::array({cover.string()})},
    };
    for (const auto& step : steps) {
        auto a = call(step.cmd, step.args);
        ASSERT_TRUE(a.ok) << step.cmd << " " << a.value;
        EXPECT_EQ(a.value, step.expected) << step.cmd;
    }
    // Every step was answered from the queue, without the host being asked to show a dialog.
    EXPECT_TRUE(host_.calls.empty());
    // A folder answered is a folder picked: its files may be read.
    EXPECT_TRUE(call("plugin:fs|read_file", {{"path", (book / "a.md").string()}}).ok);
    // A queued answer counts as a real pick, so the asset scope widens just as it does after a
    // dialog.
    EXPECT_TRUE(app_->context->asset_scope.is_allowed(cover));

    // No answer left: the dialog fails instead of waiting for a person.
    auto none = call("plugin:dialog|save", json::object());
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.value, "no test answer is left for plugin:dialog|save");
    EXPECT_TRUE(host_.calls.empty());
}

TEST_F(PluginsTest, TestAnswersMustFitTheirDialog) {
    plugins_.allow_test_answers(true);
    // Misshapen answers are turned away when the list is set, not later when a dialog takes them.
    // A list is a valid answer only if it holds paths, so the one holding 1 fails as well.
    for (json bad : {json(3), json::object(), json::array({1})}) {
        auto a = call("plugin:dialog|set_test_answers", {{"answers", json::array({bad})}});
        EXPECT_FALSE(a.ok) << bad;
    }
    // The answers have to be a list; a lone path is not taken as a list of one.
    EXPECT_FALSE(call("plugin:dialog|set_test_answers", {{"answers", "/tmp/x"}}).ok);
    ASSERT_TRUE(call("plugin:dialog|set_test_answers", {{"answers", {true, "/x", "/y"}}}).ok);
    // A misfit is still used up: open takes true and fails, the question then takes "/x" and
    // fails, and "/y" is left over.
    EXPECT_EQ(call("plugin:dialog|open", json::object()).value,
              "the test answer true does not fit plugin:dialog|open");
    EXPECT_EQ(call("plugin:dialog|message", {{"message", "?"}, {"options", {{"buttons", "YesNo"}}}}).value,
              "the test answer \"/x\" does not fit plugin:dialog|message");
    // A new list replaces what was left.
    ASSERT_TRUE(call("plugin:dialog|set_test_answers", {{"answers", {"/z"}}}).ok);
    // The answer is /z and not the leftover /y, so setting a list does not append to the old one.
    EXPECT_EQ(call("plugin:dialog|save", json::object()).value, "/z");
}

TEST_F(PluginsTest, SpeechListsTheSystemVoicesInTheLibrarysOrder) {
    auto a = call("plugin:speech|voices", json::object());
    ASSERT_TRUE(a.ok) << a.value;
    ASSERT_TRUE(a.value.is_array());
    const auto voices = espeak::list_voices();
    ASSERT_EQ(a.value.size(), voices.size());
    // Two empty lists would match and prove nothing, so this test needs at least one installed
    // voice.
    ASSERT_FALSE(voices.empty());
    // Rows are compared as text, so the order of the two fields counts too.
    for (std::size_t i = 0; i < voices.size(); ++i) {
        // Each row is exactly {name, lang}; the voice file stays on the native side.
        EXPECT_EQ(a.value[i].dump(), nlohmann::ordered_json({{"name", voices[i].name}, {"lang", voices[i].lang}}).dump());
    }
}

TEST_F(PluginsTest, SpeechSynthesizesOneSentenceAsTheExportDoes) {
    const auto voices = espeak::list_voices();
    // Reads a little-endian 32-bit number, the byte order of WAV headers. For example, 22 56 00 00
    // in hex gives 0x22 + (0x56 << 8) = 34 + 22016 = 22050. Each byte is widened first, so that
    // shifting a high byte by 24 cannot overflow a signed int.
    auto u32 = [](const std::vector<std::uint8_t>& b, std::size_t at) {
        return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
               std::uint32_t(b[at + 3]) << 24;
    };
    struct Case {
        json args;
        std::optional<std::string> voice_name;  // the name the export would be given
    } cases[] = {
        {{{"text", "Hello there, this is a sentence."}, {"voiceName", "English (America)"}, {"lang", "en"}, {"rate", 1.0}},
         "English (America)"},
        // No name: the language chooses; the rate is clamped as the export clamps it.
        {{{"text", "Hola a todos, esta es una frase."}, {"voiceName", nullptr}, {"lang", "es-ES"}, {"rate", 9.0}},
         std::nullopt},
    };
    // Kept in case order for the comparison after the loop: sizes[0] is the English sentence at
    // rate 1.0, sizes[1] the Spanish one at the clamped rate.
    std::vector<std::size_t> sizes;
    for (const auto& c : cases) {
        auto a = call("plugin:speech|synthesize", c.args);
        ASSERT_TRUE(a.ok) << a.value.dump().substr(0, 200);
        ASSERT_TRUE(a.value.is_binary()) << "bytes, not JSON";
        const auto& bytes = a.value.get_binary();
        // The header takes 44 bytes, so a larger size means there are samples, and the reads at
        // offsets 24 and 40 stay in range.
        ASSERT_GT(bytes.size(), 44u);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
        // Offset 24 of the header holds the sample rate and offset 40 the length of the sample
        // data, which must be everything after the header.
        EXPECT_EQ(u32(bytes, 24), 22050u);
        EXPECT_EQ(u32(bytes, 40), bytes.size() - 44);
        // Builds the expected sound straight from the library, with the same name, language and
        // rate, so the plugin must choose the voice and convert the pace in the same way.
        auto chosen = espeak::choose_voice(voices, c.voice_name, c.args["lang"].get<std::string>());
        ASSERT_TRUE(chosen);
        const std::string expected = espeak::synthesize_wav(c.args["text"].get<std::string>(), voices[*chosen].identifier,
                                                            espeak::words_per_minute(c.args["rate"].get<double>()));
        // The library's trailing silence varies by a few samples from call to call.
        const double ratio = double(bytes.size()) / double(expected.size());
        // Sizes are compared instead of bytes, within five per cent, which leaves room for the
        // varying silence.
        EXPECT_NEAR(ratio, 1.0, 0.05) << c.args;
        sizes.push_back(bytes.size());
    }
    // The fastest pace reads the sentence in a fraction of the normal time.
    EXPECT_LT(sizes[1] * 3, sizes[0]);
}

TEST_F(PluginsTest, SpeechRefusesWithoutTextAndFromOtherWindows) {
    // Sent from main, so the missing text is the reason for the refusal. The call from mascot has
    // its text, which leaves the window as the reason there.
    auto none = call("plugin:speech|synthesize", {{"lang", "en"}});
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.value, "missing required text argument `text`");
    auto mascot = call("plugin:speech|synthesize", {{"text", "Hi."}, {"lang", "en"}}, "mascot");
    EXPECT_FALSE(mascot.ok);
    EXPECT_NE(mascot.value.get<std::string>().find("not allowed"), std::string::npos) << mascot.value;
}
