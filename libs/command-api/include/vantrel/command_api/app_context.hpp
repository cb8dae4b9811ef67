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
#include <vector>

namespace vantrel::command_api {
/// Starts a detached background task on the shared runtime's blocking pool; callable from any
/// thread. Never fails towards the caller.
void host_spawn(std::function<void()> task);

/// Starts a background task once the command now running on this thread has been answered, so
/// that the answer neither waits for it nor competes with it: on this thread right after the
/// answer when an AfterAnswer is open here (the dispatch opens one around each spawned command),
/// else at once through host_spawn.
void spawn_after_answer(std::function<void()> task);

/// Collects what spawn_after_answer is given on this thread while it is open; run() runs it in
/// order on this thread, and whatever is still collected when it closes goes to host_spawn.
class AfterAnswer {
public:
    AfterAnswer();
    ~AfterAnswer();
    AfterAnswer(const AfterAnswer&) = delete;
    AfterAnswer& operator=(const AfterAnswer&) = delete;

    void run() noexcept;

private:
    friend void spawn_after_answer(std::function<void()> task);
    std::vector<std::function<void()>> tasks_;
    AfterAnswer* outer_;
};
}  // namespace vantrel::command_api
