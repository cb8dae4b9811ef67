/*
 * Sets up the local model server and its models, and restores what is known about them at startup.
 * provision copies the engine's config into the locked backend, finds or installs a server, starts
 * it, pulls the missing models and finally writes a version file. configure_assistant reads that
 * file back on a later start, probes for a binary and applies the models named in the settings.
 * Progress and failures travel as statuses that are stored in the engine and emitted to the
 * listener.
 */
#include "vantrel/assistant/provision.hpp"

#include <fstream>
#include <sstream>

#include "vantrel/assistant/catalog.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/ollama/client.hpp"
#include "vantrel/ollama/error.hpp"
#include "vantrel/ollama/runtime.hpp"
#include "vantrel/ollama/server.hpp"
#include "vantrel/platform/json.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace fs = std::filesystem;

namespace vantrel::assistant {

using ollama::AssistantError;

namespace {

constexpr const char* kProvisionLog = "assistant_engine";

std::optional<std::string> read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Progress of one transfer, thinned: the first and the last report always go out, the ones
// between at most every 100 ms.
class Thinned {
public:
    explicit Thinned(std::function<void(const AssistantStatus&)> report) : report_(std::move(report)) {}
    // Keeps the newest figures and sends them when enough time has passed since the last send.
    // With calls at 0, 40 and 120 ms, the first and third go out, and the second is overwritten by
    // the third.
    void operator()(std::uint64_t done, std::optional<std::uint64_t> total, bool last = false) {
        const auto now = std::chrono::steady_clock::now();
        done_ = done;
        total_ = total;
        pending_ = true;
        if (first_ || last || now - sent_ >= std::chrono::milliseconds(100)) flush(now);
    }
    // Sends figures still held back by the time limit, so the listener sees the true end of the
    // transfer; does nothing when they already went out.
    void finish() {
        if (pending_) flush(std::chrono::steady_clock::now());
    }

private:
    void flush(std::chrono::steady_clock::time_point now) {
        report_(AssistantStatus::downloading(done_, total_));
        pending_ = false;
        first_ = false;
        sent_ = now;
    }
    std::function<void(const AssistantStatus&)> report_;
    std::uint64_t done_ = 0;
    std::optional<std::uint64_t> total_;
    bool pending_ = false;
    bool first_ = true;
    std::chrono::steady_clock::time_point sent_{};
};

// Runs under the backend lock that provision holds. The model names come from backend.config,
// which provision fills beforehand, while the address and folder come from cfg. Throws when the
// chat model's download fails or is cancelled.
void pull_models(const AssistantEngineState& engine, OllamaBackend& backend, const EngineConfig& cfg,
                 const std::function<void(const AssistantStatus&)>& report,
                 const std::optional<std::string>& previous_chat_model) {
    ollama::ensure_server_running(cfg.base_url, cfg.data_dir, backend.ollama_managed);
    const std::string chat = backend.config.chat_model;
    if (ollama::has_model(cfg.base_url, chat)) {
        logging::info(kProvisionLog, "[assistant] model {} already present", chat);
        backend.status = AssistantStatus::ready();
        report(AssistantStatus::ready());
        return;
    }
    logging::info(kProvisionLog, "[assistant] pulling model {}", chat);
    report(AssistantStatus::downloading(0, std::nullopt));
    bool pulled = false;
    try {
        Thinned progress(report);
        // The cancel check reads an atomic flag, so another thread can stop the download without
        // the backend lock, which is held here throughout.
        pulled = ollama::pull_model(
            cfg.base_url, chat, [&](const ollama::PullProgress& p) { progress(p.completed, p.total); },
            [&] { return engine.pull_cancel().load(); });
        progress.finish();
    } catch (const AssistantError&) {
        // Puts the engine's config back to the previous chat model, so it does not go on naming
        // one whose download failed; without a previous one the name stays.
        if (previous_chat_model) engine.set_chat_model(*previous_chat_model);
        throw;
    }
    if (!pulled) {
        logging::info(kProvisionLog, "[assistant] pull cancelled by user");
        if (previous_chat_model) engine.set_chat_model(*previous_chat_model);
        // This status is short-lived: the throw below reaches provision, which stores an error
        // status in its place.
        backend.status = AssistantStatus::server_down();
        report(AssistantStatus::server_down());
        throw AssistantError::internal("Download cancelled");
    }
    backend.status = AssistantStatus::ready();
    report(AssistantStatus::ready());
    logging::info(kProvisionLog, "[assistant] model {} ready", chat);

    const std::string embedding = backend.config.embedding_model;
    if (embedding == chat) return;
    if (ollama::has_model(cfg.base_url, embedding)) {
        logging::info(kProvisionLog, "[assistant] embedding model {} already present", embedding);
        return;
    }
    logging::info(kProvisionLog, "[assistant] pulling embedding model {}", embedding);
    report(AssistantStatus::downloading(0, std::nullopt));
    Thinned progress(report);
    // Unlike the chat model's download, this one leaves the engine's model names alone on failure.
    // The error passes to provision, which stores it as the status and writes no version file.
    ollama::pull_model(cfg.base_url, embedding, [&](const ollama::PullProgress& p) { progress(p.completed, p.total); });
    progress.finish();
    logging::info(kProvisionLog, "[assistant] embedding model {} ready", embedding);
}

void provision_ollama(const AssistantEngineState& engine, OllamaBackend& backend, const EngineConfig& cfg,
                      const std::function<void(const AssistantStatus&)>& report,
                      const std::optional<std::string>& previous_chat_model) {
    report(AssistantStatus::not_installed());
    // The version file and the program must both be there; either one alone does not count as a
    // private runtime.
    const bool own_runtime = ollama::read_ollama_version_file(cfg.data_dir) &&
                             fs::exists(ollama::runtime_program(cfg.data_dir));
    // A server already answering is used as it is: nothing to download.
    const bool present = ollama::is_server_alive(cfg.base_url) || ollama::find_ollama_binary(cfg.data_dir).has_value();
    if (present) {
        if (own_runtime) backend.ollama_managed = true;
    } else {
        report(AssistantStatus::needs_install());
        Thinned progress(report);
        ollama::install_private_runtime(cfg.data_dir, cfg.runtime, [&](const ollama::TransferProgress& p) {
            progress(p.downloaded, p.total);
        });
        progress.finish();
        backend.ollama_managed = true;
    }
    ollama::ensure_server_running(cfg.base_url, cfg.data_dir, backend.ollama_managed);
    report(AssistantStatus::server_down());
    pull_models(engine, backend, cfg, report, previous_chat_model);
}

}  // namespace

// Broken JSON, a missing key and a wrong type such as a text schema_version surface as one
// AssistantError, so callers need to catch a single type.
VersionFile read_assistant_version_file(std::string_view bytes) {
    try {
        auto j = platform::parse_json_strict(bytes);
        VersionFile v;
        v.model_id = j.at("model_id").get<std::string>();
        v.schema_version = j.at("schema_version").get<std::uint32_t>();
        v.ollama_managed = j.at("ollama_managed").get<bool>();
        return v;
    } catch (const std::exception& e) {
        throw AssistantError::json(e.what());
    }
}

std::string assistant_version_file_text(const VersionFile& v) {
    nlohmann::ordered_json j;
    j["model_id"] = v.model_id;
    j["schema_version"] = v.schema_version;
    j["ollama_managed"] = v.ollama_managed;
    return platform::to_pretty_json(j);
}

// Failures derived from std::exception do not leave this function; they end as an error status, so
// a caller learns the result from the status and not from a catch.
void provision(const AssistantEngineState& engine, const StatusEmitter& emit,
               const std::optional<std::string>& previous_chat_model) {
    // A cancel left over from an earlier run would stop the new download when the flag is first
    // checked.
    engine.pull_cancel().store(false);
    auto report = [&](const AssistantStatus& s) { engine.set_status(s, emit); };
    try {
        EngineConfig cfg = engine.config();
        std::error_code ec;
        fs::create_directories(cfg.data_dir, ec);
        if (ec) throw AssistantError::io(ec.message());
        report(AssistantStatus::not_installed());
        bool managed = false;
        {
            // Held through install, start and downloads, so other callers of lock_backend wait
            // that long. Statuses are emitted meanwhile, so a listener that waits for the backend
            // would deadlock.
            auto backend = engine.lock_backend();
            backend->config.chat_model = cfg.chat_model;
            backend->config.embedding_model = cfg.embedding_model;
            backend->config.data_dir = cfg.data_dir;
            provision_ollama(engine, *backend, cfg, report, previous_chat_model);
            managed = backend->ollama_managed;
        }
        // Written only after the steps above succeeded, because configure_assistant takes a
        // matching file as the sign that the model is ready.
        const std::string text = assistant_version_file_text(VersionFile{cfg.chat_model, 1, managed});
        try {
            util_io::atomic_write(cfg.data_dir / "assistant.version.json", text);
        } catch (const std::exception& e) {
            throw AssistantError::io(e.what());
        }
        engine.store_status(AssistantStatus::ready());
        if (emit) emit(AssistantStatus::ready());
        logging::info(kProvisionLog, "[assistant] provision complete, model {}", cfg.chat_model);
        if (emit) emit(AssistantStatus::ready());
    } catch (const AssistantError& e) {
        // Stored as well as reported, so install and pull are not refused for good afterwards.
        engine.set_status(AssistantStatus::error(e.what()), emit);
    } catch (const std::exception& e) {
        engine.set_status(AssistantStatus::error(AssistantError::internal(e.what()).what()), emit);
    }
}

// Forgets the setup rather than erasing it: the version file goes, while the runtime, the models
// and the index are left on disk.
void uninstall_assistant(const AssistantEngineState& engine) {
    const fs::path file = engine.data_dir() / "assistant.version.json";
    std::error_code ec;
    // A false result without an error code means the file vanished after the exists check, which
    // counts as removed.
    if (fs::exists(file, ec) && !fs::remove(file, ec) && ec) throw AssistantError::io(ec.message());
    engine.store_status(AssistantStatus::not_installed());
}

ModelServerFacts model_server_facts(const EngineConfig& config) {
    ModelServerFacts facts;
    // The binary lookup comes first, so the ping with its 800 ms limit runs only when no binary is
    // found.
    facts.present = ollama::find_ollama_binary(config.data_dir).has_value() ||
                    ollama::is_server_alive(config.base_url, std::chrono::milliseconds(800));
    // With nothing present, an install needs both the download address and its checksum; one of
    // them alone gives false.
    facts.installable = facts.present || (!config.runtime.url.empty() && !config.runtime.sha256.empty());
    return facts;
}

// Records the folder, address and runtime in the engine first, then probes the backend, reads the
// version file and applies the model settings. Bad overrides and unfit settings are logged and
// passed over, so startup goes on with the values it has.
void configure_assistant(const AssistantEngineState& engine, const StartupInputs& in) {
    const fs::path data_dir = in.app_data_dir / "assistant";
    std::string base_url = ollama::kDefaultBaseUrl;
    if (in.host_override) {
        if (auto b = ollama::loopback_base_url(*in.host_override))
            base_url = *b;
        else
            logging::warn(kProvisionLog, "[assistant] VANTREL_OLLAMA_HOST ignored: only http://127.0.0.1:<port> is accepted");
    }
    std::string warning;
    const auto runtime = ollama::runtime_with_overrides(in.download_base_override, in.sha256_override, &warning);
    if (!warning.empty()) logging::warn(kProvisionLog, "{}", warning);
    engine.configure(data_dir, base_url, runtime);

    // Tries the lock instead of waiting, since a running provision can hold it for a whole
    // download; the probe is then left out.
    if (auto backend = engine.try_lock_backend()) {
        (*backend)->config.data_dir = data_dir;
        (*backend)->config.base_url = base_url;
        const bool binary_present = ollama::find_ollama_binary(data_dir).has_value();
        const bool private_install =
            ollama::read_ollama_version_file(data_dir) && fs::exists(ollama::runtime_program(data_dir));
        logging::info(kProvisionLog, "[assistant] probe: binary_present={} private_install={} data_dir={}", binary_present,
                      private_install, data_dir.string());
        (*backend)->status = binary_present ? AssistantStatus::server_down() : AssistantStatus::needs_install();
        if (private_install) (*backend)->ollama_managed = true;
        logging::info(kProvisionLog, "[assistant] probe: state={} engine_managed_install={}", ollama::debug_form((*backend)->status),
                      (*backend)->ollama_managed);
        engine.store_status((*backend)->status);
        // The saved flag wins over the one the probe just set; a file that does not parse leaves
        // the probe's value.
        if (auto text = read_text(data_dir / "assistant.version.json")) {
            try {
                (*backend)->ollama_managed = read_assistant_version_file(*text).ollama_managed;
            } catch (const AssistantError&) {
            }
        }
    }
    // Sits outside the backend lock, so it also runs when the backend was busy. Without a matching
    // model id and schema version 1 the stored status stays as it was.
    if (auto text = read_text(data_dir / "assistant.version.json")) {
        try {
            auto v = read_assistant_version_file(*text);
            if (v.model_id == engine.config().chat_model && v.schema_version == 1) engine.store_status(AssistantStatus::ready());
        } catch (const AssistantError&) {
        }
    }
    if (in.chat_model_setting && !in.chat_model_setting->empty()) {
        const auto& id = *in.chat_model_setting;
        const auto* row = find_catalog_entry(id);
        // An id absent from the catalog is accepted, because no role is known for it. Only a
        // listed id with a different role is refused, so a catalog embedding model named here is
        // logged and dropped.
        if (row && row->role != "chat") {
            logging::warn(kProvisionLog, "[assistant] ignoring assistant.chatModel='{}' — role is {}, expected 'chat'", id, row->role);
        } else {
            logging::info(kProvisionLog, "[assistant] applying chat model from settings: {}", id);
            engine.set_chat_model(id);
        }
    }
    if (in.embedding_model_setting && !in.embedding_model_setting->empty()) {
        const auto& id = *in.embedding_model_setting;
        const auto* row = find_catalog_entry(id);
        if (row && row->role != "embedding") {
            logging::warn(kProvisionLog, "[assistant] ignoring assistant.embeddingModel='{}' — role is {}, expected 'embedding'", id,
                          row->role);
        } else {
            logging::info(kProvisionLog, "[assistant] applying embedding model from settings: {}", id);
            engine.set_embedding_model(id);
        }
    }
}

}  // namespace vantrel::assistant
