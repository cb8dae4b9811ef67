#pragma once
// The assistant's answer to one chat message, and the per-surface conversation state of the
// guided flows.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::assistant {

struct ChatAction {
    std::string name;          // a row of the action registry
    nlohmann::ordered_json args = nlohmann::ordered_json::object();
    bool write = false;        // running it changes content or state
    std::string summary;       // shown on the action's button
};

struct ChatReply {
    std::string text;
    std::string source;  // "llm" when the local model produced it, else "fallback"
    std::optional<ChatAction> action;
    /// The model stopped before it finished: `text` is the part of its answer already shown.
    bool cut_off = false;
};

/// {"text", "source"[, "action": {"name", "args", "write", "summary"}][, "cut_off": true]}; no
/// action key without one, no "cut_off" key for a whole answer.
nlohmann::ordered_json to_json(const ChatReply& reply);

/// A reply with that text, source "fallback" and no action.
ChatReply make_fallback_reply(std::string text);

enum class FlowKind { Compile = 0, Binder = 1, NewProject = 2 };

struct PendingFlow {
    FlowKind kind = FlowKind::Compile;
    std::uint32_t step = 0;            // answers taken so far
    std::vector<std::string> answers;  // as typed
};

/// No pending flow, or one.
using ConversationState = std::optional<PendingFlow>;

}  // namespace vantrel::assistant
