// Commands of the assistant: status, catalog and information, the model server's models, install,
// uninstall, pulls and cancels, indexing and the chat. Long work runs in the background and
// reports through "assistant_status"; the chat streams the model's answer as
// "assistant_chat_chunk" events while it is written.
#include <fstream>

#include "commands/commands.hpp"
#include "vantrel/assistant/catalog.hpp"
#include "vantrel/assistant/chat.hpp"
#include "vantrel/assistant/engine_state.hpp"
#include "vantrel/assistant/indexing.hpp"
#include "vantrel/assistant/provision.hpp"
#include "vantrel/assistant/rag.hpp"
#include "vantrel/assistant/router.hpp"
#include "vantrel/command_api/binder_state.hpp"
#include "vantrel/command_api/events.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/ollama/client.hpp"
#include "vantrel/ollama/error.hpp"

namespace vantrel::app::commands {
using command_api::Invocation;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace asst = assistant;
using ollama::AssistantStatus;

namespace {

constexpr const char* kLog = "command_api::assistant_ops";

asst::AssistantEngineState& assistant_engine_of(Invocation& inv) { return inv.ctx().states.assistant; }
asst::AssistantRouterState& router_of(Invocation& inv) { return inv.ctx().states.assistant_router; }

// The returned function holds a plain pointer to the context and is copied into background tasks,
// so the context must outlive those tasks.
asst::StatusEmitter emitter(command_api::AppContext* app) {
    return [app](const AssistantStatus& s) { command_api::emit_event(*app, "assistant_status", ollama::to_json(s)); };
}

// The status; outside a download or an indexing run it says "server": "missing" when no model
// server answers and none can be started here, with "installable": false and the "reason" when
// this build cannot install one either.
ordered_json get_status(Invocation& inv) {
    auto& engine = assistant_engine_of(inv);
    const AssistantStatus status = engine.status();
    ordered_json j = ollama::to_json(status);
    // Leaves before the model server facts are gathered, so during a download or an indexing run
    // the plain status is the whole answer.
    if (status.kind == AssistantStatus::Kind::Downloading || status.kind == AssistantStatus::Kind::Indexing) return j;
    const asst::ModelServerFacts facts = asst::model_server_facts(engine.config());
    if (!facts.present) j["server"] = "missing";
    if (!facts.installable) {
        j["installable"] = false;
        j["reason"] = "not_pinned";
    }
    return j;
}
ordered_json model_info(Invocation&) { return asst::model_info_json(); }
ordered_json model_catalog(Invocation&) { return asst::catalog_json(); }
ordered_json device_info(Invocation&) { return asst::device_info_json(); }

// Only raises a flag and does not wait, so a pull may still be running for a while after this has
// returned.
ordered_json cancel_pull(Invocation& inv) {
    assistant_engine_of(inv).pull_cancel().store(true);
    return nullptr;
}

ordered_json list_local_models(Invocation& inv) {
    auto& engine = assistant_engine_of(inv);
    // The guard is not used by name but must stay in scope: it holds the backend until the model
    // server has answered. delete_model does the same.
    auto backend = engine.lock_backend();
    ordered_json out = ordered_json::array();
    for (const auto& n : ollama::list_models(engine.config().base_url)) out.push_back(n);
    return out;
}

ordered_json delete_model(Invocation& inv) {
    const auto id = inv.arg<std::string>("modelId");
    auto& engine = assistant_engine_of(inv);
    auto backend = engine.lock_backend();
    ollama::delete_model(engine.config().base_url, id);
    return nullptr;
}

// Starts the provisioning in the background and returns at once. The task gets its own copy of the
// engine state and captures nothing of inv, which may be gone before it ends. previous_chat_model
// is empty for a plain install and holds the replaced model for a pull.
void spawn_provision(Invocation& inv, std::optional<std::string> previous_chat_model) {
    asst::AssistantEngineState engine = assistant_engine_of(inv);
    auto emit = emitter(&inv.ctx());
    command_api::host_spawn([engine, emit, previous_chat_model] { asst::provision(engine, emit, previous_chat_model); });
}

ordered_json install(Invocation& inv) {
    using K = AssistantStatus::Kind;
    const auto k = assistant_engine_of(inv).status().kind;
    // Nothing is started while work is running or when the engine is ready; the other states, a
    // failed one included, lead to a new provisioning run.
    if (k == K::Downloading || k == K::Indexing || k == K::Ready) return nullptr;
    spawn_provision(inv, std::nullopt);
    return nullptr;
}

ordered_json pull_model(Invocation& inv) {
    const auto id = inv.arg<std::string>("modelId");
    auto& engine = assistant_engine_of(inv);
    // Must come before the model is set, or a second request would change the configured chat
    // model under the running download.
    if (engine.status().kind == AssistantStatus::Kind::Downloading) return nullptr;
    // A copy taken before set_chat_model overwrites the value: with "a" configured and "b"
    // requested, provision gets "a" as the previous model and finds "b" in the configuration.
    const std::string previous = engine.config().chat_model;
    engine.set_chat_model(id);
    spawn_provision(inv, previous);
    return nullptr;
}

ordered_json uninstall(Invocation& inv) {
    router_of(inv).clear();
    asst::uninstall_assistant(assistant_engine_of(inv));
    return nullptr;
}

ordered_json chunk_count(Invocation& inv) {
    auto store = asst::RagStore::open(assistant_engine_of(inv).data_dir());
    return store.chunk_count();
}

ordered_json index_project(Invocation& inv) {
    const bool full = inv.arg<bool>("fullReindex");
    auto& engine = assistant_engine_of(inv);
    using K = AssistantStatus::Kind;
    const auto k = engine.status().kind;
    // The state tests come before the indexing flag is raised, so their returns have no flag to
    // lower.
    if (k == K::NotInstalled || k == K::NeedsInstall || k == K::ServerDown) {
        logging::debug("vantrel_app::commands::assistant", "[assistant] index_project: engine not ready, skipping");
        return nullptr;
    }
    if (k == K::Downloading) {
        logging::debug("vantrel_app::commands::assistant", "[assistant] index_project: model pull in flight, skipping");
        return nullptr;
    }
    bool expected = false;
    // Changes the flag from false to true in one step, so of two calls arriving together only one
    // goes on. From here on, a return that starts no run has to lower the flag again.
    if (!engine.indexing().compare_exchange_strong(expected, true)) {
        logging::debug("vantrel_app::commands::assistant", "[assistant] index_project: already indexing, skipping");
        return nullptr;
    }
    std::optional<fs::path> root;
    try {
        // The root is copied out and the lock ends with this block, so the indexing does not hold
        // the project tree while it walks the folder.
        auto tree = command_api::lock_state(inv.ctx().states.binder.tree);
        if (*tree) root = (*tree)->root;
    } catch (...) {
        // Without this, a failed lock would leave the flag up, and later calls would skip as if a
        // run were still going.
        engine.indexing().store(false);
        throw;
    }
    if (!root) {
        // Without an open project there is nothing of the writer's to index: a full reindex would
        // otherwise walk the application's own data folder.
        logging::debug("vantrel_app::commands::assistant", "[assistant] index_project: no project open, skipping");
        engine.indexing().store(false);
        return nullptr;
    }
    logging::info("vantrel_app::commands::assistant", "[assistant] indexing project dir: {}", root->string());
    asst::AssistantEngineState shared = engine;
    auto emit = emitter(&inv.ctx());
    // The flag is still up when the command returns, as the run has only been started. The task
    // owns copies of the root and the engine state.
    command_api::host_spawn([shared, emit, r = *root, full] { asst::index_project(r, full, shared, emit); });
    return nullptr;
}

// Runs one turn of a conversation, kept apart by surface. take fetches the state, chat works on
// it, and put stores it under the same surface for the next turn. The answer is awaited here and
// not handed to host_spawn, so the command returns the whole reply even when its pieces were
// streamed before.
ordered_json chat(Invocation& inv) {
    const auto message = inv.arg<std::string>("message");
    const std::string surface = inv.opt<std::string>("surface").value_or("panel");
    // Only the length of the message is logged, so the writer's text stays out of the log.
    logging::info(kLog, "[assistant] assistant_chat surface={} message_len={}", surface, message.size());
    auto& router = router_of(inv);
    asst::ConversationState state = router.take(surface);
    command_api::AppContext* app = &inv.ctx();
    // surface is captured by reference, so this function must not be kept beyond the call.
    auto chunk_event = [app, &surface](const std::string& text, bool done) {
        ordered_json p = ordered_json::object();
        p["surface"] = surface;
        p["text"] = text;
        p["done"] = done;
        command_api::emit_event(*app, "assistant_chat_chunk", std::move(p));
    };
    bool streamed = false;
    asst::ChatReply reply = asst::chat(message, router, state, assistant_engine_of(inv), [&](const std::string& piece) {
        streamed = true;
        chunk_event(piece, false);
    });
    // Closes a stream that was opened: the pieces "Hel" and "lo" give two events with done false,
    // then an empty one with done true. A reply that came without pieces sends no event and
    // reaches the window only as the return value.
    if (streamed) chunk_event("", true);
    router.put(surface, std::move(state));
    logging::info(kLog, "[assistant] assistant_chat source={} response_len={} has_action={}", reply.source,
                  reply.text.size(), reply.action.has_value());
    return asst::to_json(reply);
}

}  // namespace

// The commands are spawned because several wait for the model server or the disk; a chat lasts as
// long as its answer takes.
void register_assistant_commands(CommandTable& t) {
    t.add("assistant_get_status", Arm::Spawned, get_status);
    t.add("assistant_model_info", Arm::Spawned, model_info);
    t.add("assistant_model_catalog", Arm::Spawned, model_catalog);
    t.add("assistant_device_info", Arm::Spawned, device_info);
    t.add("assistant_cancel_pull", Arm::Spawned, cancel_pull);
    t.add("assistant_list_local_models", Arm::Spawned, list_local_models);
    t.add("assistant_delete_model", Arm::Spawned, delete_model);
    t.add("assistant_pull_model", Arm::Spawned, pull_model);
    t.add("assistant_install", Arm::Spawned, install);
    t.add("assistant_uninstall", Arm::Spawned, uninstall);
    t.add("assistant_chat", Arm::Spawned, chat);
    t.add("assistant_index_project", Arm::Spawned, index_project);
    t.add("assistant_chunk_count", Arm::Spawned, chunk_count);
}

}  // namespace vantrel::app::commands
