/*
 * Starts and stops the local MCP endpoint and works out the status shown for it. A start needs an
 * installed bridge and a setting that is not off; it then writes a token, starts the server and
 * publishes port and token in the endpoint file. endpoint_mu guards the current and retired
 * endpoints, while mu guards the stored status and the client list. A stored "downloading" or
 * "error" status outranks the computed one, so a successful start has to clear it.
 */
#include "vantrel/agent_host/endpoint.hpp"

#include <fstream>
#include <sstream>

#include "vantrel/agent_host/agent_state.hpp"
#include "vantrel/agent_host/host.hpp"
#include "vantrel/command_api/events.hpp"
#include "vantrel/command_api/mcp_state.hpp"
#include "vantrel/command_api/settings.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/mcp_server/endpoint_file.hpp"
#include "vantrel/platform/utf8.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace vantrel::agent_host {

fs::path bridge_exe_path(const fs::path& app_data) { return app_data / "mcp" / "bin" / "vantrel-mcp"; }
fs::path bridge_version_file(const fs::path& app_data) { return app_data / "mcp" / "bin" / "VERSION"; }

// Both the executable and a readable VERSION file are needed; with either missing the bridge
// counts as not installed. White space around the version is dropped, so a trailing newline does
// not upset the comparison in bridge_info.
std::optional<std::string> bridge_installed(const fs::path& app_data) {
    std::error_code ec;
    if (!fs::is_regular_file(bridge_exe_path(app_data), ec)) return std::nullopt;
    std::ifstream in(bridge_version_file(app_data), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = ss.str();
    if (!platform::utf8::valid(text)) return std::nullopt;
    return std::string(platform::utf8::trim(text));
}

// Only an explicit false turns the endpoint off. A missing value or one of another type counts as
// on.
bool mcp_enabled_setting(command_api::AppContext& app) {
    auto v = command_api::settings_get(app, "mcp.enabled");
    return !(v && v->is_boolean() && !v->get<bool>());
}

bool endpoint_running(command_api::AppContext& app) {
    auto& st = app.states.mcp;
    std::lock_guard lk(st.endpoint_mu);
    return st.endpoint && st.endpoint->running();
}

std::uint16_t endpoint_port(command_api::AppContext& app) {
    auto& st = app.states.mcp;
    std::lock_guard lk(st.endpoint_mu);
    // Port 0 means that no endpoint is running.
    return st.endpoint && st.endpoint->running() ? st.endpoint->port() : 0;
}

void store_mcp_status(command_api::AppContext& app, std::optional<ordered_json> status) {
    std::lock_guard lk(app.states.mcp.mu);
    app.states.mcp.stored_status = std::move(status);
}

// The order of the checks decides which status wins: a stored download or error, then not
// installed, then disabled, then not running. With the bridge missing and the setting off, the
// answer is "not_installed".
ordered_json compute_mcp_status(command_api::AppContext& app) {
    {
        // The inner block releases mu before endpoint_running takes endpoint_mu, so this function
        // does not hold both.
        std::lock_guard lk(app.states.mcp.mu);
        const auto& s = app.states.mcp.stored_status;
        if (s && (s->at("kind") == "downloading" || s->at("kind") == "error")) return *s;
    }
    bool enabled = mcp_enabled_setting(app);
    if (!bridge_installed(app.app_data_dir)) return ordered_json{{"kind", "not_installed"}};
    if (!enabled) return ordered_json{{"kind", "disabled"}};
    if (!endpoint_running(app)) return ordered_json{{"kind", "error"}, {"message", "the MCP endpoint is not running"}};
    return ordered_json{{"kind", "ready"}};
}

// The status is computed once, so the event and the returned value agree.
ordered_json mcp_status_event(command_api::AppContext& app) {
    ordered_json status = compute_mcp_status(app);
    command_api::emit_event(app, "mcp_status", status);
    return status;
}

namespace {

// Deletes the endpoint file only while it still names this endpoint, so a stop never removes the
// file of an endpoint started after it.
void remove_endpoint_file_of(const fs::path& app_data, std::uint16_t port, const std::string& token) {
    fs::path file = mcp_server::endpoint_file_path(app_data);
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::ostringstream ss;
    ss << in.rdbuf();
    in.close();
    // The whole content is compared, port and token together. A later endpoint writes its own
    // fresh token, so its file differs even if it got the same port.
    if (ss.str() != mcp_server::endpoint_json(port, token)) return;
    std::error_code ec;
    fs::remove(file, ec);
}

// Stores the error without sending an event; start_mcp_endpoint sends one at its end for success
// and failure alike.
void fail_start(command_api::AppContext& app, const std::string& error) {
    logging::warn("mcp", "mcp: could not start the endpoint: {}", error);
    store_mcp_status(app, ordered_json{{"kind", "error"}, {"message", error}});
}

}  // namespace

// Calling this while an endpoint runs, without a bridge or with the setting off does nothing and
// sends no event.
void start_mcp_endpoint(command_api::AppContext& app) {
    auto& st = app.states.mcp;
    const fs::path& data = app.app_data_dir;
    {
        std::unique_lock lk(st.endpoint_mu);
        if (st.endpoint && st.endpoint->running()) return;
        if (!bridge_installed(data)) return;
        if (!mcp_enabled_setting(app)) return;
        // The old server is kept in the retired list instead of being destroyed under the lock;
        // stop_mcp_endpoint releases it later.
        if (st.endpoint) st.retired.push_back(std::move(st.endpoint));  // its serving ended by itself
        try {
            // The token must exist before the server starts, because the server is configured with
            // it. The port is known only after the start, so the endpoint file comes last.
            std::string token = mcp_server::write_fresh_token(data);
            mcp_server::ServerConfig cfg;
            cfg.token = token;
            auto server = mcp_server::EndpointServer::start(cfg, make_host(app), st.sessions);
            std::uint16_t port = server->port();
            // Port and token are captured by value because the handler can run long after this
            // function returns, and they identify which endpoint file to remove. The app is held
            // by reference and must outlive the server.
            server->on_failure([&app, port, token](std::string error) {
                // Serving ended with an error: the endpoint is not ready any more.
                logging::warn("mcp", "mcp: endpoint stopped: {}", error);
                remove_endpoint_file_of(app.app_data_dir, port, token);
                store_mcp_status(app, ordered_json{{"kind", "error"}, {"message", error}});
                mcp_status_event(app);
            });
            st.endpoint = std::move(server);
            util_io::atomic_write(mcp_server::endpoint_file_path(data), mcp_server::endpoint_json(port, token), 0600);
            logging::info("mcp", "mcp: endpoint listening on 127.0.0.1:{}", port);
            // Unlocked here so that store_mcp_status does not take mu while endpoint_mu is held.
            // Clearing the stored status matters after an earlier failure, whose "error" would
            // otherwise still be reported.
            lk.unlock();
            store_mcp_status(app, std::nullopt);
        } catch (const std::exception& e) {
            lk.unlock();
            fail_start(app, e.what());
        }
    }
    // Sent after the block, because computing the status takes endpoint_mu again.
    mcp_status_event(app);
}

void stop_mcp_endpoint(command_api::AppContext& app, bool wait) {
    auto& st = app.states.mcp;
    // Declared outside the locked block so that servers are destroyed after it. A failure handler
    // still under way takes endpoint_mu through endpoint_running, so waiting for it with the lock
    // held could deadlock.
    std::vector<std::unique_ptr<mcp_server::EndpointServer>> finished;
    {
        std::lock_guard lk(st.endpoint_mu);
        if (st.endpoint) {
            // Port and token are read before the server moves to the retired list, which leaves
            // st.endpoint empty.
            st.endpoint->stop();
            remove_endpoint_file_of(app.app_data_dir, st.endpoint->port(), st.endpoint->token());
            st.retired.push_back(std::move(st.endpoint));
        }
        // Endpoints done with their last request are released; with `wait`, all of them.
        for (auto it = st.retired.begin(); it != st.retired.end();) {
            // Without wait, a server still busy stays in the list until a later stop finds it
            // done.
            if (wait || !(*it)->running()) {
                finished.push_back(std::move(*it));
                it = st.retired.erase(it);
            } else {
                ++it;
            }
        }
    }
    {
        std::lock_guard lk(st.mu);
        // The sessions belonged to the stopped endpoint, so none may remain listed.
        st.clients.clear();
    }
    finished.clear();  // waits for each to end, outside the lock
}

}  // namespace vantrel::agent_host
