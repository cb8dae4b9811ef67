#pragma once
// The running application as command bodies see it: its folders, configuration, managed states,
// settings stores and event bus. One per process (tests make their own).
#include <filesystem>
#include <memory>
#include <string>

#include "vantrel/command_api/events.hpp"
#include "vantrel/command_api/settings.hpp"
#include "vantrel/app_context/scope.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/platform/version.hpp"

namespace vantrel::command_api {

inline constexpr const char* kAppVersion = platform::kAppVersion;
inline constexpr const char* kProductName = "Vantrel";

struct AppContext {
    explicit AppContext(std::filesystem::path app_data_dir);
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    /// The application data folder (settings store, caches, engines, Projects).
    std::filesystem::path app_data_dir;
    EventBus events;
    SettingsStores settings;
    ManagedStates states;
    /// Files the pages may load through the asset scheme; opened projects and dialog picks widen
    /// it for the rest of the run.
    app_context::AssetScope asset_scope{app_data_dir};
};

}  // namespace vantrel::command_api

#include <functional>

namespace vantrel::command_api {
/// Starts a detached background task on the shared runtime's blocking pool; callable from any
/// thread. Never fails towards the caller.
void host_spawn(std::function<void()> task);
}  // namespace vantrel::command_api
