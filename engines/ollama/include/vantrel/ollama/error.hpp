#pragma once
// The one error of the assistant and its model-server engine. what() is the display text that
// reaches the front-end: "HTTP error: ...", "Ollama is not installed", "Model not available: ..."
// and so on; the texts are fixed because the writer sees them.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vantrel::ollama {

class AssistantError : public std::runtime_error {
public:
    enum class Kind {
        Http,               // "HTTP error: {}"
        Io,                 // "IO error: {}"
        Database,           // "Database error: {}"
        Json,               // "JSON error: {}"
        NotInstalled,       // "Ollama is not installed"
        ServerNotRunning,   // "Ollama server is not running"
        InstallFailed,      // "Ollama install failed: {}"
        ModelNotAvailable,  // "Model not available: {}"
        Cancelled,          // "Request cancelled"
        ContextTooLarge,    // "Context too large"
        EmbeddingMismatch,  // "Embedding model mismatch: ..."
        Internal,           // "Internal error: {}"
    };

    AssistantError(Kind kind, std::string display) : std::runtime_error(std::move(display)), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

    static AssistantError http(const std::string& m) { return {Kind::Http, "HTTP error: " + m}; }
    static AssistantError io(const std::string& m) { return {Kind::Io, "IO error: " + m}; }
    static AssistantError database(const std::string& m) { return {Kind::Database, "Database error: " + m}; }
    static AssistantError json(const std::string& m) { return {Kind::Json, "JSON error: " + m}; }
    static AssistantError not_installed() { return {Kind::NotInstalled, "Ollama is not installed"}; }
    static AssistantError server_not_running() { return {Kind::ServerNotRunning, "Ollama server is not running"}; }
    static AssistantError install_failed(const std::string& m) { return {Kind::InstallFailed, "Ollama install failed: " + m}; }
    static AssistantError model_not_available(const std::string& id) {
        return {Kind::ModelNotAvailable, "Model not available: " + id};
    }
    static AssistantError cancelled() { return {Kind::Cancelled, "Request cancelled"}; }
    static AssistantError context_too_large() { return {Kind::ContextTooLarge, "Context too large"}; }
    static AssistantError embedding_mismatch(const std::string& index_model, std::uint64_t index_dims,
                                             const std::string& configured_model);
    static AssistantError internal(const std::string& m) { return {Kind::Internal, "Internal error: " + m}; }

private:
    Kind kind_;
};

}  // namespace vantrel::ollama
