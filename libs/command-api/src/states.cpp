#include "vantrel/command_api/states.hpp"

#include "vantrel/command_api/app_context.hpp"

namespace vantrel::command_api {

std::filesystem::path current_project_root(SnapshotState& state) {
    auto guard = lock_state(state.inner);
    if (!guard->project_root) throw no_project_open();
    return *guard->project_root;
}

AppContext::AppContext(std::filesystem::path dir) : app_data_dir(std::move(dir)), settings(app_data_dir) {}

}  // namespace vantrel::command_api

#include "vantrel/platform/runtime.hpp"

namespace vantrel::command_api {
void host_spawn(std::function<void()> task) { platform::Runtime::instance().spawn_blocking(std::move(task)); }
}  // namespace vantrel::command_api
