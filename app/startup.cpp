#include "startup.hpp"

#include <csignal>
#include <cstdlib>
#include <cstdio>

#include "commands/backup_ops.hpp"
#include "commands/window_host.hpp"
#include "exit_cleanup.hpp"
#include "agent/tools.hpp"
#include "vantrel/agent_host/endpoint.hpp"
#include "vantrel/assistant/provision.hpp"
#include "vantrel/assistant/router.hpp"
#include "vantrel/command_api/settings.hpp"
#include "vantrel/command_api/audio_state.hpp"
#include "vantrel/command_api/cloud_sync_hooks.hpp"
#include "vantrel/command_api/document_ops.hpp"
#include "vantrel/command_api/languagetool_state.hpp"
#include "vantrel/command_api/language_pack_state.hpp"
#include "vantrel/command_api/search_state.hpp"
#include "vantrel/command_api/spellcheck_state.hpp"
#include "vantrel/db_index/sqlite.hpp"
#include "vantrel/document_revision/identity.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/memory.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/process.hpp"
#include "vantrel/spellcheck/resources.hpp"

namespace vantrel::app {

std::unique_ptr<Application> make_application(const std::filesystem::path& app_data_dir) {
    db_index::configure_engine();
    // Saves, searches and renderings allocate and free large buffers all the time.
    platform::keep_freed_memory();
    auto app = std::make_unique<Application>();
    app->context = std::make_unique<command_api::AppContext>(app_data_dir);
    app->dispatcher = std::make_unique<Dispatcher>(*app->context, build_command_table());
    // Agents' calls on the open project pass the change gate to the same operations as the window's.
    agent::install_agent_tools();
    return app;
}

namespace {

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

void init_assistant(command_api::AppContext& ctx) {
    assistant::StartupInputs in;
    in.app_data_dir = ctx.app_data_dir;
    in.host_override = env_value("VANTREL_OLLAMA_HOST");
    in.download_base_override = env_value("VANTREL_OLLAMA_DOWNLOAD_BASE");
    in.sha256_override = env_value("VANTREL_OLLAMA_SHA256");
    in.chat_model_setting = command_api::settings_get_string(ctx, "assistant.chatModel");
    in.embedding_model_setting = command_api::settings_get_string(ctx, "assistant.embeddingModel");
    assistant::configure_assistant(ctx.states.assistant, in);
    // The mascot window never resumes an old guided flow.
    command_api::AppContext* app = &ctx;
    set_mascot_open_hook(ctx, [app] { app->states.assistant_router.forget("mascot"); });
}

}  // namespace

std::unique_ptr<Application> start_application(const StartOptions& options) {
    // A closed standard output (or a peer that hung up) must fail the write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Descriptors: whatever the desktop's default soft limit, the process may use what the system allows.
    platform::raise_open_file_limit();
    logging::LoggingOptions log_options;
    log_options.console = options.console_to_stderr ? stderr : stdout;
    auto log_dir = logging::init_logging(log_options);
    logging::prune_old_logs(log_dir);
    std::filesystem::path data = platform::app_data_dir();
    std::error_code ec;
    std::filesystem::create_directories(data, ec);
    // Before any project opens: every saved document advances this installation's counter.
    document_revision::init_installer_id(data);
    auto app = make_application(data);
    // Grammar checking: the LanguageTool folder and whether it is installed (nothing starts here).
    command_api::init_languagetool(*app->context);
    command_api::AppContext* context = app->context.get();
    set_exit_stop(*context, ExitStop::LanguageTool, [context] { command_api::shutdown_languagetool(*context); });
    // Spell checking: downloaded dictionaries, the dictionaries that ship with the application, the catalog.
    command_api::configure_spellcheck(app->context->states.spellcheck, data,
                                       spellcheck::application_resource_dir());
    // The language packs: each engine's folder, loading the packs installed there.
    command_api::configure_language_packs(app->context->states.language_packs,
                                          ec ? std::nullopt : std::optional<std::filesystem::path>(data));
    // The automatic backups: one check a minute for the life of the process.
    commands::spawn_backup_scheduler(*app->context);
    // Cloud sync: the rclone engine's folder, the saved connection, the daemon when it is installed.
    command_api::init_cloud_sync(*app->context);
    // Outside agents: the loopback endpoint, when the bridge is installed and the module is on. The
    // exit waits, within its bound, for the requests still in progress.
    agent_host::start_mcp_endpoint(*app->context);
    set_exit_stop(*context, ExitStop::McpEndpoint, [context] { agent_host::stop_mcp_endpoint(*context, true); });
    // The assistant: its folder, the server address, the probe of the model-server program and the
    // models named in the settings. Nothing is started or downloaded here.
    init_assistant(*app->context);
    // Ambient sounds: the bundle folder and whether a current bundle is in it (nothing created).
    app->context->states.focus_noise.engine->set_data_dir(data / "ambient-sounds");
    return app;
}

void finish_application(Application& app) {
    // No agent reaches the project once the exit has begun; the endpoint file goes with it.
    agent_host::stop_mcp_endpoint(*app.context);
    command_api::finish_auto_snapshots(app.context->states.snapshot);
    try {
        auto index = command_api::lock_index_ignoring_poison(app.context->states.search);
        // The process ends without tearing down: the index is closed here, its log cut short.
        command_api::close_held_index(app.context->states.search, index);
    } catch (const std::exception& e) {
        logging::warn("vantrel_app_lib", "exit: index rows still pending could not be written: {}", e.what());
    }
}

}  // namespace vantrel::app
