/*
 * Holds the assistant's shared state behind one pointer, which is why const methods can change it.
 * One mutex guards the status and config for short copies in and out; a second guards the model
 * server backend and can stay held for a whole download. Provisioning stores statuses while it
 * holds the backend, so code must not wait for the backend while holding the engine mutex.
 */
#include "vantrel/assistant/engine_state.hpp"

namespace vantrel::assistant {

struct AssistantEngineState::Shared {
    mutable std::mutex engine_mu;
    AssistantStatus status;
    EngineConfig config;
    mutable std::mutex backend_mu;
    OllamaBackend backend;
    std::atomic<bool> pull_cancel{false};
    std::atomic<bool> indexing{false};
};

AssistantEngineState::AssistantEngineState() : s_(std::make_shared<Shared>()) {}

AssistantStatus AssistantEngineState::status() const {
    std::lock_guard lk(s_->engine_mu);
    return s_->status;
}
EngineConfig AssistantEngineState::config() const {
    std::lock_guard lk(s_->engine_mu);
    return s_->config;
}
std::filesystem::path AssistantEngineState::data_dir() const {
    std::lock_guard lk(s_->engine_mu);
    return s_->config.data_dir;
}
void AssistantEngineState::store_status(const AssistantStatus& st) const {
    std::lock_guard lk(s_->engine_mu);
    s_->status = st;
}
// Stores before emitting, with the engine mutex already released, so a listener can call status()
// and read the new value without a deadlock.
void AssistantEngineState::set_status(const AssistantStatus& st, const StatusEmitter& emit) const {
    store_status(st);
    if (emit) emit(st);
}
void AssistantEngineState::set_chat_model(const std::string& id) const {
    std::lock_guard lk(s_->engine_mu);
    s_->config.chat_model = id;
}
void AssistantEngineState::set_embedding_model(const std::string& id) const {
    std::lock_guard lk(s_->engine_mu);
    s_->config.embedding_model = id;
}
void AssistantEngineState::configure(const std::filesystem::path& data_dir, const std::string& base_url,
                                     const ollama::RuntimeDescriptor& runtime) const {
    std::lock_guard lk(s_->engine_mu);
    s_->config.data_dir = data_dir;
    s_->config.base_url = base_url;
    s_->config.runtime = runtime;
}
// The handle takes over the lock together with a plain pointer into the shared state, so it must
// not outlive that state.
AssistantEngineState::Backend AssistantEngineState::lock_backend() const {
    return Backend(std::unique_lock(s_->backend_mu), &s_->backend);
}
std::optional<AssistantEngineState::Backend> AssistantEngineState::try_lock_backend() const {
    std::unique_lock l(s_->backend_mu, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Backend(std::move(l), &s_->backend);
}
std::atomic<bool>& AssistantEngineState::pull_cancel() const { return s_->pull_cancel; }
std::atomic<bool>& AssistantEngineState::indexing() const { return s_->indexing; }

}  // namespace vantrel::assistant
