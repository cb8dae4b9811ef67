#include "exit_cleanup.hpp"

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "vantrel/command_api/cloud_sync_hooks.hpp"

namespace vantrel::app {

namespace {

struct Stops {
    std::function<void()> mcp;
    std::function<void()> languagetool;
};

std::mutex g_mu;
std::map<const command_api::AppContext*, Stops>& registry() {
    static auto* r = new std::map<const command_api::AppContext*, Stops>();
    return *r;
}

void run_quietly(const std::function<void()>& stop) {
    if (!stop) return;
    try {
        stop();
    } catch (...) {
        // A stop that fails must not keep the next one from running.
    }
}

}  // namespace

void set_exit_stop(command_api::AppContext& app, ExitStop which, std::function<void()> stop) {
    std::lock_guard lock(g_mu);
    Stops& s = registry()[&app];
    (which == ExitStop::McpEndpoint ? s.mcp : s.languagetool) = std::move(stop);
}

void exit_cleanup(Application& app, std::chrono::milliseconds limit) {
    Stops stops;
    {
        std::lock_guard lock(g_mu);
        auto it = registry().find(app.context.get());
        if (it != registry().end()) stops = it->second;
    }
    command_api::AppContext* context = app.context.get();
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // The steps run in order on a thread of their own, so that the wait below can give up on a
    // stop that hangs; the process ends soon after, so the thread is never joined.
    std::thread([context, stops = std::move(stops), done] {
        // The endpoint's stop removes the endpoint file when it still names this process's
        // endpoint; a file another instance wrote is left to it.
        run_quietly(stops.mcp);
        run_quietly(stops.languagetool);
        run_quietly([context] { command_api::shutdown_cloud_sync(*context); });
        done->set_value();
    }).detach();
    finished.wait_for(limit);
}

}  // namespace vantrel::app
