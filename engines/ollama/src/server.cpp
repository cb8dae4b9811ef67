// Finding the server program and starting `ollama serve` when nothing answers.
#include "vantrel/ollama/server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <thread>

#include "vantrel/logging/log.hpp"
#include "vantrel/ollama/client.hpp"
#include "vantrel/ollama/error.hpp"
#include "vantrel/platform/error.hpp"
#include "vantrel/platform/process.hpp"

// POSIX leaves this declaration to the program: a null-terminated array of "NAME=value" strings,
// which server_environment copies and filters for the child.
extern char** environ;

namespace fs = std::filesystem;

namespace vantrel::ollama {

namespace {
constexpr const char* kLog = "assistant_engine";
}

// Accepts the exact prefix followed by one to five digits and nothing else, so even a trailing
// slash gives nullopt. The result is rebuilt from the parsed number, which drops leading zeros:
// port "08080" comes back as 8080.
std::optional<std::string> loopback_base_url(const std::string& value) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!value.starts_with(prefix)) return std::nullopt;
    const std::string port = value.substr(prefix.size());
    // The length limit keeps strtol far from overflow, so the range test below sees the true
    // number.
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port)
        if (c < '0' || c > '9') return std::nullopt;
    const long n = std::strtol(port.c_str(), nullptr, 10);
    if (n < 1 || n > 65535) return std::nullopt;
    return std::string(prefix) + std::to_string(n);
}

std::string host_port(const std::string& base_url) {
    constexpr std::string_view scheme = "http://";
    return base_url.starts_with(scheme) ? base_url.substr(scheme.size()) : base_url;
}

fs::path runtime_dir(const fs::path& data_dir) { return data_dir / "runtime"; }
fs::path runtime_program(const fs::path& data_dir) { return runtime_dir(data_dir) / "bin" / "ollama"; }

// Tries the entries from left to right and returns the first regular, executable "ollama". Empty
// and relative entries, which a shell would resolve against the current directory, are skipped.
std::optional<fs::path> find_on_path(const std::string& path_value, const std::string& home) {
    std::size_t start = 0;
    // With "<=" an empty string still gets one pass, whose empty entry is skipped. The loop ends
    // because the last entry sets start to size + 1.
    while (start <= path_value.size()) {
        std::size_t end = path_value.find(':', start);
        if (end == std::string::npos) end = path_value.size();
        std::string entry = path_value.substr(start, end - start);
        // Advance before the checks below, since their "continue" would otherwise repeat the same
        // entry forever.
        start = end + 1;
        if (entry == "~" || entry.starts_with("~/")) {
            if (home.empty()) continue;
            entry = home + entry.substr(1);
        }
        if (entry.empty() || entry.front() != '/') continue;
        const fs::path candidate = fs::path(entry) / "ollama";
        struct stat st {};
        // Directories usually pass X_OK too, so the file type is tested as well. stat follows
        // symlinks, so a link to a program counts.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> find_ollama_binary(const fs::path& data_dir) {
    std::error_code ec;
    const fs::path own = runtime_program(data_dir);
    // The private runtime wins over PATH. The error_code overload makes a failed lookup count as
    // absent instead of throwing.
    if (fs::exists(own, ec)) return own;
    const char* path = std::getenv("PATH");
    const char* home = std::getenv("HOME");
    if (!path) return std::nullopt;
    return find_on_path(path, home ? home : "");
}

// Copies the current environment except for the variables set here, so none of those appears twice
// in the result.
std::vector<std::string> server_environment(const std::string& base_url, const fs::path& data_dir, bool managed) {
    std::vector<std::string> env;
    std::string path;
    for (char** e = environ; e && *e; ++e) {
        std::string_view v(*e);
        if (v.starts_with("OLLAMA_HOST=") || v.starts_with("OLLAMA_ORIGINS=")) continue;
        if (managed && v.starts_with("OLLAMA_MODELS=")) continue;
        // The value is kept for the managed case, which adds PATH again with its own folder first:
        // "/usr/bin" with data folder "/d" becomes "/d/runtime/bin:/usr/bin".
        if (v.starts_with("PATH=")) {
            path = std::string(v.substr(5));
            if (managed) continue;
        }
        env.emplace_back(v);
    }
    env.push_back("OLLAMA_HOST=" + host_port(base_url));
    if (managed) {
        env.push_back("OLLAMA_MODELS=" + (data_dir / "models").string());
        const std::string bin = (runtime_dir(data_dir) / "bin").string();
        // Without an old PATH no colon is added, because a trailing one would mean the current
        // directory.
        env.push_back("PATH=" + bin + (path.empty() ? "" : ":" + path));
    }
    return env;
}

// Returns once a server answers at base_url; otherwise it throws not_installed when no program is
// found, or server_not_running when the start fails or takes too long.
void ensure_server_running(const std::string& base_url, const fs::path& data_dir, bool managed) {
    logging::info(kLog, "[assistant] ensure_server_running: checking if server is alive");
    if (is_server_alive(base_url)) {
        logging::info(kLog, "[assistant] ensure_server_running: server already alive");
        return;
    }
    logging::info(kLog, "[assistant] ensure_server_running: server not alive, engine_managed_install={}", managed);
    auto program = find_ollama_binary(data_dir);
    if (!program) {
        logging::warn(kLog, "[assistant] ensure_server_running: no ollama binary found");
        throw AssistantError::not_installed();
    }
    // Only the private runtime gets the private model store; a program found on PATH keeps its own.
    const bool own = *program == runtime_program(data_dir);
    logging::info(kLog, "[assistant] starting ollama serve from {}", program->string());
    const auto env = server_environment(base_url, data_dir, managed && own);
    if (managed && own) logging::info(kLog, "[assistant] OLLAMA_MODELS={}", (data_dir / "models").string());
    try {
        platform::spawn_detached_program(*program, {"serve"}, env);
    } catch (const platform::PlatformError& e) {
        logging::warn(kLog, "[assistant] failed to spawn ollama serve: {}", e.what());
        throw AssistantError::server_not_running();
    }
    logging::info(kLog, "[assistant] ollama serve spawned");
    // Sixteen waits of 500 ms make the 8 s named in the log; the time spent in the probes comes on
    // top. A timeout does not stop the spawned process, so a later call may still find it alive.
    for (int attempt = 1; attempt <= 16; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (is_server_alive(base_url)) {
            logging::info(kLog, "[assistant] ollama server started (attempt {})", attempt);
            return;
        }
    }
    logging::warn(kLog, "[assistant] ollama serve did not start in time after 8s");
    throw AssistantError::server_not_running();
}

}  // namespace vantrel::ollama
