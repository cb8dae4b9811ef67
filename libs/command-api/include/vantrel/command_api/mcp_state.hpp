#pragma once
// What the application knows of outside agents: the endpoint's session table (one for the whole
// process, shared by every endpoint started, so change notices can be queued straight into it),
// the running endpoint, the connected clients as last reported, the writer's pause, and the
// confirmations waiting for the writer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

/// A one-shot hand-over of one outcome from an answering command to a waiting tool call. A value
/// delivered before the waiter starts waiting stays until it is taken. Thread-safe.
class ReplySlot {
public:
    /// Hands the outcome over. False when the waiting side is gone (closed) or an outcome was
    /// already delivered.
    bool deliver(mcp_server::ToolOutcome outcome);
    /// Ends the wait without an outcome; later deliveries answer false.
    void close();
    /// Waits until an outcome arrives, the slot is closed or `deadline` passes. Nothing for the
    /// last two. Marks the slot closed on return, so a late delivery answers false.
    std::optional<mcp_server::ToolOutcome> wait_until(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<mcp_server::ToolOutcome> value_;
    bool closed_ = false;
};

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

    /// Request id -> the slot of the confirmation shown to the writer.
    std::map<std::string, std::shared_ptr<ReplySlot>> confirm_replies;
    /// Request id -> the label of the window asked and the slot of the waiting interface request.
    std::map<std::string, std::pair<std::string, std::shared_ptr<ReplySlot>>> ui_replies;
    /// How long the writer has to answer a confirmation, and a window an interface request.
    std::chrono::milliseconds confirm_timeout{120'000};
    std::chrono::milliseconds ui_timeout{10'000};

    /// The confirmations in arrival order; the first one holds the turn (is the one shown).
    std::mutex turn_mu;
    std::condition_variable turn_cv;
    std::deque<std::uint64_t> turn_queue;
    std::uint64_t next_turn_ticket = 0;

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
