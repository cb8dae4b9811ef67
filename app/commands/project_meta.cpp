// Commands of the project metadata: the labels, statuses, font, targets, editor settings and
// compile choices of project.json together with the language and identity of settings.json, read
// and written as one record.
#include <cmath>

#include "commands/commands.hpp"
#include "vantrel/command_api/binder_state.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/project_manager/project_meta.hpp"

namespace vantrel::app::commands {
using command_api::Invocation;
using nlohmann::ordered_json;
namespace pm = project_manager;

namespace {

// Both commands read and rewrite project.json and settings.json as one sequence under the binder's
// lock, which every binder save of project.json holds too, so neither loses the other's change.

ordered_json get_project_meta(Invocation& inv) {
    std::filesystem::path root = command_api::current_project_root(inv.ctx().states.snapshot);
    auto binder = command_api::lock_state(inv.ctx().states.binder.tree);
    return pm::project_meta_reply(pm::read_project_meta(root));
}

ordered_json set_project_meta(Invocation& inv) {
    pm::SetProjectMetaArgs args = inv.record<pm::JsonError>("args", pm::read_set_project_meta_args);
    std::filesystem::path root = command_api::current_project_root(inv.ctx().states.snapshot);
    // A scale beyond single precision would be stored as an infinity that no later read accepts.
    if (!std::isfinite(args.typography.font_scale))
        throw command_api::invalid_input_error("font_scale must be a finite number within single precision");
    if (args.compile_options.overrides && pm::holds_non_finite_number(*args.compile_options.overrides))
        throw command_api::invalid_input_error("compile_options.overrides must not hold a number that is not finite");
    auto binder = command_api::lock_state(inv.ctx().states.binder.tree);
    pm::apply_project_meta(root, args);
    return nullptr;
}

}  // namespace

void register_project_meta_commands(CommandTable& t) {
    t.add("get_project_meta", Arm::InPlace, get_project_meta);
    t.add("set_project_meta", Arm::InPlace, set_project_meta);
}

}  // namespace vantrel::app::commands
