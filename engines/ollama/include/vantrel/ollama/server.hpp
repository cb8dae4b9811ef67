#pragma once
// Finding the model-server program and making sure a server answers on the loopback address.
// The server the engine starts is never stopped by the application: it runs in a session of its
// own and outlives it, and the next start finds it answering.
#include <filesystem>
#include <optional>
#include <string>

namespace vantrel::ollama {

/// The address every request goes to unless the tests name another.
inline constexpr const char* kDefaultBaseUrl = "http://127.0.0.1:11434";

/// Accepts only "http://127.0.0.1:<port>" (no trailing path); none for anything else.
std::optional<std::string> loopback_base_url(const std::string& value);
/// "127.0.0.1:<port>" of a base address accepted by loopback_base_url.
std::string host_port(const std::string& base_url);

/// The runtime folder under the assistant data folder, and the program inside it.
std::filesystem::path runtime_dir(const std::filesystem::path& data_dir);
std::filesystem::path runtime_program(const std::filesystem::path& data_dir);

/// An executable "ollama" in the absolute folders of `path_value` (":"-separated; "~" at the start
/// of an entry is `home`; relative and empty entries are skipped, so the current folder never
/// counts).
std::optional<std::filesystem::path> find_on_path(const std::string& path_value, const std::string& home);
/// runtime/bin/ollama when it exists, else the program on $PATH, else none.
std::optional<std::filesystem::path> find_ollama_binary(const std::filesystem::path& data_dir);

/// The environment the server is started with: the application's own, with OLLAMA_HOST set to the
/// loopback address, OLLAMA_ORIGINS removed (no web page may call it) and, for the private runtime
/// (`managed`), OLLAMA_MODELS in the data folder and runtime/bin first on PATH.
std::vector<std::string> server_environment(const std::string& base_url, const std::filesystem::path& data_dir,
                                            bool managed);

/// Succeeds at once when a server answers at `base_url`. Otherwise starts `ollama serve` from the
/// program found for `data_dir` and waits (16 checks, 500 ms apart) for it to answer. Throws
/// AssistantError: NotInstalled when no program is found, ServerNotRunning when it cannot be
/// started or does not answer in time. Safe from several threads (callers serialise starts).
void ensure_server_running(const std::string& base_url, const std::filesystem::path& data_dir, bool managed);

}  // namespace vantrel::ollama
