// The project import commands: detecting what a source would bring, and importing it as a new
// project that then opens. Both run as spawned tasks; the parse, the writing of the project and
// its index build happen there, and the open phase follows on the same task once the new index
// is closed.
#include <atomic>
#include <exception>

#include "commands/commands.hpp"
#include "vantrel/command_api/project_ops.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/project_import/import_task.hpp"
#include "vantrel/project_import/project_import.hpp"

namespace vantrel::app::commands {
using command_api::Invocation;
using nlohmann::ordered_json;
namespace pi = project_import;

namespace {

std::atomic<std::uint64_t> g_task_ids{0};

// Runs a blocking body; an unexpected failure escaping it is described the way a failed task is
// ("task <id> panicked with message \"…\"") and answered with kind "io" by the callers.
struct TaskFailure {
    std::string description;
};

template <class F>
auto run_task(F body) {
    const std::uint64_t id = ++g_task_ids;
    try {
        return body();
    } catch (const pi::ImportError&) {
        throw;
    } catch (const pi::DestinationRefused&) {
        throw;
    } catch (const std::exception& e) {
        throw TaskFailure{"task " + std::to_string(id) + " panicked with message \"" + e.what() + "\""};
    } catch (...) {
        throw TaskFailure{"task " + std::to_string(id) + " panicked"};
    }
}

ordered_json import_detect_cmd(Invocation& inv) {
    auto source = inv.arg<std::string>("sourcePath");
    auto format = pi::detect_import_format(source);
    if (!format) throw command_api::invalid_input_error("unsupported file format");
    pi::ImportedProject parsed;
    try {
        parsed = run_task([&] { return pi::parse_import_source(source); });
    } catch (const TaskFailure& f) {
        throw command_api::command_error_io(f.description);
    } catch (const pi::ImportError& e) {
        throw command_api::invalid_input_error(e.what());
    }
    ordered_json out = ordered_json::object();
    out["format"] = pi::import_format_name(*format);
    out["suggestedName"] = parsed.name;
    out["nodeCount"] = pi::count_import_nodes(parsed.nodes);
    return out;
}

ordered_json import_project_cmd(Invocation& inv) {
    auto source = inv.arg<std::string>("sourcePath");
    auto dest = inv.arg<std::string>("destPath");
    auto name = inv.arg<std::string>("name");
    auto language = inv.opt<std::string>("language");
    logging::info(pi::kImportLogTarget, "import start: source={} dest={}", source, dest);
    std::string root;
    pi::LeftOut left_out;
    try {
        root = run_task([&] { return pi::run_import_task(source, dest, name, language, &left_out); });
    } catch (const TaskFailure& f) {
        logging::error(pi::kImportLogTarget, "import task join failed: {}", f.description);
        throw command_api::command_error_io(f.description);
    } catch (const std::exception& e) {  // ImportError or DestinationRefused: nothing else escapes run_task
        logging::error(pi::kImportLogTarget, "import failed: {}", e.what());
        throw command_api::invalid_input_error(e.what());
    }
    // Open phase: cache folder and legacy-index move, open, file-access scope for exactly this
    // folder, activation. No cloud sync starts for the new project.
    command_api::OpenedProjectDto dto = command_api::open_imported_project_op(inv.ctx(), root);
    logging::info(pi::kImportLogTarget, "import done: project={} root={}", dto.name, dto.root);
    ordered_json out = command_api::to_json(dto);
    // What the source held that the new project does not, by kind: {"unsupported image": 2}.
    out["leftOut"] = ordered_json::object();
    for (const auto& [kind, count] : left_out) out["leftOut"][kind] = count;
    return out;
}

}  // namespace

void register_import_commands(CommandTable& t) {
    t.add("import_detect_cmd", Arm::Spawned, import_detect_cmd);
    t.add("import_project_cmd", Arm::Spawned, import_project_cmd);
}

}  // namespace vantrel::app::commands
