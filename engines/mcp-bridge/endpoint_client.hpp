#pragma once
// The bridge's side of the loopback protocol: one HTTP/1.1 request to the running Vantrel's
// endpoint on a fresh connection. Kept apart from the MCP side so that only this unit compiles
// Asio and Beast.
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

namespace vantrel::mcp_bridge {

struct Endpoint {
    std::uint16_t port = 0;
    std::string token;
};

struct HttpAnswer {
    unsigned status = 0;
    std::string body;
};

// What a call in progress shares with its request: cancelling shuts the request's connection
// down (the endpoint sees the connection close).
struct Cancellable {
    std::mutex mu;
    bool cancelled = false;
    int fd = -1;  // the call's connection while it is open

    void cancel();
    bool is_cancelled();
};

struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("the call was cancelled") {}
};

enum class Method { get, post };

/// One request on a fresh connection to 127.0.0.1:`ep.port`, with the endpoint's token and the
/// protocol version; a POST carries `body` as JSON. Throws when nothing listens, and Cancelled
/// when `flight` was cancelled before or while it ran.
HttpAnswer request(const Endpoint& ep, Method method, const std::string& target, const std::string& body,
                   Cancellable* flight = nullptr);

}  // namespace vantrel::mcp_bridge
