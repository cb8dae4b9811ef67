// Commands that open, create and list projects, and the small start-up commands around them: the
// pending archive and the product tour's demo project. Opening and creating run on the calling
// thread (the shell gives every invoke its own thread, never the window's).
#include <algorithm>
#include <system_error>

#include "commands/commands.hpp"
#include "vantrel/command_api/project_ops.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/project_lifecycle/cache.hpp"
#include "vantrel/project_lifecycle/paths.hpp"

namespace vantrel::app::commands {
using command_api::Invocation;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

ordered_json open_project_cmd(Invocation& inv) {
    // The answer is whatever to_json makes of the result of open_project_op, so the shape the page
    // receives is decided there and not here.
    auto path = inv.arg<std::string>("path");
    return command_api::to_json(command_api::open_project_op(inv.ctx(), path));
}

ordered_json create_project_cmd(Invocation& inv) {
    auto path = inv.arg<std::string>("path");
    auto name = inv.arg<std::string>("name");
    // A missing language stays an empty optional and is handed on as such, so what a project
    // without a stated language gets is settled in create_project_op.
    auto language = inv.opt<std::string>("language");
    return command_api::to_json(command_api::create_project_op(inv.ctx(), path, name, language));
}

ordered_json list_device_projects_cmd(Invocation& inv) {
    const fs::path& data = inv.ctx().app_data_dir;
    // An empty data path is refused as an internal error before the listing starts, while a
    // listing that fails is reported as an io error carrying its own message. Both share the
    // "projects folder: " prefix.
    if (data.empty()) throw command_api::internal_error("projects folder: no application data folder");
    auto listed = project_lifecycle::list_device_projects(data);
    if (!listed) throw command_api::command_error_io("projects folder: " + listed.error().message());
    // Starting from array() makes a folder without projects answer [], since a default-constructed
    // JSON value would be null.
    ordered_json list = ordered_json::array();
    for (const auto& p : listed->projects) {
        ordered_json entry = ordered_json::object();
        entry["root"] = p.root;
        entry["name"] = p.name;
        list.push_back(std::move(entry));
    }
    ordered_json out = ordered_json::object();
    out["dir"] = platform::path_to_text(listed->dir);
    out["projects"] = std::move(list);
    return out;
}

// Hands over the pending file once: the first call answers its path and empties the slot, and a
// second call answers null unless another path has been stored meanwhile. Reading and clearing
// happen under one hold of the lock, so two callers cannot both receive the same file.
ordered_json take_pending_vanl_file(Invocation& inv) {
    auto g = inv.ctx().states.pending_vanl_file.path.lock_ignoring_poison();
    std::optional<fs::path> taken = std::move(*g);
    // Moving out of an optional leaves it engaged with a moved-from path. Without this reset the
    // next call would answer that leftover path instead of null.
    g->reset();
    if (!taken) return nullptr;
    return platform::path_to_text(*taken);
}

// Both tour commands take the folder from here, so the demo's location and the boundary for its
// deletion cannot drift apart. With an empty data path the join would give the relative path
// "tour-demo", which depends on the working directory, hence the throw.
fs::path tour_demo_dir(Invocation& inv) {
    const fs::path& data = inv.ctx().app_data_dir;
    if (data.empty()) throw command_api::CommandFailure("no application data folder");
    return data / "tour-demo";
}

// Only composes the path as text; the folder and project need not exist, and nothing is created
// here.
ordered_json tour_demo_project_path(Invocation& inv) {
    return platform::path_to_text(tour_demo_dir(inv) / "Vantrel Tour.vantrel");
}

ordered_json delete_tour_demo_project(Invocation& inv) {
    auto path = inv.arg<std::string>("path");
    const project_lifecycle::Removal removal = project_lifecycle::remove_within(tour_demo_dir(inv), path);
    // A refusal is reported apart from a failed removal, and its message shows the path the
    // decision was made on, not the argument as it was sent.
    if (removal.refused)
        throw command_api::CommandFailure("Refusing to delete path outside tour-demo guard: " +
                                          platform::path_to_text(removal.judged));
    if (removal.error) throw command_api::CommandFailure(removal.error.message());
    return nullptr;
}

}  // namespace

void register_project_commands(CommandTable& t) {
    t.add("open_project_cmd", Arm::InPlace, open_project_cmd);
    t.add("create_project_cmd", Arm::Inline, create_project_cmd);
    t.add("list_device_projects_cmd", Arm::Inline, list_device_projects_cmd);
    t.add("take_pending_vanl_file", Arm::InPlace, take_pending_vanl_file);
    t.add("tour_demo_project_path", Arm::InPlace, tour_demo_project_path);
    t.add("delete_tour_demo_project", Arm::InPlace, delete_tour_demo_project);
}

}  // namespace vantrel::app::commands
