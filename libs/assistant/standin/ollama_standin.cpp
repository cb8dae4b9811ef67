// A stand-in model server for the tests (never shipped): run as `ollama serve`, it listens on
// $OLLAMA_HOST (127.0.0.1:<port>) and answers the calls the assistant makes: the model list, the
// version, the tool-calling and the streamed chat, pulls, deletes and embeddings (a hashed bag of
// words, 768 numbers, normalised).
//
// Its own settings, read from the environment:
//   STANDIN_OLLAMA_MODELS    comma-separated models installed at start
//   STANDIN_OLLAMA_LOG       a folder: requests.log (one "METHOD /path" line per request),
//                            last_chat.json (the last streamed chat request), env.json
//   STANDIN_OLLAMA_DELAY_MS  pause between streamed pieces (default 20); the first piece comes
//                            after STANDIN_OLLAMA_FIRST_MS (default 100)
//   STANDIN_OLLAMA_TOKENS    when set, the streamed answer is that many "tok " pieces
//   STANDIN_OLLAMA_DIE_AFTER when set, the server ends itself after streaming that many pieces of
//                            an answer, as a crashed server would (the body breaks off)
//   STANDIN_OLLAMA_PULL_DELAY_MS   pause between pull progress lines (default 10)
//   STANDIN_OLLAMA_EMBED_DELAY_MS  pause before each embedding reply (default 0)
// A pull of a model whose name starts with "missing" answers an {"error": ...} line; one whose
// name starts with "slow" takes 300 ms per progress line.
#include <httplib.h>

#include <unistd.h>

#include <atomic>
#include <iterator>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

// Handlers run on several threads; this guards the model list and the log files. It isn't
// recursive, so a handler must call log_request and has before taking it.
std::mutex mu;
std::vector<std::string> models;
// Set once in main before the server listens, so handlers read it without the lock. Empty turns
// logging off.
std::string log_dir;

// An unset or empty variable gives the fallback, while text that isn't a number gives 0, as strtol
// does.
long env_long(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

void log_request(const httplib::Request& req) {
    if (log_dir.empty()) return;
    std::lock_guard lk(mu);
    // The temporary stream closes at the end of the statement, so the line is in the file before
    // the handler goes on to answer.
    std::ofstream(log_dir + "/requests.log", std::ios::app) << req.method << " " << req.path << "\n";
}

// Asking for "m" also finds an installed "m:latest", but asking for "m:latest" doesn't find a
// plain "m".
bool has(const std::string& name) {
    std::lock_guard lk(mu);
    for (const auto& m : models)
        if (m == name || m == name + ":latest") return true;
    return false;
}

void sleep_ms(long ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Texts that share words get similar vectors, so searches over them give meaningful rankings
// without a model. "the cat the" counts 2 and 1, which become about 0.894 and 0.447 after
// normalising, if the two words fall into different slots.
std::vector<float> embedding_of(const std::string& text) {
    std::vector<float> v(768, 0.0f);
    std::string word;
    auto add = [&] {
        if (word.empty()) return;
        // Different words can land in the same slot, where their counts add up. The slot depends
        // on the standard library's hash, so vectors shouldn't be compared across builds that use
        // different libraries.
        v[std::hash<std::string>{}(word) % 768] += 1.0f;
        word.clear();
    };
    for (unsigned char c : text) {
        // Bytes from 0x80 up count as letters, which keeps accented UTF-8 words in one piece.
        if (std::isalnum(c) || c >= 0x80)
            word.push_back(static_cast<char>(std::tolower(c)));
        else
            add();
    }
    add();
    float ss = 0;
    for (float x : v) ss += x * x;
    // Text without a single word keeps the zero vector instead of being divided by zero.
    if (ss > 0)
        for (float& x : v) x /= std::sqrt(ss);
    return v;
}

// Sends `lines` as a chunked body; the second line is split across two writes so readers must join it.
void stream_lines(httplib::Response& res, std::vector<std::string> lines, long first_ms, long delay_ms,
                  long die_after = 0) {
    // The provider runs after this function has returned, so the lines and the position live on
    // the heap and are owned by the lambda.
    auto shared = std::make_shared<std::vector<std::string>>(std::move(lines));
    auto index = std::make_shared<std::size_t>(0);
    // The library calls this again and again until done is signalled; each call sends one line,
    // and false breaks off the response.
    res.set_chunked_content_provider("application/x-ndjson", [shared, index, first_ms, delay_ms, die_after](std::size_t, httplib::DataSink& sink) {
        if (die_after > 0 && *index == static_cast<std::size_t>(die_after)) {
            sleep_ms(50);  // the pieces already written reach the reader first
            std::_Exit(0);
        }
        if (*index >= shared->size()) {
            sink.done();
            return true;
        }
        sleep_ms(*index == 0 ? first_ms : delay_ms);
        const std::string& line = (*shared)[*index];
        if (*index == 1 && line.size() > 4) {
            const std::size_t half = line.size() / 2;
            if (!sink.write(line.data(), half)) return false;
            sleep_ms(5);
            if (!sink.write(line.data() + half, line.size() - half)) return false;
        } else if (!sink.write(line.data(), line.size())) {
            return false;
        }
        // Moves on only after the whole line was written.
        ++*index;
        return true;
    });
}

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 means wrong arguments; 1 further down means the server couldn't listen.
    if (argc != 2 || std::string(argv[1]) != "serve") return 2;
    const char* host = std::getenv("OLLAMA_HOST");
    std::string hp = host ? host : "127.0.0.1:11434";
    // The last colon separates the port, so colons inside the address stay with it.
    const auto colon = hp.rfind(':');
    const std::string addr = hp.substr(0, colon);
    const int port = std::atoi(hp.substr(colon + 1).c_str());
    if (const char* m = std::getenv("STANDIN_OLLAMA_MODELS")) {
        std::stringstream ss(m);
        for (std::string item; std::getline(ss, item, ',');)
            if (!item.empty()) models.push_back(item);
    }
    if (const char* l = std::getenv("STANDIN_OLLAMA_LOG")) log_dir = l;
    if (!log_dir.empty()) {
        nlohmann::json env = nlohmann::json::object();
        for (char** e = environ; *e; ++e) {
            std::string v(*e);
            auto eq = v.find('=');
            // The '=' in "PATH=" keeps out other variables that merely begin with PATH. Values are
            // cut at the first '=', so they may contain more of them.
            if (v.starts_with("OLLAMA_") || v.starts_with("PATH=")) env[v.substr(0, eq)] = v.substr(eq + 1);
        }
        env["pid"] = ::getpid();
        // Written before the server listens, so a client that gets any reply can already read this
        // file.
        std::ofstream(log_dir + "/env.json") << env.dump();
    }

    httplib::Server server;
    server.Get("/api/version", [](const httplib::Request& req, httplib::Response& res) {
        log_request(req);
        res.set_content(R"({"version":"0.30.10"})", "application/json");
    });
    server.Get("/api/tags", [](const httplib::Request& req, httplib::Response& res) {
        log_request(req);
        nlohmann::json j;
        j["models"] = nlohmann::json::array();
        std::lock_guard lk(mu);
        for (const auto& m : models) j["models"].push_back({{"name", m}, {"model", m}, {"size", 1000}});
        res.set_content(j.dump(), "application/json");
    });
    server.Post("/api/chat", [](const httplib::Request& req, httplib::Response& res) {
        log_request(req);
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        const std::string model = body.value("model", "");
        if (!has(model)) {
            res.status = 404;
            res.set_content(nlohmann::json{{"error", "model '" + model + "' not found"}}.dump(), "application/json");
            return;
        }
        std::string user, system;
        for (const auto& m : body.value("messages", nlohmann::json::array())) {
            // Each match overwrites the one before, so the last user message and the last system
            // message count.
            if (m.value("role", "") == "user") user = m.value("content", "");
            if (m.value("role", "") == "system") system = m.value("content", "");
        }
        // A request without "stream" is streamed; only an explicit false reaches the tool branch.
        if (!body.value("stream", true)) {
            // Tool chat: "call <name>" asks for that tool; "call-string <name>" gives string arguments.
            nlohmann::json reply = {{"model", model}, {"done", true}};
            nlohmann::json message = {{"role", "assistant"}, {"content", ""}};
            std::istringstream words(user);
            std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
            // Stops one word early because the tool name is the word after the marker. "please
            // call foo now" asks for foo, while a final "call" asks for nothing and leaves the
            // content empty. "call-bare" sends no arguments key at all.
            for (std::size_t i = 0; i + 1 < w.size(); ++i) {
                if (w[i] == "call" || w[i] == "call-string" || w[i] == "call-bare") {
                    nlohmann::json fn = {{"name", w[i + 1]}};
                    if (w[i] == "call") fn["arguments"] = {{"category", "appearance"}};
                    if (w[i] == "call-string") fn["arguments"] = "appearance";
                    message["tool_calls"] = nlohmann::json::array({{{"function", fn}}});
                    // Only the first marker counts, so a reply holds at most one tool call.
                    break;
                }
            }
            reply["message"] = message;
            res.set_content(reply.dump(), "application/json");
            return;
        }
        if (!log_dir.empty()) {
            std::lock_guard lk(mu);
            // Holds the raw body of the latest streamed chat; each new one replaces it.
            std::ofstream(log_dir + "/last_chat.json") << req.body;
        }
        std::vector<std::string> pieces;
        if (long tokens = env_long("STANDIN_OLLAMA_TOKENS", 0); tokens > 0) {
            for (long i = 0; i < tokens; ++i) pieces.push_back("tok ");
        } else {
            std::size_t excerpts = 0;
            // Counts the excerpts the caller put into the system message, so the answer shows how
            // many passages arrived. The step by one keeps find from returning the same place
            // forever.
            for (std::size_t at = 0; (at = system.find("[Excerpt ", at)) != std::string::npos; ++at) ++excerpts;
            std::string answer = "I read " + std::to_string(excerpts) + " excerpts. You asked: " + user;
            std::istringstream words(answer);
            std::string word;
            bool first = true;
            while (words >> word) {
                // The blank goes in front of every word but the first, so joining the pieces
                // restores the sentence: "I", " read", " 2". Runs of white space in the question
                // shrink to one blank.
                pieces.push_back((first ? "" : " ") + word);
                first = false;
            }
        }
        std::vector<std::string> lines;
        for (const auto& p : pieces)
            lines.push_back(nlohmann::json{{"model", model}, {"message", {{"role", "assistant"}, {"content", p}}}, {"done", false}}.dump() + "\n");
        // The closing line carries no message, and it counts as a line for
        // STANDIN_OLLAMA_DIE_AFTER.
        lines.push_back(nlohmann::json{{"model", model}, {"done", true}}.dump() + "\n");
        stream_lines(res, std::move(lines), env_long("STANDIN_OLLAMA_FIRST_MS", 100), env_long("STANDIN_OLLAMA_DELAY_MS", 20),
                     env_long("STANDIN_OLLAMA_DIE_AFTER", 0));
    });
    server.Post("/api/pull", [](const httplib::Request& req, httplib::Response& res) {
        log_request(req);
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        // The name may come under either key; "name" wins when both are present.
        const std::string name = body.value("name", body.value("model", ""));
        std::vector<std::string> lines;
        lines.push_back(R"({"status":"pulling manifest"})" "\n");
        if (name.starts_with("missing")) {
            lines.push_back(R"({"error":"pull model manifest: file does not exist"})" "\n");
        } else {
            const std::uint64_t total = 4000;
            // Normally 4 progress lines, 1000 to 4000. A "slow" name gives 20, which with the
            // three status lines at 300 ms each takes about 6.9 seconds, long enough to test
            // cancelling.
            for (std::uint64_t done = 1000; done <= total * (name.starts_with("slow") ? 5 : 1); done += 1000)
                lines.push_back(nlohmann::json{{"status", "pulling"}, {"completed", done}, {"total", total}}.dump() + "\n");
            lines.push_back(R"({"status":"verifying sha256 digest"})" "\n");
            lines.push_back(R"({"status":"success"})" "\n");
            // The model is listed from here on, before the first progress line is sent, so a
            // reader that stops halfway still finds it installed.
            std::lock_guard lk(mu);
            bool present = false;
            for (const auto& m : models) present = present || m == name;
            // Pulling a model twice keeps one entry.
            if (!present) models.push_back(name);
        }
        const long delay = name.starts_with("slow") ? 300 : env_long("STANDIN_OLLAMA_PULL_DELAY_MS", 10);
        stream_lines(res, std::move(lines), delay, delay);
    });
    server.Delete("/api/delete", [](const httplib::Request& req, httplib::Response& res) {
        log_request(req);
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        // value() throws on anything but an object, so a malformed body is treated as an empty
        // name.
        const std::string name = body.is_object() ? body.value("name", "") : "";
        std::lock_guard lk(mu);
        // Needs the exact name, without the ":latest" allowance that has makes.
        for (auto it = models.begin(); it != models.end(); ++it)
            if (*it == name) {
                models.erase(it);
                // Returning at once matters, as erase has invalidated the iterator. The reply is
                // an empty 200.
                return;
            }
        res.status = 404;
        res.set_content(nlohmann::json{{"error", "model '" + name + "' not found"}}.dump(), "application/json");
    });
    server.Post("/api/embeddings", [](const httplib::Request& req, httplib::Response& res) {
        log_request(req);
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        const std::string model = body.value("model", "");
        if (!has(model)) {
            res.status = 404;
            res.set_content(nlohmann::json{{"error", "model \"" + model + "\" not found, try pulling it first"}}.dump(),
                            "application/json");
            return;
        }
        sleep_ms(env_long("STANDIN_OLLAMA_EMBED_DELAY_MS", 0));
        nlohmann::json j;
        j["embedding"] = embedding_of(body.value("prompt", ""));
        res.set_content(j.dump(), "application/json");
    });
    // Each streamed answer occupies a thread until it ends, so several are needed to answer other
    // calls meanwhile. The server takes ownership of the pool.
    server.new_task_queue = [] { return new httplib::ThreadPool(8); };
    return server.listen(addr, port) ? 0 : 1;
}
