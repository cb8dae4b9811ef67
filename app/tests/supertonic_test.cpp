// The neural voices' commands end to end: an install from 127.0.0.1 (the tiny model and a runtime
// archive made of the real library), its status events, speaking one text, exports with progress
// and cancel, and the uninstall.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "dispatch.hpp"
#include "driver_process.hpp"
#include "speech_model_fixture.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/command_api/audio_state.hpp"
#include "vantrel/supertonic/install.hpp"
#include "vantrel/wav/wav.hpp"

using namespace vantrel;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// Drives the neural voices' commands through the application's dispatcher, with a server in this
// process handing out the model and the runtime archive. An install answers at once and goes on as
// a task, so a test learns its end from the status events Events collects, then waits for the
// installing flag to drop before it goes on. Gate sits in the server's request path and can hold
// that task at the archive. The last test uses neither: it puts a finished install on disk and
// talks to a separate driver process. The archive is built once and shared.
const std::string& archive_with_runtime() {
    static const std::string a = test_support::runtime_archive(read_file(test_support::test_onnxruntime()));
    return a;
}

// Keeps the events of the neural voices and lets a test wait for one.
class Events : public command_api::EventSink {
public:
    // Read in deliver without the mutex, so set or reset it only while no export is running.
    std::function<void(std::uint64_t done)> on_progress;
    void deliver(const std::string& name, const ordered_json& payload) override {
        // Called before the mutex is taken: the cancel test dispatches another command from here,
        // and an event from that command would deadlock if the lock were already held.
        if (name == "read_aloud_export_progress" && on_progress) on_progress(payload["done"].get<std::uint64_t>());
        std::lock_guard lk(mu_);
        // The payload is ordered_json, so the dumped text keeps the sender's key order and tests
        // can compare whole strings.
        if (name == "supertonic_status" || name == "read_aloud_export_progress") seen_.push_back(name + " " + payload.dump());
        cv_.notify_all();
    }
    std::vector<std::string> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }
    void clear() {
        std::lock_guard lk(mu_);
        seen_.clear();
    }
    // Waits for a status event whose kind is "ready" or "error"; answers it.
    std::string wait_for_end() {
        std::unique_lock lk(mu_);
        std::string found;
        // The predicate scans the whole list, so an end that came before the wait counts as well.
        // For the same reason an old "ready" or "error" would end the wait at once: clear the
        // events before starting another install in the same test. There is no time limit.
        cv_.wait(lk, [&] {
            for (const auto& s : seen_)
                if (s.starts_with("supertonic_status {\"kind\":\"ready\"") ||
                    s.starts_with("supertonic_status {\"kind\":\"error\""))
                    found = s;
            return !found.empty();
        });
        return found;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> seen_;
};

// Holds back the runtime archive until released, so a test can act while an install runs.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    // Open by default, so only a test that sets `closed` is held up. `reached` is never set back.
    bool closed = false, reached = false;
    bool pass(const httplib::Request& req) {
        // Both paths answer false and the response is never touched here: the gate delays a
        // request but does not answer it.
        if (req.path != "/runtime.tgz") return false;
        std::unique_lock lk(mu);
        // Set before the wait below, so wait_reached returns while the request is still being
        // held. The two waits share one condition variable, hence notify_all.
        reached = true;
        cv.notify_all();
        cv.wait(lk, [&] { return !closed; });
        return false;
    }
    void open() {
        std::lock_guard lk(mu);
        closed = false;
        cv.notify_all();
    }
    void wait_reached() {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return reached; });
    }
};

}  // namespace

struct Supertonic : ::testing::Test {
    test_support::TempDir dir{"vantrel-supertonic"};
    Gate gate;
    // Declared after the gate its handler uses, so it is destroyed first and no request can reach
    // a gate that is gone.
    test_support::FileServer server{[this](const httplib::Request& req, httplib::Response&) { return gate.pass(req); }};
    test_support::ScopedEnv env;
    std::unique_ptr<app::Application> application = app::make_application(dir / "data");
    std::shared_ptr<Events> events = std::make_shared<Events>();
    fs::path folder = dir / "data" / "supertonic";

    void SetUp() override {
        const fs::path descriptor = dir / "descriptor.json";
        // Puts the model's files and the archive on the server and gets back the descriptor that
        // lists them. The application already exists by now, so the variable set next has to be
        // read when an install starts, not when the application is made.
        write_file(descriptor, test_support::serve_speech_model(server, archive_with_runtime()).dump());
        env.set("VANTREL_SPEECH_MODEL_DESCRIPTOR", descriptor.c_str());
        application->context->events.add_sink(events);
    }
    // A test that stops at a failed ASSERT while the gate is closed would otherwise leave the
    // archive request waiting, and the server could not shut down.
    void TearDown() override { gate.open(); }
    app::Answer call(const std::string& name, json args = json::object()) {
        return application->dispatcher->call(name, std::move(args));
    }
    std::vector<std::string> requests_of(const std::string& path) {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            if (r == path) out.push_back(r);
        return out;
    }
    // The install's closing status event, once its task has let go of the state (the task clears
    // the flag as its very last step).
    std::string wait_install_done() {
        // The order matters: the event comes before the flag is cleared, and a command sent
        // between the two would still find an install running.
        const std::string end = events->wait_for_end();
        while (application->context->states.supertonic.installing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return end;
    }
    void install() {
        // Null says only that the install was accepted; success shows in the "ready" event. An
        // ASSERT in this helper leaves the helper, not the test that called it.
        ASSERT_EQ(call("supertonic_install").value, nullptr);
        const std::string end = wait_install_done();
        ASSERT_TRUE(end.starts_with("supertonic_status {\"kind\":\"ready\",\"rtf\":")) << end;
        // Tests that start from a finished install can then compare the full list of events with
        // their own.
        events->clear();
    }
    json export_args(std::vector<std::string> sentences, const fs::path& dest, const std::string& voice = "F1") {
        return {{"sentences", sentences}, {"lang", "en-US"}, {"voice", voice}, {"rate", 1.0}, {"destPath", dest.string()}};
    }
};

TEST_F(Supertonic, NothingSpeaksBeforeTheInstall) {
    EXPECT_EQ(call("supertonic_get_status").value.dump(), R"({"kind":"not_installed"})");
    const std::string not_installed = R"({"kind":"internal","message":"the natural voices are not installed"})";
    EXPECT_EQ(call("supertonic_synthesize", {{"text", "Hi"}, {"lang", "en"}, {"voice", "F1"}, {"rate", 1.0}}).value.dump(),
              not_installed);
    // The export checks the marker before it loads anything, so the install that follows works.
    EXPECT_EQ(call("read_aloud_export_supertonic", export_args({"Hi."}, dir / "out.wav")).value.dump(), not_installed);
    EXPECT_FALSE(fs::exists(dir / "out.wav"));
    install();
    EXPECT_TRUE(call("supertonic_synthesize", {{"text", "Hi"}, {"lang", "en"}, {"voice", "F1"}, {"rate", 1.0}}).ok);
}

TEST_F(Supertonic, InstallReportsProgressThenReadyAndSpeaks) {
    // Needs no lock, since nothing has asked for the archive yet.
    gate.closed = true;
    ASSERT_EQ(call("supertonic_install").value, nullptr);
    // From here the first install is certainly under way and cannot finish, so the second call and
    // the status query below do not depend on timing.
    gate.wait_reached();
    // While the first install runs, a second one starts nothing.
    EXPECT_EQ(call("supertonic_install").value, nullptr);
    const json during = call("supertonic_get_status").value;
    EXPECT_EQ(during["kind"], "downloading");
    gate.open();
    const std::string end = wait_install_done();
    ASSERT_TRUE(end.starts_with("supertonic_status {\"kind\":\"ready\",\"rtf\":")) << end;
    // One request for each file shows that the second install call downloaded nothing.
    EXPECT_EQ(requests_of("/model/onnx/vocoder.onnx").size(), 1u);
    EXPECT_EQ(requests_of("/runtime.tgz").size(), 1u);

    const auto seen = events->seen();
    // 18 is the length of "supertonic_status " with its space; the rest is the JSON payload. The
    // total is taken from the first event so that the test does not depend on the size of the
    // library in the archive.
    const std::uint64_t total = json::parse(seen.front().substr(18))["total"];
    EXPECT_EQ(seen.front(), "supertonic_status {\"kind\":\"downloading\",\"downloaded\":0,\"total\":" + std::to_string(total) + "}");
    // The last event is "ready", so the one before it must report the full total.
    EXPECT_EQ(seen[seen.size() - 2],
              "supertonic_status {\"kind\":\"downloading\",\"downloaded\":" + std::to_string(total) + ",\"total\":" +
                  std::to_string(total) + "}");
    const json marker = json::parse(read_file(folder / "installed.json"));
    EXPECT_EQ(marker["model"], "supertonic-3");
    const json status = call("supertonic_get_status").value;
    EXPECT_EQ(status["kind"], "ready");
    EXPECT_FLOAT_EQ(status["rtf"].get<float>(), marker["rtf"].get<float>());

    const app::Answer wav = call("supertonic_synthesize", {{"text", "Hello"}, {"lang", "en-GB"}, {"voice", "M1"}, {"rate", 2.0}});
    ASSERT_TRUE(wav.ok) << wav.value.dump();
    ASSERT_TRUE(wav.value.is_binary());
    const std::string bytes(wav.value.get_binary().begin(), wav.value.get_binary().end());
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 4), "WAVE");
    // The 15 characters are "<en>" (4), "Hello" (5), an added full stop (1) and "</en>" (5). At
    // two bytes a sample that makes 44 + 300 = 344 bytes.
    EXPECT_EQ(bytes.size(), 44u + 2 * 150);  // 15 characters × 20 samples ÷ 2

    // Both refusals come from an installed model, so they concern the arguments alone. The
    // language is named as it was sent, not shortened to "zh".
    const struct {
        json args;
        std::string message;
    } refusals[] = {
        {{{"text", "Hi"}, {"lang", "en"}, {"voice", "X9"}, {"rate", 1.0}}, "unknown voice X9"},
        {{{"text", "Hi"}, {"lang", "zh-Hans"}, {"voice", "F1"}, {"rate", 1.0}}, "Supertonic does not read zh-Hans"},
    };
    for (const auto& r : refusals)
        EXPECT_EQ(call("supertonic_synthesize", r.args).value.dump(),
                  R"({"kind":"internal","message":")" + r.message + R"("})");
}

TEST_F(Supertonic, ExportStreamsSentencesWithProgressAndCancel) {
    install();
    const fs::path dest = dir / "chapter.wav";
    auto a = call("read_aloud_export_supertonic", export_args({"One.", "Two two.", "Three."}, dest));
    ASSERT_TRUE(a.ok) << a.value.dump();
    // True means the file was written; a cancelled export answers false, which is not an error.
    EXPECT_EQ(a.value, true);
    EXPECT_EQ(events->seen(), (std::vector<std::string>{R"(read_aloud_export_progress {"done":1,"total":3})",
                                                        R"(read_aloud_export_progress {"done":2,"total":3})",
                                                        R"(read_aloud_export_progress {"done":3,"total":3})"}));
    // Three sentences at 160 Hz ("<en>One.</en>" is 13 characters, 130 samples) with 300 ms
    // (48 samples) of silence between them.
    const std::string joined = read_file(dest);
    // "Two two." gives 8 + 9 = 17 characters and 170 samples, "Three." 6 + 9 = 15 and 150.
    // Together with both silences that is 546 samples, so 44 + 1092 = 1136 bytes.
    EXPECT_EQ(joined.size(), 44u + 2 * (130 + 48 + 170 + 48 + 150));
    // The export must be byte for byte what joining the separately encoded sentences gives. The
    // tiny model's output is a constant 0.5, so the expected samples can be written down here.
    EXPECT_EQ(joined, wav::join_wav_parts({wav::encode_wav(std::vector<float>(130, 0.5f), 160),
                                           wav::encode_wav(std::vector<float>(170, 0.5f), 160),
                                           wav::encode_wav(std::vector<float>(150, 0.5f), 160)}));

    // A cancel during the second sentence: it completes, the third never starts, nothing is written.
    events->clear();
    events->on_progress = [&](std::uint64_t done) {
        // Dispatched from inside the event's delivery, before the export call has returned. The
        // event itself is recorded afterwards, which is why two are expected below.
        if (done == 2) call("read_aloud_export_cancel");
    };
    // An existing file at the destination shows that a cancelled export neither empties nor
    // removes it.
    write_file(dest, "the writer's earlier export");
    a = call("read_aloud_export_supertonic", export_args({"One.", "Two.", "Three."}, dest));
    EXPECT_EQ(a.value, false);
    EXPECT_EQ(events->seen().size(), 2u);
    EXPECT_EQ(read_file(dest), "the writer's earlier export");
    // The three entries are the data folder, descriptor.json and chapter.wav.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3) << "no temporary file left";
    events->on_progress = nullptr;

    events->clear();
    // `answer` is read in three ways: empty checks only for the kind "invalid_input", text
    // starting with "{" is the whole answer, and other text is the start of the message, because
    // the rest depends on the path.
    const struct {
        json args;
        std::string answer;
    } failures[] = {
        {export_args({}, dir / "e.wav"), R"({"kind":"internal","message":"nothing to export"})"},
        {export_args({"Hi."}, dir / "e.wav", "F9"), R"({"kind":"internal","message":"unknown voice F9"})"},
        {export_args({"Hi."}, dir / "e.txt"), ""},
        {export_args({"Hi."}, dir / "missing" / "e.wav"), "I/O error writing"},
    };
    for (const auto& f : failures) {
        const app::Answer r = call("read_aloud_export_supertonic", f.args);
        EXPECT_FALSE(r.ok);
        if (f.answer.empty()) EXPECT_EQ(r.value["kind"], "invalid_input") << r.value.dump();
        else if (f.answer.starts_with("{")) EXPECT_EQ(r.value.dump(), f.answer);
        else EXPECT_TRUE(r.value["message"].get<std::string>().starts_with(f.answer)) << r.value.dump();
    }
    // Holds for the missing folder too: its error comes before the first sentence is reported.
    EXPECT_TRUE(events->seen().empty());
    EXPECT_FALSE(fs::exists(dir / "e.wav"));
}

TEST_F(Supertonic, UninstallUnloadsAndDeletesTheModel) {
    install();
    // Makes sure an engine is loaded, so that the uninstall has something to unload and the check
    // of `engine` below means something.
    ASSERT_TRUE(call("supertonic_synthesize", {{"text", "Hi"}, {"lang", "en"}, {"voice", "F1"}, {"rate", 1.0}}).ok);
    // Stands for a partly downloaded archive, which an uninstall leaves in place while it removes
    // the model, the voices, the library and the marker.
    write_file(folder / "onnxruntime-archive.part", "kept");
    EXPECT_EQ(call("supertonic_uninstall").value, nullptr);
    EXPECT_EQ(events->seen(), (std::vector<std::string>{R"(supertonic_status {"kind":"not_installed"})"}));
    EXPECT_FALSE(fs::exists(folder / "installed.json"));
    EXPECT_FALSE(fs::exists(folder / "onnx"));
    EXPECT_FALSE(fs::exists(folder / "voice_styles"));
    EXPECT_FALSE(fs::exists(folder / "libonnxruntime.so"));
    EXPECT_TRUE(fs::exists(folder / "onnxruntime-archive.part"));
    EXPECT_FALSE(application->context->states.supertonic.engine);
    EXPECT_EQ(call("supertonic_get_status").value.dump(), R"({"kind":"not_installed"})");
    EXPECT_EQ(call("supertonic_synthesize", {{"text", "Hi"}, {"lang", "en"}, {"voice", "F1"}, {"rate", 1.0}}).value["message"],
              "the natural voices are not installed");
}

TEST_F(Supertonic, FailedInstallIsReportedOverAnOlderMarker) {
    fs::create_directories(folder);
    // Only the marker is written, with no model files beside it: the status is answered from the
    // marker alone.
    write_file(folder / "installed.json", R"({"model":"supertonic-3","rtf":0.5})");
    EXPECT_EQ(call("supertonic_get_status").value.dump(), R"({"kind":"ready","rtf":0.5})");
    // A descriptor that does not list the model's files in order: an error naming it, no request.
    const fs::path bad = dir / "bad-descriptor.json";
    json d = test_support::serve_speech_model(server, archive_with_runtime());
    // Index 4 is the fifth entry, and the message counts from 1, hence "file 5".
    d["files"][4]["path"] = "onnx/other.json";
    write_file(bad, d.dump());
    {
        // The install has to end inside this block, because the good descriptor from SetUp applies
        // again after it and the second install below relies on that one.
        test_support::ScopedEnv other("VANTREL_SPEECH_MODEL_DESCRIPTOR", bad.c_str());
        ASSERT_EQ(call("supertonic_install").value, nullptr);
        EXPECT_EQ(wait_install_done(), R"(supertonic_status {"kind":"error","message":"bad model file )" + bad.string() +
                                           R"(: file 5 must be onnx/tts.json, not onnx/other.json"})");
    }
    // The descriptor is checked in full before the first download.
    EXPECT_TRUE(server.requests().empty());
    // Without this the next wait would find the descriptor error and return before the second
    // install had ended.
    events->clear();

    // The descriptor still holds the hash of the real archive, so the download succeeds and the
    // check after it fails.
    server.put("/runtime.tgz", "not the archive");
    ASSERT_EQ(call("supertonic_install").value, nullptr);
    const std::string end = wait_install_done();
    EXPECT_TRUE(end.starts_with(R"(supertonic_status {"kind":"error","message":"integrity check failed: expected SHA-256 )"))
        << end;
    // The failure outranks the marker that gave "ready" at the start of this test.
    EXPECT_EQ(call("supertonic_get_status").value["kind"], "error");
    EXPECT_FALSE(fs::exists(folder / "onnxruntime-archive.part"));
}

TEST(SupertonicThroughTheDriver, SpeechIsAnsweredAsBytes) {
    ASSERT_TRUE(fs::exists(test_support::invoke_path())) << test_support::invoke_path() << " is not built";
    test_support::TempDir dir{"vantrel-supertonic-driver"};
    // The driver keeps its data in a com.vantrel.app folder below the path it is given, while the
    // fixture's application uses its path directly.
    const fs::path folder = dir / "data" / "com.vantrel.app" / "supertonic";
    test_support::install_speech_model(folder);
    write_file(folder / "installed.json", R"({"model":"supertonic-3","rtf":0.25})");
    auto cmd = [](const std::string& name, json args = json::object()) { return json{{"cmd", name}, {"args", args}}; };
    test_support::DriverProcess driver(
        dir / "data", dir.path(), "driver",
        {cmd("supertonic_get_status"),
         cmd("supertonic_synthesize", {{"text", "Hi"}, {"lang", "en"}, {"voice", "F1"}, {"rate", 1.0}}),
         cmd("supertonic_synthesize", {{"text", "Hi"}, {"lang", "en"}, {"voice", "F1"}}), cmd("supertonic_uninstall"),
         cmd("supertonic_get_status")});
    auto out = driver.wait<ordered_json>(true);
    ASSERT_TRUE(driver.exited_cleanly());
    // Five commands give six lines, because the uninstall's event is printed ahead of its answer.
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0].dump(), R"({"ok":{"kind":"ready","rtf":0.25}})");
    // "<en>Hi.</en>": 12 characters, 120 samples of 16383 (0xFF 0x3F) after the 44-byte header.
    const std::string bytes = out[1].dump();
    // 82,73,70,70 is "RIFF" and 87,65,86,69 is "WAVE". Between them stands the size, low byte
    // first: 20 + 1 × 256 = 276, which is the 240 bytes of samples plus the 36 header bytes after
    // this field.
    EXPECT_TRUE(bytes.starts_with(R"({"ok":{"bytes":[82,73,70,70,20,1,0,0,87,65,86,69,)")) << bytes.substr(0, 80);
    EXPECT_TRUE(bytes.ends_with(R"(255,63,255,63],"subtype":null}})")) << bytes.substr(bytes.size() - 80);
    EXPECT_EQ(out[1]["ok"]["bytes"].size(), 44u + 240);
    // The third command leaves out `rate`, and such an argument error is a plain string, not an
    // object with a kind.
    EXPECT_TRUE(out[2]["err"].get<std::string>().starts_with("invalid args `rate` for command `supertonic_synthesize`"))
        << out[2].dump();
    EXPECT_EQ(out[3].dump(), R"({"event":"supertonic_status","payload":{"kind":"not_installed"}})");
    EXPECT_EQ(out[4].dump(), R"({"ok":null})");
    EXPECT_EQ(out[5].dump(), R"({"ok":{"kind":"not_installed"}})");
}
