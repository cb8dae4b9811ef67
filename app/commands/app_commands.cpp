// Commands of the application itself: its version, front-end log lines, the log folder and the
// ready broadcast.
#include <filesystem>

#include "commands/commands.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/error.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/process.hpp"

namespace vantrel::app::commands {
using command_api::Invocation;
using nlohmann::ordered_json;

namespace {

ordered_json get_app_version(Invocation&) { return command_api::kAppVersion; }

ordered_json log_event(Invocation& inv) {
    auto level_text = inv.arg<std::string>("level");
    auto target = inv.arg<std::string>("target");
    auto message = inv.arg<std::string>("message");
    // Info is also the fallback: a level word other than "error" or "warn", such as "debug", is
    // logged as info and not refused.
    logging::Level level = logging::Level::Info;
    if (level_text == "error")
        level = logging::Level::Error;
    else if (level_text == "warn")
        level = logging::Level::Warn;
    // The prefix marks lines that came from the window: a target of "editor" is logged as
    // "frontend::editor".
    logging::write(level, "frontend", message, {{"target", "frontend::" + target}});
    return nullptr;
}

// Both platform errors become command errors with a wording of their own, so a folder that could
// not be resolved can be told from one that could not be opened.
ordered_json reveal_log_dir(Invocation&) {
    std::filesystem::path dir;
    try {
        dir = platform::app_log_dir();
    } catch (const platform::PlatformError& e) {
        throw command_api::internal_error(std::string("could not resolve log dir: ") + e.detail());
    }
    std::error_code ec;
    // The overload with an error code does not throw, and opening the folder is tried whatever the
    // code says.
    std::filesystem::create_directories(dir, ec);
    try {
        platform::spawn_detached("xdg-open", {dir.string()});
    } catch (const platform::PlatformError& e) {
        throw command_api::internal_error(std::string("could not open log dir: ") + e.detail());
    }
    return nullptr;
}

ordered_json app_ready(Invocation& inv) {
    // Sent straight to the windows: no resource notice.
    if (!inv.ctx().events.broadcast("app_ready", nullptr))
        throw command_api::internal_error("could not emit app_ready");
    return nullptr;
}

}  // namespace

// The version is a constant, so it is answered inline; the others touch files, processes or
// windows and run as tasks.
void register_app_commands(CommandTable& t) {
    t.add("get_app_version", Arm::Inline, get_app_version);
    t.add("log_event", Arm::Spawned, log_event);
    t.add("reveal_log_dir", Arm::Spawned, reveal_log_dir);
    t.add("app_ready", Arm::Spawned, app_ready);
}

}  // namespace vantrel::app::commands
