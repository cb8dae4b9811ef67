#pragma once
// What the application knows of outside agents: the endpoint's session table (one for the whole
// process, shared by every endpoint started, so change notices can be queued straight into it),
// the running endpoint, the connected clients as last reported, the writer's pause, and the
// confirmations waiting for the writer.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/mcp_server/server.hpp"
#include "vantrel/mcp_server/sessions.hpp"

namespace vantrel::command_api {

struct McpState {
    std::shared_ptr<mcp_server::SessionTable> sessions = std::make_shared<mcp_server::SessionTable>();

    /// Guards the fields below it up to `paused`.
    std::mutex mu;
    /// The endpoint's session list as last reported, sorted by session id.
    std::vector<mcp_server::SessionInfo> clients;
    /// A status that overrides the computed one while it is "downloading" or "error".
    std::optional<nlohmann::ordered_json> stored_status;
    /// Window label -> the document paths that window reported open in an editor.
    std::map<std::string, std::vector<std::string>> open_documents;
    /// Confirmations waiting for their turn or being shown.
    std::uint32_t pending_count = 0;

    std::atomic<bool> paused{false};
    std::atomic<bool> project_open{false};

    /// Serialises endpoint start and stop; guards `endpoint`.
    std::mutex endpoint_mu;
    std::unique_ptr<mcp_server::EndpointServer> endpoint;
    /// Stopped endpoints still finishing their requests in progress; dropped once they are done
    /// (their destructors wait).
    std::vector<std::unique_ptr<mcp_server::EndpointServer>> retired;
};

}  // namespace vantrel::command_api
