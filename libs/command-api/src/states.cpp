#include "vantrel/command_api/states.hpp"

#include "vantrel/command_api/app_context.hpp"

namespace vantrel::command_api {

std::filesystem::path current_project_root(SnapshotState& state) {
    std::optional<std::filesystem::path> root;
    {
        auto guard = lock_state(state.inner);
        root = guard->project_root;
    }
    // Thrown after the lock is released: a missing project is an answer, not a failed holder.
    if (!root) throw no_project_open();
    return *root;
}

AppContext::AppContext(std::filesystem::path dir) : app_data_dir(std::move(dir)), settings(app_data_dir) {}

}  // namespace vantrel::command_api

#include "vantrel/platform/runtime.hpp"

namespace vantrel::command_api {
void host_spawn(std::function<void()> task) {
    platform::Runtime::instance().spawn_blocking([task = std::move(task)] {
        try {
            task();
            settle_unwound_locks(nullptr);
        } catch (...) {
            settle_unwound_locks(std::current_exception());
        }
    });
}
}  // namespace vantrel::command_api
