// Retrieval and indexing benchmark of the assistant over a project written by bench/make-project,
// against the stand-in model server of the tests.
//
//   vantrel-bench-assistant PROJECT WORK_DIR STANDIN EMBED_DELAY_MS
//       starts the stand-in with a fixed delay before each embedding reply and runs a full index
//       of PROJECT (the body of assistant_index_project): our time against the stand-in's own
//       time, the delay summed over the embeddings it answered. Then, with the stand-in
//       answering at once, times 20 questions from the question to its five passages against
//       `rg -i -w -e <word>…` over the same files.
//
// Prints lines "assistant <figure>: <value> <unit>" and "assistant ratio vs <peer>: <x>".
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.hpp"
#include "loopback_http.hpp"
#include "vantrel/assistant/chat.hpp"
#include "vantrel/assistant/engine_state.hpp"
#include "vantrel/assistant/indexing.hpp"
#include "vantrel/assistant/rag.hpp"
#include "vantrel/ollama/client.hpp"
#include "vantrel/ollama/status.hpp"

namespace fs = std::filesystem;
using namespace vantrel;
using bench::Clock;
using bench::median;
using bench::run_quiet;
using bench::seconds_since;

namespace {

int free_port() { return test_support::free_loopback_port(); }

// The stand-in serving `port` with the chat and embedding models, each embedding answered after
// `embed_delay_ms`; its requests go to LOG_DIR/requests.log.
struct Standin {
    pid_t pid = 0;
    std::string base;

    Standin(const std::string& program, int port, long embed_delay_ms, const fs::path& log_dir) {
        base = "http://127.0.0.1:" + std::to_string(port);
        fs::create_directories(log_dir);
        std::vector<std::string> envs = {
            "OLLAMA_HOST=127.0.0.1:" + std::to_string(port),
            "STANDIN_OLLAMA_MODELS=qwen3:1.7b,nomic-embed-text",
            "STANDIN_OLLAMA_EMBED_DELAY_MS=" + std::to_string(embed_delay_ms),
            "STANDIN_OLLAMA_LOG=" + log_dir.string(),
        };
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = program, serve = "serve";
        char* argv[] = {exe.data(), serve.data(), nullptr};
        if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid = 0;
        for (int i = 0; pid && i < 100 && !ollama::is_server_alive(base, std::chrono::milliseconds(300)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~Standin() {
        if (!pid) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

std::size_t count_lines(const fs::path& file, const std::string& prefix) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) ++n;
    return n;
}

// Words of the generated documents' bodies, to ask about.
std::vector<std::string> sample_words(const std::vector<assistant::SourceDocument>& docs, std::size_t n) {
    std::mt19937 rng(11);
    std::vector<std::string> out;
    while (out.size() < n) {
        const auto& text = docs[rng() % docs.size()].text;
        std::istringstream words(text.substr(text.size() / 2, 400));
        std::vector<std::string> w;
        for (std::string x; words >> x;)
            if (x.size() >= 5 && std::all_of(x.begin(), x.end(), [](unsigned char c) { return std::isalpha(c); })) w.push_back(x);
        if (!w.empty()) out.push_back(w[rng() % w.size()]);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: vantrel-bench-assistant PROJECT WORK_DIR STANDIN EMBED_DELAY_MS\n";
        return 2;
    }
    const fs::path project = argv[1], work = argv[2];
    const std::string standin = argv[3];
    const long delay_ms = std::stol(argv[4]);
    fs::remove_all(work);
    fs::create_directories(work);

    assistant::AssistantEngineState engine;
    const auto docs = assistant::walk_documents(project);

    // Indexing: a full index against the stand-in's own time for its embedding replies.
    {
        Standin server(standin, free_port(), delay_ms, work / "log-index");
        if (!server.pid) {
            std::cerr << "assistant: could not start " << standin << "\n";
            return 1;
        }
        engine.configure(work / "assistant", server.base, ollama::pinned_runtime());
        std::string outcome;
        const auto t0 = Clock::now();
        assistant::index_project(project, true, engine, [&](const ollama::AssistantStatus& s) {
            if (s.kind != ollama::AssistantStatus::Kind::Indexing) outcome = ollama::to_json(s).dump();
        });
        const double ours = seconds_since(t0);
        if (outcome != R"({"kind":"ready"})") {
            std::cerr << "assistant: indexing ended with " << outcome << "\n";
            return 1;
        }
        const std::size_t embeds = count_lines(work / "log-index" / "requests.log", "POST /api/embeddings");
        const double peer = static_cast<double>(embeds) * static_cast<double>(delay_ms) / 1000.0;
        auto store = assistant::RagStore::open(work / "assistant");
        std::printf("assistant indexed documents: %zu docs\n", docs.size());
        std::printf("assistant indexed passages: %lld passages\n", static_cast<long long>(store.chunk_count()));
        std::printf("assistant full index: %.2f s\n", ours);
        std::printf("assistant stand-in embedding time: %.2f s\n", peer);
        std::printf("assistant indexing overhead: %.1f %%\n", (ours / peer - 1.0) * 100.0);
        std::printf("assistant ratio vs stand-in embedding time: %.3f\n", ours / peer);
    }

    // Retrieval: from the question to its five passages, against rg over the same files.
    {
        Standin server(standin, free_port(), 0, work / "log-retrieve");
        engine.configure(work / "assistant", server.base, ollama::pinned_runtime());
        const auto words = sample_words(docs, 60);
        std::vector<double> ours, rg;
        for (int q = 0; q < 20; ++q) {
            const std::string question = "Where does " + words[q * 3] + " meet " + words[q * 3 + 1] + " and " + words[q * 3 + 2] + "?";
            const auto t0 = Clock::now();
            const auto chunks = assistant::retrieve_context(question, engine);
            ours.push_back(seconds_since(t0));
            if (chunks.size() != 5) {
                std::cerr << "assistant: " << chunks.size() << " passages for \"" << question << "\"\n";
                return 1;
            }
            std::vector<std::string> args = {"rg", "-i", "-w", "-l"};
            for (int k = 0; k < 3; ++k) {
                args.push_back("-e");
                args.push_back(words[q * 3 + k]);
            }
            args.push_back(project.string());
            const double t = run_quiet(args, 1);
            if (t < 0) {
                std::cerr << "assistant: rg failed\n";
                return 1;
            }
            rg.push_back(t);
        }
        // Its parts: the question's embedding, and the search over the stored vectors.
        std::vector<double> embed_t, search_t;
        for (int q = 0; q < 20; ++q) {
            const std::string question = "Where does " + words[q * 3] + " meet " + words[q * 3 + 1] + "?";
            auto t0 = Clock::now();
            const auto vec = ollama::embed(server.base, assistant::kDefaultEmbeddingModel, question);
            embed_t.push_back(seconds_since(t0));
            t0 = Clock::now();
            auto store = assistant::RagStore::open(work / "assistant");
            const auto found = store.query_similar_chunks(vec, 5);
            search_t.push_back(seconds_since(t0));
        }
        std::printf("assistant question's embedding (median of 20): %.2f ms\n", median(embed_t) * 1000);
        std::printf("assistant search over the stored vectors (median of 20): %.2f ms\n", median(search_t) * 1000);
        std::printf("assistant question to five passages (median of 20): %.2f ms\n", median(ours) * 1000);
        std::printf("assistant rg over the same files (median of 20): %.2f ms\n", median(rg) * 1000);
        std::printf("assistant ratio vs rg: %.3f\n", median(ours) / median(rg));
    }
    return 0;
}
