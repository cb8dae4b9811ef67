#pragma once
// The assistant's shared engine record: the status the front-end sees, the configuration every
// operation copies, the model-server backend (held across whole exchanges with the server), and
// the pull-cancel and indexing flags. Copies share one record; every member is safe from several
// threads. Code holding the backend lock may take the engine lock, never the reverse.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vantrel/ollama/runtime.hpp"
#include "vantrel/ollama/server.hpp"
#include "vantrel/ollama/status.hpp"

namespace vantrel::assistant {

using ollama::AssistantStatus;

inline constexpr const char* kDefaultChatModel = "qwen3:1.7b";
inline constexpr const char* kDefaultEmbeddingModel = "nomic-embed-text";

struct EngineConfig {
    std::filesystem::path data_dir = "__unconfigured__";
    std::string chat_model = kDefaultChatModel;
    std::string embedding_model = kDefaultEmbeddingModel;
    /// The server every request goes to: http://127.0.0.1:<port>.
    std::string base_url = ollama::kDefaultBaseUrl;
    std::uint32_t num_ctx = 4096;
    /// The runtime archive provisioning downloads.
    ollama::RuntimeDescriptor runtime = ollama::pinned_runtime();
};

/// The backend's own view, guarded by the backend lock.
struct OllamaBackend {
    AssistantStatus status;
    EngineConfig config;
    bool ollama_managed = false;  // the runtime in the data folder is the private one
};

/// Reports a status to the front-end (the "assistant_status" event).
using StatusEmitter = std::function<void(const AssistantStatus&)>;

class AssistantEngineState {
public:
    AssistantEngineState();

    /// Copies under the engine lock.
    AssistantStatus status() const;
    EngineConfig config() const;
    std::filesystem::path data_dir() const;
    /// Replaces the stored status; emits nothing.
    void store_status(const AssistantStatus& s) const;
    /// Stores, then emits (after the lock is released).
    void set_status(const AssistantStatus& s, const StatusEmitter& emit) const;
    void set_chat_model(const std::string& id) const;
    void set_embedding_model(const std::string& id) const;
    /// Start-up: the data folder, the server address and the runtime descriptor.
    void configure(const std::filesystem::path& data_dir, const std::string& base_url,
                   const ollama::RuntimeDescriptor& runtime) const;

    /// The backend, under its lock for the guard's life.
    class Backend {
    public:
        OllamaBackend& operator*() { return *b_; }
        OllamaBackend* operator->() { return b_; }

    private:
        friend class AssistantEngineState;
        Backend(std::unique_lock<std::mutex> l, OllamaBackend* b) : lock_(std::move(l)), b_(b) {}
        std::unique_lock<std::mutex> lock_;
        OllamaBackend* b_;
    };
    Backend lock_backend() const;
    /// The backend when its lock is free at once; none otherwise.
    std::optional<Backend> try_lock_backend() const;

    std::atomic<bool>& pull_cancel() const;
    std::atomic<bool>& indexing() const;

private:
    struct Shared;
    std::shared_ptr<Shared> s_;
};

}  // namespace vantrel::assistant
