#pragma once
// Putting the assistant in working order: the private runtime when no server program is found,
// the server, the chat model and the embedding model, then assistant.version.json. Every stage is
// stored and reported as a status; a failure is stored and reported as an "error" status.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/assistant/engine_state.hpp"

namespace vantrel::assistant {

/// The provisioned state recorded in assistant.version.json.
struct VersionFile {
    std::string model_id;
    std::uint32_t schema_version = 1;
    bool ollama_managed = false;
};

/// Reads the file's bytes: all three keys required, other keys ignored, a duplicate key or
/// trailing text is an error. Throws AssistantError (Json).
VersionFile read_assistant_version_file(std::string_view bytes);
/// The file's text: two-space indent, keys in the order above, no final newline.
std::string assistant_version_file_text(const VersionFile& v);

/// The whole run, blocking. `previous_chat_model`: the chat model before the command that started
/// the run changed it; a failed or cancelled chat-model pull puts it back. Two runs take turns on
/// the backend lock.
void provision(const AssistantEngineState& engine, const StatusEmitter& emit,
               const std::optional<std::string>& previous_chat_model = std::nullopt);

/// Forgets the provisioned state: removes assistant.version.json from the engine's data folder
/// (a missing file is no error), then stores "not installed" as the status (nothing is emitted).
/// Throws AssistantError (Io, the system's text) when the file cannot be removed; the status then
/// stays.
void uninstall_assistant(const AssistantEngineState& engine);

/// Where start-up finds its inputs.
struct StartupInputs {
    std::filesystem::path app_data_dir;
    std::optional<std::string> host_override;           // VANTREL_OLLAMA_HOST
    std::optional<std::string> download_base_override;  // VANTREL_OLLAMA_DOWNLOAD_BASE
    std::optional<std::string> sha256_override;         // VANTREL_OLLAMA_SHA256
    std::optional<std::string> chat_model_setting;      // assistant.chatModel
    std::optional<std::string> embedding_model_setting; // assistant.embeddingModel
};

/// Whether a model server can serve this configuration: one answers at its address, or a program
/// to start one is on this machine; when neither, whether this build can install its own (the
/// runtime archive has a location and a pinned digest).
struct ModelServerFacts {
    bool present = false;
    bool installable = false;
};
ModelServerFacts model_server_facts(const EngineConfig& config);

/// Start-up: the data folder, the server address, the probe of the program and the private
/// runtime, the first stored status and the models named in the settings. Starts nothing and
/// contacts nothing.
void configure_assistant(const AssistantEngineState& engine, const StartupInputs& in);

}  // namespace vantrel::assistant
