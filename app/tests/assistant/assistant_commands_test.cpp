// The assistant's commands through the test driver, against the stand-in model server: canned
// answers and flows with no server, install from 127.0.0.1 (a tampered archive, then the genuine
// one), the own server outliving the driver, tool calls, the streamed grounded answer with its
// prompt, indexing into rag.db, pulls, cancels, deletes and uninstall.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "file_server.hpp"
#include "loopback_http.hpp"
#include "live_driver.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/assistant/catalog.hpp"
#include "vantrel/assistant/rag.hpp"
#include "vantrel/ollama/client.hpp"
#include "vantrel/ollama/runtime.hpp"
#include "vantrel/ollama/server.hpp"
#include "vantrel/platform/hash.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using vantrel::test_support::LiveDriver;

namespace vantrel::assistant {
namespace {

fs::path standin_program() { return test_support::build_dir() / "standin-ollama" / "ollama"; }

int free_port() { return test_support::free_loopback_port(); }

// The stand-in packed as the runtime archive (bin/ollama in a tar compressed with zstd).
std::string runtime_archive(const fs::path& work) {
    // The program must sit under `bin` inside `pack`, because tar changes into `pack` and stores
    // `bin` as the top entry of the archive.
    fs::create_directories(work / "pack" / "bin");
    fs::copy_file(standin_program(), work / "pack" / "bin" / "ollama", fs::copy_options::overwrite_existing);
    const std::string cmd = "tar --zstd -cf '" + (work / "rt.tar.zst").string() + "' -C '" + (work / "pack").string() + "' bin";
    // The shell runs the command, hence the quotes around the paths. The machine needs a tar that
    // knows zstd, otherwise the status is not 0 and the test is marked as failed here.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return test_support::read_file(work / "rt.tar.zst");
}

// Parsing with exceptions switched off: text that is not JSON, an empty string included, gives a
// discarded value instead of a throw. Callers that may meet such text check `is_object()` before
// they look up a key.
json read_json(const fs::path& p) { return json::parse(test_support::read_file(p), nullptr, false); }

// Waits until the server at `base` answers (a server started by a test) or gives up after 10 s.
bool wait_alive(const std::string& base) {
    // The ten seconds are 100 pauses of 100 ms; the time spent in the probes comes on top.
    for (int i = 0; i < 100; ++i) {
        if (ollama::is_server_alive(base, std::chrono::milliseconds(300))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Ends a stand-in server by the process id it wrote into its env.json.
void stop_server(const fs::path& log_dir) {
    auto env = read_json(log_dir / "env.json");
    // The signal is only sent, not waited for. A test that needs the server gone has to poll until
    // it stops answering. Without a recorded pid nothing is signalled.
    if (env.is_object() && env.contains("pid")) ::kill(env["pid"].get<int>(), SIGTERM);
}

// Reduces statuses to a list that does not depend on timing, since the number of progress reports
// varies from run to run. Downloads at 0, 50 and 100 bytes followed by `server_down` become
// `downloading`, `downloading+`, `server_down`.
std::vector<std::string> kinds(const std::vector<json>& statuses) {
    std::vector<std::string> out;
    for (const auto& s : statuses) {
        const std::string k = s["kind"];
        // Once bytes have been counted, further `downloading` statuses are dropped until another
        // kind comes between. Two downloads are therefore told apart only if some other status
        // separates them.
        if (k == "downloading" && !out.empty() && out.back() == "downloading+") continue;
        out.push_back(k == "downloading" && s["downloaded"] != 0 ? "downloading+" : k);
    }
    return out;
}

class AssistantCommands : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = free_port();
        // One address serves both sides: the application is pointed at it through the environment,
        // and the tests probe it directly.
        base_ = "http://127.0.0.1:" + std::to_string(port_);
        fs::create_directories(log_);
        env_.set("VANTREL_OLLAMA_HOST", base_.c_str());
        env_.set("STANDIN_OLLAMA_LOG", log_.c_str());
        env_.set("STANDIN_OLLAMA_FIRST_MS", "20");
        env_.set("STANDIN_OLLAMA_DELAY_MS", "5");
        // An inherited address that opens the server to the network, and a web origin: the
        // engine's own server must get neither.
        env_.set("OLLAMA_HOST", "0.0.0.0:11434");
        env_.set("OLLAMA_ORIGINS", "*");
    }
    // The server survives the driver that started it, so it has to be ended here. A server started
    // by hand logs to the same directory and is found the same way.
    void TearDown() override { stop_server(log_); }

    // Each call starts a fresh driver over the same data and home directories. Resetting one
    // driver and creating the next therefore acts as a restart of the application with its stored
    // state.
    std::unique_ptr<LiveDriver> driver() {
        return std::make_unique<LiveDriver>(dir_.path() / "data", dir_.path() / "home", fs::path());
    }
    fs::path data() const { return dir_.path() / "data" / "com.vantrel.app" / "assistant"; }

    // Starts the stand-in by hand on the test's address with `models` installed, as a system-wide
    // install of the model server would run; the application finds it answering.
    void start_server_by_hand(const std::string& models) {
        const std::string host = "OLLAMA_HOST=127.0.0.1:" + std::to_string(port_);
        // The list is complete before any pointer into it is taken: adding a string later could
        // move the others and leave `envp` pointing at freed memory.
        std::vector<std::string> envs = {host, "STANDIN_OLLAMA_LOG=" + log_.string(), "STANDIN_OLLAMA_MODELS=" + models};
        std::vector<char*> envp;
        for (auto& s : envs) envp.push_back(s.data());
        // posix_spawn finds the end of the environment by this null pointer. The child sees just
        // the listed variables, nothing inherited from the test.
        envp.push_back(nullptr);
        // argv needs writable `char*`, so the words live in named strings that last until the
        // spawn returns.
        std::string exe = standin_program().string(), serve = "serve";
        char* argv[] = {exe.data(), serve.data(), nullptr};
        pid_t pid = 0;
        // An ASSERT leaves only this helper, not the test that called it, and it needs a function
        // returning void.
        ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        // The child has to be waited for once it ends, or it would remain as a zombie. A detached
        // thread does this without holding up the test.
        std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
        ASSERT_TRUE(wait_alive(base_));
    }

    // Lays the assistant down as an earlier run left it provisioned (its own runtime, the
    // recorded chat model), with no server running: the stand-in serves `models` once started.
    void provisioned_without_server(const std::string& models) {
        env_.set("STANDIN_OLLAMA_MODELS", models.c_str());
        fs::create_directories(ollama::runtime_program(data()).parent_path());
        fs::copy_file(standin_program(), ollama::runtime_program(data()));
        // The version is asked from the runtime code instead of being written out, so the recorded
        // tag agrees with the build under test.
        test_support::write_file(data() / "ollama-version.json",
                                 json({{"version", ollama::installed_version_tag()}}).dump());
        test_support::write_file(data() / "assistant.version.json",
                                 R"({"model_id": "qwen3:1.7b", "schema_version": 1, "ollama_managed": true})");
        // The tests that use this depend on the application starting the server itself. A server
        // already answering on the port would let them pass for the wrong reason.
        ASSERT_FALSE(ollama::is_server_alive(base_, std::chrono::milliseconds(300)));
    }
    // Gives 0 when no server has recorded itself, so a caller can check for a real pid and later
    // compare two pids to recognise a restart.
    int server_pid() {
        auto env = read_json(log_ / "env.json");
        return env.is_object() && env.contains("pid") ? env["pid"].get<int>() : 0;
    }

    // Runs install (or pull) and collects the statuses up to the end of the run.
    std::vector<json> run_until_end(LiveDriver& d, const std::string& cmd, json args = json::object()) {
        // The mark comes before the command, because the run may report its first status before
        // the call has returned.
        d.mark();
        EXPECT_TRUE(d.ok(cmd, args).is_null());
        std::vector<json> seen;
        // Ends on an error, on two `ready` statuses in a row, or after 60 seconds without an
        // event. A single `ready` is not the end: an install reports it after the chat model and
        // then goes on downloading. After a timeout the list is simply shorter, possibly empty, so
        // callers check it before using `back()`.
        for (;;) {
            auto s = d.wait_event("assistant_status", {}, std::chrono::seconds(60));
            if (!s) break;
            seen.push_back(*s);
            if ((*s)["kind"] == "error") break;
            // The size test guards the look at the status before the last one, which does not
            // exist for the first event.
            if (seen.size() >= 2 && (*s)["kind"] == "ready" && seen[seen.size() - 2]["kind"] == "ready") break;
        }
        return seen;
    }

    test_support::TempDir dir_{"vantrel-assistant-cmd"};
    // Derived from `dir_`, which must therefore be declared above it.
    fs::path log_ = dir_.path() / "standin-log";
    test_support::ScopedEnv env_;
    int port_ = 0;
    std::string base_;
};

// The messages build on each other: an open flow is kept between calls, so moving or removing one
// chat changes what the following answers mean.
TEST_F(AssistantCommands, WithoutAServerTheCannedAnswersFlowsAndInformationAnswer) {
    auto d = driver();
    // No server answers, no program to start one, and this build pins no runtime to install.
    const json unavailable = {{"server", "missing"}, {"installable", false}, {"reason", "not_pinned"}};
    json expected = {{"kind", "needs_install"}};
    expected.update(unavailable);
    EXPECT_EQ(d->ok("assistant_get_status"), expected);
    const auto catalog = d->ok("assistant_model_catalog");
    // Fatal on a mismatch, because the lines below index into the list.
    ASSERT_EQ(catalog.size(), 12u);
    // Comparing the dumped text fixes the exact output. The JSON library writes object keys in
    // alphabetical order, hence `description` before `id`.
    EXPECT_EQ(catalog[0].dump(),
              R"({"description":"Fastest response; great for quick questions on 4–8 GB RAM machines.","display_name":"Qwen3 1.7B","id":"qwen3:1.7b","min_ram_gb":4,"role":"chat","size_gb":1.1})");
    // Compared as text on purpose: as numbers 9 and 9.0 are equal, and this check wants the value
    // written with its decimal.
    EXPECT_EQ(catalog[3]["size_gb"].dump(), "9.0");
    EXPECT_EQ(catalog[10]["size_gb"].dump(), "0.27");
    // The memory is this machine's own.
    const auto ram = vantrel::assistant::machine_ram_gb();
    EXPECT_GT(ram, 0u);
    // The size is in decimal gigabytes: 1.1 in the catalogue becomes 1100000000 bytes. The tier is
    // computed from this machine's memory, so the check holds on small and large machines alike.
    EXPECT_EQ(d->ok("assistant_model_info"),
              json({{"model_id", "qwen3:1.7b"}, {"download_size_bytes", 1100000000}, {"ram_tier", std::string(vantrel::assistant::ram_tier_of(ram))}}));
    EXPECT_EQ(d->ok("assistant_device_info"), json({{"arch", "x86_64"}, {"ram_gb", ram}}));
    EXPECT_EQ(d->ok("assistant_chunk_count"), 0);
    EXPECT_TRUE(fs::exists(data() / "index" / "rag.db"));

    // Keyword action, then a compile flow carried across messages, cancel words, per surface.
    auto r = d->ok("assistant_chat", {{"message", "How many words have I written?"}});
    EXPECT_EQ(r.dump(),
              R"({"action":{"args":{},"name":"word_count","summary":"Count words in the project","write":false},"source":"fallback","text":"Count words in the project"})");
    // The message already names pdf, yet the flow still opens with the question about the format.
    r = d->ok("assistant_chat", {{"message", "I want a pdf of my book"}, {"surface", "panel"}});
    EXPECT_EQ(r["text"], "Sure, let me help you compile. What format do you need? (PDF, EPUB, DOCX…)");
    r = d->ok("assistant_chat", {{"message", "hello"}, {"surface", "mascot"}});  // another surface: no flow there
    EXPECT_EQ(r["text"], "I'm not sure how to answer that. Try asking about compiling, the document binder, spellcheck, grammar, or the AI assistant. You can also check the Vantrel documentation for more help.");
    // A null surface continues the flow begun on `panel`, and so does the next message, which
    // leaves the surface out. The mascot's message in between did not disturb it.
    r = d->ok("assistant_chat", {{"message", " pdf "}, {"surface", nullptr}});
    EXPECT_EQ(r["text"], "Do you want to compile the whole project or just the current document?");
    r = d->ok("assistant_chat", {{"message", "whole project"}});
    // The answer is kept with its blanks: " pdf " shows up between double spaces here and
    // upper-cased as " PDF " in the action below.
    EXPECT_EQ(r["text"], "Opening the Compile panel with  pdf  (whole project) pre-filled.");
    EXPECT_EQ(r["action"], json({{"name", "open_compile_panel"}, {"args", {{"format", " PDF "}}}, {"write", false}, {"summary", "Open compile panel ( PDF )"}}));
    r = d->ok("assistant_chat", {{"message", "How do I save my work?"}});  // the flow has ended
    EXPECT_EQ(r["text"].get<std::string>().rfind("Vantrel saves automatically", 0), 0u);
    d->ok("assistant_chat", {{"message", "new project please"}});
    r = d->ok("assistant_chat", {{"message", "never  mind"}});  // two blanks: taken as the answer
    EXPECT_EQ(r["text"], "Where would you like to save the project? (path or description)");
    // Ends the flow although it has outer blanks and capitals. Together with the "never  mind"
    // above this shows the rule: case and outer blanks are ignored, inner blanks are not
    // collapsed.
    r = d->ok("assistant_chat", {{"message", "  CANCEL "}});
    EXPECT_EQ(r["text"], "Sure, back to open Q&A mode.");
    // A question in Spanish gets its label in Spanish on this keyword path.
    r = d->ok("assistant_chat", {{"message", "¿Cómo compilo mi proyecto en PDF?"}});
    EXPECT_EQ(r["action"]["name"], "open_compile_panel");
    EXPECT_EQ(r["text"], "Abrir el panel de compilación");

    // Ill-typed arguments name the argument and the command.
    auto e = d->call("assistant_chat", {{"message", 5}});
    EXPECT_NE(e["err"].dump().find("invalid args `message` for command `assistant_chat`"), std::string::npos) << e.dump();
    e = d->call("assistant_chat", {{"message", "x"}, {"surface", 1}});
    EXPECT_NE(e["err"].dump().find("invalid args `surface`"), std::string::npos) << e.dump();
    // A missing argument is reported in the same form as one of the wrong type.
    e = d->call("assistant_pull_model", json::object());
    EXPECT_NE(e["err"].dump().find("invalid args `modelId` for command `assistant_pull_model`"), std::string::npos) << e.dump();
    e = d->call("assistant_index_project", json::object());
    EXPECT_NE(e["err"].dump().find("invalid args `fullReindex`"), std::string::npos) << e.dump();
    EXPECT_TRUE(d->ok("assistant_index_project", {{"fullReindex", true}}).is_null());  // not installed: no job
    // A failure at run time is an object with `kind` and `message`, unlike the argument errors
    // above. Only the start of the message is compared, since the rest depends on the HTTP
    // failure.
    e = d->call("assistant_list_local_models");
    EXPECT_EQ(e["err"]["kind"], "internal");
    EXPECT_EQ(e["err"]["message"].get<std::string>().rfind("HTTP error: ", 0), 0u) << e.dump();
    // Cancelling with no pull running and uninstalling with nothing installed both succeed and
    // answer null.
    EXPECT_TRUE(d->ok("assistant_cancel_pull").is_null());
    EXPECT_TRUE(d->ok("assistant_uninstall").is_null());
    // Uninstalling changes only the kind, from `needs_install` to `not_installed`; what is said
    // about the server stays the same.
    expected = {{"kind", "not_installed"}};
    expected.update(unavailable);
    EXPECT_EQ(d->ok("assistant_get_status"), expected);

    // A runtime archive with its digest: the server is missing, and installable.
    env_.set("VANTREL_OLLAMA_DOWNLOAD_BASE", "http://127.0.0.1:9/rel");
    // A SHA-256 digest written in hex has 64 characters. The value itself does not matter, because
    // only the status is asked for and no archive is fetched.
    env_.set("VANTREL_OLLAMA_SHA256", std::string(64, 'a').c_str());
    auto pinned = driver();
    // With a runtime to install, `installable` and `reason` are left out altogether, not set to
    // other values.
    EXPECT_EQ(pinned->ok("assistant_get_status"), json({{"kind", "needs_install"}, {"server", "missing"}}));
}

// One long story over one data directory: each stage starts from the files, models and server the
// stage before left behind, so the order cannot be changed.
TEST_F(AssistantCommands, InstallFromLoopbackThenChatIndexPullAndUninstall) {
    const std::string genuine = runtime_archive(dir_.path());
    // The digest belongs to the genuine archive and stays configured throughout. Only the bytes
    // served at the same path change.
    const std::string digest = platform::sha256_hex(genuine);
    test_support::FileServer files;
    const std::string archive_path = "/rel/v0.30.10/ollama-linux-amd64.tar.zst";
    files.put(archive_path, genuine.substr(0, genuine.size() / 2) + "tampered");
    env_.set("VANTREL_OLLAMA_DOWNLOAD_BASE", files.url("/rel").c_str());
    env_.set("VANTREL_OLLAMA_SHA256", digest.c_str());
    auto d = driver();

    // A tampered archive: one error, nothing left behind, and the failure is stored.
    auto seen = run_until_end(*d, "assistant_install");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()["kind"], "error");
    // Compares the start of the message up to the expected digest; what follows is left open.
    EXPECT_EQ(seen.back()["message"].get<std::string>().rfind("Ollama install failed: SHA-256 mismatch: expected " + digest, 0), 0u)
        << seen.back().dump();
    // No partial download, no unpacked runtime and no version file: the mismatch was noticed
    // before anything was put in place, so a later attempt starts from nothing.
    EXPECT_FALSE(fs::exists(data() / "ollama.part"));
    EXPECT_FALSE(fs::exists(data() / "runtime"));
    EXPECT_FALSE(fs::exists(data() / "ollama-version.json"));
    EXPECT_EQ(d->ok("assistant_get_status")["kind"], "error");

    // The genuine archive: the whole sequence, the files, and the server's environment.
    files.put(archive_path, genuine);
    // The same driver tries again after its stored error, so a failed install needs no restart.
    seen = run_until_end(*d, "assistant_install");
    // The first download is the runtime archive, after which the server is reported down until it
    // runs. The next two are the models, the chat model first and then the one for embeddings. The
    // closing pair of `ready` is what ends the collection.
    EXPECT_EQ(kinds(seen), (std::vector<std::string>{"not_installed", "not_installed", "needs_install", "downloading",
                                                     "downloading+", "server_down", "downloading", "downloading+", "ready",
                                                     "downloading", "downloading+", "ready", "ready"}));
    // Indexes the uncollapsed list, which is fine here: none of the first four statuses is a
    // repeated progress report. The total equals the archive's size, which ties this download to
    // the runtime.
    EXPECT_EQ(seen[3], json({{"kind", "downloading"}, {"downloaded", 0}, {"total", genuine.size()}}));
    EXPECT_TRUE(fs::exists(data() / "runtime" / "bin" / "ollama"));
    EXPECT_FALSE(fs::exists(data() / "ollama.part"));
    // Compared byte for byte: two-space indentation and no final newline. The recorded tag ends in
    // `-1`, which the release path above does not have.
    EXPECT_EQ(test_support::read_file(data() / "ollama-version.json"), "{\n  \"version\": \"v0.30.10-1\"\n}");
    EXPECT_EQ(test_support::read_file(data() / "assistant.version.json"),
              "{\n  \"model_id\": \"qwen3:1.7b\",\n  \"schema_version\": 1,\n  \"ollama_managed\": true\n}");
    const auto env = read_json(log_ / "env.json");
    EXPECT_EQ(env["OLLAMA_HOST"], "127.0.0.1:" + std::to_string(port_));
    EXPECT_FALSE(env.contains("OLLAMA_ORIGINS"));
    EXPECT_EQ(env["OLLAMA_MODELS"], (data() / "models").string());
    // The runtime's own `bin` comes first, followed by a colon, so its programs are found before
    // others of the same name.
    EXPECT_EQ(env["PATH"].get<std::string>().rfind((data() / "runtime" / "bin").string() + ":", 0), 0u);
    EXPECT_EQ(d->ok("assistant_get_status"), json({{"kind", "ready"}}));
    EXPECT_EQ(d->ok("assistant_list_local_models"), json({"qwen3:1.7b", "nomic-embed-text"}));
    EXPECT_TRUE(d->ok("assistant_install").is_null());  // ready: declined, no event
    // The driver must be gone before the server is probed, or the check would not show that the
    // server lives on without it.
    d.reset();

    // The server outlives the driver; the next start finds it answering and the stored state ready.
    ASSERT_TRUE(ollama::is_server_alive(base_));
    d = driver();
    EXPECT_EQ(d->ok("assistant_get_status"), json({{"kind", "ready"}}));

    // Tool calls: the registered action, string arguments, an unknown tool goes to the grounded answer.
    auto r = d->ok("assistant_chat", {{"message", "please call open_settings now"}});
    EXPECT_EQ(r.dump(),
              R"({"action":{"args":{"category":"appearance"},"name":"open_settings","summary":"Open Settings","write":false},"source":"llm","text":"Open Settings"})");
    // Here the model sends its arguments as a plain string, and they are passed on unchanged:
    // "appearance", not an object with a `category`.
    r = d->ok("assistant_chat", {{"message", "¿puedo? call-string open_settings"}});
    EXPECT_EQ(r["action"]["args"], "appearance");
    EXPECT_EQ(r["text"], "Open Settings");  // the English label, whatever the language

    // Indexing the open project, then a grounded answer with the passages in its prompt.
    const fs::path root = dir_.path() / "Novel";
    // Creating the project also leaves it open, which indexing depends on.
    d->ok("create_project_cmd", {{"path", root.string()}, {"name", "Novel"}});
    fs::create_directories(root / "notes");
    test_support::write_file(root / "notes" / "dragon.md",
                             "The dragon Vermithrax sleeps under the northern mountain and guards the silver crown. "
                             "Nobody in the valley remembers when it first arrived.");
    test_support::write_file(root / "notes" / "short.txt", "too short");
    d->mark();
    EXPECT_TRUE(d->ok("assistant_index_project", {{"fullReindex", false}}).is_null());
    // Progress reports are skipped; the first status of another kind is the outcome of the run.
    auto st = d->wait_event("assistant_status", [](const json& s) { return s["kind"] != "indexing"; });
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, json({{"kind", "ready"}}));
    const auto count = d->ok("assistant_chunk_count").get<int>();
    EXPECT_GE(count, 1);
    EXPECT_EQ(d->ok("assistant_get_status"), json({{"kind", "ready"}}));  // indexing only reports

    // Unchanged documents are not embedded again.
    const auto embeds = [&] {
        std::string all = test_support::read_file(log_ / "requests.log");
        std::size_t n = 0;
        for (std::size_t at = 0; (at = all.find("POST /api/embeddings", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    // Taken after the first run has ended, so that an equal number after the second run means
    // nothing was sent for embedding.
    const auto before = embeds();
    d->mark();
    d->ok("assistant_index_project", {{"fullReindex", false}});
    ASSERT_TRUE(d->wait_event("assistant_status", [](const json& s) { return s["kind"] != "indexing"; }));
    EXPECT_EQ(embeds(), before);
    EXPECT_EQ(d->ok("assistant_chunk_count"), count);

    d->mark();
    r = d->ok("assistant_chat", {{"message", "Where does the dragon sleep?"}});
    EXPECT_EQ(r["source"], "llm");
    std::string streamed;
    bool ended = false;
    for (const auto& e : d->events_named("assistant_chat_chunk")) {
        // The end marker has to be the last event. Text arriving after it would reach a window
        // that considers the answer finished.
        ASSERT_FALSE(ended) << "a piece after the end";
        if (e["done"] == true) {
            EXPECT_EQ(e["text"], "");
            ended = true;
        } else {
            streamed += e["text"].get<std::string>();
        }
    }
    EXPECT_TRUE(ended);
    // The pieces joined together must equal the text the command returns, so a window that
    // streamed the answer shows the same as one that waited.
    EXPECT_EQ(streamed, r["text"]);
    // The request as the server received it, which makes the prompt itself checkable.
    const auto chat_req = read_json(log_ / "last_chat.json");
    const std::string system = chat_req["messages"][0]["content"];
    EXPECT_EQ(system.rfind("You are a helpful writing assistant. Answer questions about the user's project.\n", 0), 0u);
    // Passages are numbered from 1 and named by their path relative to the project's root.
    EXPECT_NE(system.find("[Excerpt 1 — source: notes/dragon.md]\nThe dragon Vermithrax"), std::string::npos) << system;
    std::size_t excerpts = 0;
    for (std::size_t at = 0; (at = system.find("[Excerpt ", at)) != std::string::npos; ++at) ++excerpts;
    // At most five passages go into a prompt. The exact number depends on how the text was
    // divided, so it is counted instead of written out.
    EXPECT_LE(excerpts, 5u);
    EXPECT_EQ(r["text"], "I read " + std::to_string(excerpts) + " excerpts. You asked: Where does the dragon sleep?");
    EXPECT_NE(system.find("--- END PROJECT REFERENCE MATERIAL ---\n\nAnswer the user's question"), std::string::npos);
    // The question travels in a message of its own, word for word, apart from the project's text
    // in the system message.
    EXPECT_EQ(chat_req["messages"][1], json({{"role", "user"}, {"content", "Where does the dragon sleep?"}}));

    // Pulling another chat model makes it the recorded one.
    seen = run_until_end(*d, "assistant_pull_model", {{"modelId", "qwen3:4b"}});
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), json({{"kind", "ready"}}));
    EXPECT_EQ(read_json(data() / "assistant.version.json")["model_id"], "qwen3:4b");
    // The earlier models stay installed; a pull only adds to them.
    EXPECT_EQ(d->ok("assistant_list_local_models"), json({"qwen3:1.7b", "nomic-embed-text", "qwen3:4b"}));

    // A pull the server refuses fails and leaves the recorded model alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    seen = run_until_end(*d, "assistant_pull_model", {{"modelId", "missing-model"}});
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), json({{"kind", "error"}, {"message", "Model not available: missing-model"}}));
    EXPECT_EQ(read_json(data() / "assistant.version.json")["model_id"], "qwen3:4b");

    // A cancelled pull: server_down, then the cancel error.
    d->mark();
    d->ok("assistant_pull_model", {{"modelId", "slow-model"}});
    // Waits until bytes have arrived, so that the cancel meets a pull in progress and not one
    // still starting.
    ASSERT_TRUE(d->wait_event("assistant_status", [](const json& s) { return s["kind"] == "downloading" && s["downloaded"] != 0; }));
    d->ok("assistant_cancel_pull");
    // More progress may have been reported before the cancel took effect, so those statuses are
    // passed over.
    auto down = d->wait_event("assistant_status", [](const json& s) { return s["kind"] != "downloading"; });
    ASSERT_TRUE(down);
    EXPECT_EQ(*down, json({{"kind", "server_down"}}));
    // Takes the very next status of any kind, which makes the order part of the check:
    // `server_down` first, the error directly after it.
    auto err = d->wait_event("assistant_status");
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, json({{"kind", "error"}, {"message", "Internal error: Download cancelled"}}));
    EXPECT_EQ(read_json(data() / "assistant.version.json")["model_id"], "qwen3:4b");

    // Deletes.
    EXPECT_TRUE(d->ok("assistant_delete_model", {{"modelId", "qwen3:4b"}}).is_null());
    // The second delete shows that the first one worked. The server's own JSON reply is appended
    // to the message unchanged.
    auto refused = d->call("assistant_delete_model", {{"modelId", "qwen3:4b"}});
    EXPECT_EQ(refused["err"]["message"], "Ollama install failed: delete failed: {\"error\":\"model 'qwen3:4b' not found\"}");

    // Uninstall forgets the provisioned state and leaves the runtime and the server alone.
    EXPECT_TRUE(d->ok("assistant_uninstall").is_null());
    // Without the `server` field seen in the test with no server, because here one is still
    // answering.
    EXPECT_EQ(d->ok("assistant_get_status"), json({{"kind", "not_installed"}}));
    EXPECT_FALSE(fs::exists(data() / "assistant.version.json"));
    EXPECT_TRUE(fs::exists(data() / "runtime" / "bin" / "ollama"));
    EXPECT_TRUE(ollama::is_server_alive(base_));
}

TEST_F(AssistantCommands, AServerAlreadyAnsweringIsUsedAndNothingIsDownloaded) {
    env_.set("STANDIN_OLLAMA_MODELS", "qwen3:1.7b");
    test_support::FileServer files;
    env_.set("VANTREL_OLLAMA_DOWNLOAD_BASE", files.url("/rel").c_str());
    // Too short to equal any SHA-256 digest, so a runtime downloaded by mistake could not pass the
    // check.
    env_.set("VANTREL_OLLAMA_SHA256", "00");
    start_server_by_hand("qwen3:1.7b");
    auto d = driver();
    // A running server is not enough: until an install has recorded its state, the status stays
    // `needs_install`, though no longer with a missing server.
    EXPECT_EQ(d->ok("assistant_get_status"), json({{"kind", "needs_install"}}));
    auto seen = run_until_end(*d, "assistant_install");
    EXPECT_EQ(kinds(seen), (std::vector<std::string>{"not_installed", "not_installed", "server_down", "ready", "ready"}))
        << json(seen).dump();
    // The collection above stops at two `ready` in a row, and this run reports one more. It has to
    // be taken here so the count at the end of the test comes out right.
    auto last = d->wait_event("assistant_status");  // provisioning ends with "ready" twice
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, json({{"kind", "ready"}}));
    // The file server saw no request at all, which is stronger than finding no runtime on disk.
    EXPECT_TRUE(files.requests().empty());
    EXPECT_FALSE(fs::exists(data() / "runtime"));
    // `ollama_managed` is false because the server was already there. The install that fetched its
    // own runtime records true.
    EXPECT_EQ(test_support::read_file(data() / "assistant.version.json"),
              "{\n  \"model_id\": \"qwen3:1.7b\",\n  \"schema_version\": 1,\n  \"ollama_managed\": false\n}");
    // A full reindex with no project open starts nothing.
    d->mark();
    EXPECT_TRUE(d->ok("assistant_index_project", {{"fullReindex", true}}).is_null());
    EXPECT_EQ(d->ok("assistant_chunk_count"), 0);
    // This count covers the driver's whole life and is not reset by the mark: the statuses
    // collected from the install plus the one taken after it. Any indexing status would raise it.
    EXPECT_EQ(d->events_named("assistant_status").size(), seen.size() + 1);
}

TEST_F(AssistantCommands, AnIndexOfAnotherSearchModelIsRefusedUntilAFullReindex) {
    // Both search models are present from the start, so neither the install nor the later change
    // of model has to pull one.
    start_server_by_hand("qwen3:1.7b,nomic-embed-text,mxbai-embed-large");
    auto d = driver();
    auto seen = run_until_end(*d, "assistant_install");
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(seen.back(), json({{"kind", "ready"}}));
    const fs::path root = dir_.path() / "Harbour";
    d->ok("create_project_cmd", {{"path", root.string()}, {"name", "Harbour"}});
    test_support::write_file(root / "keeper.md",
                             "Mara keeps the lighthouse on the northern cape and writes the weather into her "
                             "father's logbook every morning before she sleeps.");
    // Runs one indexing job and returns its final status. If none arrives the result is JSON null,
    // which fails the comparison instead of reading an empty optional.
    const auto index = [&](bool full) {
        d->mark();
        EXPECT_TRUE(d->ok("assistant_index_project", {{"fullReindex", full}}).is_null());
        auto end = d->wait_event("assistant_status", [](const json& s) { return s["kind"] != "indexing"; });
        return end ? *end : json();
    };
    EXPECT_EQ(index(false), json({{"kind", "ready"}}));
    const auto count = d->ok("assistant_chunk_count").get<int>();
    ASSERT_GE(count, 1);
    // The driver is closed before the settings file is written, since the choice of model is
    // picked up at start.
    d.reset();

    // The writer chose the other search model; it applies at the next start.
    test_support::write_file(dir_.path() / "data" / "com.vantrel.app" / "settings.json",
                             R"({"assistant.embeddingModel": "mxbai-embed-large"})");
    d = driver();
    // Creating the project had opened it in the earlier driver; the new one has to open it again
    // before it can index.
    d->ok("open_project_cmd", {{"path", root.string()}});
    EXPECT_EQ(index(false),
              json({{"kind", "error"},
                    {"message", "Embedding model mismatch: index was built with model 'nomic-embed-text' (768 dims) but "
                                "configured model is 'mxbai-embed-large'"}}));
    EXPECT_EQ(d->ok("assistant_chunk_count"), count);  // the old index is left as it was

    // A full reindex rebuilds the index with the configured model; later runs are accepted.
    EXPECT_EQ(index(true), json({{"kind", "ready"}}));
    // The text is unchanged, so it divides into the same number of passages. A higher count would
    // mean the old ones had been kept beside the new.
    EXPECT_EQ(d->ok("assistant_chunk_count"), count);
    EXPECT_EQ(index(false), json({{"kind", "ready"}}));
    // The driver is closed first, so the test opens the database after the application is done
    // with it.
    d.reset();
    auto store = RagStore::open(data());
    // The index now names the new model. Both values are kept as text, hence "768" in quotes.
    EXPECT_EQ(store.get_meta("embedding_model"), "mxbai-embed-large");
    EXPECT_EQ(store.get_meta("embedding_dim"), "768");
}

}  // namespace
}  // namespace vantrel::assistant

namespace vantrel::assistant {
namespace {

TEST_F(AssistantCommands, AServerThatWentAwayIsStartedAgainOnTheNextChat) {
    provisioned_without_server("qwen3:1.7b,nomic-embed-text");
    auto d = driver();
    // The status comes from the recorded state: it is `ready` although no server is running, and
    // asking does not require one.
    EXPECT_EQ(d->ok("assistant_get_status"), json({{"kind", "ready"}}));
    const std::string question = "Where does the dragon sleep?";
    auto r = d->ok("assistant_chat", {{"message", question}});
    // Nothing has been indexed, so the prompt holds 0 excerpts. The whole object is compared,
    // which also rules out a `cut_off` or an `action`.
    EXPECT_EQ(r, json({{"text", "I read 0 excerpts. You asked: " + question}, {"source", "llm"}})) << r.dump();
    // Kept to recognise the restart: a later server records a different pid.
    const int first = server_pid();
    ASSERT_GT(first, 0);

    // The server ends (a crash, a sleep, a kill): the next chat starts it again.
    stop_server(log_);
    // Ending takes a moment after the signal. If the next chat were sent too early, the old server
    // might still answer it and nothing would be restarted.
    for (int i = 0; i < 100 && ollama::is_server_alive(base_, std::chrono::milliseconds(300)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(ollama::is_server_alive(base_, std::chrono::milliseconds(300)));
    r = d->ok("assistant_chat", {{"message", question}});
    EXPECT_EQ(r["source"], "llm") << r.dump();
    EXPECT_EQ(r["text"], "I read 0 excerpts. You asked: " + question);
    // A different pid proves that a new process answered, not the old one that had survived.
    EXPECT_NE(server_pid(), first);
    EXPECT_EQ(d->ok("assistant_get_status"), json({{"kind", "ready"}}));
}

TEST_F(AssistantCommands, AnAnswerCutOffMidwayKeepsWhatWasShownAndSaysSo) {
    env_.set("STANDIN_OLLAMA_DIE_AFTER", "3");
    provisioned_without_server("qwen3:1.7b,nomic-embed-text");
    auto d = driver();
    for (int round = 0; round < 2; ++round) {  // the second chat starts the server again
        SCOPED_TRACE(round);
        // The events of both rounds are kept in one list, so the length before the chat marks
        // where this round's pieces begin.
        const std::size_t before = d->events_named("assistant_chat_chunk").size();
        auto r = d->ok("assistant_chat", {{"message", "Where does the dragon sleep?"}});
        // A broken answer counts as a success with `cut_off` set, not as an error, and keeps the
        // text received so far.
        EXPECT_EQ(r, json({{"text", "I read 0"}, {"source", "llm"}, {"cut_off", true}})) << r.dump();
        std::string streamed;
        bool ended = false;
        const auto chunks = d->events_named("assistant_chat_chunk");
        for (const auto& e : std::vector<json>(chunks.begin() + static_cast<std::ptrdiff_t>(before), chunks.end())) {
            if (e["done"] == true) ended = true;
            else streamed += e["text"].get<std::string>();
        }
        // The end marker is sent even after a break, so a window does not wait for more text.
        EXPECT_TRUE(ended);
        EXPECT_EQ(streamed, "I read 0");
    }
}

}  // namespace
}  // namespace vantrel::assistant

TEST(MachineMemory, IsReadFromMemTotalInWholeGibAndGivesTheTier) {
    using vantrel::assistant::ram_gb_of_meminfo;
    using vantrel::assistant::ram_tier_of;
    // The kB figure is divided by 1048576 and rounded to the nearest whole number: 24111836 gives
    // 22.99, so 23, and 8048576 gives 7.68, so 8. Blanks or a tab may precede the number. A
    // missing number, another line such as `SwapTotal`, or empty text gives 0 and with it the low
    // tier. The rows place 8 in low, 16 and 23 in medium, and 32 in high.
    const struct {
        const char* meminfo;
        std::uint32_t gb;
        const char* tier;
    } cases[] = {
        {"MemTotal:       24111836 kB\nMemFree:         1000000 kB\n", 23, "medium"},  // 23 GiB: not 8
        {"MemFree:  1 kB\nMemTotal:\t8048576 kB\n", 8, "low"},
        {"MemTotal: 33554432 kB\n", 32, "high"},
        {"MemTotal: 16252928 kB", 16, "medium"},  // 15.5 GiB rounds up; no final newline
        {"MemTotal: kB\n", 0, "low"},
        {"SwapTotal: 8048576 kB\n", 0, "low"},
        {"", 0, "low"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ram_gb_of_meminfo(c.meminfo), c.gb) << c.meminfo;
        EXPECT_EQ(ram_tier_of(ram_gb_of_meminfo(c.meminfo)), c.tier) << c.meminfo;
    }
}
