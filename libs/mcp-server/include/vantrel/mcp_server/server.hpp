#pragma once
// The loopback HTTP endpoint: POST /v1/hello, POST /v1/call, GET /v1/events, POST /v1/bye behind
// the request guard, served asynchronously on one thread of its own, so a waiting poll or a call
// waiting for the writer holds no thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vantrel/mcp_server/agent_error.hpp"
#include "vantrel/mcp_server/sessions.hpp"

namespace vantrel::mcp_server {

using ToolOutcome = std::expected<nlohmann::json, AgentError>;

/// Fired once when the bridge's connection closes while its call is still running, so the host can
/// release what the call waits for. Callbacks added after it fired run at once.
class AbandonSignal {
public:
    void fire();
    bool fired();
    void on_fire(std::function<void()> fn);

private:
    std::mutex mu_;
    bool fired_ = false;
    std::vector<std::function<void()>> callbacks_;
};

/// What the endpoint knows of the application.
class McpHost {
public:
    virtual ~McpHost() = default;
    /// Runs one tool. `done` is called exactly once, from any thread, with the result or the error.
    /// `abandoned` fires when the caller went away meanwhile.
    virtual void call_tool(SessionInfo caller, std::string tool, nlohmann::json args,
                           std::shared_ptr<AbandonSignal> abandoned,
                           std::function<void(ToolOutcome)> done) = 0;
    /// The complete session list (sorted by id) after any change; called with no lock held.
    virtual void sessions_changed(std::vector<SessionInfo> sessions) = 0;
};

struct ServerConfig {
    std::string token;
    std::chrono::nanoseconds session_ttl = std::chrono::seconds(45);
    std::chrono::nanoseconds events_wait = std::chrono::seconds(20);
    /// Connections with nothing in progress are closed after this long.
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
    /// The most connections open at once. A connection beyond it closes the oldest one that has
    /// not yet presented the token, else the oldest one waiting idle for its next request, else
    /// it is closed itself; a call or poll in progress is never cut off. Enough for a hundred
    /// agents, each with an events poll waiting beside a call.
    std::size_t max_connections = 256;
    /// Descriptors left to the rest of the process: a connection whose descriptor would leave
    /// fewer free below the process's limit is closed at once, so no flood of connections can
    /// make the writer's own file work fail.
    std::size_t descriptor_reserve = 256;
};

inline constexpr std::uint16_t kDefaultPort = 47917;
inline constexpr std::size_t kBodyLimit = 2'097'152;
inline constexpr std::size_t kHeadLimit = 16 * 1024;

/// One running endpoint. start() binds 127.0.0.1 (the preferred port, else one the system
/// chooses) and serves on a thread of its own until stop().
class EndpointServer {
public:
    EndpointServer(const EndpointServer&) = delete;
    EndpointServer& operator=(const EndpointServer&) = delete;
    ~EndpointServer();

    /// Throws std::system_error when no port can be bound.
    static std::unique_ptr<EndpointServer> start(ServerConfig config, std::shared_ptr<McpHost> host,
                                                 SessionTableHandle sessions,
                                                 std::uint16_t preferred_port = kDefaultPort);

    std::uint16_t port() const;
    const std::string& token() const;
    /// Stops accepting, lets requests in progress finish, closes idle connections, removes the
    /// sessions this server created and tells the host. Returns at once; wait() blocks until done.
    void stop();
    void wait();
    /// True while serving, false once serving has ended (after stop(), or when it failed).
    bool running() const;
    /// The error that ended serving, if any.
    std::string failure() const;
    /// Called once (on the server's thread) when serving ends without a stop(), with the error.
    void on_failure(std::function<void(std::string)> fn);

    struct Impl;

private:
    explicit EndpointServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel::mcp_server
